// Checks run_sweep's record lines and figures against the data files, the literal walk and itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collision/sweep.hpp"
#include "exact_rounding_oracle.hpp"
#include "format_names.hpp"
#include "fraction_text.hpp"
#include "independent_figures.hpp"
#include "key_decoding.hpp"
#include "literal_census.hpp"
#include "literal_walk.hpp"
#include "record_lines.hpp"
#include "run/test_seam.hpp"
#include "scratch_directory.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::sweep_figures;
using collision::sweep_options;

const std::string data_dir = COLLISION_TEST_DATA_DIR;

sweep_options make_options(number_format format, std::uint32_t limit, unsigned threads,
                           std::uint32_t slice_cells, bool visit_every_pair, bool take_census = false) {
  sweep_options options;
  options.format = format;
  options.limit = limit;
  options.threads = threads;
  options.slice_cells = slice_cells;
  options.visit_every_pair = visit_every_pair;
  options.take_census = take_census;
  return options;
}

std::string describe(const sweep_options& options) {
  return format_name(options.format) + " limit " + std::to_string(options.limit) + " threads " +
         std::to_string(options.threads) + " slice_cells " + std::to_string(options.slice_cells) +
         (options.visit_every_pair ? " every pair" : " pruned") + (options.take_census ? " census" : "");
}

// The census's sums are the figures: every value once, every fraction once, the highest count.
void expect_census_sums(const collision::value_census& census, const sweep_figures& figures) {
  std::uint64_t values = 0;
  std::uint64_t fractions = 0;
  for (const collision::count_frequency& f : census.histogram) {
    values += f.values;
    fractions += f.count * f.values;
  }
  EXPECT_EQ(values, figures.distinct_quotients);
  EXPECT_EQ(fractions, figures.reduced_fractions);
  ASSERT_FALSE(census.histogram.empty());
  EXPECT_EQ(census.histogram.back().count, figures.highest_count);
  std::uint64_t stretch_values = 0;
  std::uint64_t stretch_fractions = 0;
  std::uint64_t stretch_highest = 0;
  for (const collision::stretch_figures& s : census.profile) {
    stretch_values += s.values;
    stretch_fractions += s.fractions;
    stretch_highest = std::max(stretch_highest, s.highest_count);
  }
  EXPECT_EQ(stretch_values, figures.distinct_quotients);
  EXPECT_EQ(stretch_fractions, figures.reduced_fractions);
  EXPECT_EQ(stretch_highest, figures.highest_count);
}

void expect_same_figures(const sweep_figures& actual, const sweep_figures& expected) {
  EXPECT_EQ(actual.pairs_visited, expected.pairs_visited);
  EXPECT_EQ(actual.reduced_fractions, expected.reduced_fractions);
  EXPECT_EQ(actual.distinct_quotients, expected.distinct_quotients);
  EXPECT_EQ(actual.highest_count, expected.highest_count);
  EXPECT_EQ(hex_text(actual.quotient_key), hex_text(expected.quotient_key));
  EXPECT_EQ(fraction_text(actual.first_fraction), fraction_text(expected.first_fraction));
  EXPECT_EQ(fraction_text(actual.last_fraction), fraction_text(expected.last_fraction));
}

// The figures of a binary32 walk whose record lines are known: the highest count and its value
// come from the last line, the fractions on that value from a targeted scan, the reduced
// fractions from Euler's totient. Only the distinct quotients need an outside figure.
sweep_figures binary32_figures_from_records(std::uint32_t limit,
                                            const std::vector<collision::record_line>& records,
                                            std::uint64_t distinct_quotients) {
  const collision::record_line& last = records.back();
  sweep_figures figures{};
  figures.pairs_visited = std::uint64_t{limit} * limit;
  figures.reduced_fractions = coprime_pair_count(limit);
  figures.distinct_quotients = distinct_quotients;
  figures.highest_count = last.count;
  figures.quotient_key = oracle_key(last.numerator, last.denominator, oracle_binary32);
  const fractions_on_value on_value = find_fractions_on_key(figures.quotient_key, limit,
                                                            oracle_binary32);
  EXPECT_EQ(on_value.count, last.count) << "the targeted scan disagrees with the data file";
  figures.first_fraction = on_value.first;
  figures.last_fraction = on_value.last;
  return figures;
}

TEST(SweepMatchesDataFile, DefaultOptionsEveryPairWithFigures) {
  const auto expected = read_record_file(data_dir + "/binary32-100000.txt");
  ASSERT_EQ(expected.size(), 1159u);
  sweep_options options;
  options.visit_every_pair = true;
  options.take_census = true;
  const collision::sweep_result result = collision::run_sweep(options);
  EXPECT_EQ(format_record_lines(result.records), format_record_lines(expected));
  ASSERT_TRUE(result.figures.has_value());

  // The published facts of this walk, then everything that follows from the records.
  EXPECT_EQ(result.figures->pairs_visited, 10000000000u);
  EXPECT_EQ(result.figures->reduced_fractions, 6079301507u);
  EXPECT_EQ(result.figures->distinct_quotients, 150945041u);
  EXPECT_EQ(result.figures->highest_count, 1161u);
  EXPECT_EQ(fraction_text(result.figures->last_fraction), "99274/99273");
  expect_same_figures(*result.figures, binary32_figures_from_records(100000, expected, 150945041));

  // The census adds up to the published figures, and only the value of the last record line
  // holds 1161 fractions.
  ASSERT_TRUE(result.census.has_value());
  sweep_figures published{};
  published.reduced_fractions = 6079301507u;
  published.distinct_quotients = 150945041u;
  published.highest_count = 1161;
  expect_census_sums(*result.census, published);
  EXPECT_EQ(result.census->histogram.back().values, 1u);
}

TEST(SweepMatchesDataFile, Bound10000PrunedAndEveryPair) {
  const auto expected = read_record_file(data_dir + "/binary32-10000.txt");
  ASSERT_EQ(expected.size(), 10u);
  // Counted once by literal_walk (three minutes and 3 GB), too slow to repeat here.
  const std::uint64_t distinct_quotients = 41384372;
  for (const bool every_pair : {false, true}) {
    const sweep_options options = make_options(number_format::binary32, 10000, 0, 0, every_pair);
    SCOPED_TRACE(describe(options));
    const collision::sweep_result result = collision::run_sweep(options);
    EXPECT_EQ(format_record_lines(result.records), format_record_lines(expected));
    ASSERT_EQ(result.figures.has_value(), every_pair);
    if (every_pair) {
      expect_same_figures(*result.figures,
                          binary32_figures_from_records(10000, expected, distinct_quotients));
    }
  }
}

// Every combination of the options that must not change the result. Half the runs that visit
// every pair take a census, so that each thread count and each slice size is tried with and
// without one.
std::vector<sweep_options> option_combinations(number_format format, std::uint32_t limit,
                                               std::uint32_t tiny_slice) {
  std::vector<sweep_options> combinations;
  bool census = true;
  for (const unsigned threads : {1u, 2u, 3u, 0u}) {
    for (const std::uint32_t slice_cells : {0u, tiny_slice}) {
      for (const bool every_pair : {false, true}) {
        combinations.push_back(make_options(format, limit, threads, slice_cells, every_pair, every_pair && census));
      }
      census = !census;
    }
    census = !census;
  }
  return combinations;
}

void expect_sweeps_match_literal_walk(number_format format, std::uint32_t limit,
                                      const std::vector<sweep_options>& combinations) {
  const literal_walk_result expected = literal_walk(limit, format);
  const std::vector<std::string> expected_census = census_lines(literal_census(expected, limit, format));
  for (const sweep_options& options : combinations) {
    SCOPED_TRACE(describe(options));
    const collision::sweep_result result = collision::run_sweep(options);
    EXPECT_EQ(format_record_lines(result.records), format_record_lines(expected.records));
    ASSERT_EQ(result.figures.has_value(), options.visit_every_pair);
    if (options.visit_every_pair) expect_same_figures(*result.figures, expected.figures);
    ASSERT_EQ(result.census.has_value(), options.take_census);
    if (options.take_census) {
      EXPECT_EQ(census_lines(*result.census), expected_census);
      expect_census_sums(*result.census, expected.figures);
    }
  }
}

struct walk_bound {
  number_format format;
  std::uint32_t limit;
};

class SweepMatchesLiteralWalk : public testing::TestWithParam<walk_bound> {};

// The smallest slices that keep a run short. A sweep's time grows with the number of slices, and
// binary32 has 2^23 keys in every binade (several seconds per run at slice_cells 3 and bound 50),
// so its small slices are 4096 keys; the 16-bit formats take one key per slice.
std::uint32_t tiny_slice(number_format format) {
  return format == number_format::binary32 ? 4096 : 1;
}

// One literal walk per format and bound, shared by all the option combinations.
TEST_P(SweepMatchesLiteralWalk, AllOptionCombinations) {
  const walk_bound bound = GetParam();
  expect_sweeps_match_literal_walk(
      bound.format, bound.limit,
      option_combinations(bound.format, bound.limit, tiny_slice(bound.format)));
}

INSTANTIATE_TEST_SUITE_P(
    SmallBounds, SweepMatchesLiteralWalk,
    testing::Values(walk_bound{number_format::binary32, 1}, walk_bound{number_format::binary32, 2},
                    walk_bound{number_format::binary32, 3}, walk_bound{number_format::binary32, 50},
                    walk_bound{number_format::binary32, 300},
                    walk_bound{number_format::binary32, 1000},
                    walk_bound{number_format::bfloat16, 1}, walk_bound{number_format::bfloat16, 2},
                    walk_bound{number_format::bfloat16, 5}, walk_bound{number_format::bfloat16, 40},
                    walk_bound{number_format::bfloat16, 200},
                    walk_bound{number_format::bfloat16, 400},
                    walk_bound{number_format::bfloat16, 2000},
                    walk_bound{number_format::binary16, 1}, walk_bound{number_format::binary16, 2},
                    walk_bound{number_format::binary16, 5}, walk_bound{number_format::binary16, 40},
                    walk_bound{number_format::binary16, 200},
                    walk_bound{number_format::binary16, 400},
                    walk_bound{number_format::binary16, 2000}),
    [](const testing::TestParamInfo<walk_bound>& info) {
      return format_name(info.param.format) + "_" + std::to_string(info.param.limit);
    });

// Above 16384 the quotient 1/N is subnormal in binary16; the literal walk there takes about
// half a minute.
TEST(SweepMatchesLiteralWalkSlow, Binary16WithSubnormalQuotients) {
  std::vector<sweep_options> combinations;
  for (const unsigned threads : {2u, 0u}) {
    for (const bool every_pair : {false, true}) {
      combinations.push_back(make_options(number_format::binary16, 16500, threads, 0, every_pair, every_pair));
    }
  }
  expect_sweeps_match_literal_walk(number_format::binary16, 16500, combinations);
}

TEST(SweepOutputIndependentOfOptions, Binary32Bound20000) {
  const std::vector<sweep_options> combinations =
      option_combinations(number_format::binary32, 20000, 65536);
  const collision::sweep_result first = collision::run_sweep(combinations.front());
  // A walk to 20000 has record lines; without them this comparison would prove little.
  ASSERT_GE(first.records.size(), 10u);
  std::optional<sweep_figures> first_figures;
  std::optional<std::vector<std::string>> first_census;
  for (std::size_t n = 1; n < combinations.size(); ++n) {
    const sweep_options& options = combinations[n];
    SCOPED_TRACE(describe(options));
    const collision::sweep_result result = collision::run_sweep(options);
    EXPECT_EQ(format_record_lines(result.records), format_record_lines(first.records));
    if (!options.visit_every_pair) continue;
    ASSERT_TRUE(result.figures.has_value());
    if (!first_figures) first_figures = result.figures;
    expect_same_figures(*result.figures, *first_figures);
    if (!options.take_census) continue;
    ASSERT_TRUE(result.census.has_value());
    if (!first_census) first_census = census_lines(*result.census);
    EXPECT_EQ(census_lines(*result.census), *first_census);
    expect_census_sums(*result.census, *result.figures);
  }
}

// The pairs read in place are the data file's, and lie in one table of 8-byte entries, the
// numerator and denominator of a line side by side: not a copy made for the reader. bfloat16
// at 6000 fills more than one chunk of the table (65536 counts).
TEST(SweepRecordPairsInPlace, SameLinesAsTheDataFileAndTheTable) {
  struct pairs_case {
    number_format format;
    std::uint32_t limit;
  };
  for (const pairs_case& c : {pairs_case{number_format::binary32, 100000}, pairs_case{number_format::bfloat16, 6000}}) {
    const collision::sweep_result result = collision::run_sweep(make_options(c.format, c.limit, 0, 0, false));
    SCOPED_TRACE(format_name(c.format));
    const std::optional<collision::record_pairs> pairs = result.records.pairs_in_place();
    ASSERT_TRUE(pairs.has_value());
    ASSERT_EQ(pairs->size, result.records.size());
    EXPECT_EQ(pairs->stride_bytes, 8u);
    const auto* const numerator_bytes = reinterpret_cast<const char*>(pairs->numerators);
    const auto* const denominator_bytes = reinterpret_cast<const char*>(pairs->denominators);
    EXPECT_EQ(std::max(numerator_bytes, denominator_bytes) - std::min(numerator_bytes, denominator_bytes), 4);
    std::vector<collision::record_line> in_place;
    for (std::size_t n = 0; n < pairs->size; ++n) {
      const auto at = [&](const char* first) {
        return *reinterpret_cast<const std::uint32_t*>(first + n * pairs->stride_bytes);
      };
      in_place.push_back({n + 3, at(numerator_bytes), at(denominator_bytes)});
    }
    if (c.format == number_format::binary32) {
      EXPECT_EQ(format_record_lines(in_place), read_file(data_dir + "/binary32-100000.txt"));
    } else {
      ASSERT_GT(in_place.size(), 65536u);
      EXPECT_EQ(format_record_lines(in_place), format_record_lines(result.records));
    }
  }
}

// A stop asked for before the threads start ends the run with no lines; its checkpoint file then
// resumes to the whole answer, and a finished file answers again without a sweep.
TEST(SweepStopsAndResumes, StopFlagAndCheckpointFile) {
  // In a folder of its own: another build's suite may run this test at the same time.
  const scratch_directory scratch;
  const std::string state = scratch.file("stop_state");
  std::remove(state.c_str());
  sweep_options options = make_options(number_format::binary32, 10000, 2, 0, false);
  options.checkpoint_file = state;
  const std::atomic<bool> stop{true};
  const collision::sweep_result stopped = collision::run_sweep(options, nullptr, &stop);
  EXPECT_FALSE(stopped.complete);
  EXPECT_TRUE(stopped.records.empty());
  EXPECT_LT(stopped.slices_finished, stopped.slices);

  const std::string expected = read_file(data_dir + "/binary32-10000.txt");
  const collision::sweep_result resumed = collision::run_sweep(options);
  ASSERT_TRUE(resumed.complete);
  EXPECT_EQ(resumed.slices_resumed, stopped.slices_finished);
  EXPECT_EQ(format_record_lines(resumed.records), expected);
  const collision::sweep_result again = collision::run_sweep(options);
  EXPECT_EQ(again.slices_resumed, again.slices);
  EXPECT_EQ(format_record_lines(again.records), expected);
  std::remove(state.c_str());
}

// A run with a census stopped once or twice mid-way (a stop flag raised while every thread
// pauses after each slice) and resumed from its checkpoint file at other thread counts gives the
// histogram and profile files of an uninterrupted run byte for byte, whose census is checked
// against the literal walk above.
struct census_resume_case {
  number_format format;
  std::uint32_t limit;
  int pause_ms;  // after each slice, so that a stopped run lasts about a second on three threads
  std::vector<unsigned> stopped_threads;  // one run stopped per entry, on so many threads
  unsigned final_threads;
};

TEST(SweepStopsAndResumes, CensusOfResumedRunIsWhole) {
  const census_resume_case cases[] = {
      {number_format::binary32, 6000, 1, {2}, 1},   // 2170 slices
      {number_format::binary32, 6000, 1, {1, 3}, 2},
      {number_format::bfloat16, 2000, 25, {3}, 2},  // 131 slices
      {number_format::bfloat16, 2000, 25, {2, 1}, 3},
      {number_format::binary16, 2000, 10, {1}, 3},  // 338 slices
      {number_format::binary16, 2000, 10, {3, 2}, 1},
  };
  const scratch_directory scratch;
  const std::string state = scratch.file("census_state");
  for (const census_resume_case& c : cases) {
    sweep_options options = make_options(c.format, c.limit, 2, 0, true, true);
    SCOPED_TRACE(describe(options));
    const collision::sweep_result whole = collision::run_sweep(options);
    ASSERT_TRUE(whole.census.has_value());
    const std::string histogram = collision::histogram_text(*whole.census);
    const std::string profile = collision::profile_text(*whole.census);

    std::remove(state.c_str());
    options.checkpoint_file = state;
    std::size_t finished_before = 0;
    for (const unsigned threads : c.stopped_threads) {
      options.threads = threads;
      collision::detail::set_pause_after_slice(std::chrono::milliseconds(c.pause_ms));
      std::atomic<bool> stop{false};
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.store(true);
      });
      const collision::sweep_result stopped = collision::run_sweep(options, nullptr, &stop);
      stopper.join();
      ASSERT_FALSE(stopped.complete);
      EXPECT_FALSE(stopped.census.has_value());
      EXPECT_GT(stopped.slices_finished, finished_before);
      finished_before = stopped.slices_finished;
    }
    options.threads = c.final_threads;
    collision::detail::set_pause_after_slice(std::chrono::milliseconds(0));
    const collision::sweep_result resumed = collision::run_sweep(options);
    ASSERT_TRUE(resumed.complete);
    EXPECT_EQ(resumed.slices_resumed, finished_before);
    ASSERT_TRUE(resumed.census.has_value());
    EXPECT_EQ(collision::histogram_text(*resumed.census), histogram);
    EXPECT_EQ(collision::profile_text(*resumed.census), profile);
    EXPECT_EQ(format_record_lines(resumed.records), format_record_lines(whole.records));
  }
  std::remove(state.c_str());
}

TEST(SweepRejectsOutOfRangeLimits, ZeroAndAboveTheFormatsMax) {
  const std::pair<number_format, std::uint32_t> cases[] = {
      {number_format::binary32, 0},         {number_format::binary32, 16777217},
      {number_format::bfloat16, 0},         {number_format::bfloat16, 16777217},
      {number_format::binary16, 0},         {number_format::binary16, 65505},
      {number_format::binary16, 16777216},
  };
  for (const auto& [format, limit] : cases) {
    SCOPED_TRACE(format_name(format) + " limit " + std::to_string(limit));
    EXPECT_THROW(collision::run_sweep(make_options(format, limit, 0, 0, false)),
                 std::invalid_argument);
  }
}

// A slice never crosses a power of two, so 2^24 values a slice is more than any binade holds: the
// largest size taken, one binade a slice; a size above it is refused.
TEST(SweepTakesSliceSizesInRange, LargestTakenAndOneMoreRefused) {
  const auto expected = read_record_file(data_dir + "/binary32-10000.txt");
  const sweep_options largest = make_options(number_format::binary32, 10000, 2, std::uint32_t{1} << 24, false);
  EXPECT_EQ(format_record_lines(collision::run_sweep(largest).records), format_record_lines(expected));
  const sweep_options above = make_options(number_format::binary32, 10000, 2, (std::uint32_t{1} << 24) + 1, false);
  EXPECT_THROW(collision::run_sweep(above), std::invalid_argument);
}

// A pruned slice stops before its counts are final, so a census cannot be taken from it.
TEST(SweepRejectsOutOfRangeLimits, RunWithoutLinesThatIsNotACensusAlone) {
  for (const bool every_pair : {false, true}) {
    for (const bool census : {false, true}) {
      collision::sweep_options options = make_options(number_format::binary32, 100, 0, 0, every_pair, census);
      options.make_lines = false;
      if (census && !every_pair) {
        EXPECT_TRUE(collision::run_sweep(options).complete);
        options.take_figures = true;
      }
      EXPECT_THROW(collision::run_sweep(options), std::invalid_argument) << every_pair << census;
    }
  }
}

}  // namespace
}  // namespace collision_test
