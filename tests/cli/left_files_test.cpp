// Checks what a killed run leaves and what the next run does with it: the temporary files of
// --output and of the census files, and the checkpoint's lock, go; nothing else does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"

namespace collision_test {
namespace {

const std::string program = COLLISION_SWEEP_PATH;
const std::string data_dir = COLLISION_TEST_DATA_DIR;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A run killed with SIGKILL mid-sweep, with and without a checkpoint, leaves its temporary files
// (and its lock); the same command run again removes them as it starts, and finishes with the
// data file's bytes. Planted beside them, and left alone: a temporary file that a live process
// holds locked (another run writing it), a link with a temporary file's name, names with too few
// random characters or of another file.
TEST(KilledRunsFilesAreRemovedByTheNextRun, OnlyTheirs) {
  const std::string expected = read_file(data_dir + "/binary32-10000.txt");
  ASSERT_FALSE(expected.empty());
  for (const bool with_checkpoint : {true, false}) {
    SCOPED_TRACE(with_checkpoint ? "with --checkpoint" : "without --checkpoint");
    const scratch_directory scratch;
    const std::string state = scratch.file("F");
    std::vector<std::string> arguments = {"--limit", "10000", "--threads", "2", "--output", scratch.file("out.txt"), "--histogram",
                                          scratch.file("h.txt")};
    if (with_checkpoint) arguments.insert(arguments.end(), {"--checkpoint", state});
    // The temporary files are made before the sweep; the kill comes some slices into it.
    const process_result killed =
        run_process(program, arguments, standard_output::captured, standard_error::captured,
                    {"COLLISION_SWEEP_TEST_PAUSE_MS=10"},
                    {{std::chrono::milliseconds(800), SIGKILL, false, with_checkpoint ? state : std::string()}});
    ASSERT_EQ(describe_status(killed), "killed by signal 9") << killed.err;
    ASSERT_EQ(scratch.names_starting("out.txt.partial-").size(), 1u);
    ASSERT_EQ(scratch.names_starting("h.txt.partial-").size(), 1u);
    ASSERT_EQ(std::filesystem::exists(state + ".lock"), with_checkpoint);

    write_file(scratch.file("out.txt.partial-Live01"), "a live run's lines");
    write_file(scratch.file("victim"), "not the program's");
    std::filesystem::create_symlink(scratch.file("victim"), scratch.file("h.txt.partial-Link01"));
    write_file(scratch.file("out.txt.partial-abcde"), "x");
    write_file(scratch.file("other.txt.partial-abcdef"), "x");
    const int live = open(scratch.file("out.txt.partial-Live01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_EX), 0);

    const process_result resumed = run_process(program, arguments);
    close(live);
    ASSERT_EQ(describe_status(resumed), "exit status 0") << resumed.err;
    EXPECT_TRUE(read_file(scratch.file("out.txt")) == expected);
    EXPECT_EQ(scratch.names_starting("out.txt.partial-"),
              (std::vector<std::string>{"out.txt.partial-Live01", "out.txt.partial-abcde"}));
    EXPECT_EQ(scratch.names_starting("h.txt.partial-"), std::vector<std::string>{"h.txt.partial-Link01"});
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(scratch.file("h.txt.partial-Link01"))));
    EXPECT_EQ(read_file(scratch.file("victim")), "not the program's");
    EXPECT_EQ(read_file(scratch.file("out.txt.partial-Live01")), "a live run's lines");
    EXPECT_TRUE(std::filesystem::exists(scratch.file("other.txt.partial-abcdef")));
    EXPECT_FALSE(std::filesystem::exists(state + ".lock"));
    EXPECT_TRUE(scratch.names_starting("F.partial-").empty());
  }
}

// A run that starts while another writes the same --output file (without a checkpoint, nothing
// keeps them apart) leaves the other's temporary file be: both finish, and the file holds the lines.
TEST(KilledRunsFilesAreRemovedByTheNextRun, NeverALiveRunsFile) {
  const std::string expected = read_file(data_dir + "/binary32-10000.txt");
  const scratch_directory scratch;
  const std::vector<std::string> arguments = {"--limit", "10000", "--threads", "2", "--output", scratch.file("out.txt")};
  process_result first;
  std::thread first_run([&] {
    first = run_process(program, arguments, standard_output::captured, standard_error::captured,
                        {"COLLISION_SWEEP_TEST_PAUSE_MS=2"});
  });
  const auto waited_from = std::chrono::steady_clock::now();
  while (scratch.names_starting("out.txt.partial-").empty() &&
         std::chrono::steady_clock::now() - waited_from < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const process_result second = run_process(program, arguments);
  first_run.join();
  EXPECT_EQ(describe_status(second), "exit status 0") << second.err;
  EXPECT_EQ(describe_status(first), "exit status 0") << first.err;
  EXPECT_TRUE(read_file(scratch.file("out.txt")) == expected);
  EXPECT_TRUE(scratch.names_starting("out.txt.partial-").empty());
}

}  // namespace
}  // namespace collision_test
