// The run's checkpoint file, read at the start and saved while the threads run and at the end.
#include "run/checkpointer.hpp"

#include <new>

#include "checked/checked.hpp"
#include "run/census_phase.hpp"

namespace collision::detail {

namespace {

// Ties a run, or a census alone, to its checkpoint file. Each constructor fixes an identity from
// the run's shape, plan and any census pieces kept, and both reading and writing pass that same
// identity. read() belongs before the first save(), because it recovers the time of earlier runs,
// which later saves add to their own.
checkpoint_identity with_pieces(checkpoint_identity identity, const census_phase* census) {
  if (census != nullptr) {
    identity.census_pieces = census->pieces().pieces().size();
    identity.piece_hash = piece_hash(census->pieces().pieces());
  }
  return identity;
}

}  // namespace

// A census shared in a team leaves census_ null, so neither the identity nor a save mentions its
// pieces. identity_ is built from census_, which must stay declared before it.
checkpointer::checkpointer(sweep_run& run, clock::time_point started, const census_phase* census)
    : run_(&run),
      options_(run.options),
      census_(census != nullptr && census->keeps_pieces() ? census : nullptr),
      identity_(with_pieces({run.shape, run.census.has_value(), plan_hash(run.slices), run.slices.size()}, census_)),
      started_(started),
      keeps_state_(!run.options.checkpoint_file.empty() && run.lead) {}

checkpointer::checkpointer(const sweep_options& options, const run_shape& shape, const census_phase& census,
                           clock::time_point started)
    : run_(nullptr),
      options_(options),
      census_(&census),
      identity_(with_pieces({shape, false, plan_hash({}), 0, false}, &census)),
      started_(started),
      keeps_state_(!options.checkpoint_file.empty()) {
  COLLISION_ASSERT(!keeps_state_ || census.keeps_pieces());
  // Made only when a file is kept, so read() and save() require keeps_state() here: they
  // dereference this table.
  if (keeps_state_) no_records_.emplace(1);
}

std::optional<checkpoint_progress> checkpointer::read() {
  std::optional<checkpoint_progress> state;
  try {
    state = read_checkpoint(options_.checkpoint_file, identity_, run_ != nullptr ? *run_->records : *no_records_);
  } catch (const std::bad_alloc&) {
    throw sweep_failure("out of memory for the record table, reading " + options_.checkpoint_file);
  }
  if (state) seconds_before_ = state->seconds;
  return state;
}

// A snapshot reads the marks of finished slices before the table (inside write_checkpoint):
// every offer a slice made before its mark is then in the file.
void checkpointer::save() {
  checkpoint_progress state = run_ != nullptr ? run_->snapshot() : checkpoint_progress{};
  if (census_ != nullptr) {
    const census_marks& marks = census_->marks();
    // One lock covers both copies, so no change made under it falls between marks and tally. It is
    // released before the file is written.
    const std::lock_guard<std::mutex> lock(marks.lock);
    state.pieces_counted = marks.counted;
    state.piece_census = marks.tally;
  }
  state.seconds = seconds_now();
  write_checkpoint(options_.checkpoint_file, identity_, state, run_ != nullptr ? *run_->records : *no_records_);
}

std::string checkpointer::save_or_explain() {
  try {
    save();
    return {};
  } catch (const sweep_failure& error) {
    return error.what();
  } catch (const std::bad_alloc&) {
    return "out of memory for writing the checkpoint " + options_.checkpoint_file;
  }
}

// With 40 seconds read from the file and 5 since started_, this gives 45.
double checkpointer::seconds_now() const {
  return seconds_before_ + std::chrono::duration<double>(clock::now() - started_).count();
}

}  // namespace collision::detail
