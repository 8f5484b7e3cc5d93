// Table changes as the rounds send them (runs of counts), and their merge into earliest entries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "collision/sweep_team.hpp"

namespace collision_mpi {

// Replaces `words` with `changes` (counts strictly ascending) as runs of consecutive counts:
// [first count, length, the codes of the run...] for each run.
void encode_runs(std::span<const collision::table_change> changes, std::vector<std::uint64_t>& words);

// Replaces `changes` with the runs in `words`; std::runtime_error when a run is cut short or
// empty.
void decode_runs(std::span<const std::uint64_t> words, std::vector<collision::table_change>& changes);

// Replaces `merged` with the earliest entry (the least code) of every count in `a` or `b`, counts
// ascending; both ascending, neither aliasing `merged`.
void merge_earliest(std::span<const collision::table_change> a, std::span<const collision::table_change> b,
                    std::vector<collision::table_change>& merged);

}  // namespace collision_mpi
