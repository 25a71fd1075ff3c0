// File trees against the tools a user would compare them with, on the same
// tree of about 200 files and 100 MiB, in one run:
//
//   hashing     FileTree::new_from_dir  against  sha512sum of the same files
//   applying    filetree::apply_diff of the whole tree onto an empty ext4
//               directory  against  cp -a of the tree plus sync -f
//
//   build/bench/malvenctl/file_tree_bench [MiB]
//
// Rounds alternate between the two ways of each pair, so that a noisy
// machine affects both alike; the best round of each counts. Applying needs
// an ext4 volume of its own (a loop device in a private mount namespace,
// root only), so that the freeze never touches the host's file systems;
// without root only the hashing ratio is printed.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/os/dir_ext.hpp"
#include "sandbox.hpp"
#include "scratch_volume.hpp"
#include "state/apply_diff.hpp"
#include "state/file_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr int kRounds = 5;

// Runs argv (no shell), standard output to /dev/null, in `cwd`; aborts on
// failure.
void run(const std::vector<std::string>& argv, const std::string& cwd = ".") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (status != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// About kFiles files of varied sizes, `total` bytes in all, in a few
// directories laid out like an EFI payload.
std::vector<std::string> make_tree(const fs::path& root, std::size_t total) {
  std::mt19937_64 rng(2024);
  std::vector<double> weights(kFiles);
  double sum = 0;
  for (auto& w : weights) sum += (w = std::exponential_distribution<double>(1.0)(rng) + 0.05);
  std::vector<std::string> names;
  std::vector<char> buffer(1 << 20);
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "EFI/" +
                            std::string(i % 4 == 0   ? "BOOT"
                                        : i % 4 == 1 ? "vendor"
                                        : i % 4 == 2 ? "vendor/fonts"
                                                     : "tools") +
                            "/file" + std::to_string(i) + ".efi";
    fs::create_directories((root / rel).parent_path());
    std::size_t size = static_cast<std::size_t>(weights[i] / sum * static_cast<double>(total));
    std::ofstream out(root / rel, std::ios::binary);
    while (size > 0) {
      for (auto& c : buffer) c = static_cast<char>(rng());
      const std::size_t n = std::min(size, buffer.size());
      out.write(buffer.data(), static_cast<std::streamsize>(n));
      size -= n;
    }
    names.push_back(rel);
  }
  return names;
}

void print_ratio(const char* what, const char* baseline, double ours, double base) {
  std::printf("%-44s %9.1f ms\n", baseline, base * 1e3);
  std::printf("%-44s %9.1f ms   ratio %.2f\n", what, ours * 1e3, ours / base);
}

}  // namespace

int bench(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  sandbox::TempDir work;
  const fs::path src = fs::path(work.path()) / "payload";
  const std::vector<std::string> files = make_tree(src, mib << 20);
  std::printf("tree: %d files, %zu MiB, %d rounds, best round counts\n", kFiles, mib, kRounds);

  // --- hashing -------------------------------------------------------------
  std::vector<std::string> sha_argv = {"sha512sum"};
  sha_argv.insert(sha_argv.end(), files.begin(), files.end());
  const malven::Dir src_dir = malven::Dir::open_ambient_dir(src);
  malven::FileTree tree = malven::FileTree::new_from_dir(src_dir);  // warms the page cache
  double best_ours = 1e300, best_base = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    best_base = std::min(best_base, seconds([&] { run(sha_argv, src); }));
    best_ours = std::min(best_ours, seconds([&] { tree = malven::FileTree::new_from_dir(src_dir); }));
  }
  print_ratio("FileTree::new_from_dir", "sha512sum of the same files", best_ours, best_base);

  // --- applying --------------------------------------------------------------
  if (auto why = sandbox::unavailable_reason(); !why.empty()) {
    std::printf("applying: skipped (%s)\n", why.c_str());
    return 0;
  }
  malven::testing::ScratchVolume volume(malven::testing::ScratchVolume::Kind::Ext4, std::to_string(mib * 3 + 64) + "M");
  const malven::FileTreeDiff everything = malven::FileTree{}.diff(tree);
  const std::string payload = (src / "EFI").string();
  const std::string target = volume.path() + "/target";
  const std::string target_efi = target + "/EFI";
  const auto clear = [&] {
    fs::remove_all(target);
    run({"sync", "-f", volume.path()});
  };
  best_ours = best_base = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    clear();
    best_base = std::min(best_base, seconds([&] {
                           fs::create_directory(target);
                           run({"cp", "-a", payload, target_efi});
                           run({"sync", "-f", target});
                         }));
    clear();
    // The tree's paths begin with "EFI/", as cp's copy is named target.
    fs::create_directory(target);
    const malven::Dir dest = malven::Dir::open_ambient_dir(target);
    best_ours = std::min(best_ours, seconds([&] { malven::filetree::apply_diff(src_dir, dest, everything); }));
  }
  print_ratio("filetree::apply_diff (whole tree, ext4)", "cp -a + sync -f of the same tree (ext4)", best_ours,
              best_base);
  return 0;
}

int main(int argc, char** argv) {
  // Errors end the run through the destructors, so that the scratch volume
  // is unmounted and its loop device detached.
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file_tree_bench: %s\n", e.what());
    return 1;
  }
}
