// Assembling a run's result: the record lines from the table, the figures of a complete walk,
// and the census.
#include "run/assemble_result.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "results/result_access.hpp"
#include "formats/cell_edges.hpp"
#include "formats/format_rounding.hpp"
#include "summary/fraction_counts.hpp"

namespace collision::detail {
namespace {

// The first reduced fraction, in walk order, whose quotient is `key`: rows ascending, and in each
// row the run of columns whose quotient is that key (quotients never rise as j grows).
fraction first_fraction_on(std::uint32_t key, const run_shape& shape, const prime_filter& primes) {
  const std::uint32_t limit = shape.limit;
  const number_format format = shape.format;
  const double high = upper_edge(key, format, shape.rounding).value;
  const auto key_of = [&](std::uint32_t i, std::uint32_t j) { return rounded_key(i, j, format, shape.rounding); };
  for (std::uint32_t i = 1; i <= limit; ++i) {
    std::uint32_t j = static_cast<std::uint32_t>(std::clamp<double>(std::floor(i / high), 1, limit));
    while (j > 1 && key_of(i, j - 1) <= key) --j;
    while (j <= limit && key_of(i, j) > key) ++j;
    for (; j <= limit && key_of(i, j) == key; ++j) {
      if (primes.coprime(i, j)) return {i, j};
    }
  }
  return {0, 0};
}

// The figures of the complete walk. The value that first reached the highest count holds it to
// the end, and the pair that brought it there is the last fraction to land on it. Pruned, the
// fractions and the values that hold them are counted apart (fraction_counts.hpp).
sweep_figures figures_of(const sweep_run& run, std::uint64_t highest) {
  sweep_figures total{};
  for (const slice_outcome& f : run.outcomes) {
    total.pairs_visited += f.pairs_visited;
    total.reduced_fractions += f.reduced_fractions;
    total.distinct_quotients += f.distinct_quotients;
  }
  if (run.shape.prunes) {
    total.reduced_fractions = reduced_fraction_count(run.shape.limit);
    total.distinct_quotients = distinct_quotient_count(run.shape, run.threads);
  }
  if (run.shape.prunes && highest < 3) {
    // No value reached 3 fractions, and pruned slices offer no smaller count; counts only grow
    // with the bound, so this is a bound below the first record line's (4163 in binary32, 23 in
    // bfloat16, 53 in binary16), where every pair is soon visited.
    sweep_options every_pair = run.options;
    every_pair.visit_every_pair = true;
    every_pair.take_figures = false;
    every_pair.checkpoint_file.clear();
    const sweep_figures small = *run_sweep(every_pair).figures;
    total.highest_count = small.highest_count;
    total.quotient_key = small.quotient_key;
    total.first_fraction = small.first_fraction;
    total.last_fraction = small.last_fraction;
    total.pairs_visited += small.pairs_visited;
    return total;
  }
  total.highest_count = highest;
  const std::uint64_t code = run.records->pair_code(highest);
  total.last_fraction = {code_row(code), code_column(code)};
  total.quotient_key = rounded_key(code_row(code), code_column(code), run.shape.format, run.shape.rounding);
  total.first_fraction = first_fraction_on(total.quotient_key, run.shape, run.primes());
  return total;
}

}  // namespace

sweep_result assemble_result(sweep_run& run, const sweep_work& work, double seconds) {
  // 1. What every run tells: its slices, time and work, and the share done.
  sweep_result result;
  result.slices = run.slices.size();
  result.slices_finished = run.finished_count();
  result.slices_resumed = run.resumed;
  result.seconds = seconds;
  result.counter_updates = work.counter_updates;
  result.pairs_visited = work.pairs_visited;
  result.slices_without_pairs = work.slices_without_pairs;
  const std::uint64_t work_done = run.finished_work();
  const std::uint64_t work_total = run.total_work();
  result.share_done = work_total == 0 ? 1.0 : std::min(1.0, static_cast<double>(work_done) / static_cast<double>(work_total));
  // A member of a team other than the lead never has the whole answer.
  if (result.slices_finished < run.slices.size() || !run.lead) return result;
  result.complete = true;

  // 2. Record lines: counts 3 .. highest, each at its earliest pair, read from the table.
  const std::uint64_t highest = run.records->highest();
  for (std::uint64_t k = 3; k <= highest; ++k) {
    // The slice that reached `highest` offered every count below it on the way.
    if (run.records->pair_code(k) == empty_entry) throw std::logic_error("no pair was offered for count " + std::to_string(k));
  }

  // 3. The figures, and the census checked against them.
  // Their time is the run's too.
  if (run.keep_outcomes) {
    const auto figures_started = std::chrono::steady_clock::now();
    result.figures = figures_of(run, highest);
    result.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - figures_started).count();
  }
  if (run.census) {
    const sweep_figures& figures = *result.figures;
    result.census = run.census->checked_result(figures.distinct_quotients, figures.reduced_fractions, figures.highest_count);
    result.census->format = run.shape.format;
    result.census->rounding = run.shape.rounding;
    result.census->limit = run.shape.limit;
  }
  result.records = result_access::lines(run.records, highest);
  return result;
}

}  // namespace collision::detail
