#!/usr/bin/env bash
# Installs the dependencies, builds FFmpeg (cached) and builds Lumevo.
# Usage: build.sh [BUILD_DIR [extra cmake arguments...]]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
shift || true

bash "$root/scripts/setup.sh"
ffmpeg=$(bash "$root/scripts/build-ffmpeg.sh")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFFMPEG_ROOT="$ffmpeg" "$@" >&2
cmake --build "$build" -j"$(nproc)" >&2
