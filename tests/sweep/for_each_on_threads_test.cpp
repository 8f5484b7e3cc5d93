// The loop that shares numbered pieces between threads: every piece once, on the threads asked
// for at most, and nothing taken after a piece ends the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "threads/for_each_on_threads.hpp"

namespace collision_test {
namespace {

using collision::detail::for_each_on_threads;
using collision::detail::helpers_start;

TEST(SharedLoopCallsEachPieceOnce, AtEveryCountOfPiecesAndThreads) {
  for (const std::size_t pieces : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{10000}}) {
    for (const unsigned threads : {0u, 1u, 2u, 7u}) {
      for (const helpers_start start : {helpers_start::each_at_once, helpers_start::all_together}) {
        SCOPED_TRACE(testing::Message() << pieces << " pieces, " << threads << " threads");
        const auto calls = std::make_unique<std::atomic<int>[]>(pieces + 1);
        std::atomic<unsigned> highest_worker{0};
        for_each_on_threads(
            pieces, threads,
            [&](std::size_t piece, unsigned worker) noexcept {
              calls[piece].fetch_add(1);
              unsigned seen = highest_worker.load();
              while (worker > seen && !highest_worker.compare_exchange_weak(seen, worker)) {
              }
            },
            start);
        for (std::size_t p = 0; p < pieces; ++p) ASSERT_EQ(calls[p].load(), 1) << "piece " << p;
        // Workers 0 .. threads - 1, and no more of them than pieces.
        if (pieces > 0) {
          EXPECT_LT(highest_worker.load(), std::max(threads, 1u));
          EXPECT_LT(highest_worker.load(), pieces);
        }
      }
    }
  }
}

TEST(SharedLoopEndsWhenAPieceSaysSo, NoPieceTakenAfter) {
  // Alone, the pieces come in order: exactly 0 .. 41 are called.
  std::vector<int> calls(100, 0);
  for_each_on_threads(calls.size(), 1, [&](std::size_t piece, unsigned) noexcept {
    ++calls[piece];
    return piece != 41;
  });
  for (std::size_t p = 0; p < calls.size(); ++p) EXPECT_EQ(calls[p], p <= 41 ? 1 : 0) << "piece " << p;

  // On several threads, the loop still ends, and no piece is called twice.
  std::vector<std::atomic<int>> shared_calls(100000);
  for_each_on_threads(shared_calls.size(), 4, [&](std::size_t piece, unsigned) noexcept {
    return shared_calls[piece].fetch_add(1) == 0 && piece != 0;
  });
  EXPECT_EQ(shared_calls[0].load(), 1);
  for (std::size_t p = 0; p < shared_calls.size(); ++p) ASSERT_LE(shared_calls[p].load(), 1) << "piece " << p;
}

}  // namespace
}  // namespace collision_test
