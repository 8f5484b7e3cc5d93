// The watch on a run's threads: stop requests, the progress meter, the team's turns, checkpoints.
#include "run/watch.hpp"

#include <chrono>
#include <thread>

#include "results/result_access.hpp"

namespace collision::detail {

std::string watch(sweep_run& run, worker_pool& pool, checkpointer& checkpoints, sweep_team* team, team_desk& desk,
                  const std::atomic<bool>* stop) {
  using clock = std::chrono::steady_clock;
  std::string save_failure;
  clock::time_point next_save = clock::now() + std::chrono::seconds(run.options.checkpoint_every_seconds);
  clock::time_point next_estimate = clock::now() + std::chrono::milliseconds(250);
  // A team turns as often as it asks, since its members wait on each other's turns.
  const auto alone_interval = std::chrono::microseconds(20000);
  // The first turn comes at once: a member's threads have nothing to take until the team deals.
  bool team_over = team == nullptr || team->turn(desk);
  for (;;) {
    const auto watch_interval = team != nullptr ? team->turn_interval() : alone_interval;
    const bool threads_ended = pool.wait_for_end(watch_interval);
    // This member's threads have ended before the team's run: wait out the interval all the same.
    if (threads_ended && !team_over) std::this_thread::sleep_for(watch_interval);
    if (team != nullptr && !team_over) team_over = team->turn(desk);
    if (threads_ended && team_over) break;
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) run.halt.store(true, std::memory_order_relaxed);
    if (run.progress != nullptr && clock::now() >= next_estimate) {
      result_access::set_total(*run.progress, run.total_work());
      next_estimate = clock::now() + std::chrono::milliseconds(250);
    }
    if (run.halt.load(std::memory_order_relaxed) || !checkpoints.keeps_state() || clock::now() < next_save) continue;
    save_failure = checkpoints.save_or_explain();
    if (!save_failure.empty()) run.halt.store(true, std::memory_order_relaxed);
    next_save = clock::now() + std::chrono::seconds(run.options.checkpoint_every_seconds);
  }
  return save_failure;
}

}  // namespace collision::detail
