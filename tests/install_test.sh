#!/bin/sh
# make install, make install-strip and make uninstall, from a build folder
# of the test's own, into temporary folders alone. The installed program
# and manual page are checked; make uninstall needs no record of an
# install: in the order a newcomer runs the README's Install block (an
# install, another elsewhere, then the first one's uninstall), each
# uninstall leaves its place as the install found it.
# Skips (77), having checked all else, where groff or man is missing to
# check the manual page's text.
# Usage: install_test.sh SOURCE_DIR
set -u
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
fail() { echo "install test: $*"; exit 1; }
# run TARGET VAR=VALUE...: make TARGET in the test's build folder, its
# output in $work/log.
run() {
  target=$1
  shift
  make -C "$source" BUILD="$build" "$target" "$@" >"$work/log" 2>&1
}
# left DIR: every path under DIR, or "(none)" where DIR is gone.
left() { if [ -d "$1" ]; then (cd "$1" && find . -mindepth 1 | sort); else echo "(none)"; fi; }

# A prefix as a live system has it, its standard folders there and empty
# (as Debian's base-files makes /usr/local), and a staging folder that is
# not there yet.
live=$work/live
mkdir -p "$live/bin" "$live/share/man"
before=$(left "$live")
stage=$work/stage

run install PREFIX="$live" || fail "make install failed: $(cat "$work/log")"
run install PREFIX=/usr DESTDIR="$stage" || fail "make install into a DESTDIR failed: $(cat "$work/log")"

# The program runs, and the page names its version and renders cleanly.
for root in "$live" "$stage/usr"; do
  [ -x "$root/bin/scores" ] || fail "no $root/bin/scores to run"
  [ -f "$root/share/man/man1/scores.1" ] || fail "no $root/share/man/man1/scores.1"
done
page=$stage/usr/share/man/man1/scores.1
grep -q '^\.TH SCORES 1 [0-9-]* "scores [0-9]' "$page" || fail "the page names no date or version"
unchecked=""
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
else
  unchecked="groff (apt-get install groff-base)"
fi
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns: $warnings"
else
  unchecked="${unchecked:+$unchecked and }man (apt-get install man-db)"
fi

mkdir "$work/run"
(cd "$work/run" && printf 'i\n80\n90\n-1\ny\nnew.txt\n' | "$stage/usr/bin/scores" >out.txt)
status=$?
prompt='Enter a score (or a negative value when done): '
printf '%s' \
  "Would you like to read scores from a (f)ile or (i)nteractively (f or i)?: " \
  "$prompt$prompt$prompt" \
  "There are 2 scores.  The scores are: 
80
90
The average score is 85.0

Would you like to save the scores to a file (y or n)?: " \
  "Enter the file name where you want the scores saved: " >"$work/want.txt"
[ "$status" -eq 0 ] || fail "exit status $status"
cmp -s "$work/want.txt" "$work/run/out.txt" || fail "unexpected output: $(cat "$work/run/out.txt")"
[ "$(cat "$work/run/new.txt")" = "$(printf '80\n90')" ] || fail "new.txt holds: $(cat "$work/run/new.txt")"

# The first install's uninstall, after another install elsewhere: the live
# prefix as it was, the other install untouched; then the other's, which
# leaves no staging folder.
staged=$(left "$stage")
run uninstall PREFIX="$live" || fail "make uninstall failed: $(cat "$work/log")"
[ "$(left "$live")" = "$before" ] || fail "make uninstall left $(left "$live"), not $before"
[ "$(left "$stage")" = "$staged" ] || fail "make uninstall of $live changed $stage"
run uninstall PREFIX=/usr DESTDIR="$stage" || fail "make uninstall failed: $(cat "$work/log")"
[ ! -e "$stage" ] || fail "make uninstall left in DESTDIR: $(left "$stage")"
# Once more: nothing is left to remove, and it says so.
run uninstall PREFIX="$live" || fail "a second make uninstall failed: $(cat "$work/log")"
grep -q "Nothing to remove" "$work/log" || fail "a second make uninstall said: $(cat "$work/log")"

# install-strip: the same files, without debug information; a DESTDIR
# holding more than the install keeps that, and the folders that hold it.
mkdir -p "$stage/usr/bin"
echo other >"$stage/usr/bin/other"
run install-strip PREFIX=/usr DESTDIR="$stage" || fail "make install-strip failed: $(cat "$work/log")"
if command -v readelf >/dev/null; then
  readelf -S "$stage/usr/bin/scores" | grep -q '\.debug_info' && fail "install-strip left debug information"
fi
run uninstall PREFIX=/usr DESTDIR="$stage" || fail "make uninstall failed: $(cat "$work/log")"
[ "$(left "$stage")" = "$(printf './usr\n./usr/bin\n./usr/bin/other')" ] ||
  fail "make uninstall left $(left "$stage")"

if [ -n "$unchecked" ]; then
  echo "install test: all else passed; the manual page's text was not checked: no $unchecked"
  exit 77
fi
echo "install test: passed"
