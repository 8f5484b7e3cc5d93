#!/usr/bin/env bash
# Checks a page of docs/results against the program: its --summary figures (all but the pairs
# visited and the wall time, which depend on the threads), its count of lines and their counts,
# the SHA-256 of the whole output, the first and last ten lines, and the checkpoint's size where
# the page gives one. A page whose figures have gone stale fails here.
# Usage: published_results.sh PROGRAM PAGE
set -euo pipefail
program=$1
page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "published_results: $page: $*" >&2
  exit 1
}

# The page's fenced blocks, in order: the summary, the first ten lines, the last ten.
block() {
  awk -v wanted="$1" '/^```/ { fence++; next } fence == 2 * wanted - 1 { print }' "$page"
}
figures() { grep -v -e '^pairs visited:' -e '^wall time:'; }

limit=$(block 1 | sed -n 's/^limit: //p')
[[ $limit =~ ^[0-9]+$ ]] || fail "no 'limit:' line in its summary block"
"$program" --limit "$limit" --summary --checkpoint "$work/checkpoint" >"$work/lines" 2>"$work/summary"

diff <(block 1 | figures) <(figures <"$work/summary") >&2 || fail "the summary's figures differ (page, then program)"

# "- 13,981,010 lines, counts 3 to 13981012; SHA-256 of the whole output:" and the hash in
# backquotes on the next line.
read -r lines low high < <(sed -n 's/^- \([0-9,]*\) lines, counts \([0-9]*\) to \([0-9]*\);.*/\1 \2 \3/p' "$page" | tr -d ,)
[[ -n ${high:-} ]] || fail "no '- N lines, counts A to B;' line"
sha=$(grep -o -m1 '`[0-9a-f]\{64\}`' "$page" | tr -d '`')
[[ -n $sha ]] || fail "no SHA-256"
[[ $(wc -l <"$work/lines") == "$lines" ]] || fail "says $lines lines; the program printed $(wc -l <"$work/lines")"
[[ $(head -n1 "$work/lines" | cut -d' ' -f1) == "$low" ]] || fail "says the counts start at $low"
[[ $(tail -n1 "$work/lines" | cut -d' ' -f1) == "$high" ]] || fail "says the counts end at $high"
[[ $(sha256sum <"$work/lines" | cut -d' ' -f1) == "$sha" ]] || fail "its SHA-256 is not the output's"
diff <(block 2) <(head -n10 "$work/lines") >&2 || fail "the first ten lines differ"
diff <(block 3) <(tail -n10 "$work/lines") >&2 || fail "the last ten lines differ"

# "the checkpoint file is 113,771,464 bytes", where the page says it.
size=$(sed -n 's/.*the checkpoint file is \([0-9,]*\) bytes.*/\1/p' "$page" | tr -d ,)
if [[ -n $size ]]; then
  actual=$(stat -c %s "$work/checkpoint")
  [[ $actual == "$size" ]] || fail "says the checkpoint is $size bytes; it is $actual"
fi
echo "published_results: $page agrees with the program at --limit $limit"
