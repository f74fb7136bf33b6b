#!/bin/sh
# Prints a range of 65536 subordinate ids that no one in /etc/subuid or
# /etc/subgid has yet, as usermod --add-subuids takes it (FIRST-LAST): the
# one after the last range in use, and never below 100000, where useradd
# starts the ranges it gives. make package-test and CI advise and add it.
cat /etc/subuid /etc/subgid 2>/dev/null | awk -F: '
  NF >= 3 && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ { if ($2 + $3 > last) last = $2 + $3 }
  END { first = last > 100000 ? last : 100000; printf "%d-%d\n", first, first + 65535 }'
