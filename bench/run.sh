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

# The biggest input and its dialogue lie in the temporary folder at once.
need=$((GB + 16 * MB))
free=$(($(df -Pk . | awk 'NR == 2 { print $4 }') * 1024))
echo "bench: needs $((need / MB)) MB free in $work; $((free / MB)) MB are"
if [ "$free" -lt "$need" ]; then
  echo "bench: not enough free space (set TMPDIR to a roomier folder)"
  exit 1
fi

# repeat CHAR BYTES: that many copies of one character on stdout.
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# best TIMES CMD...: the least wall time of CMD (ns, measured on the clock,
# not in /usr/bin/time's hundredths) over the runs, each running it TIMES
# times in a row, and the peak memory (KB) of that run.
best() {
  local times=$1 start end t m bt="" bm=""
  shift
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/time" sh -c \
      'n=$1; shift; while [ "$n" -gt 0 ]; do "$@" >/dev/null 2>&1; n=$((n - 1)); done' \
      sh "$times" "$@" || true
    end=$(date +%s%N)
    t=$((end - start))
    m=$(tail -n 1 "$work/time")
    if [ -z "$bt" ] || [ "$t" -lt "$bt" ]; then bt=$t bm=$m; fi
  done
  echo "$bt $bm"
}

printf '%-28s %9s %9s %9s %8s %8s %8s\n' input scores_s peak_MB wc_w_s cat_s /wc /cat

# row NAME STDIN [FILE [TIMES]]: scores reads STDIN (which names FILE, if
# any); wc -w, in the C locale as scores reads bytes, and cat read the bytes
# that scores reads, the file's when there is one. A short run is repeated
# TIMES times and timed as one.
row() {
  local name=$1 stdin=$2 bytes=${3:-$2} times=${4:-1}
  read -r st sm < <(best "$times" sh -c '"$0" < "$1"' "$app" "$stdin")
  read -r wt _ < <(best "$times" env LC_ALL=C wc -w "$bytes")
  read -r ct _ < <(best "$times" cat "$bytes")
  awk -v n="$name" -v st="$st" -v sm="$sm" -v wt="$wt" -v ct="$ct" -v k="$times" 'BEGIN {
    st /= 1e9 * k; wt /= 1e9 * k; ct /= 1e9 * k
    printf "%-28s %9.4f %9.1f %9.4f %8.4f %8.2f %8.2f\n", n, st, sm / 1024, wt, ct, st / wt, st / ct }'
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
row "100-score file (x200)" hundred.txt.in hundred.txt 200

if command -v valgrind >/dev/null; then
  count=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$app" < hundred.txt.in 2>&1 \
    >/dev/null | sed -n 's/.*Collected : //p')
  echo "100-score file: $count instructions (callgrind)"
fi
