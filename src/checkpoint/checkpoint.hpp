// The checkpoint file of a run: what identifies the run, which slices have finished, their
// figures and census, and the table of earliest pairs, written atomically and read back only if
// intact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "census/census_tally.hpp"
#include "census/lattice_census.hpp"
#include "collision/number_format.hpp"
#include "formats/run_shape.hpp"
#include "plan/planned_slice.hpp"
#include "plan/slice_outcome.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

// What a run must share with the file for the file to be resumed. Every-pair and pruned runs do
// not share files: a pruned slice finishes without the figures an every-pair run needs; nor do
// runs with and without a census, whose file lacks the census of its finished slices.
struct checkpoint_identity {
  run_shape shape;  // its format, its bound, and whether it prunes
  bool census;      // only for a run that does not prune
  std::uint64_t plan_hash;  // of every slice's key range, in plan order
  std::uint64_t slices;     // 0 for a run without record lines: it sweeps nothing
  bool lines = true;        // false for a run that makes only its census (its file holds no sweep)
  // For a run whose census is counted apart (a pruned run that takes one, or one without lines):
  // its pieces and piece_hash of them; 0 for other runs.
  std::uint64_t census_pieces = 0;
  std::uint64_t piece_hash = 0;
};

// A hash of every slice's first and last key, in plan order.
std::uint64_t plan_hash(const std::vector<planned_slice>& plan) noexcept;

// A hash of every piece's first and last key, in their order. The pieces depend on the run's
// format, rounding and bound alone, never on its threads.
std::uint64_t piece_hash(const std::vector<census_piece>& pieces) noexcept;

// The state besides the table of earliest pairs.
struct checkpoint_progress {
  std::vector<std::uint8_t> finished;  // per slice of the plan: 1 once swept to the end
  std::vector<std::uint64_t> work;     // per slice: the work of a finished one, as progress counts it
  std::vector<slice_outcome> outcomes;  // per slice, for every-pair runs (else empty); only those
                                       // of finished slices are kept
  std::optional<census_tally> census;  // for census runs: that of the finished slices, all of them
  double seconds = 0;                  // time spent sweeping, over every run so far
  // For a run whose census is counted apart: per piece, 1 once counted, and the tally of exactly
  // those pieces (census_marks). Empty and nullopt when the file holds none of it (another run
  // kind wrote it, or the run takes no such census): the census is then counted from its start.
  std::vector<std::uint8_t> pieces_counted;
  std::optional<census_tally> piece_census;
};

// Reads the file at `path` into `records` (empty, sized for the run) and returns the rest of its
// state; nullopt when there is no file there. Throws checkpoint_refused, saying why and what the
// user can do (on one line), for a file that is not an intact checkpoint of this run, and
// std::bad_alloc when the table does not fit. The file is only read.
std::optional<checkpoint_progress> read_checkpoint(const std::string& path, const checkpoint_identity& expected,
                                                   record_table& records);

// Replaces the file at `path` with this state, atomically: a temporary file beside it, written
// and flushed to the disk, renamed over it, then the directory flushed. Throws sweep_failure,
// saying why, when any step fails; the file there before is then left as it was. The temporary
// file has a name of its own (`path`.partial-XXXXXX, made by mkostemp), so no link or file that
// someone else put beside `path` is followed or truncated; a process killed while writing leaves
// it behind (the programs remove those, apps/run_files.cpp).
//
// `progress` must have been read before this call and the table during it: an entry offered by
// a slice before it finished is then in the table written, and every entry is a real pair. Its
// census, when identity.census, must be that of exactly the slices it marks finished (see
// run_census::snapshot).
void write_checkpoint(const std::string& path, const checkpoint_identity& identity,
                      const checkpoint_progress& progress, const record_table& records);

}  // namespace collision::detail
