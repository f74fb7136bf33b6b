#!/usr/bin/env bash
# Benchmarks: the wall time and peak memory of scores on big inputs, beside
# wc -w and cat reading the same bytes. Prints a table; asserts nothing.
# Usage: bench/run.sh SCORES [RUNS]   (RUNS: best of how many, default 3)
set -eu  # no pipefail: a generator may stop its feeder early
app=$(realpath "$1")
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

MB=$((1 << 20))
GB=$((1 << 30))

# repeat CHAR BYTES: that many copies of one character on stdout.
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# best CMD...: the least wall time (s) and its peak memory (KB) over the runs.
best() {
  local t m bt="" bm=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || true
    read -r t m < <(tail -n 1 "$work/time")
    if [ -z "$bt" ] || awk -v a="$t" -v b="$bt" 'BEGIN { exit !(a < b) }'; then bt=$t bm=$m; fi
  done
  echo "$bt $bm"
}

printf '%-28s %9s %9s %9s %8s %8s %8s\n' input scores_s peak_MB wc_w_s cat_s /wc /cat

# row NAME STDIN FILE: scores reads STDIN (which names FILE, if any); wc -w and
# cat read the bytes that scores reads, the file's when there is one.
row() {
  local name=$1 stdin=$2 bytes=${3:-$2}
  read -r st sm < <(best sh -c '"$0" < "$1"' "$app" "$stdin")
  read -r wt _ < <(best wc -w "$bytes")
  read -r ct _ < <(best cat "$bytes")
  awk -v n="$name" -v st="$st" -v sm="$sm" -v wt="$wt" -v ct="$ct" 'BEGIN {
    printf "%-28s %9.2f %9.1f %9.2f %8.2f %8.2f %8.2f\n", n, st, sm / 1024, wt, ct,
      st / (wt > 0.005 ? wt : 0.005), st / (ct > 0.005 ? ct : 0.005) }'
}

# file NAME: a dialogue that reads the score file NAME and saves nothing.
file() { printf 'f\n%s\nn\n' "$1" > "$1.in"; }

repeat ' ' "$GB" > ws.txt; file ws.txt
row "1 GB whitespace file" ws.txt.in ws.txt; rm ws.txt

{ repeat 0 "$GB"; echo 1; } > zeros.txt; file zeros.txt
row "1 GB of leading zeros" zeros.txt.in zeros.txt; rm zeros.txt

{ printf '1.'; yes 1234567890 | tr -d '\n' | head -c "$GB"; echo; } > fraction.txt; file fraction.txt
row "1 GB fraction digits" fraction.txt.in fraction.txt; rm fraction.txt

{ printf '1e'; repeat 0 $((100 * MB)); echo 2; } > exponent.txt; file exponent.txt
row "100 MB exponent" exponent.txt.in exponent.txt; rm exponent.txt

{ repeat x "$GB"; printf '\ni\n-1\n'; } > junk.in
row "1 GB junk answer line" junk.in; rm junk.in

{ printf 'i\n'; repeat 0 $((200 * MB)); printf '7\n-1\nn\n'; } > number.in
row "200 MB console number" number.in; rm number.in

seq 1 100 | awk '{ printf "%d.5\n", $1 }' > hundred.txt; file hundred.txt
row "100-score file" hundred.txt.in hundred.txt

if command -v valgrind >/dev/null; then
  count=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$app" < hundred.txt.in 2>&1 \
    >/dev/null | sed -n 's/.*Collected : //p')
  echo "100-score file: $count instructions (callgrind)"
fi
