#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a tiny program against
# the installed header and library alone.
#   check.sh BUILD_DIR CXX [FLAGS]   (FLAGS: the sanitizers the library was built with)
set -euo pipefail
build=$1
cxx=$2
flags=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/qep/qep.h"
test -f "$prefix/lib/libqep.a"
test -x "$prefix/bin/qep"
test -L "$prefix/bin/unqep"
test -f "$prefix/share/man/man1/qep.1"
# shellcheck disable=SC2086
"$cxx" -std=c++20 -Wall -Wextra -Werror $flags -I"$prefix/include" "$(dirname "$0")/tiny.cpp" \
  "$prefix/lib/libqep.a" -o "$prefix/tiny"
"$prefix/tiny"
