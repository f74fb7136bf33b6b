#!/bin/sh
# make install, make install-strip and make uninstall, from a build folder
# of the test's own, so that the record of a real install in the project's
# build folder is never touched. The installed program and manual page are
# checked; make uninstall must remove exactly what the install put there,
# keep every folder that was there before it, and refuse a DESTDIR or
# PREFIX other than the install's.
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
# left DIR: every path under DIR.
left() { (cd "$1" && find . -mindepth 1 | sort); }

# Installed into a DESTDIR that exists: the program runs, the page renders.
dest=$work/dest
mkdir "$dest"
run install DESTDIR="$dest" PREFIX=/usr || fail "make install failed: $(cat "$work/log")"
root=$dest/usr
[ -x "$root/bin/scores" ] || fail "no $root/bin/scores to run"
page=$root/share/man/man1/scores.1
[ -f "$page" ] || fail "no $page"
grep -q '^\.TH SCORES 1 [0-9-]* "scores [0-9]' "$page" || fail "the page names no date or version"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns: $warnings"
fi

mkdir "$work/run"
(cd "$work/run" && printf 'i\n80\n90\n-1\ny\nnew.txt\n' | "$root/bin/scores" >out.txt)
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

run uninstall DESTDIR="$dest" PREFIX=/usr || fail "make uninstall failed: $(cat "$work/log")"
[ -d "$dest" ] || fail "make uninstall removed DESTDIR itself"
[ -z "$(left "$dest")" ] || fail "make uninstall left: $(left "$dest")"

# Folders that were there before the install stay, empty as they were; a
# DESTDIR or PREFIX other than the install's is refused, and nothing goes.
stage=$work/stage
sys=$work/sys
mkdir -p "$stage$sys/bin" "$stage$sys/share/man/man1"
before=$(left "$stage")
run install-strip DESTDIR="$stage" PREFIX="$sys" || fail "make install-strip failed: $(cat "$work/log")"
installed=$(left "$stage")
if command -v readelf >/dev/null; then
  readelf -S "$stage$sys/bin/scores" | grep -q '\.debug_info' && fail "install-strip left debug information"
fi
for wrong in "PREFIX=$sys" "DESTDIR=$stage" "DESTDIR=$stage/ PREFIX=$sys" "DESTDIR=$stage PREFIX=/usr"; do
  # shellcheck disable=SC2086  # one assignment a word
  run uninstall $wrong && fail "make uninstall $wrong was not refused"
  grep -q "DESTDIR=$stage PREFIX=$sys" "$work/log" || fail "the refusal names no install: $(cat "$work/log")"
  [ "$(left "$stage")" = "$installed" ] || fail "make uninstall $wrong removed files"
done
run uninstall DESTDIR="$stage" PREFIX="$sys" || fail "make uninstall failed: $(cat "$work/log")"
[ "$(left "$stage")" = "$before" ] || fail "make uninstall left $(left "$stage"), not $before"
run uninstall DESTDIR="$stage" PREFIX="$sys" && fail "a second make uninstall found something to remove"
echo "install test: passed"
