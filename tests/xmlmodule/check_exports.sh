#!/bin/sh
# Compares the defined dynamic symbols of a library (nm -D) with one or more lists, one name a
# line. Usage: check_exports.sh LIBRARY LIST [LIST...]
lib=$1
shift
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort) || exit 1
expected=$(cat "$@" | grep -v '^#' | sort)
if [ "$got" != "$expected" ]; then
  echo "dynamic symbols of $lib differ from $*:"
  printf '%s\n' "$got" > /tmp/exports.$$.got
  printf '%s\n' "$expected" > /tmp/exports.$$.want
  diff /tmp/exports.$$.want /tmp/exports.$$.got
  rm -f /tmp/exports.$$.got /tmp/exports.$$.want
  exit 1
fi
