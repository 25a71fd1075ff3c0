// kimage payload --kernel ELF --output FILE
#include "file_io.h"
#include "kimage_command.h"
#include "payload_builder.h"

namespace kimage {
namespace {

const char payload_usage[] = "usage: kimage payload --kernel ELF --output FILE\n";

}  // namespace

// Builds the whole payload in memory before anything is written, so a refused kernel never reaches
// the output path. The report comes last and appears only if the write did not throw.
int run_payload_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string kernel, output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << payload_usage;
      return 0;
    }
    // An option that ends the line has no value and falls through to the error below. The next
    // argument is taken as the value whatever it looks like, and a repeated option replaces the
    // earlier value.
    if ((a == "--kernel" || a == "--output") && i + 1 < args.size()) {
      (a == "--kernel" ? kernel : output) = args[++i];
      continue;
    }
    err << "kimage payload: unexpected argument '" << a << "'\n" << payload_usage;
    return 2;
  }
  // An option given an empty string counts as missing.
  if (kernel.empty() || output.empty()) {
    err << payload_usage;
    return 2;
  }

  // Declared outside the try block because the report after it reads the plan and the member's
  // size.
  Payload payload;
  try {
    std::vector<uint8_t> bytes = read_whole_file(kernel);
    // The inner handler separates a kernel that breaks the conventions, reported with its path and
    // the word refused, from other failures such as a file that cannot be read, which go to the
    // outer handler. Both end with status 1.
    try {
      payload = build_payload(Elf64File(bytes));
    } catch (const KernelRejected& e) {
      err << "kimage payload: " << kernel << ": refused: " << e.what() << "\n";
      return 1;
    }
    write_file_atomically(output, payload.member, {kernel});
  } catch (const std::exception& e) {
    err << "kimage payload: " << e.what() << "\n";
    return 1;
  }

  const PayloadPlan& p = payload.plan;
  out << "payload " << output << " from " << kernel << "\n"
      << report_line("compressed_length", payload.member.size())
      << report_line("decompressed_length", p.inflated.size()) << report_line("elf_length", p.elf_length)
      << report_line("relocation_table", p.table_length) << report_line("memory_footprint", p.layout.memory_footprint)
      << report_line("output_size", p.output_size) << report_line("relocation_span", p.layout.relocation_span)
      << report_line("relocations_64", p.relocations.fields64.size())
      << report_line("relocations_32", p.relocations.fields32.size())
      << report_line("skipped_pc_relative", p.relocations.skipped_pc_relative)
      << report_line("skipped_absolute", p.relocations.skipped_absolute)
      << report_line("entry_offset", p.layout.entry_offset)
      << report_line("protect_head_size", p.layout.protect_head_size)
      << report_line("protect_tail_offset", p.layout.protect_tail_offset)
      << report_line("protect_tail_size", p.layout.protect_tail_size);
  return 0;
}

}  // namespace kimage
