#pragma once
// What the layer offers to modules: each interface by name with its
// address and checksum, the module-layout checksum and the version magic.
// A module is built against these (module_stamp writes them into it) and
// is loaded only when they still agree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ExportedSymbol {
  std::string name;
  const void* address;
  uint32_t crc;  // changes whenever the interface's type changes
};

const std::vector<ExportedSymbol>& exported_symbols();
const ExportedSymbol* find_exported_symbol(std::string_view name);

// Name of the version entry that stands for the records modules share with
// the layer, and its checksum (over the interface headers).
inline constexpr const char* module_layout_symbol = "module_layout";
uint32_t module_layout_crc();

// The layer's release and the version magic modules must carry.
std::string kernel_release();
std::string vermagic();
// The distribution's release text, recorded in modules as "nuboversion".
std::string distribution_release();

}  // namespace host
