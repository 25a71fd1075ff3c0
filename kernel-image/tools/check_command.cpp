// kimage check IMAGE
#include "file_io.h"
#include "image_checker.h"
#include "image_file.h"
#include "image_kit.h"
#include "kimage_command.h"
#include "pe_header.h"

namespace kimage {
namespace {

const char check_usage[] = "usage: kimage check IMAGE\n";

// An image file holds the set-up, the protected-mode image syssize counts
// and at most a certificate table after it. What the header claims is held
// to what any image can be, and the file's size to what the header claims,
// before more than the set-up is read or anything in proportion to the
// file is allocated.
std::vector<uint8_t> read_image(const std::string& path) {
  uint64_t size = 0;
  const std::vector<uint8_t> start = read_file_start(path, head_file_offset, size);
  uint64_t limit = 0;
  try {
    limit = described_file_size(start);
  } catch (const ImageError& e) {
    throw FileError(path + ": " + e.what() + "; the file of " + std::to_string(size) + " bytes is not read");
  }
  if (size > limit)
    throw FileError(path + ": the file of " + std::to_string(size) +
                    " bytes is larger than its set-up header and certificate table describe (" + std::to_string(limit) +
                    " bytes)");
  return read_whole_file(path, limit);
}

}  // namespace

int run_check_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << check_usage;
    return 0;
  }
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    err << check_usage;
    return 2;
  }
  const std::string& path = args[0];
  std::vector<uint8_t> file;
  try {
    file = read_image(path);
  } catch (const std::exception& e) {
    err << "kimage check: " << e.what() << "\n";
    return 1;
  }
  ImageCheck check = check_image(file, builtin_image_kit());
  if (!check.problems.empty()) {
    err << "kimage check: " << path << ": " << check.problems.size() << " problem"
        << (check.problems.size() == 1 ? "" : "s") << ":\n";
    for (const std::string& p : check.problems) err << "  " << p << "\n";
    return 1;
  }
  const boot_protocol_header& h = check.header;
  out << "image " << path << ": ok\n"
      << report_line("syssize", h.syssize) << report_line("payload_offset", h.payload_offset)
      << report_line("payload_length", h.payload_length) << report_line("decompressed_length", check.inflated_length)
      << report_line("memory_footprint", check.records.constants.memory_footprint)
      << report_line("relocations_64", check.relocations64) << report_line("relocations_32", check.relocations32)
      << report_line("init_size", h.init_size) << report_line("minimal_init_size", check.minimal_init_size)
      << report_line("handover_offset", h.handover_offset) << report_line("kernel_info_offset", h.kernel_info_offset)
      << report_line("xloadflags", h.xloadflags);
  const PeHeaders pe = read_pe_headers(file);
  out << report_line("pe_entry", pe.optional.entry) << report_line("pe_image_size", pe.optional.image_size);
  const DataDirectory& certificates = pe.optional.directories[pe_certificate];
  if (certificates.size)
    out << report_line("certificate_table", certificates.address)
        << report_line("certificate_bytes", certificates.size);
  else
    out << "  not signed\n";
  return 0;
}

}  // namespace kimage
