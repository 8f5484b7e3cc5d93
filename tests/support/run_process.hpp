// Test helper, shared by the suites that run a program: runs it without a shell and captures its output and exit status.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace collision_test {

enum class standard_output { captured, full_device, closed };
enum class standard_error { captured, full_device };

struct process_result {
  int exit_status = -1;  // -1 when the process did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  std::string out;
  std::string err;
};

inline std::string describe_status(const process_result& result) {
  if (result.exit_status >= 0) return "exit status " + std::to_string(result.exit_status);
  return "killed by signal " + std::to_string(result.signal);
}

namespace detail {

[[noreturn]] inline void throw_system_error(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads both pipes as they fill, so that neither side can block the other on a full pipe.
inline void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::vector<pollfd> fds;
  if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
  if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
  char buffer[65536];
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw_system_error("poll");
    }
    for (std::size_t n = fds.size(); n-- > 0;) {
      if (fds[n].revents == 0) continue;
      const ssize_t got = read(fds[n].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[n].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(n));
        continue;
      }
      (fds[n].fd == out_fd ? out : err).append(buffer, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace detail

namespace detail {
// The argument and environment arrays that posix_spawn takes: `program` and `arguments`, and this
// process's environment after `extra_environment` ("NAME=value").
struct spawn_words {
  spawn_words(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extra_environment)
      : argument_strings{program}, environment_strings(extra_environment) {
    argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
    for (char** variable = environ; *variable != nullptr; ++variable) environment_strings.emplace_back(*variable);
    for (std::string& argument : argument_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& variable : environment_strings) environment.push_back(variable.data());
    environment.push_back(nullptr);
  }
  spawn_words(const spawn_words&) = delete;
  spawn_words& operator=(const spawn_words&) = delete;
  std::vector<std::string> argument_strings;
  std::vector<std::string> environment_strings;
  std::vector<char*> argv;  // pointers into the strings above, each array ending in a null
  std::vector<char*> environment;
};
}  // namespace detail

// A signal sent to the process so long after it started (SIGKILL included); or, with
// to_newest_child, to the last process it started itself, as the last worker of a launcher. With
// once_replaced, the time counts from when that file is first replaced (a new file in its place,
// looked for every 10 ms), as a file the process writes by renaming once it is under way: a slow
// start then changes nothing.
struct timed_signal {
  std::chrono::milliseconds after;
  int signal;
  bool to_newest_child = false;
  std::string once_replaced = {};
};

namespace detail {
// The inode at `path`, or 0 when there is no file.
inline ino_t inode_at(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The processes whose parent is `parent`, from /proc.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
    if (stat == nullptr) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
    char line[1024] = {};
    const std::size_t got = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    const char* close = std::strrchr(line, ')');
    if (got == 0 || close == nullptr) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) children.push_back(pid);
  }
  closedir(proc);
  return children;
}
}  // namespace detail

// Runs `program` with `arguments` (not including argv[0]), standard input from /dev/null, with
// `extra_environment` ("NAME=value") added to this process's environment, sending it `signals`
// (in order of time) while it runs.
inline process_result run_process(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  standard_output output = standard_output::captured,
                                  standard_error error_output = standard_error::captured,
                                  const std::vector<std::string>& extra_environment = {},
                                  const std::vector<timed_signal>& signals = {}) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (output == standard_output::captured && pipe2(out_pipe, O_CLOEXEC) != 0) {
    detail::throw_system_error("pipe2");
  }
  if (error_output == standard_error::captured && pipe2(err_pipe, O_CLOEXEC) != 0) {
    detail::throw_system_error("pipe2");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case standard_output::captured:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      break;
    case standard_output::full_device:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case standard_output::closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
  }
  if (error_output == standard_error::captured) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/full", O_WRONLY, 0);
  }

  const detail::spawn_words words(program, arguments, extra_environment);

  std::vector<ino_t> inode_before;
  for (const timed_signal& s : signals) inode_before.push_back(s.once_replaced.empty() ? 0 : detail::inode_at(s.once_replaced));
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, program.c_str(), &actions, nullptr, words.argv.data(),
                                      words.environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (spawn_error != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    errno = spawn_error;
    detail::throw_system_error("posix_spawn " + program);
  }

  // The signals are sent from a thread of their own while this one reads the pipes; the child is
  // not reaped before that thread ends, so its pid cannot be reused under it.
  std::atomic<bool> finished{false};
  std::thread sender([&] {
    for (const timed_signal& s : signals) {
      if (s.once_replaced.empty()) {
        // Until its time, or the process has ended (its pipes closed): a guard against a hang
        // does not hold up a run that ended.
        while (std::chrono::steady_clock::now() < started + s.after && !finished.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (finished.load()) break;
      } else {
        // Until another file stands there, or the process has ended (its pipes closed).
        while (detail::inode_at(s.once_replaced) == inode_before[&s - signals.data()] && !finished.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (finished.load()) break;
        std::this_thread::sleep_for(s.after);
      }
      if (!s.to_newest_child) {
        kill(pid, s.signal);
        continue;
      }
      const std::vector<pid_t> children = detail::children_of(pid);
      if (!children.empty()) kill(*std::max_element(children.begin(), children.end()), s.signal);
    }
  });
  process_result result;
  detail::drain(out_pipe[0], err_pipe[0], result.out, result.err);
  finished.store(true);
  sender.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) detail::throw_system_error("waitpid");
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The width of a pseudo-terminal, and how it changes once while the program runs (never when
// resize_after is 0).
struct terminal_width {
  unsigned short columns = 80;
  std::chrono::milliseconds resize_after{0};
  unsigned short resized_columns = 80;
};

inline void set_columns(int terminal, unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (ioctl(terminal, TIOCSWINSZ, &size) != 0) throw std::runtime_error("cannot size the pseudo-terminal");
}

// Runs `program` with `arguments`, standard error on a pseudo-terminal `width` wide (standard
// input and output /dev/null) and `extra_environment` added, and sends it `stop` after
// `stop_after` (none when 0), or as soon as it has written `stop_once_shown` (when not empty),
// whichever comes first; returns what it wrote there and its exit status.
inline process_result run_on_terminal(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& extra_environment,
                                      std::chrono::milliseconds stop_after, int stop, terminal_width width = {},
                                      const std::string& stop_once_shown = {}) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) throw std::runtime_error("no pseudo-terminal");
  set_columns(terminal, width.columns);
  const std::string other_end = ptsname(terminal);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, other_end.c_str(), O_RDWR | O_NOCTTY, 0);
  const detail::spawn_words words(program, arguments, extra_environment);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, words.argv.data(), words.environment.data()) != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  // The stopper leaves as soon as the program has ended: a long stop_after is then no wait.
  std::mutex ended_lock;
  std::condition_variable ended_changed;
  bool ended = false;
  std::thread stopper;
  if (stop_after.count() > 0) {
    stopper = std::thread([&] {
      std::unique_lock<std::mutex> lock(ended_lock);
      if (!ended_changed.wait_for(lock, stop_after, [&] { return ended; })) kill(pid, stop);
    });
  }
  std::thread resizer;
  if (width.resize_after.count() > 0) {
    resizer = std::thread([&] {
      std::this_thread::sleep_for(width.resize_after);
      set_columns(terminal, width.resized_columns);
    });
  }
  process_result result;
  char buffer[4096];
  bool stopped_on_sight = false;
  for (;;) {  // until the program has closed the other end: EIO
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.err.append(buffer, static_cast<std::size_t>(got));
    if (!stop_once_shown.empty() && !stopped_on_sight && result.err.find(stop_once_shown) != std::string::npos) {
      kill(pid, stop);
      stopped_on_sight = true;
    }
  }
  {
    const std::lock_guard<std::mutex> lock(ended_lock);
    ended = true;
  }
  ended_changed.notify_one();
  if (stopper.joinable()) stopper.join();
  if (resizer.joinable()) resizer.join();
  close(terminal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace collision_test
