// A fake of the memory-attribute protocol (this OVMF has none), named as a
// fake in every line it writes: it records each call and answers success
// (Get: no attributes).
//   fake-memory-attribute
// Lines: memory_attribute_fake=get|set|clear,BASE,LENGTH,ATTRIBUTES
#include "fixture.h"

namespace fixture {

namespace {

// Publishes one static table of three callbacks that leave memory untouched: each writes its
// arguments as one line through log_call and returns success. No state is kept between calls, so a
// get after a set still answers zero attributes.
constexpr uefi::Guid memory_attribute_protocol = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

// Callers reach the functions by their position in this table, so the order get, set, clear is
// part of the interface.
struct MemoryAttribute {
  uefi::Status(UEFIAPI* get)(MemoryAttribute* self, uint64_t base, uint64_t length, uint64_t* attributes);
  uefi::Status(UEFIAPI* set)(MemoryAttribute* self, uint64_t base, uint64_t length, uint64_t attributes);
  uefi::Status(UEFIAPI* clear)(MemoryAttribute* self, uint64_t base, uint64_t length, uint64_t attributes);
};

void log_call(const char* what, uint64_t base, uint64_t length, uint64_t attributes) {
  report.key("memory_attribute_fake").text(what);
  report.out.text(",0x");
  report.out.hex(base);
  report.out.text(",0x");
  report.out.hex(length);
  report.out.text(",0x");
  report.out.hex(attributes);
  report.end();
}

// The result goes out through the pointer, which is written without a null test; the logged zero
// is the answer given, not a request.
UEFIAPI uefi::Status get(MemoryAttribute*, uint64_t base, uint64_t length, uint64_t* attributes) {
  *attributes = 0;
  log_call("get", base, length, 0);
  return uefi::success;
}

UEFIAPI uefi::Status set(MemoryAttribute*, uint64_t base, uint64_t length, uint64_t attributes) {
  log_call("set", base, length, attributes);
  return uefi::success;
}

UEFIAPI uefi::Status clear(MemoryAttribute*, uint64_t base, uint64_t length, uint64_t attributes) {
  log_call("clear", base, length, attributes);
  return uefi::success;
}

// Static storage keeps the table's address valid after the installing handler has returned.
MemoryAttribute protocol;

}  // namespace

bool fake_memory_attribute(Arguments& a) {
  if (!a.done()) return false;
  // The pointers are filled in before installation, so nobody can find the protocol with empty
  // entries.
  protocol.get = get;
  protocol.set = set;
  protocol.clear = clear;
  install_protocol(memory_attribute_protocol, &protocol, "install-memory-attribute-fake");
  report.text("memory_attribute_fake", "installed");
  return true;
}

}  // namespace fixture
