// The run's checkpoint file, read at the start and saved while the threads run and at the end.
#include "run/checkpointer.hpp"

#include <new>

namespace collision::detail {

checkpointer::checkpointer(sweep_run& run, clock::time_point started)
    : run_(run),
      identity_{run.shape, run.census.has_value(), plan_hash(run.slices), run.slices.size()},
      started_(started),
      keeps_state_(!run.options.checkpoint_file.empty() && run.lead) {}

std::optional<checkpoint_progress> checkpointer::read() {
  std::optional<checkpoint_progress> state;
  try {
    state = read_checkpoint(run_.options.checkpoint_file, identity_, *run_.records);
  } catch (const std::bad_alloc&) {
    throw sweep_failure("out of memory for the record table, reading " + run_.options.checkpoint_file);
  }
  if (state) seconds_before_ = state->seconds;
  return state;
}

// A snapshot reads the marks of finished slices before the table (inside write_checkpoint):
// every offer a slice made before its mark is then in the file.
void checkpointer::save() {
  checkpoint_progress state = run_.snapshot();
  state.seconds = seconds_now();
  write_checkpoint(run_.options.checkpoint_file, identity_, state, *run_.records);
}

std::string checkpointer::save_or_explain() {
  try {
    save();
    return {};
  } catch (const sweep_failure& error) {
    return error.what();
  } catch (const std::bad_alloc&) {
    return "out of memory for writing the checkpoint " + run_.options.checkpoint_file;
  }
}

double checkpointer::seconds_now() const {
  return seconds_before_ + std::chrono::duration<double>(clock::now() - started_).count();
}

}  // namespace collision::detail
