// Runs the sweep: a page of calls to its phases, each of which lives in run/ (the run's state,
// its checkpoint file, its threads, the watch on them, the result).
#include "collision/sweep.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "results/result_access.hpp"
#include "checked/checked.hpp"
#include "collision/sweep_team.hpp"
#include "run/assemble_result.hpp"
#include "run/census_phase.hpp"
#include "run/checkpointer.hpp"
#include "run/control_groups.hpp"
#include "run/instruction_sets.hpp"
#include "run/run_memory.hpp"
#include "run/sweep_run.hpp"
#include "run/watch.hpp"
#include "run/worker_pool.hpp"
#include "team/member_desk.hpp"

namespace collision {
namespace detail {
namespace {

// The CPUs this process may run on: its affinity mask, and the CPU quota of its control group
// (cgroup v2), as nproc counts them.
unsigned usable_cpus() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  // "0::/path" names this process's group; every group up to the root may cap it.
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::string group;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  }
  if (group.empty()) return cpus;
  for (const std::string& binding : groups_up_to_root(group)) {
    std::ifstream limit(group_file("/sys/fs/cgroup", binding, "cpu.max"));
    std::string quota;
    double period = 0;
    if (limit >> quota >> period && quota != "max" && period > 0) {
      const double allowed = std::ceil(std::stod(quota) / period);
      if (allowed >= 1 && allowed < cpus) cpus = static_cast<unsigned>(allowed);
    }
  }
  return cpus;
}

void check_options(const sweep_options& options) {
  if (static_cast<int>(options.format) >= format_count) throw std::invalid_argument("an unknown format");
  if (options.rounding > rounding_direction::upward) throw std::invalid_argument("an unknown rounding direction");
  const format_info& format = info(options.format);
  if (options.limit < 1 || options.limit > format.max_limit) {
    throw std::invalid_argument("limit must be from 1 to " + std::to_string(format.max_limit) + " for " +
                                std::string(format.name));
  }
  if (options.threads > 1024) throw std::invalid_argument("threads must be from 1 to 1024");
  if (options.slice_cells > sweep_options::max_slice_cells) {
    throw std::invalid_argument("slice_cells must be from 0 to " + std::to_string(sweep_options::max_slice_cells));
  }
  if (!instruction_set_supported(options.kernels)) {
    throw std::invalid_argument("this processor lacks the instruction set asked for");
  }
  if (options.checkpoint_every_seconds < 1) throw std::invalid_argument("checkpoints must be at least a second apart");
  if (!options.make_lines && (!options.take_census || options.visit_every_pair || options.take_figures)) {
    throw std::invalid_argument("a run without record lines takes a census, counted apart, and nothing else");
  }
}

// A run without record lines: the census alone, counted apart from any walk, shared among the
// members of a team (the lead gets it). Alone, its checkpoint file holds the pieces counted: read
// first, written before the first piece, every interval, and at the end or stop.
sweep_result census_alone(const sweep_options& options, unsigned threads, sweep_progress* progress,
                          const std::atomic<bool>* stop, sweep_team* team, checkpointer::clock::time_point started) {
  if (team != nullptr && !options.checkpoint_file.empty()) {
    throw std::invalid_argument("a run without record lines keeps a checkpoint only in one process");
  }
  sweep_result result;
  const run_shape shape = make_run_shape(options.format, options.limit, true, options.rounding);
  census_phase phase(shape, threads, team);
  checkpointer checkpoints(options, shape, phase, started);
  if (checkpoints.keeps_state()) {
    if (const std::optional<checkpoint_progress> state = checkpoints.read()) phase.resume_from(*state);
    checkpoints.save();
  }
  if (progress != nullptr) result_access::plan(*progress, phase.work(), phase.work_done());
  result.census = phase.count(progress, stop, stop == nullptr || !stop->load(std::memory_order_relaxed), std::nullopt,
                              checkpoints.keeps_state() ? &checkpoints : nullptr);
  result.complete = result.census.has_value();
  if (checkpoints.keeps_state()) {
    result.checkpoint_failure = checkpoints.save_or_explain();
    if (!result.checkpoint_failure.empty() && !result.complete) throw sweep_failure(result.checkpoint_failure);
  }
  // Without a meter, the share of the pieces' work counted (alone; a team's member knows only its own).
  const double share_counted =
      phase.keeps_pieces() && phase.work() > 0 ? static_cast<double>(phase.work_done()) / phase.work() : 0.0;
  result.share_done = progress != nullptr ? progress->fraction_done() : (result.complete ? 1.0 : share_counted);
  result.seconds = checkpoints.seconds_now();
  return result;
}

// Reads the checkpoint file into the run, when there is one to keep. In a team a failure here is
// the lead's alone, and every member must hear of it: it is returned, for the team's start;
// alone, it is thrown.
team_start resume(sweep_run& run, checkpointer& checkpoints, bool in_team, census_phase* counted_census) {
  team_start start_here;
  if (!checkpoints.keeps_state()) return start_here;
  std::optional<checkpoint_progress> state;
  try {
    state = checkpoints.read();
  } catch (const checkpoint_refused& error) {
    if (!in_team) throw;
    start_here = {team_start::failure::checkpoint_refused, error.what()};
  } catch (const sweep_failure& error) {
    if (!in_team) throw;
    start_here = {team_start::failure::sweep_failure, error.what()};
  }
  if (state) run.resume_from(*state);
  if (state && counted_census != nullptr && counted_census->keeps_pieces()) counted_census->resume_from(*state);
  return start_here;
}

// Before any slice is swept: the file written first, so that one that cannot be written fails the
// run before any work; then, in a team, every member's start agreed on.
void start(sweep_run& run, checkpointer& checkpoints, sweep_team* team, team_start start_here) {
  if (checkpoints.keeps_state() && !run.pending.empty() && start_here.kind == team_start::failure::none) {
    if (const std::string failure = checkpoints.save_or_explain(); !failure.empty()) {
      if (team == nullptr) throw sweep_failure(failure);
      start_here = {team_start::failure::sweep_failure, failure};
    }
  }
  if (team == nullptr) return;
  // Only the lead keeps a checkpoint file, the one thing that fails here.
  COLLISION_ASSERT(team->lead() || start_here.kind == team_start::failure::none);
  const team_start verdict = team->start(start_here);
  if (verdict.kind == team_start::failure::checkpoint_refused) throw checkpoint_refused(verdict.message);
  if (verdict.kind == team_start::failure::sweep_failure) throw sweep_failure(verdict.message);
}

}  // namespace
}  // namespace detail

unsigned usable_cpu_count() { return detail::usable_cpus(); }

bool instruction_set_supported(instruction_set isa) noexcept {
  const detail::instruction_set_entry* entry = detail::instruction_set_of(isa);
  return entry != nullptr && entry->supported();
}

record_line record_lines::operator[](std::size_t index) const noexcept {
  COLLISION_ASSERT(index < size());
  return detail::result_access::line(*this, index);
}

std::optional<record_pairs> record_lines::pairs_in_place() const noexcept {
  return detail::result_access::pairs_in_place(*this);
}

sweep_result run_sweep(const sweep_options& options, sweep_progress* progress, const std::atomic<bool>* stop,
                       sweep_team* team) {
  using namespace detail;
  const checkpointer::clock::time_point started = checkpointer::clock::now();
  // 1. Options.
  check_options(options);
  const unsigned threads = options.threads != 0 ? options.threads : usable_cpus();
  // Before anything is planned or allocated: a run whose tables alone cannot fit is refused.
  check_memory(options, threads);
  // In a team only the lead keeps the file, and it hears of every slice finished anywhere.
  const bool lead = team == nullptr || team->lead();
  if (!options.make_lines) return census_alone(options, threads, progress, stop, team, started);
  // A census of a pruned run is counted apart once every slice is swept (shared among the
  // members of a team); planned first, so that the meter weighs it from the start.
  std::optional<census_phase> counted_census;
  if (options.take_census && !options.visit_every_pair) {
    counted_census.emplace(make_run_shape(options.format, options.limit, true, options.rounding), threads, team);
  }
  // In a team, every member that came through the start takes part in the census's gathering
  // once, even when its run fails, so that no other waits for it there.
  bool gathering_owed = false;

  // 2. Plan: factors of every numerator, slices, the shared table sized for the largest bound.
  // A member marks its table's changes for the others' tables; one alone has none to mark for.
  sweep_run run(options, threads, lead, team != nullptr && !team->alone(), team != nullptr ? team->machine() : nullptr,
                progress);
  checkpointer checkpoints(run, started, counted_census ? &*counted_census : nullptr);

  // 3. Resume: the finished slices, their outcomes and the table from the checkpoint file.
  const team_start start_here = resume(run, checkpoints, team != nullptr, counted_census ? &*counted_census : nullptr);
  const std::uint64_t work_before = run.list_pending() + (counted_census ? counted_census->work_done() : 0);
  if (progress != nullptr) {
    result_access::plan(*progress, run.total_work() + (counted_census ? counted_census->work() : 0), work_before);
  }
  const slice_sweeper sweep_slice = instruction_set_of(options.kernels)->sweep;

  // 4. Threads take the slices not yet finished from a queue: all of them in plan order, or in a
  // team those dealt to this member. This thread watches them: stop requests, the checkpoint
  // clock, the team's turns, the end.
  sweep_work work;
  sweep_result result;
  std::string last_save_failure;
  try {
    if (!run.pending.empty() || team != nullptr) {
      start(run, checkpoints, team, start_here);
      gathering_owed = team != nullptr && counted_census.has_value();
      const unsigned workers =
          team != nullptr ? threads : static_cast<unsigned>(std::min<std::size_t>(threads, run.pending.size()));
      if (team == nullptr) {
        run.queue.push(run.pending);
        run.queue.close();
      }
      // A stop asked for already (during the planning, say) is honoured before any slice.
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) run.halt.store(true, std::memory_order_relaxed);
      worker_pool pool(run, sweep_slice);
      pool.start(workers);
      member_desk desk(run, pool, checkpoints);
      const std::string save_failure = watch(run, pool, checkpoints, team, desk, stop);
      pool.join();
      // The state last written stays valid in every failure: it is not written again.
      run.throw_if_out_of_memory();
      pool.throw_failure();
      if (!save_failure.empty()) throw sweep_failure(save_failure);
      work = pool.threads_work();
      // Finished, or stopped on request: the state is saved either way; stopped, the run ends
      // without its answer.
      if (checkpoints.keeps_state()) last_save_failure = checkpoints.save_or_explain();
    }

    // 5. The result: record lines, figures and census when every slice is finished.
    result = assemble_result(run, work, checkpoints.seconds_now());
  } catch (...) {
    if (gathering_owed) {
      try {
        counted_census->count(nullptr, stop, false, std::nullopt);
      } catch (...) {
        // The run's own failure is the one to tell.
      }
    }
    throw;
  }
  // 6. The census counted apart, once every slice is swept everywhere: a member whose run stopped
  // only takes part in the gathering. A census stopped part way leaves the run incomplete; alone,
  // the checkpoint keeps its pieces counted (saved every interval, and here once it ends), and a
  // resumed run counts only the others; in a team, a resumed run counts it again from its start.
  if (counted_census && (result.complete || gathering_owed)) {
    const bool count_here = team == nullptr || (lead ? result.complete : !run.halt.load(std::memory_order_relaxed));
    const std::optional<std::uint64_t> highest =
        result.records.empty() ? std::nullopt : std::optional<std::uint64_t>(result.records.back().count);
    const bool keep_pieces = checkpoints.keeps_state() && counted_census->keeps_pieces();
    std::optional<value_census> census =
        counted_census->count(progress, stop, count_here, highest, keep_pieces ? &checkpoints : nullptr);
    if (keep_pieces) last_save_failure = checkpoints.save_or_explain();
    if (result.complete) {
      result.census = std::move(census);
      result.complete = result.census.has_value();
      if (!result.complete) result.records = {};
      if (progress != nullptr) result.share_done = progress->fraction_done();
      result.seconds = checkpoints.seconds_now();
    }
  }
  // A finished run whose last save failed still has its lines and census whole (the file only
  // serves a resume); a stopped one has nothing else to give, so its failure is the outcome.
  if (!last_save_failure.empty() && !result.complete) throw sweep_failure(last_save_failure);
  result.checkpoint_failure = last_save_failure;
  return result;
}

}  // namespace collision
