#include "image_checker.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "hex_text.h"
#include "image_builder.h"
#include "image_file.h"
#include "kernel_fixtures.h"

// The largest single allocation since a test last set it to 0: every
// allocation of this program goes through these two.
static std::atomic<size_t> largest_allocation{0};

void* operator new(size_t size) {
  size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// (Not inlined: the compiler would take the pairing of new with free
// for a mismatch.)
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const kimage::BuiltImage& good() {
  static const kimage::BuiltImage built = [] {
    static const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
    return kimage::build_image(kimage::Elf64File(elf), "conforming.elf", kimage::builtin_image_kit());
  }();
  return built;
}

using Edit = std::function<void(std::vector<uint8_t>&)>;

Edit header_edit(std::function<void(boot_protocol_header&)> change) {
  return [change](std::vector<uint8_t>& file) {
    boot_protocol_header h = kimage::read_header(file);
    change(h);
    kimage::write_header(file, h);
  };
}

Edit records_edit(std::function<void(kimage::ImageRecords&)> change) {
  return [change](std::vector<uint8_t>& file) {
    kimage::ImageRecords r = kimage::read_records(file);
    change(r);
    kimage::write_records(file, r);
  };
}

Edit byte_edit(std::function<uint64_t(const std::vector<uint8_t>&)> where, uint8_t value) {
  return [where, value](std::vector<uint8_t>& file) { file[where(file)] = value; };
}

uint64_t payload_at(const std::vector<uint8_t>& file) {
  return kimage::head_file_offset + kimage::read_header(file).payload_offset;
}

TEST(ImageChecker, AGoodImageHasNoProblemAndItsFactsAreRead) {
  const kimage::ImageCheck check = kimage::check_image(good().file);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.inflated_length, good().plan.inflated.size());
  EXPECT_EQ(check.relocations64, good().plan.relocations.fields64.size());
  EXPECT_EQ(check.relocations32, good().plan.relocations.fields32.size());
  EXPECT_EQ(check.minimal_init_size, good().init_size);
}

TEST(ImageChecker, EachDamageIsNamed) {
  struct Case {
    const char* name;
    Edit edit;
    const char* problem;
  } cases[] = {
      {"boot flag", header_edit([](auto& h) { h.boot_flag = 0x55aa; }), "boot_flag is 0x55aa"},
      {"header magic", header_edit([](auto& h) { h.header = 0x53726449; }), "magic is not \"HdrS\""},
      {"protocol version", header_edit([](auto& h) { h.version = 0x020c; }), "version is 0x20c"},
      {"set-up sectors", header_edit([](auto& h) { h.setup_sects = 30; }), "setup_sects 30 does not put _head"},
      {"syssize", header_edit([](auto& h) { h.syssize += 1; }), "is not the protected-mode image's size"},
      {"cut file", [](auto& f) { f.resize(f.size() - 512); }, "is not the protected-mode image's size"},
      {"jump at 0x200", byte_edit([](auto&) { return 0x201; }, 0x60), "does not lead to the 16-bit entry"},
      {"32-bit entry", byte_edit([](auto&) { return kimage::head_file_offset; }, 0x90), "no 32-bit entry at _head"},
      {"64-bit entry", byte_edit([](auto&) { return kimage::head_file_offset + 0x200; }, 0x90),
       "no 64-bit entry at _head + 0x200"},
      {"kernel alignment", header_edit([](auto& h) { h.kernel_alignment = 0x1000; }), "kernel_alignment 0x1000"},
      {"no 64-bit entry announced", header_edit([](auto& h) { h.xloadflags &= ~1; }), "64-bit entry"},
      {"image_info_record moved", header_edit([](auto& h) { h.kernel_info_offset += 8; }), "no image_info_record"},
      {"image_info_record damaged",
       byte_edit([](const auto& f) { return kimage::head_file_offset + kimage::read_header(f).kernel_info_offset + 1; },
                 'X'),
       "no image_info_record"},
      {"payload length", header_edit([](auto& h) { h.payload_length -= 1; }), "differs from the build constants"},
      {"payload length and constants",
       [](auto& f) {
         header_edit([](auto& h) { h.payload_length -= 1; })(f);
         records_edit([](auto& r) { r.constants.compressed_length -= 1; })(f);
       },
       "the gzip member ends at"},
      {"payload offset", header_edit([](auto& h) { h.payload_offset += 1; }), "not a gzip member"},
      {"deflate data", byte_edit([](const auto& f) { return payload_at(f) + 10; }, 0xff), "cut short or corrupt"},
      {"gzip trailer",
       byte_edit([](const auto& f) { return payload_at(f) + kimage::read_header(f).payload_length - 5; }, 0xee),
       "CRC-32 or size"},
      {"decompressed length", records_edit([](auto& r) { r.constants.decompressed_length += 4; }),
       "not decompressed_length"},
      {"memory footprint", records_edit([](auto& r) { r.constants.memory_footprint += 0x1000; }),
       "do not describe the kernel"},
      {"relocation span", records_edit([](auto& r) { r.relocation_span -= 0x1000; }), "do not describe the kernel"},
      {"serial ports", records_edit([](auto& r) { r.constants.serial_port_bases[1] = 0x2e8; }), "serial ports"},
      {"hand-over offset", header_edit([](auto& h) { h.handover_offset += 16; }), "not to the hand-over entry"},
      {"hand-over entry outside the code",
       [](auto& f) {
         header_edit([](auto& h) { h.handover_offset = 0x10; })(f);
         records_edit([](auto& r) { r.handover_entry_offset = 0x210; })(f);
       },
       "lies outside the image's code"},
      {"init_size one page short", header_edit([](auto& h) { h.init_size -= 0x1000; }), "init_size"},
      {"init_size below the image", header_edit([](auto& h) { h.init_size = 0x10000; }),
       "smaller than the image's memory size"},
      {"banner without end",
       [](auto& f) {
         uint64_t at = 0x200 + kimage::read_header(f).kernel_version;
         std::memset(f.data() + at, 'x', setup_banner_slot_size);
       },
       "NUL-terminated banner"},
      // A banner offset beyond the file used to be read all the same.
      {"banner beyond the file", header_edit([](auto& h) { h.kernel_version = 0xffff; }), "NUL-terminated banner"},
      {"loaded low", header_edit([](auto& h) { h.loadflags &= ~1; }), "loadflags 0x0 does not say"},
      {"32-bit hand-over announced", header_edit([](auto& h) { h.xloadflags |= 0x04; }),
       "announces entries the image does not have"},
      {"memory encryption announced", header_edit([](auto& h) { h.xloadflags |= 0x80; }),
       "announces entries the image does not have"},
      {"command-line size", header_edit([](auto& h) { h.cmdline_size = 0xffff; }), "cmdline_size 0xffff"},
      {"initrd limit", header_edit([](auto& h) { h.initrd_addr_max = 0xffffffff; }), "initrd_addr_max 0xffffffff"},
      {"preferred address", header_edit([](auto& h) { h.pref_address = 0x100000; }), "pref_address 0x100000"},
      {"not relocatable", header_edit([](auto& h) { h.relocatable_kernel = 0; }), "relocatable_kernel is 0x0"},
      {"minimal alignment", header_edit([](auto& h) { h.min_alignment = 12; }), "min_alignment 12"},
      {"setup_data in the file", header_edit([](auto& h) { h.setup_data = 0x90000; }), "setup_data is 0x90000"},
      {"init_size beyond any kernel", header_edit([](auto& h) { h.init_size = 0xf0000000; }),
       "more than the in-place proof needs"},
      {"decompressed length beyond the window",
       records_edit([](auto& r) { r.constants.decompressed_length = 0x30000000; }), "does not fit the in-place window"},
      {"code not where the linker puts it", records_edit([](auto& r) { r.code_offset += 16; }),
       "is not 64-byte aligned"},
      {"zero-initialised end", records_edit([](auto& r) { r.zero_initialised_end += 0x1000; }),
       "zero-initialised data ends at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = good().file;
    c.edit(file);
    std::vector<std::string> problems = kimage::check_image(file).problems;
    ASSERT_FALSE(problems.empty());
    bool named = false;
    for (const std::string& p : problems) named |= p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << "first problem: " << problems.front();
  }
}

// The build constants' decompressed_length is only a claim: the check
// allocates in proportion to what the payload inflates to, not to the
// claim (up to 1 GiB in a damaged image), and names the same problems.
TEST(ImageChecker, AClaimedLengthFarBeyondTheDataAllocatesOnlyWhatArrives) {
  const uint64_t real = good().plan.inflated.size();
  constexpr uint32_t gigabyte_claim = 0x3ff00000;
  const struct {
    const char* name;
    Edit edit;
    std::string problem;  // exact
  } cases[] = {
      {"1 GiB claimed", records_edit([](auto& r) { r.constants.decompressed_length = gigabyte_claim; }),
       "the payload inflates to " + kimage::hex(real) + " bytes, not decompressed_length " +
           kimage::hex(gigabyte_claim)},
      {"1 GiB claimed, deflate data corrupt",
       [](auto& f) {
         records_edit([](auto& r) { r.constants.decompressed_length = gigabyte_claim; })(f);
         f[payload_at(f) + 10] = 0xff;
       },
       "the payload's deflate data is cut short or corrupt"},
      {"1 GiB claimed, deflate data cut short",
       [](auto& f) {
         // The member ends 64 bytes early, its trailer and deflate data's end cut off.
         header_edit([](auto& h) { h.payload_length -= 64; })(f);
         records_edit([](auto& r) {
           r.constants.decompressed_length = gigabyte_claim;
           r.constants.compressed_length -= 64;
         })(f);
       },
       "the payload's deflate data is cut short or corrupt"},
      {"one byte less than arrives",
       records_edit([real](auto& r) { r.constants.decompressed_length = static_cast<uint32_t>(real - 1); }),
       "the payload inflates to " + kimage::hex(real) + " bytes, not decompressed_length " + kimage::hex(real - 1)},
      {"two bytes less than arrive",
       records_edit([real](auto& r) { r.constants.decompressed_length = static_cast<uint32_t>(real - 2); }),
       "the payload inflates to more than decompressed_length " + kimage::hex(real - 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = good().file;
    c.edit(file);
    // A window that holds the claim, so the inflate is reached.
    header_edit([](auto& h) { h.init_size = 0x7ffff000; })(file);
    largest_allocation = 0;
    const std::vector<std::string> problems = kimage::check_image(file).problems;
    const size_t largest = largest_allocation;
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << (problems.empty() ? "no problem" : problems.front());
    EXPECT_LE(largest, 2 * real + 0x10000);
  }
}

TEST(ImageChecker, ShortOrForeignFilesAreProblemsNotCrashes) {
  const std::vector<std::vector<uint8_t>> files = {
      {},
      std::vector<uint8_t>(0x4100, 0),
      std::vector<uint8_t>(good().file.begin(), good().file.begin() + 0x4202),
  };
  for (const auto& file : files) EXPECT_FALSE(kimage::check_image(file).problems.empty());
}

// A short image with consistent records whose kernel_version leads past
// its end, placed right before an inaccessible page: the banner used to be
// looked up there all the same (SIGSEGV).
TEST(ImageChecker, ABannerOffsetPastTheFileIsNeverRead) {
  const std::vector<uint8_t>& built = good().file;
  constexpr uint64_t file_part = 0x2000, info_at = 0x1000, payload_at = 0x300, payload_size = 0x40;
  std::vector<uint8_t> file(built.begin(), built.begin() + kimage::head_file_offset + file_part);
  // The records and the image_info_record moved into the short file.
  kimage::ImageRecords records = kimage::read_records(built);
  const uint64_t built_info = kimage::head_file_offset + kimage::read_header(built).kernel_info_offset;
  std::memcpy(file.data() + kimage::head_file_offset + info_at, built.data() + built_info, 16);
  boot_protocol_header h = kimage::read_header(built);
  h.kernel_info_offset = info_at;
  h.payload_offset = payload_at;
  h.payload_length = payload_size;
  h.syssize = file_part / 16;
  h.kernel_version = 0xffff;
  kimage::write_header(file, h);
  std::memcpy(file.data() + kimage::head_file_offset + payload_at,
              built.data() + kimage::head_file_offset + kimage::read_header(built).payload_offset, payload_size);
  records.constants.compressed_length = payload_size;
  records.code_offset = 0x400;
  records.copied_size = records.zero_initialised_start = file_part;
  records.zero_initialised_end = file_part + 0x1000;
  records.memory_size = file_part + 0x1000 + 0x21000;
  records.handover_entry_offset = h.handover_offset + 0x200;
  kimage::write_records(file, records);

  // Inaccessible from the file's end to beyond anything kernel_version
  // can name.
  const size_t page = 4096, pages = (file.size() + page - 1) / page, guard_size = 0x20000;
  void* memory = mmap(nullptr, pages * page + guard_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  uint8_t* guard = static_cast<uint8_t*>(memory) + pages * page;
  ASSERT_EQ(mprotect(guard, guard_size, PROT_NONE), 0);
  std::memcpy(guard - file.size(), file.data(), file.size());
  const std::vector<std::string> problems =
      kimage::check_image(std::span<const uint8_t>(guard - file.size(), file.size())).problems;
  munmap(memory, pages * page + guard_size);
  bool named = false;
  for (const std::string& p : problems) named |= p.find("NUL-terminated banner") != std::string::npos;
  EXPECT_TRUE(named) << (problems.empty() ? "no problem" : problems.front());
}

}  // namespace
