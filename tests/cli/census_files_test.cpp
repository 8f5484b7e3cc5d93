// Checks collision_sweep's --histogram and --profile files from outside: their contents, their bytes at any thread count, their failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/value_census.hpp"
#include "exact_rounding_oracle.hpp"
#include "format_names.hpp"
#include "key_decoding.hpp"
#include "literal_census.hpp"
#include "literal_walk.hpp"
#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"

namespace collision_test {
namespace {

using collision::number_format;

// Runs the built collision_sweep program as a child process and judges it by its exit status, its
// two output streams and the files it leaves. Expected figures come from a separate path:
// literal_walk counts fractions directly, literal_census turns that into a histogram and a
// profile, and the expect_ helpers compare these with the files' text. Other tests fix the wording
// and status of refused, failed and interrupted runs, and check that such runs leave existing
// files alone. The --value tests build their own tally with the rounding oracle. Each test works
// in its own scratch directory, so none depends on another having run.
const std::string program = COLLISION_SWEEP_PATH;

// Covers the plain case, a run left to finish. Tests that send a signal or set the child's
// environment call run_process directly.
process_result run_cli(const std::vector<std::string>& arguments) { return run_process(program, arguments); }

// A separator at the very end adds no empty part: "a\nb\n" gives two lines, so line counts below
// need no allowance for the final newline. Empty parts in the middle are kept, and an empty text
// gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Only the beginning of the header line. Callers test it as a prefix, so whatever the program
// writes after the limit is left free.
std::string header_start(number_format format, std::uint32_t limit) {
  return "# format " + format_name(format) + ", limit " + std::to_string(limit);
}

// The histogram file: the header, then "k<TAB>values" lines, as the literal walk counts them.
void expect_histogram_file(const std::string& text, const collision::value_census& expected, number_format format,
                           std::uint32_t limit) {
  // The fatal check keeps lines[0] valid for an empty file. A fatal failure here returns from this
  // helper only; the test that called it carries on.
  const std::vector<std::string> lines = split(text, '\n');
  ASSERT_FALSE(lines.empty());
  // With a start position of 0, rfind can match only at the front, so the result is 0 for a prefix
  // and npos otherwise.
  EXPECT_EQ(lines[0].rfind(header_start(format, limit), 0), 0u) << lines[0];
  // The body is built whole and compared as one string, so the order of counts, a missing or extra
  // line and the final newline all matter.
  std::string expected_body;
  for (const collision::count_frequency& f : expected.histogram) {
    expected_body += std::to_string(f.count) + "\t" + std::to_string(f.values) + "\n";
  }
  // If the text has no newline, find gives npos and adding 1 wraps to 0: the whole text is then
  // compared, and the header makes it differ.
  EXPECT_EQ(text.substr(text.find('\n') + 1), expected_body);
}

// A decimal of the profile file names the key's value: in binary32 it reads back as a float to
// that key, in the narrower formats as a double to the value itself.
testing::AssertionResult names_key(const std::string& decimal, std::uint32_t key, number_format format) {
  // strtod leaves end at the first character it could not use, so trailing text such as "1.5x" is
  // refused. An empty string needs its own test, because end then points at the terminator and
  // looks like a complete read.
  char* end = nullptr;
  const double parsed = std::strtod(decimal.c_str(), &end);
  if (decimal.empty() || *end != '\0') return testing::AssertionFailure() << "'" << decimal << "' is not a number";
  // For binary32 the decimal is read again with strtof instead of narrowing the double already
  // parsed: narrowing would round twice and could land on a neighbouring float. The narrower
  // formats are held to exact equality, so their decimals must give the value itself and not
  // merely something that rounds to it.
  const oracle_format& shape = oracle_format_of(format);
  const bool named = format == number_format::binary32
                         ? std::bit_cast<std::uint32_t>(std::strtof(decimal.c_str(), nullptr)) == key
                         : parsed == decoded_value(key, shape);
  if (named) return testing::AssertionSuccess();
  return testing::AssertionFailure() << decimal << " does not name key " << hex_text(key) << " ("
                                     << hexfloat_text(decoded_value(key, shape)) << ")";
}

// Each line after the header is one stretch of five tab-separated fields: the decimals of its
// first and last key, then its fractions, its values and its highest count.
void expect_profile_file(const std::string& text, const collision::value_census& expected, number_format format,
                         std::uint32_t limit) {
  const std::vector<std::string> lines = split(text, '\n');
  // Fatal, because the loop reads lines[n + 1] for every expected stretch. The message shows at
  // most 400 characters of a file that may be long.
  ASSERT_EQ(lines.size(), expected.profile.size() + 1) << text.substr(0, 400);
  EXPECT_EQ(lines[0].rfind(header_start(format, limit), 0), 0u) << lines[0];
  for (std::size_t n = 0; n < expected.profile.size(); ++n) {
    const collision::stretch_figures& s = expected.profile[n];
    const std::vector<std::string> fields = split(lines[n + 1], '\t');
    // Also fatal: fields 0 to 4 are indexed without further checks.
    ASSERT_EQ(fields.size(), 5u) << lines[n + 1];
    EXPECT_TRUE(names_key(fields[0], s.key_first, format)) << lines[n + 1];
    EXPECT_TRUE(names_key(fields[1], s.key_last, format)) << lines[n + 1];
    // The three figures are compared as text, so a leading zero or a stray space fails even where
    // the number would be equal. Joining them shows all three in one message.
    EXPECT_EQ(fields[2] + " " + fields[3] + " " + fields[4],
              std::to_string(s.fractions) + " " + std::to_string(s.values) + " " + std::to_string(s.highest_count))
        << "stretch " << hex_text(s.key_first) << ".." << hex_text(s.key_last);
  }
}

TEST(CliCensusFiles, MatchLiteralWalkWithTheSameBytesAtAnyThreadCount) {
  const std::pair<number_format, std::uint32_t> cases[] = {
      {number_format::binary32, 300}, {number_format::bfloat16, 300}, {number_format::binary16, 1000}};
  for (const auto& [format, limit] : cases) {
    SCOPED_TRACE(format_name(format) + " limit " + std::to_string(limit));
    // Walked once per format and limit, outside the loop over thread counts, since the expected
    // result must not depend on the threads.
    const literal_walk_result walk = literal_walk(limit, format);
    const collision::value_census expected = literal_census(walk, limit, format);
    scratch_directory folder;
    std::string first_histogram;
    std::string first_profile;
    for (const char* threads : {"1", "3", "8"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      const std::string histogram = folder.file(std::string("histogram-") + threads);
      const std::string profile = folder.file(std::string("profile-") + threads);
      // With --summary on one of the runs: the files and the summary go their own ways.
      std::vector<std::string> arguments = {"--format",    format_name(format), "--limit", std::to_string(limit),
                                            "--threads",   threads,             "--histogram", histogram,
                                            "--profile",   profile};
      // Made a std::string first: comparing two const char pointers would compare addresses, not
      // characters.
      const bool summary = std::string(threads) == "3";
      if (summary) arguments.push_back("--summary");
      const process_result result = run_cli(arguments);
      EXPECT_EQ(describe_status(result), "exit status 0") << result.err;
      EXPECT_EQ(result.out, format_record_lines(walk.records));
      // An equality of two conditions, so it checks both ways: the summary's first line must open
      // standard error when --summary was given and must not when it was left out.
      EXPECT_EQ(summary, result.err.rfind("format: " + format_name(format) + "\n", 0) == 0) << result.err;
      // Nothing, but on a machine of three CPUs or fewer the warning that --threads 8 is far above them.
      if (!summary) {
        // The group is optional, so empty text matches too. regex_match must consume everything,
        // so a second line or any other message fails.
        const std::regex nothing_or_warning("(collision_sweep: warning: --threads 8 is far above [^\n]*\n)?");
        EXPECT_TRUE(std::regex_match(result.err, nothing_or_warning)) << result.err;
      }

      const std::string histogram_text = read_file(histogram);
      const std::string profile_text = read_file(profile);
      expect_histogram_file(histogram_text, expected, format, limit);
      expect_profile_file(profile_text, expected, format, limit);
      // The first pass, with one thread, sets the reference and compares it with itself. The
      // passes with 3 and 8 threads are then held to those bytes.
      if (first_histogram.empty()) {
        first_histogram = histogram_text;
        first_profile = profile_text;
      }
      EXPECT_EQ(histogram_text, first_histogram);
      EXPECT_EQ(profile_text, first_profile);
    }
  }
}

// One file alone, at a bound where a single value holds the only fraction.
TEST(CliCensusFiles, EitherFileAloneAndTheSmallestBound) {
  scratch_directory folder;
  const std::string histogram = folder.file("histogram");
  const process_result alone = run_cli({"--limit", "1", "--histogram", histogram});
  EXPECT_EQ(describe_status(alone), "exit status 0") << alone.err;
  EXPECT_EQ(alone.out, "");
  // One value holding one fraction, 1/1: count 1, values 1.
  EXPECT_EQ(read_file(histogram).substr(read_file(histogram).find('\n') + 1), "1\t1\n");

  const std::string profile = folder.file("profile");
  const process_result other = run_cli({"--limit", "1", "--format", "binary16", "--profile", profile});
  EXPECT_EQ(describe_status(other), "exit status 0") << other.err;
  // The five fields in order: the stretch runs from the value 1 to the value 1 and holds 1
  // fraction and 1 value, with a highest count of 1.
  EXPECT_EQ(read_file(profile).substr(read_file(profile).find('\n') + 1), "1\t1\t1\t1\t1\n");
}

TEST(CliCensusFiles, FailedWriteExitsOneWithOneLine) {
  scratch_directory folder;
  // The parent folder is never made, so opening the file must fail with ENOENT, whereas /dev/full
  // opens and then fails each write with ENOSPC.
  const std::string missing = folder.file("no-such-folder/profile");
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"--limit", "300", "--histogram", "/dev/full"},
       "collision_sweep: cannot write /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n"},
      {{"--limit", "300", "--histogram", folder.file("histogram"), "--profile", "/dev/full", "--summary"},
       "collision_sweep: cannot write /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n"},
      {{"--limit", "300", "--profile", missing},
       "collision_sweep: cannot write " + missing + ": " + std::strerror(ENOENT) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const process_result result = run_cli(c.arguments);
    EXPECT_EQ(describe_status(result), "exit status 1");
    // Compared whole, so nothing else may appear on standard error. In the case with --summary
    // this also means that no summary is printed once a file has failed.
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(CliCensusFiles, BadOptionsExitTwoWithOneLine) {
  scratch_directory folder;
  // A checkpoint that exists, named again as an output under other spellings, and files that do
  // not exist yet, named through a folder's "..".
  const std::string state = folder.file("valuable.state");
  ASSERT_EQ(describe_status(run_cli({"--limit", "1000", "--checkpoint", state})), "exit status 0");
  // Kept to show after every refused command that the checkpoint was not touched.
  const std::string state_bytes = read_file(state);
  ASSERT_FALSE(state_bytes.empty());
  const std::string state_again = folder.file("./valuable.state");
  const std::string link = folder.file("link.state");
  ASSERT_EQ(symlink(state.c_str(), link.c_str()), 0);
  // Never created, so there is no file whose identity could be compared: the program has to
  // recognise the two spellings through the folder that would contain it.
  const std::string fresh = folder.file("fresh");
  // The folder must exist for "sub/.." to resolve to the scratch directory.
  mkdir(folder.file("sub").c_str(), 0777);
  const std::string fresh_again = folder.file("sub/../fresh");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--histogram"}, "--histogram takes a file name"},
      {{"--limit", "10", "--profile"}, "--profile takes a file name"},
      {{"--profile", ""}, "--profile takes a file name"},
      {{"--histogram", "same", "--profile", "same"}, "--histogram and --profile name the same file"},
      {{"--limit", "1000", "--checkpoint", state, "--profile", state_again},
       "--checkpoint and --profile name the same file"},
      {{"--limit", "1000", "--histogram", link, "--checkpoint", state}, "--checkpoint and --histogram name the same file"},
      {{"--limit", "1000", "--histogram", fresh, "--profile", fresh_again}, "--histogram and --profile name the same file"},
      {{"--limit", "1000", "--checkpoint", fresh_again, "--histogram", fresh},
       "--checkpoint and --histogram name the same file"},
  };
  for (const auto& [arguments, words] : cases) {
    SCOPED_TRACE(words);
    const process_result result = run_cli(arguments);
    EXPECT_EQ(describe_status(result), "exit status 2");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("collision_sweep: ", 0), 0u) << result.err;
    // The first newline must be the last character. Empty text would slip through, since npos
    // equals 0 - 1 in unsigned arithmetic, but the prefix check above has already failed it.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not exactly one line:\n" << result.err;
    EXPECT_NE(result.err.find(words), std::string::npos) << result.err;
    // A plain truth test, so that a failure does not print the checkpoint's bytes.
    EXPECT_TRUE(read_file(state) == state_bytes) << "the checkpoint changed";
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "made " << fresh;
  }
  // Writing twice to a device loses nothing.
  const process_result devices = run_cli({"--limit", "300", "--histogram", "/dev/null", "--profile", "/dev/null"});
  EXPECT_EQ(describe_status(devices), "exit status 0") << devices.err;
  rmdir(folder.file("sub").c_str());
  const process_result help = run_cli({"--help"});
  for (const char* option : {"--histogram", "--profile"}) EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// --no-lines makes the same files as a run with its record lines, and nothing on standard output.
TEST(CliCensusFiles, NoLinesWritesTheSameFilesAndNoLines) {
  const std::pair<number_format, std::uint32_t> cases[] = {{number_format::binary32, 300}, {number_format::bfloat16, 400}};
  for (const auto& [format, limit] : cases) {
    SCOPED_TRACE(format_name(format) + " limit " + std::to_string(limit));
    const collision::value_census expected = literal_census(literal_walk(limit, format), limit, format);
    scratch_directory folder;
    const process_result result =
        run_cli({"--format", format_name(format), "--limit", std::to_string(limit), "--no-lines", "--histogram",
                 folder.file("h"), "--profile", folder.file("p")});
    ASSERT_EQ(describe_status(result), "exit status 0") << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    expect_histogram_file(read_file(folder.file("h")), expected, format, limit);
    expect_profile_file(read_file(folder.file("p")), expected, format, limit);
  }
}

// A census counted apart that the cost model predicts to take 10 s or more on the threads given
// is announced before it starts, with how to do without it; a small one, or one whose run is the
// census, says nothing of the kind. The bounds lie far to either side: at 10^6 the census takes
// some 40 CPU-seconds, at 20000 a fraction of one. Runs that would take long are stopped once
// under way.
TEST(CliCensusCost, ALongCensusIsAnnouncedAtTheStart) {
  scratch_directory folder;
  // Three spellings by size, such as "12.3 s", "5 min 07 s" and "1 h 05 min"; the smaller unit
  // always has two digits in the last two.
  const std::string duration = "([0-9]+\\.[0-9] s|[0-9]+ min [0-9]{2} s|[0-9]+ h [0-9]{2} min)";
  const std::string cost = "takes about " + duration + " of CPU time, at least " + duration + " on 1 thread";
  // The warning has to be out before this signal arrives, which is what shows that it comes at the
  // start and not with the results.
  const std::vector<timed_signal> stop_soon = {{std::chrono::milliseconds(1500), SIGINT}};
  const struct {
    std::vector<std::string> arguments;
    std::string warning;  // a regular expression of the first line, or empty for none
  } cases[] = {
      {{"--limit", "1000000", "--threads", "1", "--histogram", folder.file("h"), "--profile", folder.file("p")},
       "collision_sweep: warning: the census of --histogram and --profile at --limit 1000000 " + cost +
           "; leave out --histogram and --profile if it is not wanted"},
      {{"--limit", "1000000", "--threads", "1", "--no-lines", "--profile", folder.file("p")},
       "collision_sweep: warning: the census of --profile at --limit 1000000 " + cost},
      {{"--limit", "20000", "--threads", "1", "--histogram", folder.file("h")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    // Only the cases that expect a warning are interrupted; the small census runs to its end, so
    // that its exit status and silence can be checked.
    const process_result result = run_process(program, c.arguments, standard_output::captured,
                                              standard_error::captured, {}, c.warning.empty() ? std::vector<timed_signal>{} : stop_soon);
    if (c.warning.empty()) {
      EXPECT_EQ(describe_status(result), "exit status 0");
      EXPECT_EQ(result.err, "");
      continue;
    }
    const std::string first_line = result.err.substr(0, result.err.find('\n'));
    // The whole first line must match. In the --no-lines case the pattern ends after the cost, so
    // advice to leave out --profile would fail there: --no-lines cannot do without one of the two
    // files.
    EXPECT_TRUE(std::regex_match(first_line, std::regex(c.warning))) << result.err;
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(describe_status(result), "exit status 130") << result.err;
  }
}

// --value: the count, first and last fraction of a value, against a literal walk, for the value
// written in hexadecimal or as its exact decimal; anything that is not a value is refused with
// its neighbours named.
TEST(CliValue, AnswersForOneValueAsTheLiteralWalkCountsIt) {
  const std::uint32_t limit = 500;
  const oracle_format& shape = oracle_format_of(number_format::binary32);
  struct tally {
    std::uint64_t count = 0;
    std::string first, last;
  };
  std::map<std::uint32_t, tally> by_key;
  // Rows ascend and columns ascend within each row, so the first pair met for a key is its
  // earliest in walk order and the last one met is its latest.
  for (std::uint32_t i = 1; i <= limit; ++i) {
    for (std::uint32_t j = 1; j <= limit; ++j) {
      // Only reduced fractions count: 2/4 is skipped because 1/2 already stands for it.
      if (euclid_gcd(i, j) != 1) continue;
      tally& t = by_key[oracle_key(i, j, shape)];
      // The increment yields the old count, so first is set once, while last is overwritten by
      // every later fraction.
      if (t.count++ == 0) t.first = std::to_string(i) + " " + std::to_string(j);
      t.last = std::to_string(i) + " " + std::to_string(j);
    }
  }
  const auto fullest = std::max_element(by_key.begin(), by_key.end(),
                                        [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
  // The map is ordered by key, and the bit patterns of positive floats sort as their values do, so
  // its two ends are the extremes, 1/500 and 500/1. 2/3 adds a value that binary32 can only
  // approximate.
  for (const std::uint32_t key : {fullest->first, by_key.begin()->first, std::prev(by_key.end())->first,
                                  static_cast<std::uint32_t>(oracle_key(2, 3, shape))}) {
    const std::string hex = hexfloat_text(decoded_value(key, shape));
    SCOPED_TRACE(hex);
    const process_result result = run_cli({"--limit", std::to_string(limit), "--value", hex});
    ASSERT_EQ(describe_status(result), "exit status 0") << result.err;
    const std::vector<std::string> lines = split(result.out, '\n');
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0].rfind("value ", 0), 0u);
    EXPECT_NE(lines[0].find(" " + hex + " binary32"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "fractions " + std::to_string(by_key[key].count) + " at limit " + std::to_string(limit));
    EXPECT_EQ(lines[2], "first " + by_key[key].first);
    EXPECT_EQ(lines[3], "last " + by_key[key].last);
  }
  // A fraction names the value it rounds to: the oracle's rounding of it.
  for (const auto& [i, j] : {std::pair{499u, 498u}, std::pair{2u, 3u}, std::pair{1u, 500u}, std::pair{7u, 10u}}) {
    const std::string fraction = std::to_string(i) + "/" + std::to_string(j);
    SCOPED_TRACE(fraction);
    const std::uint32_t key = static_cast<std::uint32_t>(oracle_key(i, j, shape));
    const process_result result = run_cli({"--limit", std::to_string(limit), "--value", fraction});
    ASSERT_EQ(describe_status(result), "exit status 0") << result.err;
    // Byte for byte the answer given for the hexadecimal spelling, so the output must name the
    // value and not echo the fraction.
    EXPECT_EQ(result.out, run_cli({"--limit", std::to_string(limit), "--value",
                                   hexfloat_text(decoded_value(key, shape))}).out);
    EXPECT_NE(result.out.find("\nfractions " + std::to_string(by_key[key].count) + " at limit"), std::string::npos)
        << result.out;
  }
  // 0x1.0000aap+0 written out exactly in decimal is the same value; a key that holds nothing.
  const process_result exact = run_cli({"--value", "1.00001013278961181640625"});
  // No --limit is given, so this also fixes the default limit at 100000.
  EXPECT_EQ(split(exact.out, '\n').at(1), "fractions 1161 at limit 100000") << exact.err;
  // 0x1.8p-3 is 0.1875, or 3/16, while the smallest fraction at limit 3 is 1/3, so nothing can
  // round to it.
  const process_result empty = run_cli({"--limit", "3", "--value", "0x1.8p-3"});
  EXPECT_EQ(empty.out.substr(empty.out.find('\n') + 1), "fractions 0 at limit 3\nfirst none\nlast none\n");

  // The near misses differ in kind: 1.0000000000000000001 becomes exactly 1 when read as a double,
  // so its refusal needs the digits themselves, whereas 0x1.0000001p+0 is exact in a double but
  // has too many bits for binary32.
  const std::pair<std::vector<std::string>, std::vector<std::string>> refused[] = {
      {{"--value", "0.1"}, {"is not a binary32 value", "0x1.999998p-4", "0x1.99999ap-4"}},
      {{"--value", "1.0000000000000000001"}, {"is not a binary32 value", "0x1p+0", "0x1.000002p+0"}},
      {{"--value", "0x1.0000001p+0"}, {"is not a binary32 value", "0x1p+0", "0x1.000002p+0"}},
      {{"--value", "-1"}, {"is not a number"}},
      {{"--value", "0/3"}, {"is not a fraction of whole numbers from 1 to 16777216"}},
      {{"--value", "3/16777217"}, {"is not a fraction of whole numbers from 1 to 16777216"}},
      {{"--value", "1/2/3"}, {"is not a fraction"}},
      {{"--value", "1/0x2"}, {"is not a fraction"}},
      {{"--value", "1e39"}, {"above the largest finite binary32 value"}},
      {{"--value", "1e-46"}, {"below the smallest positive binary32 value"}},
      {{"--value", "1", "--histogram", "h"}, {"--value", "--histogram"}},
      {{"--no-lines"}, {"--no-lines needs --histogram FILE or --profile FILE"}},
      {{"--no-lines", "--profile", "p", "--output", "o"}, {"--no-lines", "--output"}},
      {{"--no-lines", "--profile", "p", "--every-pair"}, {"--no-lines", "--every-pair"}},
  };
  for (const auto& [arguments, words] : refused) {
    SCOPED_TRACE(arguments.back());
    const process_result result = run_cli(arguments);
    EXPECT_EQ(describe_status(result), "exit status 2");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not exactly one line:\n" << result.err;
    for (const std::string& word : words) EXPECT_NE(result.err.find(word), std::string::npos) << result.err;
  }
}

// The files are written aside and put in place only when the run succeeds: a run refused for its
// checkpoint, one that fails, and one stopped by a signal leave the files there as they were,
// and no temporary file behind. One that succeeds replaces them, keeping their permissions.
TEST(CliCensusFiles, OnlyASuccessfulRunReplacesTheFiles) {
  scratch_directory folder;
  // Made without --every-pair; the first case below asks for --every-pair against it and must be
  // refused.
  const std::string pruned = folder.file("pruned.state");
  ASSERT_EQ(describe_status(run_cli({"--limit", "2000", "--checkpoint", pruned})), "exit status 0");
  const std::string truncated = folder.file("truncated.state");
  {
    // The first half of a real checkpoint, so it begins correctly and ends too soon.
    const std::string bytes = read_file(pruned);
    std::FILE* out = std::fopen(truncated.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size() / 2, out);
    std::fclose(out);
  }
  const std::string histogram = folder.file("h.txt");
  const std::string profile = folder.file("p.txt");
  // Run before each case, so one case cannot hide damage done by another. The mode is set with
  // chmod because the one fopen gives depends on the umask.
  const auto keep_precious = [&] {
    for (const std::string& path : {histogram, profile}) {
      std::FILE* out = std::fopen(path.c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fputs("precious\n", out);
      std::fclose(out);
      ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    }
  };
  const std::vector<std::string> both = {"--limit", "2000", "--histogram", histogram, "--profile", profile};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), both.begin(), both.end());
    return more;
  };
  const struct {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<timed_signal> signals;
    std::string status;
  } cases[] = {
      {"refused: a pruned checkpoint", with({"--every-pair", "--checkpoint", pruned}), {}, "exit status 2"},
      {"refused: a truncated checkpoint", with({"--checkpoint", truncated}), {}, "exit status 2"},
      {"failed: a checkpoint in a missing folder", with({"--checkpoint", folder.file("missing/state")}), {},
       "exit status 1"},
      {"failed: the other file unwritable", {"--limit", "2000", "--histogram", histogram, "--profile", "/dev/full"}, {},
       "exit status 1"},
      {"stopped by SIGINT", with({"--threads", "2"}), {{std::chrono::milliseconds(300), SIGINT}}, "exit status 130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep_precious();
    const process_result result = run_process(program, c.arguments, standard_output::captured,
                                              standard_error::captured, {"COLLISION_SWEEP_TEST_PAUSE_MS=20"}, c.signals);
    // The SIGINT case relies on the run still being under way after 300 ms; one that had finished
    // would exit 0 and replace both files.
    EXPECT_EQ(describe_status(result), c.status) << result.err;
    EXPECT_EQ(read_file(histogram), "precious\n");
    EXPECT_EQ(read_file(profile), "precious\n");
  }
  keep_precious();
  const process_result written = run_cli(both);
  EXPECT_EQ(describe_status(written), "exit status 0") << written.err;
  for (const std::string& path : {histogram, profile}) {
    EXPECT_EQ(read_file(path).rfind(header_start(number_format::binary32, 2000), 0), 0u) << path;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode. 0640 is the mode keep_precious set, so a
    // replacement made with default permissions would normally show here.
    EXPECT_EQ(status.st_mode & 0777, 0640u) << path;
  }
  // Nothing but the files the test made is left in the folder.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    ++entries;
    EXPECT_TRUE(entry.path().filename().string().find("partial") == std::string::npos) << entry.path();
  }
  // The two checkpoints, pruned.state and truncated.state, plus h.txt and p.txt.
  EXPECT_EQ(entries, 4u);
}

}  // namespace
}  // namespace collision_test
