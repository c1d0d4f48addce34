#!/usr/bin/env bash
# Builds seed corpora for the fuzz targets from small real archives made by
# qep itself from the test corpus. Nothing here is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
QEP=$BUILD/qep
[ -x "$QEP" ] || QEP=build/qep
[ -x "$QEP" ] || { echo "no qep binary to make seeds with"; exit 0; }
CORPUS=../shared/corpus/canterbury
[ -d "$CORPUS" ] || CORPUS=/work/shared/corpus/canterbury
[ -d "$CORPUS" ] || { echo "no corpus to make seeds from"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p fuzz/corpus/fuzz_extract fuzz/corpus/fuzz_read_archive fuzz/corpus/fuzz_subblock fuzz/corpus/fuzz_entropy_decoders \
  fuzz/corpus/fuzz_unsort
# Inverse sort: index, mode, column ('nnbaaa' gives 'banana' both ways; mode 3
# stretches a column past the split walk's threshold, mode 11 sorts it first).
printf '\x03\x00\x00\x01nnbaaa' > fuzz/corpus/fuzz_unsort/seed1
printf '\x02\x00\x00\x00nnbaaa' > fuzz/corpus/fuzz_unsort/seed2
printf '\x02\x00\x00\x03rdarcaaaabb' > fuzz/corpus/fuzz_unsort/seed3
printf '\x00\x00\x00\x0babracadabra' > fuzz/corpus/fuzz_unsort/seed4
head -c 3000 $CORPUS/alice29.txt > "$tmp/a.txt"
head -c 2500 $CORPUS/sum > "$tmp/s.bin"
cp $CORPUS/grammar.lsp "$tmp/g.lsp"
i=0
for opts in "" "-r" "-x" "-op" "-os" "-od" "-m2k" "-b-" "-bc" "-i"; do
  i=$((i + 1))
  (cd "$tmp" && "$OLDPWD/$QEP" -y $opts "s$i.qep" a.txt s.bin g.lsp >/dev/null 2>&1) || true
  [ -f "$tmp/s$i.qep" ] || continue
  cp "$tmp/s$i.qep" "fuzz/corpus/fuzz_extract/seed$i"
  cp "$tmp/s$i.qep" "fuzz/corpus/fuzz_read_archive/seed$i"
  # The sub-block and entropy targets read a few leading control bytes, then a stream.
  { printf '\x00\x00\x10\x01'; tail -c +40 "$tmp/s$i.qep"; } > "fuzz/corpus/fuzz_subblock/seed$i"
  { printf '\x00\x10\x00\x00'; tail -c +40 "$tmp/s$i.qep"; } > "fuzz/corpus/fuzz_entropy_decoders/seed$i"
done
