#!/usr/bin/env bash
# The demo: a private registry and folders under build/demo/ (never the
# user's own), the product defaults imported, then the host drives the bridge.
set -euo pipefail
ROOT="$1"
BUILD="$2"
DEMO="$BUILD/demo"

step() { printf '\n--> %s\n' "$*"; }

rm -rf "$DEMO"
mkdir -p "$DEMO"/{config,data,runtime,machine,common,tmp}
chmod 700 "$DEMO/runtime"
export XDG_CONFIG_HOME="$DEMO/config" XDG_DATA_HOME="$DEMO/data" XDG_RUNTIME_DIR="$DEMO/runtime"
export BREVANT_MACHINE_REGISTRY="$DEMO/machine/registry.sqlite" BREVANT_COMMON_FILES="$DEMO/common"
export TMPDIR="$DEMO/tmp"

REG="$BUILD/bin/nimbrel-reg"
HOST="$BUILD/bin/nimbrel-host"

step "demo registry in $DEMO, product defaults from share/defaults.reg"
"$REG" import "$ROOT/share/defaults.reg"
"$REG" query 'HKCU\Software\Brevant\Brevant Folinar\ZD\Kelm'

step "the host loads libFolinNimbrel.so, makes the bridge and asks it about its configuration"
"$HOST" info

step "done"
