#!/bin/sh
# After a test run: one line for each test that was skipped, with the reason
# it gave, read from the JUnit report that ctest --output-junit wrote;
# nothing when none was.
# Usage: report_skips.sh REPORT
[ -f "$1" ] || exit 0
awk '
  function text(line) {
    gsub(/&lt;/, "<", line); gsub(/&gt;/, ">", line); gsub(/&quot;/, "\"", line)
    gsub(/&apos;/, "\047", line); gsub(/&amp;/, "\\&", line)
    return line
  }
  /<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skipped = $0 ~ /status="notrun"/; reason = ""; last = ""; after = 0; out = 0
  }
  /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
  out {
    line = $0; ended = sub(/<\/system-out>.*/, "", line); line = text(line)
    if (after && reason == "") reason = line
    after = line ~ /: Skipped$/
    # The last line of its own that a test printed, past GoogleTest s frame.
    if (line != "" && line !~ /^(\[|Running main|Note: Google Test)/) last = line
    if (ended) out = 0
  }
  /<\/testcase>/ && skipped { lines[++count] = "  " text(name) ": " (reason != "" ? reason : last) }
  END {
    if (count == 0) exit
    printf "%d %s skipped:\n", count, count == 1 ? "test" : "tests"
    for (i = 1; i <= count; ++i) print lines[i]
  }
' "$1"
