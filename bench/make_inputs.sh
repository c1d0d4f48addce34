#!/bin/sh
# Builds the large benchmark inputs from this machine's own files into DIR:
#   text.tar    C headers from /usr/include, whole files in name order up to 32 MiB
#   binary      the largest x86-64 compiler executable found (cc1plus of the newest GCC)
#   mixed.tar   about 20 MB of package files: zoneinfo, Python sources, shared
#               libraries, fonts, gzip'd man pages (each part whole files in name order)
# and DIR/inputs.txt, one line per input: name, bytes, description (tab-separated).
# The same machine gives the same bytes: names are sorted in the C locale and the
# tar headers carry no owner, time or mode of this run.
#   usage: make_inputs.sh DIR
set -eu
dir=${1:?usage: make_inputs.sh DIR}
mkdir -p "$dir"
export LC_ALL=C
tmp="$dir/.lists"
rm -rf "$tmp"
mkdir -p "$tmp"

# pick BUDGET ROOT [find tests...]: regular files under ROOT in name order while
# the total stays within BUDGET bytes; paths printed relative to /.
pick() {
  budget=$1 root=$2
  shift 2
  [ -d "$root" ] || return 0
  find "$root" -type f "$@" -printf '%s\t%p\n' 2>/dev/null | sort -t "$(printf '\t')" -k2 |
    awk -F '\t' -v b="$budget" '{ if (t + $1 <= b) { t += $1; sub(/^\//, "", $2); print $2 } }'
}

# mktar OUT LIST: a tar of the listed files with fixed header fields.
mktar() {
  tar --create --file="$1" --directory=/ --no-recursion --verbatim-files-from \
    --files-from="$2" --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime=@0 --mode=u+rw,go+r
}

size() { wc -c <"$1" | tr -d ' '; }

: >"$tmp/inputs.txt"

pick $((32 * 1024 * 1024)) /usr/include -name '*.h' >"$tmp/text"
mktar "$dir/text.tar" "$tmp/text"
printf 'text.tar\t%s\ttar of %s C headers from /usr/include (*.h, name order, up to 32 MiB)\n' \
  "$(size "$dir/text.tar")" "$(wc -l <"$tmp/text" | tr -d ' ')" >>"$tmp/inputs.txt"

bin=$(ls -d /usr/lib/gcc/x86_64-linux-gnu/*/cc1plus 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bin" ]; then
  # No C++ compiler: the largest executable in /usr/bin instead.
  bin=$(find /usr/bin -type f -perm -u+x -printf '%s\t%p\n' | sort -n | tail -n 1 | cut -f2)
fi
cp "$bin" "$dir/binary"
printf 'binary\t%s\tx86-64 ELF executable %s\n' "$(size "$dir/binary")" "$bin" >>"$tmp/inputs.txt"

MiB=$((1024 * 1024))
{
  pick $((4 * MiB)) /usr/share/zoneinfo
  pick $((6 * MiB)) "$(ls -d /usr/lib/python3.* 2>/dev/null | sort -V | tail -n 1)" -name '*.py'
  pick $((5 * MiB)) /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*'
  pick $((2 * MiB)) /usr/share/fonts
  pick $((3 * MiB)) /usr/share/man/man1 -name '*.gz'
} >"$tmp/mixed"
mktar "$dir/mixed.tar" "$tmp/mixed"
parts=$(awk -F/ '{ p = $1 "/" $2 "/" $3; if (!(p in n)) o[++k] = p; n[p]++ }
  END { for (i = 1; i <= k; i++) printf "%s%d in /%s", (i > 1 ? ", " : ""), n[o[i]], o[i] }' "$tmp/mixed")
printf 'mixed.tar\t%s\ttar of %s files: %s\n' "$(size "$dir/mixed.tar")" "$(wc -l <"$tmp/mixed" | tr -d ' ')" \
  "$parts" >>"$tmp/inputs.txt"

mv "$tmp/inputs.txt" "$dir/inputs.txt"
rm -rf "$tmp"
