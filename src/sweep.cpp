// Runs the sweep: checks the options, plans the slices, resumes, runs and watches the threads,
// keeps the checkpoint, assembles the result.
#include "collision/sweep.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "census/run_census.hpp"
#include "collision/sweep_team.hpp"
#include "checkpoint/checkpoint.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"
#include "plan/slice_queue.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"
#include "team/member_desk.hpp"

namespace collision {
namespace detail {

// The library's access to what its users may only read.
struct sweep_internals {
  static void plan(sweep_progress& progress, std::uint64_t total, std::uint64_t done_at_start) noexcept {
    progress.done_.store(done_at_start, std::memory_order_relaxed);
    progress.done_at_start_.store(done_at_start, std::memory_order_relaxed);
    progress.total_.store(std::max<std::uint64_t>(total, 1), std::memory_order_release);
  }
  static void set_total(sweep_progress& progress, std::uint64_t total) noexcept {
    progress.total_.store(std::max<std::uint64_t>(total, 1), std::memory_order_release);
  }
  static void add_done(sweep_progress& progress, std::uint64_t work) noexcept {
    progress.done_.fetch_add(work, std::memory_order_relaxed);
  }
  static record_lines lines(std::shared_ptr<const record_table> table, std::uint64_t highest) noexcept {
    return record_lines(std::move(table), highest);
  }
  static record_line line(const record_lines& lines, std::size_t index) noexcept {
    const std::uint64_t count = index + 3;
    const std::uint64_t code = lines.table_->pair_code(count);
    return {count, code_row(code), code_column(code)};
  }
};

void report_progress(sweep_progress* progress, std::uint64_t work) noexcept {
  sweep_internals::add_done(*progress, work);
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
  for (;;) {
    std::ifstream limit("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
    std::string quota;
    double period = 0;
    if (limit >> quota >> period && quota != "max" && period > 0) {
      const double allowed = std::ceil(std::stod(quota) / period);
      if (allowed >= 1 && allowed < cpus) cpus = static_cast<unsigned>(allowed);
    }
    if (group == "/" || group.empty()) break;
    const std::size_t slash = group.find_last_of('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return cpus;
}

}  // namespace
}  // namespace detail

record_line record_lines::operator[](std::size_t index) const noexcept {
  return detail::sweep_internals::line(*this, index);
}

bool instruction_set_supported(instruction_set isa) noexcept { return detail::processor_has(isa); }

unsigned usable_cpu_count() { return detail::usable_cpus(); }

sweep_result run_sweep(const sweep_options& options, sweep_progress* progress, const std::atomic<bool>* stop,
                       sweep_team* team) {
  using namespace detail;
  using clock = std::chrono::steady_clock;
  const clock::time_point started = clock::now();
  const format_info& format = info(options.format);
  // 1. Options.
  if (options.limit < 1 || options.limit > format.max_limit) {
    throw std::invalid_argument("limit must be from 1 to " + std::to_string(format.max_limit) + " for " +
                                std::string(format.name));
  }
  if (options.threads > 1024) throw std::invalid_argument("threads must be from 1 to 1024");
  if (!processor_has(options.kernels)) throw std::invalid_argument("this processor lacks the instruction set asked for");
  if (options.checkpoint_every_seconds < 1) throw std::invalid_argument("checkpoints must be at least a second apart");
  // A pruned slice stops before its counts are final.
  if (options.take_census && !options.visit_every_pair) {
    throw std::invalid_argument("a census needs every pair visited");
  }
  const unsigned threads = options.threads != 0 ? options.threads : usable_cpus();
  const std::uint32_t limit = options.limit;
  // In a team only the lead keeps the file, and it hears of every slice finished anywhere.
  const bool lead = team == nullptr || team->lead();
  const bool keep_state = !options.checkpoint_file.empty() && lead;

  // 2. Plan: factors of every numerator, slices, the shared table sized for the largest bound.
  // The factors and the plan are independent (21 ms and 24 ms at N = 10^6 on 15 threads), so with
  // more than one thread the factors are found on a thread of their own meanwhile, from the bound
  // on where they take longer than that thread's start (1.7 ms at N = 10^5, against about
  // 0.35 ms for a thread here); on this thread afterwards when that one cannot start. The thread
  // is a jthread, joined on the way out should the planning throw.
  std::optional<prime_filter> factored;
  const auto factor = [&] {
    try {
      factored.emplace(limit);
    } catch (const std::bad_alloc&) {
      throw sweep_failure("out of memory for the factor table (" + std::to_string(limit) + " numerators)");
    }
  };
  std::exception_ptr factoring_failure;
  std::jthread factoring;
  if (threads > 1 && limit >= (1u << 16)) {
    try {
      factoring = std::jthread([&]() noexcept {
        try {
          factor();
        } catch (...) {
          factoring_failure = std::current_exception();
        }
      });
    } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for its state
    }
  }
  // The plan depends on the bound, the format, slice_cells and whether every pair is visited
  // only, so that a checkpoint file can be resumed at any thread count.
  const std::uint32_t cells =
      options.slice_cells != 0 ? options.slice_cells : default_slice_cells(limit, options.format);
  const std::uint32_t widest = options.slice_cells != 0 ? cells : std::max(cells, widest_default_slice_cells);
  const std::vector<slice_task> slices =
      plan_slices(limit, options.format, cells, widest, !options.visit_every_pair, threads);
  if (factoring.joinable()) factoring.join();
  if (factoring_failure) std::rethrow_exception(factoring_failure);
  if (!factored) factor();
  const prime_filter& primes = *factored;
  std::uint64_t largest_bound = 0;
  std::uint32_t largest_slice = 0;
  for (const slice_task& s : slices) {
    largest_bound = std::max(largest_bound, s.count_bound);
    largest_slice = std::max(largest_slice, s.key_last - s.key_first + 1);
  }
  std::atomic<bool> halt{false};
  auto records = std::make_shared<record_table>(largest_bound, &halt);
  const checkpoint_identity identity{options.format,      limit,           options.visit_every_pair,
                                     options.take_census, plan_hash(slices), slices.size()};
  std::optional<run_census> census_tallies;
  if (options.take_census) census_tallies.emplace(options.format, limit);

  // 3. Resume: the finished slices, their figures and the table from the checkpoint file.
  std::vector<std::atomic<std::uint8_t>> finished(slices.size());
  std::vector<slice_outcome> figures(options.visit_every_pair ? slices.size() : 0);
  std::vector<std::uint64_t> slice_work(slices.size());
  double seconds_before = 0;
  std::size_t resumed = 0;
  // In a team a failure here is the lead's alone; every member must hear of it (step 4).
  team_start start_here;
  const auto in_team_or_throw = [&](team_start::failure kind, const std::exception& error) {
    if (team == nullptr) throw;
    start_here = {kind, error.what()};
  };
  if (keep_state) {
    std::optional<checkpoint_progress> state;
    try {
      try {
        state = read_checkpoint(options.checkpoint_file, identity, *records);
      } catch (const std::bad_alloc&) {
        throw sweep_failure("out of memory for the record table, reading " + options.checkpoint_file);
      }
    } catch (const checkpoint_refused& error) {
      in_team_or_throw(team_start::failure::checkpoint_refused, error);
    } catch (const sweep_failure& error) {
      in_team_or_throw(team_start::failure::sweep_failure, error);
    }
    if (state) {
      for (std::size_t s = 0; s < slices.size(); ++s) {
        finished[s].store(state->finished[s], std::memory_order_relaxed);
        resumed += state->finished[s];
      }
      if (options.visit_every_pair) figures = state->figures;
      if (state->census) census_tallies->restore(*state->census);
      slice_work = state->work;
      seconds_before = state->seconds;
    }
  }
  std::uint64_t work_before = 0;
  std::vector<std::size_t> pending;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_relaxed) != 0) {
      work_before += slice_work[s];
    } else {
      pending.push_back(s);
    }
  }
  const sweep_context context{limit,   options.format, !options.visit_every_pair, &primes, records.get(), progress,
                              nullptr, &halt};
  // The work of the whole run, as progress counts it: that of the finished slices, and for each
  // other slice the estimated pairs of the rows the table of earliest pairs still requires of it
  // (last_row_needed from row 0: an upper bound, which only falls as the table fills). So the
  // share done never jumps when pruning ends a slice early, and rises as the table improves.
  std::vector<std::uint64_t> highest_relevant(slices.size());
  for (std::size_t s = 0; s < slices.size(); ++s) highest_relevant[s] = slices[s].count_bound;
  const auto total_work = [&] {
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < slices.size(); ++s) {
      if (finished[s].load(std::memory_order_acquire) != 0) {
        total += slice_work[s];
      } else if (!context.prune) {
        total += static_cast<std::uint64_t>(slices[s].estimated_pairs);
      } else {
        const std::uint32_t rows = last_row_needed(slices[s], limit, *records, 0, 0, highest_relevant[s]);
        total += static_cast<std::uint64_t>(estimated_pairs_in_rows(slices[s], limit, 0, rows));
      }
    }
    return total;
  };
  if (progress != nullptr) sweep_internals::plan(*progress, total_work(), work_before);
  const slice_sweeper sweep_slice = choose_sweeper(options.kernels);

  const auto seconds_now = [&] {
    return seconds_before + std::chrono::duration<double>(clock::now() - started).count();
  };
  // A snapshot reads the marks of finished slices before the table (inside write_checkpoint):
  // every offer a slice made before its mark is then in the file.
  const auto save = [&] {
    checkpoint_progress state;
    state.finished.resize(slices.size());
    state.work.resize(slices.size());
    const auto read_marks = [&] {
      for (std::size_t s = 0; s < slices.size(); ++s) {
        state.finished[s] = finished[s].load(std::memory_order_acquire);
        if (state.finished[s] != 0) state.work[s] = slice_work[s];
      }
    };
    // With a census, the marks are read with every thread's census held still.
    if (census_tallies) {
      state.census = census_tallies->snapshot(read_marks);
    } else {
      read_marks();
    }
    if (options.visit_every_pair) {
      state.figures.resize(slices.size());
      for (std::size_t s = 0; s < slices.size(); ++s) {
        if (state.finished[s] != 0) state.figures[s] = figures[s];
      }
    }
    state.seconds = seconds_now();
    write_checkpoint(options.checkpoint_file, identity, state, *records);
  };
  // While threads run, a failure must not leave this thread by an exception: it stops them.
  const auto save_or_explain = [&]() -> std::string {
    try {
      save();
      return {};
    } catch (const sweep_failure& error) {
      return error.what();
    } catch (const std::bad_alloc&) {
      return "out of memory for writing the checkpoint " + options.checkpoint_file;
    }
  };

  // 4. Threads take the slices not yet finished from a queue: all of them in plan order, or in a
  // team those dealt to this member. This thread watches them: stop requests, the checkpoint
  // clock, the team's turns, the end.
  std::size_t finished_now = resumed;
  std::uint64_t counter_updates = 0;  // under the workers' mutex while they run
  if (!pending.empty() || team != nullptr) {
    // Written first, so that a file that cannot be written fails the run before any work.
    if (keep_state && !pending.empty() && start_here.kind == team_start::failure::none) {
      if (const std::string failure = save_or_explain(); !failure.empty()) {
        if (team == nullptr) throw sweep_failure(failure);
        start_here = {team_start::failure::sweep_failure, failure};
      }
    }
    if (team != nullptr) {
      const team_start verdict = team->start(start_here);
      if (verdict.kind == team_start::failure::checkpoint_refused) throw checkpoint_refused(verdict.message);
      if (verdict.kind == team_start::failure::sweep_failure) throw sweep_failure(verdict.message);
    }
    // Room for the widest counters any slice needs; zeroed once, and left zero by every slice.
    const std::size_t counter_storage = std::size_t{largest_slice} * counter_bytes_for(largest_bound);
    const unsigned workers =
        team != nullptr ? threads : static_cast<unsigned>(std::min<std::size_t>(threads, pending.size()));
    slice_queue queue;
    if (team == nullptr) {
      queue.push(pending);
      queue.close();
    }
    std::vector<std::thread> pool;
    pool.reserve(workers);
    // Each thread allocates (and so zeroes, page by page) its own counters, all at once rather
    // than one after another here; a thread that cannot have them stops every thread. They are
    // freed here after the threads have joined: freed by each thread as it ends, their unmapping
    // interrupts every core still running a thread (about half a millisecond each on a virtual
    // machine of 15 cores, and the last threads wait on each other).
    std::vector<std::unique_ptr<std::uint64_t[]>> thread_counters(workers);
    std::atomic<bool> counters_failed{false};
    // A stop asked for already (during the planning, say) is honoured before any slice.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) halt.store(true, std::memory_order_relaxed);
    // One census per thread, merged at each checkpoint and after the threads join.
    if (census_tallies) census_tallies->start_threads(workers);
    std::mutex mutex;
    std::condition_variable all_done;
    unsigned running = 0;
    std::vector<finished_slice> finished_log;  // under the mutex: for the team, at its members
    const auto work = [&](unsigned thread) {
      std::unique_ptr<std::uint64_t[]>& storage = thread_counters[thread];
      try {
        storage.reset(new std::uint64_t[(counter_storage + 7) / 8]());
      } catch (const std::bad_alloc&) {
        counters_failed.store(true, std::memory_order_relaxed);
        halt.store(true, std::memory_order_relaxed);
      }
      std::uint64_t* const counters = storage.get();
      std::uint64_t thread_updates = 0;
      sweep_context thread_context = context;
      if (census_tallies) thread_context.census = &census_tallies->of_thread(thread);
      while (counters != nullptr && !halt.load(std::memory_order_relaxed)) {
        const std::optional<std::size_t> next = queue.pop(halt);
        if (!next) break;
        const std::size_t index = *next;
        const slice_task& s = slices[index];
        const slice_outcome outcome = sweep_slice(s, thread_context, counters, counter_bytes_for(s.count_bound));
        thread_updates += outcome.reduced_fractions;
        if (!outcome.finished) break;
        // A member of a team lists the slice for the lead in the same step: with a census, the
        // list and the census are then taken together (member_desk::take_finished).
        const auto mark_finished = [&] {
          if (options.visit_every_pair) figures[index] = outcome;
          slice_work[index] = outcome.work;
          finished[index].store(1, std::memory_order_release);
          if (!lead) {
            const std::lock_guard<std::mutex> lock(mutex);
            finished_log.push_back({index, outcome.work, outcome.pairs_visited, outcome.reduced_fractions,
                                    outcome.distinct_quotients});
          }
        };
        if (census_tallies) {
          census_tallies->of_thread(thread).commit_slice(mark_finished);
        } else {
          mark_finished();
        }
        if (options.pause_after_slice.count() > 0) std::this_thread::sleep_for(options.pause_after_slice);
      }
      const std::lock_guard<std::mutex> lock(mutex);
      counter_updates += thread_updates;
      if (--running == 0) all_done.notify_one();
    };
    std::string thread_failure;
    for (unsigned t = 0; t < workers; ++t) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        ++running;
      }
      try {
        pool.emplace_back(work, t);
      } catch (const std::exception& error) {  // std::system_error, or std::bad_alloc for its state
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        halt.store(true, std::memory_order_relaxed);
        thread_failure = "cannot start thread " + std::to_string(t + 1) + " of " + std::to_string(workers) + ": " +
                         error.what() + "; try fewer --threads";
        break;
      }
    }
    member_desk desk({slices, finished, figures, slice_work, *records, progress, halt, queue, pending, workers,
                      mutex, running, finished_log, options.visit_every_pair,
                      census_tallies ? &*census_tallies : nullptr});
    std::string save_failure;
    clock::time_point next_save = clock::now() + std::chrono::seconds(options.checkpoint_every_seconds);
    clock::time_point next_estimate = clock::now() + std::chrono::milliseconds(250);
    // A team turns often, since its members wait on each other's turns for slices.
    const auto watch_interval = team != nullptr ? std::chrono::microseconds(1000) : std::chrono::microseconds(20000);
    for (bool team_over = team == nullptr;;) {
      bool threads_ended;
      {
        std::unique_lock<std::mutex> lock(mutex);
        threads_ended = all_done.wait_for(lock, watch_interval, [&] { return running == 0; });
      }
      // This member's threads have ended before the team's run: wait out the interval all the same.
      if (threads_ended && !team_over) std::this_thread::sleep_for(watch_interval);
      if (team != nullptr && !team_over) team_over = team->turn(desk);
      if (threads_ended && team_over) break;
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) halt.store(true, std::memory_order_relaxed);
      if (progress != nullptr && clock::now() >= next_estimate) {
        sweep_internals::set_total(*progress, total_work());
        next_estimate = clock::now() + std::chrono::milliseconds(250);
      }
      if (halt.load(std::memory_order_relaxed) || !keep_state || clock::now() < next_save) continue;
      save_failure = save_or_explain();
      if (!save_failure.empty()) halt.store(true, std::memory_order_relaxed);
      next_save = clock::now() + std::chrono::seconds(options.checkpoint_every_seconds);
    }
    for (std::thread& t : pool) t.join();
    // The state last written stays valid in all three failures: it is not written again.
    if (records->out_of_memory()) {
      throw sweep_failure("out of memory for the record table (" + std::to_string(records->highest()) +
                          " counts held)");
    }
    if (census_tallies && census_tallies->out_of_memory()) throw sweep_failure("out of memory for the census");
    if (counters_failed.load(std::memory_order_relaxed)) {
      throw sweep_failure("out of memory for the counters of " + std::to_string(workers) +
                          " threads; try fewer --threads");
    }
    if (!thread_failure.empty()) throw sweep_failure(thread_failure);
    if (!save_failure.empty()) throw sweep_failure(save_failure);
    finished_now = 0;
    for (const std::atomic<std::uint8_t>& f : finished) finished_now += f.load(std::memory_order_relaxed);
    // Finished, or stopped on request: the state is saved either way; stopped, the run ends
    // without its answer.
    if (keep_state) {
      if (const std::string failure = save_or_explain(); !failure.empty()) throw sweep_failure(failure);
    }
  }

  sweep_result result;
  result.slices = slices.size();
  result.slices_finished = finished_now;
  result.slices_resumed = resumed;
  result.seconds = seconds_now();
  result.counter_updates = counter_updates;
  std::uint64_t work_done = 0;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_relaxed) != 0) work_done += slice_work[s];
  }
  const std::uint64_t work_total = total_work();
  result.share_done = work_total == 0 ? 1.0 : std::min(1.0, static_cast<double>(work_done) / static_cast<double>(work_total));
  // A member of a team other than the lead never has the whole answer.
  if (finished_now < slices.size() || !lead) return result;
  result.complete = true;

  // 5. Record lines: counts 3 .. highest, each at its earliest pair, read from the table.
  const std::uint64_t highest = records->highest();
  for (std::uint64_t k = 3; k <= highest; ++k) {
    // The slice that reached `highest` offered every count below it on the way.
    if (records->pair_code(k) == 0) throw std::logic_error("no pair was offered for count " + std::to_string(k));
  }

  // 6. Figures of the complete walk. The value that first reached the highest count holds it to
  // the end, and the pair that brought it there is the last fraction to land on it.
  if (options.visit_every_pair) {
    sweep_figures total{};
    for (const slice_outcome& f : figures) {
      total.pairs_visited += f.pairs_visited;
      total.reduced_fractions += f.reduced_fractions;
      total.distinct_quotients += f.distinct_quotients;
    }
    total.highest_count = highest;
    const std::uint64_t code = records->pair_code(highest);
    total.last_fraction = {code_row(code), code_column(code)};
    total.quotient_key = nearest_key(code_row(code), code_column(code), options.format);
    total.first_fraction = first_fraction_on(total.quotient_key, limit, options.format, primes);
    result.figures = total;
  }

  // 7. The census, checked against the figures that the counters' own sums gave.
  if (options.take_census) {
    value_census census = census_tallies->result();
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
  result.records = sweep_internals::lines(std::move(records), highest);
  return result;
}

}  // namespace collision
