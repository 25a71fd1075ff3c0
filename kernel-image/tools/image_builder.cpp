/*
 * Turns a kernel ELF file into a finished boot image. build_image makes the payload and its plan,
 * links the kit around it, and works out the payload's window and init_size; assemble_image_file
 * then puts the set-up sectors in front of the protected-mode part. The steps share one
 * BuiltImage, in which earlier ones fill fields that later ones read, so their order matters: the
 * header can be written only once the offsets, init_size and the padded size are known. The
 * finished bytes must pass check_image, and a failure comes out as an exception, not as a partial
 * result.
 */
#include "image_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hex_text.h"
#include "image_checker.h"
#include "image_file.h"
#include "image_linker.h"
#include "release_banner.h"

namespace kimage {
namespace {

constexpr uint64_t sector_size = 512;
// The banner goes into the set-up's slot and into the image's
// release_banner, with a NUL after it in both.
constexpr size_t banner_limit = std::min<size_t>(setup_banner_slot_size, release_banner_size);

// The builder counts in 64 bits, while the fields it fills this way are 32 bits wide: a value such
// as 0x100000000 throws here, named by what, instead of being cut to 0.
uint32_t fits32(uint64_t value, const char* what) {
  if (value > UINT32_MAX) throw ImageError(std::string(what) + " " + hex(value) + " does not fit the set-up header");
  return static_cast<uint32_t>(value);
}

// The generated part of the records block: the build constants and the
// relocation span.
std::vector<uint8_t> generated_records(const PayloadPlan& plan, uint64_t compressed_length) {
  ImageRecords records{};
  records.constants.memory_footprint = plan.layout.memory_footprint;
  records.constants.protect_tail_size = plan.layout.protect_tail_size;
  records.constants.protect_tail_offset = plan.layout.protect_tail_offset;
  records.constants.protect_head_size = plan.layout.protect_head_size;
  records.constants.compressed_length = fits32(compressed_length, "the payload length");
  records.constants.decompressed_length = fits32(plan.inflated.size(), "the inflated payload length");
  records.constants.serial_port_bases[0] = 0x3f8;
  records.constants.serial_port_bases[1] = 0x2f8;
  records.relocation_span = plan.layout.relocation_span;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&records);
  // Fields such as code_offset and memory_size are not set here, so only the first
  // generated_records_size bytes are handed to the link.
  return std::vector<uint8_t>(raw, raw + generated_records_size);
}

std::string banner_text(const std::string& kernel_name, const PayloadPlan& plan) {
  uLong crc = crc32(crc32(0, Z_NULL, 0), plan.inflated.data(), static_cast<uInt>(plan.inflated.size()));
  // Only what follows the last slash is kept, so the directory a kernel was read from does not
  // change the image's bytes.
  size_t slash = kernel_name.rfind('/');
  std::string name = slash == std::string::npos ? kernel_name : kernel_name.substr(slash + 1);
  char tail[80];
  std::snprintf(tail, sizeof tail, " (payload %zu bytes, crc32 %08lx)", plan.inflated.size(), crc);
  std::string text = "malven kernel-image carrying " + name;
  // Only the name part is shortened, so the size and checksum survive. If banner_limit were 100
  // and the tail 42 characters long, text would be cut to 57: together 99, which leaves one byte
  // for the NUL.
  if (text.size() + std::strlen(tail) >= banner_limit) text.resize(banner_limit - 1 - std::strlen(tail));
  return text + tail;
}

size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

// Position independence: the bytes must not depend on where it is linked.
LinkedImage link_at_two_bases(const ImageKit& kit, const std::vector<uint8_t>& member,
                              const std::vector<uint8_t>& records) {
  LinkedImage image = read_linked_image(link_image(kit, member, records, first_link_base));
  LinkedImage moved = read_linked_image(link_image(kit, member, records, second_link_base));
  if (image.bytes != moved.bytes)
    throw ImageError("the image is not position independent: linked at " + hex(first_link_base) + " and " +
                     hex(second_link_base) + " its bytes differ at offset " +
                     hex(first_difference(image.bytes, moved.bytes)));
  return image;
}

// Where the linked payload, code and memory end lie, and the init_size
// proven for in-place decompression in that window.
void take_payload_window(BuiltImage& built, const LinkedImage& image, const Payload& payload) {
  built.payload_offset = image.offset("image_payload_start");
  built.payload_length = payload.member.size();
  // The two symbols must enclose exactly the member's bytes; padding between them would make the
  // linked piece disagree with payload_length.
  if (image.offset("image_payload_end") - built.payload_offset != payload.member.size())
    throw ImageError("the linked payload is not the payload that was built");
  built.window.payload_offset = built.payload_offset;
  built.window.code_offset = image.offset("image_code_start");
  built.window.memory_size = image.offset("image_memory_end");
  built.needs = output_needs(payload.plan);
  built.profile = profile_inflate(payload.member);
  built.init_size = minimal_init_size(built.profile, built.window, built.needs);
}

// The records the header points at: the image-info record and the
// hand-over entry (reserved when it only halts).
void take_header_targets(BuiltImage& built, const LinkedImage& image) {
  built.kernel_info_offset = image.offset("image_info_record_start");
  // handover_offset counts from the 64-bit entry, not from _head: an entry linked at 0x5200 is
  // stored as 0x5000, and a 64-bit loader adds the 0x200 back.
  built.handover_offset = image.offset("handover_entry_64") - long_mode_entry_offset;
  // The entry counts as reserved only when both symbols name the same address; a kit without
  // handover_entry_reserved gives false.
  built.handover_reserved = image.has("handover_entry_reserved") &&
                            image.offset("handover_entry_reserved") == image.offset("handover_entry_64");
}

// The pieces kimage fills in after linking (the same at any base): the
// SBAT record and the banner, which the random value mixes. Returns the
// protected-mode part of the file, padded to whole sectors.
std::vector<uint8_t> fill_protected_part(const LinkedImage& image, const std::string& sbat_line,
                                         const std::string& banner) {
  std::vector<uint8_t> protected_part = image.bytes;
  const std::vector<uint8_t> sbat = sbat_section(sbat_line);
  const uint64_t sbat_at = image.offset("image_sbat_start");
  // The record must fill the space up to image_data_start exactly, so the copy below neither
  // leaves linked bytes behind it nor runs into the data.
  if (image.offset("image_data_start") != sbat_at + sbat.size() || sbat_at + sbat.size() > protected_part.size())
    throw ImageError("the linked image has no SBAT page before its data");
  std::memcpy(protected_part.data() + sbat_at, sbat.data(), sbat.size());
  if (image.has("release_banner")) {
    const uint64_t at = image.offset("release_banner");
    if (at + release_banner_size > protected_part.size()) throw ImageError("release_banner lies outside the file part");
    // Clearing the whole field first supplies the NUL and zeroes the rest. The copy fits because
    // assemble_image_file has already held banner.size() below banner_limit.
    std::memset(protected_part.data() + at, 0, release_banner_size);
    std::memcpy(protected_part.data() + at, banner.data(), banner.size());
  }
  // Rounds up to a multiple of 512: 1000 bytes become 1024, and 1024 stay 1024. The division by 16
  // that gives syssize is then exact.
  protected_part.resize((protected_part.size() + sector_size - 1) / sector_size * sector_size, 0);
  return protected_part;
}

// The PE face: every section's address is its file offset.
PeLayout pe_face(const LinkedImage& image, uint64_t protected_size, uint64_t memory_size) {
  if (!image.has("pe_entry")) throw ImageError("the linked image has no PE entry (pe_entry)");
  const uint64_t data_at = image.offset("image_data_start");
  PeLayout pe{};
  // Linked offsets count from _head, which lies head_file_offset into the file, so that distance
  // is added to each address here.
  pe.entry = fits32(head_file_offset + image.offset("pe_entry"), "the PE entry");
  pe.sbat = fits32(head_file_offset + image.offset("image_sbat_start"), "the SBAT page");
  pe.data = fits32(head_file_offset + data_at, "the data");
  // The data's file size runs to the end of the padded part and so includes the sector padding,
  // while image_size goes by the memory end, which also covers what is not in the file.
  pe.data_file_size = fits32(protected_size - data_at, "the data's file size");
  pe.image_size = fits32(head_file_offset + memory_size, "the size of the image");
  return pe;
}

// The set-up sectors with the fields of this image, its banner and its PE
// headers. Records the xloadflags it wrote in built.
std::vector<uint8_t> setup_sectors(const ImageKit& kit, uint64_t protected_size, BuiltImage& built) {
  if (kit.setup.size() != setup_size) throw ImageError("the kit's set-up is not " + hex(setup_size) + " bytes");
  std::vector<uint8_t> file(kit.setup.begin(), kit.setup.end());
  // Header fields not assigned below keep the kit's values. The changes are made in a copy and
  // reach the file only through write_header.
  boot_protocol_header header = read_header(file);
  header.syssize = fits32(protected_size / 16, "syssize");
  header.payload_offset = fits32(built.payload_offset, "payload_offset");
  header.payload_length = fits32(built.payload_length, "payload_length");
  header.init_size = fits32(built.init_size, "init_size");
  header.handover_offset = fits32(built.handover_offset, "handover_offset");
  header.kernel_info_offset = fits32(built.kernel_info_offset, "kernel_info_offset");
  // No loader may choose a hand-over entry that only halts.
  if (built.handover_reserved)
    header.xloadflags &= static_cast<uint16_t>(~(xloadflags_efi_handover_64 | xloadflags_efi_kexec));
  built.xloadflags = header.xloadflags;
  write_header(file, header);
  // kernel_version counts from file offset 0x200, so a value of 0x3000 would put the banner at
  // 0x3200.
  uint64_t banner_at = 0x200 + uint64_t{header.kernel_version};
  if (banner_at + setup_banner_slot_size > file.size()) throw ImageError("the banner slot lies outside the set-up");
  // The extra byte is the NUL that c_str() supplies; banner_limit keeps text and NUL inside the
  // slot.
  std::memcpy(file.data() + banner_at, built.banner.c_str(), built.banner.size() + 1);
  write_pe_headers(file, built.pe);
  return file;
}

// The independent check, in-place proof included: refuse what fails it.
void refuse_unless_checked(const std::vector<uint8_t>& file, const ImageKit& kit) {
  std::vector<std::string> problems = check_image(file, kit).problems;
  if (!problems.empty()) {
    std::string text = "the built image fails its check:";
    for (const std::string& p : problems) text += "\n  " + p;
    throw ImageError(text);
  }
}

}  // namespace

std::vector<uint8_t> assemble_image_file(const ImageKit& kit, const LinkedImage& image, const std::string& sbat_line,
                                         BuiltImage& built) {
  // (A file's banner may be longer than any build writes.)
  if (built.banner.size() >= banner_limit)
    throw ImageError("the banner of " + std::to_string(built.banner.size()) + " bytes does not fit the image's " +
                     hex(banner_limit) + "-byte release_banner with its NUL");
  // The target offsets must be in built before setup_sectors writes them, and the protected part
  // must be padded before its size goes into the PE layout and syssize.
  take_header_targets(built, image);
  std::vector<uint8_t> protected_part = fill_protected_part(image, sbat_line, built.banner);
  built.pe = pe_face(image, protected_part.size(), image.offset("image_memory_end"));
  std::vector<uint8_t> file = setup_sectors(kit, protected_part.size(), built);
  file.insert(file.end(), protected_part.begin(), protected_part.end());
  return file;
}

// Output is written as far as the inflated bytes or the furthest end of a segment's file bytes,
// whichever is greater: 0x9000 inflated bytes and a segment at 0x8000 with 0x2000 file bytes give
// a write_extent of 0xa000.
OutputNeeds output_needs(const PayloadPlan& plan) {
  OutputNeeds needs{};
  needs.write_extent = plan.inflated.size();
  for (const LoadSegment& s : plan.layout.segments)
    needs.write_extent = std::max(needs.write_extent, s.offset + s.file_size);
  needs.output_size = plan.output_size;
  return needs;
}

BuiltImage build_image(const Elf64File& kernel, const std::string& kernel_name, const ImageKit& kit,
                       const std::string& sbat_line) {
  BuiltImage built;
  Payload payload = build_payload(kernel);
  built.plan = payload.plan;
  std::vector<uint8_t> records = generated_records(payload.plan, payload.member.size());
  LinkedImage image = link_at_two_bases(kit, payload.member, records);
  take_payload_window(built, image, payload);
  built.banner = banner_text(kernel_name, payload.plan);
  std::vector<uint8_t> file = assemble_image_file(kit, image, sbat_line, built);
  refuse_unless_checked(file, kit);
  built.file = std::move(file);
  return built;
}

}  // namespace kimage
