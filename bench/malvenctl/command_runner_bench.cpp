// The command runner's own cost per command, against posix_spawn and
// waitpid of the same program in the same run, and the number of processes
// each command starts.
//
//   build/bench/malvenctl/command_runner_bench [commands per round]
//
// Prints one line per way of running: microseconds per command and the
// ratio to the baseline (1.00 = no overhead of its own). Rounds alternate
// between the ways so that a noisy machine affects all alike; the best
// round of each counts.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/os/command.hpp"

extern char** environ;

namespace {

const char* const kProgram = "/bin/true";

void spawn_and_wait() {
  pid_t pid;
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (status != 0) std::abort();
}

struct Way {
  const char* name;
  std::function<void()> run;
  double best_us = 1e300;
  std::uint64_t processes = 0;
  long commands = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const long per_round = argc > 1 ? std::atol(argv[1]) : 500;
  const int rounds = 5;
  using malven::Command;
  namespace command = malven::command;

  std::vector<Way> ways = {
      {"posix_spawn + waitpid (baseline)", spawn_and_wait},
      {"run_inherited",
       [] {
         Command c(kProgram);
         command::run_inherited(c);
       }},
      {"run_capture_stderr",
       [] {
         Command c(kProgram);
         command::run_capture_stderr(c);
       }},
      {"run_get_output + read",
       [] {
         Command c(kProgram);
         command::run_get_output(c)->read_to_end();
       }},
      {"run_get_string",
       [] {
         Command c(kProgram);
         command::run_get_string(c);
       }},
  };

  for (auto& w : ways) w.run();  // warm up page cache and allocator
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : ways) {
      const auto started = Command::processes_started();
      const auto t0 = std::chrono::steady_clock::now();
      for (long i = 0; i < per_round; ++i) w.run();
      const auto t1 = std::chrono::steady_clock::now();
      w.processes += Command::processes_started() - started;
      w.commands += per_round;
      const double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / per_round;
      w.best_us = std::min(w.best_us, us);
    }
  }

  const double base = ways[0].best_us;
  std::printf("%ld commands per round, %d rounds, program %s\n", per_round, rounds, kProgram);
  std::printf("%-34s %10s %8s %14s\n", "way", "us/cmd", "ratio", "processes/cmd");
  for (const auto& w : ways) {
    // The baseline spawns outside the runner, one process per call.
    const double procs = &w == &ways[0] ? 1.0 : static_cast<double>(w.processes) / w.commands;
    std::printf("%-34s %10.1f %8.2f %14.2f\n", w.name, w.best_us, w.best_us / base, procs);
  }
  return 0;
}
