// The branch and bound that finds the fullest value of a run (the argument is in fullest_value.hpp).
#include "census/fullest_value.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "census/lattice_census.hpp"
#include "checked/checked.hpp"
#include "collision/number_format.hpp"
#include "plan/lattice_bound.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"
#include "threads/for_each_on_threads.hpp"

namespace collision::detail {
namespace {

// Slices this narrow get the counted bound, whose cost grows with the keys (one floor sum a key
// and sieving term) while the bound by rows costs the same for any width.
constexpr std::uint32_t leaf_keys = 64;
// The pieces the threads take (step 2): small enough that a thread's share stays even.
constexpr std::uint32_t piece_keys = 1u << 12;
// Sieving primes the counted bound starts a leaf with, and adds one at a time while the leaf's bound still
// exceeds the best count: each term costs a floor sum a key, and the first, the lattice points
// alone, already rules out most leaves far from where counts peak.
constexpr int first_sieve_primes = 0;
constexpr int sieve_primes_step = 1;
constexpr int by_rows_only = -1;
// Keys on each side of 1 tried as seeds (step 1), and how many of them are counted exactly.
constexpr std::uint32_t seed_keys_above = 64;
constexpr std::uint32_t seed_keys_below = 8;
constexpr std::size_t seeds_counted = 4;

struct bounded_slice {
  std::uint64_t bound;
  std::uint32_t first;
  std::uint32_t last;
  int sieve_primes;  // of the counted bound taken, or by_rows_only
  bool operator<(const bounded_slice& other) const noexcept {
    return bound != other.bound ? bound < other.bound : first > other.first;
  }
};

// The search's state shared by its threads: the best exact count (which only rises), its key, and
// the work done.
class search_state {
 public:
  search_state(const run_shape& shape, std::uint64_t most_floor_sums)
      : shape_(shape), counter_(shape), most_floor_sums_(most_floor_sums) {}

  std::uint64_t best() const noexcept { return best_.load(std::memory_order_acquire); }
  bool out_of_work() const noexcept { return floor_sums_.load(std::memory_order_relaxed) >= most_floor_sums_; }

  std::uint64_t bound_by_rows(std::uint32_t first, std::uint32_t last) const {
    return describe_slice(shape_, first, last).count_bound;
  }
  std::uint64_t counted(std::uint32_t first, std::uint32_t last, int sieve_primes) {
    floor_sums_.fetch_add((std::uint64_t{last} - first + 2) << sieve_primes, std::memory_order_relaxed);
    return counted_bound(describe_slice(shape_, first, last), shape_, shape_.limit, sieve_primes);
  }
  void count_exactly(std::uint32_t key) {
    const std::uint64_t count = counter_.count(key);
    floor_sums_.fetch_add(counter_.floor_sums_per_key(), std::memory_order_relaxed);
    const std::lock_guard<std::mutex> hold(lock_);
    ++exact_counts_;
    if (key_ == 0 || count > best_.load(std::memory_order_relaxed)) {
      key_ = key;
      best_.store(count, std::memory_order_release);
    }
  }
  // A bound some slice left unsearched keeps (the work ran out).
  void leave(std::uint64_t bound) {
    const std::lock_guard<std::mutex> hold(lock_);
    left_bound_ = std::max(left_bound_, bound);
  }
  fullest_search result() const {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t count = best_.load(std::memory_order_relaxed);
    return {key_, count, std::max(count, left_bound_), exact_counts_, floor_sums_.load(std::memory_order_relaxed)};
  }

 private:
  const run_shape& shape_;
  const value_counter counter_;
  const std::uint64_t most_floor_sums_;
  std::atomic<std::uint64_t> best_{0};
  std::atomic<std::uint64_t> floor_sums_{0};
  mutable std::mutex lock_;
  std::uint32_t key_ = 0;
  std::uint64_t exact_counts_ = 0;
  std::uint64_t left_bound_ = 0;
};

// Step 2 on the keys first .. last of one binade, starting from `bound` (a bound of all of them).
// `heap` is this thread's, with room for piece_keys entries made before the threads started: the
// slices in it are disjoint, so it never holds more than the piece's keys, and the thread never
// allocates. A thread that allocates gets a malloc arena of its own (64 MiB of address space)
// that outlives it, and under an address-space limit the run itself would then be short of it.
void search_slice(search_state& state, std::uint32_t first, std::uint32_t last, std::uint64_t bound,
                  std::vector<bounded_slice>& heap) {
  COLLISION_ASSERT(last - first < piece_keys && heap.capacity() >= piece_keys);
  heap.clear();
  const auto push = [&](std::uint32_t from, std::uint32_t to, int sieve_primes, std::uint64_t above) {
    if (sieve_primes == by_rows_only && to - from + 1 <= leaf_keys) sieve_primes = first_sieve_primes;
    const std::uint64_t here = sieve_primes == by_rows_only ? state.bound_by_rows(from, to)
                                                            : state.counted(from, to, sieve_primes);
    const std::uint64_t least = std::min(above, here);
    if (least > state.best()) {
      heap.push_back({least, from, to, sieve_primes});
      std::push_heap(heap.begin(), heap.end());
    }
  };
  heap.push_back({bound, first, last, by_rows_only});
  while (!heap.empty() && heap.front().bound > state.best()) {
    if (state.out_of_work()) {
      state.leave(heap.front().bound);
      return;
    }
    std::pop_heap(heap.begin(), heap.end());
    const bounded_slice top = heap.back();
    heap.pop_back();
    // A leaf sieved with fewer than every prime: more primes first, as they cost no more than cutting.
    if (top.sieve_primes != by_rows_only && top.sieve_primes < max_sieve_primes) {
      push(top.first, top.last, std::min(max_sieve_primes, top.sieve_primes + sieve_primes_step), top.bound);
    } else if (top.first == top.last) {
      state.count_exactly(top.first);
    } else {
      // Halves, each bounded again (a half of a leaf keeps its primes).
      const std::uint32_t middle = top.first + (top.last - top.first) / 2;
      push(top.first, middle, top.sieve_primes, top.bound);
      push(middle + 1, top.last, top.sieve_primes, top.bound);
    }
  }
}

}  // namespace

fullest_search find_fullest(const run_shape& shape, unsigned threads, std::uint64_t most_floor_sums) {
  search_state state(shape, most_floor_sums);

  // 1. Seeds: the keys from just below 1 up, and from that of limit / (limit - 1) up, where the
  //    fractions (n + 1) / n crowd; the best bounded of them counted exactly.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> seeds;
  const auto add_seeds = [&](std::uint32_t around) {
    const std::uint32_t from = std::max(shape.keys.first, around - std::min(around, seed_keys_below));
    const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(shape.keys.last, std::uint64_t{around} + seed_keys_above));
    for (std::uint64_t key = from; key <= to; ++key) {
      const auto k = static_cast<std::uint32_t>(key);
      if (std::none_of(seeds.begin(), seeds.end(), [&](const auto& seed) { return seed.second == k; })) {
        seeds.emplace_back(state.counted(k, k, max_sieve_primes), k);
      }
    }
  };
  add_seeds(rounded_key(1, 1, shape.format, shape.rounding));
  if (shape.limit > 1) add_seeds(rounded_key(shape.limit, shape.limit - 1, shape.format, shape.rounding));
  const std::size_t taken = std::min(seeds.size(), seeds_counted);
  std::partial_sort(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(taken), seeds.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t s = 0; s < taken; ++s) state.count_exactly(seeds[s].second);

  // 2. The binades whose bound by rows exceeds the best seed, cut in pieces the threads take.
  const std::uint32_t binade_keys = shape.layout.binade_keys();
  std::vector<bounded_slice> pieces;
  for (std::uint64_t first = shape.keys.first; first <= shape.keys.last;) {
    const std::uint64_t binade_last = (first / binade_keys + 1) * binade_keys - 1;
    const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(binade_last, shape.keys.last));
    const std::uint64_t bound = state.bound_by_rows(static_cast<std::uint32_t>(first), last);
    if (bound > state.best() && state.out_of_work()) {
      state.leave(bound);
    } else if (bound > state.best()) {
      for (std::uint64_t from = first; from <= last; from += piece_keys) {
        const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(from + piece_keys - 1, last));
        pieces.push_back({bound, static_cast<std::uint32_t>(from), to, by_rows_only});
      }
    }
    first = std::uint64_t{last} + 1;
  }
  // The binades of the highest bounds first: their exact counts raise the best soonest.
  std::stable_sort(pieces.begin(), pieces.end(), [](const bounded_slice& a, const bounded_slice& b) { return a.bound > b.bound; });
  std::vector<std::vector<bounded_slice>> heaps(std::max(threads, 1u));
  for (std::vector<bounded_slice>& heap : heaps) heap.reserve(piece_keys);
  for_each_on_threads(pieces.size(), threads, [&](std::size_t p, unsigned worker) {
    search_slice(state, pieces[p].first, pieces[p].last, pieces[p].bound, heaps[worker]);
  });
  return state.result();
}

}  // namespace collision::detail
