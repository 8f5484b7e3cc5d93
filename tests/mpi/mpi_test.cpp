// Checks collision_sweep_mpi under mpirun: the bytes of collision_sweep for any number of ranks
// and threads, in every format, on standard output or in the --output file; its errors, told once; a stopped run resumed at another rank
// count; and a rank that dies, whose run resumes at any rank count.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"
#include "summary_text.hpp"

namespace collision_test {
namespace {

const std::string launcher = COLLISION_MPIEXEC;
const std::string mpi_program = COLLISION_SWEEP_MPI_PATH;
const std::string plain_program = COLLISION_SWEEP_PATH;
const std::string data_dir = COLLISION_TEST_DATA_DIR;

// mpirun as root needs both variables; --oversubscribe lets four ranks share two cores, and -q
// keeps mpirun's own notices off standard error.
const std::vector<std::string> root_allowed = {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"};

process_result run_ranks(int ranks, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {},
                         const std::vector<timed_signal>& signals = {}) {
  std::vector<std::string> command = {"-q", "--oversubscribe", "--bind-to", "none", "-np", std::to_string(ranks),
                                      mpi_program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = root_allowed;
  variables.insert(variables.end(), environment.begin(), environment.end());
  return run_process(launcher, command, standard_output::captured, standard_error::captured, variables, signals);
}

struct sweep_case {
  const char* name;
  std::vector<std::string> arguments;
  bool census = false;  // also --histogram and --profile, whose files must match too
};

std::vector<std::string> with_census(std::vector<std::string> arguments, const scratch_directory& scratch,
                                     const std::string& prefix) {
  arguments.insert(arguments.end(), {"--histogram", scratch.file(prefix + "-histogram.txt"), "--profile",
                                     scratch.file(prefix + "-profile.txt")});
  return arguments;
}

// Each case against collision_sweep's own output, which the other suites check against the
// reference walk and literal walks.
TEST(MpiGivesTheBytesOfOneMachine, ForEveryRankCount) {
  const sweep_case cases[] = {
      {"binary32 pruned, 1 thread", {"--limit", "30000", "--threads", "1"}},
      {"binary32 summary", {"--limit", "20000", "--threads", "2", "--summary"}},
      {"binary32 every pair, summary", {"--limit", "9000", "--threads", "2", "--every-pair", "--summary"}},
      {"bfloat16 pruned", {"--format", "bfloat16", "--limit", "2500", "--threads", "2"}},
      {"binary16 every pair", {"--format", "binary16", "--limit", "4000", "--every-pair", "--threads", "1"}},
      {"binary32 census", {"--limit", "12000", "--threads", "2"}, true},
      {"bfloat16 census", {"--format", "bfloat16", "--limit", "1500", "--threads", "1"}, true},
      {"binary32 census alone", {"--limit", "12000", "--threads", "2", "--no-lines"}, true},
      {"fp8-e5m2 upward, summary",
       {"--format", "fp8-e5m2", "--rounding", "upward", "--limit", "3000", "--threads", "2", "--summary"}},
      {"e6m9 toward zero, census", {"--format", "e6m9", "--rounding", "toward-zero", "--limit", "2000", "--threads", "1"},
       true},
  };
  const scratch_directory scratch;
  for (const sweep_case& c : cases) {
    const process_result expected =
        run_process(plain_program, c.census ? with_census(c.arguments, scratch, "plain") : c.arguments);
    ASSERT_EQ(expected.exit_status, 0) << c.name;
    const bool lines = std::find(c.arguments.begin(), c.arguments.end(), "--no-lines") == c.arguments.end();
    ASSERT_EQ(expected.out.empty(), !lines) << c.name;
    for (int ranks = 1; ranks <= 4; ++ranks) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(ranks) + " ranks");
      const process_result got = run_ranks(ranks, c.census ? with_census(c.arguments, scratch, "mpi") : c.arguments);
      ASSERT_EQ(got.exit_status, 0) << describe_status(got) << "\n" << got.err;
      EXPECT_TRUE(got.out == expected.out) << got.out.size() << " bytes against " << expected.out.size();
      EXPECT_EQ(figures_of(got.err), figures_of(expected.err));
      for (const char* file : {"-histogram.txt", "-profile.txt"}) {
        if (!c.census) continue;
        const std::string made = read_file(scratch.file(std::string("mpi") + file));
        EXPECT_FALSE(made.empty()) << file;
        EXPECT_TRUE(made == read_file(scratch.file(std::string("plain") + file))) << file;
      }
    }
  }
}

TEST(MpiGivesTheBytesOfOneMachine, DefaultBoundMatchesTheDataFile) {
  const std::string expected = read_file(data_dir + "/binary32-100000.txt");
  ASSERT_FALSE(expected.empty());
  for (const int ranks : {2, 3}) {
    const process_result got = run_ranks(ranks, {"--threads", "1"});
    ASSERT_EQ(got.exit_status, 0) << describe_status(got) << "\n" << got.err;
    EXPECT_TRUE(got.out == expected) << ranks << " ranks: " << got.out.size() << " bytes";
    EXPECT_EQ(got.err, "");
  }
}

// With --output the lines go into the file, whole, and standard output, which mpirun forwards,
// holds nothing.
TEST(MpiGivesTheBytesOfOneMachine, OutputFileHoldsTheDataFile) {
  const std::string expected = read_file(data_dir + "/binary32-100000.txt");
  ASSERT_FALSE(expected.empty());
  const scratch_directory scratch;
  const process_result got = run_ranks(2, {"--threads", "1", "--output", scratch.file("lines.txt")});
  ASSERT_EQ(got.exit_status, 0) << describe_status(got) << "\n" << got.err;
  EXPECT_TRUE(read_file(scratch.file("lines.txt")) == expected)
      << read_file(scratch.file("lines.txt")).size() << " bytes in the file";
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1) << "more than the file";
}

// An option error, or a checkpoint file that cannot be resumed, is one line from one rank.
TEST(MpiErrorsAreToldOnce, OptionsAndCheckpoint) {
  const scratch_directory scratch;
  const std::filesystem::path not_a_checkpoint = scratch.file("not-a-checkpoint");
  std::ofstream(not_a_checkpoint) << "not a checkpoint\n";
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--limit", "0"},
       "collision_sweep_mpi: --limit 0 is out of range: --limit takes an integer from 1 to 16777216 (at most the "
       "format's largest finite value: see --list-formats)\n"},
      {{"--frobnicate"}, "collision_sweep_mpi: unknown option --frobnicate (see --help)\n"},
      {{"--checkpoint", not_a_checkpoint.string()},
       "collision_sweep_mpi: cannot resume from " + not_a_checkpoint.string() +
           ": it is not a checkpoint of collision_sweep; give another --checkpoint, or remove " +
           not_a_checkpoint.string() + " if nothing needs it\n"},
      {{"--no-lines", "--histogram", scratch.file("h"), "--checkpoint", scratch.file("census.state")},
       "collision_sweep_mpi: --no-lines keeps no checkpoint here (a stopped census is counted again), so it takes no "
       "--checkpoint\n"},
  };
  for (const auto& c : cases) {
    const process_result got = run_ranks(3, c.arguments);
    EXPECT_EQ(got.exit_status, 2) << describe_status(got);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.error);
  }
}

// Stopped twice by a signal to mpirun (which passes SIGTERM to every rank), each time at another
// rank count, and finished at a third: the bytes of the data file, and with a census the files
// of an uninterrupted run of collision_sweep.
TEST(MpiRunsSurviveInterruption, ResumedAtOtherRankCounts) {
  const std::string expected_lines = read_file(data_dir + "/binary32-100000.txt");
  ASSERT_FALSE(expected_lines.empty());
  for (const bool census : {false, true}) {
    SCOPED_TRACE(census ? "with a census" : "without a census");
    const scratch_directory scratch;
    const std::vector<std::string> base = {"--threads", "1", "--checkpoint", scratch.file("run.state")};
    const std::vector<std::string> arguments = census ? with_census(base, scratch, "mpi") : base;
    const std::string pause = "COLLISION_SWEEP_TEST_PAUSE_MS=10";
    for (const int ranks : {3, 2}) {
      // Rank 0 writes the file anew before any slice; the stop comes some slices later.
      const process_result stopped = run_ranks(
          ranks, arguments, {pause}, {{std::chrono::milliseconds(800), SIGTERM, false, scratch.file("run.state")}});
      EXPECT_NE(stopped.exit_status, 0) << describe_status(stopped);
      EXPECT_EQ(stopped.out, "");
      EXPECT_NE(stopped.err.find("collision_sweep_mpi: stopped by SIGTERM"), std::string::npos) << stopped.err;
      ASSERT_TRUE(std::filesystem::exists(scratch.file("run.state"))) << stopped.err;
    }
    const process_result finished = run_ranks(4, arguments);
    ASSERT_EQ(finished.exit_status, 0) << describe_status(finished) << "\n" << finished.err;
    EXPECT_TRUE(finished.out == expected_lines) << finished.out.size() << " bytes";
    if (!census) continue;
    ASSERT_EQ(run_process(plain_program, with_census({"--threads", "2"}, scratch, "plain")).exit_status, 0);
    for (const char* file : {"-histogram.txt", "-profile.txt"}) {
      EXPECT_TRUE(read_file(scratch.file(std::string("mpi") + file)) ==
                  read_file(scratch.file(std::string("plain") + file)))
          << file;
    }
  }
}

// A rank killed mid-run ends the job with a failure and no line on standard output. The kill
// comes some slices after rank 0 has written its checkpoint file, before any slice.
TEST(MpiRunsFailWhenARankDies, NoPartialOutput) {
  const scratch_directory scratch;
  const process_result got =
      run_ranks(3, {"--threads", "1", "--checkpoint", scratch.file("run.state")}, {"COLLISION_SWEEP_TEST_PAUSE_MS=10"},
                {{std::chrono::milliseconds(500), SIGKILL, true, scratch.file("run.state")}});
  EXPECT_NE(got.exit_status, 0) << describe_status(got);
  EXPECT_EQ(got.out, "");
}

// Rank 1 of 2 runs with too little address space for the factor table at 2^24: it fails before
// the start (refused before it plans, its tables being known not to fit, or out of memory while
// planning), where rank 0 waits for it. The job ends with rank 1's line and exit status 1, and
// nothing on standard output, well before the guard's SIGKILL.
TEST(MpiRunsFailWhenARankCannotPlan, EndsTheJobWithItsLine) {
  const auto limited = [](long kib) {
    return std::vector<std::string>{"sh", "-c", "ulimit -v " + std::to_string(kib) + "; exec \"$0\" \"$@\"",
                                    mpi_program};
  };
  // The least address space (of these) in which MPI starts here, then room for the program's start
  // but far from the factor table's 414 MiB.
  long started_in = 0;
  for (const long kib : {100'000L, 200'000L, 300'000L, 400'000L}) {
    std::vector<std::string> probe = {"-q", "-np", "1"};
    for (const std::string& word : limited(kib)) probe.push_back(word);
    probe.push_back("--version");
    if (run_process(launcher, probe, standard_output::captured, standard_error::captured, root_allowed).exit_status ==
        0) {
      started_in = kib;
      break;
    }
  }
  if (started_in == 0) GTEST_SKIP() << "MPI does not start here within 400000 KiB of address space";
  const std::vector<std::string> arguments = {"--limit", "16777216", "--threads", "1", "--output", "/dev/null"};
  std::vector<std::string> command = {"-q", "--oversubscribe", "--bind-to", "none", "-np", "1", mpi_program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.insert(command.end(), {":", "-np", "1"});
  for (const std::string& word : limited(started_in + 150'000)) command.push_back(word);
  command.insert(command.end(), arguments.begin(), arguments.end());
  const process_result got = run_process(launcher, command, standard_output::captured, standard_error::captured,
                                         root_allowed, {{std::chrono::seconds(120), SIGKILL}});
  EXPECT_EQ(describe_status(got), "exit status 1") << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(std::regex_search(
      got.err, std::regex("collision_sweep_mpi: rank 1: (cannot fit in memory|out of memory for the factor table)")))
      << got.err;
}

// The processes that carry `tag` in their environment and are rank `rank` of their job.
std::vector<pid_t> ranks_tagged(const std::string& tag, int rank) {
  std::vector<pid_t> found;
  const std::string rank_variable = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    bool tagged = false;
    bool ranked = false;
    for (std::string variable; std::getline(environ_file, variable, '\0');) {
      tagged = tagged || variable == tag;
      ranked = ranked || variable == rank_variable;
    }
    if (tagged && ranked) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

struct rank_signalled {
  process_result run;
  bool sent = false;     // whether the rank was found running
  ino_t first_file = 0;  // the inode of the checkpoint file first written
};

// A job of `ranks` ranks whose rank `rank` is sent `signal` some slices after rank 0 first writes
// `state` (before any slice).
rank_signalled run_signalling_a_rank(int ranks, const std::vector<std::string>& arguments, int rank, int signal,
                                     const std::string& state) {
  static int jobs = 0;
  const std::string tag = "COLLISION_TEST_SIGNALLED_RANK=" + std::to_string(getpid()) + "-" + std::to_string(++jobs);
  rank_signalled result;
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && (result.first_file = detail::inode_at(state)) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (const pid_t pid : ranks_tagged(tag, rank)) result.sent = kill(pid, signal) == 0 || result.sent;
  });
  result.run = run_ranks(ranks, arguments, {"COLLISION_SWEEP_TEST_PAUSE_MS=10", tag});
  done.store(true);
  signaller.join();
  return result;
}

// Rank 2 of 3 killed with SIGKILL some slices into a run: the job fails with nothing on standard
// output; rank 0 writes its checkpoint once more on its way down (what it has accepted), and the
// file it leaves is whole: the same command at 1 and at 4 ranks resumes it to the bytes of the
// data file.
TEST(MpiRunsSurviveADeadRank, ResumedAtAnyRankCount) {
  const std::string expected_lines = read_file(data_dir + "/binary32-100000.txt");
  ASSERT_FALSE(expected_lines.empty());
  for (const int resumed_at : {1, 4}) {
    SCOPED_TRACE("resumed at " + std::to_string(resumed_at) + " ranks");
    const scratch_directory scratch;
    const std::string state = scratch.file("run.state");
    const std::vector<std::string> arguments = {"--threads", "1", "--checkpoint", state};
    const rank_signalled died = run_signalling_a_rank(3, arguments, 2, SIGKILL, state);
    ASSERT_TRUE(died.sent) << "rank 2 was not found running\n" << died.run.err;
    EXPECT_NE(died.run.exit_status, 0) << describe_status(died.run);
    EXPECT_EQ(died.run.out, "");
    ASSERT_NE(died.first_file, 0u);
    EXPECT_NE(detail::inode_at(state), died.first_file) << "rank 0 did not write its file on the way down\n"
                                                       << died.run.err;
    const process_result resumed = run_ranks(resumed_at, arguments);
    ASSERT_EQ(resumed.exit_status, 0) << describe_status(resumed) << "\n" << resumed.err;
    EXPECT_TRUE(resumed.out == expected_lines) << resumed.out.size() << " bytes";
  }
}

// Open MPI's mpirun answers SIGINT, SIGTERM and SIGHUP alike, with SIGTERM to every rank (and exit
// status 1): the stop line says so, the state is saved, and rank 0 leaves no lock and no temporary
// file. A signal sent to rank 0 itself stops the job by its own name, and mpirun exits with rank
// 0's 128 + the signal; started without mpirun, a SIGTERM from its parent is named as sent. Rank 0
// killed leaves its files, until the same command resumes the run, removes them, and writes the
// lines and the census of an uninterrupted run.
TEST(MpiRunsLeaveNoFilesBehind, StoppedOrKilled) {
  const std::string expected_lines = read_file(data_dir + "/binary32-100000.txt");
  ASSERT_FALSE(expected_lines.empty());
  const scratch_directory scratch;
  const std::string state = scratch.file("F");
  const std::vector<std::string> arguments = {"--threads", "1", "--checkpoint", state, "--output",
                                              scratch.file("out.txt"), "--histogram", scratch.file("h.txt")};
  const std::string through_mpirun =
      "collision_sweep_mpi: stopped by SIGTERM from mpirun (sent for a SIGINT, SIGTERM or SIGHUP alike) at ";
  const auto left_behind = [&] {
    std::vector<std::string> names = scratch.names_starting("out.txt.partial-");
    for (const char* prefix : {"h.txt.partial-", "F.partial-", "F.lock"}) {
      for (const std::string& name : scratch.names_starting(prefix)) names.push_back(name);
    }
    return names;
  };
  struct stop_case {
    int ranks;
    int signal;
    bool to_mpirun;  // else to rank 0
  };
  for (const stop_case& c : {stop_case{2, SIGINT, true}, stop_case{3, SIGHUP, true}, stop_case{2, SIGINT, false}}) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + (c.to_mpirun ? " to mpirun" : " to rank 0"));
    process_result stopped;
    if (c.to_mpirun) {
      stopped = run_ranks(c.ranks, arguments, {"COLLISION_SWEEP_TEST_PAUSE_MS=10"},
                          {{std::chrono::milliseconds(700), c.signal, false, state}});
      EXPECT_NE(stopped.exit_status, 0) << describe_status(stopped);
      EXPECT_EQ(stopped.err.rfind(through_mpirun, 0), 0u) << stopped.err;
    } else {
      const rank_signalled signalled = run_signalling_a_rank(c.ranks, arguments, 0, c.signal, state);
      ASSERT_TRUE(signalled.sent) << signalled.run.err;
      stopped = signalled.run;
      EXPECT_EQ(describe_status(stopped), "exit status " + std::to_string(128 + c.signal)) << stopped.err;
      EXPECT_EQ(stopped.err.rfind("collision_sweep_mpi: stopped by SIGINT at ", 0), 0u) << stopped.err;
    }
    EXPECT_EQ(stopped.out, "");
    EXPECT_NE(stopped.err.find("; state saved in " + state + "; the same command resumes it\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(scratch.file("out.txt")));
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
  // Started alone, without mpirun, the program's SIGTERM from its parent (here the test) is the
  // user's own.
  const process_result alone = run_process(mpi_program, arguments, standard_output::captured, standard_error::captured,
                                           {"COLLISION_SWEEP_TEST_PAUSE_MS=10"},
                                           {{std::chrono::milliseconds(700), SIGTERM, false, state}});
  EXPECT_EQ(describe_status(alone), "exit status 143") << alone.err;
  EXPECT_EQ(alone.err.rfind("collision_sweep_mpi: stopped by SIGTERM at ", 0), 0u) << alone.err;
  EXPECT_EQ(left_behind(), std::vector<std::string>{});

  const rank_signalled killed = run_signalling_a_rank(3, arguments, 0, SIGKILL, state);
  ASSERT_TRUE(killed.sent) << killed.run.err;
  ASSERT_EQ(scratch.names_starting("out.txt.partial-").size(), 1u) << killed.run.err;
  ASSERT_EQ(scratch.names_starting("h.txt.partial-").size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(state + ".lock"));

  const process_result finished = run_ranks(3, arguments);
  ASSERT_EQ(describe_status(finished), "exit status 0") << finished.err;
  EXPECT_TRUE(read_file(scratch.file("out.txt")) == expected_lines);
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  ASSERT_EQ(run_process(plain_program, {"--threads", "2", "--histogram", scratch.file("plain-h.txt")}).exit_status, 0);
  EXPECT_TRUE(read_file(scratch.file("h.txt")) == read_file(scratch.file("plain-h.txt")));
}

// mpirun passes on what rank 0 writes on standard error as it comes, carriage returns and partial
// lines included. With mpirun's standard error on a terminal, --progress rewrites its line there in
// place ten times a second, as collision_sweep does, narrower than that terminal (40 columns), and
// clears it at the end; into a pipe (a log) it writes no carriage return. The runs are paused to
// last some seconds: a line every ten seconds would show none.
TEST(MpiProgressShowsAsWithoutMpi, OnTheLaunchersTerminal) {
  const std::vector<std::string> arguments = {"--limit", "20000", "--threads", "1", "--progress"};
  const std::string pause = "COLLISION_SWEEP_TEST_PAUSE_MS=5";
  std::vector<std::string> command = {"-q", "--oversubscribe", "--bind-to", "none", "-np", "2", mpi_program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = root_allowed;
  variables.push_back(pause);
  const process_result shown =
      run_on_terminal(launcher, command, variables, std::chrono::milliseconds(0), 0, terminal_width{.columns = 40});
  ASSERT_EQ(describe_status(shown), "exit status 0") << shown.err;
  // Each rewrite: a carriage return, then the share ("12.5% done, ...").
  std::size_t rewrites = 0;
  for (std::size_t at = shown.err.find('\r'); at != std::string::npos; at = shown.err.find('\r', at + 1)) {
    double share = 0;
    char last = 0;
    rewrites += std::sscanf(shown.err.c_str() + at + 1, "%lf%% don%c", &share, &last) == 2 && last == 'e';
    const std::size_t next = shown.err.find('\r', at + 1);
    EXPECT_LE((next == std::string::npos ? shown.err.size() : next) - at - 1, 39u) << shown.err.substr(at, next - at);
  }
  EXPECT_GE(rewrites, 5u) << shown.err;
  EXPECT_EQ(shown.err.find('\n'), std::string::npos) << shown.err;
  const std::size_t cleared_from = shown.err.rfind('\r', shown.err.size() - 2);
  ASSERT_NE(cleared_from, std::string::npos);
  EXPECT_EQ(shown.err.find_first_not_of(' ', cleared_from + 1), shown.err.size() - 1) << shown.err;
  EXPECT_EQ(shown.err.back(), '\r');

  const process_result logged = run_ranks(2, arguments, {pause});
  ASSERT_EQ(describe_status(logged), "exit status 0") << logged.err;
  EXPECT_EQ(logged.err.find('\r'), std::string::npos) << logged.err;
}

}  // namespace
}  // namespace collision_test
