#!/bin/sh
# Runs whole-program test binaries under strace and fails when the program
# they run changed, or tried to change, anything outside the tests' own
# temporary folders: a file opened for writing, made, renamed, linked or
# removed. Skips (77) where strace cannot trace.
#   saves_stay_inside.sh TEST_BINARY...
set -u
command -v strace >/dev/null || { echo "strace not found: install it with 'apt-get install strace'"; exit 77; }
strace -f -o /dev/null true 2>/dev/null ||
  { echo "strace cannot trace here: this process may not trace its children (ptrace)"; exit 77; }

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# Every test folder is made under this one, so that anything else is outside.
mkdir "$work/tmp"
status=0
for binary in "$@"; do
  log="$work/log"
  # LeakSanitizer cannot run under a tracer; the rest of the sanitizers can.
  TMPDIR="$work/tmp" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -y -xx -s 4096 -o "$log" \
    -e trace=execve,chdir,open,openat,creat,truncate,rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,mkdir,mkdirat,mknod,mknodat \
    "$binary" >"$work/out" 2>&1 || { grep -A20 FAILED "$work/out"; echo "$binary failed"; status=1; }
  # Each changing call of a process that runs the program, with the paths it
  # names made whole from its folder argument or working folder.
  awk -v inside="$work/tmp/scores-test-" '
    # Every string is in hex (-xx), so that no comma or quote in a name can
    # split an argument.
    function unhex(s,   out, i) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        if (substr(s, i, 2) == "\\x") {
          out = out sprintf("%c", hexValue[substr(s, i + 2, 2)])
          i += 3
        } else {
          out = out substr(s, i, 1)
        }
      }
      return out
    }
    function unquote(s) { sub(/^"/, "", s); sub(/"$/, "", s); return unhex(s) }
    BEGIN { for (i = 0; i < 256; i++) hexValue[sprintf("%02x", i)] = i }
    # A path argument, relative to a folder descriptor shown as 3</path>,
    # to AT_FDCWD or to nothing.
    function whole(pid, dir, name) {
      name = unquote(name)
      if (name ~ /^\//) return name
      if (dir ~ /^[0-9]+</) { sub(/^[0-9]+</, "", dir); sub(/>$/, "", dir); return unhex(dir) "/" name }
      return cwd[pid] "/" name
    }
    function check(pid, path, line) {
      checked++
      # ".." could lead out of a folder that the path starts in.
      if (index(path, inside) != 1 || path ~ /(^|\/)\.\.(\/|$)/) {
        print "outside the test folders: " path "\n  " line
        bad = 1
      }
    }
    {
      pid = $1
      call = $2
      sub(/\(.*/, "", call)
      args = $0
      sub(/^[0-9]+ +[a-z0-9_]+\(/, "", args)
      sub(/\) += .*$/, "", args)
      n = split(args, a, /, /)
    }
    call == "execve" && $0 ~ / = 0$/ {
      program[pid] = unquote(a[1])
      if (program[pid] ~ /\/scores$/) runs++
      next
    }
    call == "chdir" && $0 ~ / = 0$/ { cwd[pid] = unquote(a[1]); next }
    program[pid] !~ /\/scores$/ { next }
    call == "open" && a[2] ~ /O_WRONLY|O_RDWR|O_CREAT|O_TRUNC/ { check(pid, whole(pid, "", a[1]), $0) }
    call == "openat" && a[3] ~ /O_WRONLY|O_RDWR|O_CREAT|O_TRUNC/ { check(pid, whole(pid, a[1], a[2]), $0) }
    call ~ /^(creat|truncate|unlink|mkdir|mknod)$/ { check(pid, whole(pid, "", a[1]), $0) }
    call ~ /^(rename|link)$/ { check(pid, whole(pid, "", a[1]), $0); check(pid, whole(pid, "", a[2]), $0) }
    call == "symlink" { check(pid, whole(pid, "", a[2]), $0) }
    call ~ /^(unlinkat|mkdirat|mknodat)$/ { check(pid, whole(pid, a[1], a[2]), $0) }
    call ~ /^(renameat|renameat2|linkat)$/ {
      check(pid, whole(pid, a[1], a[2]), $0); check(pid, whole(pid, a[3], a[4]), $0)
    }
    call == "symlinkat" { check(pid, whole(pid, a[2], a[3]), $0) }
    END {
      printf "%d runs of the program, %d changes to the file system\n", runs, checked
      exit bad
    }
  ' "$log" || { echo "in $binary"; status=1; }
done
[ "$status" -eq 0 ] && echo "every change stayed inside the test folders"
exit "$status"
