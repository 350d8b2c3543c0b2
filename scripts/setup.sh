#!/usr/bin/env bash
# Installs what Lumevo needs from Debian's packages. Cheap when all is there.
set -euo pipefail

packages=(
    # toolchain and tests
    build-essential cmake ninja-build pkg-config git ca-certificates
    libgtest-dev libgmock-dev
    # the fuzz target: clang with libFuzzer and AddressSanitizer, and the symbolizer
    clang libclang-rt-14-dev llvm
    # the lock check (scripts/thread-safety.sh) reads the build's compile commands
    python3
    # fetching and building FFmpeg from Debian's source package
    dpkg-dev nasm xz-utils
    libx264-dev libmp3lame-dev libspeex-dev
    libopencore-amrnb-dev libopencore-amrwb-dev libvo-amrwbenc-dev
    libssl-dev libass-dev libfreetype-dev libfribidi-dev
    zlib1g-dev libbz2-dev
    # audio output and the window
    libsdl2-dev libsdl2-mixer-dev
    # OpenGL ES 2 for the video materials: Mesa's EGL and GLES (software
    # llvmpipe where there is no GPU), GLX for X11 windows, and the headers
    libegl1 libegl-mesa0 libgles2 libgl1-mesa-dri libglx-mesa0 libgles-dev libegl-dev
    # text in the window: a font with Chinese glyphs, found through fontconfig
    libfontconfig-dev fonts-wqy-microhei
    # PNG files of bitmaps and window pictures
    libpng-dev
    # the font that the subtitle tests draw with
    fonts-dejavu-core
    # a virtual display for machines without one, and a way to look at it
    xvfb x11-apps
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}" >&2
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
