// decompress_and_place_kernel on payloads written byte by byte
// (testing/fixtures): every failure with its exact message, the placement
// and the relocation walk. The output buffer is allocated at its exact
// size, so the sanitizer tree catches any write beyond it.
#include "decompress_and_place.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot_heap.h"
#include "fake_hardware.h"
#include "fake_image_payload.h"
#include "kernel_fixtures.h"
#include "payload_state.h"
#include "zlib_workspace_size.h"

namespace {

using fixtures::FixturePayload;
using fixtures::PayloadFault;
using testing::ElementsAre;

// At this address the displacement is 0 and the relocation walk is skipped. Subtracting it from a
// linked physical address gives the offset in the output buffer.
constexpr uint64_t as_linked = 0x1000000;

// A global because the callback receives only the text; load() empties it, so a later case does
// not see an earlier one's messages.
std::vector<std::string> messages;
void record_message(const char* message) { messages.emplace_back(message); }

// Heap space a block of n bytes uses up, since boot_heap_alloc starts each block at a multiple of
// 8: 5 gives 8, 16 stays 16.
long align8(size_t n) { return static_cast<long>((n + 7) & ~size_t{7}); }

// Keeps one payload and its output buffer. load() must come before run(), and again before each
// further run, because a run overwrites the buffer and moves the heap position.
class DecompressAndPlace : public testing::Test {
 protected:
  void TearDown() override { std::free(buffer_); }

  // Makes payload the image's payload and allocates an output buffer of
  // max(decompressed_length, memory_footprint) bytes, 2 MiB aligned.
  void load(const FixturePayload& payload) {
    payload_ = payload;
    fake_hardware_reset();
    reset_payload_state();
    fake_image_payload_set(payload_.member, payload_.decompressed_length, payload_.memory_footprint,
                           payload_.relocation_span);
    // Sets start now, so a test can take blocks before run(); boot_heap_set_up_if_unset then finds
    // the heap in use and keeps those blocks.
    boot_heap_reset();
    messages.clear();
    std::free(buffer_);
    size_ = std::max<size_t>(payload_.decompressed_length, payload_.memory_footprint);
    void* p = nullptr;
    ASSERT_EQ(posix_memalign(&p, 0x200000, size_), 0);
    buffer_ = static_cast<uint8_t*>(p);
    // A known fill makes two runs comparable byte for byte: what neither writes is 0xa5 in both,
    // not whatever the allocator returned.
    std::memset(buffer_, 0xa5, size_);
  }
  void load(PayloadFault fault) { load(fixtures::fixture_payload(fault)); }

  uint64_t run(uint64_t virtual_address) {
    return decompress_and_place_kernel(buffer_, virtual_address, record_message);
  }
  std::vector<uint8_t> output() const { return std::vector<uint8_t>(buffer_, buffer_ + size_); }

  FixturePayload payload_;
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
};

// The complete stderr text of a halt. The relocation messages end in a newline themselves, which
// makes three newlines before the dashes.
std::string halted(const std::string& message) { return "\n\n" + message + "\n\n -- System halted"; }

TEST_F(DecompressAndPlace, GzipLayerFailuresReturnThroughTheCallback) {
  struct Case {
    PayloadFault fault;
    const char* message;
  };
  const Case cases[] = {
      {PayloadFault::nine_bytes, "Not a gzip file"},  {PayloadFault::bad_gzip_magic, "Not a gzip file"},
      {PayloadFault::fname_runs_off, "header error"}, {PayloadFault::truncated, "read error"},
      {PayloadFault::corrupt, "uncompression error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fixtures::fault_name(c.fault));
    load(c.fault);
    EXPECT_EQ(run(as_linked), decompress_failed);
    EXPECT_THAT(messages, ElementsAre(c.message));
    EXPECT_EQ(boot_heap.live, 0) << "the stream record and workspace are freed";
    // boot_heap_reset left the position at 0; start here means that blocks were taken and the last
    // one freed.
    EXPECT_EQ(boot_heap.position, boot_heap.start);
    EXPECT_EQ(fake_console_transcript(), "") << "the callback decides what is printed";
  }
}

TEST_F(DecompressAndPlace, AHeaderWithoutDeflateDataIsAReadError) {
  FixturePayload p = fixtures::fixture_payload(PayloadFault::none);
  // Ten bytes are the whole fixed gzip header: one more than nine_bytes, which is refused as no
  // gzip file, yet with no deflate data after it.
  p.member.resize(10);
  load(p);
  EXPECT_EQ(run(as_linked), decompress_failed);
  EXPECT_THAT(messages, ElementsAre("read error"));
}

// A decompressed length of 0 states no length: inflating without bound
// into a buffer sized without it, then reading 0 bytes as the ELF image,
// would misread the payload. It is refused before anything is written.
TEST_F(DecompressAndPlace, AnUnstatedDecompressedLengthIsRefused) {
  load(PayloadFault::none);
  fake_build_constants().decompressed_length = 0;
  const std::vector<uint8_t> before = output();
  EXPECT_EQ(run(as_linked), decompress_failed);
  EXPECT_THAT(messages, ElementsAre("The payload's decompressed length is 0 (unknown): the kernel cannot be placed"));
  EXPECT_EQ(output(), before);
}

TEST_F(DecompressAndPlace, AllocationFailuresReturnThroughTheCallback) {
  load(PayloadFault::none);
  EXPECT_EQ(decompress_and_place_kernel(nullptr, as_linked, record_message), decompress_failed);
  EXPECT_THAT(messages, ElementsAre("Out of memory while allocating output buffer"));

  struct Case {
    long left;  // heap bytes left free before the call
    const char* message;
  };
  const long stream = align8(sizeof(z_stream));
  // Each case leaves exactly the space its failing block would fill, and a block that ends at the
  // heap's end is refused. With a 112-byte z_stream the filler ends at 65536 - 112 = 65424 and the
  // stream would end at 65536. The second case lets the stream in and fails at the next block.
  const Case cases[] = {
      {stream, "Out of memory while allocating z_stream"},  // "at or beyond the end" fails
      {stream + align8(zlib_inflate_state_size()), "Out of memory while allocating workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Reloaded for each case, because a refused request leaves the position advanced and would
    // make the next case fail too early.
    load(PayloadFault::none);
    ASSERT_NE(boot_heap_alloc(static_cast<long>(boot_heap_size) - c.left), nullptr);
    EXPECT_EQ(run(as_linked), decompress_failed);
    EXPECT_THAT(messages, ElementsAre(c.message));
    EXPECT_EQ(boot_heap.live, 1) << "what the call allocated is freed again";
  }
}

TEST_F(DecompressAndPlace, ElfAndRelocationFailuresHaltWhateverTheCallback) {
  struct Case {
    PayloadFault fault;
    uint64_t virtual_address;
    const char* message;
  };
  // The ELF faults show even at as_linked, because place_elf_segments runs before the displacement
  // is tested. The relocation faults need 0x1200000, a displacement of 0x200000; with 0 their
  // tables would not be read.
  const Case cases[] = {
      {PayloadFault::bad_elf_magic, as_linked, "Kernel is not a valid ELF file"},
      {PayloadFault::phdrs_outside, as_linked, "Kernel is not a valid ELF file"},
      {PayloadFault::segment_outside, as_linked, "Kernel is not a valid ELF file"},
      {PayloadFault::destination_outside, as_linked, "Kernel is not a valid ELF file"},
      {PayloadFault::destination_below_base, as_linked, "Kernel is not a valid ELF file"},
      {PayloadFault::alignment_4k, as_linked, "Alignment of LOAD segment isn't multiple of 2MB"},
      {PayloadFault::relocation32_outside_span, 0x1200000, "32-bit relocation outside of kernel!\n"},
      {PayloadFault::relocation64_outside_span, 0x1200000, "64-bit relocation outside of kernel!\n"},
      {PayloadFault::unterminated_table, 0x1200000, "Relocation table overruns the kernel image!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fixtures::fault_name(c.fault));
    load(c.fault);
    // The halt ends a child process, so the loop goes on in the parent; Eq demands that the stderr
    // text holds nothing more.
    EXPECT_EXIT(run(c.virtual_address), testing::ExitedWithCode(fake_halt_exit_status), testing::Eq(halted(c.message)));
  }
}

TEST_F(DecompressAndPlace, NoRoomForTheProgramHeadersHalts) {
  load(PayloadFault::none);
  // Room for the stream record and zlib's state, not for two program headers.
  const long left = align8(sizeof(z_stream)) + align8(zlib_inflate_state_size()) + 64;
  // The filler stays live, so freeing the inflate blocks cannot bring the position back, and the
  // headers must fit behind them: two of 56 bytes need 112, and 64 are left.
  ASSERT_NE(boot_heap_alloc(static_cast<long>(boot_heap_size) - left), nullptr);
  EXPECT_EXIT(run(as_linked), testing::ExitedWithCode(fake_halt_exit_status),
              testing::Eq(halted("Failed to allocate space for phdrs")));
}

TEST_F(DecompressAndPlace, InflateNeedsNoWindowOfItsOwn) {
  load(PayloadFault::none);
  // Exactly the stream record, zlib's state and the program headers: a
  // 32 KiB window would not fit.
  const long needed = align8(sizeof(z_stream)) + align8(zlib_inflate_state_size()) + align8(2 * sizeof(Elf64_Phdr));
  // The extra 8 bytes keep the last block from ending exactly at the heap's end, which
  // boot_heap_alloc refuses.
  ASSERT_NE(boot_heap_alloc(static_cast<long>(boot_heap_size) - needed - 8), nullptr);
  EXPECT_EQ(run(as_linked), payload_.entry - as_linked);
  EXPECT_THAT(messages, ElementsAre());
}

TEST_F(DecompressAndPlace, PlacesEverySegmentWhereItWasLinked) {
  for (PayloadFault fault : {PayloadFault::none, PayloadFault::fname_present, PayloadFault::zero_only_segment}) {
    SCOPED_TRACE(fixtures::fault_name(fault));
    load(fault);
    EXPECT_EQ(run(as_linked), payload_.entry - as_linked);
    EXPECT_THAT(messages, ElementsAre());
    EXPECT_EQ(fake_console_transcript(), "");
    for (const fixtures::FixtureSegment& s : fixtures::conforming_kernel().segments) {
      // A segment linked at 0x1200000 belongs at offset 0x200000 of the output.
      uint64_t at = s.physical - as_linked;
      EXPECT_TRUE(std::equal(s.contents.begin(), s.contents.end(), buffer_ + at)) << "segment at " << at;
    }
    EXPECT_EQ(boot_heap.live, 0);
    EXPECT_EQ(boot_heap.position, boot_heap.start);
  }
}

TEST_F(DecompressAndPlace, AsLinkedNoRelocationEntryIsRead) {
  // This table would halt the walk: at 16 MiB it is never read.
  load(PayloadFault::unterminated_table);
  // Returning at all is the proof: the same payload at 0x1200000 halts in
  // ElfAndRelocationFailuresHaltWhateverTheCallback.
  EXPECT_EQ(run(as_linked), payload_.entry - as_linked);
}

TEST_F(DecompressAndPlace, AKernelWithoutSegmentsPlacesNothing) {
  load(PayloadFault::no_segments);
  EXPECT_EQ(run(as_linked), payload_.entry - as_linked);
  std::vector<uint8_t> out = output();
  // With no segment to copy, the inflated ELF image remains at the start of the buffer.
  EXPECT_TRUE(std::equal(payload_.inflated.begin(), payload_.inflated.end(), out.begin()));
}

// Relocated runs must differ from the run as linked exactly in the listed
// fields, each by the displacement (its low half for 32-bit fields).
struct Field {
  uint64_t offset;
  unsigned width;
};

void expect_relocated(const std::vector<uint8_t>& linked, const std::vector<uint8_t>& moved,
                      const std::vector<Field>& fields, uint64_t delta) {
  ASSERT_EQ(linked.size(), moved.size());
  // Marks the bytes that may change, so a byte is checked either as part of a field or for
  // equality in the last loop.
  std::vector<bool> in_field(linked.size());
  for (const Field& f : fields) {
    for (unsigned i = 0; i < f.width; ++i) in_field[f.offset + i] = true;
    if (f.width == 8) {
      EXPECT_EQ(fixtures::load64(&moved[f.offset]), fixtures::load64(&linked[f.offset]) + delta) << f.offset;
    } else {
      // The sum is cut to 32 bits as the field is: 0x81000000 moved by 0x200000 must read
      // 0x81200000, and a carry out of bit 31 is dropped.
      EXPECT_EQ(fixtures::load32(&moved[f.offset]), static_cast<uint32_t>(fixtures::load32(&linked[f.offset]) + delta))
          << f.offset;
    }
  }
  size_t differing = 0;
  for (size_t i = 0; i < linked.size(); ++i)
    if (!in_field[i] && linked[i] != moved[i]) ++differing;
  EXPECT_EQ(differing, 0u) << "bytes outside the relocated fields changed";
}

std::vector<Field> fields_of(const fixtures::FixtureKernel& kernel) {
  std::vector<Field> fields;
  for (const fixtures::FixtureRelocation& r : kernel.relocations) {
    // An entry skipped here counts as a field that must not move: expect_relocated reports a
    // change in it. The same holds for types other than the three below.
    if (r.symbol != fixtures::FixtureSymbol::section) continue;
    uint64_t offset = r.address - fixtures::fixture_virtual_base;
    if (r.type == R_X86_64_64) fields.push_back({offset, 8});
    if (r.type == R_X86_64_32 || r.type == R_X86_64_32S) fields.push_back({offset, 4});
  }
  return fields;
}

TEST_F(DecompressAndPlace, RelocatesEveryListedFieldAndNothingElse) {
  load(PayloadFault::none);
  ASSERT_EQ(run(as_linked), payload_.entry - as_linked);
  const std::vector<uint8_t> linked = output();
  const std::vector<Field> fields = fields_of(fixtures::conforming_kernel());
  // Up, far up, and to the highest 2 MiB slot of the kernel mapping area.
  for (uint64_t virtual_address : {0x1200000ull, 0x2e000000ull, 0x3fe00000ull - 0x600000ull}) {
    SCOPED_TRACE(virtual_address);
    load(PayloadFault::none);
    // The displacements are 0x200000, 0x2d000000 and 0x3e800000; the returned offset does not
    // depend on them.
    EXPECT_EQ(run(virtual_address), payload_.entry - as_linked);
    expect_relocated(linked, output(), fields, virtual_address - as_linked);
  }
}

TEST_F(DecompressAndPlace, AFieldExactlyAtTheSpanEndIsApplied) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    PayloadFault fault = is64 ? PayloadFault::relocation64_at_span_end : PayloadFault::relocation32_at_span_end;
    load(fault);
    ASSERT_EQ(run(as_linked), payload_.entry - as_linked);
    const std::vector<uint8_t> linked = output();
    std::vector<Field> fields = fields_of(fixtures::conforming_kernel());
    // The extra field starts at offset relocation_span itself, which the walk must still accept;
    // the outside_span payloads halt instead.
    fields.push_back({payload_.relocation_span, is64 ? 8u : 4u});
    load(fault);
    EXPECT_EQ(run(0x1400000), payload_.entry - as_linked);
    expect_relocated(linked, output(), fields, 0x400000);
  }
}

}  // namespace
