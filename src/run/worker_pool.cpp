// The run's threads: starting them, each one's loop over the queue, their end and their failures.
#include "run/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

#include "run/test_seam.hpp"

namespace collision::detail {

int counter_bytes_for(std::uint64_t count_bound) noexcept {
  if (count_bound <= UINT16_MAX) return 2;
  if (count_bound <= UINT32_MAX) return 4;
  return 8;
}

worker_pool::~worker_pool() {
  bool joinable = false;
  for (const std::thread& t : pool_) joinable = joinable || t.joinable();
  if (!joinable) return;
  run_.halt.store(true, std::memory_order_relaxed);
  join();
}

void worker_pool::start(unsigned threads) {
  threads_ = threads;
  // Room for the widest counters any slice needs; zeroed once, and left zero by every slice.
  counter_storage_ = std::size_t{run_.largest_slice} * counter_bytes_for(run_.largest_bound);
  pool_.reserve(threads);
  thread_counters_.resize(threads);
  // One census per thread, merged at each checkpoint and after the threads join.
  if (run_.census) run_.census->start_threads(threads);
  for (unsigned t = 0; t < threads; ++t) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    try {
      pool_.emplace_back(&worker_pool::work, this, t);
    } catch (const std::exception& error) {  // std::system_error, or std::bad_alloc for its state
      const std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      run_.halt.store(true, std::memory_order_relaxed);
      start_failure_ = "cannot start thread " + std::to_string(t + 1) + " of " + std::to_string(threads) + ": " +
                       error.what() + "; try fewer --threads";
      break;
    }
  }
}

// One thread: its counters, then slice after slice from the queue until it closes or the run
// halts, or a slice stops unfinished.
void worker_pool::work(unsigned thread) {
  std::unique_ptr<std::uint64_t[]>& storage = thread_counters_[thread];
  try {
    storage.reset(new std::uint64_t[(counter_storage_ + 7) / 8]());
  } catch (const std::bad_alloc&) {
    counters_failed_.store(true, std::memory_order_relaxed);
    run_.halt.store(true, std::memory_order_relaxed);
  }
  std::uint64_t* const counters = storage.get();
  sweep_work thread_work;
  const std::chrono::milliseconds pause = pause_after_slice();
  sweep_context context = run_.context();
  if (run_.census) context.census = &run_.census->of_thread(thread);
  while (counters != nullptr && !run_.halt.load(std::memory_order_relaxed)) {
    const std::optional<std::size_t> next = run_.queue.pop(run_.halt);
    if (!next) break;
    const std::size_t index = *next;
    const planned_slice& s = run_.slices[index];
    const slice_outcome outcome = sweep_(s, context, counters, counter_bytes_for(s.count_bound));
    thread_work.counter_updates += outcome.reduced_fractions;
    thread_work.pairs_visited += outcome.pairs_visited;
    if (!outcome.finished) break;
    thread_work.slices_without_pairs += outcome.pairs_visited == 0;
    // A member of a team lists the slice for the lead in the same step: with a census, the list
    // and the census are then taken together (member_desk::take_finished).
    if (run_.census) {
      run_.census->of_thread(thread).commit_slice([&] { run_.mark_finished(index, outcome); });
    } else {
      run_.mark_finished(index, outcome);
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  work_.counter_updates += thread_work.counter_updates;
  work_.pairs_visited += thread_work.pairs_visited;
  work_.slices_without_pairs += thread_work.slices_without_pairs;
  if (--running_ == 0) all_done_.notify_one();
}

bool worker_pool::wait_for_end(std::chrono::microseconds interval) {
  std::unique_lock<std::mutex> lock(mutex_);
  return all_done_.wait_for(lock, interval, [&] { return running_ == 0; });
}

bool worker_pool::threads_done() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return running_ == 0;
}

void worker_pool::join() {
  for (std::thread& t : pool_) {
    if (t.joinable()) t.join();
  }
}

void worker_pool::throw_failure() const {
  if (counters_failed_.load(std::memory_order_relaxed)) {
    throw sweep_failure("out of memory for the counters of " + std::to_string(threads_) +
                        " threads; try fewer --threads");
  }
  if (!start_failure_.empty()) throw sweep_failure(start_failure_);
}

}  // namespace collision::detail
