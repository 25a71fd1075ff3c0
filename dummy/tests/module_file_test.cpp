// The built dummy module as a file: the information it carries, and how the
// loader refuses copies whose version magic or symbol versions no longer
// match the layer, before anything of them is bound or run.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>

#include "dummy_fixture.h"
#include "host/elf_object.h"
#include "host/error_numbers.h"
#include "host/exported_symbols.h"
#include "host/kernel_log.h"
#include "host/link_registry.h"
#include "host/module.h"
#include "host/module_info.h"
#include "module_patch.h"

namespace dummy_test {
namespace {

// Reads the module afresh on each call, so a test can damage its copy without affecting another. A
// failed read is recorded with EXPECT, which does not end the test, and the caller then gets an
// empty vector.
std::vector<uint8_t> module_bytes() {
  std::string why;
  auto bytes = host::read_file(module_file, &why);
  EXPECT_TRUE(bytes.has_value()) << why;
  return bytes.value_or(std::vector<uint8_t>{});
}

host::ModuleInfo info_of(const std::vector<uint8_t>& bytes) {
  std::string why;
  auto object = host::ElfObject::parse(bytes, &why);
  EXPECT_TRUE(object.has_value()) << why;
  auto info = host::read_module_info(*object, &why);
  EXPECT_TRUE(info.has_value()) << why;
  return *info;
}

TEST(DummyModuleFile, CarriesItsModuleInformation) {
  host::ModuleInfo info = info_of(module_bytes());
  // The value is a std::string, not a pointer like the key, because two of the expected values are
  // produced at run time by host::vermagic() and host::distribution_release().
  struct Entry {
    const char* key;
    std::string value;
  };
  for (const Entry& e : {Entry{"name", "dummy"}, Entry{"license", "GPL"},
                         Entry{"description", "Dummy netdevice driver which discards all packets sent to it"},
                         Entry{"alias", "rtnl-link-dummy"}, Entry{"parmtype", "numdummies:int"},
                         Entry{"parm", "numdummies:Number of dummy pseudo devices"}, Entry{"depends", ""},
                         Entry{"intree", "Y"}, Entry{"retpoline", "Y"}, Entry{"vermagic", host::vermagic()},
                         Entry{"nuboversion", host::distribution_release()}}) {
    // The whole list of values for the key is compared with a list of exactly one, so a key that
    // is missing fails here, and so does one that the module carries twice.
    EXPECT_EQ(info.all(e.key), std::vector<std::string>{e.value}) << e.key;
  }
  // Only the flags are pinned down. The leading space requires them to follow another field, and
  // the text before them is left open.
  EXPECT_NE(host::vermagic().find(" SMP preempt mod_unload modversions"), std::string::npos);
  std::string srcversion = info.get("srcversion").value_or("");
  EXPECT_EQ(srcversion.size(), 24u);
  // std::all_of is true for an empty range, so the length check before it is what rejects a
  // srcversion without characters. Hex digits count in upper case only: 'A' to 'F' pass, 'a' to
  // 'f' do not.
  EXPECT_TRUE(std::all_of(srcversion.begin(), srcversion.end(),
                          [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }));
}

TEST(DummyModuleFile, VersionsTheModuleLayoutAndEveryImport) {
  host::ModuleInfo info = info_of(module_bytes());
  // These two are ASSERTs because the lines below index versions[0], which must not happen on an
  // empty table.
  ASSERT_TRUE(info.has_versions);
  ASSERT_FALSE(info.versions.empty());
  // The first entry of the table must be the one for the module layout. It is checked against
  // module_layout_crc() and not looked up among the exported symbols, which is why the loop below
  // starts at 1.
  EXPECT_EQ(info.versions[0].name, host::module_layout_symbol);
  EXPECT_EQ(info.versions[0].crc, host::module_layout_crc());

  std::set<std::string> imports;
  for (std::size_t i = 1; i < info.versions.size(); ++i) {
    const host::SymbolVersion& v = info.versions[i];
    // The name goes into a set, so the comparison at the end does not depend on the order in which
    // the table lists the imports.
    imports.insert(v.name);
    const host::ExportedSymbol* exported = host::find_exported_symbol(v.name);
    // This has to stop the test and not just record a failure, since the next line reads the
    // checksum through the pointer.
    ASSERT_NE(exported, nullptr) << v.name;
    EXPECT_EQ(v.crc, exported->crc) << v.name;
  }
  // The exact set of versioned names, leaving out the layout entry. Change it together with the
  // module: a new import fails the comparison just as a dropped one does. Data such as
  // this_cpu_off is versioned in the same way as functions.
  const std::set<std::string> expected = {"rtnl_link_register",
                                          "rtnl_link_unregister",
                                          "rtnl_lock",
                                          "rtnl_unlock",
                                          "alloc_netdev_mqs",
                                          "register_netdevice",
                                          "free_netdev",
                                          "ether_setup",
                                          "eth_mac_addr",
                                          "eth_validate_addr",
                                          "ethtool_op_get_ts_info",
                                          "netif_carrier_on",
                                          "netif_carrier_off",
                                          "dev_lstats_read",
                                          "skb_clone_tx_timestamp",
                                          "skb_tstamp_tx",
                                          "consume_skb",
                                          "get_random_bytes",
                                          "dev_addr_mod",
                                          "param_ops_int",
                                          "cond_resched",
                                          "this_cpu_off",
                                          "__x86_return_thunk"};
  EXPECT_EQ(imports, expected);
}

// Gives the file offset of the first match, searching from the start of the file. The text passed
// in must therefore be distinctive enough that no earlier bytes match it, or a patch built on the
// offset would change the wrong place.
std::size_t find_in(const std::vector<uint8_t>& bytes, const std::string& text) {
  auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  EXPECT_NE(it, bytes.end()) << text;
  return static_cast<std::size_t>(it - bytes.begin());
}

// The symbol is captured by value because the patch runs later, inside the test, when the argument
// given here no longer exists.
Patch flip_crc(const std::string& symbol) {
  return [symbol](auto& bytes, const auto&, const host::ModuleInfo& info) {
    const host::SymbolVersion* v = info.version_of(symbol);
    ASSERT_NE(v, nullptr) << symbol;
    // The checksum lies at the start of the version entry. Flipping one bit gives a different
    // value whatever the checksum was, whereas storing a constant could happen to leave it
    // unchanged.
    bytes[v->file_offset] ^= 0x01;
  };
}

Patch rename_version(const std::string& symbol) {
  return [symbol](auto& bytes, const auto&, const host::ModuleInfo& info) {
    const host::SymbolVersion* v = info.version_of(symbol);
    ASSERT_NE(v, nullptr) << symbol;
    // The name starts 8 bytes into the entry, after the checksum. Replacing its first letter turns
    // rtnl_lock into Xtnl_lock, so a search for the real name finds no version, while the length
    // and every other offset stay as they were.
    bytes[v->file_offset + 8] = 'X';
  };
}

// The import renamed in the symbol table and in the version table alike.
Patch rename_import(const std::string& symbol) {
  return [symbol](auto& bytes, const host::ElfObject& object, const host::ModuleInfo& info) {
    // The name is changed through the symbol's own name offset, and not by searching for the text,
    // because the same text also stands in the version table. consume_skb becomes Xonsume_skb, the
    // name the refusal then reports.
    for (const host::ElfSymbol& s : object.symbols())
      if (s.name == symbol) bytes[s.name_offset] = 'X';
    // The version entry gets the same new first letter, so the two tables still agree and the copy
    // is refused for the unknown symbol and not for a missing version. The entry is found by its
    // old name, since info was read before any byte changed.
    rename_version(symbol)(bytes, object, info);
  };
}

Patch rename_section(const std::string& name) {
  return [name](auto& bytes, const auto&, const auto&) {
    // The terminating zero is part of the search, so a longer string that merely begins with this
    // name does not match.
    std::size_t at = find_in(bytes, std::string(name) + '\0');
    // The last letter is replaced and the zero after it stays: .modinfo becomes .modinfX, and
    // __versions becomes __versionX. The section keeps its header and contents but can no longer
    // be found by name.
    bytes[at + name.size() - 1] = 'X';
  };
}

// One damaged copy and the refusal it must meet. The text in what also becomes the test's name, so
// it has to be unique within the suite and consist of letters, digits and underscores.
struct RefusalCase {
  const char* what;
  Patch patch;
  // A negative error number, expected alike from the check on its own and from a full load.
  int error;
  // Only a part of the expected message, looked for anywhere in the real one. Cases can so leave
  // out details that depend on the build, such as the offset in front of "lies outside section
  // .text".
  std::string message;
};

class DummyRefusalTest : public DummyTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DummyRefusalTest, RefusesTheCopyBeforeBindingAnything) {
  const std::vector<uint8_t> bytes = patched(module_bytes(), GetParam().patch);
  std::string why;
  // The check is run by itself first, so that a difference between it and the load below shows up
  // as a failure of one of the two.
  EXPECT_EQ(host::check_module_image(bytes, "patched", false, &why), GetParam().error) << why;

  std::string message;
  EXPECT_EQ(host::load_module_image(bytes, "numdummies=2", "patched", &message), GetParam().error) << message;
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
  // The module never ran: no kind, no devices, not loaded.
  EXPECT_EQ(host::loaded_modules(), std::vector<std::string>{});
  EXPECT_FALSE(host::link_kind_registered("dummy"));
  EXPECT_EQ(host::device_names(), std::vector<std::string>{});
  std::vector<std::string> log = host::kernel_log();
  // back() needs a log that is not empty, hence the ASSERT. Only the last line is compared, and it
  // must be the complete message the caller got; earlier lines are left unchecked.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), message);
}

// Messages start with "patched", the name passed in, when the file's structure or its module
// information is at fault, and with "dummy" for the later checks. An unequal or missing import
// version gives -EINVAL, an unknown import -ENOENT, and the rest -ENOEXEC, including a missing
// version for module_layout. In the first case "vermagic=" is 9 characters long, so +9 is the
// first character of the value, and flipping bit 0x04 turns '1' (0x31) into '5' (0x35).
INSTANTIATE_TEST_SUITE_P(
    Patches, DummyRefusalTest,
    ::testing::Values(
        RefusalCase{"other_version_magic",
                    [](auto& bytes, const auto&, const auto&) { bytes[find_in(bytes, "vermagic=") + 9] ^= 0x04; },
                    -ENOEXEC,
                    "dummy: version magic '5.0.0-malven SMP preempt mod_unload modversions' should be '" +
                        host::vermagic() + "'"},
        RefusalCase{"import_checksum", flip_crc("consume_skb"), -EINVAL,
                    "dummy: disagrees about version of symbol consume_skb"},
        RefusalCase{"data_import_checksum", flip_crc("this_cpu_off"), -EINVAL,
                    "dummy: disagrees about version of symbol this_cpu_off"},
        RefusalCase{"layout_checksum", flip_crc("module_layout"), -EINVAL,
                    "dummy: disagrees about version of symbol module_layout"},
        RefusalCase{"import_without_version", rename_version("rtnl_lock"), -EINVAL,
                    "dummy: no symbol version for rtnl_lock"},
        RefusalCase{"layout_without_version", rename_version("module_layout"), -ENOEXEC,
                    "dummy: no symbol version for module_layout"},
        RefusalCase{"unknown_import", rename_import("consume_skb"), -ENOENT, "dummy: Unknown symbol Xonsume_skb"},
        RefusalCase{"no_module_information", rename_section(".modinfo"), -ENOEXEC, "patched: no module information"},
        RefusalCase{"no_version_table", rename_section("__versions"), -ENOEXEC, "dummy: no symbol-version table"},
        RefusalCase{"truncated", [](auto& bytes, const auto&, const auto&) { bytes.resize(bytes.size() / 2); },
                    -ENOEXEC, "patched: not a loadable module: "},
        // Loaded, no init run, and then never unloadable: refused now.
        RefusalCase{"code_not_allocated",
                    section_header(".text", [](auto& s, const auto&) { s.sh_flags &= ~SHF_ALLOC; }), -ENOEXEC,
                    "patched: not a loadable module: section .text is not allocated"},
        // The code taken from other bytes of the file (here those of the
        // first other section) ran as code.
        RefusalCase{"code_from_other_bytes",
                    section_header(".text",
                                   [](auto& s, const host::ElfObject& object) {
                                     // Starts at the largest value, so that the first section that
                                     // qualifies replaces it and std::min then keeps the lowest
                                     // offset.
                                     uint64_t first = ~uint64_t{0};
                                     // Sections of type SHT_NOBITS take up no bytes in the file
                                     // and empty ones cover none, so neither could give the
                                     // overlap this case needs.
                                     for (const host::ElfSection& other : object.sections())
                                       if (other.name != ".text" && other.type != SHT_NOBITS && other.size > 0)
                                         first = std::min(first, other.offset);
                                     // Only the offset moves and the size stays, so .text now
                                     // claims file bytes that belong to another section as well.
                                     s.sh_offset = first;
                                   }),
                    -ENOEXEC, "patched: not a loadable module: sections overlap in the file"},
        RefusalCase{"not_elf", [](auto& bytes, const auto&, const auto&) { bytes[1] = 'X'; }, -ENOEXEC,
                    "patched: not a loadable module: not an ELF file"},
        // Each of the next edits once gave a copy that every check passed:
        // the init then ran over zeroed or unrelocated code (a crash of the
        // whole process), or the copy loaded without its code and could
        // never be unloaded.
        RefusalCase{"code_of_no_type", section_header(".text", [](auto& s, const auto&) { s.sh_type = SHT_NULL; }),
                    -ENOEXEC, "patched: not a loadable module: section .text of type 0 cannot be loaded"},
        RefusalCase{"code_without_bytes", section_header(".text", [](auto& s, const auto&) { s.sh_type = SHT_NOBITS; }),
                    -ENOEXEC, "patched: not a loadable module: section .text must hold its bytes in the file (type 8)"},
        RefusalCase{"code_empty", section_header(".text", [](auto& s, const auto&) { s.sh_size = 0; }), -ENOEXEC,
                    "lies outside its section .text"},
        RefusalCase{"code_relocations_empty", section_header(".rela.text", [](auto& s, const auto&) { s.sh_size = 0; }),
                    -ENOEXEC, "patched: not a loadable module: relocation section .rela.text holds no relocations"},
        RefusalCase{"code_relocations_without_bytes",
                    section_header(".rela.text", [](auto& s, const auto&) { s.sh_type = SHT_NOBITS; }), -ENOEXEC,
                    "patched: not a loadable module: section .rela.text is named for relocations but is of type 8"},
        // The code's relocations said to apply to a section that is not
        // loaded: they were skipped.
        RefusalCase{
            "code_relocations_for_another_section",
            section_header(".rela.text",
                           [](auto& s, const host::ElfObject& object) { s.sh_info = index_of(object, ".comment"); }),
            -ENOEXEC, "patched: not a loadable module: relocation section .rela.text applies to section .comment"},
        RefusalCase{
            "relocation_past_its_section",
            relocation(
                ".rela.text", [](const auto&, const auto&) { return true; },
                [](Elf64_Rela& r, const host::ElfObject& object) { r.r_offset = object.find_section(".text")->size; }),
            -ENOEXEC, "lies outside section .text"},
        // A device operation pointing into a section that is not loaded
        // (it was given the address 0 plus the addend).
        RefusalCase{"relocation_against_what_is_not_loaded",
                    relocation(".rela.data.rel.ro", against_code,
                               [](Elf64_Rela& r, const host::ElfObject& object) {
                                 // r_info packs the symbol index and the relocation type together.
                                 // The type is carried over, so the section the symbol stands for
                                 // is the only thing wrong with the entry.
                                 r.r_info = ELF64_R_INFO(section_symbol(object, ".comment"), ELF64_R_TYPE(r.r_info));
                               }),
                    -ENOEXEC,
                    "patched: not a loadable module: relocation in .data.rel.ro against .comment, which is not loaded"},
        RefusalCase{"init_at_the_end_of_the_code",
                    symbol("init_module",
                           [](Elf64_Sym& s, const host::ElfObject& object) {
                             // In a relocatable file a symbol's value is an offset into its
                             // section, so the section's size is the first offset past its last
                             // byte.
                             s.st_value = object.find_section(".text")->size;
                             // With size 0 the symbol does not reach beyond the section's end, so
                             // the refusal rests on where it starts. The symbol keeps its type
                             // here; the padding case further down drops it and is refused with a
                             // different message.
                             s.st_size = 0;
                           }),
                    -ENOEXEC, "patched: not a loadable module: symbol init_module lies outside its section .text"},
        RefusalCase{"init_absolute",
                    symbol("init_module",
                           [](Elf64_Sym& s, const auto&) {
                             s.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
                             // SHN_ABS makes the value a plain number that belongs to no section.
                             // The file is still well formed with such a symbol, and the refusal
                             // comes from the rule that an entry point must lie in the module's
                             // code.
                             s.st_shndx = SHN_ABS;
                           }),
                    -ENOEXEC, "dummy: entry point init_module lies outside the module's code"},
        RefusalCase{"cleanup_in_data",
                    symbol("cleanup_module",
                           [](Elf64_Sym& s, const host::ElfObject& object) {
                             // Binding and type share this one byte, so both are written: still
                             // global, but no longer marked as a function.
                             s.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
                             s.st_shndx = static_cast<uint16_t>(index_of(object, ".data"));
                             // Offset 0 is a valid place in .data, which is loaded. That leaves
                             // the section being data and not code as the reason for the refusal.
                             s.st_value = 0;
                             s.st_size = 0;
                           }),
                    -ENOEXEC, "dummy: entry point cleanup_module lies outside the module's code"},
        RefusalCase{"data_without_bytes", section_header(".data", [](auto& s, const auto&) { s.sh_type = SHT_NOBITS; }),
                    -ENOEXEC, "patched: not a loadable module: section .data must hold its bytes in the file (type 8)"},
        RefusalCase{"zeroed_data_not_writable",
                    section_header(".bss", [](auto& s, const auto&) { s.sh_flags &= ~uint64_t{SHF_WRITE}; }), -ENOEXEC,
                    "patched: not a loadable module: section .bss is not writable"}),
    [](const auto& info) { return std::string(info.param.what); });

// The code's size rounded up to where the binding puts its first jump stub.
uint64_t code_end_at_stubs(const host::ElfObject& object) { return (object.find_section(".text")->size + 15) & ~15ull; }

// Both entry points moved to `offset` of the section `section` (by
// default the code), as symbols without a type or size.
Patch entry_points_at(std::function<uint64_t(const host::ElfObject&)> offset, std::string section = ".text") {
  // One change serves both entry points, so they end up at the same offset of the same section.
  // The offset is passed as a function because it depends on the parsed file, which is known only
  // when the patch runs.
  auto move = [offset, section](Elf64_Sym& s, const host::ElfObject& object) {
    // The binding is kept, since the loader refuses values it does not know, as the last case of
    // the suite below shows. The type is dropped so that the symbol no longer claims to be a
    // function.
    s.st_info = ELF64_ST_INFO(ELF64_ST_BIND(s.st_info), STT_NOTYPE);
    s.st_shndx = static_cast<uint16_t>(index_of(object, section));
    // The object was parsed before any patch ran, so this sees the original size of .text even
    // when code_up_to_the_stubs() has already changed the header in the bytes.
    s.st_value = offset(object);
    s.st_size = 0;
  };
  // Both symbols have to move. In the cases below the refusal names cleanup_module, although
  // init_module lies at the same place.
  return all_of({symbol("init_module", move), symbol("cleanup_module", move)});
}

// The code grown to end where the first jump stub starts.
Patch code_up_to_the_stubs() {
  // Rounds the size up to a multiple of 16: a size of 700 gives (700 + 15) & ~15 = 704, and a size
  // of 704 stays 704. Growing the section to that point closes the gap, so that its end and the
  // first stub share one offset.
  return section_header(".text", [](auto& s, const host::ElfObject& object) { s.sh_size = code_end_at_stubs(object); });
}

// Like RefusalCase but without an error number, because every case of this suite expects -ENOEXEC.
struct LoadRefusalCase {
  const char* what;
  Patch patch;
  // The parameter text handed to the load. It matters most in the cases that redirect where
  // numdummies is stored, where giving the parameter is what would cause the write.
  std::string params;
  // The complete message, compared for equality and not searched for as in RefusalCase.
  std::string message;
};

class DummyLoadRefusalTest : public DummyTest, public ::testing::WithParamInterface<LoadRefusalCase> {};

// Copies that the checks once let through, each of which then ran
// something other than its code (the padding or a jump stub after it, the
// address 0), loaded without its code, wrote a parameter over its own
// record, or had relocations overwrite each other.
TEST_P(DummyLoadRefusalTest, RefusesTheCopyWithoutRunningAnyOfIt) {
  const std::vector<uint8_t> bytes = patched(module_bytes(), GetParam().patch);
  std::string why;
  // Unlike the suite above, this one passes true as the third argument, as the fuzz test does when
  // it asks for a bound image.
  EXPECT_EQ(host::check_module_image(bytes, "patched", true, &why), -ENOEXEC);
  EXPECT_EQ(why, GetParam().message);

  // Empties the log after the check and before the load, so that the last line of the test can
  // require the refusal to be the only thing the load has logged.
  host::clear_kernel_log();
  std::string message;
  EXPECT_EQ(host::load_module_image(bytes, GetParam().params, "patched", &message), -ENOEXEC);
  EXPECT_EQ(message, GetParam().message);
  // Together with the next two checks this shows that init left no trace: no module listed, no
  // link kind registered and no device created, although most cases ask for devices.
  EXPECT_EQ(host::loaded_modules(), std::vector<std::string>{});
  EXPECT_FALSE(host::link_kind_registered("dummy"));
  EXPECT_EQ(host::device_names(), std::vector<std::string>{});
  EXPECT_EQ(host::kernel_log(), std::vector<std::string>{message});
}

// The offsets in these messages come from the built module and may shift when its code or compiler
// changes. At 690 lies the 4-byte field of a call, bytes 690 to 693; the next call has its opcode
// at 694 and its field at 695. Widened to 8 bytes the first write covers 690 to 697 and runs into
// the second. The entry for eth_mac_addr belongs at 80, and 8 less puts it at 72, which another
// relocation already fills.
INSTANTIATE_TEST_SUITE_P(
    Patches, DummyLoadRefusalTest,
    ::testing::Values(
        // Init ran the first jump stub: the return trampoline (no device,
        // init never ran), or with the first two call sites swapped,
        // free_netdev on a stray pointer.
        LoadRefusalCase{"entry_points_on_the_first_stub",
                        all_of({code_up_to_the_stubs(), entry_points_at(code_end_at_stubs)}), "numdummies=2",
                        "dummy: entry point cleanup_module lies at the end of section .text"},
        LoadRefusalCase{"entry_points_on_a_free_netdev_stub",
                        all_of({code_up_to_the_stubs(), entry_points_at(code_end_at_stubs),
                                swap_relocations(".rela.text", against("__x86_return_thunk"), against("free_netdev"))}),
                        "numdummies=2", "dummy: entry point cleanup_module lies at the end of section .text"},
        // Init ran the zeros between the code and the stubs.
        LoadRefusalCase{"entry_points_on_the_padding", entry_points_at([](const host::ElfObject& object) {
                          // The size is used without rounding and .text is not grown, so the entry
                          // points fall just behind the code. With a size of 700 that is offset
                          // 700, four bytes before stubs that start at 704.
                          return object.find_section(".text")->size;
                        }),
                        "numdummies=2", "dummy: entry point cleanup_module lies at the end of section .text"},
        // Loaded without running init, then never unloadable (-EBUSY).
        LoadRefusalCase{"entry_points_in_an_empty_section",
                        all_of({section_header(".note.GNU-stack",
                                               [](auto& s, const auto&) { s.sh_flags = SHF_ALLOC | SHF_EXECINSTR; }),
                                entry_points_at([](const auto&) { return 0; }, ".note.GNU-stack")}),
                        "numdummies=2", "dummy: entry point cleanup_module has no place in the image"},
        // The first value was written over the record's operations, and
        // the second set called through them; or over its name.
        LoadRefusalCase{"parameter_over_its_operations", parameter_into_its_record(offsetof(kernel_param, ops)),
                        "numdummies=4096 numdummies=1",
                        "dummy: parameter 'numdummies' would be written into section __param"},
        LoadRefusalCase{"parameter_over_its_name", parameter_into_its_record(offsetof(kernel_param, name)),
                        "numdummies=5", "dummy: parameter 'numdummies' would be written into section __param"},
        // The device operations pointed at 0 plus their offsets.
        LoadRefusalCase{"code_section_symbol_undefined",
                        section_symbol_entry(".text", [](Elf64_Sym& s, const auto&) { s.st_shndx = SHN_UNDEF; }),
                        "numdummies=2",
                        "patched: not a loadable module: relocation in .data.rel.local at offset 16 against symbol 1, "
                        "which is undefined and has no name"},
        LoadRefusalCase{
            "relocation_against_symbol_zero",
            relocation(".rela.data.rel.ro", against_code,
                       [](Elf64_Rela& r, const auto&) { r.r_info = ELF64_R_INFO(0, ELF64_R_TYPE(r.r_info)); }),
            "numdummies=2",
            "patched: not a loadable module: relocation in .data.rel.ro at offset 32 against symbol 0, "
            "which is undefined and has no name"},
        // An 8-byte address written over a call field and the next call;
        // two addresses written at one place (and none at the other).
        LoadRefusalCase{
            "call_field_widened",
            relocation(".rela.text", against("free_netdev"),
                       [](Elf64_Rela& r, const auto&) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_64); }),
            "numdummies=2", "dummy: relocations at offsets 690 and 695 of .text write over each other"},
        LoadRefusalCase{"two_relocations_at_one_place",
                        relocation(".rela.data.rel.ro", against("eth_mac_addr"),
                                   [](Elf64_Rela& r, const auto&) { r.r_offset -= 8; }),
                        "numdummies=2",
                        "dummy: relocations at offsets 72 and 72 of .data.rel.ro write over each other"},
        // Loaded with an init_module that never ran.
        LoadRefusalCase{
            "entry_point_of_binding_15",
            symbol("init_module",
                   [](Elf64_Sym& s, const auto&) { s.st_info = ELF64_ST_INFO(15, ELF64_ST_TYPE(s.st_info)); }),
            "numdummies=2",
            "patched: not a loadable module: symbol init_module has binding 15, neither local, global nor "
            "weak"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DummyTest, MissingModuleFileIsReported) {
  std::string why;
  EXPECT_EQ(host::load_module(module_directory + "/no-such-module.ko", "", &why), -ENOENT);
  // The message must name the file that could not be found. The rest of its wording is left open.
  EXPECT_NE(why.find("no-such-module.ko"), std::string::npos);
}

}  // namespace
}  // namespace dummy_test
