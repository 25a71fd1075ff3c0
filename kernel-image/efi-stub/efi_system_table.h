// The system table the firmware hands the image, with its boot services,
// runtime services and text console, written from the UEFI standard.
// Members the stub never calls keep their place as plain pointers.
#pragma once

#include "efi_types.h"

// Lays out in memory the tables through which the stub calls the firmware. The system table leads
// to the console protocols, the boot and runtime services and the array of configuration tables. A
// call loads a function pointer from a fixed offset, so the order and width of the members are the
// interface itself; members are never to be sorted, dropped or inserted. The static_asserts stop
// the build when a watched offset moves. Boot services and the console end with a successful
// ExitBootServices, while runtime services outlast it.
inline constexpr uint64_t efi_system_table_signature = 0x5453595320494249;  // "IBI SYST"

struct efi_simple_text_output_protocol;
struct efi_simple_text_input_protocol;
// The system table holds pointers to both service tables ahead of their definitions, so the names
// must be known first.
struct efi_boot_services;
struct efi_runtime_services;

struct efi_simple_text_output_protocol {
  efi_status(efi_api* reset)(efi_simple_text_output_protocol* self, bool extended_verification);
  // The text ends at a zero char16, and a new line takes both a carriage return and a line feed.
  // As with the other protocol members, self must be the pointer the protocol was found at.
  efi_status(efi_api* output_string)(efi_simple_text_output_protocol* self, const char16* text);
  void* test_string;
  void* query_mode;
  void* set_mode;
  void* set_attribute;
  void* clear_screen;
  void* set_cursor_position;
  void* enable_cursor;
  void* mode;
};
static_assert(offsetof(efi_simple_text_output_protocol, output_string) == 8);
static_assert(sizeof(efi_simple_text_output_protocol) == 80);

// A key from the console's input (UEFI 12.3): a scan code for keys
// without a character, else the character.
struct efi_input_key {
  // Zero when the key produced a character, so a caller tests both fields.
  uint16_t scan_code;
  char16 unicode_char;
};

// The console's simple text input protocol (UEFI 12.3).
struct efi_simple_text_input_protocol {
  efi_status(efi_api* reset)(efi_simple_text_input_protocol* self, bool extended_verification);
  // EFI_NOT_READY when no key is waiting.
  efi_status(efi_api* read_key_stroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
  // Signalled while a key is waiting; for WaitForEvent.
  efi_event wait_for_key;
};
static_assert(offsetof(efi_simple_text_input_protocol, wait_for_key) == 16);

struct efi_system_table {
  efi_table_header header;
  const char16* firmware_vendor;
  // Fills bytes 32 to 35; four bytes of padding follow, because the handle after it needs 8-byte
  // alignment and so starts at 40.
  uint32_t firmware_revision;
  efi_handle console_in_handle;
  efi_simple_text_input_protocol* console_in;
  efi_handle console_out_handle;
  efi_simple_text_output_protocol* console_out;
  efi_handle standard_error_handle;
  efi_simple_text_output_protocol* standard_error;
  efi_runtime_services* runtime_services;
  // Must not be used once ExitBootServices has succeeded.
  efi_boot_services* boot_services;
  // Counts the entries of configuration_table, not bytes. Installing or removing a table changes
  // it, so read it afresh for each search.
  uint64_t number_of_table_entries;
  efi_configuration_table* configuration_table;
};
static_assert(offsetof(efi_system_table, firmware_vendor) == 24);
static_assert(offsetof(efi_system_table, firmware_revision) == 32);
static_assert(offsetof(efi_system_table, console_in_handle) == 40);
static_assert(offsetof(efi_system_table, console_out) == 64);
static_assert(offsetof(efi_system_table, runtime_services) == 88);
static_assert(offsetof(efi_system_table, boot_services) == 96);
static_assert(offsetof(efi_system_table, number_of_table_entries) == 104);
static_assert(offsetof(efi_system_table, configuration_table) == 112);
static_assert(sizeof(efi_system_table) == 120);

// Events and timers (UEFI 7.1): the event type of a timer, and how
// SetTimer counts (TriggerTime in 100 ns units).
inline constexpr uint32_t efi_event_timer = 0x80000000;
// The fixed 32-bit base gives the enum the width the firmware expects as an argument. One second
// is a trigger time of 10,000,000.
enum efi_timer_delay : uint32_t {
  efi_timer_cancel = 0,
  efi_timer_periodic = 1,
  efi_timer_relative = 2,
};

// The header's 24 bytes and 44 pointers of 8 bytes make the 376 bytes asserted below.
struct efi_boot_services {
  efi_table_header header;
  // Task priority.
  void* raise_tpl;
  void* restore_tpl;
  // Memory.
  efi_status(efi_api* allocate_pages)(efi_allocate_type type, efi_memory_type memory_type, uint64_t pages,
                                      efi_physical_address* memory);
  efi_status(efi_api* free_pages)(efi_physical_address memory, uint64_t pages);
  // memory_map_size is the buffer's size going in and the map's size coming out; a buffer too
  // small gives EFI_BUFFER_TOO_SMALL and the size needed. The key names this state of the map and
  // goes stale when the map changes. Step through the result by descriptor_size, not by sizeof.
  efi_status(efi_api* get_memory_map)(uint64_t* memory_map_size, efi_memory_descriptor* memory_map, uint64_t* map_key,
                                      uint64_t* descriptor_size, uint32_t* descriptor_version);
  efi_status(efi_api* allocate_pool)(efi_memory_type pool_type, uint64_t size, void** buffer);
  // Takes no size; the pointer must be the one allocate_pool returned.
  efi_status(efi_api* free_pool)(void* buffer);
  // Events and timers.
  efi_status(efi_api* create_event)(uint32_t type, uint64_t notify_tpl, void* notify_function, void* notify_context,
                                    efi_event* event);
  efi_status(efi_api* set_timer)(efi_event event, efi_timer_delay type, uint64_t trigger_time);
  // Blocks until one of the events is signalled and stores its position in index. Waiting on a key
  // event together with a timer event gives a key wait with a timeout.
  efi_status(efi_api* wait_for_event)(uint64_t number_of_events, efi_event* events, uint64_t* index);
  void* signal_event;
  efi_status(efi_api* close_event)(efi_event event);
  void* check_event;
  // Protocol handlers.
  void* install_protocol_interface;
  void* reinstall_protocol_interface;
  void* uninstall_protocol_interface;
  // The interface stays the firmware's; the caller does not free it.
  efi_status(efi_api* handle_protocol)(efi_handle handle, const efi_guid* protocol, void** interface);
  // An empty slot of the standard; without it the members that follow would sit 8 bytes too low.
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  // device_path is read and written: on success it points at the part of the path left over after
  // the device that matched.
  efi_status(efi_api* locate_device_path)(const efi_guid* protocol, efi_device_path** device_path, efi_handle* device);
  // Keeps the pointer, not a copy, so the table's memory must stay allocated while it is
  // installed. A null table removes the GUID's entry but does not free the memory.
  efi_status(efi_api* install_configuration_table)(const efi_guid* guid, void* table);
  // Images.
  void* load_image;
  void* start_image;
  efi_status(efi_api* exit)(efi_handle image_handle, efi_status exit_status, uint64_t exit_data_size,
                            char16* exit_data);
  void* unload_image;
  // map_key must come from the latest get_memory_map; a stale one gives EFI_INVALID_PARAMETER.
  efi_status(efi_api* exit_boot_services)(efi_handle image_handle, uint64_t map_key);
  // Miscellaneous.
  void* get_next_monotonic_count;
  // Counts microseconds, unlike set_timer: one millisecond is 1000 here and 10,000 there.
  efi_status(efi_api* stall)(uint64_t microseconds);
  void* set_watchdog_timer;
  // Driver support.
  void* connect_controller;
  // A null driver stands for all drivers managing the controller, a null child for all its
  // children.
  efi_status(efi_api* disconnect_controller)(efi_handle controller, efi_handle driver, efi_handle child);
  // Open and close protocol.
  void* open_protocol;
  void* close_protocol;
  void* open_protocol_information;
  // Library.
  void* protocols_per_handle;
  // The firmware allocates the handle array from the pool, and the caller returns it with
  // free_pool. search_key matters just for efi_by_register_notify.
  efi_status(efi_api* locate_handle_buffer)(efi_locate_search_type search_type, const efi_guid* protocol,
                                            void* search_key, uint64_t* number_of_handles, efi_handle** buffer);
  // Gives the first instance found, so use locate_handle_buffer where several devices may offer
  // the protocol.
  efi_status(efi_api* locate_protocol)(const efi_guid* protocol, void* registration, void** interface);
  void* install_multiple_protocol_interfaces;
  void* uninstall_multiple_protocol_interfaces;
  // CRC.
  void* calculate_crc32;
  // Memory utilities.
  void* copy_mem;
  void* set_mem;
  void* create_event_ex;
};
static_assert(offsetof(efi_boot_services, allocate_pages) == 40);
static_assert(offsetof(efi_boot_services, get_memory_map) == 56);
static_assert(offsetof(efi_boot_services, free_pool) == 72);
static_assert(offsetof(efi_boot_services, create_event) == 80);
static_assert(offsetof(efi_boot_services, wait_for_event) == 96);
static_assert(offsetof(efi_boot_services, close_event) == 112);
static_assert(offsetof(efi_boot_services, handle_protocol) == 152);
static_assert(offsetof(efi_boot_services, locate_device_path) == 184);
static_assert(offsetof(efi_boot_services, install_configuration_table) == 192);
static_assert(offsetof(efi_boot_services, exit) == 216);
static_assert(offsetof(efi_boot_services, exit_boot_services) == 232);
static_assert(offsetof(efi_boot_services, stall) == 248);
static_assert(offsetof(efi_boot_services, disconnect_controller) == 272);
static_assert(offsetof(efi_boot_services, locate_handle_buffer) == 312);
static_assert(offsetof(efi_boot_services, locate_protocol) == 320);
static_assert(sizeof(efi_boot_services) == 376);

// Variable attributes.
enum : uint32_t {
  efi_variable_non_volatile = 0x1,
  efi_variable_bootservice_access = 0x2,
  // Needs efi_variable_bootservice_access set as well; a variable with all three attributes has
  // 0x7.
  efi_variable_runtime_access = 0x4,
};

struct efi_runtime_services {
  efi_table_header header;
  // Time.
  void* get_time;
  void* set_time;
  void* get_wakeup_time;
  void* set_wakeup_time;
  // Virtual memory.
  void* set_virtual_address_map;
  void* convert_pointer;
  // Variables.
  efi_status(efi_api* get_variable)(const char16* name, const efi_guid* vendor, uint32_t* attributes,
                                    uint64_t* data_size, void* data);
  void* get_next_variable_name;
  // A data_size of 0 deletes the variable. To replace an existing one, pass the attributes it was
  // created with.
  efi_status(efi_api* set_variable)(const char16* name, const efi_guid* vendor, uint32_t attributes, uint64_t data_size,
                                    const void* data);
  // Miscellaneous.
  void* get_next_high_monotonic_count;
  void* reset_system;
  // Capsules and variable information.
  void* update_capsule;
  void* query_capsule_capabilities;
  void* query_variable_info;
};
// Six pointers lie between the 24-byte header and this member: 24 + 6 * 8 = 72.
static_assert(offsetof(efi_runtime_services, get_variable) == 72);
static_assert(offsetof(efi_runtime_services, set_variable) == 88);
static_assert(sizeof(efi_runtime_services) == 136);
