#!/usr/bin/env bash
# Draws the pictures of a collision_sweep run with gnuplot: the record curve, the histogram, the profile.
#
# usage: scripts/draw_pictures.sh [--out DIR] [--svg] [--size WxH]
#                                 [--lines FILE] [--histogram FILE] [--profile FILE]
#                                 [-- COLLISION_SWEEP_OPTIONS...]
#
# With none of --lines, --histogram, --profile it runs collision_sweep with the options after
# "--" (for example "-- --format bfloat16") and draws all three pictures of that run; otherwise
# it draws the pictures of the files given: the record lines collision_sweep printed, and the
# files its --histogram and --profile options wrote. The format, rounding and bound in the titles
# come from the headers of those files; record lines alone carry none, so they need the options
# after "--" that made them (only --format, --rounding and --limit are read). Options or headers
# that contradict a header are refused, and so are record lines that cannot be those of the
# bound: a pair above it, or a last line whose count is not that of its value at the bound.
#
# Writes DIR/record_curve.png, DIR/histogram.png and DIR/profile.png (default DIR: pictures),
# 1200x800 unless --size says otherwise, and with --svg the same as .svg too, and names them in
# one line on standard output. Programs come from the build folder, build/ unless
# COLLISION_BUILD_DIR names another. Exits non-zero, with a line that says why, when the files
# disagree, and with gnuplot's own words when gnuplot reports an error or a warning.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${COLLISION_BUILD_DIR:-$root/build}"
sweep="$build/apps/collision_sweep"
points="$build/tools/picture_points"

fail() {
  echo "draw_pictures.sh: $*" >&2
  exit 1
}

out=pictures
svg=0
size=1200x800
lines=
histogram=
profile=
sweep_options=()
while (($# > 0)); do
  case "$1" in
    --out) out="${2:?--out takes a folder}"; shift 2 ;;
    --svg) svg=1; shift ;;
    --size) size="${2:?--size takes WIDTHxHEIGHT}"; shift 2 ;;
    --lines) lines="${2:?--lines takes a file}"; shift 2 ;;
    --histogram) histogram="${2:?--histogram takes a file}"; shift 2 ;;
    --profile) profile="${2:?--profile takes a file}"; shift 2 ;;
    --) shift; sweep_options=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument '$1' (see --help)" ;;
  esac
done
[[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] || fail "--size takes WIDTHxHEIGHT, as 1200x800"
width="${BASH_REMATCH[1]}"
height="${BASH_REMATCH[2]}"
((width >= 400 && height >= 300)) || fail "--size must be at least 400x300"
command -v gnuplot > /dev/null || fail "gnuplot is missing (scripts/install_dependencies.sh --pictures installs it)"
[[ -x "$points" ]] || fail "$points is missing: build the project first"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# 1. The data: from a run, or from the files given. Record lines can run to hundreds of
# megabytes (23 million in bfloat16 at the default bound), so they are thinned as they are read.
if [[ -z "$lines$histogram$profile" ]]; then
  [[ -x "$sweep" ]] || fail "$sweep is missing: build the project first"
  histogram="$work/histogram.txt"
  profile="$work/profile.txt"
  lines=-
  "$sweep" "${sweep_options[@]}" --histogram "$histogram" --profile "$profile" \
    | "$points" thin 2 1 > "$work/record_points.txt"
elif [[ -n "$lines" ]]; then
  [[ -r "$lines" ]] || fail "cannot read $lines"
  "$points" thin 2 1 < "$lines" > "$work/record_points.txt"
fi
for file in "$histogram" "$profile"; do
  [[ -z "$file" || -r "$file" ]] || fail "cannot read $file"
done

# The format, rounding and bound, from the options after "--" and from the headers of the census
# files ("# format binary32, limit 100000...", or "# format fp8-e4m3, rounding upward, limit
# 448..."): a header says exactly what run wrote it, so options or another header that say
# otherwise are refused.
given_format=
given_rounding=
given_limit=
for ((a = 0; a < ${#sweep_options[@]}; ++a)); do
  case "${sweep_options[a]}" in
    --format) given_format="${sweep_options[a + 1]:-}" ;;
    --format=*) given_format="${sweep_options[a]#--format=}" ;;
    --rounding) given_rounding="${sweep_options[a + 1]:-}" ;;
    --rounding=*) given_rounding="${sweep_options[a]#--rounding=}" ;;
    --limit) given_limit="${sweep_options[a + 1]:-}" ;;
    --limit=*) given_limit="${sweep_options[a]#--limit=}" ;;
  esac
done
[[ "$given_rounding" != downward ]] || given_rounding=toward-zero
if [[ -n "$given_limit" ]]; then
  [[ "$given_limit" =~ ^[0-9]+$ ]] || fail "--limit takes a decimal integer, not '$given_limit'"
  given_limit=$((10#$given_limit))
fi
format=
rounding=nearest-even
limit=
header_of=
for file in "$histogram" "$profile"; do
  [[ -n "$file" ]] || continue
  header="$(head -n 1 "$file")"
  [[ "$header" =~ ^#\ format\ ([a-z0-9-]+)(,\ rounding\ ([a-z-]+))?,\ limit\ ([0-9]+) ]] ||
    fail "$file does not start with a collision_sweep header"
  file_format="${BASH_REMATCH[1]}"
  file_rounding="${BASH_REMATCH[3]:-nearest-even}"
  file_limit="${BASH_REMATCH[4]}"
  if [[ -n "$header_of" && "$file_format $file_rounding $file_limit" != "$format $rounding $limit" ]]; then
    fail "$file holds $file_format, rounded $file_rounding, N = $file_limit, but $header_of holds $format, rounded $rounding, N = $limit: they come from two runs"
  fi
  for given in "format:$given_format:$file_format" "rounding:$given_rounding:$file_rounding" "limit:$given_limit:$file_limit"; do
    IFS=: read -r option wanted held <<< "$given"
    [[ -z "$wanted" || "$wanted" == "$held" ]] ||
      fail "$file holds a run with --$option $held, not --$option $wanted: give the options of its run, or none"
  done
  format="$file_format"
  rounding="$file_rounding"
  limit="$file_limit"
  header_of="$file"
done
if [[ -z "$format" ]]; then
  # Record lines alone say nothing of their bound: a title with a guessed N would be wrong.
  if [[ -n "$lines" && "$lines" != - && ${#sweep_options[@]} -eq 0 ]]; then
    fail "$lines alone does not say its bound: give the options of its run after --, as -- --limit 20000"
  fi
  format="${given_format:-binary32}"
  rounding="${given_rounding:-nearest-even}"
  limit="$given_limit"
  # The format's default bound, from the program's list when it is built.
  if [[ -z "$limit" && -x "$sweep" ]]; then
    limit=$("$sweep" --list-formats | awk -v f="$format" '$1 == f { print $NF }')
  fi
  [[ -n "$limit" ]] || limit=$([[ "$format" == binary16 ]] && echo 65504 || echo 100000)
fi
# Record lines given must be those of this bound. Each pair has i, j <= N. And the last line
# "k i j" holds the highest count of the run: the value of i/j holds exactly k fractions at N,
# which the program counts for that value alone in milliseconds.
if [[ -n "$lines" && "$lines" != - && -s "$work/record_points.txt" ]]; then
  read -r widest last_count last_i last_j < <(awk '!/^#/ && NF >= 3 { if ($2 > m) m = $2; if ($3 > m) m = $3; k = $1; i = $2; j = $3 } END { print m + 0, k, i, j }' "$lines")
  ((widest <= limit)) || fail "$lines holds a pair with $widest in it, above N = $limit: the bound is that of another run"
  if [[ -x "$sweep" ]]; then
    held=$("$sweep" --limit "$limit" --format "$format" --rounding "$rounding" --value "$last_i/$last_j" | awk '$1 == "fractions" { print $2 }') ||
      fail "cannot count the fractions on the value of $last_i/$last_j with $sweep"
    [[ "$held" == "$last_count" ]] ||
      fail "$lines ends with $last_count fractions on the value of $last_i/$last_j, which holds $held at N = $limit ($format, rounded $rounding): the lines are those of another run; give the options of theirs after --"
  fi
fi
[[ "$rounding" != downward ]] || rounding=toward-zero
caption="$format, rounded $rounding, N = $limit"

# 2. The pictures. Each gnuplot run must leave its standard error empty.
terminals=("pngcairo size $width,$height font 'Sans,12' linewidth 1.5|png")
((svg)) && terminals+=("svg size $width,$height dynamic font 'Sans,12' linewidth 1.5|svg")

written=()  # the pictures drawn, for the last line
draw() {  # draw NAME: the gnuplot commands on standard input, for every terminal
  local name="$1" commands terminal
  commands="$(cat)"
  for terminal in "${terminals[@]}"; do
    if ! gnuplot > "$work/gnuplot.out" 2> "$work/gnuplot.err" <<EOF
set terminal ${terminal%|*}
set output '$out/$name.${terminal#*|}'
set encoding utf8
set border lw 1
set grid xtics ytics mxtics mytics lc rgb '#dddddd' lt 1, lc rgb '#eeeeee' lt 1
set key off
$commands
EOF
    then
      cat "$work/gnuplot.err" >&2
      fail "gnuplot failed on $name"
    fi
    if [[ -s "$work/gnuplot.err" ]]; then
      cat "$work/gnuplot.err" >&2
      fail "gnuplot warned on $name"
    fi
    written+=("$out/$name.${terminal#*|}")
  done
}

# Log axes show powers of ten as 10^n.
log_ticks='set format x "10^{%L}"; set format y "10^{%L}"'
# A range of one point (one record line, one count, one stretch) is widened to a factor of four
# around it, which gnuplot would otherwise do itself with a warning.
# Each column on its own: stats of two columns fits a line, and warns when it cannot.
widen_ranges() {  # widen_ranges FILE: the gnuplot commands for the x and y of its first two columns
  cat <<EOF
stats '$1' using 1 name 'X' nooutput
stats '$1' using 2 name 'Y' nooutput
if (X_min == X_max) { set xrange [X_min / 2:X_max * 2] }
if (Y_min == Y_max) { set yrange [Y_min / 2:Y_max * 2] }
EOF
}

if [[ -n "$lines" ]]; then
  if [[ -s "$work/record_points.txt" ]]; then
    draw record_curve <<EOF
set title "Record counts: the first pair (i, j) at which some value holds k fractions\\n{/*0.85 $caption; k against the numerator i, one point per line (thinned per pixel column)}"
set xlabel "numerator i of the pair that sets the record"
set ylabel "record count k (reduced fractions on one value)"
set logscale xy
$log_ticks
set autoscale fix
set offsets graph 0.03, graph 0.03, graph 0.05, graph 0.05
$(widen_ranges "$work/record_points.txt")
# Within two decades a log axis would show no power of ten, so no tick label: linear instead.
if (X_max < 100 * X_min) { unset logscale x; set format x "%g" }
if (Y_max < 100 * Y_min) { unset logscale y; set format y "%g" }
plot '$work/record_points.txt' using 1:2 with linespoints lw 1.5 pt 7 ps 0.4 lc rgb '#1f5fa8'
EOF
  else
    # Small bounds have no record line (no count reaches 3): an empty picture that says so.
    draw record_curve <<EOF
set title "Record counts\\n{/*0.85 $caption}"
set xlabel "numerator i of the pair that sets the record"
set ylabel "record count k (reduced fractions on one value)"
unset grid
unset xtics
unset ytics
set xrange [0:1]
set yrange [0:1]
set label 1 "no value holds 3 fractions at this bound: no record lines" at 0.5, 0.5 center
plot NaN
EOF
  fi
fi

if [[ -n "$histogram" ]]; then
  "$points" thin 1 2 < "$histogram" > "$work/histogram_points.txt"
  draw histogram <<EOF
set title "How many values hold k fractions\\n{/*0.85 $caption; every value in the range fl(1/N) .. fl(N) that some fraction rounds to}"
set xlabel "k: reduced fractions i/j on one value"
set ylabel "values holding exactly k fractions"
set logscale xy
$log_ticks
set autoscale xfix
set offsets graph 0.03, graph 0.03, 0, 0
set yrange [0.7:*]
$(widen_ranges "$work/histogram_points.txt")
plot '$work/histogram_points.txt' using 1:2 with points pt 7 ps 0.5 lc rgb '#1f5fa8'
EOF
fi

if [[ -n "$profile" ]]; then
  # The whole range, and a closer look around 1, where the crowds sit; labels at the peaks.
  zoom_low=0.25
  zoom_high=4
  plot_pixels=$((width - 160))
  "$points" peaks "$(awk "BEGIN { print 1 / $limit }")" "$((limit * 2))" "$plot_pixels" 1 0.5 36 < "$profile" > "$work/labels_whole.txt"
  "$points" peaks "$zoom_low" "$zoom_high" "$plot_pixels" 12 < "$profile" > "$work/labels_zoom.txt"
  # gnuplot warns about empty files: labels are drawn only where there are some.
  labelled() {  # labelled FILE ROTATION: the plot clauses of the labels in FILE
    [[ -s "$1" ]] || return 0
    printf "%s" ", '$1' using 1:2:3 with labels $2 font ',10' tc rgb '#b03030'"
    printf "%s" ", '$1' using 1:2 with points pt 6 ps 0.7 lc rgb '#b03030'"
  }
  draw profile <<EOF
set multiplot layout 2, 1 title "Where on the number line the crowds sit: the highest count in each stretch\\n{/*0.85 $caption; 128 stretches per binade, each labelled peak at the simple rational inside it}"
set lmargin 12
set rmargin 4
set xlabel "value (stretches of 1/128 of a binade)"
set ylabel "highest count in the stretch"
set logscale x
set format x "10^{%L}"
set logscale y
set format y "10^{%L}"
stats '$profile' using 1 name 'X' nooutput
stats '$profile' using 5 name 'Y' nooutput
set xrange [X_min:X_max]
if (X_min == X_max) { set xrange [X_min / 2:X_max * 2] }
# Room above the highest peak for its label, inside the frame (a decade and more on this axis).
set yrange [0.8:Y_max * 16]
plot '$profile' using 1:(\$5 > 0 ? \$5 : NaN) with steps lc rgb '#1f5fa8' $(labelled "$work/labels_whole.txt" "offset 0, 0.8")
set xlabel "value, from $zoom_low to $zoom_high"
unset logscale y
set format y "%g"
set format x "%g"
set xtics ("1/4" 0.25, "1/3" 1.0/3, "1/2" 0.5, "2/3" 2.0/3, "1" 1, "3/2" 1.5, "2" 2, "3" 3, "4" 4)
set xrange [$zoom_low * 0.96:$zoom_high * 1.04]
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
plot '$profile' using 1:5 with steps lc rgb '#1f5fa8' $(labelled "$work/labels_zoom.txt" "rotate by 90 left offset 0, 0.5")
unset multiplot
EOF
fi

echo "draw_pictures.sh: wrote ${written[*]}"
