#!/usr/bin/env bash
# scripts/check-layering passes on the source tree and fails on a small tree whose includes go up,
# naming exactly the offending file:line of each wrong include and nothing else.
set -uo pipefail
src=$1
fail() { echo "FAIL: $*"; exit 1; }

out=$("$src/scripts/check-layering" "$src" 2>&1) || fail "the source tree breaks the layering:"$'\n'"$out"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/runtime" "$tmp/core" "$tmp/cardio" "$tmp/status" "$tmp/launcher" \
         "$tmp/include/lvx" "$tmp/tests/core" "$tmp/bench"
cp "$src/scripts/check-layering" "$src/scripts/layers" "$tmp/scripts/"

# file|contents (\n-separated); the wrong lines are listed in $expected below.
fixture=(
  'runtime/clock.h|#pragma once\n#include <stdint.h>\n#include "core/map_run_record.h"'
  'core/record.h|#pragma once\n#include "runtime/clock.h"\n#include "lvx/cardinfo.h"\n#include "platform/qpi/qpi.h"'
  'core/record.cpp|#include "core/record.h"\n// #include "launcher/not_an_include.h" is a comment\n  #  include "cardio/io_state.h"'
  'cardio/card.cpp|#include "core/record.h"\n#include <status/status_fifo.h>'
  'status/service.cpp|#include "cardio/card.h"\n#include "runctl/run_map.h"\n#include "launcher/launcher_main.h"'
  'launcher/main.cpp|#include "status/service.h"\n#include "runctl/run_map.h"\n#include "core/record.h"'
  'include/lvx/public.h|#pragma once\n#include "runtime/clock.h"'
  'tests/core/record_test.cpp|#include "launcher/launcher_main.h"'
  'bench/record_bench.cpp|#include "launcher/launcher_main.h"'
)
for entry in "${fixture[@]}"; do
  printf '%b\n' "${entry#*|}" > "$tmp/${entry%%|*}"
done
expected='cardio/card.cpp:2
core/record.cpp:3
include/lvx/public.h:2
runtime/clock.h:3
status/service.cpp:3'

out=$("$tmp/scripts/check-layering" "$tmp" 2>/dev/null)
rc=$?
[ $rc -eq 1 ] || fail "wrong includes: exit $rc, expected 1"$'\n'"$out"
got=$(printf '%s\n' "$out" | cut -d: -f1,2 | sort)
[ "$got" = "$expected" ] || fail "offenders named:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
printf '%s\n' "$out" | grep -q '^status/service.cpp:3: status/ includes launcher/launcher_main.h of launcher/' ||
  fail "message does not name the header and its folder:"$'\n'"$out"

# Once the wrong includes are gone the same tree passes.
sed -i '3d' "$tmp/runtime/clock.h" "$tmp/core/record.cpp" "$tmp/status/service.cpp"
sed -i '2d' "$tmp/cardio/card.cpp" "$tmp/include/lvx/public.h"
out=$("$tmp/scripts/check-layering" "$tmp" 2>&1) || fail "fixed tree still fails:"$'\n'"$out"
echo "ok"
