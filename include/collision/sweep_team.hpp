// Several processes sharing one sweep: the hooks through which each takes the slices dealt to it
// and exchanges its table of earliest pairs. The library knows no transport; a team over MPI
// (collision_sweep_mpi) implements them.
//
// Every member calls run_sweep with the same options and its own team. Each has the same slices
// (the plan depends on the bound, the format, slice_cells and --every-pair only) and sweeps those
// dealt to it. Members on one machine may share memory (machine_share): then one of them plans
// for all, and they keep one copy of the factors, the plan and the table of earliest pairs, in
// which each sees the others' entries at once.
// One member, the lead, reads and writes the checkpoint file, learns of every slice finished
// anywhere, and alone returns a complete result; the others return an incomplete one.
//
// The records stay exact whatever the timing: a member that has not yet seen the others' entries
// only prunes less, and the lead's table ends as the minimum over every member's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace collision {

// An entry of the table of earliest pairs as members exchange it: (i << 32) | j, which orders
// pairs as the walk meets them, so that the earliest of several entries is their minimum.
inline constexpr std::uint64_t no_pair = UINT64_MAX;  // no pair known for this count

// One entry of a table of earliest pairs: the earliest pair known at which some value's count
// reaches `count`.
struct table_change {
  std::uint64_t count;
  std::uint64_t code;
};

// A slice one member swept to the end: what the lead needs to count it finished, and in a run
// that visits every pair, its figures.
struct finished_slice {
  std::uint64_t slice;  // its index in the plan
  std::uint64_t work;   // as progress weighs it
  std::uint64_t pairs_visited;
  std::uint64_t reduced_fractions;
  std::uint64_t distinct_quotients;
};

// How the lead's start went: every member throws its failure. Only the lead's start can fail (it
// alone reads and writes the checkpoint file), and so the others need not wait for each other.
struct team_start {
  enum class failure { none, checkpoint_refused, sweep_failure };
  failure kind = failure::none;
  std::string message;
};

// What a member's sweep offers its team at each turn; valid during the call only.
class team_desk {
 public:
  // Slices dealt to this member that no thread has taken yet, and the threads that take them.
  // Members that share a machine's memory share one queue: only one of them deals to it.
  virtual std::size_t queued() const = 0;
  virtual unsigned threads() const = 0;
  // Gives this member's threads these slices (plan indices), after those already queued.
  virtual void deal(std::span<const std::uint64_t> slices) = 0;
  // No slice will be dealt any more: threads end once the queue is empty.
  virtual void close_deal() = 0;
  // Whether the deal is closed: by this member, or by the one that deals to the queue it shares
  // with the others on its machine.
  virtual bool deal_closed() const = 0;
  // The lead's slices still to sweep, in plan order: those its checkpoint file did not mark
  // finished. Empty at the other members.
  virtual std::vector<std::uint64_t> slices_to_deal() const = 0;
  // The slices this member's threads finished since the last call, oldest first. Each one's
  // offers were in this member's table before it was listed here. When the run takes a census,
  // `census` gets the bytes of this member's census of every slice it has listed so far, this
  // call's included, taken at the same moment as the list.
  virtual std::vector<finished_slice> take_finished(std::vector<std::uint8_t>* census) = 0;
  virtual bool takes_census() const = 0;
  // Lead only: counts a slice another member finished. Its offers must already be merged into
  // this member's table (merge_table_changes), so that a checkpoint that marks it holds them.
  virtual void accept_finished(const finished_slice& slice) = 0;
  // Lead only, in a census run: the census bytes that `member` sent with the last slices it
  // listed that were accepted, in the same turn as those slices. Throws std::invalid_argument for
  // bytes that are not a census of this run.
  virtual void accept_census(std::size_t member, std::span<const std::uint8_t> census) = 0;
  // The entries this member's own threads lowered since the last call, counts descending (so
  // that they keep the table's ordering: see record_table.hpp), about `most` of them, those of
  // the lowest counts (the rest wait for the next call, all above these); or with `every_entry`
  // every entry it holds, as for the first exchange after a resume. Appended to `changes`.
  // Returns whether none were left: then every entry lowered before the call is taken, now or
  // before.
  virtual bool take_table_changes(bool every_entry, std::uint64_t most, std::vector<table_change>& changes) = 0;
  virtual std::uint64_t highest_count() const = 0;
  // Lowers this member's entries to those given (counts ascending, as the slices offer them),
  // which another member found: they are not taken as changes of this member's own.
  virtual void merge_table_changes(std::span<const table_change> changes) = 0;
  // What sweeping this slice would cost now, in estimated pairs: those of the rows the table
  // still requires of it (every row when every pair is visited). It only falls as the table fills.
  virtual double slice_cost(std::uint64_t slice) = 0;
  // Lead only: writes the checkpoint file now, when the run keeps one, as the periodic saves do
  // (with what the lead accepted so far); returns what failed, or nothing.
  virtual std::string save_checkpoint() = 0;
  // Whether this member is stopping: a stop was asked of it, or something failed here.
  virtual bool stopping() const = 0;
  // Stops this member's threads, as when a stop is asked of it.
  virtual void stop() = 0;
  // Whether every thread of this member has ended.
  virtual bool threads_done() const = 0;
};

// Memory that a team's members on one machine map alike.
struct shared_block {
  std::span<std::byte> bytes;  // zeroed when made
  // Makes bytes [offset, offset + size) safe to write, from any thread, for every member: false
  // when the machine has no memory left for them (writing unreserved bytes of a block may end
  // the process).
  std::function<bool(std::size_t offset, std::size_t size)> reserve;
  std::shared_ptr<void> keep;  // the block stays mapped while a copy of this lives
};

// What the members of a team on one machine share. One member, the maker, plans the run with
// the threads of all of them (which wait meanwhile), then makes blocks and fills them: the plan,
// the factors, the table. publish() hands the maker's blocks to every member on the machine.
class machine_share {
 public:
  virtual ~machine_share() = default;
  virtual bool maker() const noexcept = 0;
  // The threads of every member on this machine.
  virtual unsigned planning_threads() const noexcept = 0;
  // Whether some member of the team runs on another machine, with a table of its own.
  virtual bool members_elsewhere() const noexcept = 0;
  // The maker only: a new block of `bytes`, none of them reserved yet (std::bad_alloc when it
  // cannot be had).
  virtual shared_block make_block(std::size_t bytes) = 0;
  // Every member on the machine, together, once: the blocks the maker made, in that order, the
  // same bytes at each member; `complete` says at the maker whether it made every block it
  // needs. Empty when it did not: then each member plans alone, and none shares a table.
  virtual std::vector<shared_block> publish(bool complete) = 0;
};

class sweep_team {
 public:
  virtual ~sweep_team() = default;
  // What this member shares with the others on its machine, or null: it shares nothing.
  virtual machine_share* machine() noexcept { return nullptr; }
  // Whether this member is the team's only one: then no other table needs its entries.
  virtual bool alone() const noexcept { return false; }
  // Whether this member is the lead.
  virtual bool lead() const noexcept = 0;
  // Called once at every member, after planning (and at the lead, reading the checkpoint file)
  // and before any slice is swept, with this member's failure so far (none but at the lead);
  // returns the team's verdict, the lead's.
  virtual team_start start(const team_start& here) = 0;
  // Called on the thread that called run_sweep, from the start until it returns true: the run is
  // over at every member (each one's threads have ended, and the lead has accepted every slice
  // finished anywhere). The next call comes within turn_interval() of this one's end, or at once
  // when this member's threads end.
  virtual bool turn(team_desk& desk) = 0;
  virtual std::chrono::microseconds turn_interval() const noexcept { return std::chrono::microseconds(1000); }

  // The census counted apart from the walk (once the sweep is over at every member, or without
  // one) is shared among the members: this member counts the share of it dealt to member
  // `census_share().first` of `census_share().second` (the dealing depends on the plan of the
  // census alone, so every member deals alike), then every member calls gather_census once with
  // the bytes of its share's tally (empty when it stopped or failed first); at the lead it returns
  // every member's bytes, in member order, and elsewhere nothing. The default is a team of one.
  virtual std::pair<std::size_t, std::size_t> census_share() const noexcept { return {0, 1}; }
  virtual std::vector<std::vector<std::uint8_t>> gather_census(std::vector<std::uint8_t> bytes) {
    std::vector<std::vector<std::uint8_t>> all;
    all.push_back(std::move(bytes));
    return all;
  }
};

}  // namespace collision
