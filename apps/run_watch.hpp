// What watches a run from outside the sweep: SIGHUP, SIGINT and SIGTERM turned into a stop request, and
// the progress meter on standard error.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "collision/sweep.hpp"

namespace collision_app {

// Blocks SIGHUP, SIGINT and SIGTERM in this thread and every thread started after it, and waits for them
// on a thread of its own, which raises stop_flag(). Construct it before any other thread.
class stop_signals {
 public:
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  const std::atomic<bool>* stop_flag() const noexcept { return &stop_; }
  // The signal that asked for the stop, or 0.
  int signal_number() const noexcept { return signal_.load(std::memory_order_acquire); }
  // Under a launcher that turns the signals it receives into one of its own for its children:
  // when the parent process sent `relayed`, the stop line names it "<signal> from `sender`" (as
  // "SIGTERM from mpirun (sent for a SIGINT, SIGTERM or SIGHUP alike)").
  void name_relayed_signal(int relayed, std::string sender);
  // The signal that asked for the stop, as the stop line names it: "SIGINT", "SIGTERM", "SIGHUP",
  // or a relayed signal with its sender (above); empty when none came.
  std::string stop_name() const;
  // From now on, once a stop is asked for, a write() of the calling thread that blocks (a pipe
  // whose reader is slow or stopped) returns EINTR within a tick, however long it has waited.
  void interrupt_writes_of_this_thread();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> signal_{0};
  std::atomic<bool> sent_by_parent_{false};  // set before signal_, by the watcher alone
  int relayed_ = 0;
  std::string relayed_sender_;
  std::atomic<bool> done_{false};
  pthread_t writer_{};
  std::atomic<bool> writer_set_{false};
  std::thread watcher_;
};

// "SIGHUP", "SIGINT", "SIGTERM", or the number.
std::string signal_name(int signal_number);

// STDERR_FILENO when standard error is a terminal, else -1.
int terminal_of_standard_error();

// Durations as the progress meter writes them: "9.5 s", "1 min 05 s", "2 h 03 min".
std::string format_duration(double seconds);

// A progress line in its parts, each but the first with its leading separator: "12.5% done",
// ", 9.5 s elapsed", " (resumed at 3.0%)" (empty unless resumed), ", about 1 min 05 s left".
struct progress_text {
  std::string share;
  std::string elapsed;
  std::string resumed;
  std::string left;
  // The whole line.
  std::string whole() const;
  // The line in at most `columns` characters: the least useful parts dropped whole (where the run
  // resumed, then the time elapsed, then the time left), the share cut only if it alone is wider.
  std::string fitted(std::size_t columns) const;
};

// The progress of a sweep on standard error. On a terminal, one line rewritten ten times a second,
// narrower than the terminal is at that moment (progress_text::fitted), and cleared at the end;
// otherwise (a log file, a pipe) a plain line every ten seconds and no carriage return.
//
// The time left is estimated from this run's own rate: the share done since the run started
// (finished slices of a resumed run excluded) over the time elapsed. Until that share is
// meaningful (three seconds and 1% of the remaining work) it reads "estimating".
class progress_meter {
 public:
  // Its lines start with `program`, a name that outlives the meter. When it ends it stores the
  // highest share it showed in *highest_share_shown (if not null), so that a stop message can
  // give no less. `terminal` is the descriptor of the terminal where standard error shows (by
  // default standard error itself, when it is one), or -1 when none is known.
  progress_meter(const collision::sweep_progress& progress, std::string_view program,
                 double* highest_share_shown = nullptr, int terminal = terminal_of_standard_error());
  ~progress_meter();
  progress_meter(const progress_meter&) = delete;
  progress_meter& operator=(const progress_meter&) = delete;

 private:
  void run();
  progress_text describe(double elapsed);

  const collision::sweep_progress& progress_;
  std::string_view program_;
  double* const highest_share_shown_;
  std::optional<double> at_start_;  // the share done before this run, as first read
  double share_shown_ = 0;           // only the meter's thread writes it, until it is joined
  const int terminal_descriptor_;  // where the line shows, or -1
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::size_t shown_ = 0;
  std::thread thread_;
};

}  // namespace collision_app
