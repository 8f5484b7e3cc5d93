// collision_sweep: parses the options, runs the sweep, prints the record lines, a summary, progress.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <map>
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
#include <vector>

#include "census_files.hpp"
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
constexpr std::string_view limit_takes = "--limit takes an integer from 1 to 16777216 (to 65504 for binary16)";
constexpr std::string_view threads_takes = "--threads takes an integer from 1 to 1024";
constexpr std::string_view format_takes = "--format takes binary32, bfloat16 or binary16";
constexpr std::string_view histogram_takes = "--histogram takes a file name";
constexpr std::string_view profile_takes = "--profile takes a file name";
constexpr std::string_view checkpoint_takes = "--checkpoint takes a file name";
constexpr std::string_view checkpoint_every_takes =
    "--checkpoint-every takes a whole number of seconds from 1 to 86400";

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

// The figures go out as one block, so that a failed write shows in one place.
std::string summary_text(const collision::sweep_options& options, const collision::sweep_figures& figures,
                         double seconds) {
  const double value = collision::key_value(figures.quotient_key, options.format);
  char hex[64];
  std::snprintf(hex, sizeof hex, "%a", value);
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.3f s", seconds);
  const auto fraction_text = [](const collision::fraction& f) {
    return std::to_string(f.numerator) + "/" + std::to_string(f.denominator);
  };
  return "format: " + std::string(collision::info(options.format).name) + "\n" +
         "limit: " + std::to_string(options.limit) + "\n" +
         "pairs visited: " + std::to_string(figures.pairs_visited) + "\n" +
         "reduced fractions: " + std::to_string(figures.reduced_fractions) + "\n" +
         "distinct quotients: " + std::to_string(figures.distinct_quotients) + "\n" +
         "highest count: " + std::to_string(figures.highest_count) + "\n" +
         "quotient: " + decimal_of(figures.quotient_key, options.format) + "\n" +
         "quotient (hex): " + hex + "\n" +
         "first fraction: " + fraction_text(figures.first_fraction) + "\n" +
         "last fraction: " + fraction_text(figures.last_fraction) + "\n" +
         "wall time: " + wall + "\n";
}

struct command_line {
  collision::sweep_options options;
  bool summary = false;
  bool progress = false;
  std::optional<std::string> information;  // --help or --version: this text is all there is to print
  std::string histogram_path;  // empty: no such file
  std::string profile_path;
};

// The value a validator turned down, worded as this program's error lines read. It is kept here,
// because CLI11 would wrap its own words around a validator's.
struct rejected_value {
  std::string option;
  std::string value;
  std::string_view takes;
  std::string error_line;
};

// CLI11's `check` decides; this only words a rejection.
CLI::Validator worded(CLI::Validator check, std::string option, std::string rejection, std::string_view takes,
                      rejected_value& rejected) {
  return CLI::Validator(
      [check = std::move(check), option = std::move(option), rejection = std::move(rejection), takes,
       &rejected](std::string& value) {
        std::string verdict = check(value);
        if (!verdict.empty()) {
          rejected = {option, value, takes, option + " '" + value + "' " + rejection + ": " + std::string(takes)};
        }
        return verdict;
      },
      "");
}

// An integer option's rejection says whether the value was an integer at all.
CLI::Validator worded_range(std::uint32_t low, std::uint32_t high, std::string option, std::string_view takes,
                            rejected_value& rejected) {
  const CLI::Validator in_range = CLI::Range(low, high);
  return CLI::Validator(
      [in_range, option = std::move(option), takes, &rejected](std::string& value) {
        std::string verdict = in_range(value);
        if (!verdict.empty()) {
          const bool integer = CLI::TypeValidator<std::int64_t>()(value).empty();
          rejected = {option, value, takes,
                      integer ? option + " " + value + " is out of range: " + std::string(takes)
                              : option + " '" + value + "' is not an integer: " + std::string(takes)};
        }
        return verdict;
      },
      "");
}

// The error line for what CLI11 left over: an unknown option, or an argument, which this program
// never takes (everything after "--" is one). Empty when only a bare "--" is left.
std::string leftover_error(const CLI::App& app, const std::vector<std::string>& leftover) {
  if (leftover.front() == "--") {
    if (leftover.size() == 1) return {};
    return "unexpected argument '" + leftover[1] + "' after --: collision_sweep takes no arguments";
  }
  const std::string& token = leftover.front();
  if (token.size() > 1 && token[0] == '-') {
    // A long option written with one dash: "-limit" for "--limit".
    const std::string name = token.substr(0, token.find('='));
    if (name[1] != '-' && app.get_option_no_throw("-" + name) != nullptr) {
      return "unknown option " + name + ": did you mean -" + name + "?";
    }
    return "unknown option " + name + " (see --help)";
  }
  return "unexpected argument '" + token + "': collision_sweep takes no arguments (see --help)";
}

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

// Parses argv; throws usage_error with the line to print.
command_line parse(int argc, char** argv) {
  CLI::App app("Counts how many reduced fractions i/j, 1 <= i, j <= N, round to the same value, and "
               "prints \"count i j\" each time a count sets a new record.",
               std::string(program));
  app.footer(
      "Counts 1 and 2 are never printed: the first line is the first value to hold 3 fractions. In "
      "binary32 no bound below 4163 reaches it (bfloat16: 23, binary16: 53), so those bounds print "
      "nothing.");
  // Leftover tokens are reported below in this program's words rather than CLI11's.
  app.allow_extras();
  command_line parsed;
  rejected_value rejected;

  std::map<std::string, collision::number_format> format_names;
  for (const collision::number_format format :
       {collision::number_format::binary32, collision::number_format::bfloat16, collision::number_format::binary16}) {
    format_names.emplace(std::string(collision::info(format).name), format);
  }
  const std::uint32_t widest_limit = collision::info(collision::number_format::binary32).max_limit;

  // A repeated option is allowed through, and refused below with a line of this program's own.
  CLI::Option* const limit =
      app.add_option("--limit", parsed.options.limit,
                     "The bound N: an integer from 1 to 16777216 (65504 for binary16); default 100000, "
                     "or 65504 for binary16")
          ->type_name("N")
          ->check(worded_range(1, widest_limit, "--limit", limit_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const format =
      app.add_option("--format", parsed.options.format, "binary32 (default), bfloat16 or binary16")
          ->type_name("FORMAT")
          ->transform(worded(CLI::CheckedTransformer(format_names), "--format", "is not a format", format_takes,
                             rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const threads =
      app.add_option("--threads", parsed.options.threads, "Threads: 1 to 1024; default the CPUs this process may use")
          ->type_name("T")
          ->check(worded_range(1, max_threads, "--threads", threads_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const histogram =
      app.add_option("--histogram", parsed.histogram_path,
                     "Write to FILE how many values hold each count of fractions (visits every pair)")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const profile =
      app.add_option("--profile", parsed.profile_path,
                     "Write to FILE the fractions, values and highest count of each of 128 stretches per "
                     "binade (visits every pair)")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const checkpoint =
      app.add_option("--checkpoint", parsed.options.checkpoint_file,
                     "Keep the state of the run in FILE, and resume from FILE when it exists")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const checkpoint_every =
      app.add_option("--checkpoint-every", parsed.options.checkpoint_every_seconds,
                     "Seconds between writes of the checkpoint file: 1 to 86400; default 60")
          ->type_name("SECONDS")
          ->check(worded_range(1, 86400, "--checkpoint-every", checkpoint_every_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  const std::pair<CLI::Option*, std::string_view> value_options[] = {
      {limit, limit_takes},         {format, format_takes},   {threads, threads_takes},
      {histogram, histogram_takes}, {profile, profile_takes}, {checkpoint, checkpoint_takes},
      {checkpoint_every, checkpoint_every_takes}};
  const CLI::Option* const flags[] = {
      app.add_flag("--every-pair", parsed.options.visit_every_pair,
                   "Visit every pair instead of pruning (same lines; slower)"),
      app.add_flag("--summary", parsed.summary,
                   "After the lines, write the figures of the run to standard error (visits every pair)"),
      app.add_flag("--progress", parsed.progress,
                   "Show progress on standard error: one updating line on a terminal, else a line every 10 s"),
  };
  const std::string version = std::string(program) + " " + COLLISION_SWEEP_VERSION + "\n";
  app.set_version_flag("--version", version);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.information = app.help();
    return parsed;
  } catch (const CLI::CallForVersion&) {
    parsed.information = version;
    return parsed;
  } catch (const CLI::ValidationError& error) {
    if (rejected.error_line.empty()) throw usage_error(error.what());
    // CLI11 takes the next argument as the value even when it is an option, as in --limit --threads 2.
    if (app.get_option_no_throw(rejected.value.substr(0, rejected.value.find('='))) != nullptr) {
      throw usage_error(rejected.option + " needs a value: " + std::string(rejected.takes));
    }
    throw usage_error(rejected.error_line);
  } catch (const CLI::ArgumentMismatch& error) {
    // A value option with nothing after it: it can only be the last argument.
    const std::string last = argc > 1 ? std::string(argv[argc - 1]) : std::string();
    for (const auto& [option, takes] : value_options) {
      if (option->check_name(last.substr(0, last.find('=')))) {
        throw usage_error(last.substr(0, last.find('=')) + " needs a value: " + std::string(takes));
      }
    }
    throw usage_error(error.what());
  } catch (const CLI::ParseError& error) {
    // The one value CLI11 converts without a validator: a flag's, as in --summary=maybe.
    for (int n = 1; n < argc; ++n) {
      const std::string_view argument = argv[n];
      for (const CLI::Option* flag : flags) {
        const std::string name = flag->get_name();
        if (argument.size() > name.size() && argument.substr(0, name.size()) == name && argument[name.size()] == '=') {
          throw usage_error(name + " takes no value");
        }
      }
    }
    std::string text = error.what();
    for (char& c : text) c = c == '\n' ? ' ' : c;
    throw usage_error(text);
  }
  if (const std::vector<std::string> leftover = app.remaining(); !leftover.empty()) {
    if (std::string line = leftover_error(app, leftover); !line.empty()) throw usage_error(line);
  }
  for (const auto& [option, takes] : value_options) {
    if (option->count() > 1) {
      throw usage_error(option->get_name() + " is given " + std::to_string(option->count()) + " times: give it once");
    }
  }

  const collision::format_info& chosen = collision::info(parsed.options.format);
  if (limit->count() == 0) {
    parsed.options.limit = std::min(default_limit, chosen.max_limit);
  } else if (parsed.options.limit > chosen.max_limit) {
    throw usage_error("--limit " + std::to_string(parsed.options.limit) + " is out of range for " +
                      std::string(chosen.name) + ": --limit takes an integer from 1 to " +
                      std::to_string(chosen.max_limit) + " for " + std::string(chosen.name));
  }
  if (histogram->count() > 0 && parsed.histogram_path.empty()) throw usage_error(std::string(histogram_takes));
  if (profile->count() > 0 && parsed.profile_path.empty()) throw usage_error(std::string(profile_takes));
  if (!parsed.histogram_path.empty() && parsed.histogram_path == parsed.profile_path) {
    throw usage_error("--histogram and --profile name the same file: they take two files");
  }
  if (checkpoint->count() > 0 && parsed.options.checkpoint_file.empty()) {
    throw usage_error(std::string(checkpoint_takes));
  }
  if (checkpoint_every->count() > 0 && parsed.options.checkpoint_file.empty()) {
    throw usage_error("--checkpoint-every needs --checkpoint FILE (see --help)");
  }
  parsed.options.take_census = !parsed.histogram_path.empty() || !parsed.profile_path.empty();
  if (parsed.summary || parsed.options.take_census) parsed.options.visit_every_pair = true;
  parsed.options.pause_after_slice = test_pause_after_slice();
  return parsed;
}

// Flushes what is left for standard output; on failure says so in one line and returns false.
bool write_standard_output(output& out) {
  if (const int error = out.finish(); error != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program.data(), std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  command_line parsed;
  try {
    parsed = parse(argc, argv);
  } catch (const usage_error& error) {
    std::fprintf(stderr, "%s: %s\n", program.data(), error.what());
    return exit_usage;
  }
  if (parsed.information) {
    output out;
    out.append(*parsed.information);
    return write_standard_output(out) ? 0 : exit_failed;
  }

  census_files files;
  if (const std::string error = files.open(parsed.histogram_path, parsed.profile_path); !error.empty()) {
    std::fprintf(stderr, "%s: %s\n", program.data(), error.c_str());
    return exit_failed;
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
  if (!write_standard_output(out)) return exit_failed;
  if (result.census) {
    if (const std::string error = files.write(*result.census, parsed.options.format, parsed.options.limit);
        !error.empty()) {
      std::fprintf(stderr, "%s: %s\n", program.data(), error.c_str());
      return exit_failed;
    }
  }
  if (parsed.summary && result.figures) {
    // Standard error is where a failure would be told, so a failed summary can only show in the
    // exit status.
    const std::string summary = summary_text(parsed.options, *result.figures, result.seconds);
    if (std::fwrite(summary.data(), 1, summary.size(), stderr) != summary.size() || std::fflush(stderr) != 0) {
      return exit_failed;
    }
  }
  return 0;
}
