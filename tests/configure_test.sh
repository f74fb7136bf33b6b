#!/bin/sh
# The configure step as a newcomer meets it, in build folders of the
# test's own: a bare make builds the program, and a later make given CXXFLAGS
# compiles with them; without a C++ compiler the
# configure step names the package to install, and once there is one the
# same command builds; without GoogleTest (hidden from CMake) the program
# builds, the tests are off with a one-line warning, and make test fails
# saying how to get them; once GoogleTest is there, the same commands
# configure the tests, with nothing cleaned in between.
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

make -C "$source" BUILD="$work/bare" >"$work/out" 2>&1 || fail "a bare make failed: $(cat "$work/out")"
[ -x "$work/bare/scores" ] || fail "a bare make built no program: $(cat "$work/out")"

# Flags given to a later make reach the compiler, as GNU's builds take
# them, though CMake read the first ones into its cache; and the one after
# with none keeps them.
make -C "$source" BUILD="$work/bare" CXXFLAGS=-DSCORES_GIVEN_LATER >"$work/out" 2>&1 ||
  fail "make CXXFLAGS=... after a build failed: $(cat "$work/out")"
grep -q -- -DSCORES_GIVEN_LATER "$work/bare/compile_commands.json" ||
  fail "make CXXFLAGS=-DSCORES_GIVEN_LATER after a build did not compile with it"

# A PATH with the build's tools and no compiler.
mkdir "$work/tools"
for tool in cmake ctest make sh sed mkdir cat nproc rm grep uname env; do
  ln -s "$(command -v "$tool")" "$work/tools/$tool"
done
if PATH=$work/tools make -C "$source" BUILD="$work/nocompiler" >"$work/out" 2>&1; then
  fail "make without a compiler passed"
fi
grep -q "No C++ compiler found: install it with 'apt-get install g++'" "$work/out" ||
  fail "make without a compiler did not name the package: $(cat "$work/out")"
make -C "$source" BUILD="$work/nocompiler" >"$work/out" 2>&1 ||
  fail "make once the compiler is there failed: $(cat "$work/out")"
[ -x "$work/nocompiler/scores" ] || fail "make once the compiler is there built no program"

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
echo "configure test: a bare make builds; no compiler, and no GoogleTest, are named, and found once installed"
