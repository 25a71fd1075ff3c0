// The kimage program as a user runs it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "hex_text.h"
#include "image_file.h"
#include "kernel_fixtures.h"
#include "payload_builder.h"
#include "pe_header.h"

// POSIX leaves this declaration to the program. run() walks the list to pass the environment on to
// kimage.
extern char** environ;

namespace {

using testing::HasSubstr;

// status is the exit code, or -1 when kimage was killed by a signal or could not be forked. out
// stays empty when the standard output was sent elsewhere.
struct Result {
  int status;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a run whose child never created its
// output files still gives a Result.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a temporary folder of its own and the means to run kimage in a child process.
// Inputs, outputs and the captured streams all live in that folder, so tests do not see each
// other's files.
class KimageCli : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kimage-cli-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. A fatal failure here keeps the
    // test body from running.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Runs kimage with args; its standard output goes to stdout_path (and is
  // not returned) or is captured. With memory_limit, kimage gets at most
  // that many bytes of address space (in a sanitizer build, whose shadow
  // memory needs more address space than that, no allocation may be
  // larger than the limit instead).
  Result run(std::vector<std::string> args, const std::string& stdout_path = "", uint64_t memory_limit = 0) {
    // args is a copy, so the program name can go in front as argv[0]. The pointers collected next
    // point into these strings, which must not change or move until execve.
    args.insert(args.begin(), KIMAGE);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    std::string sanitizer_options;
    // Under a limit the inherited ASAN_OPTIONS entry is left out, because a merged one is appended
    // below; two entries of one name would leave it open which one counts. The 13 is the length of
    // the name with its equals sign.
    for (char** e = environ; *e; ++e)
      if (!memory_limit || std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    if (memory_limit) {
      const char* inherited = std::getenv("ASAN_OPTIONS");
      // With detect_leaks=0 inherited and a limit of 256 MiB, the entry becomes
      // ASAN_OPTIONS=detect_leaks=0:max_allocation_size_mb=256. The string is declared outside
      // this block because env keeps a pointer into it.
      sanitizer_options = "ASAN_OPTIONS=" + std::string(inherited ? inherited : "") +
                          (inherited && *inherited ? ":" : "") +
                          "max_allocation_size_mb=" + std::to_string(memory_limit >> 20);
      env.push_back(sanitizer_options.data());
    }
    env.push_back(nullptr);
    // Both paths are built before the fork, as the child must not allocate memory.
    const std::string out = stdout_path.empty() ? dir_ + "/stdout" : stdout_path, err = dir_ + "/stderr";
    // Only calls that are safe between fork and exec in the child.
    pid_t pid = fork();
    if (pid == 0) {
      // O_TRUNC empties what an earlier run in the same test left. O_CLOEXEC closes this
      // descriptor at exec, while the copies dup2 puts on 1 and 2 stay open.
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // 127 is none of the exit codes the tests expect, so a failed preparation cannot look like
      // an answer from kimage. _exit skips the exit handlers and stream buffers inherited from the
      // test process.
      if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
#if !MALVEN_SANITIZE
      // Soft and hard limit are equal, so kimage cannot raise it again without privilege. The
      // limit survives execve.
      const struct rlimit limit = {memory_limit, memory_limit};
      if (memory_limit && setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
#endif
      // Returns only on failure.
      execve(KIMAGE, argv.data(), env.data());
      _exit(127);
    }
    int status = -1;
    // After a failed fork status keeps its -1, which WIFEXITED does not take for a normal exit.
    // The files are read only after the child has ended, when they are complete.
    if (pid > 0) waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, stdout_path.empty() ? slurp(out) : "", slurp(err)};
  }

  // Returns the full path for use as an argument. A name used again replaces the earlier file,
  // which the loops over damaged images rely on.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    kimage::write_file_atomically(path, bytes);
    return path;
  }
  // stat follows symbolic links, so a dangling link counts as absent, and so does any path that
  // cannot be examined.
  bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  // The folder SetUp creates and TearDown deletes. run() keeps its captures there as stdout and
  // stderr, so tests should not use those two names.
  std::string dir_;
};

// The layout rule must reach the user through the help text, on the standard output and with
// status 0.
TEST_F(KimageCli, HelpStatesTheRule) {
  Result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("kimage payload --kernel ELF --output FILE"));
  EXPECT_THAT(r.out, HasSubstr("relocation span    start of the kernel's zero-initialised"));
  EXPECT_THAT(r.out, HasSubstr("protected head"));
}

// A wrong command line ends with status 2, apart from the 1 of a refused kernel or a file error.
// The files named here are never created, so the arguments must be judged before anything is
// opened.
TEST_F(KimageCli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The first case passes no argument at all. An option that lacks its value is reported as an
  // unexpected argument, and check does not take an option for a file name.
  const Case cases[] = {
      {{}, "usage: kimage COMMAND"},
      {{"bake"}, "kimage: unknown command 'bake'"},
      {{"payload"}, "usage: kimage payload --kernel ELF --output FILE"},
      {{"payload", "--kernel", "k"}, "usage: kimage payload"},
      {{"payload", "--kernel", "k", "--output"}, "unexpected argument '--output'"},
      {{"payload", "--kernel", "k", "--output", "o", "--fast"}, "unexpected argument '--fast'"},
      {{"build"}, "usage: kimage build --kernel ELF --output IMAGE"},
      {{"build", "--output", "o"}, "usage: kimage build"},
      {{"build", "--kernel", "k", "--output", "o", "--initrd", "i"}, "unexpected argument '--initrd'"},
      {{"check"}, "usage: kimage check IMAGE"},
      {{"check", "a", "b"}, "usage: kimage check IMAGE"},
      {{"check", "--verbose"}, "usage: kimage check IMAGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST_F(KimageCli, HelpNamesEveryVerb) {
  Result r = run({"--help"});
  EXPECT_THAT(r.out, HasSubstr("kimage build --kernel ELF --output IMAGE"));
  EXPECT_THAT(r.out, HasSubstr("kimage check IMAGE"));
}

// Both verbs must refuse with the same reason, name the kernel file, print nothing on the standard
// output and leave no output file.
TEST_F(KimageCli, FaultyKernelsAreRefusedAndNothingIsWritten) {
  struct Case {
    fixtures::KernelFault fault;
    const char* reason;
  };
  // The relocation at 0xffffffff81202010 is at offset 0x202010, just past the 0x202000 where the
  // conforming kernel's relocation span ends.
  const Case cases[] = {
      {fixtures::KernelFault::bad_elf_magic, "refused: not an ELF file (bad magic)"},
      {fixtures::KernelFault::alignment_4k, "refused: segment 1: p_align 0x1000 is not a multiple of 2 MiB"},
      {fixtures::KernelFault::relocation_outside_span,
       "refused: .rela.fixture: relocation at 0xffffffff81202010 lies outside"},
      {fixtures::KernelFault::relocations_cut_short,
       "refused: relocation section .rela.fixture is 0x1 bytes long, not a whole number of 24-byte entries"},
      {fixtures::KernelFault::program_headers_beyond_heap,
       "refused: 65535 program headers: the decompressor copies the table into its 64 KiB heap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fixtures::fault_name(c.fault));
    std::string kernel = write(std::string(fixtures::fault_name(c.fault)) + ".elf", fixtures::faulty_kernel(c.fault));
    for (const char* verb : {"payload", "build"}) {
      // The name is the same for every fault, so a file left by any earlier case would also fail
      // the existence check.
      std::string output = dir_ + "/" + verb + ".out";
      Result r = run({verb, "--kernel", kernel, "--output", output});
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr(std::string("kimage ") + verb + ": " + kernel + ": " + c.reason));
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(exists(output));
    }
  }
}

TEST_F(KimageCli, FileErrorsAreReported) {
  Result missing = run({"payload", "--kernel", dir_ + "/none.elf", "--output", dir_ + "/p"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open " + dir_ + "/none.elf: No such file or directory"));

  std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  // A missing folder makes the write fail for root too, whom permission bits would not stop.
  Result unwritable = run({"payload", "--kernel", kernel, "--output", dir_ + "/no/such/dir/p"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.err, HasSubstr("cannot create a temporary file for " + dir_ + "/no/such/dir/p"));
}

TEST_F(KimageCli, WritesThePayloadAndReportsItsConstants) {
  std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  std::string kernel = write("k.elf", elf);
  std::string output = dir_ + "/payload.gz";
  Result r = run({"payload", "--kernel", kernel, "--output", output});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected bytes come from the library in this process, so the comparison also needs
  // compression to give the same result on every run.
  kimage::Payload expected = kimage::build_payload(kimage::Elf64File(elf));
  EXPECT_EQ(kimage::read_whole_file(output), expected.member);
  // The length 0x40201c is the 0x402000 bytes the layout takes from the kernel file and 0x1c bytes
  // more. The column spacing is part of what is matched.
  for (const char* line : {
           "  decompressed_length    0x40201c     (4202524)\n",
           "  memory_footprint       0x205000     (2117632)\n",
           "  relocation_span        0x202000     (2105344)\n",
           "  relocations_64         0x3          (3)\n",
           "  relocations_32         0x2          (2)\n",
           "  protect_head_size      0x3000       (12288)\n",
       })
    EXPECT_THAT(r.out, HasSubstr(line));
  // Only the label is matched, as the value depends on the compressor.
  EXPECT_THAT(r.out, HasSubstr("compressed_length      0x"));
  EXPECT_EQ(r.err, "");
}

// build and check run as separate processes, so check has only the image to go by. It must find
// the same relocation count that the payload test expects.
TEST_F(KimageCli, BuildsAnImageThatCheckPasses) {
  std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  std::string kernel = write("k.elf", elf);
  std::string image = dir_ + "/kernel-image";
  Result built = run({"build", "--kernel", kernel, "--output", image});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_THAT(built.out, HasSubstr("image " + image + " from " + kernel + "\n"));
  EXPECT_THAT(built.out, HasSubstr("  decompressed_length    0x40201c     (4202524)\n"));
  EXPECT_THAT(built.out, HasSubstr("  init_size              0x"));
  EXPECT_THAT(built.out, HasSubstr("linked at two bases with identical bytes"));
  EXPECT_EQ(built.err, "");

  Result checked = run({"check", image});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("image " + image + ": ok\n"));
  EXPECT_THAT(checked.out, HasSubstr("  relocations_64         0x3          (3)\n"));
  EXPECT_EQ(checked.err, "");
}

TEST_F(KimageCli, TheSbatLineIsTheBuildsChoiceAndIsChecked) {
  std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  std::string image = dir_ + "/kernel-image";
  const std::string line = "kernel-image,4,Example,kernel-image-example,6.1-3,https://example.org/sbat";
  Result built = run({"build", "--kernel", kernel, "--output", image, "--sbat", line});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::vector<uint8_t> bytes = kimage::read_whole_file(image);
  // Made from iterators, so the string keeps the image's NUL bytes and the search runs to the end.
  const std::string text(bytes.begin(), bytes.end());
  // The newlines on both sides show that the text stands as a whole line, not as a piece of a
  // longer one.
  EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos);
  Result checked = run({"check", image});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("  not signed\n"));

  std::string refused = dir_ + "/refused";
  // The second field is the generation. With 0 there the build fails and writes no image.
  Result r = run({"build", "--kernel", kernel, "--output", refused, "--sbat", "kernel-image,0,x,y,z,u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the SBAT line \"kernel-image,0,x,y,z,u\" is refused: the generation \"0\""));
  EXPECT_FALSE(exists(refused));
}

// Two separate damages must both appear in one run: check goes on after the first problem it
// finds.
TEST_F(KimageCli, CheckListsEveryProblemAndFails) {
  std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  std::string image = dir_ + "/kernel-image";
  ASSERT_EQ(run({"build", "--kernel", kernel, "--output", image}).status, 0);
  std::vector<uint8_t> bytes = kimage::read_whole_file(image);
  // The field is little-endian and only its low byte changes, so 0xaa55 reads as 0xaa00.
  bytes[0x1fe] = 0;     // boot flag
  // Again the low byte: 0x020f becomes 0x020c.
  bytes[0x206] = 0x0c;  // protocol version
  std::string damaged = write("damaged", bytes);

  Result r = run({"check", damaged});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kimage check: " + damaged + ": 2 problems:\n"));
  EXPECT_THAT(r.err, HasSubstr("  boot_flag is 0xaa00, not 0xaa55\n"));
  EXPECT_THAT(r.err, HasSubstr("  the boot protocol version is 0x20c, not 0x20f\n"));
  EXPECT_EQ(r.out, "");

  Result missing = run({"check", dir_ + "/none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open " + dir_ + "/none"));
}

// Every byte the build fixes is compared with the image kimage builds
// around the file's payload: one changed byte of the set-up, of either
// entry or of the image's code, read-only data or data is refused with its
// offset and the piece it lies in; a boot default the user may set is not.
TEST_F(KimageCli, CheckNamesTheFirstByteThatDiffersFromTheBuild) {
  std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  std::string image = dir_ + "/kernel-image";
  ASSERT_EQ(run({"build", "--kernel", kernel, "--output", image}).status, 0);
  const std::vector<uint8_t> built = kimage::read_whole_file(image);
  const boot_protocol_header header = kimage::read_header(built);
  const uint64_t head = kimage::head_file_offset;
  // code_offset counts from the head, not from the start of the file, so the two are added.
  const uint64_t code = head + kimage::read_records(built).code_offset;
  const std::string halted = " -- System halted";
  // Finds the read-only data by a message that lies in it, looking only from the code onwards. If
  // the text is missing, the result equals the file size, which the assertion below catches.
  const uint64_t read_only = static_cast<uint64_t>(
      std::search(built.begin() + static_cast<long>(code), built.end(), halted.begin(), halted.end()) - built.begin());
  ASSERT_LT(read_only, built.size());
  // The header gives the banner's position less 0x200, as the boot protocol defines it. banner_end
  // is the offset of the banner's closing NUL.
  const uint64_t banner_end = 0x200 + header.kernel_version +
                              std::strlen(reinterpret_cast<const char*>(built.data()) + 0x200 + header.kernel_version);
  // The section's virtual address serves as a file offset here, which holds only while the image
  // lays this section out the same way in the file as in memory.
  const uint64_t data = kimage::read_pe_headers(built).sections[kimage::pe_data_section].virtual_address;
  // The offsets are spread over the pieces of the image. The boot protocol puts the 64-bit entry
  // 0x200 bytes after the start of the protected-mode code, hence head + 0x200.
  const struct {
    const char* name;
    uint64_t offset;
    const char* piece;  // null: the edit passes
  } cases[] = {
      {"the set-up's first instruction", 0x26c, "set-up code and data"},
      {"the set-up code after the header", 0x2ff, "set-up code and data"},
      {"the set-up banner slot after the banner's NUL", banner_end + 2, "set-up banner"},
      {"the 32-bit entry after cld; cli", head + 2, "32-bit entry"},
      {"the 64-bit entry", head + 0x200 + 0xf, "64-bit entry"},
      {"the image code after the relocated entry's first instructions", code + 0x20, "image code"},
      {"a message of the image", read_only + 1, "image read-only data"},
      {"the image data", data + 0x10, "image data"},
      {"vid_mode, a boot default the user may set",
       boot_protocol_header_offset + offsetof(boot_protocol_header, vid_mode), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each time: edits that added up would make check report an earlier byte.
    std::vector<uint8_t> bytes = built;
    // Flipping a bit gives a different byte whatever the build put there, so no offset needs a
    // value chosen for it.
    bytes[c.offset] ^= 0x01;
    const std::string edited = write("edited", bytes);
    Result r = run({"check", edited});
    if (!c.piece) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    // The whole text is compared, not a part, so a second problem or a different first offset
    // would fail too.
    EXPECT_EQ(r.err, "kimage check: " + edited +
                         ": 1 problem:\n  the first byte that differs from the image kimage builds around this payload "
                         "is at file offset " +
                         kimage::hex(c.offset) + " (" + c.piece + "): " + kimage::hex(bytes[c.offset]) + ", not " +
                         kimage::hex(built[c.offset]) + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Each refusal must come before the output is touched, which the checks after the loop confirm by
// looking at what lay there before.
TEST_F(KimageCli, AnOutputThatIsNoRegularFileOrIsTheInputIsRefused) {
  const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  const std::string kernel = write("k.elf", elf);
  const std::string target = write("target", {'t'});
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for writing blocks until a reader comes, and run() waits without a time limit,
  // so kimage must look at the file's type first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_ + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string output;
    std::string reason;
  } cases[] = {
      {link, "it is a symbolic link"},
      {fifo, "it is not a regular file"},
      {folder, "it is not a regular file"},
      {kernel, "it is the input " + kernel},
  };
  for (const Case& c : cases) {
    for (const char* verb : {"payload", "build"}) {
      SCOPED_TRACE(std::string(verb) + " " + c.output);
      Result r = run({verb, "--kernel", kernel, "--output", c.output});
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("refusing to write " + c.output + ": " + c.reason));
      EXPECT_EQ(r.out, "");
    }
  }
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report the target.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(kimage::read_whole_file(target), std::vector<uint8_t>{'t'});
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(kimage::read_whole_file(kernel), elf);
  // A hard link to the input is the input too.
  const std::string alias = dir_ + "/alias.elf";
  // The alias has another path but is the same file, so comparing names would not recognise it.
  ASSERT_EQ(::link(kernel.c_str(), alias.c_str()), 0);
  EXPECT_EQ(run({"payload", "--kernel", kernel, "--output", alias}).status, 1);
  EXPECT_EQ(kimage::read_whole_file(kernel), elf);
}

TEST_F(KimageCli, AReplacedOutputKeepsItsPermissionBits) {
  const std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  const std::string output = write("payload.gz", {'o', 'l', 'd'});
  // Set explicitly to a mode that differs from the 0644 expected of a new file, so keeping the
  // bits and using the default can be told apart.
  ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
  ASSERT_EQ(run({"payload", "--kernel", kernel, "--output", output}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string fresh = dir_ + "/fresh.gz";
  ASSERT_EQ(run({"payload", "--kernel", kernel, "--output", fresh}).status, 0);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Two of these inputs would never end a plain read: /dev/zero has no end and the FIFO has no
// writer. The type must therefore be checked before any reading.
TEST_F(KimageCli, CheckRefusesWhatIsNoImageFileBeforeReadingIt) {
  const std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  const std::string image = dir_ + "/kernel-image";
  ASSERT_EQ(run({"build", "--kernel", kernel, "--output", image}).status, 0);
  std::vector<uint8_t> bytes = kimage::read_whole_file(image);
  // A regular file with a sound image in front: the zeros lie beyond everything its headers
  // account for.
  bytes.resize(bytes.size() + 4096, 0);
  const std::string longer = write("longer", bytes);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/dev/zero", "cannot read /dev/zero: not a regular file"},
      {fifo, "cannot read " + fifo + ": not a regular file"},
      {dir_, "cannot read " + dir_ + ": not a regular file"},
      {longer, "is larger than its set-up header and certificate table describe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result r = run({"check", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
  }
}

// What the set-up header claims is held to what any image can be, and the
// file's size to the claim, from the set-up alone: files of 3 GiB (sparse)
// are refused with the reason by a kimage that may not take more than
// 256 MiB of memory.
TEST_F(KimageCli, CheckRefusesAClaimBeyondAnyImageBeforeReadingTheFile) {
  const std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  const std::string image = dir_ + "/kernel-image";
  ASSERT_EQ(run({"build", "--kernel", kernel, "--output", image}).status, 0);
  const std::vector<uint8_t> built = kimage::read_whole_file(image);
  // Also more than fits in 32 bits when three_gib is multiplied further, so sizes here are 64-bit
  // throughout.
  constexpr uint64_t three_gib = uint64_t{3} << 30;
  struct Case {
    const char* name;
    uint32_t syssize;
    uint32_t certificates;  // the certificate table's size, placed after the image
    uint64_t file_size;
    std::string reason;
  };
  const uint32_t syssize = kimage::read_header(built).syssize;
  // syssize counts units of 16 bytes: (0xc0000000 - 0x4000) / 16 is 0xbfffc00. The value
  // 0xffffffff gives 0xffffffff0 bytes, which no longer fits in 32 bits. The last case claims
  // exactly the permitted 0x40000000, so the claim passes and the comparison with the file size
  // must refuse: 1 GiB + 0x4000 is 1073758208.
  const Case cases[] = {
      {"3 GiB described by its header", static_cast<uint32_t>((three_gib - kimage::head_file_offset) / 16), 0,
       three_gib,
       "syssize 0xbfffc00 describes a protected-mode image of 0xbfffc000 bytes, more than any image holds "
       "(0x40000000: a kernel proper below 1 GiB and the image's code); the file of 3221225472 bytes is not read"},
      {"syssize 0xffffffff", 0xffffffff, 0, built.size(),
       "syssize 0xffffffff describes a protected-mode image of 0xffffffff0 bytes, more than any image holds"},
      {"a certificate table of 4 GiB", syssize, 0xffffffff, three_gib,
       "the certificate table's size 0xffffffff is more than the signatures of any image take (0x100000)"},
      {"1 GiB described, 3 GiB long", (uint32_t{1} << 30) / 16, 0, three_gib,
       "the file of 3221225472 bytes is larger than its set-up header and certificate table describe (1073758208 "
       "bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the set-up is kept. Everything after it becomes a hole in the file, so an answer that
    // depended on the image behind it would come out differently.
    std::vector<uint8_t> start(built.begin(), built.begin() + kimage::head_file_offset);
    boot_protocol_header header = kimage::read_header(start);
    header.syssize = c.syssize;
    kimage::write_header(start, header);
    kimage::PeHeaders pe = kimage::read_pe_headers(start);
    // Unlike the other directories, the certificate entry holds a file offset, not a virtual
    // address; the table is claimed to start where the built image ends.
    pe.optional.directories[kimage::pe_certificate] = {static_cast<uint32_t>(built.size()), c.certificates};
    // PeHeaders starts at the first byte of the file, so the changed copy goes back to the start
    // of the set-up.
    std::memcpy(start.data(), &pe, sizeof pe);
    const std::string path = write("claim", start);
    // Extends the short file to the wanted size without writing data, so 3 GiB take almost no disk
    // space.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.file_size)), 0);
    // Reading 3 GiB into memory would fail under this limit with a different message, so the
    // expected reason shows that the file was not loaded.
    Result r = run({"check", path}, "", uint64_t{256} << 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("kimage check: " + path + ": " + c.reason));
    EXPECT_EQ(r.out, "");
  }
}

// SIGTERM while the image is linked: the temporary folder goes with the
// program. The signal is sent once the folder exists; a build that ends
// before it is seen is tried again.
TEST_F(KimageCli, AnInterruptedBuildLeavesNoTemporaryFolder) {
  const std::string kernel = write("k.elf", fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  const std::string scratch = dir_ + "/scratch";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  // The child's whole environment. With scratch as the place for temporary files, anything that
  // appears in it comes from this build.
  const std::string tmpdir = "TMPDIR=" + scratch;
  bool interrupted = false;
  for (int attempt = 0; attempt < 20 && !interrupted; ++attempt) {
    std::vector<std::string> args = {KIMAGE, "build", "--kernel", kernel, "--output", dir_ + "/image"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env = {const_cast<char*>(tmpdir.c_str()), nullptr};
    pid_t pid;
    // run() returns only when the program has ended; here the child must go on while the test
    // watches the folder.
    ASSERT_EQ(posix_spawn(&pid, KIMAGE, nullptr, nullptr, argv.data(), env.data()), 0);
    int status = 0;
    for (;;) {
      if (!std::filesystem::is_empty(scratch)) {
        ::kill(pid, SIGTERM);
        // The child has not been waited for yet, so its process number cannot have passed to
        // another process when the signal is sent.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // kimage has to die of the signal, not exit by itself after cleaning up. A build that
        // finished just before the signal leaves this false, and the next attempt follows.
        interrupted = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        break;
      }
      // WNOHANG returns 0 while the child runs. Its pid means that the build ended with no folder
      // seen, so this attempt is over.
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      // A short pause, since a longer one could miss the time the folder exists.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Checked after every attempt: a build that ran to its end must leave nothing behind either.
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "attempt " << attempt;
  }
  // Without this check the test could pass although no build was ever interrupted.
  EXPECT_TRUE(interrupted) << "no build was caught while linking";
}

// Every write to /dev/full fails for lack of space. Buffered output may show that only when it is
// flushed, so kimage has to check the flush before it reports success, even for a help text.
TEST_F(KimageCli, AFailedWriteToTheStandardOutputIsAnError) {
  const std::vector<std::vector<std::string>> commands = {{"--help"}, {"check", "--help"}, {"build", "--help"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    Result r = run(args, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("kimage: cannot write the standard output"));
  }
}

}  // namespace
