// The census phase of a run: the lattice census on the run's threads, shared in a team, with
// progress, stop and checks.
#include "run/census_phase.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "formats/run_shape.hpp"
#include "results/result_access.hpp"
#include "census/run_census.hpp"
#include "checked/checked.hpp"
#include "collision/sweep_errors.hpp"
#include "run/checkpointer.hpp"
#include "run/test_seam.hpp"
#include "summary/fraction_counts.hpp"

namespace collision::detail {
namespace {

// The meter weighs the sweep's slices by the pairs of their regions (run/sweep_run.cpp), most of
// which pruning never visits: at 2^24 the plan weighs about 2.8e14 such units and its sweep takes
// about 90 CPU-seconds, some 3,000 units a CPU-nanosecond. A piece of the census, whose cost is
// estimated in nanoseconds of one thread, is weighed at that rate, so that the census takes about
// its share of the run's time on the meter at the largest bounds (more than its share at small
// ones, where the sweep takes less a unit).
constexpr double units_per_nanosecond = 3000;

std::uint64_t units_of(const census_piece& piece) {
  return static_cast<std::uint64_t>(piece.cost * units_per_nanosecond) + 1;
}

}  // namespace

census_phase::census_phase(const run_shape& shape, unsigned threads, sweep_team* team)
    : census_(shape), threads_(threads), team_(team), marks_(census_) {
  const auto [member, members] = team != nullptr ? team->census_share() : std::pair<std::size_t, std::size_t>{0, 1};
  share_ = census_.share_of(member, members);
  for (const std::size_t piece : share_) work_ += units_of(census_.pieces()[piece]);
}

std::uint64_t census_phase::work_done() const {
  std::uint64_t done = 0;
  const std::lock_guard<std::mutex> lock(marks_.lock);
  for (std::size_t piece = 0; piece < marks_.counted.size(); ++piece) {
    if (marks_.counted[piece] != 0) done += units_of(census_.pieces()[piece]);
  }
  return done;
}

void census_phase::resume_from(const checkpoint_progress& state) {
  COLLISION_ASSERT(keeps_pieces());
  if (!state.piece_census) return;
  COLLISION_ASSERT(state.pieces_counted.size() == census_.pieces().size());
  const std::lock_guard<std::mutex> lock(marks_.lock);
  marks_.counted = state.pieces_counted;
  marks_.tally = *state.piece_census;
}

std::optional<value_census> census_phase::count(sweep_progress* progress, const std::atomic<bool>* stop,
                                                bool count_here, std::optional<std::uint64_t> highest_count,
                                                checkpointer* keeper) {
  COLLISION_ASSERT(keeper == nullptr || keeps_pieces());
  // 1. This member's share; with a keeper, a save every interval from the thread that finished a
  // piece once it is due (one at a time: another thread finding it busy goes on counting).
  using clock = std::chrono::steady_clock;
  std::mutex saving;
  std::string save_failure;
  clock::time_point next_save =
      keeper != nullptr ? clock::now() + std::chrono::seconds(keeper->seconds_between()) : clock::time_point::max();
  const std::chrono::milliseconds pause = pause_after_slice();  // the test builds' pause, after each piece too
  const auto piece_done = [&](const census_piece& piece) {
    if (progress != nullptr) result_access::add_done(*progress, units_of(piece));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (keeper == nullptr) return;
    const std::unique_lock<std::mutex> lock(saving, std::try_to_lock);
    if (!lock.owns_lock() || !save_failure.empty() || clock::now() < next_save) return;
    save_failure = keeper->save_or_explain();
    next_save = clock::now() + std::chrono::seconds(keeper->seconds_between());
  };
  std::optional<census_tally> tally;
  std::exception_ptr failure;
  try {
    if (count_here) {
      tally = census_.count_all(threads_, stop, piece_done, &share_, keeps_pieces() ? &marks_ : nullptr);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && !save_failure.empty()) failure = std::make_exception_ptr(sweep_failure(save_failure));
  // 2. In a team, every member's share at the lead; a missing one (stopped, failed) leaves the
  // census incomplete.
  if (team_ != nullptr) {
    std::vector<std::uint8_t> bytes;
    if (tally && !failure) {
      try {
        bytes = tally->serialize();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    const std::vector<std::vector<std::uint8_t>> shares = team_->gather_census(std::move(bytes));
    if (failure) std::rethrow_exception(failure);
    if (!team_->lead()) return std::nullopt;
    tally = census_tally::for_run(census_.shape());
    for (const std::vector<std::uint8_t>& share : shares) {
      if (share.empty()) return std::nullopt;
      tally->merge(census_tally::deserialize(share));
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!tally) return std::nullopt;
  // 3. The checks, before anyone sees it.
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
  detail::census_phase phase(detail::make_run_shape(format, limit, true, rounding), threads, nullptr);
  return *phase.count(nullptr, nullptr, true, std::nullopt);
}

double predicted_census_cpu_seconds(number_format format, std::uint32_t limit, rounding_direction rounding) {
  const format_info& f = info(format);
  if (limit < 1 || limit > f.max_limit) {
    throw std::invalid_argument("limit must be from 1 to " + std::to_string(f.max_limit) + " for " + std::string(f.name));
  }
  // The CPU-seconds whole censuses took over the seconds the cost model gave them, the median over
  // the bounds of docs/bench/2027-01-03-census-estimate.md: the model's constants are those that
  // chose the fastest splits, not ones fitted to the total.
  constexpr double cpu_seconds_per_model_second = 0.70;
  const detail::lattice_census census(detail::make_run_shape(format, limit, true, rounding));
  double model_nanoseconds = 0;
  for (const detail::census_piece& piece : census.pieces()) model_nanoseconds += piece.cost;
  return cpu_seconds_per_model_second * model_nanoseconds * 1e-9;
}

}  // namespace collision
