/*
 * Runs check_image on images built in memory from fixture kernels, first untouched and then
 * damaged, and compares the problems it returns with the expected text. The damage is done by Edit
 * functions: a test copies a good image's bytes, lets the edit change the copy in place and has it
 * checked against the built-in kit. good() builds the shared image once, so a test takes its own
 * copy of the file before changing it. The replaced global operator new keeps the largest request
 * seen in largest_allocation, which one test resets just before a check and reads just after it.
 * Further tests feed in files that are empty, cut short or placed right before an inaccessible
 * page.
 */
#include "image_checker.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "hex_text.h"
#include "image_builder.h"
#include "image_file.h"
#include "image_kit.h"
#include "kernel_fixtures.h"
#include "pe_header.h"

// The largest single allocation since a test last set it to 0: every
// allocation of this program goes through these two.
static std::atomic<size_t> largest_allocation{0};

// The library's array form of new and std::allocator both end up here, so the buffers of vectors
// and strings are counted too.
void* operator new(size_t size) {
  size_t seen = largest_allocation.load();
  // A lock-free maximum: a failed exchange reloads seen with the current value, so the loop ends
  // either when size has been stored or when another thread has stored something at least as
  // large. With 100 recorded, a request for 80 leaves the loop at once and a request for 200
  // replaces it.
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes asks
  // for 1.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// (Not inlined: the compiler would take the pairing of new with free
// for a mismatch.)
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, and both must use free because the
// memory came from malloc. The size is not needed for that.
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Built on the first call and shared by the tests through a const reference, so no test can change
// what another one sees.
const kimage::BuiltImage& good() {
  static const kimage::BuiltImage built = [] {
    // Static as well, so the ELF bytes outlive the image built from them: this vector is complete
    // before built is and is therefore destroyed after it.
    static const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
    return kimage::build_image(kimage::Elf64File(elf), "conforming.elf", kimage::builtin_image_kit());
  }();
  return built;
}

using Edit = std::function<void(std::vector<uint8_t>&)>;

// The header is read when the edit runs, not when it is made. Edits applied one after another to
// the same file therefore add up, and fields that change leaves alone are written back as they
// were.
Edit header_edit(std::function<void(boot_protocol_header&)> change) {
  return [change](std::vector<uint8_t>& file) {
    boot_protocol_header h = kimage::read_header(file);
    change(h);
    kimage::write_header(file, h);
  };
}

// The counterpart of header_edit for the records block: read the whole block, change it, write it
// back. Combined cases use both, so that the header and the records stay in agreement about a
// wrong value.
Edit records_edit(std::function<void(kimage::ImageRecords&)> change) {
  return [change](std::vector<uint8_t>& file) {
    kimage::ImageRecords r = kimage::read_records(file);
    change(r);
    kimage::write_records(file, r);
  };
}

// The position is worked out from the file being edited, so it follows that file's own header
// offsets. It is not range-checked and must lie inside the file, and value must differ from the
// byte already there or the edit does nothing.
Edit byte_edit(std::function<uint64_t(const std::vector<uint8_t>&)> where, uint8_t value) {
  return [where, value](std::vector<uint8_t>& file) { file[where(file)] = value; };
}

// payload_offset counts from the start of the protected-mode part, not from the start of the file,
// hence the added head_file_offset.
uint64_t payload_at(const std::vector<uint8_t>& file) {
  return kimage::head_file_offset + kimage::read_header(file).payload_offset;
}

TEST(ImageChecker, AGoodImageHasNoProblemAndItsFactsAreRead) {
  const kimage::ImageCheck check = kimage::check_image(good().file, kimage::builtin_image_kit());
  // The streamed front() is evaluated only when the expectation fails, that is when there is at
  // least one problem, so it never touches an empty vector.
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.inflated_length, good().plan.inflated.size());
  EXPECT_EQ(check.relocations64, good().plan.relocations.fields64.size());
  EXPECT_EQ(check.relocations32, good().plan.relocations.fields32.size());
  // This also pins the builder: the init_size it chose has to be exactly the minimum the checker
  // works out, with no slack.
  EXPECT_EQ(check.minimal_init_size, good().init_size);
}

// The expected texts are fragments, looked for inside the problems. Their numbers follow from the
// edits: xloadflags 0x7b with 0x04 set becomes 0x7f, and with 0x80 set 0xfb. A gzip member ends in
// 8 bytes, the CRC-32 and then the size, so the trailer case, 5 bytes before the end, hits the
// last byte of the CRC-32.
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
      {"kernel alignment", header_edit([](auto& h) { h.kernel_alignment = 0x1000; }), "kernel_alignment is 0x1000"},
      {"no 64-bit entry announced", header_edit([](auto& h) { h.xloadflags &= ~1; }), "64-bit entry"},
      {"image_info_record moved", header_edit([](auto& h) { h.kernel_info_offset += 8; }), "no image_info_record"},
      {"image_info_record damaged",
       byte_edit([](const auto& f) { return kimage::head_file_offset + kimage::read_header(f).kernel_info_offset + 1; },
                 'X'),
       "no image_info_record"},
      {"payload length", header_edit([](auto& h) { h.payload_length -= 1; }), "differs from the build constants"},
      {"payload length and constants",
       [](auto& f) {
         // Lowering only the header's length is caught by the comparison with the build constants,
         // as the case before shows. Lowering both by 1 keeps them equal, so the fault has to be
         // found in the gzip member itself.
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
         // The records' entry offset is the header's handover_offset plus 0x200, so 0x10 goes with
         // 0x210. The pair agrees, which leaves the position outside the code as the thing to
         // report.
         header_edit([](auto& h) { h.handover_offset = 0x10; })(f);
         records_edit([](auto& r) { r.handover_entry_offset = 0x210; })(f);
       },
       "lies outside the image's code"},
      {"init_size one page short", header_edit([](auto& h) { h.init_size -= 0x1000; }), "init_size"},
      {"init_size below the image", header_edit([](auto& h) { h.init_size = 0x10000; }),
       "smaller than the image's memory size"},
      {"banner without end",
       [](auto& f) {
         // kernel_version counts from file offset 0x200, so 0x3c00 means file offset 0x3e00.
         // Filling the whole slot from there leaves no NUL in it.
         uint64_t at = 0x200 + kimage::read_header(f).kernel_version;
         std::memset(f.data() + at, 'x', setup_banner_slot_size);
       },
       "NUL-terminated banner"},
      // A banner offset beyond the file used to be read all the same.
      {"banner beyond the file", header_edit([](auto& h) { h.kernel_version = 0xffff; }), "NUL-terminated banner"},
      {"loaded low", header_edit([](auto& h) { h.loadflags &= ~1; }), "loadflags is 0x0, not 0x1"},
      {"32-bit hand-over announced", header_edit([](auto& h) { h.xloadflags |= 0x04; }), "xloadflags 0x7f is not 0x7b"},
      {"memory encryption announced", header_edit([](auto& h) { h.xloadflags |= 0x80; }),
       "xloadflags 0xfb is not 0x7b"},
      {"command-line size", header_edit([](auto& h) { h.cmdline_size = 0xffff; }), "cmdline_size is 0xffff"},
      {"initrd limit", header_edit([](auto& h) { h.initrd_addr_max = 0xffffffff; }), "initrd_addr_max is 0xffffffff"},
      {"preferred address", header_edit([](auto& h) { h.pref_address = 0x100000; }), "pref_address is 0x100000"},
      {"not relocatable", header_edit([](auto& h) { h.relocatable_kernel = 0; }), "relocatable_kernel is 0x0"},
      {"minimal alignment", header_edit([](auto& h) { h.min_alignment = 12; }), "min_alignment is 0xc"},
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
    // A fresh copy for each case, so damage does not carry over from one to the next.
    std::vector<uint8_t> file = good().file;
    c.edit(file);
    std::vector<std::string> problems = kimage::check_image(file, kimage::builtin_image_kit()).problems;
    // A fatal check: it returns from the test, so the cases after this one do not run. front()
    // below relies on there being a problem.
    ASSERT_FALSE(problems.empty());
    bool named = false;
    // One damage may cause several problems, and the expected one need not come first.
    for (const std::string& p : problems) named |= p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << "first problem: " << problems.front();
  }
}

// Single fields of a good image edited to values that look plausible on
// their own. Each is held to what the image is: the set-up's banner slot,
// the header values every image has, the hand-over entry the image
// carries, and the code the moved copy enters, whose first instructions
// say where the code starts and where the zero-initialised data lies.
TEST(ImageChecker, SingleFieldEditsAreHeldToWhatTheImageIs) {
  const boot_protocol_header built = kimage::read_header(good().file);
  // The offset of the banner's terminating NUL: a string does begin there, but an empty one
  // outside the slot's start. The cast fits the sum back into the 16-bit field.
  const uint16_t empty_banner = static_cast<uint16_t>(built.kernel_version + good().banner.size());
  // Read from the good image because these offsets depend on the fixture kernel. The expected
  // texts are put together from them instead of from fixed numbers.
  const kimage::ImageRecords records = kimage::read_records(good().file);
  // Unlike the fragments of the test above, these are complete messages, so a change to the
  // checker's wording has to be made here too. syssize counts units of 16 bytes, which is why
  // 0xffffffff is reported as 0xffffffff0 bytes.
  const struct {
    const char* name;
    Edit edit;
    std::string problem;  // exact
  } cases[] = {
      {"kernel_version at the banner's NUL", header_edit([&](auto& h) { h.kernel_version = empty_banner; }),
       "kernel_version " + kimage::hex(empty_banner) +
           " does not lead to a NUL-terminated banner in the set-up's banner slot (0x3c00)"},
      {"kernel_version inside the banner", header_edit([](auto& h) { h.kernel_version += 1; }),
       "kernel_version 0x3c01 does not lead to a NUL-terminated banner in the set-up's banner slot (0x3c00)"},
      {"an empty banner", byte_edit([](const auto& f) { return 0x200 + kimage::read_header(f).kernel_version; }, 0),
       "the banner kernel_version leads to is empty"},
      {"kernel_alignment 2 GiB", header_edit([](auto& h) { h.kernel_alignment = 0x80000000; }),
       "kernel_alignment is 0x80000000, not 0x200000 (the image places the kernel proper in 2 MiB units)"},
      {"loadflags 0xff", header_edit([](auto& h) { h.loadflags = 0xff; }),
       "loadflags is 0xff, not 0x1 (the protected-mode image is loaded high; the other bits are the loader's and "
       "the decompressor's)"},
      {"code_offset one step on", records_edit([](auto& r) { r.code_offset += 64; }),
       "code_offset " + kimage::hex(records.code_offset + 64) +
           " does not lead to the relocated entry (which loads the zero-initialised data's bounds first)"},
      {"zero-initialised end inside its page", records_edit([](auto& r) { r.zero_initialised_end -= 64; }),
       "the relocated entry at code_offset " + kimage::hex(records.code_offset) + " clears [" +
           kimage::hex(records.zero_initialised_start) + ", " + kimage::hex(records.zero_initialised_end) +
           "), not the records' zero-initialised data [" + kimage::hex(records.zero_initialised_start) + ", " +
           kimage::hex(records.zero_initialised_end - 64) + ")"},
      {"the EFI hand-over entry not announced", header_edit([](auto& h) { h.xloadflags &= ~0x08; }),
       "xloadflags 0x73 is not 0x7b: the image has the 64-bit entry, may be loaded above 4 GiB and supports 5-level "
       "paging, and it has the EFI hand-over entry and kexec support"},
      {"realmode_swtch", header_edit([](auto& h) { h.realmode_swtch = 0x12345678; }),
       "realmode_swtch is 0x12345678, not 0x0 (a loader's hook: the 16-bit set-up calls any other value)"},
      {"code32_start", header_edit([](auto& h) { h.code32_start = 0x200000; }),
       "code32_start is 0x200000, not 0x100000 (where the 16-bit set-up enters the protected-mode image)"},
      {"an initial RAM disk in the file", header_edit([](auto& h) { h.ramdisk_image = 0x4000000; }),
       "ramdisk_image is 0x4000000, not 0x0 (written by the loader)"},
      {"init_size off the page", header_edit([](auto& h) { h.init_size += 0x40; }),
       "init_size " + kimage::hex(built.init_size + 0x40) +
           " is not a multiple of 4 KiB: the moved image's page tables would lose their alignment"},
      {"syssize beyond any image", header_edit([](auto& h) { h.syssize = 0xffffffff; }),
       "syssize 0xffffffff describes a protected-mode image of 0xffffffff0 bytes, more than any image holds "
       "(0x40000000: a kernel proper below 1 GiB and the image's code)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = good().file;
    c.edit(file);
    const std::vector<std::string> problems = kimage::check_image(file, kimage::builtin_image_kit()).problems;
    // The whole text must match one of the problems; others may stand beside it.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << (problems.empty() ? "no problem" : problems.front());
  }
}

// Every field of the set-up header and of the records block, edited one at
// a time in several ways, makes a good image fail its check; only the boot
// defaults a user may set in the file stay free. (On the packed fixture
// kernel, whose payload inflates to a few KiB: hundreds of checks.)
TEST(ImageChecker, NoSingleFieldEditOfTheHeaderOrTheRecordsPasses) {
  static const std::vector<uint8_t> elf =
      fixtures::write_fixture_elf(fixtures::fixture_kernel(fixtures::FixtureLayout::packed));
  const std::vector<uint8_t> image =
      kimage::build_image(kimage::Elf64File(elf), "packed.elf", kimage::builtin_image_kit()).file;
  // Without a passing image to start from, the failures expected below would prove nothing about
  // the edits.
  ASSERT_TRUE(kimage::check_image(image, kimage::builtin_image_kit()).problems.empty());
  struct Field {
    const char* name;
    uint64_t offset;  // in the file
    // At most 8, since the loop below copies the field into a uint64_t.
    size_t width;
  };
  std::vector<Field> fields;
// Takes name, file offset and width from the struct itself, so the table follows a change of
// layout. A field added to the header is not covered until it gets a line here.
#define HEADER_FIELD(f) \
  fields.push_back(     \
      {#f, boot_protocol_header_offset + offsetof(boot_protocol_header, f), sizeof(boot_protocol_header::f)})
  // Not root_flags, ram_size, vid_mode, root_dev: the user's boot defaults.
  HEADER_FIELD(setup_sects);
  HEADER_FIELD(syssize);
  HEADER_FIELD(boot_flag);
  HEADER_FIELD(jump);
  HEADER_FIELD(header);
  HEADER_FIELD(version);
  HEADER_FIELD(realmode_swtch);
  HEADER_FIELD(start_sys_seg);
  HEADER_FIELD(kernel_version);
  HEADER_FIELD(type_of_loader);
  HEADER_FIELD(loadflags);
  HEADER_FIELD(setup_move_size);
  HEADER_FIELD(code32_start);
  HEADER_FIELD(ramdisk_image);
  HEADER_FIELD(ramdisk_size);
  HEADER_FIELD(bootsect_kludge);
  HEADER_FIELD(heap_end_ptr);
  HEADER_FIELD(ext_loader_ver);
  HEADER_FIELD(ext_loader_type);
  HEADER_FIELD(cmd_line_ptr);
  HEADER_FIELD(initrd_addr_max);
  HEADER_FIELD(kernel_alignment);
  HEADER_FIELD(relocatable_kernel);
  HEADER_FIELD(min_alignment);
  HEADER_FIELD(xloadflags);
  HEADER_FIELD(cmdline_size);
  HEADER_FIELD(hardware_subarch);
  HEADER_FIELD(hardware_subarch_data);
  HEADER_FIELD(payload_offset);
  HEADER_FIELD(payload_length);
  HEADER_FIELD(setup_data);
  HEADER_FIELD(pref_address);
  HEADER_FIELD(init_size);
  HEADER_FIELD(handover_offset);
  HEADER_FIELD(kernel_info_offset);
#undef HEADER_FIELD
  // Looked up once in the untouched image. The edits go straight to these file offsets and so do
  // not depend on a header or records block that is already damaged.
  const uint64_t records = kimage::records_file_offset(image);
#define RECORDS_FIELD(f) \
  fields.push_back({#f, records + offsetof(kimage::ImageRecords, f), sizeof(kimage::ImageRecords::f)})
// The offset within build_constant_record is added directly to the start of the records block,
// which is right as long as the constants are the first member of ImageRecords.
#define CONSTANTS_FIELD(f) \
  fields.push_back({#f, records + offsetof(build_constant_record, f), sizeof(build_constant_record::f)})
  CONSTANTS_FIELD(memory_footprint);
  CONSTANTS_FIELD(protect_tail_size);
  CONSTANTS_FIELD(protect_tail_offset);
  CONSTANTS_FIELD(protect_head_size);
  CONSTANTS_FIELD(compressed_length);
  CONSTANTS_FIELD(decompressed_length);
  // The two ports are entered by hand as 4-byte fields; the macro would treat the array as one
  // field, and the edits would not reach each port separately.
  fields.push_back({"serial_port_bases[0]", records + offsetof(build_constant_record, serial_port_bases), 4});
  fields.push_back({"serial_port_bases[1]", records + offsetof(build_constant_record, serial_port_bases) + 4, 4});
  RECORDS_FIELD(relocation_span);
  RECORDS_FIELD(code_offset);
  RECORDS_FIELD(handover_entry_offset);
  RECORDS_FIELD(memory_size);
  RECORDS_FIELD(copied_size);
  RECORDS_FIELD(zero_initialised_start);
  RECORDS_FIELD(zero_initialised_end);
#undef RECORDS_FIELD
#undef CONSTANTS_FIELD

  for (const Field& f : fields) {
    uint64_t value = 0;
    // Copies only the field's own bytes into the low end of the zeroed value, which relies on the
    // little-endian byte order of x86.
    std::memcpy(&value, image.data() + f.offset, f.width);
    // The field's highest bit: 0x80 for one byte, 0x8000 for two. top | (top - 1) is then the
    // field with all bits set, without a shift by 64 for the widest fields.
    const uint64_t top = uint64_t{1} << (8 * f.width - 1);
    // Lowest bit flipped, highest bit flipped, 64 added, and zero. A two-byte 0x3c00 becomes
    // 0x3c01, 0xbc00, 0x3c40 and 0; a field that is already 0 gets all ones, 0xffff, in place of
    // the last. None of the four equals the old value, even where adding 64 wraps round in a
    // one-byte field.
    for (uint64_t edited : {value ^ 1, value ^ top, value + 64, value ? 0 : top | (top - 1)}) {
      std::vector<uint8_t> file = image;
      // Writes the low bytes only, so a carry out of the field is dropped and the neighbouring
      // field stays as it was.
      std::memcpy(file.data() + f.offset, &edited, f.width);
      // The mask cuts the printed value down to what was really stored in the field.
      EXPECT_FALSE(kimage::check_image(file, kimage::builtin_image_kit()).problems.empty())
          << f.name << " " << kimage::hex(value) << " edited to " << kimage::hex(edited & (top | (top - 1)));
    }
  }
}

// The build constants' decompressed_length is only a claim: the check
// allocates in proportion to what the payload inflates to, not to the
// claim (up to 1 GiB in a damaged image), and names the same problems.
TEST(ImageChecker, AClaimedLengthFarBeyondTheDataAllocatesOnlyWhatArrives) {
  const uint64_t real = good().plan.inflated.size();
  // 1 MiB below 1 GiB, so a buffer sized by this claim could not be missed by the limit at the end
  // of the test.
  constexpr uint32_t gigabyte_claim = 0x3ff00000;
  // The last two cases show how far inflating goes: with a claim of real - 1 the exact length is
  // still reported, while with real - 2 the message can only say that there is more. One byte
  // beyond the claim is enough to tell that it is wrong.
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
         // Byte 10 is the first after gzip's fixed 10-byte header. 0xff there selects block type
         // 3, which deflate does not define, so inflating fails at the start.
         f[payload_at(f) + 10] = 0xff;
       },
       "the payload's deflate data is cut short or corrupt"},
      {"1 GiB claimed, deflate data cut short",
       [](auto& f) {
         // The member ends 64 bytes early, its trailer and deflate data's end cut off.
         header_edit([](auto& h) { h.payload_length -= 64; })(f);
         // compressed_length goes down by the same 64 as the header's payload_length, so the two
         // still agree. Of those 64 bytes 8 are the gzip trailer and 56 are deflate data.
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
    // Reset only after the copy and the edits, so their allocations do not count.
    largest_allocation = 0;
    const std::vector<std::string> problems = kimage::check_image(file, kimage::builtin_image_kit()).problems;
    // Read before the expectations, whose own strings and messages would otherwise be measured
    // too.
    const size_t largest = largest_allocation;
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << (problems.empty() ? "no problem" : problems.front());
    // Twice the real length leaves room for a buffer that grows by doubling, and 0x10000 for small
    // buffers that do not depend on the payload. Anything in proportion to the claim is far above
    // this.
    EXPECT_LE(largest, 2 * real + 0x10000);
  }
}

TEST(ImageChecker, ShortOrForeignFilesAreProblemsNotCrashes) {
  // No bytes at all, zeros throughout, and a good image cut off soon after its protected-mode part
  // begins.
  const std::vector<std::vector<uint8_t>> files = {
      {},
      std::vector<uint8_t>(0x4100, 0),
      std::vector<uint8_t>(good().file.begin(), good().file.begin() + 0x4202),
  };
  // Any problem will do here; what matters is that check_image returns one for input that ends
  // before the parts it describes.
  for (const auto& file : files) EXPECT_FALSE(kimage::check_image(file, kimage::builtin_image_kit()).problems.empty());
}

// A short image with consistent records whose kernel_version leads past
// its end, placed right before an inaccessible page: the banner used to be
// looked up there all the same (SIGSEGV).
TEST(ImageChecker, ABannerOffsetPastTheFileIsNeverRead) {
  const std::vector<uint8_t>& built = good().file;
  // Offsets within the protected-mode part, chosen not to overlap: payload at 0x300 to 0x340, code
  // from 0x400, image_info_record at 0x1000, end at 0x2000.
  constexpr uint64_t file_part = 0x2000, info_at = 0x1000, payload_at = 0x300, payload_size = 0x40;
  std::vector<uint8_t> file(built.begin(), built.begin() + kimage::head_file_offset + file_part);
  // The records and the image_info_record moved into the short file.
  kimage::ImageRecords records = kimage::read_records(built);
  // The old place is taken from the built image's header, before h below is pointed at the new
  // one.
  const uint64_t built_info = kimage::head_file_offset + kimage::read_header(built).kernel_info_offset;
  std::memcpy(file.data() + kimage::head_file_offset + info_at, built.data() + built_info, 16);
  boot_protocol_header h = kimage::read_header(built);
  h.kernel_info_offset = info_at;
  h.payload_offset = payload_at;
  h.payload_length = payload_size;
  // In units of 16 bytes: 0x2000 / 16 = 0x200, which makes the header describe exactly the
  // shortened file.
  h.syssize = file_part / 16;
  // Counted from 0x200, this leads to file offset 0x101ff, well past the end of the file.
  h.kernel_version = 0xffff;
  kimage::write_header(file, h);
  std::memcpy(file.data() + kimage::head_file_offset + payload_at,
              built.data() + kimage::head_file_offset + kimage::read_header(built).payload_offset, payload_size);
  records.constants.compressed_length = payload_size;
  records.code_offset = 0x400;
  // The copied part ends where the file does and the zero-initialised data follows directly:
  // [0x2000, 0x3000), with a memory size of 0x24000. The records have to agree with one another,
  // or the check could stop before it gets to the banner.
  records.copied_size = records.zero_initialised_start = file_part;
  records.zero_initialised_end = file_part + 0x1000;
  records.memory_size = file_part + 0x1000 + 0x21000;
  records.handover_entry_offset = h.handover_offset + 0x200;
  // Written after the header, because write_records is given only the file in which to find the
  // block's place.
  kimage::write_records(file, records);

  // Inaccessible from the file's end to beyond anything kernel_version
  // can name.
  const size_t page = 4096, pages = (file.size() + page - 1) / page, guard_size = 0x20000;
  // One mapping for both the data pages and the guard behind them, so nothing else can be mapped
  // in between.
  void* memory = mmap(nullptr, pages * page + guard_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  uint8_t* guard = static_cast<uint8_t*>(memory) + pages * page;
  ASSERT_EQ(mprotect(guard, guard_size, PROT_NONE), 0);
  // Aligned to the end instead of the start, so that the file's last byte is directly followed by
  // the guard and a read one byte too far already faults.
  std::memcpy(guard - file.size(), file.data(), file.size());
  const std::vector<std::string> problems =
      kimage::check_image(std::span<const uint8_t>(guard - file.size(), file.size()), kimage::builtin_image_kit())
          .problems;
  // The problems are strings of their own, so they can still be searched once the mapping is gone.
  munmap(memory, pages * page + guard_size);
  bool named = false;
  for (const std::string& p : problems) named |= p.find("NUL-terminated banner") != std::string::npos;
  EXPECT_TRUE(named) << (problems.empty() ? "no problem" : problems.front());
}

// A banner as long as the set-up's slot holds, standing once more in the
// image's data so that the other checks pass: the rebuild does not copy
// it past the image's shorter release_banner, it names it.
TEST(ImageChecker, ABannerLongerThanTheImageCarriesIsNamed) {
  std::vector<uint8_t> file = good().file;
  const uint64_t slot = 0x200 + kimage::read_header(file).kernel_version;
  // With its NUL this takes 301 bytes, more than the 0x100 (256) the image's release_banner has.
  const std::string banner(300, 'b');
  std::memcpy(file.data() + slot, banner.c_str(), banner.size() + 1);
  // The section's virtual address is used as a file offset here, so the test relies on the two
  // being equal in these images.
  const uint64_t data = kimage::read_pe_headers(file).sections[kimage::pe_data_section].virtual_address;
  std::memcpy(file.data() + data, banner.c_str(), banner.size() + 1);
  // Compares the complete list: this must be the only problem, which shows that the checks before
  // the rebuild accepted the longer banner.
  EXPECT_EQ(kimage::check_image(file, kimage::builtin_image_kit()).problems,
            std::vector<std::string>{"the image cannot be rebuilt to compare its bytes: the banner of 300 bytes does "
                                     "not fit the image's 0x100-byte release_banner with its NUL"});
}

}  // namespace
