/*
 * Checks how SBAT pages are built, refused and diagnosed, using the kimage functions alone.
 * Expected problems are matched as substrings of the returned message, so rewording a message in
 * the implementation can break a table row here. The damage cases start from a page that
 * sbat_section built and pass an altered copy to sbat_section_problem.
 */
#include "sbat_record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "image_file.h"

namespace {

TEST(SbatRecord, TheSectionHoldsTheTwoLinesThenNuls) {
  const std::vector<uint8_t> section = kimage::sbat_section("kernel-image,2,Vendor,package,1.2,https://example.org/x");
  ASSERT_EQ(section.size(), 0x1000u);
  const std::string expected =
      std::string(kimage::sbat_format_line) + "\nkernel-image,2,Vendor,package,1.2,https://example.org/x\n";
  // Compares just the text part; the loop after it requires the rest of the page to be NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(section.data()), expected.size()), expected);
  for (size_t i = expected.size(); i < section.size(); ++i) ASSERT_EQ(section[i], 0) << i;
  EXPECT_EQ(kimage::sbat_section_problem(section), "");
  EXPECT_EQ(kimage::sbat_section_problem(kimage::sbat_section(kimage::default_sbat_image_line)), "");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(std::string(kimage::sbat_format_line).rfind("sbat,1,", 0), 0u);
}

TEST(SbatRecord, LinesThatAShimCouldMisreadAreRefused) {
  struct Case {
    const char* line;
    const char* problem;
  } cases[] = {
      {"a,1,b,c,d", "5 fields, not 6"},
      {"a,1,b,c,d,e,f", "7 fields, not 6"},
      {",1,b,c,d,e", "component name is empty"},
      {"a,0,b,c,d,e", "not a number from 1"},
      {"a,,b,c,d,e", "not a number from 1"},
      {"a,1x,b,c,d,e", "not a number from 1"},
      {"a,-1,b,c,d,e", "not a number from 1"},
      {"a,1,b,c,d,e\n", "not printable ASCII"},
      {"a,1,b\tc,c,d,e", "not printable ASCII"},
      {"a,1,b,c,d,\xc3\xa9", "not printable ASCII"},
      {"sbat,2,b,c,d,e", "\"sbat\" belongs to the format's version line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(kimage::sbat_line_problem(c.line).find(c.problem), std::string::npos)
        << kimage::sbat_line_problem(c.line);
    // The builder has to refuse what the line check reports, so both are tried on the same input.
    EXPECT_THROW(kimage::sbat_section(c.line), kimage::ImageError);
  }
  EXPECT_EQ(kimage::sbat_line_problem("a,1,,,,"), "");  // only the name and the generation are required
  // The last field alone is as long as the page. Its characters are printable and the field count
  // is right, so it is the size check that throws.
  EXPECT_THROW(kimage::sbat_section("a,1,b,c,d," + std::string(0x1000, 'u')), kimage::ImageError);
}

TEST(SbatRecord, ARefusedLineIsQuotedForTheTerminal) {
  try {
    // This literal holds real control bytes and quotes; the raw string below holds the backslash
    // forms that the message must show instead.
    kimage::sbat_section("a,1,\x1b]0;owned\x07,\"q\",d,e");
    FAIL() << "the line was taken";
  } catch (const kimage::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find(R"("a,1,\x1b]0;owned\x07,\"q\",d,e")"), std::string::npos) << e.what();
  }
}

TEST(SbatRecord, DamagedSectionsAreNamed) {
  const std::vector<uint8_t> good = kimage::sbat_section(kimage::default_sbat_image_line);
  // The length up to the first NUL is also the index of the first padding byte: text - 1 is the
  // final line feed, and a third line can be written at text.
  const size_t text = std::strlen(reinterpret_cast<const char*>(good.data()));
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so the text length is handed
    // in as an argument.
    void (*edit)(std::vector<uint8_t>&, size_t text);
    const char* problem;
  } cases[] = {
      {"short", [](auto& s, size_t) { s.resize(0x800); }, "not one page"},
      {"no NUL", [](auto& s, size_t) { std::fill(s.begin(), s.end(), uint8_t{'x'}); }, "no NUL"},
      {"bytes after the NUL", [](auto& s, size_t) { s.back() = 'x'; }, "bytes after the NUL"},
      {"last line unterminated", [](auto& s, size_t t) { s[t - 1] = 0; }, "does not end in a line feed"},
      {"third line", [](auto& s, size_t t) { std::memcpy(s.data() + t, "x,1,,,,\n", 8); }, "3 lines, not 2"},
      {"format line changed", [](auto& s, size_t) { s[5] = '2'; }, "format's version line"},
      {"image line generation",
       [](auto& s, size_t) {
         const char* line = reinterpret_cast<const char*>(s.data());
         s[std::strchr(line, '\n') - line + std::strlen("kernel-image,")] = 'z';
       },
       "image line is not sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from reaching the next.
    std::vector<uint8_t> section = good;
    c.edit(section, text);
    EXPECT_NE(kimage::sbat_section_problem(section).find(c.problem), std::string::npos)
        << kimage::sbat_section_problem(section);
  }
}

}  // namespace
