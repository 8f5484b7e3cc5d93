# The timing helpers the bench scripts share; sourced, not run.

# Prints the wall seconds of one run of COMMAND, its standard output into OUT and its standard
# error into ERR: wall_seconds OUT ERR COMMAND [ARGUMENTS...]
wall_seconds() {
  local out=$1 err=$2 start end
  shift 2
  start=$(date +%s.%N)
  "$@" >"$out" 2>"$err"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# The min and the median of the numbers on standard input, to the millisecond, with SEPARATOR
# (default " / ") between them, and a newline.
min_median() {
  sort -g | awk -v separator="${1:- / }" '{ v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f%s%.3f\n", v[1], separator, m }'
}
