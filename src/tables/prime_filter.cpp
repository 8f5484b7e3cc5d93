// Factors every numerator once, so that no pair needs a Euclid loop.
#include "tables/prime_filter.hpp"

namespace collision::detail {
namespace {

// The inverse of odd p modulo 2^32 by Newton's iteration: x = p is correct to 3 bits since
// p * p = 1 (mod 8), and each step x * (2 - p * x) doubles the correct bits: 3, 6, 12, 24, 48.
std::uint32_t inverse_mod_2_32(std::uint32_t p) {
  std::uint32_t x = p;
  for (int step = 0; step < 4; ++step) x *= 2 - p * x;
  return x;
}

}  // namespace

prime_filter::prime_filter(std::uint32_t limit) : offsets_(std::size_t{limit} + 2, 0) {
  // 1. For every odd m, by a sieve over odd multiples (index m / 2): its smallest prime p, as
  //    a number in the list of odd primes, and the part of m left when every factor p is taken
  //    out. The sieve knows m = p * t, and t's part is already set when p divides t (t < m was
  //    marked earlier in p's pass), so no division is needed here or in the peeling below, and
  //    each prime's test is computed once. At the default bound the divisions took most of the
  //    filter's 7 ms, which every run spends before its threads start.
  const std::size_t odd_count = std::size_t{limit} / 2 + 1;  // 1, 3, 5, ... up to limit
  std::vector<odd_prime_test> prime_tests;
  std::vector<std::uint32_t> smallest(odd_count, 0);  // 1 + the prime's place in prime_tests; 0 for 1
  std::vector<std::uint32_t> without_smallest(odd_count, 1);
  for (std::uint64_t p = 3; p <= limit; p += 2) {
    if (smallest[p / 2] != 0) continue;
    const auto p32 = static_cast<std::uint32_t>(p);
    prime_tests.push_back({inverse_mod_2_32(p32), UINT32_MAX / p32});
    const auto place = static_cast<std::uint32_t>(prime_tests.size());
    for (std::uint64_t t = 1, multiple = p; multiple <= limit; t += 2, multiple += 2 * p) {
      if (smallest[multiple / 2] != 0) continue;
      smallest[multiple / 2] = place;
      without_smallest[multiple / 2] = smallest[t / 2] == place ? without_smallest[t / 2] : static_cast<std::uint32_t>(t);
    }
  }
  // 2. Distinct odd primes of i: strip the factors of two, then peel off smallest primes.
  auto for_each_odd_prime = [&](std::uint32_t i, auto&& visit) {
    for (std::uint32_t rest = i >> __builtin_ctz(i); rest > 1; rest = without_smallest[rest / 2]) {
      visit(prime_tests[smallest[rest / 2] - 1]);
    }
  };
  // 3. Offsets by counting, then the tests themselves.
  for (std::uint32_t i = 1; i <= limit; ++i) {
    std::uint32_t count = 0;
    for_each_odd_prime(i, [&](const odd_prime_test&) { ++count; });
    offsets_[i + 1] = offsets_[i] + count;
  }
  tests_.resize(offsets_[std::size_t{limit} + 1] + 1);  // +1: tests_begin(limit) stays in range
  for (std::uint32_t i = 1; i <= limit; ++i) {
    std::uint32_t at = offsets_[i];
    for_each_odd_prime(i, [&](const odd_prime_test& test) { tests_[at++] = test; });
  }
  offsets_data_ = offsets_.data();
  tests_data_ = tests_.data();
}

}  // namespace collision::detail
