#!/bin/sh
# The configure step as a newcomer meets it, in a build folder of the
# test's own: without GoogleTest (hidden from CMake) the program builds, the
# tests are off with a one-line warning, and make test fails saying how to
# get them; once GoogleTest is there, the same commands configure the tests,
# with nothing cleaned in between.
# Usage: configure_test.sh SOURCE_DIR
set -u
# A make that runs this test (a package build, say) must not pass its
# jobserver on, whose warning would be taken for the build's.
unset MAKEFLAGS MFLAGS MAKELEVEL
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
fail() { echo "configure test: $*"; exit 1; }
hidden=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
warning="Warning: GoogleTest not found, so the tests are off: install it with 'apt-get install libgtest-dev', or configure with -DBUILD_TESTING=OFF"

make -C "$source" BUILD="$build" all CMAKE_FLAGS="$hidden" >"$work/out" 2>"$work/err" ||
  fail "make without GoogleTest failed: $(cat "$work/out" "$work/err")"
[ -x "$build/scores" ] || fail "make without GoogleTest built no program"
[ "$(cat "$work/err")" = "$warning" ] || fail "make without GoogleTest warned: $(cat "$work/err")"
[ -z "$(find "$build" -name '*_test' -type f)" ] || fail "test programs were built without GoogleTest"

if make -C "$source" BUILD="$build" test CMAKE_FLAGS="$hidden" >"$work/out" 2>&1; then
  fail "make test without GoogleTest passed"
fi
grep -q "^${warning#Warning: }$" "$work/out" || fail "make test did not say why it failed: $(cat "$work/out")"

# GoogleTest "installed": the next make configures the tests.
make -C "$source" BUILD="$build" all CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF \
  >"$work/out" 2>"$work/err" || fail "make with GoogleTest failed: $(cat "$work/out" "$work/err")"
[ ! -s "$work/err" ] || fail "make with GoogleTest warned: $(cat "$work/err")"
ctest --test-dir "$build" -N >"$work/tests" || fail "ctest failed"
grep -q googletest_missing "$work/tests" && fail "the tests are still off: $(cat "$work/tests")"
grep -q install_test "$work/tests" || fail "no tests configured: $(cat "$work/tests")"
echo "configure test: tests off without GoogleTest, on once it is found"
