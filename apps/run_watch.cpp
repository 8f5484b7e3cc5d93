// Stop signals and the progress meter of collision_sweep and collision_sweep_mpi.
#include "run_watch.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

namespace collision_app {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);  // the terminal closed, or the ssh session dropped
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The signal that wakes a writer blocked in write() once a stop is asked for: its handler does
// nothing, and is installed without SA_RESTART, so the write returns EINTR. SIGURG is ignored by
// default and never sent by anything this program uses.
constexpr int wake_signal = SIGURG;
void do_nothing(int) {}

// The width of the terminal `terminal`; 80 when it does not say.
std::size_t terminal_columns(int terminal) {
  winsize size{};
  if (ioctl(terminal, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 80;
  return size.ws_col;
}

}  // namespace

void stop_signals::interrupt_writes_of_this_thread() {
  struct sigaction action {};
  action.sa_handler = do_nothing;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(wake_signal, &action, nullptr);
  writer_ = pthread_self();
  writer_set_.store(true, std::memory_order_release);
}

stop_signals::stop_signals() {
  // Blocked everywhere and taken with sigtimedwait, so no handler runs inside the sweep's
  // threads, and the watcher can do ordinary work when a signal comes.
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this] {
    const sigset_t waited = stop_set();
    const timespec tick{0, 50'000'000};
    while (!done_.load(std::memory_order_acquire)) {
      siginfo_t sender {};
      const int received = sigtimedwait(&waited, &sender, &tick);
      // Once stopped, a writer is woken at every tick: a wake-up that came just before it
      // entered write() would leave it blocked there.
      if (stop_.load(std::memory_order_acquire) && writer_set_.load(std::memory_order_acquire)) {
        pthread_kill(writer_, wake_signal);
      }
      if (received <= 0) continue;  // the tick, or EINTR
      if (done_.load(std::memory_order_acquire)) break;  // the destructor's own wake-up
      int expected = 0;
      if (signal_.load(std::memory_order_acquire) == 0) {
        sent_by_parent_.store(sender.si_code == SI_USER && sender.si_pid == getppid(), std::memory_order_release);
      }
      signal_.compare_exchange_strong(expected, received, std::memory_order_acq_rel);
      stop_.store(true, std::memory_order_release);
      if (writer_set_.load(std::memory_order_acquire)) pthread_kill(writer_, wake_signal);
    }
  });
}

stop_signals::~stop_signals() {
  // Woken at once by a signal of its own set sent to it alone, rather than at its next tick: a
  // short run would otherwise wait up to a tick (50 ms) to end.
  done_.store(true, std::memory_order_release);
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

void stop_signals::name_relayed_signal(int relayed, std::string sender) {
  relayed_ = relayed;
  relayed_sender_ = std::move(sender);
}

std::string stop_signals::stop_name() const {
  const int received = signal_number();
  if (received == 0) return {};
  if (received == relayed_ && sent_by_parent_.load(std::memory_order_acquire)) {
    return signal_name(received) + " from " + relayed_sender_;
  }
  return signal_name(received);
}

std::string signal_name(int signal_number) {
  if (signal_number == SIGINT) return "SIGINT";
  if (signal_number == SIGTERM) return "SIGTERM";
  if (signal_number == SIGHUP) return "SIGHUP";
  return "signal " + std::to_string(signal_number);
}

std::string format_duration(double seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3600) {
    const long whole = static_cast<long>(seconds);
    std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  } else {
    const long minutes = static_cast<long>(seconds / 60);
    std::snprintf(text, sizeof text, "%ld h %02ld min", minutes / 60, minutes % 60);
  }
  return text;
}

int terminal_of_standard_error() { return isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1; }

progress_meter::progress_meter(const collision::sweep_progress& progress, std::string_view program,
                               double* highest_share_shown, int terminal)
    : progress_(progress),
      program_(program),
      highest_share_shown_(highest_share_shown),
      terminal_descriptor_(terminal),
      terminal_(terminal >= 0),
      start_(std::chrono::steady_clock::now()),
      thread_([this] { run(); }) {}

progress_meter::~progress_meter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (highest_share_shown_ != nullptr) *highest_share_shown_ = share_shown_;
  if (shown_ > 0) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(std::min(shown_, terminal_columns(terminal_descriptor_) - 1)), "");
  }
}

std::string progress_text::whole() const { return share + elapsed + resumed + left; }

std::string progress_text::fitted(std::size_t columns) const {
  // The least useful part goes first, whole: where the run resumed, then the time elapsed, then
  // the time left. Only a share too wide by itself is cut.
  std::string line = whole();
  if (line.size() > columns) line = share + elapsed + left;
  if (line.size() > columns) line = share + left;
  if (line.size() > columns) line = share.substr(0, columns);
  return line;
}

progress_text progress_meter::describe(double elapsed) {
  // The total work is re-estimated as the run goes, so the raw share can dip; what is shown never
  // does, and the share a resumed run started from is the one it first showed.
  if (!at_start_) at_start_ = progress_.fraction_done_at_start();
  const double at_start = *at_start_;
  share_shown_ = std::max({share_shown_, at_start, progress_.fraction_done()});
  const double share = share_shown_;
  const double gained = share - at_start;
  char percent[16];
  std::snprintf(percent, sizeof percent, "%.1f%%", 100 * share);
  std::string resumed;
  if (at_start > 0) {
    char resumed_percent[16];
    std::snprintf(resumed_percent, sizeof resumed_percent, "%.1f%%", 100 * at_start);
    resumed = " (resumed at " + std::string(resumed_percent) + ")";
  }
  constexpr double settle_seconds = 3;
  constexpr double settle_share = 0.01;
  const std::string left = elapsed < settle_seconds || gained < settle_share * (1 - at_start)
                               ? ", estimating time left"
                               : ", about " + format_duration(elapsed * (1 - share) / gained) + " left";
  return {std::string(percent) + " done", ", " + format_duration(elapsed) + " elapsed", resumed, left};
}

void progress_meter::run() {
  const auto interval = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(10'000);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return done_; })) {
    if (!progress_.planned()) continue;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const progress_text described = describe(elapsed);
    if (!terminal_) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program_.size()), program_.data(), described.whole().c_str());
      std::fflush(stderr);
      continue;
    }
    // Read at every tick, as the terminal may be resized. A line as wide as the terminal would
    // wrap on some terminals, so one column stays free; what an earlier, longer line left to the
    // right is written over with spaces, within that width.
    const std::size_t columns = terminal_columns(terminal_descriptor_) - 1;
    std::string text = described.fitted(columns);
    const std::size_t width = text.size();
    shown_ = std::min(shown_, columns);
    if (text.size() < shown_) text.append(shown_ - text.size(), ' ');
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    shown_ = std::max(shown_, width);
  }
}

}  // namespace collision_app
