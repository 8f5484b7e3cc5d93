// The threads of a run: each takes slices from the run's queue and sweeps them, until the queue
// is closed and empty or the run halts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernels/slice_sweeper.hpp"
#include "run/sweep_run.hpp"

namespace collision::detail {

// The narrowest counter that no cell of the slice can overflow.
int counter_bytes_for(std::uint64_t count_bound) noexcept;

class worker_pool {
 public:
  worker_pool(sweep_run& run, slice_sweeper sweep) noexcept : run_(run), sweep_(sweep) {}
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;
  // Should the run leave early by an exception, it halts and joins the threads still running.
  ~worker_pool();

  // Starts `threads` threads (once). One that cannot start halts the run, and its failure is
  // thrown by throw_failure after the join.
  void start(unsigned threads);
  unsigned threads() const noexcept { return threads_; }
  // Waits up to `interval` for every thread to end; returns whether they have.
  bool wait_for_end(std::chrono::microseconds interval);
  bool threads_done() const;
  void join();
  // After the join: throws sweep_failure when a thread could not have its counters, or when one
  // could not be started.
  void throw_failure() const;
  // What the threads did, in pruned slices too. After the join.
  const sweep_work& threads_work() const noexcept { return work_; }

 private:
  void work(unsigned thread);

  sweep_run& run_;
  const slice_sweeper sweep_;
  unsigned threads_ = 0;
  std::vector<std::thread> pool_;
  // Each thread allocates (and so zeroes, page by page) its own counters, all at once rather
  // than one after another here; a thread that cannot have them stops every thread. They are
  // freed here after the threads have joined: freed by each thread as it ends, their unmapping
  // interrupts every core still running a thread, and the last threads wait on each other (the
  // figure: docs/bench/2026-12-20-figures-from-comments.md).
  std::vector<std::unique_ptr<std::uint64_t[]>> thread_counters_;
  std::size_t counter_storage_ = 0;  // bytes per thread
  std::atomic<bool> counters_failed_{false};
  std::string start_failure_;
  mutable std::mutex mutex_;         // guards running_ and work_
  std::condition_variable all_done_;
  unsigned running_ = 0;
  sweep_work work_;
};

}  // namespace collision::detail
