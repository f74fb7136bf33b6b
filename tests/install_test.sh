#!/bin/sh
# Installs the build into a temporary prefix and checks that the program
# and its manual page are in place, that the page renders without warnings,
# and that the installed program runs a short dialogue.
# Usage: install_test.sh BUILD_DIR
set -u
build=$1
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
fail() { echo "install test: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[ -x "$prefix/bin/scores" ] || fail "no $prefix/bin/scores"
page=$prefix/share/man/man1/scores.1
[ -f "$page" ] || fail "no $page"

if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns: $warnings"
fi

cd "$work" || fail "no work folder"
printf 'i\n80\n90\n-1\ny\nnew.txt\n' | "$prefix/bin/scores" >out.txt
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
echo "install test: passed"
