/*
 * Builds one image from a conforming fixture kernel and checks the PE headers the builder wrote,
 * first field by field and then by loading the file the way firmware would. The remaining tests
 * work on copies of that file: they read the header structure, edit it, write it back and hand the
 * bytes to the image checker. A case passes when the checker's messages contain an expected
 * phrase. The signature tests also append a made-up certificate table, so that the checker sees a
 * file longer than the image itself.
 */
#include "pe_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "image_builder.h"
#include "image_checker.h"
#include "image_file.h"
#include "image_kit.h"
#include "kernel_fixtures.h"
#include "sbat_record.h"

namespace {

// Built on the first call and shared by the tests, so a test that edits must copy the file first.
// The ELF bytes are static too, which keeps them alive for as long as the built image.
const kimage::BuiltImage& good() {
  static const kimage::BuiltImage built = [] {
    static const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
    return kimage::build_image(kimage::Elf64File(elf), "conforming.elf", kimage::builtin_image_kit());
  }();
  return built;
}

// Returns a copy of the headers: an edit to it reaches the file only through write_headers.
kimage::PeHeaders headers(const std::vector<uint8_t>& file) { return kimage::read_pe_headers(file); }

// The header structures are packed, so their memory is the file's form and one copy from offset 0
// replaces them together. The file must hold at least sizeof h bytes.
void write_headers(std::vector<uint8_t>& file, const kimage::PeHeaders& h) { std::memcpy(file.data(), &h, sizeof h); }

// A signature as a signing tool appends it: the table after the image,
// 8-byte aligned, its directory entry filled and the checksum set.
void append_signature(std::vector<uint8_t>& file, uint16_t revision = 0x0200, uint32_t extra_length = 0) {
  // Taken before the file grows. The image's size is a multiple of 0x200, which gives the table
  // its 8-byte alignment without padding in front.
  const uint32_t table = static_cast<uint32_t>(file.size());
  const uint32_t length = 8 + 1000;
  uint8_t header[8];
  // What the entry claims as its length. With extra_length 64 it says 1072 while the bytes really
  // appended are 1008.
  const uint32_t written_length = length + extra_length;
  const uint16_t type = 2;
  std::memcpy(header, &written_length, 4);
  std::memcpy(header + 4, &revision, 2);
  std::memcpy(header + 6, &type, 2);
  file.insert(file.end(), header, header + 8);
  // The signature: one DER SEQUENCE (long-form length) filling the entry.
  const uint8_t sequence[] = {0x30, 0x82, (length - 12) >> 8, (length - 12) & 0xff};
  // The sequence's length field is 1008 - 12 = 996, stored as 0x03 0xe4: 8 bytes of entry header
  // and 4 of tag and length come before the content.
  file.insert(file.end(), sequence, sequence + sizeof sequence);
  // Fills the sequence's content and rounds the table up to 8 bytes; 1008 is already a multiple of
  // 8, so no padding results here.
  file.resize(table + (length + 7) / 8 * 8, 0x5a);
  kimage::PeHeaders h = headers(file);
  // This directory's address is a file offset, and its size runs to the end of the file as it now
  // stands, so it has to be set after the resize.
  h.optional.directories[kimage::pe_certificate] = {table, static_cast<uint32_t>(file.size() - table)};
  h.optional.checksum = 0x2425c;
  write_headers(file, h);
}

// Runs the check of the whole image, so the list can hold messages from beyond the PE headers.
std::vector<std::string> problems_of(const std::vector<uint8_t>& file) {
  return kimage::check_image(file, kimage::builtin_image_kit()).problems;
}

TEST(PeHeader, ABuiltImageIsAnEfiApplicationWhoseSectionsStandAtTheirFileOffsets) {
  const std::vector<uint8_t>& file = good().file;
  const kimage::PeHeaders h = headers(file);
  const kimage::ImageRecords r = kimage::read_records(file);

  EXPECT_EQ(std::memcmp(h.dos.magic, "MZ", 2), 0);
  EXPECT_EQ(h.dos.pe_offset, 0x40u);
  EXPECT_EQ(std::memcmp(h.coff.signature, "PE\0\0", 4), 0);
  EXPECT_EQ(h.coff.machine, 0x8664);
  EXPECT_EQ(h.coff.section_count, 4);
  EXPECT_EQ(h.coff.characteristics & 0x0001, 0) << "relocations-stripped must stay clear";
  EXPECT_EQ(h.optional.magic, 0x20b);
  EXPECT_EQ(h.optional.subsystem, 10);
  EXPECT_EQ(h.optional.image_base, 0u);
  EXPECT_EQ(h.optional.directory_count, 6u);
  // The OR is zero only when both address and size are, so this covers the certificate entry of
  // the unsigned image as well.
  for (const kimage::DataDirectory& d : h.optional.directories) EXPECT_EQ(d.address | d.size, 0u);
  // The headers take 0x40 + 24 + 160 + 160 = 0x198 bytes; the filler runs from there to the set-up
  // header.
  for (size_t at = sizeof h; at < 0x1f1; ++at) ASSERT_EQ(file[at], 0xff) << at;

  // The sections: in order, RVA = file offset, each ending where the next
  // begins, the data's bytes ending with the file and its memory with the
  // image's.
  const char* names[] = {".setup", ".text", ".sbat", ".data"};
  // Carries the expected start of the following section. It begins where the headers end and,
  // after the loop, holds the end of .data's memory, which must be the image size.
  uint32_t next = 0x1000;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    const kimage::SectionHeader& s = h.sections[i];
    // A section name fills 8 bytes and need not end in a zero, so it is copied by length first and
    // then cut at the first zero.
    EXPECT_STREQ(std::string(s.name, 8).c_str(), names[i]);
    EXPECT_EQ(s.virtual_address, next);
    EXPECT_EQ(s.raw_offset, s.virtual_address);
    EXPECT_EQ(s.virtual_address % 0x1000, 0u);
    EXPECT_EQ(s.raw_size % 0x200, 0u);
    // .data is left out because its memory goes on past its file bytes.
    if (i < 3) {
      EXPECT_EQ(s.raw_size, s.virtual_size);
    }
    next = s.virtual_address + s.virtual_size;
  }
  EXPECT_EQ(h.sections[1].virtual_address, 0x4000u);
  EXPECT_EQ(h.sections[2].virtual_size, 0x1000u);
  EXPECT_EQ(h.sections[3].raw_offset + h.sections[3].raw_size, file.size());
  EXPECT_EQ(next, h.optional.image_size);
  // The records count memory from _head, which lies 0x4000 into the image.
  EXPECT_EQ(h.optional.image_size, 0x4000 + r.memory_size);
  // The size of code spans .text and the .sbat page together, up to where .data begins.
  EXPECT_EQ(h.optional.code_size, h.sections[3].virtual_address - 0x4000);
  EXPECT_EQ(h.optional.initialised_size, h.sections[3].virtual_size);

  // The entry is pe_entry, inside the code.
  EXPECT_EQ(h.optional.entry, good().pe.entry);
  // The payload lies between _head and the first code, so an entry below this bound would point
  // into compressed data.
  EXPECT_GE(h.optional.entry, 0x4000 + r.code_offset);
  EXPECT_LT(h.optional.entry, h.sections[2].virtual_address);
  // 0xfc is the cld instruction, which the checker also demands at the entry.
  EXPECT_EQ(file[h.optional.entry], 0xfc);

  const std::vector<uint8_t> sbat = kimage::sbat_section(kimage::default_sbat_image_line);
  EXPECT_TRUE(std::equal(sbat.begin(), sbat.end(), file.begin() + h.sections[2].raw_offset));
}

// What a firmware's image loader does: headers, then each section's bytes
// at its address, zeros elsewhere. The result must be the file itself
// (the entries, the payload and the set-up header where the file has them)
// followed by zeros to the size of the image.
TEST(PeHeader, LoadingBySectionTableGivesTheFileAndZeros) {
  const std::vector<uint8_t>& file = good().file;
  const kimage::PeHeaders h = headers(file);
  std::vector<uint8_t> memory(h.optional.image_size, 0);
  std::memcpy(memory.data(), file.data(), h.optional.headers_size);
  for (const kimage::SectionHeader& s : h.sections) {
    // Widened to 64 bits so that a large offset plus size cannot wrap and slip under the limit.
    // Both limits are asserted before the copy that relies on them.
    ASSERT_LE(uint64_t{s.raw_offset} + s.raw_size, file.size());
    ASSERT_LE(uint64_t{s.virtual_address} + std::max(s.raw_size, s.virtual_size), memory.size());
    // Copies the file bytes alone; the rest of .data's virtual size keeps the zeros the buffer was
    // created with.
    std::memcpy(memory.data() + s.virtual_address, file.data() + s.raw_offset, s.raw_size);
  }
  // The comparison below reads file.size() bytes from memory, so memory must be at least that
  // long.
  ASSERT_GE(memory.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), memory.begin()));
  EXPECT_TRUE(
      std::all_of(memory.begin() + static_cast<long>(file.size()), memory.end(), [](uint8_t b) { return b == 0; }));
}

TEST(PeHeader, EachDamageToTheFaceIsNamed) {
  using Edit = std::function<void(kimage::PeHeaders&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* problem;
  } cases[] = {
      {"DOS magic", [](auto& h) { h.dos.magic[1] = 'X'; }, "DOS header"},
      {"DOS marker", [](auto& h) { h.dos.marker = 0; }, "DOS header"},
      {"machine", [](auto& h) { h.coff.machine = 0x14c; }, "COFF header"},
      {"relocations stripped", [](auto& h) { h.coff.characteristics |= 1; }, "COFF header"},
      {"PE32 instead of PE32+", [](auto& h) { h.optional.magic = 0x10b; }, "optional header"},
      {"subsystem", [](auto& h) { h.optional.subsystem = 11; }, "optional header"},
      {"image base", [](auto& h) { h.optional.image_base = 0x400000; }, "optional header"},
      {"import directory",
       [](auto& h) {
         h.optional.directories[kimage::pe_import] = {0x5000, 0x28};
       },
       "data directory 1 is not empty"},
      {"base relocations",
       [](auto& h) {
         h.optional.directories[kimage::pe_base_relocation] = {0x5000, 8};
       },
       "data directory 5 is not empty"},
      {"text address is not its file offset", [](auto& h) { h.sections[1].raw_offset += 0x200; }, "section 2 (.text)"},
      {"text shorter than the way to .sbat",
       [](auto& h) {
         // Both sizes shrink together, so they still match each other and what remains wrong is
         // the page left open before .sbat.
         h.sections[1].virtual_size -= 0x1000;
         h.sections[1].raw_size -= 0x1000;
       },
       "section 2 (.text)"},
      {"sbat name", [](auto& h) { h.sections[2].name[1] = 'S'; }, "section 3 (.sbat)"},
      {"data writable bit", [](auto& h) { h.sections[3].characteristics &= ~0x80000000u; }, "section 4 (.data)"},
      {"data file size", [](auto& h) { h.sections[3].raw_size += 0x200; }, ".data's bytes end at"},
      {"data after a gap",
       [](auto& h) {
         // Address and offset move together and the virtual size gives up the same page, so the
         // end of memory stays put and the gap after .sbat is what shows.
         h.sections[3].virtual_address += 0x1000;
         h.sections[3].raw_offset += 0x1000;
         h.sections[3].virtual_size -= 0x1000;
       },
       "does not follow .sbat"},
      {"size of image",
       [](auto& h) {
         // The two values grow together and still agree with each other; the difference shows
         // against the memory size in the records.
         h.optional.image_size += 0x1000;
         h.sections[3].virtual_size += 0x1000;
       },
       "is not the end of its memory"},
      {"size of code", [](auto& h) { h.optional.code_size -= 0x1000; }, "size of code"},
      {"entry in the payload", [](auto& h) { h.optional.entry = 0x4400; }, "outside the image's code"},
      {"entry off by one", [](auto& h) { h.optional.entry += 1; }, "does not begin with cld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = good().file;
    kimage::PeHeaders h = headers(file);
    c.edit(h);
    write_headers(file, h);
    const std::vector<std::string> problems = problems_of(file);
    ASSERT_FALSE(problems.empty());
    bool named = false;
    // One edit can upset several checks, so the phrase may stand in any of the messages, not just
    // the first.
    for (const std::string& p : problems) named |= p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << "first problem: " << problems.front();
  }

  // Bytes outside the headers.
  std::vector<uint8_t> file = good().file;
  // Offset 0x1a0 lies in the filler, past the headers' end at 0x198 and below 0x1f1.
  file[0x1a0] = 0;
  EXPECT_NE(problems_of(file).front().find("are not all 0xff"), std::string::npos) << problems_of(file).front();
  file = good().file;
  file[good().pe.sbat + 5] = '9';
  EXPECT_NE(problems_of(file).front().find("SBAT section does not begin"), std::string::npos)
      << problems_of(file).front();
}

TEST(PeHeader, ASignedImageStillPassesAndItsCertificateTableIsChecked) {
  std::vector<uint8_t> signed_file = good().file;
  append_signature(signed_file);
  const std::vector<std::string> problems = problems_of(signed_file);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // The signature does not count towards the image: its bytes end where the table begins, or at
  // the file's end when there is no table.
  EXPECT_EQ(kimage::image_bytes_end(signed_file), good().file.size());
  EXPECT_EQ(kimage::image_bytes_end(good().file), good().file.size());

  // From the image's end, bytes 0 to 7 are the entry's header, byte 8 is the DER tag and byte 10
  // the high byte of the sequence's length. Changing that byte from 0x03 turns 996 (0x03e4) into
  // 740 (0x02e4), too short, or 1252 (0x04e4), too long.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* problem;
  } cases[] = {
      {"bytes after the table", [](auto& f) { f.push_back(0); }, "does not follow the image and end the file"},
      {"table inside the image",
       [](auto& f) {
         // The table still ends the file, but it now claims the last 8 bytes of the image.
         kimage::PeHeaders h = headers(f);
         h.optional.directories[kimage::pe_certificate].address -= 8;
         h.optional.directories[kimage::pe_certificate].size += 8;
         write_headers(f, h);
       },
       "is not the protected-mode image's size"},
      {"revision 1",
       [](auto& f) {
         // Cuts off the first signature and clears its directory entry, so that the new one is
         // appended to an unsigned image.
         f.resize(good().file.size());
         kimage::PeHeaders h = headers(f);
         h.optional.directories[kimage::pe_certificate] = {};
         write_headers(f, h);
         append_signature(f, 0x0100);
       },
       "not a revision 2 PKCS#7 signature"},
      {"entry longer than the table",
       [](auto& f) {
         f.resize(good().file.size());
         kimage::PeHeaders h = headers(f);
         h.optional.directories[kimage::pe_certificate] = {};
         write_headers(f, h);
         append_signature(f, 0x0200, 64);
       },
       "has the length"},
      {"no DER sequence", [](auto& f) { f[good().file.size() + 8] = 0x31; }, "does not hold a DER SEQUENCE"},
      {"DER sequence shorter than its entry", [](auto& f) { f[good().file.size() + 10] = 0x02; },
       "does not fill its entry"},
      {"DER sequence longer than its entry", [](auto& f) { f[good().file.size() + 10] = 0x04; }, "beyond its entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = signed_file;
    c.edit(file);
    const std::vector<std::string> found = problems_of(file);
    ASSERT_FALSE(found.empty());
    bool named = false;
    for (const std::string& p : found) named |= p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << "first problem: " << found.front();
  }
}

}  // namespace
