#!/bin/sh
# make install into a temporary DESTDIR: the program, its manual page (which
# must render without warnings), its licence and changelog are in place, and
# the installed program runs a short dialogue. Then make uninstall must leave
# nothing behind.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$1
build=$2
dest=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$dest" "$work"' EXIT
fail() { echo "install test: $*"; exit 1; }

make -C "$source" BUILD="$build" install DESTDIR="$dest" PREFIX=/usr >"$work/log" 2>&1 \
  || fail "make install failed: $(cat "$work/log")"
root=$dest/usr
for file in bin/scores share/man/man1/scores.1.gz share/doc/scores/copyright \
            share/doc/scores/changelog.gz; do
  [ -f "$root/$file" ] || fail "no $root/$file"
done
[ -x "$root/bin/scores" ] || fail "$root/bin/scores cannot be run"

page=$root/share/man/man1/scores.1.gz
gzip -dc "$page" | grep -q '^\.TH SCORES 1 .*"scores [0-9]' || fail "the page names no version"
if command -v groff >/dev/null; then
  warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns: $warnings"
fi

cd "$work" || fail "no work folder"
printf 'i\n80\n90\n-1\ny\nnew.txt\n' | "$root/bin/scores" >out.txt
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
  "Enter the file name where you want the scores saved: " >want.txt
[ "$status" -eq 0 ] || fail "exit status $status"
cmp -s want.txt out.txt || fail "unexpected output: $(cat out.txt)"
[ "$(cat new.txt)" = "$(printf '80\n90')" ] || fail "new.txt holds: $(cat new.txt)"

make -C "$source" BUILD="$build" uninstall DESTDIR="$dest" >"$work/log" 2>&1 \
  || fail "make uninstall failed: $(cat "$work/log")"
left=$(find "$dest" -mindepth 1)
[ -z "$left" ] || fail "make uninstall left: $left"
echo "install test: passed"
