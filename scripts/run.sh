#!/usr/bin/env bash
# Builds Lumevo and starts it on its Documents folder. A first start puts a
# generated sample clip there, so there is something to play. Files given as
# arguments are opened in Lumevo as from another program. Only the app and the
# sample-clip tool are built here; scripts/test.sh builds the rest.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

bash "$root/scripts/build.sh" "$build" --target lumevo --target lumevo-mkmedia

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
# No sound device (no ALSA playback device, no sound server): SDL's dummy
# driver takes the sound, so files play with their picture moving on the
# audio clock as they would with a device. Lumevo plays the picture even
# without it, on another clock.
if [ -z "${SDL_AUDIODRIVER:-}" ] && ! compgen -G '/dev/snd/pcmC*p' >/dev/null &&
    [ ! -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/pulse/native" ] &&
    [ ! -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/pipewire-0" ] && [ -z "${PULSE_SERVER:-}" ]; then
    export SDL_AUDIODRIVER=dummy
    echo "run: this machine has no sound device, so Lumevo plays its sound into SDL's dummy audio driver (silent)." >&2
fi
"$build/app/lumevo" "$@"
