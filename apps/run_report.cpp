// Writing what a run tells: the record lines in large blocks, the census files, the summary, the
// stop message, and the exit status that goes with them.
#include "run_report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "collision/run_memory.hpp"
#include "collision/value_census.hpp"
#include "run_watch.hpp"

namespace collision_app {
namespace {

// Standard output or the --output file, written in large blocks; remembers the first failure.
class output {
 public:
  // Writing stops at the first block once `stop` (may be null) is true: a write blocked by a
  // slow reader then returns at once with EINTR (stop_signals::interrupt_writes_of_this_thread).
  explicit output(std::FILE* stream = stdout, const std::atomic<bool>* stop = nullptr)
      : stream_(stream), stop_(stop), buffer_(new char[block + line_room]) {}
  void append(std::string_view text) {
    while (!text.empty()) {
      const std::size_t taken = std::min(text.size(), block - used_);
      std::memcpy(buffer_.get() + used_, text.data(), taken);
      used_ += taken;
      text.remove_prefix(taken);
      if (used_ >= block) flush_buffer();
    }
  }
  // Every line, "count i j\n" as printf's "%d %d %d\n" writes it, at a fraction of the cost of
  // converting three numbers (bfloat16 writes 23 million lines at the default bound):
  // counts rise by one from line to line, so the count's digits are carried over and incremented
  // in place, and a numerator's are kept while it repeats; only the denominator is converted
  // for every line. Each line is made in the buffer itself, and the held digits are copied
  // whole (a fixed length, so no call), the line's end overwriting what lies past them. Stops at
  // the first failed write.
  void lines(const collision::record_lines& records) {
    char count_text[count_room] = {};
    std::size_t count_length = 0;
    std::uint64_t count_held = 0;  // the count in count_text; 0 for none, as no line has it
    char numerator_text[numerator_room] = {};
    std::size_t numerator_length = 0;
    std::uint32_t numerator_held = 0;  // likewise
    for (const collision::record_line record : records) {
      if (error_ != 0) return;
      if (record.count != count_held) {
        count_length =
            static_cast<std::size_t>(std::to_chars(count_text, count_text + count_room, record.count).ptr - count_text);
        count_held = record.count;
      }
      if (record.numerator != numerator_held) {
        numerator_length = static_cast<std::size_t>(
            std::to_chars(numerator_text, numerator_text + numerator_room, record.numerator).ptr - numerator_text);
        numerator_held = record.numerator;
      }
      char* const text = buffer_.get() + used_;
      std::memcpy(text, count_text, count_room);
      std::size_t length = count_length;
      text[length++] = ' ';
      std::memcpy(text + length, numerator_text, numerator_room);
      length += numerator_length;
      text[length++] = ' ';
      length = static_cast<std::size_t>(std::to_chars(text + length, text + length + 10, record.denominator).ptr - text);
      text[length++] = '\n';
      used_ += length;
      if (used_ >= block) flush_buffer();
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
    if (error_ == 0 && std::fflush(stream_) != 0) error_ = errno != 0 ? errno : EIO;
    return error_;
  }

 private:
  static constexpr std::size_t block = 1 << 20;
  // The digits of a 64-bit count (20) and of a 32-bit numerator (10), and the room a line may
  // take past the block's end before it is written: the whole count copy, then at most
  // 20 + 1 + numerator_room + 10 + 1 bytes.
  static constexpr std::size_t count_room = 24;
  static constexpr std::size_t numerator_room = 12;
  static constexpr std::size_t line_room = std::max(count_room, 20 + 1 + numerator_room + 10 + 1);
  bool stopped() const noexcept { return stop_ != nullptr && stop_->load(std::memory_order_acquire); }
  // A write cut short by a signal goes on from where it stopped, unless the signal asked for a
  // stop: then error_ is EINTR.
  void flush_buffer() {
    std::size_t written = 0;
    bool flushed = used_ == 0;
    while (error_ == 0 && !flushed) {
      if (stopped()) {
        error_ = EINTR;
        break;
      }
      errno = 0;
      written += std::fwrite(buffer_.get() + written, 1, used_ - written, stream_);
      flushed = written == used_ && std::fflush(stream_) == 0;
      if (flushed) break;
      if (errno != EINTR) error_ = errno != 0 ? errno : EIO;
      std::clearerr(stream_);
    }
    used_ = 0;
  }
  std::FILE* stream_;
  const std::atomic<bool>* stop_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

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
  // No value holding 3 fractions, no line is printed: the one place that says why.
  const std::string no_lines =
      figures.highest_count >= 3
          ? std::string()
          : "no lines: no value holds 3 fractions at this bound in " + std::string(collision::info(options.format).name) +
                " (the first line comes with a count of 3)\n";
  return "format: " + std::string(collision::info(options.format).name) + "\n" +
         "rounding: " + std::string(collision::rounding_name(options.rounding)) + "\n" +
         "limit: " + std::to_string(options.limit) + "\n" +
         "pairs visited: " + std::to_string(figures.pairs_visited) + " of " +
         std::to_string(std::uint64_t{options.limit} * options.limit) + "\n" +
         "reduced fractions: " + std::to_string(figures.reduced_fractions) + "\n" +
         "distinct quotients: " + std::to_string(figures.distinct_quotients) + "\n" +
         "highest count: " + std::to_string(figures.highest_count) + "\n" +
         "quotient: " + collision::decimal_text(figures.quotient_key, options.format) + "\n" +
         "quotient (hex): " + hex + "\n" +
         "first fraction: " + fraction_text(figures.first_fraction) + "\n" +
         "last fraction: " + fraction_text(figures.last_fraction) + "\n" +
         "wall time: " + wall + "\n" + no_lines;
}

// Flushes what is left for standard output; on failure says so in one line and returns false.
// A write ended by a stop (`stop`, may be null) returns false without a line: the stop has its own.
bool write_standard_output(std::string_view program, output& out, const std::atomic<bool>* stop = nullptr) {
  if (const int error = out.finish(); error != 0) {
    if (stop == nullptr || !stop->load(std::memory_order_acquire)) {
      std::fprintf(stderr, "%s: cannot write standard output: %s\n", std::string(program).c_str(),
                   std::strerror(error));
    }
    return false;
  }
  return true;
}

// Writes the record lines into the --output file when there is one (`lines` is open), else on
// standard output; on failure says so in one line and returns false. The file is closed, not yet
// put in place.
// A stop asked for meanwhile ends the writing; then nothing is said here, and false returned.
bool write_record_lines(std::string_view program, const collision::record_lines& records, replaced_file& lines,
                        const std::atomic<bool>* stop) {
  if (!lines.is_open()) {
    output out(stdout, stop);
    out.lines(records);
    return write_standard_output(program, out, stop);
  }
  const std::string error = write_lines_file(records, lines, stop);
  if (error.empty()) return true;
  if (stop == nullptr || !stop->load(std::memory_order_acquire)) {
    std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(), error.c_str());
  }
  return false;
}

}  // namespace

std::string write_lines_file(const collision::record_lines& records, replaced_file& lines,
                             const std::atomic<bool>* stop) {
  // Blocks of a mebibyte gain nothing from stdio's buffer, which would cut each into three writes.
  std::setvbuf(lines.stream(), nullptr, _IONBF, 0);
  output out(lines.stream(), stop);
  out.lines(records);
  const int write_error = out.finish();
  std::string error = lines.close();
  if (write_error != 0) error = lines.cannot_write(write_error);
  return error;
}

std::string out_of_memory_line(const command_line& parsed, std::string_view what) {
  // What the library's line may already advise is said once, at the end.
  constexpr std::string_view advice = "; try fewer --threads";
  if (what.size() >= advice.size() && what.substr(what.size() - advice.size()) == advice) {
    what.remove_suffix(advice.size());
  }
  std::string line(what);
  const unsigned threads = parsed.options.threads != 0 ? parsed.options.threads : collision::usable_cpu_count();
  collision::memory_need need;
  collision::memory_allowance allowed;
  try {
    need = collision::run_memory_need(parsed.options, threads);
    // The limits themselves: the model's figures count the program and its threads.
    allowed = collision::memory_allowed(false);
  } catch (const std::exception&) {
    return line + ": try a smaller --limit, or allow the process more memory";
  }
  // 1. What the run needs, part by part (the model: collision/run_memory.hpp).
  line += "; at --limit " + std::to_string(parsed.options.limit) + " the run needs about " +
          collision::bytes_text(need.total()) + ": ";
  if (parsed.options.make_lines) {
    line += collision::bytes_text(need.record_table) + " for the record table (" +
            (need.lines_exact ? "" : "at least ") + std::to_string(need.record_lines) + " lines), " +
            collision::bytes_text(need.factor_table) + " for the factor table, ";
  }
  line += collision::bytes_text(need.program) + " for the program and its plan";
  if (need.census != 0) line += ", " + collision::bytes_text(need.census) + " for the census";
  line += ", " + collision::bytes_text(need.threads) + " for " + std::to_string(threads) + " thread" +
          (threads == 1 ? "" : "s") + " (stack and malloc arena)";
  line += "; this process may use " + collision::bytes_text(allowed.bytes) + " (" + allowed.source + ")";
  // 2. What would help: fewer threads only when the threads' share is what tips it, else the
  //    largest bound whose whole need fits.
  const std::uint64_t without_threads = need.total() - need.threads;
  const std::uint64_t per_thread = need.threads / threads;
  if (threads > 1 && without_threads + per_thread <= allowed.bytes) {
    const std::uint64_t fitting = (allowed.bytes - without_threads) / per_thread;
    if (fitting < threads) return line + ": try --threads " + std::to_string(fitting) + (fitting > 1 ? " or fewer" : "");
  }
  std::uint32_t largest = 0;
  try {
    largest = collision::largest_limit_within(parsed.options, threads, allowed.bytes, true);
  } catch (const std::exception&) {
  }
  if (largest != 0 && largest < parsed.options.limit) {
    return line + ": try --limit " + std::to_string(largest) + " (the largest that fits), or allow the process more memory";
  }
  if (threads > 1) return line + ": try fewer --threads, or allow the process more memory";
  return line + ": allow the process more memory";
}

std::string failure_line(const command_line& parsed, std::string_view what) {
  const bool memory = what.starts_with("out of memory") || what.starts_with("cannot start thread");
  return memory ? out_of_memory_line(parsed, what) : std::string(what);
}

sweep_attempt attempt_sweep(const command_line& parsed, const std::function<collision::sweep_result()>& sweep) {
  sweep_attempt attempt;
  try {
    attempt.result = sweep();
  } catch (const collision::checkpoint_refused& error) {
    attempt = {{}, exit_usage, error.what()};
  } catch (const std::bad_alloc&) {
    attempt = {{}, exit_failed, out_of_memory_line(parsed, "out of memory")};
  } catch (const collision::memory_refused& refused) {
    attempt = {{}, exit_failed, collision::memory_refused_line(refused, parsed.options.limit, "--limit")};
  } catch (const collision::sweep_failure& error) {
    attempt = {{}, exit_failed, failure_line(parsed, error.what())};
  } catch (const std::exception& error) {
    attempt = {{}, exit_failed, error.what()};
  }
  return attempt;
}

void warn_about_threads(std::string_view program, const command_line& parsed) {
  // Some threads more than CPUs cost little (and tests run 8 on two cores); far more only add
  // stacks, counters and switching: more than 64, and more than four a CPU.
  constexpr unsigned warn_above_threads = 64;
  constexpr unsigned warn_above_threads_per_cpu = 4;
  const unsigned cpus = collision::usable_cpu_count();
  if (parsed.options.threads <= std::max(warn_above_threads, warn_above_threads_per_cpu * cpus)) return;
  std::fprintf(stderr,
               "%s: warning: --threads %u is far above the %u CPU%s this process may use: the run is no faster, and "
               "takes more memory\n",
               std::string(program).c_str(), parsed.options.threads, cpus, cpus == 1 ? "" : "s");
}

void warn_about_census_cost(std::string_view program, const command_line& parsed) {
  // Only the census counted apart has this model; one from every pair visited costs the sweep's
  // time, which the README's table gives.
  const collision::sweep_options& options = parsed.options;
  if (!options.take_census || options.visit_every_pair) return;
  // Below this a census is no longer than a user waits for without asking.
  constexpr double warn_above_seconds = 10;
  const unsigned threads = std::min(options.threads != 0 ? options.threads : collision::usable_cpu_count(),
                                    collision::usable_cpu_count());
  const double cpu_seconds = collision::predicted_census_cpu_seconds(options.format, options.limit, options.rounding);
  const double seconds = cpu_seconds / std::max(1u, threads);
  if (seconds < warn_above_seconds) return;
  const std::string files = !parsed.histogram_path.empty() && !parsed.profile_path.empty() ? "--histogram and --profile"
                            : !parsed.histogram_path.empty()                              ? "--histogram"
                                                                                          : "--profile";
  // A run without record lines is its census: nothing to leave out.
  const std::string without = options.make_lines ? "; leave out " + files + " if it is not wanted" : "";
  std::fprintf(stderr, "%s: warning: the census of %s at --limit %u takes about %s of CPU time, at least %s on %u thread%s%s\n",
               std::string(program).c_str(), files.c_str(), options.limit, format_duration(cpu_seconds).c_str(),
               format_duration(seconds).c_str(), threads, threads == 1 ? "" : "s", without.c_str());
}

bool write_text(std::string_view program, std::string_view text) {
  output out;
  out.append(text);
  return write_standard_output(program, out);
}

std::string stopped_at_text(const collision::sweep_result& result) {
  char share[16];
  std::snprintf(share, sizeof share, "%.1f%%", 100 * result.share_done);
  // A run without record lines has no slices in its plan: all its work is the census's.
  if (result.slices == 0) return std::string(share) + " done (census only, " + format_duration(result.seconds) + " of counting)";
  return std::string(share) + " done (" + std::to_string(result.slices_finished) + " of " +
         std::to_string(result.slices) + " slices finished, " + format_duration(result.seconds) + " of sweeping)";
}

int report_run(std::string_view program, const command_line& parsed, const collision::sweep_result& result,
               replaced_file& lines, census_files& files, stop_signals& signals, std::string_view stop_reason) {
  const std::string name(program);
  const int signal_number = signals.signal_number();
  if (!result.complete) {
    // Stopped: the lines of an incomplete run are not the answer, so none is printed.
    const std::string saved = parsed.options.checkpoint_file.empty()
                                  ? "nothing saved (no --checkpoint)"
                                  : "state saved in " + parsed.options.checkpoint_file +
                                        "; the same command resumes it";
    const std::string why = signal_number != 0 ? "by " + signals.stop_name() : std::string(stop_reason);
    std::fprintf(stderr, "%s: stopped %s at %s; %s\n", name.c_str(), why.c_str(), stopped_at_text(result).c_str(),
                 saved.c_str());
    return signal_number != 0 ? 128 + signal_number : exit_failed;
  }

  // A stop asked for while the lines go out (a slow reader on a pipe can take minutes) ends the
  // run within moments, as during the sweep; the --output file is then left as it was.
  signals.interrupt_writes_of_this_thread();
  if (!write_record_lines(program, result.records, lines, signals.stop_flag())) {
    const int stopped_by = signals.signal_number();
    if (stopped_by == 0) return exit_failed;
    const std::string saved = parsed.options.checkpoint_file.empty()
                                  ? ""
                                  : "; the state saved in " + parsed.options.checkpoint_file +
                                        " is finished, and the same command writes them again without sweeping";
    std::fprintf(stderr, "%s: stopped by %s while writing the lines%s\n", name.c_str(),
                 signals.stop_name().c_str(), saved.c_str());
    return 128 + stopped_by;
  }
  std::string error;
  if (result.census) error = files.write(*result.census);
  // Last, so that a census file that fails leaves the old --output file too.
  if (error.empty()) error = lines.put_in_place();
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return exit_failed;
  }
  if (parsed.summary && result.figures) {
    // Standard error is where a failure would be told, so a failed summary can only show in the
    // exit status.
    const std::string summary = summary_text(parsed.options, *result.figures, result.seconds);
    if (std::fwrite(summary.data(), 1, summary.size(), stderr) != summary.size() || std::fflush(stderr) != 0) {
      return exit_failed;
    }
  }
  if (!result.checkpoint_failure.empty()) {
    std::fprintf(stderr, "%s: the lines are complete, but the last save failed: %s\n", name.c_str(),
                 result.checkpoint_failure.c_str());
    return exit_failed;
  }
  return 0;
}

}  // namespace collision_app
