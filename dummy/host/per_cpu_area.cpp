/*
 * Reserves a 1 MiB unit of address space per possible CPU and hands out ranges inside a unit, so
 * one offset locates an object's copy on every CPU. The first call of area() counts the CPUs, maps
 * the memory and fills this_cpu_off; the public functions go through it before they use either.
 * Two maps under one mutex split the unit into free ranges and live objects. A pointer handed out
 * is the address of CPU 0's copy, and CPU n's copy lies n units further on.
 */
#include "per_cpu_area.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "kernel_log.h"

// glibc's restartable-sequence area of each thread: its offset from the
// thread pointer and its size (0 when not registered). The operating
// system keeps the current CPU number in the 32-bit word at offset 4.
extern "C" const ptrdiff_t __rseq_offset;
extern "C" const unsigned int __rseq_size;

// All zero until the first call of area() fills it in, so code that reads it directly has to run
// after such a call.
per_cpu_offset_base this_cpu_off = {0, 0, 0};

namespace host {
namespace {

constexpr std::size_t unit_size = std::size_t{1} << 20;
constexpr unsigned int rseq_cpu_id_offset = 4;

// Stand-in CPU-number word when the operating system keeps none: always 0.
// Initial-exec storage sits at the same offset from every thread's pointer.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t no_cpu_number = 0;

struct Area {
  // Start of CPU 0's unit; null when the mapping failed.
  char* base = nullptr;
  bool tracks_processor = false;
  // Guards both maps; the other fields are set once, while area() builds the object.
  std::mutex mutex;
  // No two free ranges touch: free_percpu merges neighbours, and what alloc_percpu puts back is
  // separated by the new object.
  std::map<std::size_t, std::size_t> free_ranges;  // offset -> length, within one unit
  std::map<std::size_t, std::size_t> used;         // offset -> length of each live object
};

// Highest CPU number in a list such as "0-15" or "0,2-5,8".
unsigned int parse_possible(const std::string& text) {
  // Takes the end of each range, or the number itself: "0,2-5,8" yields 0, 5 and 8, so the result
  // is 9. Gaps count too, because copies are indexed by CPU number. Text without any number gives
  // 0, and std::stoul throws on an item that is not numeric.
  unsigned int highest = 0;
  bool any = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of(",\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    std::size_t dash = item.find('-');
    std::string last = dash == std::string::npos ? item : item.substr(dash + 1);
    if (!last.empty()) {
      unsigned long value = std::stoul(last);
      if (value < 65536 && value >= highest) highest = static_cast<unsigned int>(value);
      any = true;
    }
    pos = end + 1;
  }
  return any ? highest + 1 : 0;
}

unsigned int count_possible() {
  std::ifstream in("/sys/devices/system/cpu/possible");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned int count = 0;
  try {
    count = parse_possible(text);
  } catch (const std::exception&) {
    count = 0;
  }
  // An unreadable or empty file gives empty text and so 0, as does a parse that threw; the
  // configured count then stands in, with 1 as the last resort.
  if (count == 0) {
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    count = configured > 0 ? static_cast<unsigned int>(configured) : 1;
  }
  return count;
}

long thread_pointer_offset_of(const void* address) {
  uintptr_t thread_pointer;
  // On x86-64 the word at fs:0 holds the thread pointer itself, which cannot be read from fs
  // directly with an ordinary move.
  asm("movq %%fs:0, %0" : "=r"(thread_pointer));
  return static_cast<long>(reinterpret_cast<uintptr_t>(address) - thread_pointer);
}

Area& area() {
  // The static initializer runs once even when several threads arrive together. The object is not
  // deleted, so per-CPU pointers stay usable during program exit.
  static Area* instance = [] {
    auto* a = new Area;
    unsigned int cpus = count_possible();
    void* memory =
        mmap(nullptr, unit_size * cpus, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // With zero CPUs no free range is added below, so later allocations find nothing and return
    // null.
    if (memory == MAP_FAILED) {
      klog("percpu: cannot map %u units of %zu bytes", cpus, unit_size);
      cpus = 0;
      memory = nullptr;
    }
    a->base = static_cast<char*>(memory);
    if (cpus > 0) a->free_ranges.emplace(0, unit_size);
    // The CPU number occupies bytes 4 to 7, so the registered area must be at least 8 bytes long
    // to contain it.
    if (__rseq_size >= rseq_cpu_id_offset + 4) {
      this_cpu_off.cpu_number_offset = __rseq_offset + rseq_cpu_id_offset;
      a->tracks_processor = true;
    } else {
      this_cpu_off.cpu_number_offset = thread_pointer_offset_of(&no_cpu_number);
    }
    this_cpu_off.unit_size = unit_size;
    this_cpu_off.nr_cpu_ids = cpus;
    return a;
  }();
  return *instance;
}

}  // namespace

unsigned int possible_cpus() {
  area();
  return this_cpu_off.nr_cpu_ids;
}

bool per_cpu_tracks_processor() { return area().tracks_processor; }

// First fit over the free ranges in offset order. Aligning the offset also aligns the address for
// alignments up to a page, as the mapping starts on a page boundary and units are 1 MiB apart.
void* alloc_percpu(std::size_t size, std::size_t align) {
  Area& a = area();
  if (size == 0 || size > unit_size || align == 0 || (align & (align - 1)) != 0) return nullptr;
  std::lock_guard lock(a.mutex);
  for (auto it = a.free_ranges.begin(); it != a.free_ranges.end(); ++it) {
    std::size_t range_start = it->first;
    std::size_t range_end = it->first + it->second;
    // With 16 bytes in use at offset 0, a request for 16 bytes aligned to 64 turns range start 16
    // into 64. Bytes 16 to 63 go back as a free range, and so does everything from 80 on.
    std::size_t start = (range_start + align - 1) & ~(align - 1);
    if (start + size > range_end) continue;
    a.free_ranges.erase(it);
    if (start > range_start) a.free_ranges.emplace(range_start, start - range_start);
    if (start + size < range_end) a.free_ranges.emplace(start + size, range_end - start - size);
    a.used.emplace(start, size);
    // A reused range still holds its former owner's values in every unit, so all copies are
    // cleared, not just CPU 0's.
    for (unsigned int cpu = 0; cpu < this_cpu_off.nr_cpu_ids; ++cpu)
      std::memset(a.base + cpu * unit_size + start, 0, size);
    return a.base + start;
  }
  return nullptr;
}

void free_percpu(void* object) {
  if (!object) return;
  Area& a = area();
  std::lock_guard lock(a.mutex);
  std::size_t offset = static_cast<std::size_t>(static_cast<char*>(object) - a.base);
  auto used = a.used.find(offset);
  // An address inside an object, or one already freed and not handed out again, is not a key here
  // either; it is logged and the maps stay as they are.
  if (used == a.used.end()) {
    klog("percpu: freeing %p, which was never allocated", object);
    return;
  }
  std::size_t start = offset;
  std::size_t length = used->second;
  a.used.erase(used);
  // Merge with the free neighbours on both sides.
  auto next = a.free_ranges.lower_bound(start);
  if (next != a.free_ranges.end() && next->first == start + length) {
    length += next->second;
    next = a.free_ranges.erase(next);
  }
  // After the erase above, next is the range behind the merged one, so its predecessor is still
  // the free range before the object. Freeing 16 to 31 between free ranges 0 to 15 and 32 to 63
  // leaves one range of 64 bytes at 0.
  if (next != a.free_ranges.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      start = previous->first;
      length += previous->second;
      a.free_ranges.erase(previous);
    }
  }
  a.free_ranges.emplace(start, length);
}

}  // namespace host
