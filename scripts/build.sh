#!/usr/bin/env bash
# Installs the dependencies, builds FFmpeg (cached) and builds Lumevo: every
# target, or only the ones named with --target (and what they need).
# Usage: build.sh [BUILD_DIR [--target NAME]... [extra cmake arguments...]]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
shift || true
targets=()
cmake_args=()
while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then
        [ $# -ge 2 ] || { echo "build: --target needs a name" >&2; exit 2; }
        targets+=("$2")
        shift 2
    else
        cmake_args+=("$1")
        shift
    fi
done

bash "$root/scripts/setup.sh"
ffmpeg=$(bash "$root/scripts/build-ffmpeg.sh")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFFMPEG_ROOT="$ffmpeg" \
    ${cmake_args[@]+"${cmake_args[@]}"} >&2
cmake --build "$build" ${targets[@]+--target "${targets[@]}"} -j"$(nproc)" >&2
