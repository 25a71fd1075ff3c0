#pragma once
// What a loadable module declares about itself: module information
// strings (section ".modinfo"), typed parameters (section "__param"), and
// its init and exit routines. Freestanding: included by module sources.
#include <stddef.h>
#include <stdint.h>
#include <type_traits>

struct kernel_param;

// Operations of one parameter type.
struct kernel_param_ops {
  unsigned int flags;
  int (*set)(const char* value, const kernel_param* param);
  int (*get)(char* buffer, const kernel_param* param);
  void (*free)(void* arg);
};

// One parameter record, placed by module_param in the section "__param".
struct kernel_param {
  const char* name;
  const kernel_param_ops* ops;
  uint16_t perm;  // file mode of the parameter's sysfs entry; 0: not visible
  int8_t level;
  uint8_t flags;
  void* arg;  // the variable the parameter sets
};

extern "C" const kernel_param_ops param_ops_int;

// Entry of the symbol-version table (section "__versions"): the checksum
// the module was built against and the interface's name.
inline constexpr size_t module_name_len = 56;
struct modversion_info {
  unsigned long crc;
  char name[module_name_len];
};
static_assert(sizeof(modversion_info) == 64);

#define MODULE_INFO_JOIN2(a, b) a##b
#define MODULE_INFO_JOIN(a, b) MODULE_INFO_JOIN2(a, b)
#define MODULE_INFO(tag, text)                                    \
  static const char MODULE_INFO_JOIN(module_info_, __COUNTER__)[] \
      __attribute__((section(".modinfo"), used, aligned(1))) = #tag "=" text

#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_PARM_DESC(name, text) MODULE_INFO(parm, #name ":" text)

// module_param(variable, type, perm): a parameter named after the variable,
// set through param_ops_<type>.
#define module_param(var, type, perm)                                                                    \
  static_assert(std::is_same_v<decltype(var), type>, "parameter type mismatch");                         \
  static const char module_param_name_##var[] = #var;                                                    \
  static const kernel_param module_param_##var __attribute__((section("__param"), used, aligned(8))) = { \
      module_param_name_##var, &param_ops_##type, perm, -1, 0, &var};                                    \
  MODULE_INFO(parmtype, #var ":" #type)

// The routines the loader calls: init_module after loading (a negative
// result refuses the load), cleanup_module before unloading.
#define module_init(fn) extern "C" int init_module(void) __attribute__((alias(#fn)))
#define module_exit(fn) extern "C" void cleanup_module(void) __attribute__((alias(#fn)))
