#!/usr/bin/env bash
# Runs the card-folder case of the validate test under strace and fails when, between its two
# marker files, anything outside the card's folder is opened or any socket connects; the schema,
# the DTD and the entity file the DTD declares beside them must be opened, the file beside them
# that the document declares as an entity must not.
set -uo pipefail
bin=$1
dir=$(mktemp -d /tmp/lvx_strace_XXXXXX)
trap 'rm -rf "$dir"' EXIT
# The leak checker cannot run under ptrace; the sanitizer tree checks leaks in the test itself.
LVX_STRACE_DIR=$dir ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -e trace=open,openat,connect -o "$dir/trace" \
  "$bin" --gtest_filter=ValidateInput.TouchesOnlyTheCardFolder >"$dir/out" 2>&1 || { cat "$dir/out"; exit 1; }
grep -q "PASSED.*1 test" "$dir/out" || { cat "$dir/out"; exit 1; }
awk -v dir="$dir" '
  index($0, dir "/BEGIN") { on = 1; next }
  index($0, dir "/END") { on = 0 }
  on && /connect\(/ { print "connected: " $0; bad = 1 }
  on && /open(at)?\(/ {
    if (match($0, /"[^"]*"/)) {
      path = substr($0, RSTART + 1, RLENGTH - 2)
      if (index(path, dir "/") != 1) { print "opened outside the card folder: " $0; bad = 1 }
      if (path ~ /ints\.xsd$/) xsd = 1
      if (path ~ /r\.dtd$/) dtd = 1
      if (path ~ /mod\.ent$/) ent = 1
      if (path ~ /beside\.ent$/) { print "opened the document'"'"'s own entity: " $0; bad = 1 }
    }
  }
  END {
    if (!xsd) { print "the card schema was not opened"; bad = 1 }
    if (!dtd) { print "the card DTD was not opened"; bad = 1 }
    if (!ent) { print "the entity the card DTD declares was not opened"; bad = 1 }
    exit bad
  }' "$dir/trace"
