// Checks that long runs survive: stopped by signals and resumed from their checkpoint file, they
// print exactly what an uninterrupted run prints; bad checkpoint files are refused untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/checkpoint_header.hpp"
#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"
#include "summary_text.hpp"

namespace collision_test {
namespace {

const std::string program = COLLISION_SWEEP_PATH;
const std::string data_dir = COLLISION_TEST_DATA_DIR;

// Under a sanitizer every step is several times slower (ThreadSanitizer's, up to fifteen), so the
// checks that a step came at once, which assume the plain build's speed, are left out there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plain_speed = false;
#else
constexpr bool plain_speed = true;
#endif

// Makes every thread sleep so many milliseconds after each slice (a test-only knob of the
// program), so that a run at a small bound lasts long enough to be stopped mid-way.
std::string pause_ms(int milliseconds) { return "COLLISION_SWEEP_TEST_PAUSE_MS=" + std::to_string(milliseconds); }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The count of finished slices in a checkpoint file's header: enough to see that a killed run
// left progress behind. 0 when the file is shorter than a header.
std::uint64_t finished_slices_in(const std::string& path) {
  using collision::detail::checkpoint_header;
  const std::string bytes = read_file(path);
  checkpoint_header::word_array words = {};
  if (bytes.size() < sizeof words) return 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (int b = 7; b >= 0; --b) words[w] = (words[w] << 8) | static_cast<unsigned char>(bytes[8 * w + b]);
  }
  return checkpoint_header::from_words(words).finished_slices;
}

// Equal bytes, or where they part, without printing thousands of lines.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const std::size_t line_start = expected.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  return testing::AssertionFailure() << actual.size() << " bytes, expected " << expected.size()
                                     << "; they part at byte " << at << ", in the line expected as '"
                                     << expected.substr(from, expected.find('\n', from) - from) << "'";
}

struct interrupted_run {
  unsigned threads;
  int signal;  // SIGTERM, SIGINT or SIGKILL
  int after_ms;
};

struct interruption_case {
  std::string name;
  std::vector<std::string> run;  // the options of every run but --threads and --checkpoint
  int pause;                     // milliseconds after each slice, in the interrupted runs
  std::vector<interrupted_run> stops;
  unsigned final_threads;
  bool census;  // every run also writes --histogram and --profile files
};

// The runs of the cases below.
const std::vector<std::string> binary32 = {"--limit", "10000"};
const std::vector<std::string> bfloat16 = {"--format", "bfloat16", "--limit", "3000"};
const std::vector<std::string> binary16 = {"--format", "binary16", "--limit", "3000"};
const std::vector<std::string> summary = {"--limit", "10000", "--summary"};

// Each case stops a run one or more times, resumes it to the end, and compares the lines (and
// the summary's figures, the histogram and the profile) with an uninterrupted run's; then runs
// once more on the finished file, which must give the same without sweeping (a pause of 10 s per
// slice would show).
void expect_resumed_runs_identical(const std::vector<interruption_case>& cases) {
  const std::vector<std::string> every_second = {"--checkpoint-every", "1"};
  const std::string data_10000 = read_file(data_dir + "/binary32-10000.txt");
  for (const interruption_case& c : cases) {
    SCOPED_TRACE(c.name);
    const scratch_directory scratch;
    const std::string state = scratch.file("state");
    const std::string histogram = scratch.file("histogram");
    const std::string profile = scratch.file("profile");
    // Every run but the uninterrupted one writes the census files of the run resumed.
    const auto census_files = [&](std::vector<std::string> arguments) {
      if (c.census) arguments.insert(arguments.end(), {"--histogram", histogram, "--profile", profile});
      return arguments;
    };
    std::vector<std::string> plain = c.run;
    plain.insert(plain.end(), {"--threads", "2"});
    if (c.census) {
      plain.insert(plain.end(), {"--histogram", scratch.file("histogram uninterrupted"), "--profile",
                                 scratch.file("profile uninterrupted")});
    }
    const process_result uninterrupted = run_process(program, plain);
    ASSERT_EQ(describe_status(uninterrupted), "exit status 0") << uninterrupted.err;
    const std::string histogram_expected = c.census ? read_file(scratch.file("histogram uninterrupted")) : "";
    const std::string profile_expected = c.census ? read_file(scratch.file("profile uninterrupted")) : "";
    if (c.census) {
      ASSERT_FALSE(histogram_expected.empty());
      ASSERT_FALSE(profile_expected.empty());
    }
    if (c.run == binary32) {
      ASSERT_TRUE(same_bytes(uninterrupted.out, data_10000));
    }

    std::uint64_t finished_before = 0;
    for (const interrupted_run& stop : c.stops) {
      std::vector<std::string> arguments = census_files(c.run);
      arguments.insert(arguments.end(), {"--threads", std::to_string(stop.threads), "--checkpoint", state});
      if (stop.signal == SIGKILL) arguments.insert(arguments.end(), every_second.begin(), every_second.end());
      const process_result stopped = run_process(program, arguments, standard_output::captured, standard_error::captured,
                                                 {pause_ms(c.pause)},
                                                 {{std::chrono::milliseconds(stop.after_ms), stop.signal}});
      SCOPED_TRACE("stopped by signal " + std::to_string(stop.signal) + " at " + std::to_string(stop.after_ms) + " ms");
      EXPECT_TRUE(same_bytes(stopped.out, ""));
      if (stop.signal == SIGKILL) {
        EXPECT_EQ(describe_status(stopped), "killed by signal 9") << stopped.err;
      } else {
        EXPECT_EQ(describe_status(stopped), "exit status " + std::to_string(128 + stop.signal));
        const std::string name = stop.signal == SIGINT ? "SIGINT" : stop.signal == SIGHUP ? "SIGHUP" : "SIGTERM";
        const std::vector<std::string> lines = split_lines(stopped.err);
        ASSERT_EQ(lines.size(), 1u) << stopped.err;
        EXPECT_EQ(lines[0].rfind("collision_sweep: stopped by " + name + " at ", 0), 0u) << lines[0];
      }
      // Each stop came mid-way, after some slices and before the last.
      const std::uint64_t finished = finished_slices_in(state);
      EXPECT_GT(finished, finished_before);
      finished_before = finished;
    }

    std::vector<std::string> resume = census_files(c.run);
    resume.insert(resume.end(), {"--threads", std::to_string(c.final_threads), "--checkpoint", state});
    const process_result resumed = run_process(program, resume);
    ASSERT_EQ(describe_status(resumed), "exit status 0") << resumed.err;
    EXPECT_TRUE(same_bytes(resumed.out, uninterrupted.out));
    EXPECT_EQ(figures_of(resumed.err), figures_of(uninterrupted.err));
    if (c.census) {
      EXPECT_TRUE(same_bytes(read_file(histogram), histogram_expected));
      EXPECT_TRUE(same_bytes(read_file(profile), profile_expected));
      std::filesystem::remove(histogram);
      std::filesystem::remove(profile);
    }

    const auto started = std::chrono::steady_clock::now();
    const process_result again = run_process(program, resume, standard_output::captured, standard_error::captured, {pause_ms(10000)});
    // A piece or slice counted again would cost the pause, 10 s, by itself.
    if (plain_speed) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    }
    ASSERT_EQ(describe_status(again), "exit status 0") << again.err;
    EXPECT_TRUE(same_bytes(again.out, uninterrupted.out));
    EXPECT_EQ(figures_of(again.err), figures_of(uninterrupted.err));
    if (c.census) {
      EXPECT_TRUE(same_bytes(read_file(histogram), histogram_expected));
      EXPECT_TRUE(same_bytes(read_file(profile), profile_expected));
    }
  }
}


TEST(LongRunsSurviveInterruption, ResumedOutputIsByteIdentical) {
  expect_resumed_runs_identical({
      {"binary32 SIGTERM, same threads", binary32, 2, {{2, SIGTERM, 400}}, 2, false},
      {"binary32 SIGINT, other threads", binary32, 2, {{2, SIGINT, 400}}, 1, false},
      {"binary32 SIGKILL late", binary32, 3, {{2, SIGKILL, 1700}}, 2, false},
      {"binary32 three stops", binary32, 4, {{1, SIGINT, 300}, {2, SIGTERM, 400}, {2, SIGKILL, 1600}}, 3, false},
      {"bfloat16 three stops", bfloat16, 50, {{2, SIGTERM, 300}, {1, SIGINT, 500}, {2, SIGKILL, 1500}}, 2, false},
      {"binary32 summary SIGTERM", summary, 2, {{2, SIGTERM, 500}}, 1, false},
      // A closed terminal or a dropped ssh session stops the run as the other two do (exit 129).
      {"binary32 SIGHUP", binary32, 2, {{2, SIGHUP, 400}}, 2, false},
  });
}

// A stop is seen within milliseconds at a large bound too, where slices begin with a long scan
// of the table for a count they could still reach (a run at 3 * 10^6 on two threads once took 48 s
// to end after SIGTERM, its threads scanning at the start of every slice left).
TEST(LongRunsSurviveInterruption, StopIsPromptAtALargeBound) {
  const auto started = std::chrono::steady_clock::now();
  const process_result stopped =
      run_process(program, {"--limit", "3000000", "--threads", "2"}, standard_output::captured,
                  standard_error::captured, {}, {{std::chrono::milliseconds(1500), SIGTERM}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(describe_status(stopped), "exit status 143") << stopped.err;
  EXPECT_TRUE(same_bytes(stopped.out, ""));
  EXPECT_LT(seconds, 4.5);
}

// The census of the finished slices is kept in the file: each format, one to three threads, one
// or two stops by each signal. The uninterrupted run's files are checked against a literal walk
// in the library's tests.
TEST(LongRunsSurviveInterruption, ResumedCensusFilesAreByteIdentical) {
  expect_resumed_runs_identical({
      {"binary32 census SIGTERM, other threads", binary32, 2, {{3, SIGTERM, 400}}, 1, true},
      {"binary32 census summary, two stops", summary, 4, {{1, SIGINT, 300}, {2, SIGKILL, 1600}}, 3, true},
      {"bfloat16 census, two stops", bfloat16, 50, {{2, SIGINT, 300}, {3, SIGTERM, 500}}, 1, true},
      {"binary16 census SIGKILL late", binary16, 25, {{1, SIGKILL, 1600}}, 2, true},
      {"binary16 census, two stops", binary16, 25, {{3, SIGTERM, 300}, {2, SIGINT, 400}}, 3, true},
  });
}

std::uint64_t word_at(const std::string& bytes, std::size_t index) {
  std::uint64_t word = 0;
  for (int b = 7; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[8 * index + b]);
  return word;
}

// A census counted apart, stopped by a signal while its pieces are counted, resumes at another
// thread count to the bytes of a run never stopped; the file after each stop marks some pieces
// counted and not all. With record lines the run is stopped every few seconds until the stop
// lands in the census (the sweep finished, some pieces counted), whatever the machine's speed.
TEST(LongRunsSurviveInterruption, ACensusStoppedMidwayResumesItsPieces) {
  struct census_case {
    std::string name;
    std::vector<std::string> run;  // the options of every run but the files, --threads and --checkpoint
    int signal;
    unsigned resumed_threads;
    std::string stop_line_says;  // how the stop line tells the work done
  };
  const census_case cases[] = {
      {"census alone, SIGINT", {"--limit", "10000", "--no-lines"}, SIGINT, 3, "% done (census only, "},
      {"census after the lines, SIGTERM", {"--limit", "10000"}, SIGTERM, 1, " slices finished, "},
  };
  for (const census_case& c : cases) {
    SCOPED_TRACE(c.name);
    const scratch_directory scratch;
    const std::string state = scratch.file("state");
    std::vector<std::string> plain = c.run;
    plain.insert(plain.end(), {"--threads", "2", "--histogram", scratch.file("histogram uninterrupted"), "--profile",
                               scratch.file("profile uninterrupted")});
    const process_result uninterrupted = run_process(program, plain);
    ASSERT_EQ(describe_status(uninterrupted), "exit status 0") << uninterrupted.err;
    const std::string histogram_expected = read_file(scratch.file("histogram uninterrupted"));
    const std::string profile_expected = read_file(scratch.file("profile uninterrupted"));
    ASSERT_FALSE(histogram_expected.empty());

    std::vector<std::string> arguments = c.run;
    arguments.insert(arguments.end(), {"--histogram", scratch.file("histogram"), "--profile", scratch.file("profile"),
                                       "--checkpoint", state});
    // Header words: 6 slices, 9 finished, 11 the census's pieces, 13 those counted.
    std::uint64_t counted = 0;
    for (int attempt = 0; attempt < 30 && counted == 0; ++attempt) {
      std::vector<std::string> stopped_run = arguments;
      stopped_run.insert(stopped_run.end(), {"--threads", "2"});
      const process_result stopped = run_process(program, stopped_run, standard_output::captured,
                                                 standard_error::captured, {pause_ms(20)},
                                                 {{std::chrono::milliseconds(2000), c.signal}});
      ASSERT_EQ(describe_status(stopped), "exit status " + std::to_string(128 + c.signal)) << stopped.err;
      EXPECT_EQ(stopped.out, "");
      EXPECT_NE(stopped.err.find(c.stop_line_says), std::string::npos) << stopped.err;
      const std::string bytes = read_file(state);
      ASSERT_GE(bytes.size(), 8u * 15);
      ASSERT_GT(word_at(bytes, 11), 0u);
      if (word_at(bytes, 9) == word_at(bytes, 6)) counted = word_at(bytes, 13);
      EXPECT_LT(counted, word_at(bytes, 11));
    }
    ASSERT_GT(counted, 0u) << "no stop came during the census";

    arguments.insert(arguments.end(), {"--threads", std::to_string(c.resumed_threads)});
    const process_result resumed = run_process(program, arguments);
    ASSERT_EQ(describe_status(resumed), "exit status 0") << resumed.err;
    EXPECT_TRUE(same_bytes(resumed.out, uninterrupted.out));
    EXPECT_TRUE(same_bytes(read_file(scratch.file("histogram")), histogram_expected));
    EXPECT_TRUE(same_bytes(read_file(scratch.file("profile")), profile_expected));
    const std::string finished = read_file(state);
    EXPECT_EQ(word_at(finished, 13), word_at(finished, 11));
    // Every piece marked: a run on the finished file counts none again (with 10 s after each
    // piece it would not end within the test's time).
    std::filesystem::remove(scratch.file("histogram"));
    const process_result again = run_process(program, arguments, standard_output::captured, standard_error::captured,
                                             {pause_ms(10000)});
    ASSERT_EQ(describe_status(again), "exit status 0") << again.err;
    EXPECT_TRUE(same_bytes(read_file(scratch.file("histogram")), histogram_expected));
  }
}

// The file's last word is a checksum of the words before it; this recomputes it the way the file
// is documented to (src/checkpoint/checkpoint.cpp), so that a changed census reaches the checks
// of the census itself rather than the checksum's.
std::string with_checksum_renewed(std::string bytes) {
  std::uint64_t sum = 0x6A09E667F3BCC908u;
  const std::size_t words = bytes.size() / 8;
  for (std::size_t w = 0; w + 1 < words; ++w) {
    const std::uint64_t mixed = sum ^ word_at(bytes, w);
    sum = ((mixed << 31) | (mixed >> 33)) * 0x9E3779B97F4A7C15u;
  }
  sum ^= sum >> 29;
  for (int b = 0; b < 8; ++b) bytes[8 * (words - 1) + b] = static_cast<char>(sum >> (8 * b));
  return bytes;
}

// The offset of the last byte of a census file's census: after the 15 words of the header, the
// slice marks (a byte each, padded to words), one word of work per slice and three of figures;
// the header's eleventh word holds the census's length in bytes.
std::size_t last_census_byte(const std::string& bytes) {
  const std::uint64_t slices = word_at(bytes, 6);
  const std::uint64_t census_start = 8 * (15 + (slices + 7) / 8 + 4 * slices);
  return static_cast<std::size_t>(census_start + word_at(bytes, 10) - 1);
}

// A file that is not an intact checkpoint of this very run is refused: exit status 2, one line
// that says why, nothing on standard output, and the file as it was.
TEST(LongRunsRefuseBadCheckpoints, EachWithItsReason) {
  const scratch_directory scratch;
  const std::string good = scratch.file("good");
  const process_result made = run_process(program, {"--limit", "1000", "--checkpoint", good});
  ASSERT_EQ(describe_status(made), "exit status 0") << made.err;
  const std::string bytes = read_file(good);
  ASSERT_GT(bytes.size(), 200u);
  const std::string with_census = scratch.file("with census");
  const std::vector<std::string> census = {"--limit", "1000", "--every-pair", "--histogram", scratch.file("histogram")};
  std::vector<std::string> make_census = census;
  make_census.insert(make_census.end(), {"--checkpoint", with_census});
  const process_result made_census = run_process(program, make_census);
  ASSERT_EQ(describe_status(made_census), "exit status 0") << made_census.err;
  const std::string census_bytes = read_file(with_census);
  const std::string upward_every_pair = scratch.file("upward every pair");
  const process_result made_upward =
      run_process(program, {"--limit", "1000", "--rounding", "upward", "--every-pair", "--checkpoint", upward_every_pair});
  ASSERT_EQ(describe_status(made_upward), "exit status 0") << made_upward.err;
  const std::string upward_bytes = read_file(upward_every_pair);
  const std::string census_alone = scratch.file("census alone");
  const std::vector<std::string> no_lines = {"--limit", "1000", "--no-lines", "--histogram", scratch.file("histogram")};
  std::vector<std::string> make_census_alone = no_lines;
  make_census_alone.insert(make_census_alone.end(), {"--checkpoint", census_alone});
  const process_result made_census_alone = run_process(program, make_census_alone);
  ASSERT_EQ(describe_status(made_census_alone), "exit status 0") << made_census_alone.err;
  const std::string census_alone_bytes = read_file(census_alone);
  // The header's thirteenth word holds the hash of the census's pieces.
  std::string other_pieces = census_alone_bytes;
  other_pieces[8 * 12] = static_cast<char>(other_pieces[8 * 12] ^ 1);
  other_pieces = with_checksum_renewed(other_pieces);

  std::string flipped = bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
  std::string other_version = bytes;
  other_version[8] = 7;  // the second word holds the layout version
  std::string old_version = bytes;
  old_version[8] = 1;
  std::string previous_version = bytes;  // the layout before the census's pieces were kept
  previous_version[8] = 2;
  // The census ends with a number, the values holding the highest count, in its last byte (below
  // 0x80). With the top bit set, the number runs past the end; one more value than the stretches
  // hold makes the sums disagree. The checksum is renewed, as a forger would.
  const std::size_t last = last_census_byte(census_bytes);
  ASSERT_LT(static_cast<unsigned char>(census_bytes[last]), 0x7F);
  std::string census_cut_short = census_bytes;
  census_cut_short[last] = static_cast<char>(census_cut_short[last] | 0x80);
  census_cut_short = with_checksum_renewed(census_cut_short);
  std::string census_one_more = census_bytes;
  census_one_more[last] = static_cast<char>(census_one_more[last] + 1);
  census_one_more = with_checksum_renewed(census_one_more);
  // Renewing the checksum of an untouched file changes nothing: it is computed as the program does.
  ASSERT_EQ(with_checksum_renewed(census_bytes), census_bytes);

  struct refusal_case {
    std::string name;
    std::string contents;  // written to the file first
    std::vector<std::string> options;
    std::string reason;
    std::string what_to_do;  // the end of the line; F stands for the file's name
  };
  const std::vector<std::string> same = {"--limit", "1000"};
  const std::string start_anew = "remove F to start anew, or give another --checkpoint";
  const std::string damaged = "restore an intact copy, or " + start_anew;
  const std::string version_advice = "resume it with the program version that wrote it, or " + start_anew;
  const refusal_case cases[] = {
      {"other bound", bytes, {"--limit", "1001"},
       "it holds a run of binary32 with bound 1000, pruned, not binary32 with bound 1001, pruned",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      {"other format", bytes, {"--limit", "1000", "--format", "bfloat16"},
       "it holds a run of binary32 with bound 1000, pruned, not bfloat16 with bound 1000, pruned",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      {"other rounding", bytes, {"--limit", "1000", "--rounding", "upward"},
       "it holds a run of binary32 rounded nearest-even with bound 1000, pruned, not binary32 rounded upward with "
       "bound 1000, pruned",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      {"downward is toward zero", bytes, {"--limit", "1000", "--rounding", "downward"},
       "it holds a run of binary32 rounded nearest-even with bound 1000, pruned, not binary32 rounded toward-zero "
       "with bound 1000, pruned",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      {"other format by parameters", bytes, {"--limit", "1000", "--format", "e8m23"},
       "it holds a run of binary32 with bound 1000, pruned, not e8m23 with bound 1000, pruned",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      {"every pair", bytes, {"--limit", "1000", "--every-pair"},
       "it holds a run of binary32 with bound 1000, pruned, not binary32 with bound 1000, every pair",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      {"upward, every pair", upward_bytes, same,
       "it holds a run of binary32 rounded upward with bound 1000, every pair, not binary32 rounded nearest-even with "
       "bound 1000, pruned",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32 --rounding upward --every-pair), or " +
           start_anew},
      {"truncated", bytes.substr(0, bytes.size() - 16), same,
       "it is truncated (" + std::to_string(bytes.size() - 16) + " bytes)",
       damaged},
      {"100 bytes appended", bytes + std::string(100, '\n'), same, "it is corrupt (100 bytes longer than its header says)",
       damaged},
      {"flipped byte", flipped, same, "it is corrupt (its checksum does not match)",
       damaged},
      {"unknown version", other_version, same, "its layout version is 7, and this program reads version 3",
       version_advice},
      {"older version", old_version, same, "its layout version is 1, and this program reads version 3",
       version_advice},
      {"previous version", previous_version, same, "its layout version is 2, and this program reads version 3",
       version_advice},
      {"census wanted", bytes, census,
       "it holds a run of binary32 with bound 1000, pruned, not binary32 with bound 1000, every pair, with a census",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      // --summary alone stays pruned, and so resumes a pruned run's file but no census run's.
      {"summary of a census run", census_bytes, {"--limit", "1000", "--summary"},
       "it holds a run of binary32 with bound 1000, every pair, with a census, not binary32 with bound 1000, pruned",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32 --every-pair, with --histogram or --profile), or " + start_anew},
      {"census not wanted", census_bytes, {"--limit", "1000", "--every-pair"},
       "it holds a run of binary32 with bound 1000, every pair, with a census, not binary32 with bound 1000, every pair",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32 --every-pair, with --histogram or --profile), or " + start_anew},
      {"census cut short", census_cut_short, census, "it is corrupt (census bytes: they end early)",
       damaged},
      {"census adds up wrong", census_one_more, census,
       "it is corrupt (census bytes: counts that disagree with the stretches)",
       damaged},
      {"lines from a census alone", census_alone_bytes, same,
       "it holds a run without record lines (--no-lines), not a run with record lines",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32 --no-lines, with --histogram or --profile), or " + start_anew},
      {"census alone from a run with lines", bytes, no_lines,
       "it holds a run with record lines, not a run without record lines (--no-lines)",
       "to resume it, run the command that wrote it (--limit 1000 --format binary32), or " + start_anew},
      {"census of other pieces", other_pieces, no_lines,
       "its run cut the census into other pieces (another program version)",
       version_advice},
      {"not a checkpoint", "3 186 94487\n4 320 80959\n", same, "it is not a checkpoint of collision_sweep",
       "give another --checkpoint, or remove F if nothing needs it"},
      {"empty", "", same, "it is empty",
       damaged},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.file("bad");
    write_file(path, c.contents);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--checkpoint", path});
    const process_result result = run_process(program, arguments);
    EXPECT_EQ(describe_status(result), "exit status 2");
    EXPECT_EQ(result.out, "");
    std::string what_to_do = c.what_to_do;
    for (std::size_t at = 0; (at = what_to_do.find('F', at)) != std::string::npos; at += path.size()) {
      what_to_do.replace(at, 1, path);
    }
    EXPECT_EQ(result.err, "collision_sweep: cannot resume from " + path + ": " + c.reason + "; " + what_to_do + "\n");
    EXPECT_EQ(read_file(path), c.contents);
  }
}

// A state that cannot be written ends the run with exit status 1 and one line, before any work
// when the file cannot be created at all, and as soon as a periodic write fails.
TEST(LongRunsFailWhenTheStateCannotBeWritten, AtTheStartAndMidway) {
  const scratch_directory scratch;
  // Root ignores permissions, so the unwritable places are made of other things: a directory
  // that is a regular file, and a directory removed while the run goes on.
  write_file(scratch.file("regular"), "not a directory\n");
  const std::string under_a_file = scratch.file("regular") + "/state";
  const process_result at_start = run_process(program, {"--limit", "1000", "--checkpoint", under_a_file});
  EXPECT_EQ(describe_status(at_start), "exit status 1");
  EXPECT_EQ(at_start.out, "");
  ASSERT_EQ(split_lines(at_start.err).size(), 1u) << at_start.err;
  EXPECT_EQ(at_start.err.rfind("collision_sweep: cannot write the checkpoint " + under_a_file + ": ", 0), 0u)
      << at_start.err;

  const std::filesystem::path doomed = scratch.path() / "doomed";
  std::filesystem::create_directory(doomed);
  const std::string state = (doomed / "state").string();
  const auto started = std::chrono::steady_clock::now();
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove_all(doomed);
  });
  const process_result midway =
      run_process(program, {"--limit", "10000", "--threads", "2", "--checkpoint", state, "--checkpoint-every", "1"},
                  standard_output::captured, standard_error::captured, {pause_ms(3)});
  remover.join();
  EXPECT_EQ(describe_status(midway), "exit status 1");
  EXPECT_EQ(midway.out, "");
  ASSERT_EQ(split_lines(midway.err).size(), 1u) << midway.err;
  EXPECT_EQ(midway.err.rfind("collision_sweep: cannot write the checkpoint " + state + ": ", 0), 0u) << midway.err;
  // The whole run would take more than three seconds; it ends at the first failed write.
  if (plain_speed) {
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  }
}

// Two runs on one checkpoint would resume each other's state and write over each other's files.
// While one runs, a second on the same file refuses at once: exit status 2, one line that says
// the file is in use, and the file as it was. The first ends as if alone, and takes its lock away.
TEST(LongRunsOwnTheirCheckpoint, ASecondRunOnTheSameFileRefuses) {
  const scratch_directory scratch;
  const std::string state = scratch.file("shared.state");
  process_result first;
  std::thread first_run([&] {
    first = run_process(program, {"--limit", "10000", "--threads", "2", "--checkpoint", state},
                        standard_output::captured, standard_error::captured, {pause_ms(5)});
  });
  // The first run writes the file as soon as it has planned.
  const auto waited_from = std::chrono::steady_clock::now();
  while (!std::filesystem::exists(state) && std::chrono::steady_clock::now() - waited_from < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string bytes = read_file(state);
  const auto started = std::chrono::steady_clock::now();
  const process_result second = run_process(program, {"--limit", "10000", "--checkpoint", state});
  const auto second_took = std::chrono::steady_clock::now() - started;
  const std::string bytes_after = read_file(state);
  first_run.join();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(describe_status(second), "exit status 2");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "collision_sweep: " + state + " is in use by another run (it holds " + state +
                            ".lock); wait for that run to end, or give another --checkpoint\n");
  if (plain_speed) {
    EXPECT_LT(second_took, std::chrono::seconds(2));
  }
  EXPECT_TRUE(bytes_after == bytes) << "the checkpoint changed under the refused run";
  EXPECT_EQ(describe_status(first), "exit status 0") << first.err;
  EXPECT_TRUE(same_bytes(first.out, read_file(data_dir + "/binary32-10000.txt")));
  EXPECT_FALSE(std::filesystem::exists(state + ".lock"));
  // With the first run over, the file is free again.
  const process_result third = run_process(program, {"--limit", "10000", "--checkpoint", state});
  EXPECT_EQ(describe_status(third), "exit status 0") << third.err;
  EXPECT_TRUE(same_bytes(third.out, first.out));
}

// Runs the program with standard error on a pseudo-terminal `width` wide, where the progress
// meter rewrites its line ten times a second, and sends it `stop` after `stop_after` (none when
// 0) or once it has written `stop_once_shown`; returns what it wrote there and its exit status.
process_result run_on_terminal(const std::vector<std::string>& arguments, std::chrono::milliseconds stop_after,
                               int stop, terminal_width width = {}, const std::string& stop_once_shown = {}) {
  return collision_test::run_on_terminal(program, arguments, {pause_ms(5)}, stop_after, stop, width, stop_once_shown);
}

// The shares a terminal showed, in order, and the "resumed at" share (negative when none).
struct shown_shares {
  std::vector<double> shares;
  double resumed_at = -1;
  double stopped_at = -1;
};

shown_shares shares_in(const std::string& terminal_text) {
  shown_shares shown;
  std::string line;
  const auto take = [&] {
    double share = 0;
    if (std::sscanf(line.c_str(), " %lf%% done", &share) == 1) shown.shares.push_back(share);
    if (const std::size_t at = line.find("(resumed at "); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "(resumed at %lf%%", &shown.resumed_at);
    }
    if (const std::size_t at = line.find(" at "); line.find("stopped by") != std::string::npos) {
      std::sscanf(line.c_str() + at, " at %lf%% done", &shown.stopped_at);
    }
    line.clear();
  };
  for (const char c : terminal_text) {
    if (c == '\r' || c == '\n') {
      take();
    } else {
      line += c;
    }
  }
  take();
  return shown;
}

// The share shown never falls: within a run, from the last line to the stop message, nor from
// the stop message to the share the resumed run starts at, which is the one it shows first.
TEST(LongRunsShowHonestProgress, TheShareNeverGoesBackwards) {
  const scratch_directory scratch;
  const std::string state = scratch.file("state");
  const std::vector<std::string> arguments = {"--limit", "20000", "--threads", "2", "--progress", "--checkpoint", state};
  const process_result first = run_on_terminal(arguments, std::chrono::milliseconds(1000), SIGINT);
  ASSERT_EQ(describe_status(first), "exit status 130") << first.err;
  const shown_shares before = shares_in(first.err);
  ASSERT_GE(before.shares.size(), 5u) << first.err;
  ASSERT_GE(before.stopped_at, 0) << first.err;
  EXPECT_TRUE(std::is_sorted(before.shares.begin(), before.shares.end())) << first.err;
  EXPECT_GE(before.stopped_at, before.shares.back()) << first.err;
  EXPECT_GT(before.stopped_at, 0) << first.err;

  const process_result second = run_on_terminal(arguments, std::chrono::milliseconds(0), 0);
  ASSERT_EQ(describe_status(second), "exit status 0") << second.err;
  const shown_shares after = shares_in(second.err);
  ASSERT_FALSE(after.shares.empty()) << second.err;
  EXPECT_EQ(after.resumed_at, before.stopped_at) << second.err;
  EXPECT_GE(after.shares.front(), after.resumed_at) << second.err;
  EXPECT_TRUE(std::is_sorted(after.shares.begin(), after.shares.end())) << second.err;
}

// The pieces of terminal output between carriage returns and newlines, in order.
std::vector<std::string> written_segments(const std::string& terminal_text) {
  std::vector<std::string> segments(1);
  for (const char c : terminal_text) {
    if (c == '\r' || c == '\n') {
      segments.emplace_back();
    } else {
      segments.back() += c;
    }
  }
  return segments;
}

// What a terminal of `columns` columns shows after `terminal_text`: its rows, a new one each time
// a character falls beyond the last column (an automatic margin) or a newline comes.
std::vector<std::string> screen_rows(const std::string& terminal_text, std::size_t columns) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (const char c : terminal_text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      if (column == columns) {
        rows.emplace_back();
        column = 0;
      }
      if (rows.back().size() <= column) rows.back().resize(column + 1, ' ');
      rows.back()[column++] = c;
    }
  }
  return rows;
}

// On a narrow terminal the progress line keeps within one row less a column, at every tick and
// across a resize, dropping whole parts rather than wrapping, and the terminal is left blank.
TEST(LongRunsShowHonestProgress, WithinTheTerminalsWidth) {
  const scratch_directory scratch;
  const std::string state = scratch.file("state");
  const std::vector<std::string> arguments = {"--limit", "20000", "--threads", "2", "--progress", "--checkpoint", state};
  // Stopped and resumed, so that the line has all its parts, where the run resumed among them.
  const process_result first = run_on_terminal(arguments, std::chrono::milliseconds(1000), SIGINT, {40});
  ASSERT_EQ(describe_status(first), "exit status 130") << first.err;
  const process_result second = run_on_terminal(arguments, std::chrono::milliseconds(0), 0, {40});
  ASSERT_EQ(describe_status(second), "exit status 0") << second.err;
  const std::string duration = "([0-9]+\\.[0-9] s|[0-9]+ min [0-9]{2} s|[0-9]+ h [0-9]{2} min)";
  const std::regex whole_parts("[0-9]+\\.[0-9]% done(, " + duration + " elapsed)?( \\(resumed at [0-9]+\\.[0-9]%\\))?" +
                               "(, estimating time left|, about " + duration + " left)?");
  std::size_t lines_shown = 0;
  for (const std::string& segment : written_segments(second.err)) {
    EXPECT_LE(segment.size(), 39u) << "\"" << segment << "\"";
    if (segment.find(" done") != std::string::npos) ++lines_shown;
    // Parts are dropped whole: what is left reads as a line of fewer parts, nothing cut.
    const std::string trimmed = segment.substr(0, segment.find_last_not_of(' ') + 1);
    if (!trimmed.empty()) {
      EXPECT_TRUE(std::regex_match(trimmed, whole_parts)) << "\"" << segment << "\"";
    }
  }
  EXPECT_GE(lines_shown, 5u) << second.err;
  const std::vector<std::string> rows = screen_rows(second.err, 40);
  EXPECT_EQ(rows.size(), 1u) << "the line wrapped:\n" << second.err;
  EXPECT_EQ(rows.back().find_first_not_of(' '), std::string::npos) << "left on the terminal: \"" << rows.back() << "\"";

  // Wide at first, then narrowed: the lines after the change fit the new width.
  const std::string other_state = scratch.file("other state");
  const process_result resized =
      run_on_terminal({"--limit", "20000", "--threads", "2", "--progress", "--checkpoint", other_state},
                      std::chrono::milliseconds(0), 0, {200, std::chrono::milliseconds(1500), 30});
  ASSERT_EQ(describe_status(resized), "exit status 0") << resized.err;
  std::vector<std::string> shown;
  for (const std::string& segment : written_segments(resized.err)) {
    if (segment.find(" done") != std::string::npos) shown.push_back(segment);
  }
  ASSERT_GE(shown.size(), 20u) << resized.err;
  EXPECT_GT(shown.front().size(), 40u) << shown.front();
  for (std::size_t s = shown.size() - 5; s < shown.size(); ++s) EXPECT_LE(shown[s].size(), 29u) << shown[s];
}

// A census's pieces weigh what the cost model predicts, heaviest first, so its progress gives the
// time left early, long before it ends: here a census of some 40 CPU-seconds on one thread,
// stopped as soon as it shows an estimate (or after two minutes, when it has shown none). (The
// test build's pause after each piece, the same for every piece, would put most of a small
// census's time in its lightest pieces: a bound large enough is used instead.)
TEST(LongRunsShowHonestProgress, OfACensusWithTheTimeLeftEarly) {
  const scratch_directory scratch;
  const process_result run = run_on_terminal(
      {"--limit", "1000000", "--threads", "1", "--no-lines", "--histogram", scratch.file("h"), "--progress"},
      std::chrono::seconds(120), SIGINT, {}, ", about ");
  // Stopped, so the estimate came before the end.
  EXPECT_EQ(describe_status(run), "exit status 130") << run.err;
  bool estimated = false;
  for (const std::string& segment : written_segments(run.err)) {
    double share = 0;
    if (std::sscanf(segment.c_str(), "%lf%% done", &share) == 1 && segment.find(", about ") != std::string::npos) {
      estimated = true;
    }
  }
  EXPECT_TRUE(estimated) << "no estimate of the time left:\n" << run.err;
}

// A run whose lines go into a pipe that nobody reads has finished its sweep and waits in write():
// SIGINT and SIGTERM still stop it, with their exit status and one line, whatever the reader does.
TEST(LongRunsStopWhileWritingTheLines, IntoAPipeNobodyReads) {
  for (const int stop : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop == SIGINT ? "SIGINT" : "SIGTERM");
    const scratch_directory scratch;
    const std::string state = scratch.file("state");
    const std::string errors = scratch.file("errors");
    int lines_pipe[2] = {-1, -1};
    ASSERT_EQ(pipe2(lines_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, lines_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // bfloat16 at 5000 has some 57,000 lines, far more than a pipe holds.
    std::vector<std::string> argv_strings{program, "--format", "bfloat16", "--limit", "5000", "--checkpoint", state};
    std::vector<char*> argv;
    for (std::string& argument : argv_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(lines_pipe[1]);
    // Once the pipe is full, the program is in write(), its sweep over (it saves its state first).
    int waiting = 0;
    for (int tries = 0; tries < 12000; ++tries) {
      if (ioctl(lines_pipe[0], FIONREAD, &waiting) == 0 && waiting >= 65536) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(waiting, 65536) << "the lines never filled the pipe";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, stop);
    // A run that never stops is ended after a minute, and fails below.
    int status = 0;
    pid_t ended = 0;
    for (int tries = 0; tries < 600 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(lines_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + stop);
    EXPECT_EQ(read_file(errors), "collision_sweep: stopped by " + std::string(stop == SIGINT ? "SIGINT" : "SIGTERM") +
                                     " while writing the lines; the state saved in " + state +
                                     " is finished, and the same command writes them again without sweeping\n");
  }
}

}  // namespace
}  // namespace collision_test
