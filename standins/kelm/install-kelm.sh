#!/bin/sh
# install-kelm.sh COMMON_FILES [LIBRARY]
# Installs a build of the identity library stand-in where the program looks
# for it: COMMON_FILES/Brevant/Ubexa/Kelpa/K7/x64/KelmLib.so. LIBRARY
# defaults to the full build next to this script's build tree
# (build/lib/kelm/full/KelmLib.so). Prints the installed path.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
  echo "usage: install-kelm.sh COMMON_FILES [LIBRARY]" >&2
  exit 2
fi
common="$1"
here="$(cd "$(dirname "$0")" && pwd)"
library="${2:-$here/../../build/lib/kelm/full/KelmLib.so}"
if [ ! -f "$library" ]; then
  echo "install-kelm.sh: no library at $library" >&2
  exit 1
fi
target="$common/Brevant/Ubexa/Kelpa/K7/x64"
mkdir -p -- "$target"
# Copied to a temporary name first, so a process loading the library never
# sees half a file.
cp -- "$library" "$target/.KelmLib.so.$$"
mv -f -- "$target/.KelmLib.so.$$" "$target/KelmLib.so"
echo "$target/KelmLib.so"
