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

# A stop signal ends the script once Lumevo has closed (and with it the
# virtual display below).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    if ! command -v Xvfb >/dev/null; then
        echo "run: this machine has no display, and Xvfb, which would make a virtual one, is not installed (Debian's package xvfb)." >&2
        exit 1
    fi
    # Xvfb takes a free display and writes its number once it accepts
    # clients. It runs in a session of its own, so that Ctrl+C reaches Lumevo
    # alone, which closes as from its window; the display goes after it.
    xvfb_dir=$(mktemp -d)
    setsid Xvfb -displayfd 3 -screen 0 480x800x24 -nolisten tcp 3>"$xvfb_dir/display" >"$xvfb_dir/log" 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true; rm -rf "$xvfb_dir"' EXIT
    for _ in $(seq 150); do
        [ -s "$xvfb_dir/display" ] && break
        kill -0 $xvfb 2>/dev/null || break
        sleep 0.1
    done
    number=$(head -n 1 "$xvfb_dir/display")
    if ! [[ $number =~ ^[0-9]+$ ]]; then
        if kill -0 $xvfb 2>/dev/null; then
            echo "run: the virtual display (Xvfb) did not start within 15 seconds." >&2
        else
            echo "run: the virtual display (Xvfb) did not start:" >&2
        fi
        sed 's/^/     /' "$xvfb_dir/log" >&2
        exit 1
    fi
    display=:$number
    export DISPLAY=$display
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
