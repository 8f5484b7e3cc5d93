// Checks the factor table against trial division, and that every thread count builds the same
// arrays; that arrays written where a placer puts them hold the same; and that a filter viewing
// those arrays answers as the one that owns them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "failure_limit.hpp"
#include "tables/prime_filter.hpp"

namespace collision_test {
namespace {

using collision::detail::array_placer;
using collision::detail::odd_prime_test;
using collision::detail::prime_filter;

// The distinct odd primes of i, ascending, by trial division.
std::vector<std::uint32_t> odd_primes_by_trial(std::uint32_t i) {
  std::vector<std::uint32_t> primes;
  while (i % 2 == 0 && i > 0) i /= 2;
  for (std::uint32_t d = 3; d * d <= i; d += 2) {
    if (i % d != 0) continue;
    primes.push_back(d);
    while (i % d == 0) i /= d;
  }
  if (i > 1) primes.push_back(i);
  return primes;
}

// The odd primes of every numerator 1 .. limit, at index i - 1.
std::vector<std::vector<std::uint32_t>> odd_primes_up_to(std::uint32_t limit) {
  std::vector<std::vector<std::uint32_t>> primes(limit);
  for (std::uint32_t i = 1; i <= limit; ++i) primes[i - 1] = odd_primes_by_trial(i);
  return primes;
}

// Whether filter holds, for every numerator up to limit, the tests of its odd primes by trial
// division, in order: inverse * p = 1 (mod 2^32), limit = floor((2^32 - 1) / p); and the arrays'
// shape: offsets from 0, limit + 2 of them, one zero test past the rest.
void expect_trial_division(const prime_filter& filter, const std::vector<std::vector<std::uint32_t>>& odd_primes) {
  const auto limit = static_cast<std::uint32_t>(odd_primes.size());
  failure_limit failures;
  ASSERT_EQ(filter.offsets_size(), std::size_t{limit} + 2);
  failures.expect(testing::AssertionResult(filter.offsets_data()[0] == 0 && filter.offsets_data()[1] == 0)
                  << "offsets 0 and 1: " << filter.offsets_data()[0] << " " << filter.offsets_data()[1]);
  for (std::uint32_t i = 1; i <= limit && failures.more(); ++i) {
    const std::vector<std::uint32_t>& primes = odd_primes[i - 1];
    const odd_prime_test* begin = filter.tests_begin(i);
    const odd_prime_test* end = filter.tests_end(i);
    bool same = static_cast<std::size_t>(end - begin) == primes.size();
    for (std::size_t k = 0; same && k < primes.size(); ++k) {
      same = begin[k].inverse * primes[k] == 1 && begin[k].limit == UINT32_MAX / primes[k];
    }
    if (!same) {
      failures.expect(testing::AssertionFailure()
                      << "numerator " << i << ": " << end - begin << " tests, " << primes.size() << " odd primes");
    }
  }
  ASSERT_EQ(filter.tests_size(), std::size_t{filter.offsets_data()[limit + 1]} + 1);
  const odd_prime_test last = filter.tests_data()[filter.tests_size() - 1];
  EXPECT_TRUE(last.inverse == 0 && last.limit == 0);
}

TEST(PrimeFilter, HoldsTheOddPrimesOfTrialDivisionAtAnyThreadCount) {
  // Edges: no odd prime at all, the first ones, limits on and beside prime squares (where the
  // primes sieved by change), odd and even; and limits over several blocks of numerators, ending
  // on a block and just past one.
  const std::uint32_t limits[] = {1, 2, 3, 8, 9, 10, 24, 25, 26, 48, 49, 50, 120, 121, 122, 1000, 1001,
                                  16384, 16385, 3 * 16384 + 5, 16129 * 4 + 1};
  const unsigned thread_counts[] = {1, 2, 3, 4, 64};
  for (const std::uint32_t limit : limits) {
    const std::vector<std::vector<std::uint32_t>> odd_primes = odd_primes_up_to(limit);
    for (const unsigned threads : thread_counts) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(threads) + " threads");
      expect_trial_division(prime_filter(limit, threads), odd_primes);
    }
  }
}

// Where two arrays first differ, or their common length when one is a prefix of the other.
template <class T, class Same>
std::size_t first_difference(const T* a, std::size_t a_size, const T* b, std::size_t b_size, Same same) {
  const std::size_t common = std::min(a_size, b_size);
  return static_cast<std::size_t>(std::mismatch(a, a + common, b, same).first - a);
}

TEST(PrimeFilter, BuildsTheSameArraysOnAnyThreadCount) {
  constexpr std::uint32_t limit = (1u << 20) + 7;
  const prime_filter alone(limit, 1);
  const auto same_test = [](const odd_prime_test& a, const odd_prime_test& b) {
    return a.inverse == b.inverse && a.limit == b.limit;
  };
  for (const unsigned threads : {2u, 3u, 15u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const prime_filter shared(limit, threads);
    ASSERT_EQ(shared.offsets_size(), alone.offsets_size());
    ASSERT_EQ(shared.tests_size(), alone.tests_size());
    EXPECT_EQ(first_difference(shared.offsets_data(), shared.offsets_size(), alone.offsets_data(),
                               alone.offsets_size(), std::equal_to<>()),
              alone.offsets_size());
    EXPECT_EQ(first_difference(shared.tests_data(), shared.tests_size(), alone.tests_data(), alone.tests_size(),
                               same_test),
              alone.tests_size());
  }
}

// Places the first `arrays` arrays asked for in memory of its own, filled with a pattern first
// (as reused memory would be), and refuses the rest.
class vector_placer final : public array_placer {
 public:
  explicit vector_placer(int arrays) : arrays_(arrays) {}
  void* place(std::size_t bytes) override {
    if (static_cast<int>(places.size()) == arrays_) return nullptr;
    places.emplace_back(bytes / sizeof(std::uint64_t) + 1, 0xa5a5a5a5a5a5a5a5);
    return places.back().data();
  }
  std::vector<std::vector<std::uint64_t>> places;

 private:
  int arrays_;
};

TEST(PrimeFilter, ArraysWrittenWherePlacedHoldTheOddPrimesOfTrialDivision) {
  constexpr std::uint32_t limit = 3 * 16384 + 5;
  const std::vector<std::vector<std::uint32_t>> odd_primes = odd_primes_up_to(limit);
  // Both arrays placed, the offsets only (the tests allocated by the filter), neither.
  for (const int placed : {2, 1, 0}) {
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(placed) + " placed, " + std::to_string(threads) + " threads");
      vector_placer placer(placed);
      const prime_filter filter(limit, threads, &placer);
      ASSERT_EQ(placer.places.size(), static_cast<std::size_t>(placed));
      if (placed >= 1) {
        EXPECT_EQ(static_cast<const void*>(filter.offsets_data()), placer.places[0].data());
      }
      if (placed == 2) {
        EXPECT_EQ(static_cast<const void*>(filter.tests_data()), placer.places[1].data());
      }
      expect_trial_division(filter, odd_primes);
    }
  }
}

TEST(PrimeFilter, ViewOfArraysKeptElsewhereAnswersAsTheirOwner) {
  constexpr std::uint32_t limit = 3 * 16384 + 5;
  const prime_filter owner(limit, 2);
  // Copies, so that the view reads arrays the owner does not hold.
  const std::vector<std::uint32_t> offsets(owner.offsets_data(), owner.offsets_data() + owner.offsets_size());
  const std::vector<odd_prime_test> tests(owner.tests_data(), owner.tests_data() + owner.tests_size());
  const prime_filter view(limit, offsets.data(), tests.data());
  EXPECT_EQ(view.offsets_data(), offsets.data());
  EXPECT_EQ(view.tests_data(), tests.data());
  expect_trial_division(view, odd_primes_up_to(limit));
  failure_limit failures;
  for (std::uint32_t i = 1; i <= limit && failures.more(); i += 97) {
    for (std::uint32_t j = 1; j <= limit; j += 89) {
      if (view.coprime(i, j) != (std::gcd(i, j) == 1)) failures.expect(testing::AssertionFailure() << i << "/" << j);
    }
  }
}

}  // namespace
}  // namespace collision_test
