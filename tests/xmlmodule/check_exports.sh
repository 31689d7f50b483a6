#!/bin/sh
# Compares the defined dynamic symbols of a library (nm -D) with a list, one name a line.
lib=$1
want=$2
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort) || exit 1
expected=$(grep -v '^#' "$want" | sort)
if [ "$got" != "$expected" ]; then
  echo "dynamic symbols of $lib differ from $want:"
  printf '%s\n' "$got" > /tmp/exports.$$.got
  printf '%s\n' "$expected" > /tmp/exports.$$.want
  diff /tmp/exports.$$.want /tmp/exports.$$.got
  rm -f /tmp/exports.$$.got /tmp/exports.$$.want
  exit 1
fi
