// Checks the marks a team member's table keeps of the entries its own threads lowered: exactly
// those are taken, counts descending, once each; merged entries are not; and under threads that
// offer while changes are taken, no lowered entry is ever missed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "tables/record_table.hpp"

namespace collision_test {
namespace {

using collision::detail::pair_code_of;
using collision::detail::record_table;
using change_list = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

change_list take(record_table& table, bool every_entry = false) {
  change_list taken;
  table.take_changes(every_entry, UINT64_MAX, [&](std::uint64_t count, std::uint64_t code) { taken.emplace_back(count, code); });
  return taken;
}

TEST(RecordTableChanges, OnlyOwnLoweredEntriesDescendingOnce) {
  record_table table(1000, nullptr, true);
  table.offer(5, 3, 2);
  table.offer(6, 4, 3);
  table.offer(5, 9, 9);              // later than the entry: no change
  table.merge(7, pair_code_of(5, 4));  // another member's: not this one's change
  table.offer(200, 7, 1);            // in another word of marks
  EXPECT_EQ(take(table), (change_list{{200, pair_code_of(7, 1)}, {6, pair_code_of(4, 3)}, {5, pair_code_of(3, 2)}}));
  EXPECT_EQ(take(table), change_list{});
  table.offer(6, 1, 1);
  table.offer(7, 9, 9);  // later than the merged entry
  EXPECT_EQ(take(table), (change_list{{6, pair_code_of(1, 1)}}));
  // Every entry, as after a resume; the marks are cleared on the way.
  table.offer(5, 2, 2);
  EXPECT_EQ(take(table, true), (change_list{{200, pair_code_of(7, 1)},
                                            {7, pair_code_of(5, 4)},
                                            {6, pair_code_of(1, 1)},
                                            {5, pair_code_of(2, 2)}}));
  EXPECT_EQ(take(table), change_list{});
  // A table that keeps no marks has no changes to give.
  record_table unmarked(1000);
  unmarked.offer(5, 3, 2);
  EXPECT_EQ(take(unmarked), change_list{});
}

// Two tables over one storage, as two processes of one machine map it: each sees the other's
// entries, also in chunks it never reached itself, and the highest count either offered; the
// marks are shared, so that one of them takes the changes of both; a chunk is reserved once by
// each table that writes to it; and a reservation refused loses the offer and says so.
TEST(RecordTableChanges, SharedStorageIsOneTable) {
  constexpr std::uint64_t max_count = 200000;  // chunks of 2^16 counts: 0 .. 3
  std::vector<std::uint64_t> entries(record_table::entries_bytes(max_count) / 8, 0);
  std::vector<std::uint8_t> reached(record_table::chunk_count(max_count), 0);
  std::vector<std::uint64_t> marks(record_table::marks_bytes(max_count) / 8, 0);
  std::vector<std::size_t> reserved;  // chunk indices, as asked
  bool refuse = false;
  const auto storage = [&] {
    record_table::storage s;
    s.entries = entries.data();
    s.reached = reached.data();
    s.marks = marks.data();
    s.reserve = [&](std::size_t offset, std::size_t bytes) {
      EXPECT_EQ(bytes, std::size_t{1} << 19);  // one chunk of 8-byte entries
      reserved.push_back(offset / bytes);
      return !refuse;
    };
    return s;
  };
  record_table taker(max_count, nullptr, true, storage());
  record_table other(max_count, nullptr, true, storage());
  taker.offer(5, 3, 2);
  other.offer(70000, 9, 8);
  other.offer(140000, 9, 9);
  EXPECT_EQ(taker.pair_code(70000), pair_code_of(9, 8));
  EXPECT_EQ(taker.pair_code(140000), pair_code_of(9, 9));
  EXPECT_EQ(taker.highest(), 140000u);
  taker.offer(70000, 4, 4);
  EXPECT_EQ(other.pair_code(70000), pair_code_of(4, 4));
  EXPECT_EQ(reserved, (std::vector<std::size_t>{0, 1, 2, 1}));
  EXPECT_EQ(take(taker), (change_list{{140000, pair_code_of(9, 9)}, {70000, pair_code_of(4, 4)}, {5, pair_code_of(3, 2)}}));
  EXPECT_EQ(take(other), change_list{});
  refuse = true;
  other.offer(199999, 1, 1);
  EXPECT_TRUE(other.out_of_memory());
  EXPECT_EQ(taker.pair_code(199999), 0u);
  EXPECT_EQ(taker.highest(), 140000u);
}

// Four threads offer random pairs while this thread takes changes; the earliest pair taken for
// each count, after a last take, is the earliest any thread offered for it (kept apart by each
// thread), and a count taken again is never taken at a later pair.
TEST(RecordTableChanges, NoneLostWhileThreadsOffer) {
  constexpr std::uint64_t counts = 5000;
  constexpr unsigned threads = 4;
  constexpr int offers_per_thread = 200000;
  record_table table(counts, nullptr, true);
  std::vector<std::map<std::uint64_t, std::uint64_t>> offered(threads);
  std::atomic<unsigned> running{threads};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 random(t + 1);
      for (int n = 0; n < offers_per_thread; ++n) {
        const std::uint64_t count = 1 + random() % counts;
        const auto i = static_cast<std::uint32_t>(1 + random() % 100000);
        const auto j = static_cast<std::uint32_t>(1 + random() % 100000);
        table.offer(count, i, j);
        auto [at, inserted] = offered[t].emplace(count, pair_code_of(i, j));
        if (!inserted) at->second = std::min(at->second, pair_code_of(i, j));
      }
      running.fetch_sub(1);
    });
  }
  std::map<std::uint64_t, std::uint64_t> taken;
  std::uint64_t takes = 0;
  const auto take_into = [&] {
    std::uint64_t previous = UINT64_MAX;
    // A hundred or so at a time, as a busy team takes them.
    const bool took_all = table.take_changes(false, 100, [&](std::uint64_t count, std::uint64_t code) {
      EXPECT_LT(count, previous) << "counts not descending";
      previous = count;
      auto [at, inserted] = taken.emplace(count, code);
      if (!inserted) {
        // Taken again at the same pair when its mark was set after the take that read it.
        EXPECT_LE(code, at->second) << "count " << count << " taken again at a later pair";
        at->second = std::min(at->second, code);
      }
    });
    ++takes;
    return took_all;
  };
  while (running.load() != 0) take_into();
  for (std::thread& t : pool) t.join();
  // What is left, until a take reaches the highest count.
  while (!take_into()) {
  }
  std::map<std::uint64_t, std::uint64_t> earliest;
  for (const auto& by_thread : offered) {
    for (const auto& [count, code] : by_thread) {
      auto [at, inserted] = earliest.emplace(count, code);
      if (!inserted) at->second = std::min(at->second, code);
    }
  }
  EXPECT_GT(takes, 2u);
  EXPECT_EQ(taken, earliest);
}

}  // namespace
}  // namespace collision_test
