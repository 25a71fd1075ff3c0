#pragma once
// Binding a module object into memory: lay out its allocated sections,
// resolve its symbols, apply its relocations and protect the result (code
// read-and-execute, constants read-only). Nothing of the module runs here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_object.h"

namespace host {

class ModuleImage {
 public:
  ModuleImage(void* base, std::size_t size) : base_(base), size_(size) {}
  ~ModuleImage();
  ModuleImage(const ModuleImage&) = delete;
  ModuleImage& operator=(const ModuleImage&) = delete;

  // Where a defined symbol of the module lies, or null.
  void* symbol_address(std::string_view name) const;
  // Where a loaded section lies, or null.
  void* section_address(const std::string& name, std::size_t* size) const;
  std::size_t size() const { return size_; }
  bool contains(const void* address, std::size_t length) const;
  bool writable(const void* address, std::size_t length) const;
  bool executable(const void* address) const;

  // What the image records of each loaded section.
  struct Section {
    unsigned int index;  // in the file's section table
    std::string name;
    uintptr_t address;
    std::size_t size;
    std::size_t relocations = 0;  // entries applied to it
  };
  // The loaded sections, in the order of the file's section table.
  const std::vector<Section>& sections() const { return sections_; }

 private:
  friend std::unique_ptr<ModuleImage> bind_module(const ElfObject&, const std::function<const void*(std::string_view)>&,
                                                  std::string*);
  void* base_;
  std::size_t size_;
  uintptr_t code_end_ = 0;  // code runs from the image's start up to here
  uintptr_t writable_start_ = 0;
  uintptr_t writable_end_ = 0;
  std::vector<Section> sections_;
  // The defined global symbols by name, the first of each name.
  std::map<std::string, uintptr_t, std::less<>> symbols_;
};

// Bytes a relocation of this type writes at its place (x86-64 psABI,
// "Relocation Types": word64 for the 64-bit types, word32 for the others
// the binding applies; none for R_X86_64_NONE).
std::size_t relocation_field_width(uint32_t type);

// `resolve` gives the address of an imported symbol (null: not offered).
// Null, with a reason in *error, when the object cannot be bound.
std::unique_ptr<ModuleImage> bind_module(const ElfObject& object,
                                         const std::function<const void*(std::string_view)>& resolve,
                                         std::string* error);

}  // namespace host
