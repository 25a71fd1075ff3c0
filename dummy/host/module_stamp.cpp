// module_stamp: the last step of building a module. Reads the compiled
// module object, finds the interfaces it imports and writes a C++ source
// holding what the loader checks: the symbol-version table (the module
// layout first, then one checksum per import, as this layer exports them)
// and the build's module information (name, version magic, source
// checksum, dependencies, trampoline and tree marks, distribution release).
//
//   module_stamp --name NAME --object OBJ --output OUT.cpp SOURCE...

#include <elf.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "elf_object.h"
#include "exported_symbols.h"

namespace {

int usage() {
  std::cerr << "usage: module_stamp --name NAME --object OBJ --output OUT.cpp SOURCE...\n";
  return 2;
}

// First 12 bytes of the SHA-256 of the sources, in upper-case hexadecimal.
// A digest call that fails ends the stamp: a module must not be stamped
// with an empty or partial checksum.
bool source_checksum(const std::vector<std::string>& sources, std::string* out) {
  constexpr unsigned int checksum_bytes = 12;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    std::cerr << "module_stamp: cannot start the source checksum\n";
    return false;
  }
  for (const std::string& path : sources) {
    std::string why;
    auto bytes = host::read_file(path, &why);
    if (!bytes) {
      std::cerr << "module_stamp: " << why << "\n";
      return false;
    }
    if (EVP_DigestUpdate(context.get(), bytes->data(), bytes->size()) != 1) {
      std::cerr << "module_stamp: cannot add " << path << " to the source checksum\n";
      return false;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < checksum_bytes) {
    std::cerr << "module_stamp: cannot finish the source checksum\n";
    return false;
  }
  char hex[3];
  out->clear();
  for (unsigned int i = 0; i < checksum_bytes; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    *out += hex;
  }
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, object_path, output;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--name" || arg == "--object" || arg == "--output") && i + 1 < argc) {
      (arg == "--name" ? name : arg == "--object" ? object_path : output) = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      sources.push_back(arg);
    } else {
      return usage();
    }
  }
  if (name.empty() || object_path.empty() || output.empty()) return usage();

  std::string why;
  auto bytes = host::read_file(object_path, &why);
  if (!bytes) {
    std::cerr << "module_stamp: " << why << "\n";
    return 1;
  }
  auto object = host::ElfObject::parse(std::move(*bytes), &why);
  if (!object) {
    std::cerr << "module_stamp: " << object_path << ": " << why << "\n";
    return 1;
  }

  std::set<std::string> imports;
  for (const host::ElfSymbol& symbol : object->symbols())
    if (symbol.shndx == SHN_UNDEF && !symbol.name.empty() && symbol.name != "_GLOBAL_OFFSET_TABLE_")
      imports.insert(symbol.name);

  std::string table =
      "    {" + std::to_string(host::module_layout_crc()) + "ul, " + quoted(host::module_layout_symbol) + "},\n";
  for (const std::string& symbol : imports) {
    const host::ExportedSymbol* exported = host::find_exported_symbol(symbol);
    if (!exported) {
      std::cerr << "module_stamp: " << object_path << ": " << symbol << " is not offered by the kernel layer\n";
      return 1;
    }
    table += "    {" + std::to_string(exported->crc) + "ul, " + quoted(symbol) + "},\n";
  }

  std::string srcversion;
  if (!source_checksum(sources, &srcversion)) return 1;
  // Built with return trampolines when its returns go through the thunk.
  bool trampolines = imports.count("__x86_return_thunk") != 0;

  std::ofstream out(output, std::ios::trunc);
  out << "// Written by module_stamp from " << object_path << ": the module's build\n"
      << "// information and the versions of the interfaces it imports.\n"
      << "#include \"host/module.h\"\n\n"
      << "MODULE_INFO(name, " << quoted(name) << ");\n"
      << "MODULE_INFO(vermagic, " << quoted(host::vermagic()) << ");\n"
      << "MODULE_INFO(srcversion, " << quoted(srcversion) << ");\n"
      << "MODULE_INFO(depends, \"\");\n"
      << (trampolines ? "MODULE_INFO(retpoline, \"Y\");\n" : "") << "MODULE_INFO(intree, \"Y\");\n"
      << "MODULE_INFO(nuboversion, " << quoted(host::distribution_release()) << ");\n\n"
      << "static const modversion_info module_versions[]\n"
      << "    __attribute__((section(\"__versions\"), used, aligned(8))) = {\n"
      << table << "};\n";
  out.close();
  if (!out) {
    std::cerr << "module_stamp: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
