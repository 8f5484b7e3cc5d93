// The census phase of a run: the lattice census on the run's threads, with progress, stop and checks.
#include "run/census_phase.hpp"

#include "results/result_access.hpp"
#include "census/run_census.hpp"
#include "formats/run_shape.hpp"
#include "summary/fraction_counts.hpp"

#include <stdexcept>
#include <string>

namespace collision::detail {
namespace {

// The meter's unit is about a pair visited (run/sweep_run.cpp); a piece's cost is estimated in
// nanoseconds of one thread, and a pair visited costs about this many.
constexpr double nanoseconds_per_unit = 0.7;

std::uint64_t units_of(const census_piece& piece) {
  return static_cast<std::uint64_t>(piece.cost / nanoseconds_per_unit) + 1;
}

}  // namespace

census_phase::census_phase(const run_shape& shape, unsigned threads) : census_(shape), threads_(threads) {
  for (const census_piece& piece : census_.pieces()) work_ += units_of(piece);
}

std::optional<value_census> census_phase::count(sweep_progress* progress, const std::atomic<bool>* stop,
                                                std::optional<std::uint64_t> highest_count) const {
  const auto piece_done = [&](const census_piece& piece) {
    if (progress != nullptr) result_access::add_done(*progress, units_of(piece));
  };
  std::optional<census_tally> tally = census_.count_all(threads_, stop, piece_done);
  if (!tally) return std::nullopt;
  value_census census = tally->census();
  census.format = census_.format();
  census.limit = census_.limit();
  census.rounding = census_.shape().rounding;
  check_census_figures(census, distinct_quotient_count(census_.shape(), threads_),
                       reduced_fraction_count(census_.limit()), highest_count);
  return census;
}

}  // namespace collision::detail

namespace collision {

value_census count_census(number_format format, std::uint32_t limit, unsigned threads, rounding_direction rounding) {
  const format_info& f = info(format);
  if (limit < 1 || limit > f.max_limit) {
    throw std::invalid_argument("limit must be from 1 to " + std::to_string(f.max_limit) + " for " + std::string(f.name));
  }
  if (threads == 0) threads = usable_cpu_count();
  return *detail::census_phase(detail::make_run_shape(format, limit, true, rounding), threads)
              .count(nullptr, nullptr, std::nullopt);
}

}  // namespace collision
