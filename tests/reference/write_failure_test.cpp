// Runs the small-bound reference with standard output working, full or closed, and checks status and stderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

enum class Stdout { to_file, to_full_device, closed };

struct WriteCase {
  const char* name;
  Stdout target;
  int expected_exit_status;
  int expected_errno;  // 0: standard error must stay empty
};

struct RunResult {
  int exit_status = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

RunResult run_reference(Stdout target, const std::string& scratch) {
  const std::string out_path = scratch + ".out";
  const std::string err_path = scratch + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error first, so its open cannot land on a just-closed descriptor 1.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  switch (target) {
    case Stdout::to_file:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stdout::to_full_device:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Stdout::closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
  }
  char program[] = COLLISION_SEARCH_SMALL;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawn_error != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawn_error);
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.out = read_whole_file(out_path);
  result.err = read_whole_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return result;
}

class ReferenceStdout : public testing::TestWithParam<WriteCase> {};

TEST_P(ReferenceStdout, ExitStatusAndStderrFollowWriteOutcome) {
  const WriteCase& c = GetParam();
  const std::string scratch =
      testing::TempDir() + "collision_search_" + c.name + "_" + std::to_string(getpid());
  const RunResult run = run_reference(c.target, scratch);
  EXPECT_EQ(run.exit_status, c.expected_exit_status);
  if (c.expected_errno == 0) {
    EXPECT_EQ(run.err, "");
    // Without at least one line the full and closed cases would have nothing to fail on.
    EXPECT_NE(run.out, "") << "the small bound writes no record line";
  } else {
    EXPECT_EQ(run.err, std::string("collision_search: cannot write standard output: ") +
                           std::strerror(c.expected_errno) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    WriteErrors, ReferenceStdout,
    testing::Values(WriteCase{"FileExitsZeroSilently", Stdout::to_file, 0, 0},
                    WriteCase{"FullDeviceExitsOneWithOneLine", Stdout::to_full_device, 1, ENOSPC},
                    WriteCase{"ClosedStdoutExitsOneWithOneLine", Stdout::closed, 1, EBADF}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

}  // namespace
