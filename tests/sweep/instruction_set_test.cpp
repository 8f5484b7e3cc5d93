// Every row kernel the processor can run gives the same record lines and figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collision/sweep.hpp"
#include "literal_walk.hpp"
#include "run/instruction_sets.hpp"
#include "record_lines.hpp"

namespace collision_test {
namespace {

using collision::instruction_set;
using collision::number_format;

using collision::detail::instruction_set_entry;
using collision::detail::instruction_sets;

TEST(KernelsAgree, ScalarIsAlwaysSupported) {
  EXPECT_TRUE(collision::instruction_set_supported(instruction_set::scalar));
  EXPECT_TRUE(collision::instruction_set_supported(instruction_set::automatic));
  // The public answer is the table's.
  for (const instruction_set_entry& entry : instruction_sets()) {
    EXPECT_EQ(collision::instruction_set_supported(entry.isa), entry.supported()) << entry.name;
  }
}

// The default bound, pruned, against the data file, for every kernel, thread count and slice
// size: the kernels' own work is large there, and the shared record table is offered pairs from
// threads in every order. A thread count of 0 is every hardware thread; a slice size of 0 is the
// cache-sized default, 16384 the same keys in more, shorter slices.
struct kernel_run {
  const instruction_set_entry* kernels;
  unsigned threads;
  std::uint32_t slice_cells;
};

class KernelsMatchDataFile : public testing::TestWithParam<kernel_run> {};

TEST_P(KernelsMatchDataFile, Bound100000) {
  const kernel_run run = GetParam();
  if (!run.kernels->supported()) GTEST_SKIP() << "this processor lacks " << run.kernels->name;
  static const std::vector<collision::record_line> expected =
      read_record_file(std::string(COLLISION_TEST_DATA_DIR) + "/binary32-100000.txt");
  collision::sweep_options options;
  options.kernels = run.kernels->isa;
  options.threads = run.threads;
  options.slice_cells = run.slice_cells;
  const collision::sweep_result result = collision::run_sweep(options);
  EXPECT_EQ(format_record_lines(result.records), format_record_lines(expected));
}

std::vector<kernel_run> all_kernel_runs() {
  std::vector<kernel_run> runs;
  for (const instruction_set_entry& kernels : instruction_sets()) {
    for (const unsigned threads : {1u, 2u, 3u, 0u}) {
      for (const std::uint32_t slice_cells : {0u, 16384u}) runs.push_back({&kernels, threads, slice_cells});
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(KernelsThreadsSlices, KernelsMatchDataFile, testing::ValuesIn(all_kernel_runs()),
                         [](const testing::TestParamInfo<kernel_run>& info) {
                           const kernel_run& run = info.param;
                           return std::string(run.kernels->name) + "_threads_" +
                                  (run.threads == 0 ? "all" : std::to_string(run.threads)) + "_slices_" +
                                  (run.slice_cells == 0 ? "default" : std::to_string(run.slice_cells));
                         });

// Every pair at a smaller bound, in each format, with slices small enough that rows are short
// and the vector kernels' masked last vectors and short-row paths are all taken.
TEST(KernelsAgree, EveryPairAgainstLiteralWalk) {
  struct bound_case {
    number_format format;
    std::uint32_t limit;
    std::uint32_t slice_cells;
  };
  const bound_case cases[] = {
      {number_format::binary32, 300, 4096},
      {number_format::binary32, 1200, 0},
      {number_format::bfloat16, 300, 5},
      {number_format::binary16, 300, 5},
  };
  for (const bound_case& c : cases) {
    const literal_walk_result walk = literal_walk(c.limit, c.format);
    for (const instruction_set_entry& kernels : instruction_sets()) {
      if (!kernels.supported()) continue;
      SCOPED_TRACE(std::string(kernels.name) + " limit " + std::to_string(c.limit));
      collision::sweep_options options;
      options.format = c.format;
      options.limit = c.limit;
      options.slice_cells = c.slice_cells;
      options.visit_every_pair = true;
      options.kernels = kernels.isa;
      const collision::sweep_result result = collision::run_sweep(options);
      EXPECT_EQ(as_vector(result.records), walk.records);
      ASSERT_TRUE(result.figures.has_value());
      EXPECT_EQ(result.figures->reduced_fractions, walk.figures.reduced_fractions);
      EXPECT_EQ(result.figures->distinct_quotients, walk.figures.distinct_quotients);
    }
  }
}

}  // namespace
}  // namespace collision_test
