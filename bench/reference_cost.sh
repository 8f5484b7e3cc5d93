#!/usr/bin/env bash
# Measures the reference walk's time and memory at small bounds and projects the cost of the full run.
# Usage: bench/reference_cost.sh [BOUND...]   (default 5000 10000 20000 30000; prints a Markdown table)
set -euo pipefail
cd "$(dirname "$0")/.."

bounds=("$@")
((${#bounds[@]} > 0)) || bounds=(5000 10000 20000 30000)

# The full run's workload, from an independent complete walk at bound 100000.
full_bound=100000
full_fractions=6079301507
full_entries=150945041

if [[ ! -x /usr/bin/time ]]; then
  echo "reference_cost.sh: /usr/bin/time is missing; run scripts/install_dependencies.sh --bench" >&2
  exit 1
fi

cxx=${CXX:-g++}
# The flags CMake's Release build gives the reference.
flags=(-std=c++20 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -ffp-contract=off)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Counts reduced fractions i/j (1 <= i, j <= N) and their distinct binary32 quotients without a map:
# a sieve of i's prime factors marks coprime j, a bitmap over positive float bit patterns marks quotients.
cat > "$work/count_quotients.cpp" <<'CPP'
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int n = std::atoi(argv[1]);
  std::vector<int> smallest_prime(n + 1, 0);
  for (int p = 2; p <= n; ++p)
    if (smallest_prime[p] == 0)
      for (int k = p; k <= n; k += p)
        if (smallest_prime[k] == 0) smallest_prime[k] = p;
  std::vector<std::uint64_t> seen(std::uint64_t{1} << 25, 0);  // 2^31 bits: every positive float
  std::vector<char> coprime(n + 1);
  std::uint64_t fractions = 0;
  for (int i = 1; i <= n; ++i) {
    std::fill(coprime.begin(), coprime.end(), 1);
    for (int rest = i; rest > 1;) {
      const int p = smallest_prime[rest];
      for (int j = p; j <= n; j += p) coprime[j] = 0;
      while (rest % p == 0) rest /= p;
    }
    for (int j = 1; j <= n; ++j) {
      if (!coprime[j]) continue;
      ++fractions;
      const std::uint32_t bits = std::bit_cast<std::uint32_t>((float)i / (float)j);
      seen[bits >> 6] |= std::uint64_t{1} << (bits & 63);
    }
  }
  std::uint64_t distinct = 0;
  for (std::uint64_t word : seen) distinct += std::popcount(word);
  std::printf("%llu %llu\n", (unsigned long long)fractions, (unsigned long long)distinct);
}
CPP
"$cxx" "${flags[@]}" "$work/count_quotients.cpp" -o "$work/count_quotients"

rows=()
for bound in "${bounds[@]}"; do
  "$cxx" "${flags[@]}" -DCOLLISION_SEARCH_LIMIT="$bound" collision_search.cpp -o "$work/collision_search_$bound"
  /usr/bin/time -o "$work/time_$bound" -f "%e %M" "$work/collision_search_$bound" > "$work/out_$bound"
  read -r seconds rss_kib < "$work/time_$bound"
  read -r fractions entries < <("$work/count_quotients" "$bound")
  rows+=("$bound $seconds $rss_kib $fractions $entries")
  echo "measured bound $bound: ${seconds} s" >&2
done

printf '%s\n' "${rows[@]}" | awk -v full_bound="$full_bound" -v full_fractions="$full_fractions" \
  -v full_entries="$full_entries" '
function log2(x) { return log(x) / log(2) }
{
  n++; bound[n] = $1; secs[n] = $2; rss[n] = $3 * 1024; fr[n] = $4; ent[n] = $5
}
END {
  print "| bound | wall s | peak RSS MiB | reduced fractions | distinct quotients | ns per map access | ns per access / log2(entries) |"
  print "| ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  for (k = 1; k <= n; k++) {
    per_access = secs[k] * 1e9 / fr[k]
    printf "| %d | %.1f | %.0f | %.0f | %.0f | %.0f | %.2f |\n", bound[k], secs[k], rss[k] / 1048576, fr[k], ent[k], per_access, per_access / log2(ent[k])
  }
  # Time: each reduced fraction costs one map access of cost ~ log2(entries), at the largest bound'"'"'s constant.
  c = secs[n] / (fr[n] * log2(ent[n]))
  t = c * full_fractions * log2(full_entries)
  # The constant still rises with the tree'"'"'s size (cache misses), so also extend the last two bounds'"'"' power law.
  alpha = log(secs[n] / secs[n - 1]) / log(bound[n] / bound[n - 1])
  t_power = secs[n] * (full_bound / bound[n]) ^ alpha
  # Memory: the RSS growth per extra map entry between the smallest and largest bound.
  per_entry = (rss[n] - rss[1]) / (ent[n] - ent[1])
  base = rss[1] - per_entry * ent[1]
  m = base + per_entry * full_entries
  printf "\n"
  printf "Projection for bound %d (%.0f reduced fractions, %.0f distinct quotients):\n\n", full_bound, full_fractions, full_entries
  printf "- time, N^2 log N model: %.2f ns x log2(entries) per access (bound %d) -> %.0f s = %.1f h\n", c * 1e9, bound[n], t, t / 3600
  printf "- time, power law of bounds %d..%d: T ~ N^%.2f -> %.0f s = %.1f h\n", bound[n - 1], bound[n], alpha, t_power, t_power / 3600
  printf "- memory: %.1f bytes per map entry (bounds %d..%d), %.0f MiB fixed -> peak RSS %.0f MiB = %.1f GiB\n", per_entry, bound[1], bound[n], base / 1048576, m / 1048576, m / 1073741824
}'
