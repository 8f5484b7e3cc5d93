// collision_sweep_mpi: collision_sweep over the ranks of an MPI job; rank 0 alone writes.
#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "census_files.hpp"
#include "collision/sweep.hpp"
#include "command_line.hpp"
#include "mpi_team.hpp"
#include "replaced_file.hpp"
#include "run_files.hpp"
#include "run_report.hpp"
#include "run_watch.hpp"
#include "sleeping_wait.hpp"
#include "team_figures.hpp"
#include "value_text.hpp"

namespace {

constexpr std::string_view program = "collision_sweep_mpi";

// For bench/mpi_scaling.sh, which times MPI's own start and end in each run and takes them from
// the run's time: the wall clock (seconds since the epoch, as a launcher's clock reads it) when
// MPI_Init returned here.
double init_ended_at = 0;

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The terminal where rank 0's --progress shows: its standard error's own, when that is one; else,
// when standard error is a pipe to the launcher on this machine (mpirun, whose child rank 0 is on
// mpirun's own machine), the terminal of the launcher's standard error, opened to be told apart:
// mpirun passes on carriage returns and partial lines as they come, so the line rewritten in place
// shows as it does without MPI. -1 when neither is a terminal, or the launcher is on another
// machine (its daemon's standard error is no terminal): a line every ten seconds, as into a log.
// The descriptor stays open for the run.
int progress_terminal() {
  if (const int own = collision_app::terminal_of_standard_error(); own >= 0) return own;
  const std::string launchers = "/proc/" + std::to_string(getppid()) + "/fd/2";
  struct stat status {};
  // Only a device is opened: a FIFO or a socket there is no terminal, and opening one could block.
  if (stat(launchers.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return -1;
  const int descriptor = open(launchers.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return -1;
  if (isatty(descriptor) == 1) return descriptor;
  close(descriptor);
  return -1;
}

// Every rank ends here, together, so that none leaves while rank 0 still writes: the launcher
// ends the job when any rank exits with a failure. The team's ranks on rank 0's machine sleep
// until it arrives. The barrier is a reduction that brings rank 0 the latest rank's end of
// MPI_Init, which it tells with COLLISION_SWEEP_MPI_FIGURES in its environment.
int finish(int status, collision_mpi::mpi_team* team = nullptr, collision_app::held_run_files* held = nullptr) {
  // Rank 0's lock and temporary files go before MPI ends, not by destructors after it: once
  // mpirun passes a stop on to the ranks, MPI_Finalize waits for a launcher that kills them soon
  // after instead, and nothing after it would run.
  if (held != nullptr) held->let_go();
  double last_init_ended_at = 0;
  MPI_Request request;
  MPI_Iallreduce(&init_ended_at, &last_init_ended_at, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD, &request);
  if (team != nullptr) {
    team->wait_for_maker(request);
  } else {
    collision_mpi::wait_sleeping(request);
  }
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const double finalize_began_at = wall_clock_now();
  MPI_Finalize();
  if (rank == 0 && std::getenv("COLLISION_SWEEP_MPI_FIGURES") != nullptr) {
    std::fprintf(stderr, "mpi clock: last init ended at %.6f, finalize began at %.6f, finalize ended at %.6f\n",
                 last_init_ended_at, finalize_began_at, wall_clock_now());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace collision_app;
  // Before MPI starts threads of its own, so that none of them can take SIGINT or SIGTERM.
  stop_signals signals;
#ifdef OPEN_MPI
  // Open MPI's mpirun answers SIGINT, SIGTERM and SIGHUP alike: SIGCONT to every rank, then
  // SIGTERM, then SIGKILL (odls_base_sigkill_timeout seconds apart), and it exits with 1 whatever
  // the ranks return. Which of the three the user sent never reaches them. Only a process that
  // mpirun started (it sets OMPI_COMM_WORLD_SIZE) has mpirun, or its daemon, for a parent; one
  // started alone may be stopped by the shell that started it.
  if (std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr) {
    signals.name_relayed_signal(SIGTERM, "mpirun (sent for a SIGINT, SIGTERM or SIGHUP alike)");
  }
#endif
  // Open MPI spins in a blocking call unless a machine has more ranks than cores. Here a rank's
  // blocking calls (the start's collectives, a busy round's merge) wait beside its own sweeping
  // threads, or beside its machine's other ranks in the same call, a core each: spinning would
  // keep the very rank they wait for, or the launcher's threads, off the CPU. The user's own
  // setting stands; other MPIs ignore the variable.
  ::setenv("OMPI_MCA_mpi_yield_when_idle", "1", 0);
  int provided = 0;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    std::fprintf(stderr, "%s: MPI could not start\n", program.data());
    return exit_failed;
  }
  init_ended_at = wall_clock_now();
  int rank = 0;
  int rank_count = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &rank_count);
  const bool writer = rank == 0;
  if (provided < MPI_THREAD_FUNNELED) {
    if (writer) std::fprintf(stderr, "%s: this MPI cannot be used from a program with threads\n", program.data());
    return finish(exit_failed);
  }

  // Every rank parses the same command line and so comes to the same verdict; rank 0 tells it.
  command_line parsed;
  try {
    parsed = parse_command_line(argc, argv, program);
  } catch (const usage_error& error) {
    if (writer) std::fprintf(stderr, "%s: %s\n", program.data(), error.what());
    return finish(exit_usage);
  }
  // A team keeps no census pieces in its checkpoint, and a run without lines has nothing else.
  if (parsed.no_lines && !parsed.options.checkpoint_file.empty()) {
    if (writer) {
      std::fprintf(stderr, "%s: --no-lines keeps no checkpoint here (a stopped census is counted again), so it takes "
                   "no --checkpoint\n", program.data());
    }
    return finish(exit_usage);
  }
  if (parsed.information) {
    const bool written = !writer || write_text(program, *parsed.information);
    return finish(written ? 0 : exit_failed);
  }
  // One value's answer takes milliseconds: rank 0 gives it alone.
  if (parsed.value_key) {
    const bool written =
        !writer || write_text(program, value_lines(collision::fractions_on_value(parsed.options.format, parsed.options.limit,
                                                                                  *parsed.value_key, parsed.options.rounding),
                                                   parsed.options));
    return finish(written ? 0 : exit_failed);
  }
  if (writer) warn_about_threads(program, parsed);
  // Rank 0 locks the checkpoint and writes the --output and census files; all ranks hear whether
  // it could.
  held_run_files held;
  int files_status = writer ? prepare_run_files(program, parsed, held) : 0;
  MPI_Bcast(&files_status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (files_status != 0) return finish(files_status, nullptr, &held);
  if (parsed.options.threads == 0) parsed.options.threads = collision_mpi::default_threads(MPI_COMM_WORLD);
  // Only rank 0 keeps the checkpoint file; the others must not read one.
  collision_mpi::mpi_team team(MPI_COMM_WORLD, parsed.options.threads);

  collision::sweep_progress progress;
  double highest_share_shown = 0;
  sweep_attempt attempt = attempt_sweep(parsed, [&] {
    std::optional<progress_meter> shown;
    if (writer && parsed.progress) shown.emplace(progress, program, &highest_share_shown, progress_terminal());
    return collision::run_sweep(parsed.options, writer && parsed.progress ? &progress : nullptr, signals.stop_flag(),
                                &team);
  });
  const int status = attempt.status;
  if (status != 0) {
    // A failure the whole team agreed on (at the start) is told once; one of a single rank, by it.
    if (writer || status != exit_usage) {
      std::fprintf(stderr, "%s: %s%s\n", program.data(),
                   writer ? "" : ("rank " + std::to_string(rank) + ": ").c_str(), attempt.failure.c_str());
    }
    // A failure before the start (planning out of memory, say) is this rank's alone: the others
    // wait for it in the start's collectives and would never hear of it. The job ends, as when
    // a rank dies.
    if (!team.started()) {
      std::fflush(stderr);
      held.let_go();  // as in finish: nothing runs after MPI_Abort
      MPI_Abort(MPI_COMM_WORLD, status);
    }
    return finish(status, &team, &held);
  }
  if (std::getenv("COLLISION_SWEEP_MPI_FIGURES") != nullptr) collision_mpi::print_team_figures(team.seen(), rank, rank_count);
  if (!writer) return finish(0, &team);
  // The stop message gives no less than the meter showed last.
  attempt.result.share_done = std::max(attempt.result.share_done, highest_share_shown);
  return finish(report_run(program, parsed, attempt.result, held.lines, held.census, signals,
                           "because another process of the run stopped"),
                &team, &held);
}
