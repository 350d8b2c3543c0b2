#!/usr/bin/env bash
# Builds Lumevo and runs its main program.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

bash "$root/scripts/build.sh" "$build"
mkdir -p "$build/samples"
sample=$build/samples/sample.mp4
"$build/tools/lumevo-mkmedia" "$sample" >/dev/null
exec "$build/app/lumevo-probe" "$sample"
