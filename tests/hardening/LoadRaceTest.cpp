// Runs kv_load_race in many fresh processes: the first loads of the library
// and its GetModule race in each one. A sanitizer report in a child makes it
// exit non-zero.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace {

std::string ProgramPath() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "./kv_load_race";
  const std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + "kv_load_race";
}

TEST(LoadRace, FreshProcessesLoadFromManyThreads) {
  // KV_LOAD_RACE_RUNS lets a slow runner (valgrind) ask for fewer processes.
  const char* runsText = std::getenv("KV_LOAD_RACE_RUNS");
  const int runs = runsText != nullptr ? std::atoi(runsText) : 24;
  const std::string program = ProgramPath();
  for (int run = 0; run < runs; ++run) {
    std::string threads = std::to_string(2 + run % 7);
    char* args[] = {const_cast<char*>(program.c_str()), threads.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, args, environ), 0) << program;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << run << " with " << threads << " threads: status " << status;
  }
}

}  // namespace
