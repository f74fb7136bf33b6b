#!/bin/sh
# make install, make install-strip and make uninstall, from a build folder
# of the test's own, into temporary folders alone. The installed program
# and manual page are checked; make uninstall needs no record of an
# install: in the order a newcomer runs the README's Install block (an
# install, another elsewhere, then the first one's uninstall), each
# uninstall removes every file its install put there and no folder, as
# automake's uninstall: a folder there before stays, and so does one the
# install made. As root, an install from a build that another user owns
# leaves that build to them.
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
# (as Debian's base-files makes /usr/local), share/man/man1 among them, and
# a staging folder that is not there yet.
live=$work/live
mkdir -p "$live/bin" "$live/share/man/man1"
before=$(left "$live")
stage=$work/stage

# The build, as its owner makes it; then, as root, the installs only
# install, leaving every file of the build its owner's.
run all || fail "make failed: $(cat "$work/log")"
owner=$(id -u)
if [ "$owner" -eq 0 ]; then
  owner=$(id -u nobody)
  chown -R nobody "$build"
fi

run install PREFIX="$live" || fail "make install failed: $(cat "$work/log")"
run install PREFIX=/usr DESTDIR="$stage" || fail "make install into a DESTDIR failed: $(cat "$work/log")"

others=$(find "$build" ! -user "$owner")
[ -z "$others" ] || fail "make install changed the owner of what the build holds: $others"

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
# prefix as it was, its empty man1 kept, the other install untouched; then
# the other's, which leaves the folders the install made, and no file.
staged=$(left "$stage")
run uninstall PREFIX="$live" || fail "make uninstall failed: $(cat "$work/log")"
[ "$(left "$live")" = "$before" ] || fail "make uninstall left $(left "$live"), not $before"
[ "$(left "$stage")" = "$staged" ] || fail "make uninstall of $live changed $stage"
run uninstall PREFIX=/usr DESTDIR="$stage" || fail "make uninstall failed: $(cat "$work/log")"
[ -z "$(find "$stage" ! -type d)" ] || fail "make uninstall left in DESTDIR: $(left "$stage")"
[ "$(left "$stage")" = "$(printf './usr\n./usr/bin\n./usr/share\n./usr/share/man\n./usr/share/man/man1')" ] ||
  fail "make uninstall removed a folder in DESTDIR, leaving $(left "$stage")"
others=$(find "$build" ! -user "$owner")
[ -z "$others" ] || fail "make uninstall changed the owner of what the build holds: $others"
# Once more: nothing is left to remove, and it says so.
run uninstall PREFIX="$live" || fail "a second make uninstall failed: $(cat "$work/log")"
grep -q "Nothing to remove" "$work/log" || fail "a second make uninstall said: $(cat "$work/log")"

# install-strip: the same files, without debug information; a DESTDIR
# holding more than the install keeps that.
echo other >"$stage/usr/bin/other"
run install-strip PREFIX=/usr DESTDIR="$stage" || fail "make install-strip failed: $(cat "$work/log")"
if command -v readelf >/dev/null; then
  readelf -S "$stage/usr/bin/scores" | grep -q '\.debug_info' && fail "install-strip left debug information"
fi
run uninstall PREFIX=/usr DESTDIR="$stage" || fail "make uninstall failed: $(cat "$work/log")"
[ "$(find "$stage" ! -type d)" = "$stage/usr/bin/other" ] || fail "make uninstall left $(left "$stage")"

# GNU's folders of an install, given to make: the program and its page go
# there, and the uninstall with them removes them.
gnu=$work/gnu
make -C "$source" BUILD="$work/build-gnu" install PREFIX=/usr DESTDIR="$gnu" bindir=/opt/s/bin \
  mandir=/opt/s/pages >"$work/log" 2>&1 || fail "make install bindir=... mandir=... failed: $(cat "$work/log")"
[ "$(cd "$gnu" && find . ! -type d | sort)" = "$(printf './opt/s/bin/scores\n./opt/s/pages/man1/scores.1')" ] ||
  fail "make install bindir=... mandir=... put $(left "$gnu")"
make -C "$source" BUILD="$work/build-gnu" uninstall PREFIX=/usr DESTDIR="$gnu" bindir=/opt/s/bin \
  mandir=/opt/s/pages >"$work/log" 2>&1 || fail "make uninstall bindir=... failed: $(cat "$work/log")"
[ -z "$(find "$gnu" ! -type d)" ] || fail "make uninstall bindir=... mandir=... left $(left "$gnu")"

if [ -n "$unchecked" ]; then
  echo "install test: all else passed; the manual page's text was not checked: no $unchecked"
  exit 77
fi
echo "install test: passed"
