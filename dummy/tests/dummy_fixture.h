#pragma once
// What the dummy scenarios share: where the built module lies, a fixture
// that leaves the layer as it found it, and CPU pinning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cpu_affinity.h"
#include "host/fault_injection.h"
#include "host/kernel_log.h"
#include "host/link_registry.h"
#include "host/module_loader.h"
#include "host/net_device_control.h"

namespace dummy_test {

inline const std::string module_file = DUMMY_MODULE_FILE;
inline const std::string module_directory = DUMMY_MODULE_DIRECTORY;

using host::allowed_cpus;
using host::pin_to_cpu;

class DummyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::set_module_directory(module_directory);
    host::set_module_options("dummy", "");
    host::clear_kernel_log();
  }
  void TearDown() override {
    host::clear_netdev_failures();
    if (host::module_loaded("dummy")) {
      EXPECT_EQ(host::unload_module("dummy"), 0);
    }
    EXPECT_EQ(host::device_names(), std::vector<std::string>{}) << "devices left behind";
    EXPECT_FALSE(host::link_kind_registered("dummy"));
  }
  void load(const std::string& params) {
    std::string why;
    ASSERT_EQ(host::load_module(module_file, params, &why), 0) << why;
  }
};

}  // namespace dummy_test
