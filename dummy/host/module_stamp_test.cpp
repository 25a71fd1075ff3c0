// module_stamp as the build runs it, with each OpenSSL digest call failing
// in turn (through an LD_PRELOAD fault injector): the stamp is refused with
// its reason and no source is written, rather than a module stamped with an
// empty checksum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
  int status;  // exit status, -1 when killed
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ModuleStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/module-stamp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Stamps the built module into dir_/stamp.cpp with the named digest call
  // failing (none when empty).
  Result stamp(const std::string& failing_call) {
    std::vector<std::string> args = {MODULE_STAMP,  "--name",   "dummy",  "--object",
                                     MODULE_OBJECT, "--output", output(), MODULE_SOURCE};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("ASAN_OPTIONS=") &&
          !entry.starts_with("MALVEN_FAILING_DIGEST="))
        env.push_back(entry);
    }
    env.push_back(std::string("LD_PRELOAD=") + DIGEST_SHIM);
    env.push_back("MALVEN_FAILING_DIGEST=" + failing_call);
    // The sanitizer tree's runtime wants to come first; the injector is
    // loaded before it on purpose.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");

    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, MODULE_STAMP, &actions, nullptr, argv.data(), envp.data()) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err)};
  }
  std::string output() const { return dir_ + "/stamp.cpp"; }

  std::string dir_;
};

TEST_F(ModuleStamp, WritesTheSourceChecksum) {
  Result result = stamp("");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::regex_search(slurp(output()), std::regex(R"(MODULE_INFO\(srcversion, "[0-9A-F]{24}"\);)")));
}

TEST_F(ModuleStamp, RefusesToStampWhenTheDigestFails) {
  struct Case {
    const char* call;
    std::string reason;
  };
  for (const Case& c :
       {Case{"init", "module_stamp: cannot start the source checksum\n"},
        Case{"update", std::string("module_stamp: cannot add ") + MODULE_SOURCE + " to the source checksum\n"},
        Case{"final", "module_stamp: cannot finish the source checksum\n"}}) {
    Result result = stamp(c.call);
    EXPECT_EQ(result.status, 1) << c.call;
    EXPECT_EQ(result.err, c.reason) << c.call;
    EXPECT_FALSE(std::filesystem::exists(output())) << c.call;
  }
}

}  // namespace
