// kimage build --kernel ELF --output IMAGE
#include "file_io.h"
#include "image_builder.h"
#include "image_file.h"
#include "image_linker.h"
#include "kimage_command.h"

namespace kimage {
namespace {

const char build_usage[] =
    "usage: kimage build --kernel ELF --output IMAGE [--sbat LINE]\n"
    "  --sbat LINE  the image's line of the SBAT record (six comma-separated fields:\n"
    "               component, generation, vendor, package, version, URL)\n";

}  // namespace

// Vets the kernel, builds the image in memory, writes it, then prints the report. Returns 0 on
// success or help, 2 for a usage mistake and 1 when the kernel is refused or building or writing
// fails.
int run_build_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string kernel, output, sbat_line = default_sbat_image_line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << build_usage;
      return 0;
    }
    // A value is taken as it stands, even if it begins with a dash; an option that comes last has
    // none and falls through to the error. When an option is repeated, its last value wins.
    if ((a == "--kernel" || a == "--output" || a == "--sbat") && i + 1 < args.size()) {
      (a == "--kernel" ? kernel : a == "--output" ? output : sbat_line) = args[++i];
      continue;
    }
    err << "kimage build: unexpected argument '" << a << "'\n" << build_usage;
    return 2;
  }
  if (kernel.empty() || output.empty()) {
    err << build_usage;
    return 2;
  }

  BuiltImage image;
  try {
    std::vector<uint8_t> bytes = read_whole_file(kernel);
    try {
      // The plan is dropped: this pass only brings out a KernelRejected early, so that it is
      // reported with the kernel's path.
      Elf64File elf(bytes);
      plan_payload(elf);
    } catch (const KernelRejected& e) {
      err << "kimage build: " << kernel << ": refused: " << e.what() << "\n";
      return 1;
    }
    // The ELF view only refers to bytes, so the vector has to live until the image is built.
    image = build_image(Elf64File(bytes), kernel, builtin_image_kit(), sbat_line);
    // Naming the kernel as an input makes the writer refuse an output path that is the same file.
    write_file_atomically(output, image.file, {kernel});
  } catch (const std::exception& e) {
    err << "kimage build: " << e.what() << "\n";
    return 1;
  }

  // Reached only once the output is in place, so a report means the image was written.
  out << "image " << output << " from " << kernel << "\n"
      << report_line("file_size", image.file.size()) << report_line("payload_offset", image.payload_offset)
      << report_line("payload_length", image.payload_length)
      << report_line("decompressed_length", image.plan.inflated.size())
      << report_line("memory_footprint", image.plan.layout.memory_footprint)
      << report_line("code_offset", image.window.code_offset)
      << report_line("image_memory_size", image.window.memory_size) << report_line("inflate_lead", image.profile.lead)
      << report_line("write_extent", image.needs.write_extent) << report_line("output_size", image.needs.output_size)
      << report_line("init_size", image.init_size) << report_line("handover_offset", image.handover_offset)
      << report_line("kernel_info_offset", image.kernel_info_offset) << report_line("xloadflags", image.xloadflags)
      << report_line("pe_entry", image.pe.entry) << report_line("pe_sbat", image.pe.sbat)
      << report_line("pe_data", image.pe.data) << report_line("pe_image_size", image.pe.image_size);
  if (image.handover_reserved)
    out << "  the EFI hand-over entry is not in the image: xloadflags does not announce it\n";
  out << "  linked at two bases with identical bytes, no run-time relocations; check passed\n";
  return 0;
}

}  // namespace kimage
