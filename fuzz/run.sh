#!/usr/bin/env bash
# Runs every fuzz target for SECONDS_EACH seconds (default 20) from the seed
# corpus made by make_seeds.sh, JOBS targets at a time (default 2); fails on
# any crash, leak, hang or sanitizer report.
#   bash fuzz/run.sh 900     # a longer run: 15 minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
JOBS=${JOBS:-2}
BUILD=${BUILD:-build-fuzz}
[ -x fuzz/make_seeds.sh ] && bash fuzz/make_seeds.sh "$BUILD"
# Undefined behaviour fails the run like a crash, not just a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
names=()
for bin in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  names+=("$name")
  mkdir -p "fuzz/corpus/$name"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  echo "== $name for ${SECONDS_EACH}s"
  (
    rc=0
    "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/crash-$name-" "fuzz/corpus/$name" > "fuzz/$name.log" 2>&1 || rc=$?
    echo "$rc" > "$results/$name"
  ) &
done
wait
status=0
for name in "${names[@]}"; do
  if [ "$(cat "$results/$name")" != 0 ]; then
    echo "FAIL: $name"; tail -40 "fuzz/$name.log"; status=1
  else
    echo "$name: $(tail -1 "fuzz/$name.log")"
  fi
done
exit $status
