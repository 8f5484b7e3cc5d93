// Writing what a run tells: the record lines in large blocks, the census files, the summary, the
// stop message, and the exit status that goes with them.
#include "run_report.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "run_watch.hpp"

namespace collision_app {
namespace {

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

// Flushes what is left for standard output; on failure says so in one line and returns false.
bool write_standard_output(std::string_view program, output& out) {
  if (const int error = out.finish(); error != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", std::string(program).c_str(), std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace

bool write_text(std::string_view program, std::string_view text) {
  output out;
  out.append(text);
  return write_standard_output(program, out);
}

int report_run(std::string_view program, const command_line& parsed, const collision::sweep_result& result,
               census_files& files, int signal_number, std::string_view stop_reason) {
  const std::string name(program);
  if (!result.complete) {
    // Stopped: the lines of an incomplete run are not the answer, so none is printed.
    char share[16];
    std::snprintf(share, sizeof share, "%.1f%%", 100 * result.share_done);
    const std::string saved = parsed.options.checkpoint_file.empty()
                                  ? "nothing saved (no --checkpoint)"
                                  : "state saved in " + parsed.options.checkpoint_file +
                                        "; the same command resumes it";
    const std::string why = signal_number != 0 ? "by " + signal_name(signal_number) : std::string(stop_reason);
    std::fprintf(stderr, "%s: stopped %s at %s done (%zu of %zu slices finished, %s of sweeping); %s\n", name.c_str(),
                 why.c_str(), share, result.slices_finished, result.slices, format_duration(result.seconds).c_str(),
                 saved.c_str());
    return signal_number != 0 ? 128 + signal_number : exit_failed;
  }

  output out;
  out.lines(result.records);
  if (!write_standard_output(program, out)) return exit_failed;
  if (result.census) {
    if (const std::string error = files.write(*result.census, parsed.options.format, parsed.options.limit);
        !error.empty()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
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

}  // namespace collision_app
