#!/usr/bin/env bash
# Builds Lumevo and starts it on its Documents folder. A first start puts a
# generated sample clip there, so there is something to play. Files given as
# arguments are opened in Lumevo as from another program.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

bash "$root/scripts/build.sh" "$build"

home=${LUMEVO_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/Lumevo}
docs=$home/Documents
mkdir -p "$docs"
if [ -z "$(ls -A "$docs")" ]; then
    "$build/tools/lumevo-mkmedia" "$docs/Lumevo sample.mp4" --duration 20 >/dev/null
    echo "run: put a sample clip in $docs" >&2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    display=:77
    Xvfb "$display" -screen 0 480x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true' EXIT
    export DISPLAY=$display
    sleep 1
    cat >&2 <<MSG
run: this machine has no display, so Lumevo runs on a virtual one ($display).
     To look at it, take a picture of the screen from another shell:
         xwd -root -display $display -out lumevo.xwd
     (any image viewer, or ImageMagick's convert, opens .xwd files).
     Stop Lumevo with Ctrl+C.
MSG
fi
"$build/app/lumevo" "$@"
