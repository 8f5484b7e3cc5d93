// collision_sweep: parses the options, runs the sweep, prints the record lines, a summary, progress.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"
#include "run_watch.hpp"

namespace {

constexpr std::string_view program = "collision_sweep";
constexpr std::uint32_t default_limit = 100000;
constexpr unsigned max_threads = 1024;

// Exit statuses: 1 when the run cannot complete (standard output cannot be written, memory runs
// out), 2 for bad command-line input.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// What each option with a value takes, as the error lines say it.
constexpr std::pair<std::string_view, std::string_view> value_options[] = {
    {"--limit", "--limit takes an integer from 1 to 16777216 (to 65504 for binary16)"},
    {"--threads", "--threads takes an integer from 1 to 1024"},
    {"--format", "--format takes binary32, bfloat16 or binary16"},
    {"--checkpoint-every", "--checkpoint-every takes a whole number of seconds from 1 to 86400"},
    {"--checkpoint", "--checkpoint takes a file name"},
};

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a whole decimal integer in [low, high], or explains in one line what the option takes.
std::uint32_t parse_bounded(const std::string& text, std::string_view option, std::uint32_t low,
                            std::uint32_t high, std::string_view qualifier = {}) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string expected = std::string(option) + " takes an integer from " + std::to_string(low) + " to " +
                               std::to_string(high) + std::string(qualifier);
  if (error == std::errc::result_out_of_range || (error == std::errc{} && end == text.data() + text.size() &&
                                                  (value < low || value > high))) {
    throw usage_error(std::string(option) + " " + text + " is out of range: " + expected);
  }
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw usage_error(std::string(option) + " '" + text + "' is not an integer: " + expected);
  }
  return static_cast<std::uint32_t>(value);
}

// Standard output, written in large blocks; remembers the first failure.
class output {
 public:
  void append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= block) flush_buffer();
  }
  // Every line, "count i j\n" as printf's "%d %d %d\n" writes it, at a fraction of the cost of
  // converting three numbers (bfloat16 writes 23 million lines at the default bound):
  // counts rise by one from line to line, so the count's digits are carried over and incremented
  // in place, and a numerator's are kept while it repeats; only the denominator is converted
  // for every line. Stops at the first failed write.
  void lines(const collision::record_lines& records) {
    char count_text[24];
    std::size_t count_length = 0;
    std::uint64_t count_held = 0;  // the count in count_text; 0 for none, as no line has it
    char numerator_text[12];
    std::size_t numerator_length = 0;
    std::uint32_t numerator_held = 0;  // likewise
    for (const collision::record_line record : records) {
      if (error_ != 0) return;
      if (record.count != count_held) {
        count_length = static_cast<std::size_t>(std::to_chars(count_text, count_text + 21, record.count).ptr - count_text);
        count_held = record.count;
      }
      if (record.numerator != numerator_held) {
        numerator_length = static_cast<std::size_t>(
            std::to_chars(numerator_text, numerator_text + 11, record.numerator).ptr - numerator_text);
        numerator_held = record.numerator;
      }
      char text[64];  // 20 + 10 + 10 digits, two spaces and a newline
      std::memcpy(text, count_text, count_length);
      std::size_t length = count_length;
      text[length++] = ' ';
      std::memcpy(text + length, numerator_text, numerator_length);
      length += numerator_length;
      text[length++] = ' ';
      length = static_cast<std::size_t>(std::to_chars(text + length, text + length + 10, record.denominator).ptr - text);
      text[length++] = '\n';
      append(std::string_view(text, length));
      // count_held + 1, in decimal, in place.
      std::size_t digit = count_length;
      while (digit > 0 && count_text[digit - 1] == '9') count_text[--digit] = '0';
      if (digit == 0) {
        std::memmove(count_text + 1, count_text, count_length++);
        count_text[0] = '1';
      } else {
        ++count_text[digit - 1];
      }
      ++count_held;
    }
  }
  // Returns 0, or the errno of the first failed write.
  int finish() {
    flush_buffer();
    if (error_ == 0 && std::fflush(stdout) != 0) error_ = errno != 0 ? errno : EIO;
    return error_;
  }

 private:
  static constexpr std::size_t block = 1 << 20;
  void flush_buffer() {
    if (error_ == 0 && !buffer_.empty()) {
      errno = 0;
      if (std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size() || std::fflush(stdout) != 0) {
        error_ = errno != 0 ? errno : EIO;
      }
    }
    buffer_.clear();
  }
  std::string buffer_;
  int error_ = 0;
};

// The decimal that reads back to exactly this value: the shortest for binary32, and for the
// narrower formats the shortest that reads back to the same binary64, which is the value itself.
std::string decimal_of(std::uint32_t key, collision::number_format format) {
  char text[64];
  const double value = collision::key_value(key, format);
  const auto end = format == collision::number_format::binary32
                       ? std::to_chars(text, text + sizeof text, static_cast<float>(value)).ptr
                       : std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

void print_summary(const collision::sweep_options& options, const collision::sweep_figures& figures,
                   double seconds) {
  const double value = collision::key_value(figures.quotient_key, options.format);
  std::fprintf(stderr, "format: %s\n", std::string(collision::info(options.format).name).c_str());
  std::fprintf(stderr, "limit: %u\n", options.limit);
  std::fprintf(stderr, "pairs visited: %llu\n", static_cast<unsigned long long>(figures.pairs_visited));
  std::fprintf(stderr, "reduced fractions: %llu\n", static_cast<unsigned long long>(figures.reduced_fractions));
  std::fprintf(stderr, "distinct quotients: %llu\n", static_cast<unsigned long long>(figures.distinct_quotients));
  std::fprintf(stderr, "highest count: %llu\n", static_cast<unsigned long long>(figures.highest_count));
  std::fprintf(stderr, "quotient: %s\n", decimal_of(figures.quotient_key, options.format).c_str());
  std::fprintf(stderr, "quotient (hex): %a\n", value);
  std::fprintf(stderr, "first fraction: %u/%u\n", figures.first_fraction.numerator, figures.first_fraction.denominator);
  std::fprintf(stderr, "last fraction: %u/%u\n", figures.last_fraction.numerator, figures.last_fraction.denominator);
  std::fprintf(stderr, "wall time: %.3f s\n", seconds);
}

struct command_line {
  collision::sweep_options options;
  bool summary = false;
  bool progress = false;
};

// For tests of interruption only: COLLISION_SWEEP_TEST_PAUSE_MS=n makes every thread sleep n ms
// after each slice, so that a small run lasts long enough to be stopped mid-way.
std::chrono::milliseconds test_pause_after_slice() {
  const char* text = std::getenv("COLLISION_SWEEP_TEST_PAUSE_MS");
  if (text == nullptr) return std::chrono::milliseconds(0);
  unsigned value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size() || value > 10000) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(value);
}

// Parses argv; throws usage_error, or CLI::Success for --help and --version (printed already).
command_line parse(int argc, char** argv) {
  CLI::App app("Counts how many reduced fractions i/j, 1 <= i, j <= N, round to the same value, and "
               "prints \"count i j\" each time a count sets a new record.",
               std::string(program));
  std::string limit_text;
  std::string threads_text;
  std::string format_text = "binary32";
  std::string checkpoint_every_text;
  command_line parsed;
  app.add_option("--limit", limit_text,
                 "The bound N: an integer from 1 to 16777216 (65504 for binary16); default 100000, "
                 "or 65504 for binary16")
      ->type_name("N");
  app.add_option("--format", format_text, "binary32 (default), bfloat16 or binary16")->type_name("FORMAT");
  app.add_option("--threads", threads_text, "Threads: 1 to 1024; default the CPUs this process may use")->type_name("T");
  app.add_flag("--every-pair", parsed.options.visit_every_pair,
               "Visit every pair instead of pruning (same lines; slower)");
  app.add_flag("--summary", parsed.summary,
               "After the lines, write the figures of the run to standard error (visits every pair)");
  app.add_flag("--progress", parsed.progress,
               "Show progress on standard error: one updating line on a terminal, else a line every 10 s");
  app.add_option("--checkpoint", parsed.options.checkpoint_file,
                 "Keep the state of the run in FILE, and resume from FILE when it exists")
      ->type_name("FILE");
  app.add_option("--checkpoint-every", checkpoint_every_text,
                 "Seconds between writes of the checkpoint file: 1 to 86400; default 60")
      ->type_name("SECONDS");
  app.set_version_flag("--version", std::string(program) + " " + COLLISION_SWEEP_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    throw;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s %s\n", program.data(), COLLISION_SWEEP_VERSION);
    throw;
  } catch (const CLI::ParseError& error) {
    // CLI11's own words (an unknown option, a missing value), on one line, with what the option
    // named in them takes.
    std::string text = error.what();
    for (char& c : text) c = c == '\n' ? ' ' : c;
    for (const auto& [option, takes] : value_options) {
      if (text.find(option) != std::string::npos) {
        text += ": " + std::string(takes);
        break;
      }
    }
    throw usage_error(text + " (see --help)");
  }

  const std::optional<collision::number_format> format = collision::parse_format(format_text);
  if (!format) {
    throw usage_error("--format '" + format_text + "' is not a format: --format takes binary32, bfloat16 or binary16");
  }
  parsed.options.format = *format;
  const std::uint32_t max_limit = collision::info(*format).max_limit;
  parsed.options.limit = std::min(default_limit, max_limit);
  if (!limit_text.empty() || app.count("--limit") > 0) {
    const std::string qualifier = *format == collision::number_format::binary32
                                      ? std::string()
                                      : " for " + std::string(collision::info(*format).name);
    parsed.options.limit = parse_bounded(limit_text, "--limit", 1, max_limit, qualifier);
  }
  if (!threads_text.empty() || app.count("--threads") > 0) {
    parsed.options.threads = parse_bounded(threads_text, "--threads", 1, max_threads);
  }
  if (!checkpoint_every_text.empty() || app.count("--checkpoint-every") > 0) {
    parsed.options.checkpoint_every_seconds = parse_bounded(checkpoint_every_text, "--checkpoint-every", 1, 86400);
    if (parsed.options.checkpoint_file.empty()) {
      throw usage_error("--checkpoint-every needs --checkpoint FILE (see --help)");
    }
  }
  if (app.count("--checkpoint") > 0 && parsed.options.checkpoint_file.empty()) {
    throw usage_error("--checkpoint '' is not a file name: --checkpoint takes a file name");
  }
  if (parsed.summary) parsed.options.visit_every_pair = true;
  parsed.options.pause_after_slice = test_pause_after_slice();
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  command_line parsed;
  try {
    parsed = parse(argc, argv);
  } catch (const CLI::Success&) {
    return std::fflush(stdout) == 0 ? 0 : exit_failed;
  } catch (const usage_error& error) {
    std::fprintf(stderr, "%s: %s\n", program.data(), error.what());
    return exit_usage;
  }

  // Before any other thread starts, so that every thread inherits the blocked signals.
  collision_app::stop_signals signals;
  collision::sweep_progress progress;
  collision::sweep_result result;
  try {
    std::optional<collision_app::progress_meter> shown;
    if (parsed.progress) shown.emplace(progress);
    result = collision::run_sweep(parsed.options, parsed.progress ? &progress : nullptr, signals.stop_flag());
  } catch (const collision::checkpoint_refused& error) {
    std::fprintf(stderr, "%s: %s\n", program.data(), error.what());
    return exit_usage;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", program.data());
    return exit_failed;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program.data(), error.what());
    return exit_failed;
  }

  if (!result.complete) {
    // Stopped by a signal: the lines of an incomplete run are not the answer, so none is printed.
    const int signal_number = signals.signal_number();
    char share[16];
    std::snprintf(share, sizeof share, "%.1f%%", 100 * result.share_done);
    const std::string saved = parsed.options.checkpoint_file.empty()
                                  ? "nothing saved (no --checkpoint)"
                                  : "state saved in " + parsed.options.checkpoint_file +
                                        "; the same command resumes it";
    std::fprintf(stderr, "%s: stopped by %s at %s done (%zu of %zu slices finished, %s of sweeping); %s\n",
                 program.data(), collision_app::signal_name(signal_number).c_str(), share, result.slices_finished,
                 result.slices, collision_app::format_duration(result.seconds).c_str(), saved.c_str());
    return 128 + signal_number;
  }

  output out;
  out.lines(result.records);
  if (const int error = out.finish(); error != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program.data(), std::strerror(error));
    return exit_failed;
  }
  if (parsed.summary && result.figures) print_summary(parsed.options, *result.figures, result.seconds);
  return 0;
}
