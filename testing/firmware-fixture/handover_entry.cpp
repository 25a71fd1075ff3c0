// Entering a kernel image through its 64-bit EFI hand-over entry, as a
// boot loader that fills the boot-parameters record itself does: the
// protected-mode part of the image file at a kernel_alignment boundary
// below 4 GiB (init_size bytes of room), a zeroed record with the image's
// set-up header, the command line and what earlier instructions preset.
//   handover-command-line TEXT     the rest of the line
//   handover-secure-boot N         the record's secure_boot byte
//   handover-ramdisk PATH          a file of the volume as the ramdisk fields
//   handover-entry PATH            load PATH and enter it (does not return
//                                  unless the image fails and exits)
// Lines: handover_ramdisk=ADDRESS,SIZE,CRC32  handover_entry=ADDRESS
#include "crc32.h"
#include "fixture.h"

namespace fixture {

namespace {

// Three handlers only store presets in file-level variables: the command line, the secure-boot
// byte, and the ramdisk's address and size. handover_entry reads these when it builds the record,
// so a preset counts only if its instruction ran earlier; without one the zero defaults stand.
// handover_entry checks the header of the file, copies the protected-mode part to an aligned
// place, fills the record and jumps. The header checks come before any allocation because later
// sizes and offsets are computed from those fields.
constexpr uint64_t hdr_setup_sects = 0x1f1;
constexpr uint64_t hdr_jump = 0x200;
constexpr uint64_t hdr_magic = 0x202;
constexpr uint64_t hdr_version = 0x206;
constexpr uint64_t hdr_type_of_loader = 0x210;
constexpr uint64_t hdr_code32_start = 0x214;
constexpr uint64_t hdr_ramdisk_image = 0x218;
constexpr uint64_t hdr_ramdisk_size = 0x21c;
constexpr uint64_t hdr_cmd_line_ptr = 0x228;
constexpr uint64_t hdr_kernel_alignment = 0x230;
constexpr uint64_t hdr_xloadflags = 0x236;
constexpr uint64_t hdr_init_size = 0x260;
constexpr uint64_t hdr_handover_offset = 0x264;
constexpr uint64_t record_ext_ramdisk_image = 0x0c0;
constexpr uint64_t record_ext_ramdisk_size = 0x0c4;
constexpr uint64_t record_ext_cmd_line_ptr = 0x0c8;
constexpr uint64_t record_secure_boot = 0x1ec;
constexpr uint64_t record_header_end = 0x290;
constexpr uint32_t header_magic = 0x53726448;  // "HdrS"
constexpr uint16_t xloadflags_handover_64 = 1 << 3;
constexpr uint64_t page = 4096;
constexpr uint64_t below_4g = 0xffffffff;

constexpr size_t command_line_capacity = 2048;
char command_line[command_line_capacity];
// Leaves out the final NUL. While it is zero the zeroed buffer is a valid empty command line.
size_t command_line_length;
uint8_t secure_boot;
uint64_t ramdisk_address, ramdisk_size;

using Entry = void (*)(uefi::Handle image, uefi::SystemTable* system_table, void* record);

}  // namespace

bool handover_command_line(Arguments& a) {
  const char* text;
  size_t length;
  a.rest(&text, &length);
  // The extra one is room for the NUL: 2047 characters fit, 2048 are refused.
  if (length + 1 > command_line_capacity) return false;
  efi_app::copy(command_line, text, length);
  command_line[length] = 0;
  command_line_length = length;
  return true;
}

bool handover_secure_boot(Arguments& a) {
  uint64_t value;
  // The range is tested before the cast, which would otherwise turn 0x100 into 0.
  if (!a.number(&value) || value > 0xff || !a.done()) return false;
  secure_boot = static_cast<uint8_t>(value);
  return true;
}

bool handover_ramdisk(Arguments& a) {
  char16_t name[256];
  if (!a.text16(name, 256) || !a.done()) return false;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  const uefi::Status status = read_own_file(name, &data, &size);
  if (status != uefi::success) report.fail("handover-ramdisk-read", status);
  // An empty file still asks for one byte, so the request is never for zero bytes; ramdisk_size
  // stays 0 in that case.
  ramdisk_address = efi_app::allocate(report, firmware.boot, uefi::allocate_max_address, uefi::loader_data,
                                      size ? size : 1, below_4g, "handover-ramdisk");
  efi_app::copy(efi_app::at(ramdisk_address), data, size);
  ramdisk_size = size;
  firmware.boot->free_pool(data);
  report.key("handover_ramdisk").text("0x");
  report.out.hex(ramdisk_address);
  report.out.put(',');
  report.out.dec(ramdisk_size);
  report.out.text(",0x");
  // Computed over the copy and not the file buffer, which is already freed, so the line describes
  // the bytes the image will find.
  report.out.hex(crc32(efi_app::at(ramdisk_address), ramdisk_size), 8);
  report.end();
  return true;
}

bool handover_entry(Arguments& a) {
  char16_t name[256];
  if (!a.text16(name, 256) || !a.done()) return false;
  uint8_t* image = nullptr;
  uint64_t image_size = 0;
  const uefi::Status status = read_own_file(name, &image, &image_size);
  if (status != uefi::success) report.fail("handover-image-read", status);

  // The size test stands first so that the magic is not read from a shorter file. 0x1000 bytes
  // also cover the fixed header fields read below, the last ending at 0x268.
  if (image_size < 0x1000 || efi_app::load<uint32_t>(image + hdr_magic) != header_magic)
    report.fail("handover-no-header");
  if (efi_app::load<uint16_t>(image + hdr_version) < 0x020b) report.fail("handover-protocol-too-old");
  if (!(efi_app::load<uint16_t>(image + hdr_xloadflags) & xloadflags_handover_64)) report.fail("handover-no-64-bit");
  // By the boot protocol a zero count means 4 sectors. The boot sector comes on top: 0 gives (4 +
  // 1) * 512 = 2560, and 31 gives 16384.
  const uint64_t setup_sectors = image[hdr_setup_sects] ? image[hdr_setup_sects] : 4;
  const uint64_t protected_offset = (setup_sectors + 1) * 512;
  const uint64_t init_size = efi_app::load<uint32_t>(image + hdr_init_size);
  const uint64_t alignment = efi_app::load<uint32_t>(image + hdr_kernel_alignment);
  // The byte at 0x201 is the displacement of the short jump at 0x200, counted from 0x202, and the
  // jump lands just past the header. A displacement of 0x6a gives 0x26c; the largest, 0xff, would
  // give 0x301, hence the limit below.
  const uint64_t header_end = hdr_magic + image[hdr_jump + 1];
  // The first comparison keeps the subtraction in the second from wrapping. The second ensures
  // that the copied part fits into init_size bytes.
  if (protected_offset >= image_size || image_size - protected_offset > init_size || header_end > record_header_end)
    report.fail("handover-bad-header");
  // A power of two shares no bit with its predecessor: 0x200000 passes, 0x300000 & 0x2fffff leaves
  // 0x200000 and is refused. Zero falls to the page minimum.
  if (alignment < page || (alignment & (alignment - 1))) report.fail("handover-bad-alignment", alignment);

  // The additional alignment bytes pay for rounding up: an area at 0x3e001000 with alignment
  // 0x200000 loads at 0x3e200000, and init_size bytes still fit behind it.
  const uint64_t area = efi_app::allocate(report, firmware.boot, uefi::allocate_max_address, uefi::loader_code,
                                          init_size + alignment, below_4g, "handover-image");
  const uint64_t load = efi_app::align_up(area, alignment);
  efi_app::copy(efi_app::at(load), image + protected_offset, image_size - protected_offset);

  const uint64_t record =
      efi_app::allocate(report, firmware.boot, uefi::allocate_max_address, uefi::loader_data, page, below_4g,
                        "handover-record");
  uint8_t* r = efi_app::at(record);
  efi_app::fill(r, 0, page);
  // Must precede the stores below, since it would overwrite the loader's fields with the file's
  // values. Bytes outside the header stay zero.
  efi_app::copy(r + hdr_setup_sects, image + hdr_setup_sects, header_end - hdr_setup_sects);
  r[hdr_type_of_loader] = 0xff;
  efi_app::store<uint32_t>(r + hdr_code32_start, static_cast<uint32_t>(load));
  const uint64_t line = efi_app::allocate(report, firmware.boot, uefi::allocate_max_address, uefi::loader_data,
                                          command_line_length + 1, below_4g, "handover-command-line");
  efi_app::copy(efi_app::at(line), command_line, command_line_length + 1);
  efi_app::store<uint32_t>(r + hdr_cmd_line_ptr, static_cast<uint32_t>(line));
  efi_app::store<uint32_t>(r + record_ext_cmd_line_ptr, static_cast<uint32_t>(line >> 32));
  efi_app::store<uint32_t>(r + hdr_ramdisk_image, static_cast<uint32_t>(ramdisk_address));
  efi_app::store<uint32_t>(r + hdr_ramdisk_size, static_cast<uint32_t>(ramdisk_size));
  // The upper halves of 64-bit values: zero for an address below 4 GiB, and for a size unless the
  // ramdisk reaches 4 GiB.
  efi_app::store<uint32_t>(r + record_ext_ramdisk_image, static_cast<uint32_t>(ramdisk_address >> 32));
  efi_app::store<uint32_t>(r + record_ext_ramdisk_size, static_cast<uint32_t>(ramdisk_size >> 32));
  r[record_secure_boot] = secure_boot;

  // The 64-bit entry lies 0x200 past the offset in the header: load 0x3e200000 and offset 0x190
  // give 0x3e200390. Read before the file buffer is freed.
  const uint64_t entry = load + efi_app::load<uint32_t>(image + hdr_handover_offset) + 0x200;
  firmware.boot->free_pool(image);
  report.hex("handover_entry", entry);
  // Entry has no UEFIAPI, so the arguments travel in the build's default calling convention.
  reinterpret_cast<Entry>(entry)(firmware.image, firmware.system_table, r);
  report.text("handover_returned", "1");
  return true;
}

}  // namespace fixture
