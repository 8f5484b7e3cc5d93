#!/usr/bin/env bash
# A storm of kills: one long run stopped again and again at random moments, each time resumed by
# the same command at a random --threads, until it finishes; its lines must hash to the published
# SHA-256 (docs/results/binary32-16777216.md).
#
# Usage: bench/storm_of_kills.sh [plain|census|mpi] [INTERRUPTIONS] [SEED]
#   plain (default): collision_sweep --limit 16777216 --checkpoint F --checkpoint-every 1, its lines
#     on standard output; interruptions by SIGKILL, SIGINT, SIGTERM and SIGHUP at a random moment
#     0.3 to 3 s after the start, and one in three a SIGKILL aimed at a save: sent 0 to 40 ms after
#     a temporary file of the checkpoint appears.
#   census: the same with --histogram and --profile, the census counted apart after the sweep;
#     one interruption in three comes 5 to 40 s after the start, so that some land in the census.
#     Its files must be byte for byte those of a run never stopped, made first (6 threads).
#   mpi: mpirun -np 3 collision_sweep_mpi, the same options and --output FILE; each interruption
#     SIGKILLs one rank chosen at random (or, one in four, sends SIGINT or SIGTERM to mpirun).
#   INTERRUPTIONS: at least this many (default 30); a run that finishes first is checked, and the
#     storm goes on with a fresh checkpoint. SEED (default 1) seeds bash's RANDOM.
# Prints a Markdown table, one row per interruption: the signal, when it came, the threads, whether
# a save was cut short (a temporary file of the checkpoint left behind, counted before the resume
# removes it), the sweeping time the checkpoint held before and after, and the time lost: the
# run's time to the signal less what the state gained (the planning of a run killed before its
# first save included), at most the interval plus one save once the sweep has started.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-plain}
wanted=${2:-30}
RANDOM=${3:-1}
published=52684c55feb1fe9678417d695d0c64c3fc26864e75f91623232ac40b2feb1438
bound=16777216

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target collision_sweep $([[ $mode == mpi ]] && echo collision_sweep_mpi) > /dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/storm-XXXXXX")
trap 'rm -rf "$work"' EXIT
state=$work/run.state
lines=$work/lines.txt
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# The temporary files of the checkpoint not among those left before the run started (which the
# run removes as it takes the lock).
new_temporaries() {
  local name
  for name in $(compgen -G "$state.partial-*" || true); do
    [[ " $stale " == *" $name "* ]] || echo "$name"
  done
}

# The checkpoint's sweeping seconds (its header's ninth word, a binary64), or 0 without a file.
state_seconds() { [[ -f $state ]] && od -An -t f8 -j 64 -N 8 "$state" | tr -d ' ' || echo 0; }
now() { date +%s.%N; }

command_for() {  # threads
  if [[ $mode == mpi ]]; then
    echo mpirun -np 3 --oversubscribe build/mpi/collision_sweep_mpi --limit $bound --threads "$1" \
      --checkpoint "$state" --checkpoint-every 1 --output "$lines"
  else
    echo build/apps/collision_sweep --limit $bound --threads "$1" --checkpoint "$state" --checkpoint-every 1 \
      $([[ $mode == census ]] && echo --histogram "$work/histogram" --profile "$work/profile")
  fi
}
if [[ $mode == census ]]; then
  build/apps/collision_sweep --limit $bound --threads 6 --histogram "$work/histogram.expected" \
    --profile "$work/profile.expected" > /dev/null
fi

echo "| # | signal | after (s) | threads | save cut short | state before (s) | state after (s) | lost (s) | exit |"
echo "| ---: | --- | ---: | ---: | --- | ---: | ---: | ---: | ---: |"
interruptions=0 cut_short=0 finished=0 mismatches=0 worst_lost=0
signals=(KILL INT TERM HUP)
while :; do
  threads=$((1 + RANDOM % 4))
  [[ $mode == mpi ]] && threads=$((1 + RANDOM % 2))
  before=$(state_seconds)
  stale=$(compgen -G "$state.partial-*" | tr '\n' ' ' || true)
  started=$(now)
  # shellcheck disable=SC2046
  $(command_for "$threads") > "$work/out" 2> "$work/err" &
  pid=$!
  if ((interruptions >= wanted)); then
    wait "$pid" && status=0 || status=$?
  else
    aimed=0
    if [[ $mode != mpi ]] && ((RANDOM % 3 == 0)); then
      aimed=1 signal=KILL
      # Until a save is under way (the first comes at the start, the next each second), then a
      # random moment inside it.
      until [[ -n $(new_temporaries) ]] || ! kill -0 "$pid" 2> /dev/null; do sleep 0.005; done
      sleep "$(printf '0.%03d' $((RANDOM % 40)))"
    else
      signal=${signals[RANDOM % 4]}
      delay_ms=$((300 + RANDOM % 2700))
      [[ $mode == census ]] && ((RANDOM % 3 == 0)) && delay_ms=$((5000 + RANDOM % 35000))
      sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
      [[ $mode != mpi ]] || signal=$([[ $((RANDOM % 4)) == 0 ]] && echo "${signals[1 + RANDOM % 2]}" || echo RANK)
    fi
    at=$(now)
    if [[ $signal == RANK ]]; then
      ranks=($(pgrep -P "$pid" -f collision_sweep_mpi || true))
      ((${#ranks[@]} > 0)) && kill -KILL "${ranks[RANDOM % ${#ranks[@]}]}" 2> /dev/null || true
    else
      kill -"$signal" "$pid" 2> /dev/null || true
    fi
    wait "$pid" && status=0 || status=$?
  fi
  if ((status == 0)); then
    # Finished: the lines must be the published ones, and the storm goes on afresh if it wants more.
    hash=$( (if [[ $mode == mpi ]]; then cat "$lines"; else cat "$work/out"; fi) | sha256sum | cut -d' ' -f1)
    finished=$((finished + 1))
    [[ $hash == "$published" ]] || mismatches=$((mismatches + 1))
    if [[ $mode == census ]]; then
      cmp -s "$work/histogram" "$work/histogram.expected" && cmp -s "$work/profile" "$work/profile.expected" \
        || mismatches=$((mismatches + 1))
      rm -f "$work/histogram" "$work/profile"
    fi
    echo "| | finished | $(echo "$(now) - $started" | bc) | $threads | | $before | | | 0 |"
    ((interruptions >= wanted)) && break
    rm -f "$state" "$lines"
    continue
  fi
  interruptions=$((interruptions + 1))
  left=$(new_temporaries | wc -l)
  ((left > 0)) && cut_short=$((cut_short + 1))
  [[ -s $work/out ]] && mismatches=$((mismatches + 1))  # a stopped run prints no lines
  # The time of this run that the state does not hold: its time to the signal less the sweeping
  # time the state gained (which counts from the run's start, its planning included).
  after=$(state_seconds)
  lost=$(echo "x = ($at - $started) - ($after - $before); if (x < 0) x = 0; x" | bc)
  [[ $(echo "$lost > $worst_lost" | bc) == 1 ]] && worst_lost=$lost
  name=SIG$signal
  [[ $signal == RANK ]] && name="SIGKILL to a rank"
  ((${aimed:-0})) && name="$name (at a save)"
  echo "| $interruptions | $name | $(echo "$at - $started" | bc) | $threads | $( ((left > 0)) && echo yes || echo no) | $before | $after | $lost | $status |"
done
echo
echo "$mode: $interruptions interruptions survived, $cut_short of them cutting a save short; $finished finished runs," \
  "$mismatches mismatches against the published SHA-256; the most time lost at one: $worst_lost s."
((mismatches == 0))
