// Checks collision_sweep's --output FILE from outside: the bytes standard output would hold, and
// FILE replaced only by a run that succeeds.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"
#include "summary_text.hpp"

namespace collision_test {
namespace {

const std::string program = COLLISION_SWEEP_PATH;
const std::string data_dir = COLLISION_TEST_DATA_DIR;

// Each case runs with FILE holding "precious\n" beforehand. `file` is what FILE holds after it;
// `err` is the whole of standard error (less the wall time) when it ends in a newline, else the
// start of its one line.
TEST(CliOutputFile, HoldsTheLinesOfStandardOutputAndIsReplacedOnlyOnSuccess) {
  const scratch_directory folder;
  const std::string file = folder.file("lines.txt");
  const std::string precious = "precious\n";
  const std::string state = folder.file("run.state");
  std::filesystem::create_directory(folder.file("sub"));
  std::filesystem::create_symlink(file, folder.file("link.txt"));
  const std::string vanishing_folder = folder.file("vanishing");
  const std::string vanishing_file = vanishing_folder + "/lines.txt";

  const std::vector<std::string> bfloat16_run = {"--format", "bfloat16", "--limit", "3000", "--threads", "1",
                                                 "--summary"};
  const process_result bfloat16_plain = run_process(program, bfloat16_run);
  ASSERT_EQ(describe_status(bfloat16_plain), "exit status 0") << bfloat16_plain.err;
  ASSERT_FALSE(bfloat16_plain.out.empty());
  const std::string default_lines = read_file(data_dir + "/binary32-100000.txt");
  ASSERT_FALSE(default_lines.empty());
  const auto with_output = [](std::vector<std::string> arguments, const std::string& path) {
    arguments.insert(arguments.end(), {"--output", path});
    return arguments;
  };
  const std::string same_file = " name the same file: they take two files\n";

  const struct {
    std::string name;
    std::vector<std::string> arguments;
    std::string status;
    std::string out;
    std::string file;
    std::string err;
    int pause_ms = 0;  // the test seam's sleep after each slice, for the runs stopped or changed mid-way
    std::vector<timed_signal> signals = {};
    bool remove_folder_once_started = false;  // `vanishing_folder`, with the temporary file in it
  } cases[] = {
      {"default bound", {"--output", file}, "exit status 0", "", default_lines, ""},
      {"bfloat16, summary", with_output(bfloat16_run, file), "exit status 0", "", bfloat16_plain.out,
       without_wall_time(bfloat16_plain.err)},
      {"- is standard output", {"--limit", "10000", "--output", "-"}, "exit status 0",
       read_file(data_dir + "/binary32-10000.txt"), precious, ""},
      {"the checkpoint", {"--checkpoint", file, "--output", file}, "exit status 2", "", precious,
       "collision_sweep: --checkpoint and --output" + same_file},
      {"the histogram through ..", {"--output", file, "--histogram", folder.file("sub") + "/../lines.txt"},
       "exit status 2", "", precious, "collision_sweep: --histogram and --output" + same_file},
      {"the profile through a link", {"--output", file, "--profile", folder.file("link.txt")}, "exit status 2", "",
       precious, "collision_sweep: --profile and --output" + same_file},
      // The run removes the lock file as it ends: lines written there would be lost.
      {"the checkpoint's lock file", {"--checkpoint", state, "--output", state + ".lock"}, "exit status 2", "",
       precious,
       "collision_sweep: --output names " + state + ".lock, the lock file of --checkpoint: it takes another file\n"},
      // Refused before the sweep: the checkpoint, written when the sweep starts, is not made.
      {"a folder that does not exist", {"--checkpoint", state, "--output", folder.file("missing/lines.txt")},
       "exit status 1", "", precious,
       "collision_sweep: cannot write " + folder.file("missing/lines.txt") + ": " + std::strerror(ENOENT) + "\n"},
      {"stopped by SIGINT", {"--limit", "2000", "--threads", "2", "--output", file}, "exit status 130", "", precious,
       "collision_sweep: stopped by SIGINT at ", 20, {{std::chrono::milliseconds(300), SIGINT}}},
      {"a full device", {"--output", "/dev/full"}, "exit status 1", "", precious,
       "collision_sweep: cannot write /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n"},
      // The lines are written, but the census file fails after them.
      {"a census file that fails", {"--limit", "300", "--output", file, "--histogram", "/dev/full"}, "exit status 1",
       "", precious, "collision_sweep: cannot write /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n"},
      {"its folder removed mid-run", {"--limit", "2000", "--threads", "2", "--output", vanishing_file},
       "exit status 1", "", precious,
       "collision_sweep: cannot write " + vanishing_file + ": " + std::strerror(ENOENT) + "\n", 2, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << precious;
    std::filesystem::create_directory(vanishing_folder);
    std::thread remover;
    if (c.remove_folder_once_started) {
      remover = std::thread([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::filesystem::is_empty(vanishing_folder) && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::filesystem::remove_all(vanishing_folder);
      });
    }
    const process_result result =
        run_process(program, c.arguments, standard_output::captured, standard_error::captured,
                    {"COLLISION_SWEEP_TEST_PAUSE_MS=" + std::to_string(c.pause_ms)}, c.signals);
    if (remover.joinable()) remover.join();
    EXPECT_EQ(describe_status(result), c.status) << result.err;
    EXPECT_TRUE(result.out == c.out) << result.out.size() << " bytes on standard output, expected " << c.out.size();
    const std::string held = read_file(file);
    EXPECT_TRUE(held == c.file) << held.size() << " bytes in FILE, expected " << c.file.size();
    if (c.err.empty() || c.err.back() == '\n') {
      EXPECT_EQ(without_wall_time(result.err), c.err);
    } else {
      EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line:\n" << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(state)) << "the sweep started";
    std::error_code ignored;
    std::filesystem::remove(state, ignored);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
      EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace collision_test
