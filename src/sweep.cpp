// Runs the sweep: checks the options, plans the slices, runs the threads, assembles the result.
#include "collision/sweep.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "census/census_tally.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/slice_plan.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

namespace collision {
namespace detail {

// The library's one writer of progress meters.
struct progress_access {
  static void set_total(sweep_progress& progress, std::uint64_t total) noexcept {
    progress.total_.store(total, std::memory_order_relaxed);
  }
  static void add_done(sweep_progress& progress, std::uint64_t work) noexcept {
    progress.done_.fetch_add(work, std::memory_order_relaxed);
  }
};

void report_progress(sweep_progress* progress, std::uint64_t work) noexcept {
  progress_access::add_done(*progress, work);
}

namespace {

bool processor_has(instruction_set isa) noexcept {
  switch (isa) {
    case instruction_set::automatic:
    case instruction_set::scalar:
      return true;
#if defined(COLLISION_HAVE_X86_KERNELS)
    case instruction_set::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    case instruction_set::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("bmi2");
#endif
    default:
      return false;
  }
}

slice_sweeper choose_sweeper(instruction_set isa) noexcept {
#if defined(COLLISION_HAVE_X86_KERNELS)
  if (isa == instruction_set::automatic) {
    if (processor_has(instruction_set::avx512)) return avx512_isa::sweep_slice;
    if (processor_has(instruction_set::avx2)) return avx2_isa::sweep_slice;
  }
  if (isa == instruction_set::avx512) return avx512_isa::sweep_slice;
  if (isa == instruction_set::avx2) return avx2_isa::sweep_slice;
#else
  (void)isa;
#endif
  return scalar_isa::sweep_slice;
}

// The narrowest counter that no cell of the slice can overflow.
int counter_bytes_for(std::uint64_t count_bound) noexcept {
  if (count_bound <= UINT16_MAX) return 2;
  if (count_bound <= UINT32_MAX) return 4;
  return 8;
}

// The first reduced fraction, in walk order, whose quotient is `key`: rows ascending, and in each
// row the run of columns whose quotient is that key (quotients never rise as j grows).
fraction first_fraction_on(std::uint32_t key, std::uint32_t limit, number_format format, const prime_filter& primes) {
  const double high = (key_value(key, format) + key_value(key + 1, format)) / 2;
  for (std::uint32_t i = 1; i <= limit; ++i) {
    std::uint32_t j = static_cast<std::uint32_t>(std::clamp<double>(std::floor(i / high), 1, limit));
    while (j > 1 && nearest_key(i, j - 1, format) <= key) --j;
    while (j <= limit && nearest_key(i, j, format) > key) ++j;
    for (; j <= limit && nearest_key(i, j, format) == key; ++j) {
      if (primes.coprime(i, j)) return {i, j};
    }
  }
  return {0, 0};
}

}  // namespace
}  // namespace detail

bool instruction_set_supported(instruction_set isa) noexcept { return detail::processor_has(isa); }

sweep_result run_sweep(const sweep_options& options, sweep_progress* progress) {
  using namespace detail;
  const format_info& format = info(options.format);
  // 1. Options.
  if (options.limit < 1 || options.limit > format.max_limit) {
    throw std::invalid_argument("limit must be from 1 to " + std::to_string(format.max_limit) + " for " +
                                std::string(format.name));
  }
  if (options.threads > 1024) throw std::invalid_argument("threads must be from 1 to 1024");
  if (!processor_has(options.kernels)) throw std::invalid_argument("this processor lacks the instruction set asked for");
  // A pruned slice stops before its counts are final.
  if (options.take_census && !options.visit_every_pair) {
    throw std::invalid_argument("a census needs every pair visited");
  }
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  const std::uint32_t limit = options.limit;

  // 2. Plan: factors of every numerator, slices, the shared table sized for the largest bound.
  const prime_filter primes(limit);
  const std::uint32_t cells =
      options.slice_cells != 0 ? options.slice_cells : default_slice_cells(limit, options.format);
  const std::uint32_t widest = options.slice_cells != 0 ? cells : std::max(cells, widest_default_slice_cells);
  const std::vector<slice_task> slices = plan_slices(limit, options.format, cells, widest);
  std::uint64_t largest_bound = 0;
  std::uint64_t total_work = 0;
  std::uint32_t largest_slice = 0;
  for (const slice_task& s : slices) {
    largest_bound = std::max(largest_bound, s.count_bound);
    total_work += static_cast<std::uint64_t>(s.estimated_pairs);
    largest_slice = std::max(largest_slice, s.key_last - s.key_first + 1);
  }
  // Room for the widest counters any slice needs; zeroed once, and left zero by every slice.
  const std::size_t counter_storage = std::size_t{largest_slice} * counter_bytes_for(largest_bound);
  record_table records(largest_bound);
  if (progress != nullptr) progress_access::set_total(*progress, std::max<std::uint64_t>(total_work, 1));
  const sweep_context context{limit, options.format, !options.visit_every_pair, &primes, &records, progress, nullptr};
  const slice_sweeper sweep_slice = choose_sweeper(options.kernels);

  // 3. Threads take slices in plan order from a shared counter.
  std::atomic<std::size_t> next_slice{0};
  std::vector<slice_outcome> totals(threads);
  // Every large allocation happens here, before any thread starts, so that running out of memory
  // is an exception from run_sweep rather than the end of the process.
  std::vector<std::unique_ptr<std::uint64_t[]>> storage;
  for (unsigned t = 0; t < threads; ++t) storage.emplace_back(new std::uint64_t[(counter_storage + 7) / 8]());
  // One census per thread, merged after the threads join.
  std::vector<census_tally> census_tallies;
  if (options.take_census) {
    census_tallies.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      census_tallies.emplace_back(options.format, nearest_key(1, limit, options.format),
                                  nearest_key(limit, 1, options.format));
    }
  }
  const auto work = [&](unsigned thread) {
    std::uint64_t* const counters = storage[thread].get();
    slice_outcome& total = totals[thread];
    sweep_context thread_context = context;
    if (options.take_census) thread_context.census = &census_tallies[thread];
    for (std::size_t index; (index = next_slice.fetch_add(1, std::memory_order_relaxed)) < slices.size();) {
      const slice_task& s = slices[index];
      const slice_outcome outcome = sweep_slice(s, thread_context, counters, counter_bytes_for(s.count_bound));
      total.pairs_visited += outcome.pairs_visited;
      total.reduced_fractions += outcome.reduced_fractions;
      total.distinct_quotients += outcome.distinct_quotients;
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  } catch (...) {
    // No thread could be started for the rest (memory for its stack, say): let the started ones
    // run out of slices, and report the failure.
    next_slice.store(slices.size(), std::memory_order_relaxed);
    for (std::thread& t : pool) t.join();
    throw;
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (records.out_of_memory()) throw std::bad_alloc();
  for (const census_tally& t : census_tallies) {
    if (t.out_of_memory()) throw std::bad_alloc();
  }

  // 4. Record lines: counts 3 .. highest, each at its earliest pair.
  sweep_result result;
  const std::uint64_t highest = records.highest();
  if (highest >= 3) result.records.reserve(highest - 2);
  for (std::uint64_t k = 3; k <= highest; ++k) {
    // The slice that reached `highest` offered every count below it on the way.
    const std::uint64_t code = records.pair_code(k);
    if (code == 0) throw std::logic_error("no pair was offered for count " + std::to_string(k));
    result.records.push_back({k, code_row(code), code_column(code)});
  }

  // 5. Figures of the complete walk. The value that first reached the highest count holds it to
  // the end, and the pair that brought it there is the last fraction to land on it.
  if (options.visit_every_pair) {
    sweep_figures figures{};
    for (const slice_outcome& t : totals) {
      figures.pairs_visited += t.pairs_visited;
      figures.reduced_fractions += t.reduced_fractions;
      figures.distinct_quotients += t.distinct_quotients;
    }
    figures.highest_count = highest;
    const std::uint64_t code = records.pair_code(highest);
    figures.last_fraction = {code_row(code), code_column(code)};
    figures.quotient_key = nearest_key(code_row(code), code_column(code), options.format);
    figures.first_fraction = first_fraction_on(figures.quotient_key, limit, options.format, primes);
    result.figures = figures;
  }

  // 6. The census, checked against the figures that the counters' own sums gave.
  if (options.take_census) {
    value_census census = census_tally::combine(census_tallies);
    std::uint64_t values = 0;
    std::uint64_t fractions = 0;
    for (const count_frequency& f : census.histogram) {
      values += f.values;
      fractions += f.count * f.values;
    }
    std::uint64_t stretch_values = 0;
    std::uint64_t stretch_fractions = 0;
    std::uint64_t stretch_highest = 0;
    for (const stretch_figures& s : census.profile) {
      stretch_values += s.values;
      stretch_fractions += s.fractions;
      stretch_highest = std::max(stretch_highest, s.highest_count);
    }
    const std::uint64_t histogram_highest = census.histogram.empty() ? 0 : census.histogram.back().count;
    const sweep_figures& figures = *result.figures;
    if (values != figures.distinct_quotients || stretch_values != figures.distinct_quotients ||
        fractions != figures.reduced_fractions || stretch_fractions != figures.reduced_fractions ||
        histogram_highest != figures.highest_count || stretch_highest != figures.highest_count) {
      throw std::logic_error("the census disagrees with the figures of the run");
    }
    result.census = std::move(census);
  }
  return result;
}

}  // namespace collision
