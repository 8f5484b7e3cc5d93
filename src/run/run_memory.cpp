// The memory a run takes, part by part, the memory the process may use, and the largest bound that fits.
#include "collision/run_memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "census/fullest_value.hpp"
#include "run/control_groups.hpp"
#include "run/run_memory.hpp"
#include "formats/run_shape.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

namespace collision {
namespace detail {
namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// The parts measured by bisection on `prlimit --as` (bench/memory_need.sh; the table and the
// commands are in docs/bench/2027-01-03-memory.md), as address space, and rounded up so that the
// need is never below what was measured: the program, its libraries, the main and signal threads
// and the plan, program_mib and program_bytes_per_numerator a numerator; each worker thread, its
// stack (8 MiB) and the malloc arena glibc gives it (64 MiB, reserved whole, taken whenever the
// address space has room for it when the thread first allocates; where it has none the thread
// shares another, so runs under a tight limit may need less), and thread_bytes_per_numerator
// a numerator, what each further planning thread was measured to add at 2^24.
constexpr std::uint64_t program_mib = 24;
constexpr std::uint64_t program_bytes_per_numerator = 4;
constexpr std::uint64_t thread_mib = 8 + 64;
constexpr std::uint64_t thread_bytes_per_numerator = 2;
constexpr std::uint64_t census_bytes_per_numerator = 8;

// The work the fullest value's search may do, in floor sums: far above what it takes at any bound
// and in any format tried (bench/fullest_value prints it; docs/bench/2027-01-03-memory.md), so
// that only a search gone astray stops at it.
constexpr std::uint64_t fullest_search_floor_sums = std::uint64_t{1} << 30;

// sum_{odd primes p <= n} floor(n / p): the factor table's tests, one per distinct odd prime of
// each numerator. Counted as sum over m of (pi(floor(n / m)) - [floor(n / m) >= 2]), grouped by
// equal quotients, with pi at every floor(n / k) from Lucy's sieve: S(v) starts as v - 1 (every
// number from 2 to v) and each prime p <= sqrt(n) strikes, from every v >= p^2, the numbers
// whose least prime factor is p: S(v) -= S(floor(v / p)) - S(p - 1). O(n^(3/4)) steps.
std::uint64_t odd_prime_divisors(std::uint32_t n) {
  if (n < 3) return 0;
  const auto root = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(n)));
  std::vector<std::uint64_t> small(root + 1);  // S(v), v <= root
  std::vector<std::uint64_t> large(root + 1);  // S(floor(n / k)), k <= root
  for (std::uint32_t v = 1; v <= root; ++v) small[v] = v - 1;
  for (std::uint32_t k = 1; k <= root; ++k) large[k] = n / k - 1;
  for (std::uint32_t p = 2; p <= root; ++p) {
    if (small[p] == small[p - 1]) continue;  // not a prime
    const std::uint64_t below = small[p - 1];
    const std::uint64_t square = std::uint64_t{p} * p;
    for (std::uint32_t k = 1; k <= root && n / k >= square; ++k) {
      const std::uint64_t kp = std::uint64_t{k} * p;
      large[k] -= (kp <= root ? large[kp] : small[n / kp]) - below;
    }
    for (std::uint32_t v = root; v >= square; --v) small[v] -= small[v / p] - below;
  }
  const auto pi = [&](std::uint32_t v) { return v <= root ? small[v] : large[n / v]; };
  std::uint64_t total = 0;
  for (std::uint32_t m = 1; m <= n;) {
    const std::uint32_t v = n / m;
    const std::uint32_t m_last = n / v;
    const std::uint64_t odd_primes = v >= 2 ? pi(v) - 1 : 0;
    total += (std::uint64_t{m_last} - m + 1) * odd_primes;
    m = m_last + 1;
  }
  return total;
}

// The lines of an rlimit, 0 for none.
std::uint64_t rlimit_of(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

// A number from the first word of a file, or nothing ("max", or no such file).
std::optional<std::uint64_t> number_in(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(word);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::uint64_t factor_table_bytes(std::uint32_t limit) {
  // prime_filter's two arrays: limit + 2 offsets and one test past every numerator's.
  return (std::uint64_t{limit} + 2) * sizeof(std::uint32_t) + (odd_prime_divisors(limit) + 1) * sizeof(odd_prime_test);
}

memory_need memory_need_searched(const sweep_options& options, unsigned threads, std::uint64_t most_floor_sums) {
  if (threads == 0) threads = options.threads != 0 ? options.threads : usable_cpu_count();
  memory_need need;
  const std::uint64_t limit = options.limit;
  if (options.make_lines) {
    const run_shape shape = make_run_shape(options.format, options.limit, true, options.rounding);
    const fullest_search fullest = find_fullest(shape, threads, most_floor_sums);
    need.record_lines = record_line_count(fullest.count);
    need.lines_exact = fullest.count == fullest.count_bound;
    need.record_table = record_table::entries_bytes(fullest.count);
    need.factor_table = factor_table_bytes(options.limit);
  }
  // The measured parts (the constants above).
  need.program = program_mib * mebibyte + program_bytes_per_numerator * limit;
  need.threads = std::uint64_t{threads} * (thread_mib * mebibyte + thread_bytes_per_numerator * limit);
  if (options.take_census) need.census = census_bytes_per_numerator * limit;
  return need;
}

memory_need check_memory(const sweep_options& options, unsigned threads) {
  // What the process holds is read first: the search's threads leave their stacks and malloc
  // arenas behind, which the run's own threads take over.
  const memory_allowance allowed = memory_allowed(true);
  const memory_need need = run_memory_need(options, threads);
  if (allowed.bytes == 0 || need.certain() <= allowed.bytes) return need;
  throw memory_refused(need, allowed, options.limit, largest_limit_within(options, threads, allowed.bytes));
}

}  // namespace detail

using namespace detail;

fullest_value find_fullest_value(number_format format, std::uint32_t limit, rounding_direction rounding,
                                 unsigned threads) {
  const format_info& f = info(format);
  if (limit < 1 || limit > f.max_limit) {
    throw std::invalid_argument("limit must be from 1 to " + std::to_string(f.max_limit) + " for " + std::string(f.name));
  }
  const run_shape shape = make_run_shape(format, limit, true, rounding);
  const fullest_search found =
      find_fullest(shape, threads != 0 ? threads : usable_cpu_count(), fullest_search_floor_sums);
  return {found.key, found.count, found.count_bound};
}

memory_need run_memory_need(const sweep_options& options, unsigned threads) {
  return memory_need_searched(options, threads, fullest_search_floor_sums);
}

memory_allowance memory_allowed_from(const std::string& proc, const std::string& cgroup_root,
                                     std::uint64_t address_space_limit, std::uint64_t data_limit, bool less_held) {
  memory_allowance allowed{0, "physical memory"};
  // 1. Physical memory, from meminfo's MemTotal (in KiB).
  {
    std::ifstream meminfo(proc + "/meminfo");
    std::string name;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib) {
      std::getline(meminfo, unit);
      if (name == "MemTotal:") {
        allowed.bytes = kib * 1024;
        break;
      }
    }
    if (allowed.bytes == 0) {
      const long pages = sysconf(_SC_PHYS_PAGES);
      const long page = sysconf(_SC_PAGESIZE);
      if (pages > 0 && page > 0) allowed.bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }
  }
  const auto lower = [&](std::uint64_t bytes, const char* source) {
    if (bytes != 0 && (allowed.bytes == 0 || bytes < allowed.bytes)) allowed = {bytes, source};
  };
  // 2. The rlimits, less what the process holds against each already (VmSize and VmData in its
  //    status, in KiB): an interpreter that loads the library may hold hundreds of MiB.
  std::uint64_t held_address_space = 0;
  std::uint64_t held_data = 0;
  {
    std::ifstream status(proc + "/self/status");
    for (std::string row; std::getline(status, row);) {
      std::istringstream fields(row);
      std::string name;
      std::uint64_t kib = 0;
      if (!(fields >> name >> kib)) continue;
      if (name == "VmSize:") held_address_space = kib * 1024;
      if (name == "VmData:") held_data = kib * 1024;
    }
  }
  if (!less_held) held_address_space = held_data = 0;
  const auto left = [](std::uint64_t limit, std::uint64_t held) {
    return limit == 0 ? 0 : std::max<std::uint64_t>(1, limit - std::min(limit, held));
  };
  lower(left(address_space_limit, held_address_space), "the address-space limit (ulimit -v)");
  lower(left(data_limit, held_data), "the data limit (ulimit -d)");
  // 3. The control group: "0::/path" in v2, "N:memory:/path" (or "N:...,memory,...:/path") in v1;
  //    every group from this one up to the root may cap it.
  std::ifstream groups(proc + "/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    const std::size_t first_colon = line.find(':');
    const std::size_t second_colon = first_colon == std::string::npos ? std::string::npos : line.find(':', first_colon + 1);
    if (second_colon == std::string::npos) continue;
    const std::string controllers = line.substr(first_colon + 1, second_colon - first_colon - 1);
    const std::string group = line.substr(second_colon + 1);
    std::string directory;
    std::string file;
    const char* source = nullptr;
    if (controllers.empty()) {
      directory = cgroup_root;
      file = "memory.max";
      source = "the control group's memory.max";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      directory = cgroup_root + "/memory";
      file = "memory.limit_in_bytes";
      source = "the control group's memory.limit_in_bytes";
    } else {
      continue;
    }
    for (const std::string& binding : groups_up_to_root(group)) {
      if (const std::optional<std::uint64_t> bytes = number_in(group_file(directory, binding, file))) lower(*bytes, source);
    }
  }
  return allowed;
}

memory_allowance memory_allowed(bool less_held) {
  return memory_allowed_from("/proc", "/sys/fs/cgroup", rlimit_of(RLIMIT_AS), rlimit_of(RLIMIT_DATA), less_held);
}

std::string bytes_text(std::uint64_t bytes) {
  constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0 || value >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
  } else {
    std::snprintf(text, sizeof text, value >= 10 ? "%.1f %s" : "%.2f %s", value, units[unit]);
  }
  return text;
}

std::string memory_refused_line(const memory_need& need, const memory_allowance& allowed, std::uint32_t limit,
                                std::uint32_t largest_limit, std::string_view limit_name) {
  std::string line = "cannot fit in memory: at " + std::string(limit_name) + " " + std::to_string(limit) +
                     " the run holds " + (need.lines_exact ? "" : "at least ") + std::to_string(need.record_lines) +
                     " record lines, " + bytes_text(need.record_table) + " for them (8 bytes a line) and " +
                     bytes_text(need.factor_table) + " for the factor table, more than the " +
                     bytes_text(allowed.bytes) + " this process may use (" + allowed.source + "); ";
  if (largest_limit == 0) return line + "no " + std::string(limit_name) + " fits";
  return line + "the largest " + std::string(limit_name) + " that fits is " + std::to_string(largest_limit);
}

memory_refused::memory_refused(memory_need need_in, memory_allowance allowed_in, std::uint32_t limit_in,
                               std::uint32_t largest_limit_in)
    : sweep_failure(memory_refused_line(need_in, allowed_in, limit_in, largest_limit_in, "limit")),
      need(need_in),
      allowed(std::move(allowed_in)),
      limit(limit_in),
      largest_limit(largest_limit_in) {}

std::uint32_t largest_limit_within(const sweep_options& options, unsigned threads, std::uint64_t bytes,
                                   bool whole_need) {
  sweep_options at = options;
  // Whether the bound fits, by the seeds of the fullest value's search alone (a lower bound of
  // the need, so a bound refused by it is refused) or by the whole search.
  const auto fits = [&](std::uint32_t limit, std::uint64_t most_floor_sums) {
    at.limit = limit;
    const memory_need need = memory_need_searched(at, threads, most_floor_sums);
    return (whole_need ? need.total() : need.certain()) <= bytes;
  };
  constexpr std::uint64_t seeds_only = 0;
  const auto largest_fitting = [&](std::uint32_t low, std::uint32_t high, std::uint64_t most_floor_sums) {
    // low fits (or is 0), high does not.
    while (high - low > 1) {
      const std::uint32_t middle = low + (high - low) / 2;
      (fits(middle, most_floor_sums) ? low : high) = middle;
    }
    return low;
  };
  // 1. The whole range, when its top fits.
  const std::uint32_t most = info(options.format).max_limit;
  if (fits(most, fullest_search_floor_sums)) return most;
  // 2. Below the first power-of-two fraction of `most` whose factor table alone is too large.
  std::uint32_t high = most;
  while (high > 1 && factor_table_bytes(high / 2) > bytes) high /= 2;
  // 3. The seeds' answer: a need no greater than the whole search's, so the answer lies at or below
  //    a bound they refuse. Where the whole search agrees that this bound fits and the next does
  //    not (it refuses every bound above one it refuses), it is the answer; otherwise bisection by
  //    the whole search.
  const std::uint32_t by_seeds = fits(high, seeds_only) ? high : largest_fitting(0, high, seeds_only);
  if (by_seeds < most && (by_seeds == 0 || fits(by_seeds, fullest_search_floor_sums)) &&
      !fits(by_seeds + 1, fullest_search_floor_sums)) {
    return by_seeds;
  }
  return largest_fitting(0, most, fullest_search_floor_sums);
}

}  // namespace collision
