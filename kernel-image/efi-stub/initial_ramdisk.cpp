#include "initial_ramdisk.h"

#include "efi_media_protocols.h"
#include "load_options.h"
#include "memory_routines.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_options.h"
#include "tagged_event_measurement.h"

namespace {

// The vendor-media node of the initrd media GUID and the end of the path.
struct __attribute__((packed)) initrd_media_device_path {
  uint8_t vendor_type, vendor_subtype;
  uint16_t vendor_length;
  efi_guid vendor;
  uint8_t end_type, end_subtype;
  uint16_t end_length;
};
static_assert(sizeof(initrd_media_device_path) == 24);

constexpr initrd_media_device_path initrd_media_path = {
    device_path_media, device_path_media_vendor, 20, initrd_media_guid, device_path_end, device_path_end_entire, 4};

constexpr char16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '=', 0};

constexpr uint64_t page_mask = efi_page_size - 1;
// The file-path node's text that the stub copies (512 bytes, 256 units:
// 255 and the NUL it adds).
constexpr uint32_t file_path_node_header = 4;
constexpr uint32_t file_path_node_minimum = 6;

// The load-file-2 route. EFI_NOT_FOUND when no boot loader serves the path.
// The size delivered may be less than the size the pages were allocated
// for (load_allocated), which is what giving them back must name.
efi_status load_from_media_device_path(uint64_t hard_highest, uint64_t* load_address, uint64_t* load_size,
                                       uint64_t* load_allocated) {
  efi_device_path* path = const_cast<efi_device_path*>(reinterpret_cast<const efi_device_path*>(&initrd_media_path));
  efi_handle handle = nullptr;
  efi_status status = boot_services()->locate_device_path(&efi_load_file2_protocol_guid, &path, &handle);
  if (efi_failed(status)) return status;
  void* interface = nullptr;
  status = boot_services()->handle_protocol(handle, &efi_load_file2_protocol_guid, &interface);
  if (efi_failed(status)) return status;
  auto* load_file2 = static_cast<efi_load_file2_protocol*>(interface);

  uint64_t size = 0;
  status = load_file2->load_file(load_file2, path, false, &size, nullptr);
  if (status != efi_buffer_too_small) return efi_load_error;
  efi_physical_address address = 0;
  status = allocate_pages_below(size, &address, hard_highest);
  if (efi_failed(status)) return status;
  const uint64_t allocated = size;
  status = load_file2->load_file(load_file2, path, false, &size, reinterpret_cast<void*>(address));
  if (efi_failed(status) || size > allocated) {
    return_pages_to_firmware(allocated, address);
    return efi_load_error;
  }
  stub_print(STUB_INFO "Loaded initrd from TEVRA_EFI_INITRD_MEDIA_GUID device path\n");
  *load_address = address;
  *load_size = size;
  *load_allocated = allocated;
  return efi_success;
}

uint16_t unit_at(const uint8_t* units, uint32_t index) {
  return static_cast<uint16_t>(units[2 * index] | units[2 * index + 1] << 8);
}

// What one file read holds open; closed on every way out.
struct open_file_state {
  efi_file_protocol* volume;
  efi_file_protocol* file;
  efi_device_path* text_path;  // the pool buffer of a converted name
};

void close_open_file(open_file_state* s) {
  if (s->file) s->file->close(s->file);
  if (s->volume) s->volume->close(s->volume);
  if (s->text_path) free_pool_on_scope_exit(s->text_path);
  *s = open_file_state{};
}

// The root directory of a simple file system protocol's volume, into
// s->volume; "Failed to open volume" when it cannot be opened.
efi_status open_volume_root(void* interface, open_file_state* s) {
  auto* file_system = static_cast<efi_simple_file_system_protocol*>(interface);
  const efi_status status = file_system->open_volume(file_system, &s->volume);
  if (efi_failed(status)) {
    s->volume = nullptr;
    stub_print(STUB_ERROR "ERROR: Failed to open volume\n");
  }
  return status;
}

// The volume the name names: the file system that a device-path text
// leads to (the name becomes the text of the path's file node), else the
// volume the image was loaded from.
efi_status open_file_volume(const efi_loaded_image_protocol* loaded_image,
                            efi_device_path_from_text_protocol* from_text, char16* name, open_file_state* s) {
  efi_status status;
  if (from_text) {
    s->text_path = from_text->convert_text_to_device_path(name);
    efi_device_path* remaining = s->text_path;
    efi_handle handle = nullptr;
    void* interface = nullptr;
    if (remaining &&
        !efi_failed(boot_services()->locate_device_path(&efi_simple_file_system_protocol_guid, &remaining, &handle)) &&
        !efi_failed(boot_services()->handle_protocol(handle, &efi_simple_file_system_protocol_guid, &interface))) {
      // A node too short to hold one unit of text is no file node either.
      if (remaining->type != device_path_media || remaining->subtype != device_path_media_file_path ||
          remaining->length < file_path_node_minimum) {
        stub_print(STUB_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", remaining->type,
                   remaining->subtype);
        return efi_load_error;
      }
      // The node's text, at most 255 units, always terminated.
      const auto* text = reinterpret_cast<const uint8_t*>(remaining) + file_path_node_header;
      uint32_t units = (remaining->length - file_path_node_header) / 2;
      if (units > initrd_file_name_units - 1) units = initrd_file_name_units - 1;
      uint32_t n = 0;
      for (; n < units; ++n) {
        const uint16_t u = unit_at(text, n);
        if (u == 0) break;
        name[n] = u;
      }
      name[n] = 0;
      status = open_volume_root(interface, s);
      return efi_failed(status) ? status : efi_success;
    }
  }
  void* interface = nullptr;
  status =
      boot_services()->handle_protocol(loaded_image->device_handle, &efi_simple_file_system_protocol_guid, &interface);
  if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  return open_volume_root(interface, s);
}

// The page area the files go to, and how many bytes it was allocated for.
struct file_area {
  efi_physical_address address;
  uint64_t allocated;
  uint64_t total;  // bytes loaded so far
};

// Makes room for size more bytes: a new area when the pages held are too
// few, the bytes loaded so far moved there and the old pages given back.
efi_status grow_area(file_area* area, uint64_t size, uint64_t preferred_highest, uint64_t hard_highest) {
  const uint64_t wanted = area->total + size;
  // Sizes near the top of the address space would wrap in the sum or in
  // its rounding to pages: no memory can hold them.
  if (wanted < area->total || wanted + page_mask < wanted) {
    stub_print(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
    return efi_out_of_resources;
  }
  if (((wanted + page_mask) & ~page_mask) <= ((area->total + page_mask) & ~page_mask)) return efi_success;

  efi_physical_address address = 0;
  efi_status status;
  if (preferred_highest < hard_highest) {
    status = allocate_pages_below(wanted, &address, preferred_highest);
    if (status == efi_out_of_resources) status = allocate_pages_below(wanted, &address, hard_highest);
  } else {
    status = allocate_pages_below(wanted, &address, hard_highest);
  }
  if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
  }
  if (area->total)
    memory_copy(reinterpret_cast<void*>(address), reinterpret_cast<const void*>(area->address), area->total);
  if (area->allocated) return_pages_to_firmware(area->allocated, area->address);
  area->address = address;
  area->allocated = wanted;
  return efi_success;
}

// Reads size bytes of file to the area's end, a piece at a time. A read
// that delivers nothing before the end, or claims more than was asked
// for, is a failed read: the loop would otherwise never end, or write
// past the area.
efi_status read_file(efi_file_protocol* file, uint8_t* to, uint64_t size) {
  while (size) {
    const uint64_t piece = stub_options.nochunk || size < initrd_read_piece ? size : initrd_read_piece;
    uint64_t got = piece;
    efi_status status = file->read(file, &got, to);
    if (!efi_failed(status) && (got == 0 || got > piece)) status = efi_load_error;
    if (efi_failed(status)) {
      stub_print(STUB_ERROR "ERROR: Failed to read file\n");
      return status;
    }
    to += got;
    size -= got;
  }
  return efi_success;
}

// One named file onto the end of the area.
efi_status load_one_file(const efi_loaded_image_protocol* loaded_image, efi_device_path_from_text_protocol* from_text,
                         char16* name, file_area* area, uint64_t preferred_highest, uint64_t hard_highest,
                         open_file_state* s) {
  efi_status status = open_file_volume(loaded_image, from_text, name, s);
  if (efi_failed(status)) return status;

  for (char16* p = name; *p; ++p)
    if (*p == '/') *p = '\\';
  status = s->volume->open(s->volume, &s->file, name, efi_file_mode_read, 0);
  if (efi_failed(status)) {
    s->file = nullptr;
    stub_print(STUB_ERROR "ERROR: Failed to open file: %ls\n", name);
    return status;
  }

  alignas(8) uint8_t info_buffer[592];
  uint64_t info_size = sizeof info_buffer;
  status = s->file->get_info(s->file, &efi_file_info_guid, &info_size, info_buffer);
  if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Failed to get file info\n");
    return status;
  }
  const uint64_t size = reinterpret_cast<const efi_file_info*>(info_buffer)->file_size;

  status = grow_area(area, size, preferred_highest, hard_highest);
  if (efi_failed(status)) return status;
  status = read_file(s->file, reinterpret_cast<uint8_t*>(area->address) + area->total, size);
  if (efi_failed(status)) return status;
  area->total += size;
  return efi_success;
}

efi_device_path_from_text_protocol* locate_device_path_from_text() {
  void* interface = nullptr;
  if (efi_failed(boot_services()->locate_protocol(&efi_device_path_from_text_protocol_guid, nullptr, &interface)))
    return nullptr;
  return static_cast<efi_device_path_from_text_protocol*>(interface);
}

}  // namespace

efi_status load_files_from_cmdline_option(const efi_loaded_image_protocol* loaded_image, const char16* option,
                                          uint32_t option_bytes, uint64_t preferred_highest, uint64_t hard_highest,
                                          uint64_t* load_address, uint64_t* load_size) {
  *load_address = 0;
  *load_size = 0;
  const void* options = loaded_image->load_options;
  uint32_t size = options ? loaded_image->load_options_size : 0;
  skip_load_option_descriptor(&options, &size);
  if (!options || size < 2) return efi_not_ready;
  const auto* units = static_cast<const uint8_t*>(options);
  const uint32_t count = size / 2;
  const uint32_t option_units = option_bytes / 2;

  efi_device_path_from_text_protocol* from_text = nullptr;
  bool from_text_located = false;
  file_area area{};
  uint32_t at = 0;
  for (;;) {
    // The option's next occurrence that at least one unit follows; it need
    // not start a word.
    uint32_t found = count;
    for (uint32_t i = at; option_units < count && i < count - option_units; ++i)
      if (memory_compare(units + 2 * i, option, option_bytes) == 0) {
        found = i;
        break;
      }
    if (found == count) break;
    at = found + option_units;
    while (at < count && (unit_at(units, at) == '/' || unit_at(units, at) == '\\')) ++at;

    char16 name[initrd_file_name_units];
    uint32_t n = 0;
    for (; at < count && n < initrd_file_name_units - 1; ++at, ++n) {
      const uint16_t u = unit_at(units, at);
      if (u == 0 || u == '\n' || u == ' ') break;
      name[n] = u;
    }
    name[n] = 0;
    if (at < count) {
      const uint16_t u = unit_at(units, at);
      if (u == 0 || u == '\n' || u == ' ') ++at;
    }

    if (!from_text_located) {
      from_text = locate_device_path_from_text();
      from_text_located = true;
    }
    open_file_state s{};
    const efi_status status = load_one_file(loaded_image, from_text, name, &area, preferred_highest, hard_highest, &s);
    close_open_file(&s);
    if (efi_failed(status)) {
      if (area.allocated) return_pages_to_firmware(area.allocated, area.address);
      return status;
    }
  }
  if (area.total == 0) {
    if (area.allocated) return_pages_to_firmware(area.allocated, area.address);
    return efi_not_ready;
  }
  *load_address = area.address;
  *load_size = area.total;
  return efi_success;
}

efi_status fetch_initial_ramdisk(efi_loaded_image_protocol* loaded_image, uint64_t preferred_highest,
                                 uint64_t hard_highest, initrd_table** table_out) {
  *table_out = nullptr;
  if (stub_options.noinitrd) return efi_success;

  // allocated: the bytes the data's pages were allocated for, which may
  // be more than the size loaded into them.
  uint64_t base = 0, size = 0, allocated = 0;
  efi_status status = load_from_media_device_path(hard_highest, &base, &size, &allocated);
  if (status == efi_not_found) {
    // The hand-over road has no load options of its own to read.
    if (!loaded_image) return efi_success;
    status = load_files_from_cmdline_option(loaded_image, initrd_option, sizeof initrd_option - 2, preferred_highest,
                                            hard_highest, &base, &size);
    if (status == efi_unsupported || status == efi_not_ready) return efi_success;
    if (!efi_failed(status)) stub_print(STUB_INFO "Loaded initrd from command line option\n");
    // The files' area was last grown to fit what it holds now: its pages
    // are those of the total.
    allocated = size;
  }
  if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
  }

  // A failed measurement does not stop the boot (it has said so).
  if (size && !efi_failed(measure_tagged_event(reinterpret_cast<const void*>(base), size, tagged_event_initrd)))
    stub_print(STUB_INFO "Measured initrd data into PCR 9\n");

  pool_pointer<initrd_table> table;
  status = allocate_pool(efi_loader_data, sizeof(initrd_table), table.out());
  if (!efi_failed(status)) {
    table->base = base;
    table->size = size;
    status = boot_services()->install_configuration_table(&initrd_media_guid, table.get());
  }
  if (efi_failed(status)) {
    return_pages_to_firmware(allocated, base);
    stub_print(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
  }
  *table_out = table.release();
  return efi_success;
}
