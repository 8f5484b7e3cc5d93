// Checks the census tallies: split any way, sent through their bytes and merged they give the
// literal walk's census; bytes cut short, run on or of other keys are refused; and a snapshot
// taken while threads commit slices holds the census of exactly the slices it saw marked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "census/census_tally.hpp"
#include "census/run_census.hpp"
#include "format_names.hpp"
#include "literal_census.hpp"
#include "literal_walk.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::detail::census_bytes_invalid;
using collision::detail::census_tally;
using collision::detail::make_run_shape;

// The walk's count on each key, dealt out to three tallies in turn as slices of one cell, in
// counters of 2, 4 and 8 bytes, as three processes might have counted them.
std::vector<census_tally> dealt_tallies(const literal_walk_result& walk, number_format format, std::uint32_t limit) {
  std::vector<census_tally> tallies(3, census_tally::for_run(make_run_shape(format, limit, false)));
  std::size_t turn = 0;
  for (const auto& [key, count] : walk.count_by_key) {
    const std::uint16_t narrow = static_cast<std::uint16_t>(count);
    const std::uint32_t middle = static_cast<std::uint32_t>(count);
    switch (turn++ % 3) {
      case 0: tallies[0].add_slice(&narrow, 2, 1, key); break;
      case 1: tallies[1].add_slice(&middle, 4, 1, key); break;
      default: tallies[2].add_slice(&count, 8, 1, key); break;
    }
  }
  return tallies;
}

TEST(CensusTallyBytes, MergedFromBytesIsTheLiteralCensus) {
  for (const number_format format : {number_format::binary32, number_format::bfloat16, number_format::binary16}) {
    const std::uint32_t limit = 400;
    SCOPED_TRACE(format_name(format));
    const literal_walk_result walk = literal_walk(limit, format);
    for (const auto& [key, count] : walk.count_by_key) ASSERT_LT(count, 1u << 16) << "a 16-bit counter would wrap";
    census_tally merged = census_tally::for_run(make_run_shape(format, limit, false));
    for (const census_tally& tally : dealt_tallies(walk, format, limit)) {
      const std::vector<std::uint8_t> bytes = tally.serialize();
      const census_tally read_back = census_tally::deserialize(bytes);
      EXPECT_EQ(read_back.serialize(), bytes);
      merged.merge(read_back);
    }
    EXPECT_EQ(census_lines(merged.census()), census_lines(literal_census(walk, limit, format)));
  }
}

// Counts of 2^16 and above are kept apart from the smaller ones; their bytes come back as well.
TEST(CensusTallyBytes, LargeCountsComeBack) {
  census_tally tally = census_tally::for_run(make_run_shape(number_format::bfloat16, 60000, false));
  const std::uint64_t cells[] = {70000, 0, 3, std::uint64_t{1} << 40, 70000};
  tally.add_slice(cells, 8, 5, tally.key_first());
  const census_tally read_back = census_tally::deserialize(tally.serialize());
  const collision::value_census census = read_back.census();
  const std::vector<collision::count_frequency> expected = {{3, 1}, {70000, 2}, {std::uint64_t{1} << 40, 1}};
  EXPECT_EQ(census.histogram, expected);
  EXPECT_EQ(census_lines(census), census_lines(tally.census()));
}

TEST(CensusTallyBytes, RefusesBytesCutShortRunOnOrChanged) {
  const literal_walk_result walk = literal_walk(200, number_format::binary16);
  const std::vector<std::uint8_t> bytes = dealt_tallies(walk, number_format::binary16, 200)[0].serialize();
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE("the first " + std::to_string(size) + " bytes");
    EXPECT_THROW(census_tally::deserialize(std::span(bytes).first(size)), census_bytes_invalid);
  }
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_THROW(census_tally::deserialize(longer), census_bytes_invalid);
  // The last byte is the values holding the highest count: one more than the stretches hold.
  std::vector<std::uint8_t> one_more = bytes;
  ASSERT_LT(one_more.back(), 0x7F);
  ++one_more.back();
  EXPECT_THROW(census_tally::deserialize(one_more), census_bytes_invalid);

  // Intact bytes of other keys merge with nothing.
  census_tally other_bound = census_tally::for_run(make_run_shape(number_format::binary16, 201, false));
  EXPECT_THROW(other_bound.merge(census_tally::deserialize(bytes)), std::invalid_argument);
}

// Threads commit one-fraction slices as fast as they can while 200 snapshots are taken: each
// snapshot's census must count exactly the slices whose marks it read, never one more or less.
// A thread's slices are marked in order, so its marks are the count of slices it committed.
TEST(RunCensusSnapshot, HoldsExactlyTheSlicesMarked) {
  constexpr unsigned threads = 3;
  constexpr std::size_t snapshots_wanted = 200;
  collision::detail::run_census census(make_run_shape(number_format::binary16, 2000, false));
  census.start_threads(threads);
  const census_tally keys = census_tally::for_run(make_run_shape(number_format::binary16, 2000, false));
  const std::uint32_t key_count = keys.key_last() - keys.key_first() + 1;
  std::vector<std::atomic<std::uint64_t>> committed(threads);
  std::atomic<bool> enough{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::uint16_t one = 1;
      for (std::uint64_t s = 0; !enough.load(std::memory_order_relaxed); ++s) {
        census.of_thread(t).stage_slice(&one, 2, 1, keys.key_first() + static_cast<std::uint32_t>(s % key_count));
        census.of_thread(t).commit_slice([&] { committed[t].store(s + 1, std::memory_order_release); });
      }
    });
  }
  std::size_t mismatches = 0;
  for (std::size_t snapshot = 0; snapshot < snapshots_wanted; ++snapshot) {
    std::uint64_t marked = 0;
    const census_tally tally = census.snapshot([&] {
      for (const std::atomic<std::uint64_t>& c : committed) marked += c.load(std::memory_order_acquire);
    });
    std::uint64_t fractions = 0;
    for (const collision::stretch_figures& s : tally.census().profile) fractions += s.fractions;
    mismatches += fractions != marked;
  }
  enough.store(true);
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(mismatches, 0u) << "of " << snapshots_wanted << " snapshots";
  std::uint64_t marked = 0;
  for (const std::atomic<std::uint64_t>& c : committed) marked += c.load();
  EXPECT_GT(marked, 0u);
  std::uint64_t fractions = 0;
  for (const collision::stretch_figures& s : census.result().profile) fractions += s.fractions;
  EXPECT_EQ(fractions, marked);
}

}  // namespace
}  // namespace collision_test
