// collision_sweep: parses the options, runs the sweep, prints the record lines, a summary, progress.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "census_files.hpp"
#include "collision/sweep.hpp"
#include "command_line.hpp"
#include "replaced_file.hpp"
#include "run_files.hpp"
#include "run_report.hpp"
#include "run_watch.hpp"
#include "value_text.hpp"

namespace {
// Built from a literal, so data() ends in a null byte and can be passed to the %s conversions
// below.
constexpr std::string_view program = "collision_sweep";
}

int main(int argc, char** argv) {
  using namespace collision_app;
  command_line parsed;
  try {
    parsed = parse_command_line(argc, argv, program);
  } catch (const usage_error& error) {
    std::fprintf(stderr, "%s: %s\n", program.data(), error.what());
    return exit_usage;
  }
  // Must come before any use of the options: for --help, --version and --list-formats the parser
  // returns before its cross-option checks, so the default bound is not yet settled.
  if (parsed.information) return write_text(program, *parsed.information) ? 0 : exit_failed;
  // Set only with --value, which the parser refuses beside the file, thread and progress options;
  // this path therefore returns before any run file is prepared.
  if (parsed.value_key) {
    const collision::value_fractions share =
        collision::fractions_on_value(parsed.options.format, parsed.options.limit, *parsed.value_key, parsed.options.rounding);
    return write_text(program, value_lines(share, parsed.options)) ? 0 : exit_failed;
  }

  held_run_files held;
  if (const int status = prepare_run_files(program, parsed, held); status != 0) return status;
  warn_about_threads(program, parsed);
  warn_about_census_cost(program, parsed);
  // Before any other thread starts, so that every thread inherits the blocked signals.
  stop_signals signals;
  collision::sweep_progress progress;
  // Lives outside the lambda because the meter is gone when the lambda returns. If the meter last
  // showed 0.42 and the result says 0.40, the report gets 0.42.
  double highest_share_shown = 0;
  sweep_attempt attempt = attempt_sweep(parsed, [&] {
    std::optional<progress_meter> shown;
    // Being local to the lambda, the meter is destroyed once the sweep returns or throws, before
    // main prints a failure or the report.
    if (parsed.progress) shown.emplace(progress, program, &highest_share_shown);
    return collision::run_sweep(parsed.options, parsed.progress ? &progress : nullptr, signals.stop_flag());
  });
  if (attempt.status != 0) {
    std::fprintf(stderr, "%s: %s\n", program.data(), attempt.failure.c_str());
    return attempt.status;
  }
  // The stop message gives no less than the meter showed last.
  attempt.result.share_done = std::max(attempt.result.share_done, highest_share_shown);
  return report_run(program, parsed, attempt.result, held.lines, held.census, signals);
}
