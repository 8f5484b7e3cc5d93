// Checks what a run knows before it starts: its fullest value against literal walks, the data files
// and the census counted apart; the factor table's bytes; the memory the process may use, from
// files laid out as /proc and /sys/fs/cgroup lay them out; and the largest bound that fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "collision/run_memory.hpp"
#include "census/fullest_value.hpp"
#include "collision/value_census.hpp"
#include "format_oracle.hpp"
#include "library_rounding.hpp"
#include "run/run_memory.hpp"
#include "scratch_directory.hpp"
#include "tables/prime_filter.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::rounding_direction;

// Every described format and rounding at small bounds: the most fractions on one key, walked
// literally with the oracle written from the formats' descriptions, and the key found holds them.
TEST(FullestValue, MatchesTheLiteralWalk) {
  for (const described_format& f : described_formats()) {
    const number_format format = collision::parse_format(f.name).value();
    for (const oracle_rounding r : oracle_roundings) {
      for (std::uint32_t limit : {1u, 2u, 7u, 60u, 300u}) {
        limit = std::min(limit, collision::info(format).max_limit);
        SCOPED_TRACE(f.name + " " + oracle_rounding_name(r) + " at " + std::to_string(limit));
        const oracle_walk_result walk = oracle_walk(limit, f, r);
        std::uint64_t most = 0;
        for (const auto& [key, count] : walk.count_by_key) most = std::max(most, count);
        const collision::fullest_value found = collision::find_fullest_value(format, limit, library_rounding(r), 2);
        EXPECT_EQ(found.count, most);
        EXPECT_TRUE(found.exact());
        ASSERT_TRUE(walk.count_by_key.contains(found.key));
        EXPECT_EQ(walk.count_by_key.at(found.key), most);
        // The walk's own record lines, counted.
        EXPECT_EQ(collision::record_line_count(found.count), walk.lines.size());
        // The bounds alone find it too, without the seeds that usually hold it already.
        const collision::detail::fullest_search unseeded = collision::detail::find_fullest(
            collision::detail::make_run_shape(format, limit, true, library_rounding(r)), 2, ~std::uint64_t{0}, false);
        EXPECT_EQ(unseeded.count, most);
        EXPECT_EQ(unseeded.count_bound, most);
      }
    }
  }
}

std::uint64_t lines_in(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

// The record lines of the binary32 data files: the two small files counted here, the two large
// ones as tests/data/README.md's table gives them.
TEST(FullestValue, GivesTheDataFilesLineCounts) {
  struct data_case {
    std::uint32_t limit;
    std::uint64_t lines;
  };
  const data_case cases[] = {
      {10000, lines_in(std::string(COLLISION_TEST_DATA_DIR) + "/binary32-10000.txt")},
      {100000, lines_in(std::string(COLLISION_TEST_DATA_DIR) + "/binary32-100000.txt")},
      {1000000, 103882},
      {4000000, 958696},
  };
  ASSERT_EQ(cases[0].lines, 10u);
  ASSERT_EQ(cases[1].lines, 1159u);
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.limit);
    const collision::fullest_value found = collision::find_fullest_value(number_format::binary32, c.limit);
    EXPECT_TRUE(found.exact());
    EXPECT_EQ(collision::record_line_count(found.count), c.lines);
  }
}

// Where walks cannot go: the highest count of the census counted apart (Möbius inversion over
// every key, checked against its own totals), in every rounding at the narrow formats' top bounds.
TEST(FullestValue, MatchesTheCensusCountedApart) {
  struct census_case {
    number_format format;
    std::uint32_t limit;
  };
  const census_case cases[] = {
      {number_format::bfloat16, 1u << 24},
      {number_format::binary16, 65504},
      {number_format::binary32, 30000},
  };
  for (const census_case& c : cases) {
    for (const oracle_rounding r : oracle_roundings) {
      SCOPED_TRACE(std::string(collision::info(c.format).name) + " " + oracle_rounding_name(r) + " at " +
                   std::to_string(c.limit));
      const collision::value_census census = collision::count_census(c.format, c.limit, 2, library_rounding(r));
      const collision::fullest_value found = collision::find_fullest_value(c.format, c.limit, library_rounding(r), 2);
      EXPECT_TRUE(found.exact());
      EXPECT_EQ(found.count, collision::histogram_totals(census).highest_count);
    }
  }
}

// prime_filter's arrays, as built, and the tests counted by trial division.
TEST(FactorTableBytes, AreWhatTheTableAllocates) {
  for (const std::uint32_t limit : {1u, 2u, 3u, 10u, 1000u, 65536u, 1000003u}) {
    SCOPED_TRACE(limit);
    const collision::detail::prime_filter filter(limit, 2);
    EXPECT_EQ(collision::detail::factor_table_bytes(limit),
              filter.offsets_size() * sizeof(std::uint32_t) + filter.tests_size() * sizeof(collision::detail::odd_prime_test));
  }
  std::uint64_t tests = 0;
  for (std::uint32_t i = 1; i <= 1000; ++i) {
    std::uint32_t rest = i;
    while (rest % 2 == 0) rest /= 2;
    for (std::uint32_t d = 3; d <= rest; d += 2) {
      if (rest % d != 0) continue;
      ++tests;
      while (rest % d == 0) rest /= d;
    }
  }
  EXPECT_EQ(collision::detail::factor_table_bytes(1000), 1002 * 4 + (tests + 1) * 8);
}

// A directory laid out as /proc and /sys/fs/cgroup are, with the files a test gives.
class system_files {
 public:
  void write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = root_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string proc() const { return root_.file("proc"); }
  std::string cgroup() const { return root_.file("cgroup"); }

 private:
  scratch_directory root_;
};

// The least of physical memory, the rlimits and every control group from the process's own up,
// with where it comes from; "max" and missing files limit nothing.
TEST(MemoryAllowed, TakesTheLeastLimitAndNamesIt) {
  struct allowance_case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t address_space;
    std::uint64_t data;
    std::uint64_t bytes;
    std::string source;
  };
  const std::string meminfo = "MemTotal:        1000000 kB\nMemFree:          500000 kB\n";
  const allowance_case cases[] = {
      {"physical memory alone", {{"proc/meminfo", meminfo}}, 0, 0, 1024000000, "physical memory"},
      {"the address-space limit", {{"proc/meminfo", meminfo}}, 700000000, 800000000, 700000000,
       "the address-space limit (ulimit -v)"},
      {"the data limit", {{"proc/meminfo", meminfo}}, 900000000, 800000000, 800000000, "the data limit (ulimit -d)"},
      {"the rlimits less what the process holds",
       {{"proc/meminfo", meminfo}, {"proc/self/status", "Name:\tx\nVmSize:\t  300000 kB\nVmData:\t   50000 kB\n"}},
       700000000, 400000000, 348800000, "the data limit (ulimit -d)"},
      {"a v2 group above the process's",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/user.slice/job\n"},
        {"cgroup/user.slice/memory.max", "500000000\n"},
        {"cgroup/user.slice/job/memory.max", "max\n"}},
       0, 0, 500000000, "the control group's memory.max"},
      {"the process's own v2 group, under the rlimit", {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/job\n"},
        {"cgroup/job/memory.max", "300000000\n"}},
       400000000, 0, 300000000, "the control group's memory.max"},
      {"a v1 memory group",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "12:cpu,cpuacct:/x\n4:memory:/batch/7\n0::/\n"},
        {"cgroup/memory/batch/7/memory.limit_in_bytes", "250000000\n"},
        {"cgroup/cpu,cpuacct/x/memory.limit_in_bytes", "1000\n"}},
       0, 0, 250000000, "the control group's memory.limit_in_bytes"},
  };
  for (const allowance_case& c : cases) {
    SCOPED_TRACE(c.what);
    system_files system;
    for (const auto& [name, text] : c.files) system.write(name, text);
    const collision::memory_allowance allowed =
        collision::memory_allowed_from(system.proc(), system.cgroup(), c.address_space, c.data);
    EXPECT_EQ(allowed.bytes, c.bytes);
    EXPECT_EQ(allowed.source, c.source);
  }
}

// The largest bound whose certain need fits: it fits and the next does not, in the narrow formats
// whose record tables outgrow everything else, and in binary32, whose factor table does.
TEST(LargestLimit, FitsWhereTheNextDoesNot) {
  struct budget_case {
    number_format format;
    std::uint64_t bytes;
  };
  const budget_case cases[] = {
      {number_format::bfloat16, 100u << 20},
      {number_format::binary16, 10u << 20},
      {number_format::binary32, 300u << 20},
  };
  for (const budget_case& c : cases) {
    SCOPED_TRACE(collision::info(c.format).name);
    collision::sweep_options options;
    options.format = c.format;
    const std::uint32_t largest = collision::largest_limit_within(options, 2, c.bytes);
    ASSERT_GT(largest, 1u);
    ASSERT_LT(largest, collision::info(c.format).max_limit);
    options.limit = largest;
    EXPECT_LE(collision::run_memory_need(options, 2).certain(), c.bytes);
    options.limit = largest + 1;
    EXPECT_GT(collision::run_memory_need(options, 2).certain(), c.bytes);
  }
}

}  // namespace
}  // namespace collision_test
