#!/usr/bin/env bash
# Runs every fuzz target for SECONDS_EACH seconds (default 20) from the seed
# corpus made by make_seeds.sh; fails on any crash, leak, hang or sanitizer report.
#   bash fuzz/run.sh 900     # a longer run: 15 minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
BUILD=${BUILD:-build-fuzz}
[ -x fuzz/make_seeds.sh ] && bash fuzz/make_seeds.sh "$BUILD"
# Undefined behaviour fails the run like a crash, not just a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for bin in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "== $name for ${SECONDS_EACH}s"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="fuzz/crash-$name-" "$corpus" > "fuzz/$name.log" 2>&1; then
    echo "FAIL: $name"; tail -40 "fuzz/$name.log"; status=1
  else
    tail -1 "fuzz/$name.log"
  fi
done
exit $status
