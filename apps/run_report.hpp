// What a finished or stopped run tells: the record lines on standard output or in the --output
// file, the census files, the summary and the stop message on standard error, and the exit status.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "census_files.hpp"
#include "collision/sweep.hpp"
#include "command_line.hpp"
#include "replaced_file.hpp"
#include "run_watch.hpp"

namespace collision_app {

// How far a stopped run got, as its stop line says it: "9.7% done (59602 of 213693 slices
// finished, 2.4 s of sweeping)", or for a run of the census alone "9.7% done (census only,
// 1.7 s of counting)".
std::string stopped_at_text(const collision::sweep_result& result);

// Writes what `result` has to say, as `program`, and returns the exit status: 0, or exit_failed
// when a write fails. The record lines go into `lines` when it is open (then put in place after
// the census files), else on standard output. An incomplete result gets one line on standard error instead: stopped by
// the signal `signals` took (the status is then 128 + it), or, when there was none, for
// `stop_reason` (exit_failed). A signal that comes while the lines are written stops the writing
// within moments, with one line and 128 + the signal; a --output file is then left as it was.
int report_run(std::string_view program, const command_line& parsed, const collision::sweep_result& result,
               replaced_file& lines, census_files& files, stop_signals& signals, std::string_view stop_reason = {});

// Writes the record lines into `lines`, which is open, and closes it (it is not yet put in place).
// Returns an empty string, or the line that says why the file could not be written. Once `stop`
// (may be null) is true, the writing ends with the line of an interrupted write.
std::string write_lines_file(const collision::record_lines& records, replaced_file& lines,
                             const std::atomic<bool>* stop = nullptr);

// The line for a run that ran out of memory (`what`: the sweep's line, or "out of memory"): what
// the run needs, as estimated from its bound, format and threads, and what to try.
std::string out_of_memory_line(const command_line& parsed, std::string_view what);

// The line for a run that failed with `what` (a sweep_failure's line): out_of_memory_line's when
// memory or a thread's start failed, else `what` itself.
std::string failure_line(const command_line& parsed, std::string_view what);

// A run's sweep as the programs make it: its result, or the exit status and the line (without
// the program's name) of what it threw.
struct sweep_attempt {
  collision::sweep_result result;
  int status = 0;  // 0, exit_usage (a checkpoint file refused) or exit_failed (anything else)
  std::string failure;
};

// Calls `sweep` (which runs the sweep) and catches what it throws: a refused checkpoint file
// (its own line), no memory (out_of_memory_line), a sweep_failure (failure_line), or any other
// std::exception (its own line).
sweep_attempt attempt_sweep(const command_line& parsed, const std::function<collision::sweep_result()>& sweep);

// One line of warning on standard error when --threads is far above the CPUs this process may
// use: the run goes on, slower and larger than with fewer threads.
void warn_about_threads(std::string_view program, const command_line& parsed);

// One line of warning on standard error, before the run, when the census counted apart
// (--histogram or --profile without --every-pair) is predicted to take 10 s or more on the
// threads it will use (collision::predicted_census_cpu_seconds): how long, and how to do without.
void warn_about_census_cost(std::string_view program, const command_line& parsed);

// Writes text to standard output; on failure says so in one line and returns false.
bool write_text(std::string_view program, std::string_view text);

}  // namespace collision_app
