// What a run will hold before it starts: its record lines, the memory they and the rest take, and
// the memory this process may use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"

namespace collision {

// The value of a run holding the most reduced fractions i/j, 1 <= i, j <= limit.
struct fullest_value {
  std::uint32_t key = 0;          // a key holding `count` fractions
  std::uint64_t count = 0;        // the fractions on `key`, counted exactly
  std::uint64_t count_bound = 0;  // no value holds more; equal to count when the search ended
  bool exact() const noexcept { return count == count_bound; }
};

// Finds the fullest value by a branch and bound over the plan's proven count bounds, counting
// exactly (as fractions_on_value does) only keys whose bound exceeds the best count found: a few
// milliseconds up to 4 * 10^6, well under a second at 2^24 on a few threads
// (docs/bench/2027-01-03-memory.md). Should the search outgrow its allowance of work (it never
// has on the bounds and formats tried), it stops with count a lower bound and count_bound an
// upper one. `threads` 0 takes the CPUs this process may use. Throws std::invalid_argument for a
// limit out of range.
fullest_value find_fullest_value(number_format format, std::uint32_t limit,
                                 rounding_direction rounding = rounding_direction::nearest_even,
                                 unsigned threads = 0);

// The record lines of a run whose fullest value holds `fullest_count` fractions: one for each
// count from 3 up to it (the walk prints a count only once it passes 2).
constexpr std::uint64_t record_line_count(std::uint64_t fullest_count) noexcept {
  return fullest_count > 2 ? fullest_count - 2 : 0;
}

// The memory a run takes, in bytes, part by part. Each part's formula, or the measurement it
// comes from, is in run_memory.cpp.
struct memory_need {
  std::uint64_t record_lines = 0;       // record_line_count of the fullest value's count
  bool lines_exact = true;              // false: record_lines is a lower bound (fullest_value::exact)
  std::uint64_t record_table = 0;       // the table's entries: 8 bytes a count, in chunks of 2^16
  std::uint64_t factor_table = 0;       // the factors of every numerator, exactly as allocated
  std::uint64_t program = 0;            // the program, its plan and the run's state (measured)
  std::uint64_t threads = 0;            // the worker threads: stacks and malloc arenas
  std::uint64_t census = 0;             // a census counted apart, when one is taken (measured)
  // What the run takes for certain: the record table and the factor table, allocated whole.
  std::uint64_t certain() const noexcept { return record_table + factor_table; }
  std::uint64_t total() const noexcept { return certain() + program + threads + census; }
};

// The need of a run of `options` on `threads` threads (0: the CPUs this process may use).
// Requires options that run_sweep accepts (a limit in range).
memory_need run_memory_need(const sweep_options& options, unsigned threads = 0);

// The memory this process may use: the least of physical memory, the address-space limit
// (RLIMIT_AS, ulimit -v) and the data limit (RLIMIT_DATA) when set, with `less_held` each less
// what the process holds against it already (VmSize, VmData: an interpreter that loads the
// library may hold hundreds of MiB), and the memory limit of its control group (cgroup v2
// memory.max of its own group and those above it, or v1 memory.limit_in_bytes). `source` names
// the one that is least ("physical memory", "the address-space limit (ulimit -v)", "the data
// limit (ulimit -d)", "the control group's memory.max" or "the control group's
// memory.limit_in_bytes").
struct memory_allowance {
  std::uint64_t bytes = 0;
  std::string source;
};
memory_allowance memory_allowed(bool less_held = true);

// The same from these files and limits: `proc` and `cgroup_root` stand for /proc and
// /sys/fs/cgroup (so that tests may give their own), and an rlimit of 0 for none (RLIM_INFINITY).
memory_allowance memory_allowed_from(const std::string& proc, const std::string& cgroup_root,
                                     std::uint64_t address_space_limit, std::uint64_t data_limit,
                                     bool less_held = true);

// The largest bound of the run of `options` on `threads` threads whose need is at most `bytes`
// (0 when not even a bound of 1 fits): its certain need, or with `whole_need` its total. Found by
// bisection over run_memory_need, which only grows with the bound (more pairs, never fewer
// fractions on a value, more numerators).
std::uint32_t largest_limit_within(const sweep_options& options, unsigned threads, std::uint64_t bytes,
                                   bool whole_need = false);

// A run refused because its certain need exceeds what the process may use (run_sweep checks
// before it starts: nothing has been planned or allocated). what() is one line with the figures.
struct memory_refused : sweep_failure {
  memory_refused(const std::string& line, memory_need need, memory_allowance allowed, std::uint32_t largest_limit)
      : sweep_failure(line), need(need), allowed(std::move(allowed)), largest_limit(largest_limit) {}
  memory_need need;
  memory_allowance allowed;
  std::uint32_t largest_limit;  // the largest bound that fits, 0 if none
};

// The refusal's line, the bound named as `limit_name` ("limit" in what(), "--limit" on the
// command line): the lines, the memory they and the factor table take, what the process may use
// and where that comes from, and the largest bound that fits.
std::string memory_refused_line(const memory_refused& refused, std::uint32_t limit, std::string_view limit_name);

// `bytes` as people read them: "512 KiB", "414 MiB", "4.79 TiB" (three significant digits).
std::string bytes_text(std::uint64_t bytes);

}  // namespace collision
