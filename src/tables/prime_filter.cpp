// Factors every numerator once, so that no pair needs a Euclid loop.
#include "tables/prime_filter.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "checked/checked.hpp"
#include "threads/for_each_on_threads.hpp"

namespace collision::detail {
namespace {

// The inverse of odd p modulo 2^32 by Newton's iteration: x = p is correct to 3 bits since
// p * p = 1 (mod 8), and each step x * (2 - p * x) doubles the correct bits: 3, 6, 12, 24, 48.
std::uint32_t inverse_mod_2_32(std::uint32_t p) {
  std::uint32_t x = p;
  for (int step = 0; step < 4; ++step) x *= 2 - p * x;
  return x;
}

odd_prime_test test_of(std::uint32_t p) { return {inverse_mod_2_32(p), UINT32_MAX / p}; }

// The most distinct odd primes a 32-bit number has: 3 * 5 * ... * 29 <= 2^32 - 1 < 3 * 5 * ... * 31.
constexpr int most_odd_primes = 9;
static_assert(3ULL * 5 * 7 * 11 * 13 * 17 * 19 * 23 * 29 <= UINT32_MAX &&
              3ULL * 5 * 7 * 11 * 13 * 17 * 19 * 23 * 29 * 31 > UINT32_MAX);

// Numerators a thread factors at once: their remainders and prime lists (about 350 KiB) stay in
// the cache while every small prime's multiples are struck out of them.
constexpr std::uint32_t block_numerators = 1u << 14;

// The odd primes up to the square root of the limit, the only ones a numerator can have more than
// one of, or share with a larger one: every numerator has at most one odd prime above them.
struct small_primes {
  std::vector<std::uint32_t> primes;
  std::vector<odd_prime_test> tests;
};

small_primes small_primes_of(std::uint32_t limit) {
  std::uint32_t root = 0;  // floor(sqrt(limit)), at most 65535
  while (std::uint64_t{root + 1} * (root + 1) <= limit) ++root;
  small_primes found;
  std::vector<char> composite(root + 1, 0);
  for (std::uint32_t p = 3; p <= root; p += 2) {
    if (composite[p]) continue;
    found.primes.push_back(p);
    found.tests.push_back(test_of(p));
    for (std::uint32_t multiple = p * p; multiple <= root; multiple += 2 * p) composite[multiple] = 1;
  }
  // A prime's place in the list is kept in 16 bits: there are 6541 odd primes below 2^16.
  COLLISION_ASSERT(found.primes.size() <= UINT16_MAX);
  return found;
}

// One block's numerators first .. first + size - 1, factored: for each, its small primes by their
// places in small_primes, ascending, and what is left when they are divided out, 1 or the one
// prime above them.
struct factored_block {
  std::uint32_t first = 0;
  std::uint32_t size = 0;
  std::vector<std::uint32_t> rest = std::vector<std::uint32_t>(block_numerators);
  std::vector<std::uint8_t> count = std::vector<std::uint8_t>(block_numerators);
  std::vector<std::uint16_t> places = std::vector<std::uint16_t>(std::size_t{block_numerators} * most_odd_primes);

  // The distinct odd primes of the block's numerator n, how many.
  std::uint32_t odd_primes(std::uint32_t n) const noexcept { return count[n] + (rest[n] > 1); }
};

// Sieves by every small prime p in turn over the block, ascending, so each numerator's list
// comes out in order. Only multiples of p are touched, and p is divided out of them by its
// inverse, exact since p divides what is left (its smaller primes, and twos, are out already).
void factor_block(std::uint64_t first, std::uint64_t last, const small_primes& small, factored_block& block) {
  block.first = static_cast<std::uint32_t>(first);
  block.size = static_cast<std::uint32_t>(last - first + 1);
  for (std::uint32_t n = 0; n < block.size; ++n) {
    const auto i = static_cast<std::uint32_t>(first + n);
    block.rest[n] = i >> __builtin_ctz(i);
    block.count[n] = 0;
  }
  for (std::size_t place = 0; place < small.primes.size(); ++place) {
    const std::uint64_t p = small.primes[place];
    const odd_prime_test test = small.tests[place];
    for (std::uint64_t multiple = (first + p - 1) / p * p; multiple <= last; multiple += p) {
      const auto n = static_cast<std::uint32_t>(multiple - first);
      std::uint32_t rest = block.rest[n] * test.inverse;
      while (rest * test.inverse <= test.limit) rest *= test.inverse;
      block.rest[n] = rest;
      block.places[std::size_t{n} * most_odd_primes + block.count[n]++] = static_cast<std::uint16_t>(place);
    }
  }
}

// Asks for 2 MiB pages over the whole 2 MiB pages inside an array not yet touched. Threads
// filling the table side by side fault its pages in, and their faults of 4 KiB pages queue on the
// kernel's locks; 2 MiB pages fault 512 times fewer. One thread alone has no one to queue behind,
// and would only wait for the kernel to gather the large pages, so it is not advised. Only advice:
// where the kernel has no such pages to give, or takes no advice, the pages are as before.
void advise_huge_pages(void* array, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(array);
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t end = (begin + bytes) & ~(huge_page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  static_cast<void>(array);
  static_cast<void>(bytes);
#endif
}

}  // namespace

prime_filter::prime_filter(std::uint32_t limit, unsigned threads, array_placer* placer)
    : offsets_size_(std::size_t{limit} + 2) {
  // 1. The odd primes up to sqrt(limit), and the blocks of numerators the threads take in turn.
  //    Each thread has its own block's scratch, made here, so that nothing is allocated while
  //    helper threads run.
  const small_primes small = small_primes_of(limit);
  const std::size_t blocks = (std::size_t{limit} + block_numerators - 1) / block_numerators;
  const unsigned workers = static_cast<unsigned>(std::clamp<std::size_t>(blocks, 1, std::max(threads, 1u)));
  std::vector<factored_block> scratch(workers);
  const auto block_range = [&](std::size_t b) {
    const std::uint64_t first = std::uint64_t{b} * block_numerators + 1;
    return std::pair{first, std::min<std::uint64_t>(limit, first + block_numerators - 1)};
  };
  // 2. How many tests each block holds. The blocks are factored again in step 4 rather than
  //    kept: every block's lists together would take more room than the table itself.
  std::vector<std::uint64_t> block_offsets(blocks + 1, 0);
  for_each_on_threads(blocks, workers, [&](std::size_t b, unsigned worker) {
    factored_block& block = scratch[worker];
    const auto [first, last] = block_range(b);
    factor_block(first, last, small, block);
    std::uint64_t tests = 0;
    for (std::uint32_t n = 0; n < block.size; ++n) tests += block.odd_primes(n);
    block_offsets[b + 1] = tests;
  });
  // 3. Where each block's tests start: the sums of those before it; then the arrays, placed or
  //    allocated here. Those allocated here are left uninitialized, so that their pages are first
  //    touched, and so mapped, by the threads filling them in step 4. The last test, past every
  //    numerator's, keeps tests_begin(limit) in range.
  for (std::size_t b = 0; b < blocks; ++b) block_offsets[b + 1] += block_offsets[b];
  // The offsets are 32-bit, so fewer than 2^32 tests: certain while 9 * limit < 2^32, checked beyond.
  COLLISION_ASSERT(block_offsets[blocks] < UINT32_MAX);
  tests_size_ = block_offsets[blocks] + 1;
  const auto array_for = [&]<class T>(std::unique_ptr<T[]>& owned, std::size_t size) {
    if (void* const placed = placer != nullptr ? placer->place(size * sizeof(T)) : nullptr) {
      return static_cast<T*>(placed);
    }
    owned = std::make_unique_for_overwrite<T[]>(size);
    if (workers > 1) advise_huge_pages(owned.get(), size * sizeof(T));
    return owned.get();
  };
  std::uint32_t* const offsets = array_for(owned_offsets_, offsets_size_);
  odd_prime_test* const tests = array_for(owned_tests_, tests_size_);
  offsets[0] = 0;
  offsets[1] = 0;
  tests[tests_size_ - 1] = {0, 0};
  // 4. Each block factored again, its offsets and tests written: for each numerator its small
  //    primes ascending, then the prime above them.
  for_each_on_threads(blocks, workers, [&](std::size_t b, unsigned worker) {
    factored_block& block = scratch[worker];
    const auto [first, last] = block_range(b);
    factor_block(first, last, small, block);
    auto at = static_cast<std::uint32_t>(block_offsets[b]);
    for (std::uint32_t n = 0; n < block.size; ++n) {
      const std::uint16_t* places = &block.places[std::size_t{n} * most_odd_primes];
      for (std::uint32_t k = 0; k < block.count[n]; ++k) tests[at++] = small.tests[places[k]];
      if (block.rest[n] > 1) tests[at++] = test_of(block.rest[n]);
      offsets[std::size_t{block.first} + n + 1] = at;
    }
  });
  offsets_data_ = offsets;
  tests_data_ = tests;
}

prime_filter::prime_filter(std::uint32_t limit, const std::uint32_t* offsets, const odd_prime_test* tests)
    : offsets_size_(std::size_t{limit} + 2),
      tests_size_(std::size_t{offsets[std::size_t{limit} + 1]} + 1),
      offsets_data_(offsets),
      tests_data_(tests) {}

}  // namespace collision::detail
