// Checks the collision_sweep program from outside: its output bytes, options, errors and summary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "address_space_limit.hpp"
#include "collision/sweep.hpp"
#include "exact_rounding_oracle.hpp"
#include "format_names.hpp"
#include "format_oracle.hpp"
#include "fraction_text.hpp"
#include "independent_figures.hpp"
#include "key_decoding.hpp"
#include "literal_walk.hpp"
#include "record_lines.hpp"
#include "run_process.hpp"
#include "scratch_directory.hpp"
#include "summary_text.hpp"

namespace collision_test {
namespace {

using collision::number_format;

// The macro comes from the build and must expand to a string literal, so the tests run the program
// from that path whatever the working directory is.
const std::string program = COLLISION_SWEEP_PATH;
const std::string data_dir = COLLISION_TEST_DATA_DIR;

// Runs the program under test and hands back its exit status and both streams. Only standard
// output can be redirected through here; a test that needs another standard error, or a wrapper
// around the program, calls run_process itself.
process_result run_cli(const std::vector<std::string>& arguments,
                       standard_output output = standard_output::captured) {
  return run_process(program, arguments, output);
}

// Builds a label for failure traces, not a command to paste into a shell: arguments are not
// quoted, so {"--limit", " 5000"} shows as two spaces before 5000 and an empty argument shows as a
// trailing space.
std::string joined(const std::vector<std::string>& arguments) {
  std::string text = "collision_sweep";
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

// Leaves standard error to the caller, because a successful run may write a summary, progress or a
// warning there. Both checks are non-fatal, so a wrong status still shows the output comparison,
// and the status check prints standard error to explain itself.
void expect_clean_run(const process_result& result, const std::string& expected_out) {
  EXPECT_EQ(describe_status(result), "exit status 0") << result.err;
  EXPECT_EQ(result.out, expected_out);
}

// The value nearest to `x` in the format is the one with `key`: x lies strictly between the
// midpoints to the neighbouring values (each midpoint is exact in a double).
testing::AssertionResult reads_back_to_key(double x, std::uint32_t key,
                                           const oracle_format& format) {
  const double value = decoded_value(key, format);
  // Key 0 has no key below it, and key - 1 would wrap round to 4294967295. Using -value instead
  // puts the lower midpoint at zero, so x must then be strictly positive.
  const double below = key == 0 ? -value : decoded_value(key - 1, format);
  const double above = decoded_value(key + 1, format);
  // Both comparisons are strict because an x exactly on a midpoint is equally near two values, and
  // a tie rule rather than nearness would pick the key.
  if ((below + value) / 2 < x && x < (value + above) / 2) return testing::AssertionSuccess();
  return testing::AssertionFailure() << hexfloat_text(x) << " does not read back to key "
                                     << hex_text(key) << " (" << hexfloat_text(value) << ")";
}

void expect_summary(const std::string& err, number_format format, std::uint32_t limit,
                    const collision::sweep_figures& figures, bool every_pair = false) {
  const std::vector<std::string> names = {
      "format",        "limit",    "pairs visited",  "reduced fractions", "distinct quotients",
      "highest count", "quotient", "quotient (hex)", "first fraction",    "last fraction",
      "wall time"};
  std::vector<std::string> lines = split_lines(err);
  // The rounding follows the format: ties to even, where these runs give none.
  ASSERT_GE(lines.size(), 2u) << err;
  EXPECT_EQ(lines[1], "rounding: nearest-even");
  lines.erase(lines.begin() + 1);
  ASSERT_EQ(lines.size(), names.size()) << err;
  std::vector<std::string> values;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::string prefix = names[n] + ": ";
    ASSERT_EQ(lines[n].substr(0, prefix.size()), prefix) << err;
    values.push_back(lines[n].substr(prefix.size()));
  }
  EXPECT_EQ(values[0], format_name(format));
  EXPECT_EQ(values[1], std::to_string(limit));
  // The pairs the sweep visited, of the walk's N^2: all of them with every pair visited.
  const std::string walk_pairs = " of " + std::to_string(figures.pairs_visited);
  const std::size_t of = values[2].find(" of ");
  ASSERT_NE(of, std::string::npos) << "pairs visited: " << values[2];
  EXPECT_EQ(values[2].substr(of), walk_pairs);
  const std::uint64_t visited = std::stoull(values[2].substr(0, of));
  EXPECT_LE(visited, figures.pairs_visited);
  if (every_pair) {
    EXPECT_EQ(visited, figures.pairs_visited);
  }
  EXPECT_EQ(values[3], std::to_string(figures.reduced_fractions));
  EXPECT_EQ(values[4], std::to_string(figures.distinct_quotients));
  EXPECT_EQ(values[5], std::to_string(figures.highest_count));

  const oracle_format& shape = oracle_format_of(format);
  const std::string& decimal = values[6];
  char* end = nullptr;
  const double parsed_decimal = std::strtod(decimal.c_str(), &end);
  EXPECT_TRUE(!decimal.empty() && *end == '\0') << "quotient: '" << decimal << "'";
  EXPECT_TRUE(reads_back_to_key(parsed_decimal, figures.quotient_key, shape))
      << "quotient: " << decimal;
  if (format == number_format::binary32) {
    EXPECT_EQ(hex_text(std::bit_cast<std::uint32_t>(static_cast<float>(parsed_decimal))),
              hex_text(figures.quotient_key))
        << "quotient: " << decimal;
  }

  const std::string& hex = values[7];
  const double parsed_hex = std::strtod(hex.c_str(), &end);
  EXPECT_TRUE(hex.rfind("0x", 0) == 0 && *end == '\0') << "quotient (hex): '" << hex << "'";
  EXPECT_EQ(hexfloat_text(parsed_hex), hexfloat_text(decoded_value(figures.quotient_key, shape)));

  EXPECT_EQ(values[8], fraction_text(figures.first_fraction));
  EXPECT_EQ(values[9], fraction_text(figures.last_fraction));
  EXPECT_TRUE(std::regex_match(values[10], std::regex("[0-9]+(\\.[0-9]+)? s")))
      << "wall time: '" << values[10] << "'";
}

TEST(CliOutputMatchesDataFile, NoArguments) {
  const process_result result = run_cli({});
  // Comparing a run without arguments with this file pins both defaults at once: format binary32
  // and limit 100000.
  expect_clean_run(result, read_file(data_dir + "/binary32-100000.txt"));
  EXPECT_EQ(result.err, "");
}

TEST(CliOutputMatchesDataFile, OptionsThatKeepTheOutput) {
  const std::string bound_100000 = read_file(data_dir + "/binary32-100000.txt");
  const std::string bound_10000 = read_file(data_dir + "/binary32-10000.txt");
  // Whatever the threads, pruning or spelling of the numbers, the output must be the same bytes as
  // the data file for that limit. The cases hold pointers to the two strings above, which
  // therefore have to outlive this table.
  const std::pair<std::vector<std::string>, const std::string*> cases[] = {
      {{"--format", "binary32", "--limit", "100000"}, &bound_100000},
      {{"--limit", "10000"}, &bound_10000},
      {{"--limit", "10000", "--threads", "1"}, &bound_10000},
      {{"--every-pair", "--limit", "10000"}, &bound_10000},
      {{"--limit", "10000", "--every-pair", "--threads", "3"}, &bound_10000},
      {{"--limit=10000", "--"}, &bound_10000},
      // Leading zeros are decimal, never octal (010000 would be 4096, which prints nothing).
      {{"--limit", "010000", "--threads", "010"}, &bound_10000},
      {{"--limit=00010000", "--threads=0002"}, &bound_10000},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(joined(arguments));
    const process_result result = run_cli(arguments);
    expect_clean_run(result, *expected);
    // Nothing, but on a machine of four CPUs or fewer the warning that --threads 10 is far above them.
    const std::regex nothing_or_warning("(collision_sweep: warning: --threads [0-9]+ is far above [^\n]*\n)?");
    // regex_match must consume all of standard error, so a second warning or any other text fails,
    // while the optional group lets it be empty.
    EXPECT_TRUE(std::regex_match(result.err, nothing_or_warning)) << result.err;
  }
}

// Far more threads than CPUs still give the answer, after one line of warning.
TEST(CliOutputMatchesDataFile, ThreadsFarAboveTheCpusWarnOnce) {
  // 1024 is the largest thread count the program accepts; 1025 is among the rejected command lines
  // below.
  const process_result result = run_cli({"--threads", "1024", "--limit", "10000"});
  expect_clean_run(result, read_file(data_dir + "/binary32-10000.txt"));
  // The pattern covers the whole of standard error, which is what proves the warning comes once.
  // The number of CPUs depends on the machine, so any number and either "CPU" or "CPUs" will do.
  EXPECT_TRUE(std::regex_match(result.err, std::regex("collision_sweep: warning: --threads 1024 is far above the [0-9]+ "
                                                      "CPUs? this process may use: the run is no faster, and takes "
                                                      "more memory\n")))
      << result.err;
}

TEST(CliOutputMatchesLiteralWalk, OtherFormatsWithAndWithoutSummary) {
  // These limits are small because the expected result comes from a walk over N^2 pairs: 1000
  // already means 1,000,000 of them.
  const std::pair<number_format, std::uint32_t> cases[] = {{number_format::bfloat16, 300},
                                                           {number_format::binary16, 1000}};
  for (const auto& [format, limit] : cases) {
    const literal_walk_result expected = literal_walk(limit, format);
    // Without any expected records, a program that printed nothing would pass the comparison.
    ASSERT_FALSE(expected.records.empty());
    // The name from format_name goes straight to --format and is compared with the summary's
    // format line later, so the program has to accept and print the same spelling.
    const std::vector<std::string> arguments = {"--format", format_name(format), "--limit",
                                                std::to_string(limit)};
    SCOPED_TRACE(joined(arguments));
    const process_result plain = run_cli(arguments);
    expect_clean_run(plain, format_record_lines(expected.records));
    EXPECT_EQ(plain.err, "");

    std::vector<std::string> with_summary = arguments;
    with_summary.push_back("--summary");
    const process_result summary = run_cli(with_summary);
    // The records must be the same with the summary as without it, because the summary goes to
    // standard error and leaves standard output alone.
    expect_clean_run(summary, format_record_lines(expected.records));
    expect_summary(summary.err, format, limit, expected.figures);
  }
}

TEST(CliSummary, Binary32DefaultBoundFigures) {
  const process_result result = run_cli({"--summary"});
  expect_clean_run(result, read_file(data_dir + "/binary32-100000.txt"));

  collision::sweep_figures expected{};
  // 100000 * 100000 is 10,000,000,000, which is more than 32 bits can hold, so this also exercises
  // the wide counter.
  expected.pairs_visited = 10000000000u;
  expected.reduced_fractions = 6079301507u;
  expected.distinct_quotients = 150945041u;
  expected.highest_count = 1161;
  // The key is computed from the last fraction by the exact-rounding oracle rather than written as
  // a constant, so it does not depend on the program's own division.
  expected.quotient_key = oracle_key(99274, 99273, oracle_binary32);
  expected.last_fraction = {99274, 99273};
  const fractions_on_value on_value = find_fractions_on_key(expected.quotient_key, 100000,
                                                            oracle_binary32);
  // The search has to reproduce the known count and last fraction before its first fraction is
  // used as an expected value. A search that went wrong stops the test here instead of blaming the
  // program.
  ASSERT_EQ(on_value.count, 1161u);
  ASSERT_EQ(fraction_text(on_value.last), "99274/99273");
  expected.first_fraction = on_value.first;
  expect_summary(result.err, number_format::binary32, 100000, expected);
}

// The summary counts its figures apart from the pruned sweep; with --every-pair it sums those of
// every pair's slices. Both give the same lines, but the pairs visited and the wall time.
TEST(CliSummary, PrunedAndEveryPairGiveTheSameFigures) {
  const std::vector<std::string> cases[] = {{"--limit", "6000"},
                                            {"--format", "bfloat16", "--limit", "2000"},
                                            {"--format", "binary16", "--limit", "3000"}};
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(joined(arguments));
    std::vector<std::string> pruned = arguments;
    pruned.push_back("--summary");
    std::vector<std::string> every_pair = pruned;
    every_pair.push_back("--every-pair");
    const process_result counted = run_cli(pruned);
    const process_result summed = run_cli(every_pair);
    EXPECT_EQ(describe_status(counted), "exit status 0") << counted.err;
    EXPECT_EQ(counted.out, summed.out);
    std::vector<std::string> counted_lines = split_lines(counted.err);
    std::vector<std::string> summed_lines = split_lines(summed.err);
    ASSERT_EQ(counted_lines.size(), 12u) << counted.err;
    ASSERT_EQ(summed_lines.size(), 12u) << summed.err;
    for (std::vector<std::string>* lines : {&counted_lines, &summed_lines}) {
      (*lines)[3] = (*lines)[3].substr((*lines)[3].find(" of "));  // the walk's N^2 alone
      lines->pop_back();                                           // the wall time
    }
    EXPECT_EQ(counted_lines, summed_lines);
  }
}

TEST(CliSummary, Binary16DefaultBoundIs65504) {
  const process_result result = run_cli({"--format", "binary16", "--summary"});
  EXPECT_EQ(describe_status(result), "exit status 0") << result.err;
  const std::vector<std::string> lines = split_lines(result.err);
  ASSERT_GE(lines.size(), 4u) << result.err;
  EXPECT_EQ(lines[2], "limit: 65504");
  const std::size_t of = lines[3].find(" of ");
  ASSERT_NE(of, std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].substr(of), " of 4290774016");
}

TEST(CliProgress, LeavesOutputUnchangedAndNoVisibleText) {
  const process_result result = run_cli({"--progress"});
  expect_clean_run(result, read_file(data_dir + "/binary32-100000.txt"));
  // A carriage return moves the cursor back to the line start, so what follows the last one is
  // what stays on screen. Only spaces may stand there. When there is no carriage return at all,
  // the whole of standard error has to pass the same test, and empty text does.
  const std::size_t last_return = result.err.rfind('\r');
  const std::string leftover =
      last_return == std::string::npos ? result.err : result.err.substr(last_return + 1);
  EXPECT_EQ(leftover.find_first_not_of(' '), std::string::npos)
      << "after the last carriage return: '" << leftover << "'";
}

// --format and --rounding, by name and by parameters, against the oracle of the formats'
// descriptions; downward is toward zero, and a format given by parameters prints what its named
// twin prints.
TEST(CliFormats, LinesEqualTheOracleInEveryDirection) {
  struct format_case {
    std::string format;
    std::string rounding;  // as given; empty: none given
    std::uint32_t limit;
  };
  const format_case cases[] = {
      {"fp8-e4m3", "", 448},          {"fp8-e4m3", "upward", 300},      {"fp8-e5m2", "toward-zero", 500},
      {"fp6-e3m2", "nearest-away", 28}, {"fp6-e2m3", "upward", 7},      {"fp4-e2m1", "downward", 6},
      {"tf32", "upward", 400},        {"bfloat16", "nearest-away", 300}, {"binary32", "toward-zero", 5000},
      {"e3m4", "upward", 15},         {"e6m9", "nearest-away", 900},    {"e8m15", "downward", 700},
  };
  for (const format_case& c : cases) {
    std::vector<std::string> arguments = {"--format", c.format, "--limit", std::to_string(c.limit)};
    if (!c.rounding.empty()) arguments.insert(arguments.end(), {"--rounding", c.rounding});
    SCOPED_TRACE(joined(arguments));
    const described_format* described = nullptr;
    for (const described_format& d : described_formats()) {
      if (d.name == c.format) described = &d;
    }
    ASSERT_NE(described, nullptr);
    const oracle_rounding r = c.rounding == "upward"         ? oracle_rounding::upward
                              : c.rounding == "nearest-away" ? oracle_rounding::nearest_away
                              : c.rounding.empty() || c.rounding == "nearest-even" ? oracle_rounding::nearest_even
                                                                                    : oracle_rounding::toward_zero;
    std::string expected;
    for (const oracle_line& line : oracle_walk(c.limit, *described, r).lines) {
      expected += std::to_string(line.count) + " " + std::to_string(line.numerator) + " " +
                  std::to_string(line.denominator) + "\n";
    }
    ASSERT_FALSE(expected.empty());
    const process_result result = run_cli(arguments);
    expect_clean_run(result, expected);
    EXPECT_EQ(result.err, "");
  }
  const std::pair<std::vector<std::string>, std::vector<std::string>> twins[] = {
      {{"--format", "e5m10", "--limit", "3000"}, {"--format", "binary16", "--limit", "3000"}},
      {{"--format", "e8m7", "--limit", "2000", "--rounding", "upward"},
       {"--format", "bfloat16", "--limit", "2000", "--rounding", "upward"}},
      {{"--format", "e8m23", "--limit", "10000"}, {"--limit", "10000"}},
      {{"--format", "e8m10", "--limit", "3000", "--rounding", "toward-zero"},
       {"--format", "tf32", "--limit", "3000", "--rounding", "downward"}},
  };
  for (const auto& [given, twin] : twins) {
    SCOPED_TRACE(joined(given));
    const process_result one = run_cli(given);
    const process_result other = run_cli(twin);
    EXPECT_EQ(describe_status(one), "exit status 0") << one.err;
    EXPECT_FALSE(one.out.empty());
    EXPECT_EQ(one.out, other.out);
  }
}

// --value in other formats and directions: the count and the first and last fraction on a value,
// against the oracle's literal walk (the value's key from its bits: 1.125 is fp8-e4m3's 0x39,
// e3m4's 0x32, 0.5 fp4-e2m1's 0x1).
TEST(CliFormats, ValueCountsEqualTheOracle) {
  struct value_case {
    std::string format;
    std::string rounding;
    std::uint32_t limit;
    std::string value;
    std::uint32_t key;
  };
  const value_case cases[] = {
      {"fp8-e4m3", "upward", 448, "1.125", 0x39},     {"fp8-e4m3", "toward-zero", 448, "1.125", 0x39},
      {"fp8-e4m3", "nearest-away", 300, "0x1.2p+0", 0x39}, {"e3m4", "upward", 15, "1.125", 0x32},
      {"fp4-e2m1", "nearest-even", 6, "0.5", 0x1},
  };
  for (const value_case& c : cases) {
    const std::vector<std::string> arguments = {"--format", c.format, "--rounding", c.rounding, "--limit",
                                                std::to_string(c.limit), "--value", c.value};
    SCOPED_TRACE(joined(arguments));
    const described_format* described = nullptr;
    for (const described_format& d : described_formats()) {
      if (d.name == c.format) described = &d;
    }
    ASSERT_NE(described, nullptr);
    oracle_rounding r = oracle_rounding::nearest_even;
    for (const oracle_rounding each : oracle_roundings) {
      if (oracle_rounding_name(each) == c.rounding) r = each;
    }
    std::uint64_t count = 0;
    std::string first, last;
    for (std::uint32_t i = 1; i <= c.limit; ++i) {
      for (std::uint32_t j = 1; j <= c.limit; ++j) {
        if (oracle_gcd(i, j) != 1 || described_key(i, j, *described, r) != c.key) continue;
        ++count;
        last = std::to_string(i) + " " + std::to_string(j);
        if (first.empty()) first = last;
      }
    }
    ASSERT_GT(count, 0u);
    const process_result result = run_cli(arguments);
    EXPECT_EQ(describe_status(result), "exit status 0") << result.err;
    const std::vector<std::string> lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[1], "fractions " + std::to_string(count) + " at limit " + std::to_string(c.limit));
    EXPECT_EQ(lines[2], "first " + first);
    EXPECT_EQ(lines[3], "last " + last);
  }
}

// A bound at which no value holds 3 fractions prints nothing; --summary says why.
TEST(CliFormats, NoLinesSaysWhyWithSummary) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--format", "e2m23"}, {"--format", "fp4-e2m1", "--limit", "2"}, {"--limit", "4000"}}) {
    SCOPED_TRACE(joined(arguments));
    const process_result plain = run_cli(arguments);
    expect_clean_run(plain, "");
    EXPECT_EQ(plain.err, "");
    std::vector<std::string> with_summary = arguments;
    with_summary.push_back("--summary");
    const process_result summary = run_cli(with_summary);
    expect_clean_run(summary, "");
    EXPECT_NE(summary.err.find("\nno lines: no value holds 3 fractions at this bound"), std::string::npos)
        << summary.err;
  }
}

// --list-formats: a header, then one line a format with its parameters, the named ones first,
// every eXmY after them.
TEST(CliFormats, ListFormatsGivesEachFormatsParameters) {
  const process_result result = run_cli({"--list-formats"});
  EXPECT_EQ(describe_status(result), "exit status 0") << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), 1u + 9u + 7u * 23u);
  EXPECT_EQ(lines[0].substr(0, 6), "# name");
  // name, X, Y, precision, smallest normal, largest finite, largest N (the default N is checked apart)
  const std::vector<std::vector<std::string>> expected = {
      {"binary32", "8", "23", "24", "2^-126", "3.4028234663852886e+38", "16777216"},
      {"bfloat16", "8", "7", "8", "2^-126", "3.3895313892515355e+38", "16777216"},
      {"binary16", "5", "10", "11", "2^-14", "65504", "65504"},
      {"tf32", "8", "10", "11", "2^-126", "3.4011621342146535e+38", "16777216"},
      {"fp8-e4m3", "4", "3", "4", "2^-6", "448", "448"},
      {"fp8-e5m2", "5", "2", "3", "2^-14", "57344", "57344"},
      {"fp6-e3m2", "3", "2", "3", "2^-2", "28", "28"},
      {"fp6-e2m3", "2", "3", "4", "2^0", "7.5", "7"},
      {"fp4-e2m1", "2", "1", "2", "2^0", "6", "6"},
      {"e2m1", "2", "1", "2", "2^0", "3", "3"},
  };
  for (std::size_t n = 0; n < expected.size(); ++n) {
    std::istringstream fields(lines[n + 1]);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    ASSERT_EQ(words.size(), 8u) << lines[n + 1];
    words.pop_back();
    EXPECT_EQ(words, expected[n]);
  }
  // The defaults of the formats of old, and the last line.
  EXPECT_NE(lines[1].rfind(" 100000"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].rfind(" 65504"), std::string::npos) << lines[3];
  EXPECT_EQ(lines.back().substr(0, 6), "e8m23 ");
}

TEST(CliInformation, HelpAndVersion) {
  const process_result help = run_cli({"--help"});
  EXPECT_EQ(describe_status(help), "exit status 0");
  EXPECT_EQ(help.err, "");
  for (const char* option : {"--limit", "--format", "--threads", "--every-pair", "--summary",
                             "--progress", "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option << " missing from:\n"
                                                        << help.out;
  }
  // Without this a user who tries a small bound sees nothing and cannot tell why.
  EXPECT_NE(help.out.find("Counts 1 and 2 are never printed"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("4163"), std::string::npos) << help.out;

  const process_result version = run_cli({"--version"});
  EXPECT_EQ(describe_status(version), "exit status 0");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out.rfind("collision_sweep ", 0), 0u) << version.out;
  // The first newline must also be the last character, which means one line, properly ended. Empty
  // output would satisfy this by wraparound, since size() - 1 then equals npos, but the prefix
  // check before it fails in that case.
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << "not one whole line: '"
                                                            << version.out << "'";
}

// The options as --help lists them: "--name VALUE", or "--name" for a flag.
std::vector<std::string> options_in_help(const std::string& help) {
  std::vector<std::string> options;
  // An option line has an indent of exactly two spaces, perhaps "-h,", the name, perhaps a value
  // name in capitals, and at least two spaces before the description. "  --limit N  text" gives
  // "--limit N"; for a flag the second group is empty and adds nothing. Changing the layout of the
  // help means changing this pattern.
  const std::regex option_line("  (?:-h,)?(--[a-z-]+)( [A-Z]+)?  .*");
  for (const std::string& line : split_lines(help)) {
    std::smatch match;
    if (std::regex_match(line, match, option_line)) options.push_back(match[1].str() + match[2].str());
  }
  return options;
}

// The help fits 80 columns when standard output is no terminal, and the README's options table and
// the manual page list exactly the options --help lists, with the same value names.
TEST(CliInformation, HelpFitsEightyColumnsAndAgreesWithTheReadmeAndTheManualPage) {
  const process_result help = run_cli({"--help"});
  ASSERT_EQ(describe_status(help), "exit status 0");
  for (const std::string& line : split_lines(help.out)) EXPECT_LE(line.size(), 80u) << line;
  std::vector<std::string> in_help = options_in_help(help.out);
  // Guards against a pattern that no longer fits the help: if it found nothing here and nothing in
  // the two documents, three empty lists would agree.
  ASSERT_GE(in_help.size(), 12u) << help.out;
  // The three lists are sorted because the documents may order their options differently.
  // Duplicates are kept, so an option listed twice in one place still shows as a difference.
  std::sort(in_help.begin(), in_help.end());

  std::vector<std::string> in_readme;
  const std::regex table_row("\\| `(--[a-z-]+(?: [A-Z]+)?)` \\|.*");
  // The path is built by joining adjacent string literals, which works only while
  // COLLISION_SOURCE_DIR is itself a literal.
  for (const std::string& line : split_lines(read_file(COLLISION_SOURCE_DIR "/README.md"))) {
    std::smatch match;
    if (std::regex_match(line, match, table_row)) in_readme.push_back(match[1].str());
  }
  std::sort(in_readme.begin(), in_readme.end());
  EXPECT_EQ(in_readme, in_help) << "the options table of README.md and --help differ";

  // In the manual page an option heads its entry: ".BI \-\-limit " N"" or ".B \-\-summary".
  std::vector<std::string> in_manual;
  // The manual page writes a hyphen as "\-", so the name group accepts backslashes as well. It
  // captures "every\-pair" from ".B \-\-every\-pair", and the replacement below turns that into
  // "every-pair". A value name is captured without its quotes and leading space, so ".BI \-\-limit
  // " N"" becomes "--limit N", as in the help.
  const std::regex entry("\\.(?:B|BI|BR) (?:\\\\-h \", \" )?\\\\-\\\\-([a-z\\\\-]+)(?: \" ([A-Z]+)\")?");
  bool entry_follows = false;
  for (const std::string& line : split_lines(read_file(COLLISION_SOURCE_DIR "/docs/collision_sweep.1"))) {
    std::smatch match;
    if (entry_follows && std::regex_match(line, match, entry)) {
      std::string name = "--" + std::regex_replace(match[1].str(), std::regex("\\\\-"), "-");
      if (match[2].matched) name += " " + match[2].str();
      in_manual.push_back(name);
    }
    // Set after the test above, so the flag seen there describes the previous line. Only a line
    // directly after a bare ".TP" can head an entry, which keeps options set in bold elsewhere in
    // the text out of the list.
    entry_follows = line == ".TP";
  }
  std::sort(in_manual.begin(), in_manual.end());
  EXPECT_EQ(in_manual, in_help) << "the OPTIONS of docs/collision_sweep.1 and --help differ";
}

struct bad_command_line {
  std::vector<std::string> arguments;
  std::string message;  // the whole of standard error, after "collision_sweep: "
};

TEST(CliRejectsBadInput, ExitTwoWithOneLineSayingWhatIsWrong) {
  const std::string limit_takes =
      "--limit takes an integer from 1 to 16777216 (at most the format's largest finite value: see --list-formats)";
  const std::string threads_takes = "--threads takes an integer from 1 to 1024";
  const std::string format_takes =
      "--format takes binary32, bfloat16, binary16, tf32, fp8-e4m3, fp8-e5m2, fp6-e3m2, fp6-e2m3, fp4-e2m1, or eXmY: "
      "X exponent bits (2 to 8) and Y fraction bits (1 to 23), IEEE-style";
  const std::string rounding_takes =
      "--rounding takes nearest-even, nearest-away, toward-zero, upward, or downward (the same as toward-zero, every "
      "quotient being positive)";
  const std::vector<bad_command_line> cases = {
      {{"--limit", "0"}, "--limit 0 is out of range: " + limit_takes},
      {{"--limit", "16777217"}, "--limit 16777217 is out of range: " + limit_takes},
      {{"--limit", "4294967297"}, "--limit 4294967297 is out of range: " + limit_takes},
      {{"--limit", "-5"}, "--limit -5 is out of range: " + limit_takes},
      {{"--limit", "abc"}, "--limit 'abc' is not an integer: " + limit_takes},
      {{"--limit=1e3"}, "--limit '1e3' is not an integer: " + limit_takes},
      {{"--limit", "0x100"}, "--limit '0x100' is not an integer: " + limit_takes},
      {{"--limit", "0b101"}, "--limit '0b101' is not an integer: " + limit_takes},
      {{"--limit", "0o17"}, "--limit '0o17' is not an integer: " + limit_takes},
      {{"--limit", "+5000"}, "--limit '+5000' is not an integer: " + limit_takes},
      {{"--limit", " 5000"}, "--limit ' 5000' is not an integer: " + limit_takes},
      {{"--threads", "0x10"}, "--threads '0x10' is not an integer: " + threads_takes},
      {{"--limit", "016777217"}, "--limit 016777217 is out of range: " + limit_takes},
      {{"--limit"}, "--limit needs a value: " + limit_takes},
      {{"--limit="}, "--limit needs a value: " + limit_takes},
      {{"--limit", "--threads", "2"}, "--limit needs a value: " + limit_takes},
      {{"--limit", "65505", "--format", "binary16"},
       "--limit 65505 is out of range for binary16: --limit takes an integer from 1 to 65504 for "
       "binary16"},
      {{"--format", "binary16", "--limit", "65505"},
       "--limit 65505 is out of range for binary16: --limit takes an integer from 1 to 65504 for "
       "binary16"},
      {{"--threads", "0"}, "--threads 0 is out of range: " + threads_takes},
      {{"--threads", "1025"}, "--threads 1025 is out of range: " + threads_takes},
      {{"--threads"}, "--threads needs a value: " + threads_takes},
      {{"--format", "binary64"}, "--format 'binary64' is not a format: " + format_takes},
      {{"--format", "e9m3"}, "--format 'e9m3' is not a format: " + format_takes},
      {{"--format", "e4m0"}, "--format 'e4m0' is not a format: " + format_takes},
      {{"--format", "fp8-e4m3", "--limit", "449"},
       "--limit 449 is out of range for fp8-e4m3: --limit takes an integer from 1 to 448 for fp8-e4m3"},
      {{"--format", "e3m4", "--limit", "16"},
       "--limit 16 is out of range for e3m4: --limit takes an integer from 1 to 15 for e3m4"},
      {{"--rounding", "nearest"}, "--rounding 'nearest' is not a rounding direction: " + rounding_takes},
      {{"--rounding"}, "--rounding needs a value: " + rounding_takes},
      {{"--format"}, "--format needs a value: " + format_takes},
      {{"--format", "--limit=10"}, "--format needs a value: " + format_takes},
      {{"--limit", "5000", "--limit", "6000"}, "--limit is given 2 times: give it once"},
      {{"--threads", "2", "--limit", "10", "--threads", "2"}, "--threads is given 2 times: give it once"},
      {{"--summary=maybe"}, "--summary takes no value"},
      // A flag is never read as a boolean: --every-pair=no would visit every pair.
      {{"--every-pair=no"}, "--every-pair takes no value"},
      {{"--summary=0"}, "--summary takes no value"},
      {{"--limit", "10", "--progress=false"}, "--progress takes no value"},
      {{"--limt", "5000"}, "unknown option --limt: did you mean --limit?"},
      {{"--thread", "2"}, "unknown option --thread: did you mean --threads?"},
      {{"--histo", "h.txt"}, "unknown option --histo: did you mean --histogram?"},
      {{"--everypair"}, "unknown option --everypair: did you mean --every-pair?"},
      {{"--checkpoint-evry=5"}, "unknown option --checkpoint-evry: did you mean --checkpoint-every?"},
      {{"--frobnicate"}, "unknown option --frobnicate (see --help)"},
      {{"--limit", "10", "--frobnicate=3"}, "unknown option --frobnicate (see --help)"},
      {{"-x"}, "unknown option -x (see --help)"},
      {{"-limit", "5000"}, "unknown option -limit: did you mean --limit?"},
      {{"5000"}, "unexpected argument '5000': collision_sweep takes no arguments (see --help)"},
      {{"--limit", "10", "20"},
       "unexpected argument '20': collision_sweep takes no arguments (see --help)"},
      {{"--", "--limit", "10"},
       "unexpected argument '--limit' after --: collision_sweep takes no arguments"},
      {{"--checkpoint", ""}, "--checkpoint takes a file name"},
      {{"--checkpoint"}, "--checkpoint needs a value: --checkpoint takes a file name"},
      {{"--checkpoint", "state", "--checkpoint-every", "0"},
       "--checkpoint-every 0 is out of range: --checkpoint-every takes a whole number of seconds from 1 to 86400"},
      {{"--checkpoint-every", "5"}, "--checkpoint-every needs --checkpoint FILE (see --help)"},
  };
  for (const bad_command_line& c : cases) {
    SCOPED_TRACE(joined(c.arguments));
    const process_result result = run_cli(c.arguments);
    EXPECT_EQ(describe_status(result), "exit status 2");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "collision_sweep: " + c.message + "\n");
  }
}

TEST(CliReportsWriteFailure, FullDeviceAndClosedOutput) {
  // Each way of failing is paired with the errno it must lead to: a full device refuses the data
  // with ENOSPC, a closed descriptor gives EBADF.
  const std::pair<standard_output, int> outputs[] = {{standard_output::full_device, ENOSPC},
                                                     {standard_output::closed, EBADF}};
  // The help and version texts are included because they are short enough to sit in a buffer until
  // exit, where a failed write is easily missed.
  const std::vector<std::string> commands[] = {{"--limit", "10000"}, {"--help"}, {"--version"}};
  for (const auto& [output, error] : outputs) {
    for (const std::vector<std::string>& arguments : commands) {
      SCOPED_TRACE(joined(arguments) + ": " + std::strerror(error));
      const process_result result = run_cli(arguments, output);
      // Status 1 means the run failed; status 2 is kept for a wrong command line.
      EXPECT_EQ(describe_status(result), "exit status 1");
      // The reason is built with strerror in the test as well, so the expected wording follows the
      // C library instead of being fixed here.
      EXPECT_EQ(result.err, std::string("collision_sweep: cannot write standard output: ") +
                                std::strerror(error) + "\n");
    }
  }
}

// With standard error full there is nowhere to say why, so the exit status alone tells.
TEST(CliReportsWriteFailure, SummaryToFullDevice) {
  const process_result result = run_process(program, {"--limit", "10000", "--summary"},
                                            standard_output::captured, standard_error::full_device);
  EXPECT_EQ(describe_status(result), "exit status 1");
  EXPECT_EQ(result.out, read_file(data_dir + "/binary32-10000.txt"));
}

// Running short of memory is a failed run, reported at once in one line that names what failed,
// not a crash and not minutes of retries, with what the run needs part by part and what to try.
// Under 200 MiB of address space, bfloat16 at the default bound on one thread starts (its record
// and factor tables, about 180 MiB, fit beside what the program holds) but cannot also hold the
// program's rest and its thread's stack, and needs a smaller bound; 2^24 numerators' factor table
// and record table (about 500 MiB) are refused before the run starts. 64 threads do not fit in
// 150 MB (8 MB of stack each): whether a thread's start or its counters fail first depends on
// timing, and the line names the one that did and suggests one thread; at 50 MB not even one
// thread's share fits beside a bound of 10^6.
TEST(CliReportsFailedRun, OutOfMemory) {
  if (!address_space_limit_works) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  if (access(prlimit_path, X_OK) != 0) GTEST_SKIP() << "no " << prlimit_path;
  struct memory_case {
    std::vector<std::string> arguments;
    std::regex message;
  };
  const std::string needs =
      "the run needs about [0-9.]+ [KMG]iB: .* for the program and its plan, [0-9.]+ [MG]iB for [0-9]+ threads? "
      "\\(stack and malloc arena\\); this process may use [0-9.]+ MiB \\(the address-space limit \\(ulimit -v\\)\\)";
  const std::string refused =
      "collision_sweep: cannot fit in memory: at --limit 16777216 the run holds [0-9]+ record lines, [0-9.]+ MiB for "
      "them \\(8 bytes a line\\) and [0-9.]+ MiB for the factor table, more than the 1[0-9][0-9] MiB this process may use "
      "\\(the address-space limit \\(ulimit -v\\)\\); the largest --limit that fits is [0-9]+\n";
  const memory_case cases[] = {
      {{"--as=209715200", program, "--format", "bfloat16", "--threads", "1"},
       std::regex("collision_sweep: out of memory for the record table \\([0-9]+ counts held\\); at --limit 100000 " +
                  needs + ": try --limit [0-9]+ \\(the largest that fits\\), or allow the process more memory\n")},
      {{"--as=200000000", program, "--limit", "16777216", "--threads", "2"}, std::regex(refused)},
      {{"--as=200000000", program, "--limit", "16777216", "--threads", "1"}, std::regex(refused)},
      {{"--as=150000000", program, "--limit", "1000", "--threads", "64"},
       std::regex("collision_sweep: (cannot start thread [0-9]+ of 64: .*|out of memory for the counters of 64 "
                  "threads|out of memory); at --limit 1000 " + needs + ": try --threads 1\n")},
      // Too little for even the plan's helpers to start: the line is never a bare "out of memory".
      {{"--as=50000000", program, "--limit", "1000000", "--threads", "4"},
       std::regex("collision_sweep: out of memory.*; at --limit 1000000 " + needs +
                  ": try fewer --threads, or allow the process more memory\n")},
  };
  for (const memory_case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const auto started = std::chrono::steady_clock::now();
    const process_result result = run_process(prlimit_path, c.arguments);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(describe_status(result), "exit status 1");
    EXPECT_TRUE(std::regex_match(result.err, c.message)) << result.err;
    EXPECT_EQ(result.out, "");
    // The run ends at the first failure, not after minutes of retrying every offer.
    EXPECT_LT(seconds, 60.0);
  }
}

// The --limit or --threads an out-of-memory line advises helps: the same run with it, under the
// same address-space limit, completes.
TEST(CliReportsFailedRun, OutOfMemoryAdviceHelps) {
  if (!address_space_limit_works) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  if (access(prlimit_path, X_OK) != 0) GTEST_SKIP() << "no " << prlimit_path;
  struct advice_case {
    std::string address_space;
    std::vector<std::string> arguments;  // without --limit and --threads
    std::string limit;
    std::string threads;
  };
  const advice_case cases[] = {
      {"--as=209715200", {"--format", "bfloat16"}, "100000", "1"},
      {"--as=150000000", {}, "1000", "64"},
  };
  const std::regex advice("try --(limit|threads) ([0-9]+)");
  for (const advice_case& c : cases) {
    SCOPED_TRACE(c.address_space + " --limit " + c.limit + " --threads " + c.threads);
    const auto run = [&](const std::string& limit, const std::string& threads) {
      std::vector<std::string> arguments{c.address_space, program, "--limit", limit, "--threads", threads};
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      return run_process(prlimit_path, arguments);
    };
    const process_result failed = run(c.limit, c.threads);
    ASSERT_EQ(describe_status(failed), "exit status 1") << failed.err;
    std::smatch advised;
    ASSERT_TRUE(std::regex_search(failed.err, advised, advice)) << failed.err;
    const bool fewer_threads = advised[1] == "threads";
    const process_result helped = fewer_threads ? run(c.limit, advised[2]) : run(advised[2], c.threads);
    EXPECT_EQ(describe_status(helped), "exit status 0") << helped.err;
    EXPECT_EQ(helped.err, "");
  }
}

// The refusal's bound and its lines, from its line.
struct refusal {
  std::uint64_t lines;
  std::uint32_t largest_limit;
};
std::optional<refusal> refusal_in(const std::string& err) {
  static const std::regex line(
      "collision_sweep: cannot fit in memory: at --limit [0-9]+ the run holds ([0-9]+) record lines, [0-9.]+ [KMGT]iB "
      "for them \\(8 bytes a line\\) and [0-9.]+ [KMG]iB for the factor table, more than the [0-9.]+ [KMG]iB this "
      "process may use \\(the address-space limit \\(ulimit -v\\)\\); the largest --limit that fits is ([0-9]+)\n");
  std::smatch found;
  if (!std::regex_match(err, found, line)) return std::nullopt;
  return refusal{std::stoull(found[1]), static_cast<std::uint32_t>(std::stoul(found[2]))};
}

// A guard: a run that is not refused at once is ended, so that a regression cannot take the
// machine's memory or minutes of it.
const std::vector<timed_signal> end_after_two_minutes{{std::chrono::minutes(2), SIGKILL}};

// bfloat16 at 2^24 holds some 6.6e11 record lines (4.8 TiB): refused before anything is planned,
// with exit 1, nothing on standard output, and as many lines as the census counted apart (its
// highest count, less the two counts no line is printed for) says.
TEST(CliRefusesRunThatCannotFit, Bfloat16AtTheTopBound) {
  if (!address_space_limit_works) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  if (access(prlimit_path, X_OK) != 0) GTEST_SKIP() << "no " << prlimit_path;
  scratch_directory scratch;
  const std::string histogram = scratch.file("histogram.txt");
  const process_result census =
      run_cli({"--format", "bfloat16", "--limit", "16777216", "--no-lines", "--histogram", histogram});
  ASSERT_EQ(describe_status(census), "exit status 0") << census.err;
  std::istringstream text(read_file(histogram));
  std::uint64_t highest = 0;
  for (std::string row; std::getline(text, row);) {
    if (!row.empty() && row[0] != '#') highest = std::stoull(row.substr(0, row.find('\t')));
  }
  ASSERT_GT(highest, 2u);

  const process_result refused =
      run_process(prlimit_path, {"--as=4294967296", program, "--format", "bfloat16", "--limit", "16777216"},
                  standard_output::captured, standard_error::captured, {}, end_after_two_minutes);
  EXPECT_EQ(describe_status(refused), "exit status 1");
  EXPECT_EQ(refused.out, "");
  const std::optional<refusal> said = refusal_in(refused.err);
  ASSERT_TRUE(said) << refused.err;
  EXPECT_EQ(said->lines, highest - 2);
  // 4 GiB, less the little the program holds at its start.
  EXPECT_TRUE(std::regex_search(refused.err, std::regex("more than the 3\\.[89][0-9] GiB this process may use")))
      << refused.err;
}

// The largest --limit the refusal names is attempted under the same limit, and the next is
// refused: where the record table outgrows the rest (bfloat16), and where the factor table does
// (binary32).
TEST(CliRefusesRunThatCannotFit, LargestLimitIsAttemptedAndTheNextRefused) {
  if (!address_space_limit_works) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  if (access(prlimit_path, X_OK) != 0) GTEST_SKIP() << "no " << prlimit_path;
  struct fit_case {
    std::string address_space;
    std::vector<std::string> format;
    std::string limit;
  };
  const fit_case cases[] = {
      {"--as=157286400", {"--format", "bfloat16"}, "100000"},
      {"--as=314572800", {}, "16777216"},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.address_space + " --limit " + c.limit);
    // Attempted runs are stopped after a few seconds: what matters is that they start.
    const auto run = [&](const std::string& limit, std::chrono::milliseconds stop_after) {
      std::vector<std::string> arguments{c.address_space, program, "--limit", limit, "--threads", "2"};
      arguments.insert(arguments.end(), c.format.begin(), c.format.end());
      return run_process(prlimit_path, arguments, standard_output::captured, standard_error::captured, {},
                         {{stop_after, SIGKILL}});
    };
    const process_result first = run(c.limit, std::chrono::minutes(2));
    EXPECT_EQ(describe_status(first), "exit status 1");
    const std::optional<refusal> said = refusal_in(first.err);
    ASSERT_TRUE(said) << first.err;
    ASSERT_GT(said->largest_limit, 1u);
    const process_result next = run(std::to_string(said->largest_limit + 1), std::chrono::minutes(2));
    EXPECT_EQ(describe_status(next), "exit status 1");
    EXPECT_TRUE(refusal_in(next.err)) << next.err;
    const process_result largest = run(std::to_string(said->largest_limit), std::chrono::seconds(10));
    EXPECT_EQ(largest.err.find("cannot fit in memory"), std::string::npos) << largest.err;
  }
}

// Registered apart from the others: it needs the reference walk's output from its fixture.
TEST(CliMatchesReferenceWalk, Bound10000) {
  const std::string expected = read_file(COLLISION_REFERENCE_OUTPUT_10000);
  // An empty reference file would make a program that prints nothing look right, so it stops the
  // test before the comparison.
  ASSERT_FALSE(expected.empty());
  const process_result result = run_cli({"--limit", "10000"});
  expect_clean_run(result, expected);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace collision_test
