// Checks the runs of table changes against literal words, and the merge against a literal list.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "change_runs.hpp"

namespace collision {
// Found by argument lookup, for the comparisons of lists below.
bool operator==(const table_change& a, const table_change& b) { return a.count == b.count && a.code == b.code; }
}  // namespace collision

namespace collision_mpi {
namespace {

using collision::table_change;

const std::vector<table_change> changes = {{3, 0xa}, {4, 0xb}, {5, 0xc}, {9, 0xd}, {11, 0xe}, {12, 0xf}};
const std::vector<std::uint64_t> as_runs = {3, 3, 0xa, 0xb, 0xc, 9, 1, 0xd, 11, 2, 0xe, 0xf};

TEST(ChangeRunsHoldConsecutiveCounts, LiteralWords) {
  std::vector<std::uint64_t> words = {99};
  encode_runs(changes, words);
  EXPECT_EQ(words, as_runs);
  std::vector<table_change> decoded = {{1, 1}};
  decode_runs(as_runs, decoded);
  EXPECT_EQ(decoded, changes);
  encode_runs({}, words);
  EXPECT_TRUE(words.empty());
  decode_runs({}, decoded);
  EXPECT_TRUE(decoded.empty());
}

TEST(ChangeRunsHoldConsecutiveCounts, RunsCutShortAreRefused) {
  const std::vector<std::vector<std::uint64_t>> cut_short = {
      {3},              // no length
      {3, 2, 0xa},      // one code of two
      {3, 0},           // an empty run
      {3, 1, 0xa, 9},   // a second run without its length
  };
  for (const auto& words : cut_short) {
    std::vector<table_change> decoded;
    EXPECT_THROW(decode_runs(words, decoded), std::runtime_error) << words.size() << " words";
  }
}

TEST(MergeKeepsTheEarliestEntryOfEveryCount, LiteralLists) {
  const std::vector<table_change> a = {{1, 50}, {3, 30}, {4, 40}, {6, 7}};
  const std::vector<table_change> b = {{2, 20}, {3, 10}, {5, 5}, {6, 8}};
  std::vector<table_change> merged;
  merge_earliest(a, b, merged);
  EXPECT_EQ(merged, (std::vector<table_change>{{1, 50}, {2, 20}, {3, 10}, {4, 40}, {5, 5}, {6, 7}}));
  merge_earliest({}, b, merged);
  EXPECT_EQ(merged, b);
  merge_earliest(a, {}, merged);
  EXPECT_EQ(merged, a);
}

}  // namespace
}  // namespace collision_mpi
