// A fake UEFI firmware for host tests of the stub: a system table whose
// boot services, runtime services and console are functions of this fake
// (with the firmware's calling convention), a memory map that allocations
// carve up and whose key changes with every change, a ledger of page and
// pool allocations (so a test sees what the stub left behind), protocols
// on handles, configuration tables, variables and an Exit that leaves the
// stub through longjmp. It also records every call the firmware would not
// take: any call after a successful ExitBootServices, and after a failed
// one any call but the memory services.
//
// Memory the stub writes to must be real: add_backed_memory() maps an
// area of this process and describes it at its own address (the stub sees
// physical = virtual, as under the firmware's identity map). Regions added
// with add_region() only exist in the map; page allocations that let the
// firmware choose the place take backed memory only.
//
// One fake at a time: the constructor makes it the current firmware.
#pragma once

#include <stdint.h>

#include <array>
#include <csetjmp>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apple_firmware_protocols.h"
#include "efi_graphics_protocols.h"
#include "efi_measurement_protocols.h"
#include "efi_media_protocols.h"
#include "efi_pci_io_protocol.h"
#include "efi_protocols.h"
#include "efi_smbios.h"

struct fake_region {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
  bool backed;
};

class FakeFirmware {
 public:
  // The descriptor size the fake reports (larger than the descriptor, as
  // real firmware's often is).
  static constexpr uint64_t descriptor_size = 48;

  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;

  efi_system_table* system_table() { return &system_table_; }
  efi_handle image_handle() { return &image_handle_tag_; }

  // --- memory map ---
  // Maps bytes (a multiple of 2 MiB) of this process at a 2 MiB-aligned
  // address and describes them as one region of type; returns the address.
  uint64_t add_backed_memory(uint64_t bytes, uint32_t type = efi_conventional_memory,
                             uint64_t attribute = efi_memory_wb);
  // The same below 4 GiB (for what the firmware must place there): the
  // first free 2 MiB-aligned range from 256 MiB up.
  uint64_t add_low_backed_memory(uint64_t bytes);
  // A region that exists only in the map.
  void add_region(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = efi_memory_wb);
  std::vector<efi_memory_descriptor> memory_map() const;
  uint64_t map_key = 1;

  // --- the ledger ---
  struct page_allocation {
    uint64_t address, pages;
    uint32_t type;
  };
  struct pool_allocation {
    uint64_t size;
    uint32_t type;
  };
  std::map<uint64_t, page_allocation> pages;  // live, by address
  std::map<void*, pool_allocation> pool;      // live, by buffer
  std::vector<std::string> ledger_errors;     // frees of memory never handed out
  // What the stub still holds, one line per allocation ("pages 0x... x2
  // type 2", "pool 40 bytes type 9"), for readable expectations.
  std::vector<std::string> live_allocations() const;
  // Marks everything allocated so far as the firmware's own (a test's
  // set-up), so that live_allocations() shows only what came later.
  void forget_allocations();

  // --- failures on demand ---
  // The call-th call (1-based) of service answers status instead of doing
  // its work. Services: "AllocatePages", "FreePages", "GetMemoryMap",
  // "AllocatePool", "FreePool", "InstallConfigurationTable",
  // "HandleProtocol", "LocateProtocol", "LocateHandleBuffer",
  // "ExitBootServices", "GetVariable", "SetVariable", "CreateEvent",
  // "SetTimer", "WaitForEvent".
  void fail_call(const std::string& service, unsigned call, efi_status status);
  void clear_failures() { failures_.clear(); }
  std::map<std::string, unsigned> calls;  // how often each service was called

  // Called at the start of every GetMemoryMap with its 1-based number, so
  // a test can change the map while the stub works (as firmware events do).
  std::function<void(unsigned call)> on_get_memory_map;

  // ExitBootServices answers EFI_INVALID_PARAMETER and changes the map key
  // this many times before it looks at the key it is given (the map
  // changing under the stub).
  unsigned stale_exits = 0;
  bool boot_services_ended = false;
  // Calls the firmware would not have taken ("OutputString after
  // ExitBootServices", ...).
  std::vector<std::string> violations;

  // --- console ---
  std::u16string console;                      // everything written, in order
  std::vector<std::u16string> console_writes;  // each OutputString call
  std::string console_text() const;            // console as UTF-8 (CR kept)

  // --- console input, events and time ---
  // The console's input: keys waiting (ReadKeyStroke takes the first),
  // and what ReadKeyStroke answers when it is not success. A test removes
  // the input with system_table()->console_in = nullptr.
  std::deque<efi_input_key> keys;
  efi_status read_key_status = efi_success;
  // WaitForEvent on the key event and a timer: the key event when a key
  // waits, else the timer, whose time then passes. Every created event
  // stays open until CloseEvent; open_events() lists those left.
  uint64_t elapsed_100ns = 0;
  std::vector<uint64_t> timer_settings;  // each SetTimer's trigger time
  std::vector<uint64_t> stalls;          // each Stall's microseconds
  std::vector<std::string> event_log;    // "wait: key", "wait: timer", "stall 10000000", in order
  size_t open_events() const { return events_.size(); }

  // --- drivers ---
  std::vector<efi_handle> disconnected;  // each DisconnectController's controller, in order

  // --- firmware identity ---
  void set_firmware_vendor(const std::u16string& vendor);
  void set_revision(uint32_t revision) { system_table_.header.revision = revision; }

  // --- protocols and tables ---
  void install_protocol(efi_handle handle, const efi_guid& guid, void* interface);
  // The device path of handle (nodes without the end node), which
  // LocateDevicePath matches as a prefix, node by node.
  void set_device_path(efi_handle handle, const std::vector<uint8_t>& nodes);
  void remove_protocol(efi_handle handle, const efi_guid& guid);
  // Handles in the order their first protocol was installed, which is the
  // order LocateHandleBuffer lists them in.
  const std::vector<efi_handle>& handle_order() const { return handle_order_; }
  efi_loaded_image_protocol& loaded_image() { return loaded_image_; }
  void set_load_options(const void* options, uint32_t size);
  void install_table(const efi_guid& guid, void* table);
  void* table(const efi_guid& guid) const;
  const std::vector<efi_configuration_table>& tables() const { return tables_; }

  // --- variables ---
  struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  std::map<std::pair<std::u16string, std::string>, variable> variables;  // (name, GUID text)

  // --- Exit ---
  // Exit records its arguments and longjmps here (value 1).
  std::jmp_buf* exit_target = nullptr;
  bool exited = false;
  efi_handle exit_image = nullptr;
  efi_status exit_status = 0;

  static FakeFirmware& current();

 private:
  friend struct fake_services;

  struct arena {
    void* mapping;
    size_t length;
  };

  void retype(uint64_t start, uint64_t pages, uint32_t type);
  void merge_conventional();
  bool take_call(const char* service, efi_status* status);
  void check_allowed(const char* service, bool memory_service);
  void rebuild_tables();

  efi_system_table system_table_{};
  efi_boot_services boot_services_{};
  efi_runtime_services runtime_services_{};
  efi_simple_text_output_protocol console_out_{};
  efi_loaded_image_protocol loaded_image_{};
  std::u16string vendor_;
  char image_handle_tag_ = 0;
  std::map<uint64_t, fake_region> regions_;
  std::vector<arena> arenas_;
  std::map<efi_handle, std::vector<std::pair<efi_guid, void*>>> handles_;
  std::map<efi_handle, std::vector<uint8_t>> device_paths_;
  std::vector<efi_configuration_table> tables_;
  std::map<std::pair<std::string, unsigned>, efi_status> failures_;
  std::map<void*, pool_allocation> forgotten_pool_;
  bool exit_boot_services_tried_ = false;
  std::vector<efi_handle> handle_order_;
  efi_simple_text_input_protocol console_in_{};
  char key_event_tag_ = 0;
  std::set<efi_event> events_;
  std::map<efi_event, uint64_t> timers_;
  uintptr_t next_event_ = 0x1000;  // events are tags, never dereferenced
};

// Protocols a test hands the fake, each recording its calls.

struct fake_memory_attribute {
  efi_memory_attribute_protocol protocol;  // first: the stub passes its address
  struct call {
    char kind;  // 's' set, 'c' clear
    uint64_t base, length, attributes;
  };
  std::vector<call> calls;
  efi_status set_status = efi_success;
  efi_status clear_status = efi_success;
  unsigned refuse_set_call = 0;  // only this set call (1-based) answers set_status; 0: every one
  unsigned set_calls = 0;
  fake_memory_attribute();
};

struct fake_dxe_services {
  efi_dxe_services_table table;  // first
  std::vector<efi_gcd_memory_space_descriptor> descriptors;
  struct call {
    uint64_t base, length, attributes;
  };
  std::vector<call> set_calls;
  efi_status set_status = efi_success;
  fake_dxe_services();
};

struct fake_rng {
  efi_rng_protocol protocol;   // first
  std::vector<uint8_t> bytes;  // what GetRNG hands out, from the start each time
  efi_status status = efi_success;
  unsigned calls = 0;
  fake_rng();
};

struct fake_memory_acceptance {
  memory_acceptance_protocol protocol;  // first
  efi_status status = efi_success;
  unsigned calls = 0;
  fake_memory_acceptance();
};

// A boot loader's load-file-2 service: the file's bytes; the size query
// and the load answer their statuses.
struct fake_load_file2 {
  efi_load_file2_protocol protocol;  // first
  std::vector<uint8_t> bytes;
  efi_status size_status = efi_buffer_too_small;  // what the size query answers
  efi_status load_status = efi_success;
  uint64_t delivered = ~uint64_t{0};  // what a load reports it delivered; all ones: the bytes' size
  unsigned calls = 0;
  fake_load_file2();
};

// A file system whose files live in memory, named as the stub opens them
// (u"boot\\a.img"). It keeps a count of open handles (volumes and files)
// so a test sees that everything opened was closed, and each file can
// misbehave on Read or GetInfo.
struct fake_file_system {
  efi_simple_file_system_protocol protocol;  // first
  struct file {
    std::vector<uint8_t> bytes;
    uint64_t reported_size = ~uint64_t{0};  // what GetInfo says; all ones: the bytes' size
    efi_status info_status = efi_success;
    efi_status read_status = efi_success;  // every Read answers this when a failure
    uint64_t read_limit = ~uint64_t{0};    // bytes one Read delivers at most (0: nothing ever)
    bool over_report = false;              // Read claims one byte more than asked
  };
  std::map<std::u16string, file> files;
  efi_status open_volume_status = efi_success;
  std::vector<std::u16string> opened;  // every name Open was given
  std::vector<uint64_t> reads;         // the size each Read asked for
  int open_handles = 0;
  fake_file_system();
  ~fake_file_system();
  struct handle;  // an open volume or file
  std::vector<handle*> handles;
};

// Device-path text: convert(text) gives the nodes of the path (the fake
// adds the end node and hands it out in pool memory, which the caller must
// free). By default one file-path node holding the text.
struct fake_device_path_from_text {
  efi_device_path_from_text_protocol protocol;  // first
  std::function<std::vector<uint8_t>(const std::u16string&)> convert;
  std::vector<std::u16string> texts;
  fake_device_path_from_text();
};
// A media file-path node holding text and its NUL.
std::vector<uint8_t> file_path_node(const std::u16string& text);

// TCG2 and confidential-computing measurement: every HashLogExtendEvent
// recorded with a copy of the data and of the event record; GetEventLog
// answers per format (1 and 2) what the test set.
struct fake_event_log_answer {
  efi_status status = efi_unsupported;
  uint64_t first = 0, last = 0;
};
struct fake_measurement {
  struct event {
    uint64_t flags;
    std::vector<uint8_t> data;
    std::vector<uint8_t> record;
  };
  std::vector<event> events;
  efi_status extend_status = efi_success;
  fake_event_log_answer logs[3];      // by format
  std::vector<uint32_t> log_formats;  // formats asked for, in order
};
struct fake_tcg2 {
  efi_tcg2_protocol protocol;  // first
  fake_measurement m;
  fake_tcg2();
};
struct fake_cc_measurement {
  efi_cc_measurement_protocol protocol;  // first
  fake_measurement m;
  uint32_t register_offset = 1;  // MapPcrToMrIndex: PCR + this
  efi_status map_status = efi_success;
  std::vector<uint32_t> mapped;  // PCRs asked for
  fake_cc_measurement();
};

std::string guid_text(const efi_guid& guid);

// A graphics output device: its modes (QueryMode hands out a pool copy of
// one), the current mode with its framebuffer, and SetMode, which makes a
// mode current. Modes listed in failing_queries answer QueryMode with
// EFI_DEVICE_ERROR.
struct fake_gop {
  efi_graphics_output_protocol protocol;  // first
  efi_graphics_output_protocol_mode mode{};
  efi_graphics_output_mode_information current{};
  struct mode_entry {
    efi_graphics_output_mode_information info;
    uint64_t frame_buffer_base;
  };
  std::vector<mode_entry> modes;
  std::set<uint32_t> failing_queries;
  efi_status set_mode_status = efi_success;
  std::vector<uint32_t> set_mode_calls;
  explicit fake_gop(std::vector<mode_entry> modes, uint32_t current_mode = 0);
  void make_current(uint32_t mode_number);
};
// A mode of width x height: rgb or bgr (4 bytes a pixel), or bit mask
// with the four masks; blt only for format 3. pixels_per_scan_line is the
// width unless given.
efi_graphics_output_mode_information gop_mode(uint32_t width, uint32_t height, efi_graphics_pixel_format format,
                                              efi_pixel_bitmask masks = {}, uint32_t pixels_per_scan_line = 0);

// An EDID protocol (active or discovered) holding bytes (none: size 0 and
// no data).
struct fake_edid {
  efi_edid_protocol protocol;  // first
  std::vector<uint8_t> bytes;
  explicit fake_edid(std::vector<uint8_t> edid);
};

// A PCI function: 256 bytes of configuration space, its location, its
// option ROM, reads that fail at chosen offsets, writes recorded.
struct fake_pci_io {
  efi_pci_io_protocol protocol;  // first
  std::array<uint8_t, 256> config{};
  uint64_t segment = 0, bus = 0, device = 0, function = 0;
  std::vector<uint8_t> rom;
  bool rom_present = true;         // RomImage given (when rom is not empty)
  uint64_t reported_rom_size = 0;  // RomSize when not 0, else rom.size()
  std::set<uint32_t> failing_reads;
  efi_status location_status = efi_success;
  efi_status write_status = efi_success;
  struct write {
    uint32_t offset;
    uint16_t value;
  };
  std::vector<write> writes;
  fake_pci_io(uint16_t vendor, uint16_t device_id, uint16_t class_code, uint64_t bus_number, uint64_t device_number,
              uint64_t function_number = 0);
  void set_rom(std::vector<uint8_t> bytes);
  uint16_t config16(uint32_t offset) const { return static_cast<uint16_t>(config[offset] | config[offset + 1] << 8); }
  void set_config16(uint32_t offset, uint16_t value);
};

// The SMBIOS protocol over a list of structures (each with its strings
// and terminating NULs), handles 1, 2, ... in list order.
struct fake_smbios {
  efi_smbios_protocol protocol;  // first
  std::vector<std::vector<uint8_t>> structures;
  std::vector<uint8_t> asked_types;  // the type filter of each GetNext
  fake_smbios();
};
// A structure of type with the formatted part (header included, its
// length byte set here) and its strings.
std::vector<uint8_t> smbios_structure(uint8_t type, std::vector<uint8_t> formatted,
                                      const std::vector<std::string>& strings);

// The vendor's device properties: get-all hands out bytes; grow_by makes
// them that much longer once, right after the size query.
struct fake_apple_properties {
  apple_properties_protocol protocol;  // first
  std::vector<uint8_t> bytes;
  uint32_t grow_by = 0;
  efi_status copy_status = efi_success;  // a failing answer to the copy, when set
  bool grow_every_call = false;          // the properties never stop growing
  uint32_t claimed_size = 0;             // when set, what every answer claims the size is
  std::vector<uint32_t> sizes_given;     // the size each call was given
  explicit fake_apple_properties(uint64_t version = apple_properties_version);
};

// The vendor's set-OS protocol: each call recorded ("vendor Apple Inc.",
// "version Mac OS X 10.9").
struct fake_apple_set_os {
  apple_set_os_protocol protocol;  // first
  std::vector<std::string> calls;
  efi_status vendor_status = efi_success;
  efi_status version_status = efi_success;
  explicit fake_apple_set_os(uint64_t version);
};
