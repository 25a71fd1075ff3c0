#pragma once
// The code a module file carries, as one comparable text: every allocated
// section except the module information (".modinfo") and the symbol-version
// table ("__versions"), with its header fields and bytes; the relocations
// applied to those sections, each with the symbol it names; and the global
// symbols. Two files with the same code run alike once bound, whatever
// their build information, symbol versions or debugging information.
#include <string>

#include "elf_object.h"

namespace host {

std::string module_code(const ElfObject& object);

}  // namespace host
