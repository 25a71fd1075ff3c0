/*
 * Writes the PE/COFF headers through which EFI firmware loads the image, and checks them in a
 * finished file. headers_for derives the headers from a PeLayout for the writer and the checker
 * alike, so a change made there reaches both. The checker goes from fixed fields to sections, then
 * to computed sizes, directories and the SBAT record, and gives up early when a later step could
 * not rely on what it reads. It collects its findings as text, whereas the writer and the reader
 * throw ImageError on a short file.
 */
#include "pe_header.h"

#include <cstdio>
#include <cstring>

#include "hex_text.h"
#include "image_file.h"
#include "sbat_record.h"

namespace kimage {
namespace {

// The structs are copied to and from the file as raw bytes, so their layout must be the format's
// own. The DOS header ends at 0x40, the COFF header (0x18) at 0x58, the optional header (0xa0) at
// 0xf8, and four section headers of 40 bytes at 0x198. Padding or a field added by mistake stops
// the build here.
static_assert(sizeof(DosHeader) == 0x40);
static_assert(sizeof(CoffHeader) == 0x18);
static_assert(sizeof(OptionalHeader64) == 0xa0);
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(PeHeaders, coff) == 0x40);
static_assert(offsetof(PeHeaders, optional) == 0x58);
// These two are written as the position in the file less 0x58, where the optional header begins.
static_assert(offsetof(OptionalHeader64, image_size) == 0x90 - 0x58);
static_assert(offsetof(OptionalHeader64, directories) == 0xc8 - 0x58);
static_assert(offsetof(PeHeaders, sections) == 0xf8);
static_assert(sizeof(PeHeaders) == 0x198);

constexpr uint32_t dos_marker = 0x818223cd;
constexpr uint16_t machine_x86_64 = 0x8664;
// Executable image, line numbers stripped, debug information stripped; the
// relocations-stripped flag stays clear.
constexpr uint16_t coff_characteristics = 0x0206;
constexpr uint16_t pe32_plus_magic = 0x20b;
constexpr uint16_t subsystem_efi_application = 10;
constexpr uint16_t dll_nx_compatible = 0x0100;
constexpr uint16_t image_version_major = 3;

constexpr uint32_t section_initialised_data = 0x00000040;
constexpr uint32_t section_code = 0x00000020;
constexpr uint32_t section_discardable = 0x02000000;
constexpr uint32_t section_execute = 0x20000000;
constexpr uint32_t section_read = 0x40000000;
constexpr uint32_t section_write = 0x80000000;

constexpr uint32_t setup_rva = 0x1000;
constexpr uint32_t setup_section_size = pe_text_start - setup_rva;

// Certificate table entries (the PE/COFF format's WIN_CERTIFICATE).
constexpr uint16_t certificate_revision_2 = 0x0200;
constexpr uint16_t certificate_pkcs_signed_data = 0x0002;
// Packed to exactly 8 bytes, since it is copied straight from the file and its size is subtracted
// from length to find the signature's body.
struct __attribute__((packed)) CertificateEntry {
  uint32_t length;  // header included; the next entry starts 8-byte aligned
  uint16_t revision;
  uint16_t type;
};

// A signature is one DER SEQUENCE that fills the entry after its header,
// up to the padding that aligns the next entry. Empty: it is.
std::string der_sequence_problem(std::span<const uint8_t> body) {
  if (body.size() < 2 || body[0] != 0x30) return "does not hold a DER SEQUENCE";
  uint64_t header = 2, length = body[1];
  // With the high bit set, the low seven bits count the length bytes that follow, most significant
  // first. For 30 82 01 0a the count is 2, the length 0x10a and the header 4 bytes, so 270 bytes
  // are stated. A count of zero is the indefinite form, which DER forbids; the limit of four keeps
  // the sum far from overflow.
  if (length & 0x80) {
    const uint64_t count = length & 0x7f;
    if (count == 0 || count > 4 || body.size() < 2 + count) return "has a DER length that cannot be read";
    length = 0;
    for (uint64_t i = 0; i < count; ++i) length = length << 8 | body[2 + i];
    header += count;
  }
  const uint64_t stated = header + length;
  if (stated > body.size()) return "has a DER SEQUENCE of " + hex(stated) + " bytes beyond its entry";
  // Up to seven bytes may be left over as alignment padding; eight or more cannot be that.
  if (body.size() - stated >= 8) return "has a DER SEQUENCE of " + hex(stated) + " bytes that does not fill its entry";
  return "";
}

SectionHeader section(const char* name, uint32_t address, uint32_t virtual_size, uint32_t raw_size,
                      uint32_t characteristics) {
  SectionHeader s{};
  // strncpy fills the rest of the field with zeros but adds no terminator to a name that fills it.
  // check_sections reads the names back as C strings, so they must stay shorter than the field.
  std::strncpy(s.name, name, sizeof s.name);
  s.virtual_size = virtual_size;
  s.virtual_address = address;
  s.raw_size = raw_size;
  // File offsets equal image addresses for every section with bytes in the file, so the checker
  // can use an address directly as an index. A section without such bytes gets offset 0.
  s.raw_offset = raw_size ? address : 0;
  s.characteristics = characteristics;
  return s;
}

// The headers a layout gives; the checker compares a file's with these.
PeHeaders headers_for(const PeLayout& layout) {
  // Fields not assigned below stay zero, among them the checksum and the data directories, so a
  // freshly written image is unsigned.
  PeHeaders h{};
  std::memcpy(h.dos.magic, "MZ", 2);
  h.dos.marker = dos_marker;
  h.dos.pe_offset = offsetof(PeHeaders, coff);

  std::memcpy(h.coff.signature, "PE\0\0", 4);
  h.coff.machine = machine_x86_64;
  h.coff.section_count = pe_section_count;
  h.coff.symbol_count = 1;
  h.coff.optional_header_size = sizeof(OptionalHeader64);
  h.coff.characteristics = coff_characteristics;

  OptionalHeader64& o = h.optional;
  o.magic = pe32_plus_magic;
  o.linker_major = 2;
  o.linker_minor = 20;
  // Everything from .text up to .data counts as code here, the .sbat section included.
  o.code_size = layout.data - pe_text_start;
  o.initialised_size = layout.image_size - layout.data;
  o.entry = layout.entry;
  o.code_base = pe_text_start;
  o.section_alignment = pe_section_alignment;
  o.file_alignment = pe_file_alignment;
  o.image_major = image_version_major;
  o.image_size = layout.image_size;
  o.headers_size = pe_headers_size;
  o.subsystem = subsystem_efi_application;
  o.dll_characteristics = dll_nx_compatible;
  o.directory_count = pe_directory_count;

  const uint32_t read_only_data = section_initialised_data | section_discardable | section_read;
  h.sections[pe_setup_section] = section(".setup", setup_rva, setup_section_size, setup_section_size, read_only_data);
  h.sections[pe_text_section] = section(".text", pe_text_start, layout.sbat - pe_text_start,
                                        layout.sbat - pe_text_start, section_code | section_execute | section_read);
  h.sections[pe_sbat_section] = section(".sbat", layout.sbat, sbat_section_size, sbat_section_size, read_only_data);
  // The virtual size runs to the end of the image while the raw size covers only the bytes in the
  // file; the loader fills the difference with zeros.
  h.sections[pe_data_section] = section(".data", layout.data, layout.image_size - layout.data, layout.data_file_size,
                                        section_initialised_data | section_read | section_write);
  return h;
}

bool aligned(uint64_t value, uint64_t alignment) { return value % alignment == 0; }

// Each check adds its findings to problems_, and the first two also return whether they added
// none. The object keeps only a view of the file, which must outlive it, and serves for one run,
// because run moves the list out.
class PeChecker {
 public:
  PeChecker(std::span<const uint8_t> file, const PeExpectations& expected) : file_(file), expected_(expected) {}

  std::vector<std::string> run() {
    // Tested first so that a short file becomes a reported problem instead of an exception from
    // read_pe_headers, and so that the filler loop can index without further tests.
    if (file_.size() < pe_filler_end) {
      problem("the file is too short for the PE headers");
      return std::move(problems_);
    }
    h_ = read_pe_headers(file_);
    image_end_ = image_bytes_end(file_);
    if (!check_fixed_fields()) return std::move(problems_);
    if (!check_sections()) return std::move(problems_);
    check_computed_fields();
    check_directories();
    check_sbat();
    return std::move(problems_);
  }

 private:
  void problem(const std::string& text) { problems_.push_back("PE: " + text); }

  // Fields every image has, whatever its size; a file that lacks them is no
  // PE image of ours, and the rest is not read.
  bool check_fixed_fields() {
    // Comparing counts makes the result speak for this method alone, whatever was found before.
    const size_t before = problems_.size();
    // A layout with plausible numbers gives the fixed fields; the sizes are
    // compared separately.
    PeHeaders want = headers_for(PeLayout{h_.optional.entry, h_.sections[pe_sbat_section].virtual_address,
                                          h_.sections[pe_data_section].virtual_address,
                                          h_.sections[pe_data_section].raw_size, h_.optional.image_size});
    if (std::memcmp(&h_.dos, &want.dos, sizeof want.dos) != 0)
      problem("the DOS header is not \"MZ\", zeros, the marker " + hex(dos_marker) + " and the PE offset 0x40");
    if (std::memcmp(&h_.coff, &want.coff, sizeof want.coff) != 0)
      problem("the COFF header is not that of an x86-64 executable with 4 sections and characteristics 0x206");
    // Everything of the optional header but the computed sizes, the entry,
    // the checksum (a signing tool may set it) and the directories.
    OptionalHeader64 have = h_.optional;
    // The entry and the image size need no such treatment: want was built from the file's own
    // values, so they already agree. Clearing the directories on both sides leaves their contents
    // to check_directories, while their count is still compared.
    have.code_size = want.optional.code_size;
    have.initialised_size = want.optional.initialised_size;
    have.checksum = 0;
    std::memset(have.directories, 0, sizeof have.directories);
    std::memset(want.optional.directories, 0, sizeof want.optional.directories);
    if (std::memcmp(&have, &want.optional, sizeof have) != 0)
      problem(
          "the optional header is not that of a PE32+ EFI application (subsystem 10, image base 0, "
          "alignments 0x1000/0x200, headers 0x1000, NX compatible, six directories)");
    for (uint64_t at = sizeof(PeHeaders); at < pe_filler_end; ++at)
      if (file_[at] != 0xff) {
        // One report is enough, so the loop ends at the first wrong byte.
        problem("the bytes from " + hex(sizeof(PeHeaders)) + " to the set-up header are not all 0xff");
        break;
      }
    return problems_.size() == before;
  }

  bool check_sections() {
    const size_t before = problems_.size();
    const SectionHeader* s = h_.sections;
    PeHeaders want =
        headers_for(PeLayout{h_.optional.entry, s[pe_sbat_section].virtual_address, s[pe_data_section].virtual_address,
                             s[pe_data_section].raw_size, h_.optional.image_size});
    // As want takes its addresses and .data's raw size from this same file, the comparison shows
    // whether the fields agree with one another: .text must be exactly as long as the distance to
    // .sbat, for instance. Whether the addresses themselves are right is tested below, and only
    // once they agree.
    for (int i = 0; i < pe_section_count; ++i)
      if (std::memcmp(&s[i], &want.sections[i], sizeof s[i]) != 0)
        problem("section " + std::to_string(i + 1) + " (" + std::string(want.sections[i].name) +
                ") is not where the file has it, or not with its size and characteristics");
    if (problems_.size() != before) return false;

    const uint32_t sbat = s[pe_sbat_section].virtual_address;
    const uint32_t data = s[pe_data_section].virtual_address;
    if (!aligned(sbat, pe_section_alignment) || sbat <= pe_text_start)
      problem(".sbat at " + hex(sbat) + " is not a page boundary after .text");
    if (data != sbat + sbat_section_size) problem(".data at " + hex(data) + " does not follow .sbat");
    if (!aligned(s[pe_data_section].raw_size, pe_file_alignment))
      problem(".data's file size " + hex(s[pe_data_section].raw_size) + " is not a multiple of 0x200");
    // The sum is made in 64 bits, so a large address and size cannot wrap round to a matching
    // value. In a signed file image_end_ is the start of the certificate table, which ties that
    // table to the end of .data.
    if (uint64_t{data} + s[pe_data_section].raw_size != image_end_)
      problem(".data's bytes end at " + hex(uint64_t{data} + s[pe_data_section].raw_size) +
              ", not at the end of the image's bytes " + hex(image_end_));
    if (s[pe_data_section].virtual_size < s[pe_data_section].raw_size)
      problem(".data's virtual size is smaller than its file size");
    return problems_.size() == before;
  }

  void check_computed_fields() {
    const OptionalHeader64& o = h_.optional;
    const uint32_t sbat = h_.sections[pe_sbat_section].virtual_address;
    const uint32_t data = h_.sections[pe_data_section].virtual_address;
    // The expected memory size counts from the start of .text, so pe_text_start is added to get an
    // image address.
    if (uint64_t{o.image_size} != pe_text_start + expected_.memory_size)
      problem("the size of the image " + hex(o.image_size) + " is not the end of its memory " +
              hex(pe_text_start + expected_.memory_size));
    if (!aligned(o.image_size, pe_section_alignment)) problem("the size of the image is not a multiple of 0x1000");
    if (o.code_size != data - pe_text_start)
      problem("the size of code " + hex(o.code_size) + " is not " + hex(data - pe_text_start));
    if (o.initialised_size != o.image_size - data)
      problem("the size of initialised data " + hex(o.initialised_size) + " is not " + hex(o.image_size - data));
    const uint64_t code = pe_text_start + expected_.code_offset;
    // The order matters: the entry's first byte is read only after the entry is known to lie below
    // image_end_, which never exceeds the file's size. The byte 0xfc is the cld instruction.
    if (o.entry < code || o.entry >= sbat)
      problem("the entry point " + hex(o.entry) + " lies outside the image's code [" + hex(code) + ", " + hex(sbat) +
              ")");
    else if (o.entry >= image_end_ || file_[o.entry] != 0xfc)
      problem("the entry point " + hex(o.entry) + " does not begin with cld");
  }

  void check_directories() {
    const DataDirectory* d = h_.optional.directories;
    for (int i = 0; i < pe_directory_count; ++i)
      if (i != pe_certificate && (d[i].address || d[i].size))
        problem("data directory " + std::to_string(i) + " is not empty (no imports, exports or relocations)");
    // In the PE format this directory's address is a file offset, not an image address, which is
    // why it can be compared with the file's size. Address and size both zero mean an unsigned
    // image, and nothing is left to check.
    const DataDirectory& table = d[pe_certificate];
    if (!table.address && !table.size) return;
    // Signed: the table follows the image's bytes, 8-byte aligned, and
    // ends the file; its entries are PKCS#7 signatures.
    if (table.address < image_end_ || !aligned(table.address, 8) ||
        uint64_t{table.address} + table.size != file_.size()) {
      problem("the certificate table [" + hex(table.address) + ", +" + hex(table.size) +
              ") does not follow the image and end the file");
      return;
    }
    uint64_t at = table.address;
    while (at < file_.size()) {
      CertificateEntry entry;
      if (file_.size() - at < sizeof entry) {
        problem("the certificate table ends inside an entry's header at " + hex(at));
        return;
      }
      std::memcpy(&entry, file_.data() + at, sizeof entry);
      // A length below 8 would make the body's size wrap in the subtraction further down, and a
      // length of zero would keep the loop in place. The upper bound keeps the body inside the
      // file.
      if (entry.length < sizeof entry || entry.length > file_.size() - at) {
        problem("the certificate at " + hex(at) + " has the length " + hex(entry.length));
        return;
      }
      if (entry.revision != certificate_revision_2 || entry.type != certificate_pkcs_signed_data) {
        problem("the certificate at " + hex(at) + " is not a revision 2 PKCS#7 signature");
        return;
      }
      const std::string der = der_sequence_problem(file_.subspan(at + sizeof entry, entry.length - sizeof entry));
      if (!der.empty()) {
        problem("the certificate at " + hex(at) + " " + der);
        return;
      }
      // Entries start on 8-byte boundaries: one of 0x5c3 bytes moves the position on by 0x5c8.
      // Rounding up the last entry may carry it past the end of the file, which simply ends the
      // loop.
      at += (uint64_t{entry.length} + 7) / 8 * 8;
    }
  }

  void check_sbat() {
    const uint32_t sbat = h_.sections[pe_sbat_section].virtual_address;
    if (uint64_t{sbat} + sbat_section_size > image_end_) return;  // named by the section checks
    std::string failure = sbat_section_problem(file_.subspan(sbat, sbat_section_size));
    if (!failure.empty()) problem(failure);
  }

  std::span<const uint8_t> file_;
  PeExpectations expected_;
  PeHeaders h_{};
  // End of the image's own bytes, before any certificate table. run sets it together with h_
  // before the first check.
  uint64_t image_end_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace

// Overwrites the start of the file up to pe_filler_end and leaves the rest alone. Any certificate
// table entry in the old headers is lost, so signing has to come afterwards.
void write_pe_headers(std::span<uint8_t> file, const PeLayout& layout) {
  if (file.size() < pe_filler_end) throw ImageError("the file is too short for the PE headers");
  PeHeaders h = headers_for(layout);
  std::memcpy(file.data() + pe_headers_offset, &h, sizeof h);
  // The filler starts at sizeof h, as does the checker's loop, so both count on the headers
  // standing at the very start of the file.
  std::memset(file.data() + sizeof h, 0xff, pe_filler_end - sizeof h);
}

// Returns a copy, so the caller needs no alignment of the file's bytes. Only the length is tested;
// the fields may hold anything.
PeHeaders read_pe_headers(std::span<const uint8_t> file) {
  if (file.size() < sizeof(PeHeaders)) throw ImageError("the file is too short for the PE headers");
  PeHeaders h;
  std::memcpy(&h, file.data() + pe_headers_offset, sizeof h);
  return h;
}

// For a file of 0x8005c8 bytes whose certificate table starts at 0x800000, the answer is 0x800000.
// Without a table, with an address beyond the file, or with a file too short for the headers, it
// is the whole length, so the result never exceeds the file's size.
uint64_t image_bytes_end(std::span<const uint8_t> file) {
  if (file.size() < sizeof(PeHeaders)) return file.size();
  const DataDirectory table = read_pe_headers(file).optional.directories[pe_certificate];
  if (table.address && table.address <= file.size()) return table.address;
  return file.size();
}

// An empty list means that no check found a problem.
std::vector<std::string> pe_face_problems(std::span<const uint8_t> file, const PeExpectations& expected) {
  return PeChecker(file, expected).run();
}

}  // namespace kimage
