/*
 * Builds the table of interfaces that modules may import, each with its address and a CRC-32 over
 * its name and type text. The table is made on the first call of exported_symbols and the index by
 * name on the first lookup, which builds the table if need be. Neither changes afterwards, so a
 * pointer that find_exported_symbol returns stays valid while the table lives. The release,
 * version magic and layout checksum are fixed values beside the table.
 */
#include "exported_symbols.h"

#include <zlib.h>

#include <map>

#include "kernel_services.h"
#include "module.h"
#include "net_device.h"
#include "per_cpu.h"
#include "rtnetlink.h"
#include "socket_buffer.h"

// Written in assembly: what the return instructions of modules built with
// return trampolines jump to.
extern "C" void __x86_return_thunk(void);

#ifndef MALVEN_MODULE_LAYOUT_CRC
#error "MALVEN_MODULE_LAYOUT_CRC (checksum of the module interface headers) must be defined"
#endif

namespace host {
namespace {

// The compiler's spelling of a type: any change of an interface's
// parameters or result changes it.
template <typename T>
constexpr std::string_view type_text() {
  // The text also holds this function's own signature, so renaming it or its namespace changes
  // every checksum.
  return __PRETTY_FUNCTION__;
}

uint32_t checksum(std::string_view name, std::string_view type) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
  // The zero byte keeps name and type apart: without it "ab" with "c" and "a" with "bc" would give
  // the same checksum.
  crc = crc32(crc, reinterpret_cast<const Bytef*>("\0"), 1);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  return static_cast<uint32_t>(crc);
}

template <typename T>
ExportedSymbol function_export(const char* name, T* function) {
  return {name, reinterpret_cast<const void*>(function), checksum(name, type_text<T>())};
}

// For an object the text holds only the name of its type: a struct whose members change keeps this
// checksum.
template <typename T>
ExportedSymbol data_export(const char* name, T* object) {
  return {name, static_cast<const void*>(object), checksum(name, type_text<T>())};
}

// The name is the argument as spelled, so a table entry's name and address always belong together.
#define EXPORT_FUNCTION(fn) function_export(#fn, &fn)
#define EXPORT_DATA(object) data_export(#object, &object)

}  // namespace

const std::vector<ExportedSymbol>& exported_symbols() {
  static const std::vector<ExportedSymbol> table = {
      EXPORT_FUNCTION(rtnl_link_register),
      EXPORT_FUNCTION(rtnl_link_unregister),
      EXPORT_FUNCTION(rtnl_lock),
      EXPORT_FUNCTION(rtnl_unlock),
      EXPORT_FUNCTION(alloc_netdev_mqs),
      EXPORT_FUNCTION(register_netdevice),
      EXPORT_FUNCTION(free_netdev),
      EXPORT_FUNCTION(ether_setup),
      EXPORT_FUNCTION(eth_mac_addr),
      EXPORT_FUNCTION(eth_validate_addr),
      EXPORT_FUNCTION(ethtool_op_get_ts_info),
      EXPORT_FUNCTION(netif_carrier_on),
      EXPORT_FUNCTION(netif_carrier_off),
      EXPORT_FUNCTION(dev_lstats_read),
      EXPORT_FUNCTION(skb_clone_tx_timestamp),
      EXPORT_FUNCTION(skb_tstamp_tx),
      EXPORT_FUNCTION(consume_skb),
      EXPORT_FUNCTION(get_random_bytes),
      EXPORT_FUNCTION(dev_addr_mod),
      EXPORT_DATA(param_ops_int),
      EXPORT_FUNCTION(cond_resched),
      EXPORT_DATA(this_cpu_off),
      EXPORT_FUNCTION(__x86_return_thunk),
  };
  return table;
}

const ExportedSymbol* find_exported_symbol(std::string_view name) {
  // Asked once per import and per version entry of every module: by name,
  // not by a walk through the table.
  static const auto* index = [] {
    auto* by_name = new std::map<std::string_view, const ExportedSymbol*>;
    // The keys are views of the names inside the table and the values point at its elements, so
    // the table must never grow or be reordered once built.
    for (const ExportedSymbol& symbol : exported_symbols()) by_name->emplace(symbol.name, &symbol);
    return by_name;
  }();
  auto found = index->find(name);
  return found != index->end() ? found->second : nullptr;
}

uint32_t module_layout_crc() { return MALVEN_MODULE_LAYOUT_CRC; }

std::string kernel_release() { return "1.0.0-malven"; }

std::string vermagic() { return kernel_release() + " SMP preempt mod_unload modversions"; }

std::string distribution_release() { return "malven-1.0.0"; }

}  // namespace host
