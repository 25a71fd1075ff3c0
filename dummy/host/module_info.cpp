/*
 * Turns a module file's own description into a ModuleInfo and answers lookups on it.
 * read_module_info walks each section once, copies the strings out, and stops with a reason at the
 * first malformed entry. get and all scan the entries in order, while version_of relies on the
 * index filled during that walk.
 */
#include "module_info.h"

#include <cstring>

#include "module.h"

namespace host {

std::optional<std::string> ModuleInfo::get(const std::string& key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> ModuleInfo::all(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : entries)
    if (k == key) values.push_back(v);
  return values;
}

const SymbolVersion* ModuleInfo::version_of(std::string_view symbol) const {
  auto found = version_index.find(symbol);
  // The index holds positions, not pointers, so growth of the vector cannot invalidate it; the
  // returned pointer lasts only while `versions` is unchanged.
  return found != version_index.end() ? &versions[found->second] : nullptr;
}

std::optional<ModuleInfo> read_module_info(const ElfObject& object, std::string* error) {
  ModuleInfo info;
  const ElfSection* modinfo = object.find_section(".modinfo");
  if (!modinfo) {
    *error = "no module information";
    return std::nullopt;
  }
  std::span<const uint8_t> data = object.section_data(*modinfo);
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == 0) {  // padding between strings
      ++pos;
      continue;
    }
    const void* end = std::memchr(data.data() + pos, 0, data.size() - pos);
    if (!end) {
      *error = "module information not terminated";
      return std::nullopt;
    }
    std::string item(reinterpret_cast<const char*>(data.data() + pos), static_cast<const char*>(end));
    std::size_t equals = item.find('=');
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty
    // value.
    if (equals == std::string::npos || equals == 0) {
      *error = "module information entry without a key: " + item;
      return std::nullopt;
    }
    info.entries.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    pos += item.size() + 1;
  }

  if (const ElfSection* versions = object.find_section("__versions")) {
    info.has_versions = true;
    std::span<const uint8_t> table = object.section_data(*versions);
    // An empty table passes, leaving has_versions true with no entries.
    if (table.size() % sizeof(modversion_info) != 0) {
      *error = "malformed symbol-version table";
      return std::nullopt;
    }
    for (std::size_t off = 0; off < table.size(); off += sizeof(modversion_info)) {
      modversion_info entry;
      std::memcpy(&entry, table.data() + off, sizeof entry);
      // The string built from entry.name below reads up to a NUL, so one must lie within the
      // array.
      if (!std::memchr(entry.name, 0, sizeof entry.name)) {
        *error = "symbol-version entry without a terminated name";
        return std::nullopt;
      }
      info.versions.push_back({entry.crc, entry.name, versions->offset + off});
      // emplace keeps an existing key, so the first of duplicate names wins.
      info.version_index.emplace(info.versions.back().name, info.versions.size() - 1);
    }
  }
  return info;
}

}  // namespace host
