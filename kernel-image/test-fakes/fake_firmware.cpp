/*
 * Provides UEFI boot and runtime services, and a set of protocols, as host functions that act on
 * ordinary objects. The FakeFirmware constructor puts the functions into the service tables; code
 * under test calls through those tables, and fake_services finds its state again through
 * FakeFirmware::current(). Most services first report a call made at a forbidden time, then count
 * the call and give a scripted failure, and only then do their work. Changes to memory or to the
 * configuration tables raise map_key, so an ExitBootServices with an older key is refused.
 * Protocol callbacks get back to their fake by casting the protocol pointer, which needs the
 * protocol at the object's very start; callbacks without a self argument use a global set by the
 * constructor. What the caller did is kept in public lists for the test to check.
 */
#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set by the constructor and cleared by the destructor, so one fake at a time can exist.
FakeFirmware* current_firmware = nullptr;

constexpr uint64_t two_mib = 0x200000;
constexpr uint8_t pool_fill = 0xaf;  // what fresh pool memory holds

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// The 36 characters and the NUL fit the buffer. The variable store uses this text as part of its
// key, so the format must be the same for reading and writing.
std::string guid_text(const efi_guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// Aborts instead of returning null, so a service called after the fake has gone stops at once with
// a message.
FakeFirmware& FakeFirmware::current() {
  if (!current_firmware) {
    std::fprintf(stderr, "fake firmware: called with no fake in place\n");
    std::abort();
  }
  return *current_firmware;
}

// The services themselves: plain functions of the firmware's calling
// convention that forward to the current fake.
struct fake_services {
  static FakeFirmware& fw() { return FakeFirmware::current(); }

  static efi_status efi_api allocate_pages(efi_allocate_type type, efi_memory_type memory_type, uint64_t count,
                                           efi_physical_address* memory) {
    FakeFirmware& f = fw();
    f.check_allowed("AllocatePages", true);
    efi_status status;
    // Comes before the arguments are checked, so a scripted failure wins over a bad argument and
    // the call is counted in either case.
    if (f.take_call("AllocatePages", &status)) return status;
    if (count == 0 || memory_type > efi_unaccepted_memory) return efi_invalid_parameter;
    const uint64_t length = count * efi_page_size;
    uint64_t chosen = 0;
    bool found = false;
    if (type == efi_allocate_address) {
      chosen = *memory;
      if (chosen % efi_page_size) return efi_invalid_parameter;
      for (const auto& [start, r] : f.regions_) {
        // Testing start <= chosen first keeps the subtraction from wrapping. The range must lie in
        // one free region; two regions side by side do not count as one. Memory without host
        // backing may be handed out here, since the caller named the address.
        if (r.type == efi_conventional_memory && start <= chosen &&
            chosen - start + length <= r.pages * efi_page_size) {
          found = true;
          break;
        }
      }
      if (!found) return efi_not_found;
    } else {
      // The limit is the highest address the allocation may touch, inclusive; the largest 64-bit
      // value stands for no limit.
      const uint64_t highest = type == efi_allocate_max_address ? *memory : ~uint64_t{0};
      // Top down, as firmware usually allocates, in backed memory only.
      for (auto it = f.regions_.rbegin(); it != f.regions_.rend() && !found; ++it) {
        const fake_region& r = it->second;
        if (r.type != efi_conventional_memory || !r.backed) continue;
        uint64_t top = r.start + r.pages * efi_page_size;  // exclusive
        // Turns the inclusive limit into an exclusive, page-aligned top: 0x12345678 gives
        // 0x12345000. The largest value is left out because adding 1 would wrap it to 0.
        if (highest != ~uint64_t{0} && top > highest + 1) top = (highest + 1) & ~(efi_page_size - 1);
        // Also rejects a region that starts above the limit, since its lowered top then lies below
        // its start.
        if (top >= r.start + length) {
          chosen = top - length;
          found = true;
        }
      }
      if (!found) return efi_out_of_resources;
    }
    // Splits the free region around the new allocation and raises map_key, so a memory map fetched
    // earlier no longer fits.
    f.retype(chosen, count, memory_type);
    f.pages[chosen] = {chosen, count, memory_type};
    *memory = chosen;
    return efi_success;
  }

  static efi_status efi_api free_pages(efi_physical_address memory, uint64_t count) {
    FakeFirmware& f = fw();
    f.check_allowed("FreePages", true);
    efi_status status;
    if (f.take_call("FreePages", &status)) return status;
    auto it = f.pages.find(memory);
    // An allocation is freed whole: the address must be the one returned and the count the same. A
    // partial or second free goes to ledger_errors and changes nothing.
    if (it == f.pages.end() || it->second.pages != count) {
      f.ledger_errors.push_back("FreePages of " + hex(memory) + " x" + std::to_string(count) + " never allocated");
      return efi_not_found;
    }
    f.pages.erase(it);
    f.retype(memory, count, efi_conventional_memory);
    // Joins the freed pages with free neighbours. Without it the map would stay in pieces, and a
    // later request larger than a piece would find no room.
    f.merge_conventional();
    return efi_success;
  }

  static efi_status efi_api get_memory_map(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                                           uint64_t* descriptor_size, uint32_t* descriptor_version) {
    FakeFirmware& f = fw();
    f.check_allowed("GetMemoryMap", true);
    efi_status status;
    // The scripted failure is looked up here but returned only after the hook has run, so the hook
    // sees failing calls too.
    const bool fail = f.take_call("GetMemoryMap", &status);
    // Runs before the map is taken, with the number of this call, so an allocation made in the
    // hook is already part of the map and key returned.
    if (f.on_get_memory_map) f.on_get_memory_map(f.calls["GetMemoryMap"]);
    if (fail) return status;
    const std::vector<efi_memory_descriptor> descriptors = f.memory_map();
    const uint64_t needed = descriptors.size() * FakeFirmware::descriptor_size;
    *descriptor_size = FakeFirmware::descriptor_size;
    *descriptor_version = 1;
    // Too small a buffer, or none, gets the size needed, while the descriptor size has been filled
    // in already. The caller's next allocation may add a descriptor, so the size can be out of
    // date by the second call.
    if (*size < needed || !map) {
      *size = needed;
      return efi_buffer_too_small;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(map);
    // Bytes between the end of a descriptor and the next stride keep this pattern. A caller that
    // steps by its own structure size instead of the reported one then reads junk.
    std::memset(bytes, 0x5a, needed);
    for (size_t i = 0; i < descriptors.size(); ++i)
      std::memcpy(bytes + i * FakeFirmware::descriptor_size, &descriptors[i], sizeof descriptors[i]);
    *size = needed;
    *key = f.map_key;
    return efi_success;
  }

  static efi_status efi_api allocate_pool(efi_memory_type type, uint64_t size, void** buffer) {
    FakeFirmware& f = fw();
    f.check_allowed("AllocatePool", true);
    efi_status status;
    if (f.take_call("AllocatePool", &status)) return status;
    if (type > efi_unaccepted_memory) return efi_invalid_parameter;
    // A request for 0 bytes still gets an address of its own, which the ledger needs as its key.
    void* p = std::malloc(size ? size : 1);
    if (!p) return efi_out_of_resources;
    std::memset(p, pool_fill, size);
    f.pool[p] = {size, type};
    // A pool allocation makes the caller's map key stale, as it may on real firmware, so
    // allocating between GetMemoryMap and ExitBootServices shows up as a failure.
    ++f.map_key;
    *buffer = p;
    return efi_success;
  }

  static efi_status efi_api free_pool(void* buffer) {
    FakeFirmware& f = fw();
    f.check_allowed("FreePool", true);
    efi_status status;
    if (f.take_call("FreePool", &status)) return status;
    // Buffers dropped by forget_allocations are still valid, so freeing one is not an error.
    if (f.forgotten_pool_.erase(buffer)) {
      std::free(buffer);
      ++f.map_key;
      return efi_success;
    }
    auto it = f.pool.find(buffer);
    // An unknown pointer is noted and not passed to free, so a double free becomes a test result
    // instead of a crash.
    if (it == f.pool.end()) {
      f.ledger_errors.push_back("FreePool of " + hex(reinterpret_cast<uintptr_t>(buffer)) + " never allocated");
      return efi_invalid_parameter;
    }
    f.pool.erase(it);
    std::free(buffer);
    ++f.map_key;
    return efi_success;
  }

  static efi_status efi_api handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
    FakeFirmware& f = fw();
    f.check_allowed("HandleProtocol", false);
    efi_status status;
    if (f.take_call("HandleProtocol", &status)) return status;
    // Uses find so that asking about an unknown handle does not create it. An unknown handle and a
    // missing protocol give the same status.
    auto it = f.handles_.find(handle);
    if (it != f.handles_.end())
      for (const auto& [g, i] : it->second)
        if (efi_guid_equal(g, *guid)) {
          *interface = i;
          return efi_success;
        }
    return efi_unsupported;
  }

  // The handle with the protocol whose device path is the longest prefix
  // of *path, node by node; *path moves past that prefix.
  static efi_status efi_api locate_device_path(const efi_guid* guid, efi_device_path** path, efi_handle* device) {
    FakeFirmware& f = fw();
    f.check_allowed("LocateDevicePath", false);
    efi_status status;
    if (f.take_call("LocateDevicePath", &status)) return status;
    const auto* wanted = reinterpret_cast<const uint8_t*>(*path);
    size_t best = 0;
    efi_handle found = nullptr;
    for (const auto& [handle, nodes] : f.device_paths_) {
      bool has = false;
      for (const auto& [g, i] : f.handles_[handle]) has = has || efi_guid_equal(g, *guid);
      // Skips handles without the protocol and paths shorter than the best so far. Of two equally
      // long matches the first one found stays.
      if (!has || nodes.size() < best || (found && nodes.size() == best)) continue;
      // Compare node by node, stopping at the wanted path's end.
      size_t at = 0;
      bool prefix = true;
      while (at < nodes.size()) {
        // A node's length is a little-endian word in its bytes 2 and 3 and includes the four-byte
        // header.
        const uint16_t length = static_cast<uint16_t>(wanted[at + 2] | wanted[at + 3] << 8);
        // An end node means that the wanted path is the shorter one. A length below 4 could stop
        // the walk from advancing, and one beyond the handle's own nodes would make the comparison
        // read past them.
        if (wanted[at] == device_path_end || length < 4 || at + length > nodes.size() ||
            std::memcmp(wanted + at, nodes.data() + at, length) != 0) {
          prefix = false;
          break;
        }
        // Moving by whole nodes keeps a path from matching when it ends in the middle of a node.
        at += length;
      }
      if (prefix) {
        best = nodes.size();
        found = handle;
      }
    }
    // On failure neither the path nor the device is touched. On success the path points at the
    // first node the handle does not cover, which may be the end node.
    if (!found) return efi_not_found;
    *device = found;
    *path = reinterpret_cast<efi_device_path*>(const_cast<uint8_t*>(wanted + best));
    return efi_success;
  }

  static efi_status efi_api locate_protocol(const efi_guid* guid, void*, void** interface) {
    FakeFirmware& f = fw();
    f.check_allowed("LocateProtocol", false);
    efi_status status;
    if (f.take_call("LocateProtocol", &status)) return status;
    // Takes the first instance in the order of the handle table, which need not be the order of
    // installation; locate_handle_buffer is the one that keeps that order.
    for (const auto& [handle, list] : f.handles_)
      for (const auto& [g, i] : list)
        if (efi_guid_equal(g, *guid)) {
          *interface = i;
          return efi_success;
        }
    *interface = nullptr;
    return efi_not_found;
  }

  static efi_status efi_api install_configuration_table(const efi_guid* guid, void* table) {
    FakeFirmware& f = fw();
    f.check_allowed("InstallConfigurationTable", false);
    efi_status status;
    if (f.take_call("InstallConfigurationTable", &status)) return status;
    // An entry with this GUID is replaced in its place, or removed when the new table is null.
    // Returning straight after the erase matters, as the iterator is no longer valid.
    for (auto it = f.tables_.begin(); it != f.tables_.end(); ++it) {
      if (!efi_guid_equal(it->vendor_guid, *guid)) continue;
      if (table)
        it->vendor_table = table;
      else
        f.tables_.erase(it);
      // The system table holds a raw pointer and a count, both of which may be out of date after
      // the vector changes.
      f.rebuild_tables();
      return efi_success;
    }
    if (!table) return efi_not_found;
    f.tables_.push_back({*guid, table});
    f.rebuild_tables();
    return efi_success;
  }

  static efi_status efi_api exit(efi_handle image, efi_status status, uint64_t, char16*) {
    FakeFirmware& f = fw();
    f.check_allowed("Exit", false);
    f.exited = true;
    f.exit_image = image;
    f.exit_status = status;
    // Exit does not return to its caller: control continues where the test did its setjmp. Image
    // and status are stored before the jump so that the test can read them there.
    if (f.exit_target) std::longjmp(*f.exit_target, 1);
    std::fprintf(stderr, "fake firmware: Exit(%#llx) with nowhere to go\n", static_cast<unsigned long long>(status));
    std::abort();
  }

  static efi_status efi_api exit_boot_services(efi_handle image, uint64_t key) {
    FakeFirmware& f = fw();
    f.check_allowed("ExitBootServices", true);
    // Set even when the call goes on to fail, because from the first attempt on only memory
    // services may still be called; check_allowed reads this flag.
    f.exit_boot_services_tried_ = true;
    efi_status status;
    if (f.take_call("ExitBootServices", &status)) return status;
    if (image != f.image_handle()) return efi_invalid_parameter;
    // Plays a map that changes at the last moment: the call fails and the key moves on, so the
    // caller has to fetch the map again. With a value of 2, the third attempt is the first that
    // can succeed.
    if (f.stale_exits) {
      --f.stale_exits;
      ++f.map_key;
      return efi_invalid_parameter;
    }
    // The key must come from a map fetched after the last change to memory or tables.
    if (key != f.map_key) return efi_invalid_parameter;
    f.boot_services_ended = true;
    return efi_success;
  }

  static efi_status efi_api output_string(efi_simple_text_output_protocol*, const char16* text) {
    FakeFirmware& f = fw();
    f.check_allowed("OutputString", false);
    std::u16string s;
    // Copies up to the NUL. console collects the running text, while console_writes keeps one
    // entry per call, so a test can check how the output was split.
    for (const char16* p = text; *p; ++p) s.push_back(static_cast<char16_t>(*p));
    f.console += s;
    f.console_writes.push_back(s);
    return efi_success;
  }

  static efi_status efi_api get_variable(const char16* name, const efi_guid* vendor, uint32_t* attributes,
                                         uint64_t* size, void* data) {
    FakeFirmware& f = fw();
    f.check_allowed("GetVariable", false);
    efi_status status;
    if (f.take_call("GetVariable", &status)) return status;
    std::u16string n;
    for (const char16* p = name; *p; ++p) n.push_back(static_cast<char16_t>(*p));
    auto it = f.variables.find({n, guid_text(*vendor)});
    if (it == f.variables.end()) return efi_not_found;
    // Attributes are delivered even when the buffer turns out too small, so a size query learns
    // both.
    if (attributes) *attributes = it->second.attributes;
    // A null buffer counts as a size query, whatever size the caller claims to have.
    if (*size < it->second.data.size() || !data) {
      *size = it->second.data.size();
      return efi_buffer_too_small;
    }
    *size = it->second.data.size();
    std::memcpy(data, it->second.data.data(), it->second.data.size());
    return efi_success;
  }

  static efi_status efi_api set_variable(const char16* name, const efi_guid* vendor, uint32_t attributes, uint64_t size,
                                         const void* data) {
    FakeFirmware& f = fw();
    f.check_allowed("SetVariable", false);
    efi_status status;
    if (f.take_call("SetVariable", &status)) return status;
    std::u16string n;
    for (const char16* p = name; *p; ++p) n.push_back(static_cast<char16_t>(*p));
    const auto key = std::make_pair(n, guid_text(*vendor));
    // A size or an attribute set of 0 deletes the variable, and deleting one that does not exist
    // is reported as not found.
    if (size == 0 || attributes == 0) {
      if (!f.variables.erase(key)) return efi_not_found;
      return efi_success;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Replaces the old contents and attributes together; the data is copied, so the caller may
    // reuse its buffer.
    f.variables[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return efi_success;
  }

  static efi_status efi_api locate_handle_buffer(efi_locate_search_type search, const efi_guid* guid, void*,
                                                 uint64_t* count, efi_handle** buffer) {
    FakeFirmware& f = fw();
    f.check_allowed("LocateHandleBuffer", false);
    efi_status status;
    if (f.take_call("LocateHandleBuffer", &status)) return status;
    if (search != efi_by_protocol || !guid) return efi_invalid_parameter;
    std::vector<efi_handle> found;
    // Walks the handles in the order they were first installed, so the result does not depend on
    // their addresses.
    for (efi_handle h : f.handle_order_)
      for (const auto& [g, i] : f.handles_[h])
        if (efi_guid_equal(g, *guid)) {
          // Leaving the loop here lists a handle once even if the protocol was installed on it
          // twice.
          found.push_back(h);
          break;
        }
    if (found.empty()) return efi_not_found;
    void* list = nullptr;
    // The list comes from AllocatePool: it counts as such a call, can be hit by a failure scripted
    // for that service, and stays in the ledger until the caller frees it.
    status = allocate_pool(efi_boot_services_data, found.size() * sizeof(efi_handle), &list);
    if (efi_failed(status)) return status;
    std::memcpy(list, found.data(), found.size() * sizeof(efi_handle));
    *count = found.size();
    *buffer = static_cast<efi_handle*>(list);
    return efi_success;
  }

  static efi_status efi_api create_event(uint32_t type, uint64_t, void*, void*, efi_event* event) {
    FakeFirmware& f = fw();
    f.check_allowed("CreateEvent", false);
    efi_status status;
    if (f.take_call("CreateEvent", &status)) return status;
    if (type != efi_event_timer) return efi_unsupported;
    // The event is just a running number in the shape of a pointer. It is not reused, so a closed
    // event cannot be mistaken for a later one.
    efi_event e = reinterpret_cast<efi_event>(f.next_event_++);
    f.events_.insert(e);
    *event = e;
    return efi_success;
  }

  static efi_status efi_api set_timer(efi_event event, efi_timer_delay type, uint64_t trigger) {
    FakeFirmware& f = fw();
    f.check_allowed("SetTimer", false);
    efi_status status;
    if (f.take_call("SetTimer", &status)) return status;
    if (!f.events_.count(event) || type != efi_timer_relative) return efi_invalid_parameter;
    // Setting a timer again replaces its old value. The unit is 100 ns: 10000000 is one second.
    f.timers_[event] = trigger;
    f.timer_settings.push_back(trigger);
    return efi_success;
  }

  static efi_status efi_api wait_for_event(uint64_t count, efi_event* events, uint64_t* index) {
    FakeFirmware& f = fw();
    f.check_allowed("WaitForEvent", false);
    efi_status status;
    if (f.take_call("WaitForEvent", &status)) return status;
    // A waiting key beats a timer whatever their order in the array, so a test with a queued key
    // does not let any time pass.
    for (uint64_t i = 0; i < count; ++i)
      if (events[i] == f.console_in_.wait_for_key && !f.keys.empty()) {
        f.event_log.push_back("wait: key");
        *index = i;
        return efi_success;
      }
    // The first armed timer in the array fires, not the shortest one: with 5 s before 1 s, the 5 s
    // pass. Time is only added up, so the test does not sleep, and the timer stays armed for the
    // next wait.
    for (uint64_t i = 0; i < count; ++i) {
      auto it = f.timers_.find(events[i]);
      if (it == f.timers_.end()) continue;
      f.elapsed_100ns += it->second;
      f.event_log.push_back("wait: timer");
      *index = i;
      return efi_success;
    }
    // Nothing could ever be signalled: real firmware would wait forever.
    std::fprintf(stderr, "fake firmware: WaitForEvent on events that never fire\n");
    std::abort();
  }

  static efi_status efi_api close_event(efi_event event) {
    FakeFirmware& f = fw();
    f.check_allowed("CloseEvent", false);
    if (!f.events_.erase(event)) {
      f.ledger_errors.push_back("CloseEvent of an event never created");
      return efi_invalid_parameter;
    }
    // Drops the timer with its event, so a closed event can no longer end a wait.
    f.timers_.erase(event);
    return efi_success;
  }

  static efi_status efi_api stall(uint64_t microseconds) {
    FakeFirmware& f = fw();
    f.check_allowed("Stall", false);
    f.stalls.push_back(microseconds);
    // One microsecond is ten units of 100 ns, so a stall of 1000 adds 10000. Stalls and timer
    // waits share this clock.
    f.elapsed_100ns += microseconds * 10;
    f.event_log.push_back("stall " + std::to_string(microseconds));
    return efi_success;
  }

  static efi_status efi_api disconnect_controller(efi_handle controller, efi_handle, efi_handle) {
    FakeFirmware& f = fw();
    f.check_allowed("DisconnectController", false);
    f.disconnected.push_back(controller);
    return efi_success;
  }

  static efi_status efi_api read_key_stroke(efi_simple_text_input_protocol*, efi_input_key* key) {
    FakeFirmware& f = fw();
    f.check_allowed("ReadKeyStroke", false);
    // A scripted status hides the queued keys without using them up; otherwise each call takes one
    // key from the front.
    if (efi_failed(f.read_key_status)) return f.read_key_status;
    if (f.keys.empty()) return efi_not_ready;
    *key = f.keys.front();
    f.keys.pop_front();
    return efi_success;
  }
};

FakeFirmware::FakeFirmware() {
  // The services have no argument that names their firmware, so a second fake would take over the
  // calls meant for the first.
  if (current_firmware) {
    std::fprintf(stderr, "fake firmware: a second fake while one is in place\n");
    std::abort();
  }
  current_firmware = this;

  boot_services_.allocate_pages = fake_services::allocate_pages;
  boot_services_.free_pages = fake_services::free_pages;
  boot_services_.get_memory_map = fake_services::get_memory_map;
  boot_services_.allocate_pool = fake_services::allocate_pool;
  boot_services_.free_pool = fake_services::free_pool;
  boot_services_.handle_protocol = fake_services::handle_protocol;
  boot_services_.locate_protocol = fake_services::locate_protocol;
  boot_services_.locate_device_path = fake_services::locate_device_path;
  boot_services_.install_configuration_table = fake_services::install_configuration_table;
  boot_services_.exit = fake_services::exit;
  boot_services_.exit_boot_services = fake_services::exit_boot_services;
  boot_services_.locate_handle_buffer = fake_services::locate_handle_buffer;
  boot_services_.create_event = fake_services::create_event;
  boot_services_.set_timer = fake_services::set_timer;
  boot_services_.wait_for_event = fake_services::wait_for_event;
  boot_services_.close_event = fake_services::close_event;
  boot_services_.stall = fake_services::stall;
  boot_services_.disconnect_controller = fake_services::disconnect_controller;
  console_in_.read_key_stroke = fake_services::read_key_stroke;
  // The address of a member serves as the key event. It just has to differ from the numbers
  // create_event hands out, since wait_for_event only compares it.
  console_in_.wait_for_key = &key_event_tag_;
  system_table_.console_in = &console_in_;
  runtime_services_.get_variable = fake_services::get_variable;
  runtime_services_.set_variable = fake_services::set_variable;
  console_out_.output_string = fake_services::output_string;

  system_table_.header.signature = efi_system_table_signature;
  system_table_.header.revision = 0x00020046;  // 2.70
  system_table_.header.header_size = sizeof system_table_;
  system_table_.console_out = &console_out_;
  system_table_.boot_services = &boot_services_;
  system_table_.runtime_services = &runtime_services_;
  set_firmware_vendor(u"Fake Firmware");
  // Gives the system table a valid, empty list of configuration tables before any test adds one.
  rebuild_tables();

  loaded_image_.revision = 0x1000;
  loaded_image_.system_table = &system_table_;
  // The loaded image is found through HandleProtocol on the image handle, which exit_boot_services
  // also expects to be given.
  install_protocol(image_handle(), efi_loaded_image_protocol_guid, &loaded_image_);
}

FakeFirmware::~FakeFirmware() {
  // Frees what the code under test left behind. Leaks are to be found through live_allocations
  // before this point, as nothing is reported here.
  for (auto& [buffer, allocation] : pool) std::free(buffer);
  for (auto& [buffer, allocation] : forgotten_pool_) std::free(buffer);
  for (const arena& a : arenas_) munmap(a.mapping, a.length);
  current_firmware = nullptr;
}

uint64_t FakeFirmware::add_backed_memory(uint64_t bytes, uint32_t type, uint64_t attribute) {
  // mmap aligns to pages only, so 2 MiB more are mapped to leave room for rounding the start up.
  const size_t length = bytes + two_mib;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    std::perror("fake firmware: mmap");
    std::abort();
  }
  // Keeps the address and length as mapped, because the destructor has to unmap those and not the
  // rounded ones.
  arenas_.push_back({mapping, length});
  // Rounds up to the next 2 MiB boundary: a mapping at 0x7f0000201000 gives 0x7f0000400000.
  const uint64_t base = (reinterpret_cast<uintptr_t>(mapping) + two_mib - 1) & ~(two_mib - 1);
  // The region's physical address is the host address, so code under test can follow the pointers
  // it is given. The size is cut down to whole pages.
  regions_[base] = {type, base, bytes / efi_page_size, attribute, true};
  ++map_key;
  return base;
}

uint64_t FakeFirmware::add_low_backed_memory(uint64_t bytes) {
  // Tries each 2 MiB step from 256 MiB up, as long as the whole block still ends at or below 4
  // GiB.
  for (uint64_t at = 0x10000000; at + bytes <= 0x100000000; at += two_mib) {
    // With this flag an address already in use makes mmap fail instead of replacing what is mapped
    // there, which could be part of the test program itself.
    void* mapping = mmap(reinterpret_cast<void*>(at), bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping == MAP_FAILED) continue;
    if (mapping != reinterpret_cast<void*>(at)) {  // a kernel that ignores the flag
      munmap(mapping, bytes);
      continue;
    }
    arenas_.push_back({mapping, bytes});
    regions_[at] = {efi_conventional_memory, at, bytes / efi_page_size, efi_memory_wb, true};
    ++map_key;
    return at;
  }
  std::fprintf(stderr, "fake firmware: no room below 4 GiB\n");
  std::abort();
}

void FakeFirmware::add_region(uint32_t type, uint64_t start, uint64_t count, uint64_t attribute) {
  // The region is marked as not backed: it appears in the memory map, but allocate_pages does not
  // choose it unless the caller names the address. An entry with the same start is replaced.
  regions_[start] = {type, start, count, attribute, false};
  ++map_key;
}

std::vector<efi_memory_descriptor> FakeFirmware::memory_map() const {
  std::vector<efi_memory_descriptor> map;
  for (const auto& [start, r] : regions_) {
    // Starts from zeros, so fields not set below, such as the virtual address, read as 0.
    efi_memory_descriptor d{};
    d.type = r.type;
    d.physical_start = r.start;
    d.number_of_pages = r.pages;
    d.attribute = r.attribute;
    map.push_back(d);
  }
  return map;
}

void FakeFirmware::retype(uint64_t start, uint64_t count, uint32_t type) {
  // upper_bound finds the first region that starts after the address, so the one before it is the
  // only one that can contain it. If there is none before, the address lies below the map.
  auto it = regions_.upper_bound(start);
  if (it == regions_.begin()) std::abort();
  --it;
  fake_region whole = it->second;
  const uint64_t end = start + count * efi_page_size;
  const uint64_t whole_end = whole.start + whole.pages * efi_page_size;
  // Also catches a start that lies in a gap behind the region found, since the end is then past
  // that region too.
  if (end > whole_end) {
    std::fprintf(stderr, "fake firmware: %#llx x%llu crosses a region boundary\n",
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(count));
    std::abort();
  }
  regions_.erase(it);
  // Leaves up to three pieces. Eight pages at 0x1000 with two retyped at 0x3000 become two pages
  // at 0x1000, two at 0x3000 and four at 0x5000. Attribute and backing carry over to each piece.
  if (whole.start < start)
    regions_[whole.start] = {whole.type, whole.start, (start - whole.start) / efi_page_size, whole.attribute,
                             whole.backed};
  regions_[start] = {type, start, count, whole.attribute, whole.backed};
  if (end < whole_end)
    regions_[end] = {whole.type, end, (whole_end - end) / efi_page_size, whole.attribute, whole.backed};
  ++map_key;
}

void FakeFirmware::merge_conventional() {
  for (auto it = regions_.begin(); it != regions_.end();) {
    auto next = std::next(it);
    if (next == regions_.end()) break;
    fake_region& a = it->second;
    const fake_region& b = next->second;
    // Regions join only when they touch and agree in attribute and backing; joining a backed one
    // with an unbacked one would let allocate_pages hand out memory that cannot be touched.
    if (a.type == efi_conventional_memory && b.type == efi_conventional_memory && a.attribute == b.attribute &&
        a.backed == b.backed && a.start + a.pages * efi_page_size == b.start) {
      // The iterator stays where it is, so the grown region is compared with the next one too and
      // a run of free regions shrinks to one. The map's key is the start address, which does not
      // change.
      a.pages += b.pages;
      regions_.erase(next);
    } else {
      it = next;
    }
  }
}

bool FakeFirmware::take_call(const char* service, efi_status* status) {
  // Calls are numbered from 1 for each service. After fail_call("AllocatePool", 2, s) the first
  // call works, the second returns s and the third works again.
  const unsigned n = ++calls[service];
  auto it = failures_.find({service, n});
  if (it == failures_.end()) return false;
  *status = it->second;
  return true;
}

void FakeFirmware::check_allowed(const char* service, bool memory_service) {
  // Only notes the violation; the service still runs, so the test sees what follows as well. Once
  // an exit has been tried, memory services are the ones still allowed.
  if (boot_services_ended)
    violations.push_back(std::string(service) + " after ExitBootServices");
  else if (exit_boot_services_tried_ && !memory_service)
    violations.push_back(std::string(service) + " after a failed ExitBootServices");
}

void FakeFirmware::rebuild_tables() {
  // Points the system table at the vector's current storage, which moves when the vector grows. An
  // empty list is shown as a null pointer.
  system_table_.configuration_table = tables_.empty() ? nullptr : tables_.data();
  system_table_.number_of_table_entries = tables_.size();
  ++map_key;
}

// One line of text for each allocation not yet freed, so a test can compare with an empty list and
// see from a mismatch what leaked. Two pages of type 2 read like "pages 0x... x2 type 2".
std::vector<std::string> FakeFirmware::live_allocations() const {
  std::vector<std::string> live;
  for (const auto& [address, a] : pages)
    live.push_back("pages " + hex(address) + " x" + std::to_string(a.pages) + " type " + std::to_string(a.type));
  for (const auto& [buffer, a] : pool)
    live.push_back("pool " + std::to_string(a.size) + " bytes type " + std::to_string(a.type));
  return live;
}

void FakeFirmware::forget_allocations() {
  // Page allocations leave the ledger for good: their regions keep their type, and freeing them
  // later is reported as an error.
  pages.clear();
  // Forgotten pool buffers stay valid (and may still be freed).
  forgotten_pool_.insert(pool.begin(), pool.end());
  pool.clear();
}

void FakeFirmware::fail_call(const std::string& service, unsigned call, efi_status status) {
  // Takes effect when the service makes its call of that number; a second entry for the same call
  // replaces the first.
  failures_[{service, call}] = status;
}

// Turns the console's UTF-16 into UTF-8, so that tests can compare it with plain strings.
std::string FakeFirmware::console_text() const {
  std::string out;
  for (size_t i = 0; i < console.size(); ++i) {
    uint32_t cp = console[i];
    // A high surrogate followed by a low one is a single character: d83d de00 gives 0x10000 +
    // (0x3d << 10) + 0x200 = 0x1f600. An unpaired half is encoded on its own as three bytes.
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < console.size() && console[i + 1] >= 0xdc00 &&
        console[i + 1] <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (console[i + 1] - 0xdc00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      // The leading byte takes the top four bits and the other two take six each: 0x20ac becomes
      // e2 82 ac.
      out.push_back(static_cast<char>(0xe0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

void FakeFirmware::set_firmware_vendor(const std::u16string& vendor) {
  // The system table keeps a bare pointer to the text, so the string has to live in the object,
  // and the pointer has to be set anew after the assignment.
  vendor_ = vendor;
  system_table_.firmware_vendor = reinterpret_cast<const char16*>(vendor_.c_str());
}

void FakeFirmware::set_device_path(efi_handle handle, const std::vector<uint8_t>& nodes) {
  // The nodes come without an end node: locate_device_path takes an end node in the wanted path as
  // a mismatch, so a stored one could not match.
  device_paths_[handle] = nodes;
}

void FakeFirmware::install_protocol(efi_handle handle, const efi_guid& guid, void* interface) {
  // A handle enters the order list with its first protocol, which fixes its place in
  // LocateHandleBuffer's answer.
  if (std::find(handle_order_.begin(), handle_order_.end(), handle) == handle_order_.end())
    handle_order_.push_back(handle);
  handles_[handle].push_back({guid, interface});
}

void FakeFirmware::remove_protocol(efi_handle handle, const efi_guid& guid) {
  auto& list = handles_[handle];
  for (auto it = list.begin(); it != list.end(); ++it)
    if (efi_guid_equal(it->first, guid)) {
      // Removes the first instance only. The handle itself stays known even with no protocols
      // left, and it keeps its place in the order.
      list.erase(it);
      return;
    }
}

void FakeFirmware::set_load_options(const void* options, uint32_t size) {
  // Only the pointer is stored, so the options must outlive the code that reads them.
  loaded_image_.load_options = options;
  loaded_image_.load_options_size = size;
}

void FakeFirmware::install_table(const efi_guid& guid, void* table) {
  // Appends without looking for an entry with the same GUID; with two of them, table() returns the
  // older one. The test's own calls are not checked against ExitBootServices.
  tables_.push_back({guid, table});
  rebuild_tables();
}

void* FakeFirmware::table(const efi_guid& guid) const {
  for (const efi_configuration_table& t : tables_)
    if (efi_guid_equal(t.vendor_guid, guid)) return t.vendor_table;
  return nullptr;
}

// The protocols.

namespace {

efi_status efi_api attribute_set(efi_memory_attribute_protocol* self, efi_physical_address base, uint64_t length,
                                 uint64_t attributes) {
  auto* fake = reinterpret_cast<fake_memory_attribute*>(self);
  // Logged before any refusal, so the list shows what was asked for and not what was granted.
  fake->calls.push_back({'s', base, length, attributes});
  // As the UEFI standard says: a range of length 0 is an invalid parameter.
  if (length == 0) return efi_invalid_parameter;
  ++fake->set_calls;
  // With refuse_set_call at 0 each call gets set_status. With 3, only the third does and the
  // others succeed. Calls of length 0 have returned before the count.
  if (fake->refuse_set_call && fake->set_calls != fake->refuse_set_call) return efi_success;
  return fake->set_status;
}

efi_status efi_api attribute_clear(efi_memory_attribute_protocol* self, efi_physical_address base, uint64_t length,
                                   uint64_t attributes) {
  auto* fake = reinterpret_cast<fake_memory_attribute*>(self);
  fake->calls.push_back({'c', base, length, attributes});
  // Follows the same rule on empty ranges as setting does; the status here is one fixed value for
  // the other calls.
  if (length == 0) return efi_invalid_parameter;
  return fake->clear_status;
}

// The DXE functions take no self pointer, so the table constructed last answers the calls.
fake_dxe_services* dxe_in_use = nullptr;

efi_status efi_api dxe_get_descriptor(efi_physical_address base, efi_gcd_memory_space_descriptor* out) {
  // Returns the first descriptor that contains the address. Comparing the distance from its base
  // with the length avoids adding the two, which could overflow for a range at the top of the
  // address space.
  for (const efi_gcd_memory_space_descriptor& d : dxe_in_use->descriptors)
    if (d.base_address <= base && base - d.base_address < d.length) {
      *out = d;
      return efi_success;
    }
  return efi_not_found;
}

efi_status efi_api dxe_set_attributes(efi_physical_address base, uint64_t length, uint64_t attributes) {
  // Records the request only: the descriptors keep their attributes, so reading them again shows
  // the old state.
  dxe_in_use->set_calls.push_back({base, length, attributes});
  return dxe_in_use->set_status;
}

efi_status efi_api rng_get(efi_rng_protocol* self, const efi_guid*, uint64_t length, uint8_t* value) {
  auto* fake = reinterpret_cast<fake_rng*>(self);
  ++fake->calls;
  if (efi_failed(fake->status)) return fake->status;
  // Asking for more bytes than the test supplied is a device error. Each call hands out the same
  // bytes from the beginning, which keeps the results predictable.
  if (length > fake->bytes.size()) return efi_device_error;
  std::memcpy(value, fake->bytes.data(), length);
  return efi_success;
}

efi_status efi_api acceptance_allow(memory_acceptance_protocol* self) {
  auto* fake = reinterpret_cast<fake_memory_acceptance*>(self);
  ++fake->calls;
  return fake->status;
}

}  // namespace

fake_memory_attribute::fake_memory_attribute() : protocol{} {
  protocol.set_memory_attributes = attribute_set;
  protocol.clear_memory_attributes = attribute_clear;
}

fake_dxe_services::fake_dxe_services() : table{} {
  table.header.signature = efi_dxe_services_signature;
  table.get_memory_space_descriptor = dxe_get_descriptor;
  table.set_memory_space_attributes = dxe_set_attributes;
  // Makes this the instance that the callbacks use; building another one redirects them.
  dxe_in_use = this;
}

fake_rng::fake_rng() : protocol{} { protocol.get_rng = rng_get; }

fake_memory_acceptance::fake_memory_acceptance() : protocol{} { protocol.allow_unaccepted_memory = acceptance_allow; }

// Load file 2, the file system and device-path text.

namespace {

efi_status efi_api load_file2_load(efi_load_file2_protocol* self, efi_device_path*, bool, uint64_t* size,
                                   void* buffer) {
  auto* fake = reinterpret_cast<fake_load_file2*>(self);
  ++fake->calls;
  // A missing or short buffer makes this a size query, whose status can be set apart from
  // load_status, so a test can fail either step by itself.
  if (!buffer || *size < fake->bytes.size()) {
    *size = fake->bytes.size();
    return fake->size_status;
  }
  if (efi_failed(fake->load_status)) return fake->load_status;
  // Copies the whole file whatever is then reported: delivered replaces the returned size when it
  // is set, which lets a test play a file that changed its length between the two calls.
  std::memcpy(buffer, fake->bytes.data(), fake->bytes.size());
  *size = fake->delivered == ~uint64_t{0} ? fake->bytes.size() : fake->delivered;
  return efi_success;
}

}  // namespace

fake_load_file2::fake_load_file2() : protocol{} { protocol.load_file = load_file2_load; }

// One open file or volume root. A closed handle stays allocated until the file system is
// destroyed, which is what makes a second close detectable.
struct fake_file_system::handle {
  efi_file_protocol protocol;  // first
  fake_file_system* owner;
  const file* f;  // null: the volume's root
  uint64_t position = 0;
  bool closed = false;
};

namespace {

using fs_handle = fake_file_system::handle;

efi_status efi_api file_close(efi_file_protocol* self) {
  auto* h = reinterpret_cast<fs_handle*>(self);
  if (h->closed) {
    FakeFirmware::current().ledger_errors.push_back("a file handle closed twice");
    return efi_invalid_parameter;
  }
  h->closed = true;
  // open_handles is 0 once the caller has closed everything it opened, the volume root included.
  --h->owner->open_handles;
  return efi_success;
}

efi_status efi_api file_open(efi_file_protocol* self, efi_file_protocol** out, const char16* name, uint64_t mode,
                             uint64_t) {
  auto* h = reinterpret_cast<fs_handle*>(self);
  std::u16string n;
  for (const char16* p = name; *p; ++p) n.push_back(static_cast<char16_t>(*p));
  // Names are logged before the lookup, so a test also sees the files that were asked for in vain.
  h->owner->opened.push_back(n);
  // Files open from the volume's root only, and for reading only.
  if (h->f || mode != efi_file_mode_read) return efi_invalid_parameter;
  auto it = h->owner->files.find(n);
  if (it == h->owner->files.end()) return efi_not_found;
  // Copying the parent's protocol gives the new handle the same callbacks. It also keeps a pointer
  // to the file's entry, so that entry must stay in place while the handle is in use.
  auto* opened = new fs_handle{*self, h->owner, &it->second};
  h->owner->handles.push_back(opened);
  ++h->owner->open_handles;
  *out = &opened->protocol;
  return efi_success;
}

efi_status efi_api file_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
  auto* h = reinterpret_cast<fs_handle*>(self);
  h->owner->reads.push_back(*size);
  if (!h->f) return efi_unsupported;
  const fake_file_system::file& f = *h->f;
  if (efi_failed(f.read_status)) return f.read_status;
  // The smallest of three: the size asked for, the limit per read and what is left. With 50 bytes
  // left and a limit of 40, two reads of 100 give 40 and then 10, and a third gives 0 with
  // success, which marks the end.
  uint64_t n = std::min<uint64_t>({*size, f.read_limit, f.bytes.size() - h->position});
  std::memcpy(buffer, f.bytes.data() + h->position, n);
  // The position moves by what was really copied, even when over_report makes the returned size
  // one more than was asked for.
  h->position += n;
  *size = f.over_report ? *size + 1 : n;
  return efi_success;
}

efi_status efi_api file_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer) {
  auto* h = reinterpret_cast<fs_handle*>(self);
  if (!h->f || !efi_guid_equal(*type, efi_file_info_guid)) return efi_unsupported;
  if (efi_failed(h->f->info_status)) return h->f->info_status;
  // The structure is followed by the file's name; an empty one still needs its two-byte NUL, hence
  // the extra 2.
  if (*size < sizeof(efi_file_info) + 2) {
    *size = sizeof(efi_file_info) + 2;
    return efi_buffer_too_small;
  }
  efi_file_info info{};
  info.size = sizeof(efi_file_info) + 2;
  // The largest 64-bit value means that the true size is reported; another value lets the size
  // disagree with what reading delivers.
  info.file_size = h->f->reported_size == ~uint64_t{0} ? h->f->bytes.size() : h->f->reported_size;
  std::memcpy(buffer, &info, sizeof info);
  std::memset(static_cast<uint8_t*>(buffer) + sizeof info, 0, 2);
  return efi_success;
}

efi_status efi_api file_system_open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
  auto* fs = reinterpret_cast<fake_file_system*>(self);
  if (efi_failed(fs->open_volume_status)) return fs->open_volume_status;
  // The callbacks are filled in once here; file_open copies them from the root into each file
  // handle.
  efi_file_protocol protocol{};
  protocol.revision = 0x10000;
  protocol.open = file_open;
  protocol.close = file_close;
  protocol.read = file_read;
  protocol.get_info = file_get_info;
  auto* volume = new fs_handle{protocol, fs, nullptr};
  fs->handles.push_back(volume);
  ++fs->open_handles;
  *root = &volume->protocol;
  return efi_success;
}

// The conversion function has no self argument, so the converter constructed last is the one used.
fake_device_path_from_text* from_text_in_use = nullptr;

efi_device_path* efi_api text_to_path(const char16* text) {
  std::u16string t;
  for (const char16* p = text; *p; ++p) t.push_back(static_cast<char16_t>(*p));
  from_text_in_use->texts.push_back(t);
  std::vector<uint8_t> nodes = from_text_in_use->convert(t);
  // A test's convert function returns no nodes to play a text that the firmware cannot turn into a
  // path.
  if (nodes.empty()) return nullptr;
  nodes.insert(nodes.end(), {device_path_end, device_path_end_entire, 4, 0});
  void* buffer = nullptr;
  // Allocates through the system table like any other caller, so the path appears in the pool
  // ledger until it is freed, and a failed allocation ends in a null path.
  if (efi_failed(FakeFirmware::current().system_table()->boot_services->allocate_pool(efi_boot_services_data,
                                                                                      nodes.size(), &buffer)))
    return nullptr;
  std::memcpy(buffer, nodes.data(), nodes.size());
  return static_cast<efi_device_path*>(buffer);
}

}  // namespace

fake_file_system::fake_file_system() : protocol{} {
  protocol.revision = 0x10000;
  protocol.open_volume = file_system_open_volume;
}

fake_file_system::~fake_file_system() {
  // Deletes closed and open handles alike; forgotten ones show only in open_handles.
  for (handle* h : handles) delete h;
}

std::vector<uint8_t> file_path_node(const std::u16string& text) {
  // Four bytes of header, two for each UTF-16 unit and two for the NUL: "ab" makes a node of 10
  // bytes.
  const size_t length = 4 + 2 * (text.size() + 1);
  std::vector<uint8_t> node = {device_path_media, device_path_media_file_path, static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8)};
  for (char16_t u : text) node.insert(node.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
  node.insert(node.end(), {0, 0});
  return node;
}

fake_device_path_from_text::fake_device_path_from_text() : protocol{} {
  protocol.convert_text_to_device_path = text_to_path;
  // The default turns the whole text into a single file path node; a test can put another function
  // in its place.
  convert = [](const std::u16string& text) { return file_path_node(text); };
  from_text_in_use = this;
}

// Measurement.

namespace {

efi_status record_event(fake_measurement& m, uint64_t flags, efi_physical_address data, uint64_t size,
                        efi_tcg2_event* event) {
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  const auto* r = reinterpret_cast<const uint8_t*>(event);
  // Copies the measured data and the event, since the caller may free both after the call. The
  // event's own size field says how many bytes it spans. It is recorded even when the status
  // returned is a failure.
  m.events.push_back({flags, std::vector<uint8_t>(d, d + size), std::vector<uint8_t>(r, r + event->size)});
  return m.extend_status;
}

efi_status answer_log(fake_measurement& m, uint32_t format, efi_physical_address* first, efi_physical_address* last,
                      bool* truncated) {
  m.log_formats.push_back(format);
  // The format is the index of the prepared answer, so it must be 0 to 2; the request is logged
  // before this check.
  if (format > 2) return efi_invalid_parameter;
  const fake_event_log_answer& a = m.logs[format];
  if (efi_failed(a.status)) return a.status;
  *first = a.first;
  *last = a.last;
  *truncated = false;
  return efi_success;
}

efi_status efi_api tcg2_extend(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data, uint64_t size,
                               efi_tcg2_event* event) {
  // Both measurement protocols have calls of the same shape, so each wrapper only finds its own
  // fake and passes on the shared part.
  return record_event(reinterpret_cast<fake_tcg2*>(self)->m, flags, data, size, event);
}

efi_status efi_api tcg2_log(efi_tcg2_protocol* self, uint32_t format, efi_physical_address* first,
                            efi_physical_address* last, bool* truncated) {
  return answer_log(reinterpret_cast<fake_tcg2*>(self)->m, format, first, last, truncated);
}

efi_status efi_api cc_extend(efi_cc_measurement_protocol* self, uint64_t flags, efi_physical_address data,
                             uint64_t size, efi_tcg2_event* event) {
  return record_event(reinterpret_cast<fake_cc_measurement*>(self)->m, flags, data, size, event);
}

efi_status efi_api cc_log(efi_cc_measurement_protocol* self, uint32_t format, efi_physical_address* first,
                          efi_physical_address* last, bool* truncated) {
  return answer_log(reinterpret_cast<fake_cc_measurement*>(self)->m, format, first, last, truncated);
}

efi_status efi_api cc_map(efi_cc_measurement_protocol* self, uint32_t pcr, uint32_t* index) {
  auto* fake = reinterpret_cast<fake_cc_measurement*>(self);
  // Logs the PCR before the status is looked at. The register returned is the PCR plus an offset,
  // so with an offset of 1, PCR 9 maps to 10 and a caller that skips the mapping is noticed.
  fake->mapped.push_back(pcr);
  if (efi_failed(fake->map_status)) return fake->map_status;
  *index = pcr + fake->register_offset;
  return efi_success;
}

}  // namespace

fake_tcg2::fake_tcg2() : protocol{} {
  protocol.get_event_log = tcg2_log;
  protocol.hash_log_extend_event = tcg2_extend;
}

fake_cc_measurement::fake_cc_measurement() : protocol{} {
  protocol.get_event_log = cc_log;
  protocol.hash_log_extend_event = cc_extend;
  protocol.map_pcr_to_mr_index = cc_map;
}

// Graphics output and EDID.

namespace {

efi_status efi_api gop_query_mode(efi_graphics_output_protocol* self, uint32_t number, uint64_t* size,
                                  efi_graphics_output_mode_information** info) {
  auto* fake = reinterpret_cast<fake_gop*>(self);
  if (number >= fake->modes.size()) return efi_invalid_parameter;
  if (fake->failing_queries.count(number)) return efi_device_error;
  void* buffer = nullptr;
  // The mode's description is a pool buffer that belongs to the caller; one that is not freed
  // stays in the ledger.
  const efi_status status = FakeFirmware::current().system_table()->boot_services->allocate_pool(
      efi_boot_services_data, sizeof(efi_graphics_output_mode_information), &buffer);
  if (efi_failed(status)) return status;
  std::memcpy(buffer, &fake->modes[number].info, sizeof(efi_graphics_output_mode_information));
  *size = sizeof(efi_graphics_output_mode_information);
  *info = static_cast<efi_graphics_output_mode_information*>(buffer);
  return efi_success;
}

efi_status efi_api gop_set_mode(efi_graphics_output_protocol* self, uint32_t number) {
  auto* fake = reinterpret_cast<fake_gop*>(self);
  // Logged first, so refused modes are in the list too; the current mode changes only on success.
  fake->set_mode_calls.push_back(number);
  if (number >= fake->modes.size()) return efi_unsupported;
  if (efi_failed(fake->set_mode_status)) return fake->set_mode_status;
  fake->make_current(number);
  return efi_success;
}

}  // namespace

fake_gop::fake_gop(std::vector<mode_entry> list, uint32_t current_mode) : protocol{}, modes(std::move(list)) {
  protocol.query_mode = gop_query_mode;
  protocol.set_mode = gop_set_mode;
  protocol.mode = &mode;
  mode.max_mode = static_cast<uint32_t>(modes.size());
  // The protocol points into this same object, so it must stay at the address where it was
  // constructed.
  mode.info = &current;
  mode.size_of_info = sizeof current;
  // Comes after the pointers are set and needs a valid index, because make_current does not check
  // the number.
  make_current(current_mode);
}

void fake_gop::make_current(uint32_t number) {
  mode.mode = number;
  current = modes[number].info;
  mode.frame_buffer_base = modes[number].frame_buffer_base;
  // Four bytes for each pixel, counted over the scan line and not the visible width: 1024 by 768
  // gives 3145728. The first factor is widened so that the product is not cut to 32 bits.
  mode.frame_buffer_size = uint64_t{current.pixels_per_scan_line} * current.vertical_resolution * 4;
}

efi_graphics_output_mode_information gop_mode(uint32_t width, uint32_t height, efi_graphics_pixel_format format,
                                              efi_pixel_bitmask masks, uint32_t pixels_per_scan_line) {
  efi_graphics_output_mode_information info{};
  info.version = 0;
  info.horizontal_resolution = width;
  info.vertical_resolution = height;
  info.pixel_format = format;
  info.pixel_information = masks;
  // A scan line of 0 means that there is no padding, so it equals the width.
  info.pixels_per_scan_line = pixels_per_scan_line ? pixels_per_scan_line : width;
  return info;
}

fake_edid::fake_edid(std::vector<uint8_t> edid) : protocol{}, bytes(std::move(edid)) {
  protocol.size_of_edid = static_cast<uint32_t>(bytes.size());
  // Points into the object's own copy of the bytes, or is null when there is no EDID, while the
  // size is 0.
  protocol.edid = bytes.empty() ? nullptr : bytes.data();
}

// PCI I/O.

namespace {

efi_status efi_api pci_config_read(efi_pci_io_protocol* self, efi_pci_io_width width, uint32_t offset, uint64_t count,
                                   void* buffer) {
  auto* fake = reinterpret_cast<fake_pci_io*>(self);
  // The width is a power of two: width 1 is two bytes, so a count of 4 reads 8 bytes.
  const uint64_t bytes = (uint64_t{1} << width) * count;
  if (width > efi_pci_io_width_uint64 || offset + bytes > fake->config.size()) return efi_unsupported;
  // Looks at the offset where the read starts, so a longer read that merely covers a failing
  // offset still works.
  if (fake->failing_reads.count(offset)) return efi_device_error;
  std::memcpy(buffer, fake->config.data() + offset, bytes);
  return efi_success;
}

efi_status efi_api pci_config_write(efi_pci_io_protocol* self, efi_pci_io_width width, uint32_t offset, uint64_t count,
                                    void* buffer) {
  auto* fake = reinterpret_cast<fake_pci_io*>(self);
  // Accepts a single 16-bit write and nothing else, which is enough for a register such as the PCI
  // command register.
  if (width != efi_pci_io_width_uint16 || count != 1 || offset + 2 > fake->config.size()) return efi_unsupported;
  uint16_t value;
  std::memcpy(&value, buffer, 2);
  // Recorded before the status is applied: with a failing write_status the attempt is in the list,
  // but the configuration space keeps its old value.
  fake->writes.push_back({offset, value});
  if (efi_failed(fake->write_status)) return fake->write_status;
  fake->set_config16(offset, value);
  return efi_success;
}

efi_status efi_api pci_get_location(efi_pci_io_protocol* self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                    uint64_t* function) {
  auto* fake = reinterpret_cast<fake_pci_io*>(self);
  if (efi_failed(fake->location_status)) return fake->location_status;
  *segment = fake->segment;
  *bus = fake->bus;
  *device = fake->device;
  *function = fake->function;
  return efi_success;
}

}  // namespace

fake_pci_io::fake_pci_io(uint16_t vendor, uint16_t device_id, uint16_t class_code, uint64_t bus_number,
                         uint64_t device_number, uint64_t function_number)
    : protocol{}, bus(bus_number), device(device_number), function(function_number) {
  protocol.pci.read = pci_config_read;
  protocol.pci.write = pci_config_write;
  protocol.get_location = pci_get_location;
  set_config16(pci_vendor_id_offset, vendor);
  set_config16(pci_device_id_offset, device_id);
  set_config16(pci_class_code_offset, class_code);
}

void fake_pci_io::set_rom(std::vector<uint8_t> bytes) {
  rom = std::move(bytes);
  // reported_rom_size and rom_present are read here, so a test sets them before it calls set_rom.
  // A reported size lets the protocol claim a length other than that of the image.
  protocol.rom_size = reported_rom_size ? reported_rom_size : rom.size();
  protocol.rom_image = rom_present && !rom.empty() ? rom.data() : nullptr;
}

void fake_pci_io::set_config16(uint32_t offset, uint16_t value) {
  // Stores the low byte first, as PCI configuration space is little-endian.
  config[offset] = static_cast<uint8_t>(value);
  config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// SMBIOS.

namespace {

efi_status efi_api smbios_get_next(efi_smbios_protocol* self, uint16_t* handle, const uint8_t* type,
                                   smbios_structure_header** record, efi_handle* producer) {
  auto* fake = reinterpret_cast<fake_smbios*>(self);
  // A query for any type passes a null pointer and is logged as 0xff.
  fake->asked_types.push_back(type ? *type : 0xff);
  // Handles are 1-based positions; the start handle begins at the first.
  size_t from = *handle == smbios_handle_start ? 0 : *handle;
  // A handle is the position counted from 1, which is also the index of the structure after it:
  // handle 3 names index 2, so the search goes on at index 3.
  for (size_t i = from; i < fake->structures.size(); ++i) {
    auto* header = reinterpret_cast<smbios_structure_header*>(fake->structures[i].data());
    if (type && header->type != *type) continue;
    *handle = static_cast<uint16_t>(i + 1);
    *record = header;
    if (producer) *producer = nullptr;
    return efi_success;
  }
  // The caller's handle and record are left as they were when nothing more matches.
  return efi_not_found;
}

}  // namespace

fake_smbios::fake_smbios() : protocol{} {
  protocol.get_next = smbios_get_next;
  protocol.major_version = 3;
}

std::vector<uint8_t> smbios_structure(uint8_t type, std::vector<uint8_t> formatted,
                                      const std::vector<std::string>& strings) {
  // The caller leaves room for the type and length at the front, so the formatted part needs at
  // least two bytes.
  formatted[0] = type;
  // Must be taken before the strings are added: the length covers the formatted part alone, and a
  // reader finds the strings by skipping that many bytes.
  formatted[1] = static_cast<uint8_t>(formatted.size());
  for (const std::string& text : strings) {
    formatted.insert(formatted.end(), text.begin(), text.end());
    formatted.push_back(0);
  }
  // A structure ends in two NULs. Without strings both are added here; with strings, the last
  // string's own NUL is the first of the two.
  if (strings.empty()) formatted.push_back(0);
  formatted.push_back(0);
  return formatted;
}

// The vendor's protocols.

namespace {

// The callbacks get just a string, so the fake is reached through this pointer, which the newest
// instance sets.
fake_apple_set_os* set_os_in_use = nullptr;

efi_status efi_api properties_get_all(apple_properties_protocol* self, void* buffer, uint32_t* size) {
  auto* fake = reinterpret_cast<fake_apple_properties*>(self);
  fake->sizes_given.push_back(*size);
  const bool size_query = !buffer;
  // A failure set for the copy spares the size query, so the caller gets as far as allocating its
  // buffer.
  if (!size_query && efi_failed(fake->copy_status)) return fake->copy_status;
  // A claimed size takes the place of the true one, both in the answer to a query and in the check
  // of the caller's buffer.
  const uint32_t needed = fake->claimed_size ? fake->claimed_size : static_cast<uint32_t>(fake->bytes.size());
  efi_status status = efi_success;
  if (size_query || *size < needed) {
    *size = needed;
    status = efi_buffer_too_small;
  } else {
    std::memcpy(buffer, fake->bytes.data(), needed);
    *size = needed;
  }
  // The properties grow once behind the caller's back, right after it
  // learnt their size (or every time).
  if (fake->grow_by && (size_query || fake->grow_every_call)) {
    // The answer has been given by now, so the caller's size is already too small: if it was told
    // 100 and grow_by is 8, its next call needs 108 and gets a buffer-too-small again.
    fake->bytes.resize(fake->bytes.size() + fake->grow_by, 0xa5);
    // Clearing the amount makes the growth happen once, so a second try can succeed; with
    // grow_every_call the caller never catches up.
    if (!fake->grow_every_call) fake->grow_by = 0;
  }
  return status;
}

efi_status efi_api set_os_version(const char* version) {
  // The prefix lets one list hold both kinds of call, so a test can check their order as well as
  // their text.
  set_os_in_use->calls.push_back(std::string("version ") + version);
  return set_os_in_use->version_status;
}

efi_status efi_api set_os_vendor(const char* vendor) {
  set_os_in_use->calls.push_back(std::string("vendor ") + vendor);
  return set_os_in_use->vendor_status;
}

}  // namespace

fake_apple_properties::fake_apple_properties(uint64_t version) : protocol{} {
  protocol.version = version;
  protocol.get_all = properties_get_all;
}

fake_apple_set_os::fake_apple_set_os(uint64_t version) : protocol{} {
  protocol.version = version;
  protocol.set_os_version = set_os_version;
  protocol.set_os_vendor = set_os_vendor;
  set_os_in_use = this;
}
