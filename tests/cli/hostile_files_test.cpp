// Checks what runs do with files they did not make: links planted where the checkpoint, its lock
// and its temporary files go, FIFOs and folders named as files, and disks that fill up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"
#include "summary_text.hpp"

namespace collision_test {
namespace {

const std::string program = COLLISION_SWEEP_PATH;
const std::string data_dir = COLLISION_TEST_DATA_DIR;
const std::string precious = "precious bytes, not the program's\n";

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool is_link(const std::string& path) { return std::filesystem::is_symlink(std::filesystem::symlink_status(path)); }

// A run that blocked on a FIFO would hang the suite: it is killed after a minute, and then fails.
const std::vector<timed_signal> kill_if_stuck = {{std::chrono::seconds(60), SIGKILL}};

// A link planted beside the checkpoint where the temporary file of a save used to go, or at the
// lock file's name, pointing at a file of someone else's (or at a name where one would be
// created): the run never writes through it.
TEST(RunsNeverFollowPlantedLinks, BesideTheCheckpoint) {
  const std::string expected = read_file(data_dir + "/binary32-10000.txt");
  struct link_case {
    std::string name;
    std::string planted;  // the name of the link, beside the checkpoint "state"
    bool target_exists;
    int status;  // the run's exit status
  };
  const link_case cases[] = {
      {"the temporary file's old name", "state.partial", true, 0},
      {"the temporary file's old name, to a new file", "state.partial", false, 0},
      {"the lock", "state.lock", true, 1},
      {"the lock, to a new file", "state.lock", false, 1},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    const scratch_directory scratch;
    const std::string victim = scratch.file("victim");
    if (c.target_exists) write_file(victim, precious);
    std::filesystem::create_symlink(victim, scratch.file(c.planted));
    const process_result result =
        run_process(program, {"--limit", "10000", "--checkpoint", scratch.file("state"), "--checkpoint-every", "1"});
    EXPECT_EQ(describe_status(result), "exit status " + std::to_string(c.status)) << result.err;
    if (c.target_exists) {
      EXPECT_EQ(read_file(victim), precious);
    } else {
      EXPECT_FALSE(std::filesystem::exists(victim));
    }
    EXPECT_TRUE(is_link(scratch.file(c.planted)));
    if (c.status == 0) {
      EXPECT_EQ(result.out, expected);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "collision_sweep: cannot write the checkpoint " + scratch.file("state") +
                                ": cannot create " + scratch.file("state.lock") +
                                ": it is a symbolic link; remove it if no run uses " + scratch.file("state") + "\n");
    }
  }
}

// A save cut short by SIGKILL leaves its temporary file; the next run on the checkpoint, once it
// holds the lock, removes it, and nothing else: not a link of that name, nor a file of another.
TEST(RunsRemoveWhatKilledSavesLeft, OnlyTheirTemporaryFiles) {
  const scratch_directory scratch;
  const std::string state = scratch.file("state");
  const std::string victim = scratch.file("victim");
  write_file(victim, precious);
  write_file(state + ".partial-AbCdEf", "a save cut short\n");
  std::filesystem::create_symlink(victim, state + ".partial-LnKxYz");
  write_file(state + ".partial-toolong", precious);
  write_file(scratch.file("other.partial-AbCdEf"), precious);
  const process_result result = run_process(program, {"--limit", "10000", "--checkpoint", state});
  EXPECT_EQ(describe_status(result), "exit status 0") << result.err;
  EXPECT_EQ(result.out, read_file(data_dir + "/binary32-10000.txt"));
  EXPECT_FALSE(std::filesystem::exists(state + ".partial-AbCdEf"));
  EXPECT_TRUE(is_link(state + ".partial-LnKxYz"));
  EXPECT_EQ(read_file(victim), precious);
  EXPECT_EQ(read_file(state + ".partial-toolong"), precious);
  EXPECT_EQ(read_file(scratch.file("other.partial-AbCdEf")), precious);
}

// An output file's name that is a dangling link: the run puts its file at the name, in place of
// the link, and creates nothing where the link points.
TEST(RunsNeverFollowPlantedLinks, AtTheNamesOfOutputFiles) {
  for (const std::string option : {"--output", "--histogram", "--profile"}) {
    SCOPED_TRACE(option);
    const scratch_directory scratch;
    const std::string named = scratch.file("named");
    const std::string victim = scratch.file("victim");
    std::filesystem::create_symlink(victim, named);
    const process_result result = run_process(program, {"--limit", "5000", option, named});
    EXPECT_EQ(describe_status(result), "exit status 0") << result.err;
    EXPECT_FALSE(std::filesystem::exists(victim));
    EXPECT_FALSE(is_link(named));
    EXPECT_TRUE(std::filesystem::is_regular_file(named));
    EXPECT_FALSE(read_file(named).empty());
  }
}

// A FIFO or a folder where a file goes is refused with a line, at once: nothing waits for a
// reader that never comes.
TEST(RunsRefuseFilesThatAreNotFiles, FifosAndFolders) {
  for (const std::string option : {"--checkpoint", "--histogram", "--profile"}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(option + (fifo ? " fifo" : " folder"));
      const scratch_directory scratch;
      const std::string named = scratch.file("named");
      if (fifo) {
        ASSERT_EQ(mkfifo(named.c_str(), 0600), 0);
      } else {
        std::filesystem::create_directory(named);
      }
      const process_result result = run_process(program, {"--limit", "2000", option, named}, standard_output::captured,
                                                standard_error::captured, {}, kill_if_stuck);
      EXPECT_NE(result.exit_status, 0) << describe_status(result);
      EXPECT_EQ(result.signal, 0) << "it waited on " << named;
      EXPECT_EQ(result.out, "");
      ASSERT_EQ(split_lines(result.err).size(), 1u) << result.err;
      EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
      if (option == "--checkpoint") {
        EXPECT_TRUE(result.err.ends_with(": it is not a regular file; give another --checkpoint: a regular file, or a "
                                         "name not yet taken\n"))
            << result.err;
      }
      EXPECT_FALSE(std::filesystem::exists(named + ".lock"));
    }
  }
}

// A file that exists where no file can be made beside it (a file of /proc) cannot be replaced:
// the line says so, rather than only the folder's error, which reads as if the file were missing.
TEST(RunsRefuseFilesThatAreNotFiles, OnesThatCannotBeReplaced) {
  if (!std::filesystem::is_regular_file("/proc/version")) GTEST_SKIP() << "no /proc/version here";
  const process_result result = run_process(program, {"--limit", "2000", "--output", "/proc/version"});
  EXPECT_EQ(describe_status(result), "exit status 1");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(
      result.err.rfind("collision_sweep: cannot write /proc/version: no file can be made beside it to replace it (", 0),
      0u)
      << result.err;
  EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
}

// A disk that fills up: a small file system of its own (tmpfs, in a user and mount namespace),
// with room for one checkpoint of the default run but not for a second one beside it, which a
// save needs until its rename. Skipped where such namespaces cannot be made.
struct full_disk_run {
  process_result result;  // of the shell that ran the program
  std::string err;        // the program's standard error
  std::string out;
  std::string left;     // the checkpoint file left behind, copied out
  std::string listing;  // the names left on the disk
};

full_disk_run run_on_small_disk(const scratch_directory& scratch, const std::vector<std::string>& options,
                                const std::vector<std::string>& environment) {
  const std::string disk = scratch.file("disk");
  std::filesystem::create_directory(disk);
  std::string command = "mount -t tmpfs -o size=64k tmpfs \"$0\" || exit 77; cd \"$0\"; \"$1\"";
  for (const std::string& option : options) command += " '" + option + "'";
  command +=
      " > \"$2/out\" 2> \"$2/err\"; echo $? > \"$2/status\"; cp state \"$2/left\" 2> /dev/null; ls -A > \"$2/listing\"";
  full_disk_run run;
  run.result = run_process("/usr/bin/unshare", {"-rm", "sh", "-c", command, disk, program, scratch.path().string()},
                           standard_output::captured, standard_error::captured, environment);
  run.out = read_file(scratch.file("out"));
  run.err = read_file(scratch.file("err"));
  run.left = read_file(scratch.file("left"));
  run.listing = read_file(scratch.file("listing"));
  return run;
}

bool namespaces_work() {
  const process_result probe = run_process("/usr/bin/unshare", {"-rm", "true"});
  return probe.exit_status == 0;
}

TEST(RunsOnAFullDisk, APeriodicSaveFailsAndLeavesThePreviousState) {
  if (!namespaces_work()) GTEST_SKIP() << "no user and mount namespaces here";
  const scratch_directory scratch;
  // The run takes a few seconds (2 ms after each slice on 2 threads): its first periodic save
  // finds the disk full.
  const full_disk_run run =
      run_on_small_disk(scratch, {"--threads", "2", "--checkpoint", "state", "--checkpoint-every", "1"},
                        {"COLLISION_SWEEP_TEST_PAUSE_MS=2"});
  if (run.result.exit_status == 77) GTEST_SKIP() << "no tmpfs here";
  ASSERT_EQ(describe_status(run.result), "exit status 0") << run.result.err;
  EXPECT_EQ(read_file(scratch.file("status")), "1\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("collision_sweep: cannot write the checkpoint state: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << run.err;
  EXPECT_EQ(split_lines(run.err).size(), 1u) << run.err;
  // Nothing but the state and its lock's absence: no temporary file stays behind.
  EXPECT_EQ(run.listing, "state\n");
  // The state there before is whole: resumed with room, it gives the run's lines.
  const std::string resumed_state = scratch.file("left");
  const process_result resumed = run_process(program, {"--checkpoint", resumed_state});
  EXPECT_EQ(describe_status(resumed), "exit status 0") << resumed.err;
  EXPECT_EQ(resumed.out, read_file(data_dir + "/binary32-100000.txt"));
}

TEST(RunsOnAFullDisk, AFinishedRunWhoseLastSaveFailsStillWritesItsLines) {
  if (!namespaces_work()) GTEST_SKIP() << "no user and mount namespaces here";
  const scratch_directory scratch;
  const full_disk_run run = run_on_small_disk(scratch, {"--checkpoint", "state"}, {});
  if (run.result.exit_status == 77) GTEST_SKIP() << "no tmpfs here";
  ASSERT_EQ(describe_status(run.result), "exit status 0") << run.result.err;
  EXPECT_EQ(read_file(scratch.file("status")), "1\n");
  EXPECT_EQ(run.out, read_file(data_dir + "/binary32-100000.txt"));
  EXPECT_EQ(run.err.rfind("collision_sweep: the lines are complete, but the last save failed: cannot write the "
                          "checkpoint state: ",
                          0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << run.err;
  EXPECT_EQ(split_lines(run.err).size(), 1u) << run.err;
  EXPECT_EQ(run.listing, "state\n");
}

}  // namespace
}  // namespace collision_test
