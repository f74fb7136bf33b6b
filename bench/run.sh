#!/usr/bin/env bash
# Benchmarks: scores on big inputs beside cat reading the same bytes, the
# best of RUNS wall times each, the two run in turn so that the machine's
# load falls on both alike; peak memory; and, where valgrind is installed,
# instructions (callgrind), which no load can move: a byte of 20 MB inputs,
# and the ordinary 100-score run. Prints tables; asserts nothing.
# Usage: bench/run.sh SCORES [RUNS]   (RUNS: best of how many, default 9)
set -eu  # no pipefail: a generator may stop its feeder early
app=$(realpath "$1")
runs=${2:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

MB=$((1 << 20))

# The biggest input and its dialogue lie in the temporary folder at once.
need=$((600 * MB + 16 * MB))
free=$(($(df -Pk . | awk 'NR == 2 { print $4 }') * 1024))
echo "bench: needs $((need / MB)) MB free in $work; $((free / MB)) MB are"
if [ "$free" -lt "$need" ]; then
  echo "bench: not enough free space (set TMPDIR to a roomier folder)"
  exit 1
fi

# Peak memory needs GNU time, the program, not the shell's keyword.
measure_peak=true
if [ ! -x /usr/bin/time ]; then
  echo "bench: /usr/bin/time not found, so no peak memory is shown: install it with 'apt-get install time'"
  measure_peak=false
fi

# repeat CHAR BYTES: that many copies of one character on stdout.
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# clock CMD...: the wall time of one run of CMD, in ns.
clock() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $((end - start))
}

# row NAME SCORES_CMD CAT_CMD: the best of RUNS wall times of each command,
# run in turn, their ratio, and the peak memory of scores.
row() {
  local name=$1 ours=$2 theirs=$3 a b ba="" bb=""
  for _ in $(seq "$runs"); do
    a=$(clock sh -c "$ours")
    b=$(clock sh -c "$theirs")
    if [ -z "$ba" ] || [ "$a" -lt "$ba" ]; then ba=$a; fi
    if [ -z "$bb" ] || [ "$b" -lt "$bb" ]; then bb=$b; fi
  done
  local peak=-
  if $measure_peak; then
    /usr/bin/time -f '%M' -o "$work/peak" sh -c "$ours" >/dev/null 2>&1 || true
    peak=$(awk '{ m = $1 } END { printf "%.1f", m / 1024 }' "$work/peak")
  fi
  awk -v n="$name" -v a="$ba" -v b="$bb" -v m="$peak" 'BEGIN {
    printf "%-34s %9.4f %9.4f %7.2f %8s\n", n, a / 1e9, b / 1e9, a / b, m }'
}

# file NAME: a dialogue that reads the score file NAME and saves nothing.
file() { printf 'f\n%s\nn\n' "$1" > "$1.in"; }

echo "best of $runs wall times; the ratio is scores / the other"
printf '%-34s %9s %9s %7s %8s\n' input scores_s other_s ratio peak_MB

repeat ' ' $((600 * MB)) > blanks.txt; file blanks.txt
row "600 MB blanks / cat FILE" "'$app' < blanks.txt.in" "cat blanks.txt"; rm blanks.txt

{ repeat 0 $((600 * MB)); echo 1; } > zeros.txt; file zeros.txt
row "600 MB leading zeros / cat FILE" "'$app' < zeros.txt.in" "cat zeros.txt"; rm zeros.txt

{ printf '1.'; yes 1234567890 | tr -d '\n' | head -c $((600 * MB)); echo; } > digits.txt
file digits.txt
row "600 MB fraction digits / cat FILE" "'$app' < digits.txt.in" "cat digits.txt"; rm digits.txt

{ printf '1e'; repeat 0 $((200 * MB)); echo 2; } > exponent.txt; file exponent.txt
row "200 MB exponent / cat FILE" "'$app' < exponent.txt.in" "cat exponent.txt"; rm exponent.txt

{ printf 'i\n'; repeat 0 $((300 * MB)); printf '7\n-1\nn\n'; } > number.in
row "300 MB console number / cat|cat" "cat number.in | '$app'" "cat number.in | cat"; rm number.in

if command -v valgrind >/dev/null; then
  # instructions CMD...: what callgrind counts for one run of CMD.
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : //p'
  }
  echo 1 > one.txt; file one.txt
  start=$(instructions "$app" < one.txt.in)
  echo
  echo "instructions (callgrind); the start of any run, a one-score file: $start"
  printf '%-34s %12s %9s %9s\n' input instructions a_byte past_start
  bytes=$((20 * MB))
  count() {
    local name=$1 n
    file "$name"
    n=$(instructions "$app" < "$name.in")
    awk -v t="$2" -v n="$n" -v s="$start" -v b="$bytes" 'BEGIN {
      printf "%-34s %12d %9.3f %9.3f\n", t, n, n / b, (n - s) / b }'
    rm "$name"
  }
  repeat ' ' "$bytes" > b20.txt; count b20.txt "20 MB blanks"
  { repeat 0 "$bytes"; echo 1; } > z20.txt; count z20.txt "20 MB leading zeros"
  { printf '1.'; yes 1234567890 | tr -d '\n' | head -c "$bytes"; echo; } > d20.txt
  count d20.txt "20 MB fraction digits"
  seq 1 100 | awk '{ printf "%d.5\n", $1 }' > hundred.txt; file hundred.txt
  echo "100-score file: $(instructions "$app" < hundred.txt.in) instructions"
fi
