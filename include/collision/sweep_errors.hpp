// The errors of a sweep that its callers tell apart: a run that cannot complete, and a checkpoint
// file that cannot be resumed.
#pragma once

#include <stdexcept>

namespace collision {

// The run cannot complete: memory ran out, a thread could not be started, or the checkpoint file
// could not be written. what() is one line that says which.
struct sweep_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The checkpoint file exists but cannot be resumed: another run's, truncated, corrupt, of an
// unknown layout, or not a checkpoint at all. The file is left as it was; what() says why, and
// ends with what the user can do (the options of the run that wrote it, another --checkpoint...).
struct checkpoint_refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace collision
