#!/usr/bin/env bash
# Builds FFmpeg 4.3.7 from Debian's source package, with Lumevo's extensions
# laid in, as static PIC libraries, and prints the install prefix.
#
# The result is cached outside the clone, under LUMEVO_CACHE (default
# ~/.cache/lumevo), keyed by a hash of the configure flags and of our
# extension files: a second run takes seconds, a changed extension rebuilds
# (incrementally, in the kept build tree).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${LUMEVO_CACHE:-$HOME/.cache/lumevo}
ext=$root/media/ffmpeg-extensions

ffmpeg_version=4.3.7
debian_version=7:4.3.7-0+deb11u1
# Debian's older stable suite, where 4.3.7 lives.
source_suite=bullseye

# Explicit, with nothing auto-detected, so every machine builds the same thing.
flags=(
    --enable-static --disable-shared --enable-pic
    --disable-programs --disable-doc --disable-debug
    --disable-autodetect
    --enable-gpl --enable-version3 --enable-nonfree
    --enable-pthreads --enable-zlib --enable-bzlib --enable-iconv
    --enable-libx264 --enable-libmp3lame --enable-libspeex
    --enable-libopencore-amrnb --enable-libopencore-amrwb --enable-libvo-amrwbenc
    --enable-openssl
    --enable-libass --enable-libfreetype --enable-libfribidi
    --enable-avdevice --enable-avfilter --enable-swresample --enable-swscale
)

log() { echo "build-ffmpeg: $*" >&2; }

key=$({
    echo "$ffmpeg_version $debian_version ${flags[*]}"
    (cd "$ext" && find . -type f | LC_ALL=C sort | xargs sha256sum)
} | sha256sum | cut -c1-16)
prefix=$cache/ffmpeg-$ffmpeg_version-$key

if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

# A deb-src entry for the source suite, made from the machine's own Debian
# entries: same archives and keys, the source suite in place of the release.
ensure_source_entry() {
    local list=/etc/apt/sources.list.d/lumevo-ffmpeg-src.sources
    [ -f "$list" ] && return 0
    local release
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
    local entries=""
    if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
        entries=$(awk -v rel="$release" -v src="$source_suite" '
            BEGIN { RS = ""; FS = "\n" }
            $0 ~ "Suites:[^\n]*" rel {
                out = ""
                for (i = 1; i <= NF; i++) {
                    line = $i
                    if (line ~ /^Types:/) line = "Types: deb-src"
                    if (line ~ /^Suites:/) gsub(rel, src, line)
                    out = out line "\n"
                }
                printf "%s\n", out
            }' /etc/apt/sources.list.d/*.sources)
    fi
    if [ -z "$entries" ] && [ -f /etc/apt/sources.list ]; then
        entries=$(awk -v rel="$release" -v src="$source_suite" '
            $1 == "deb" && $0 ~ rel {
                uri = ""; suite = ""; comps = ""
                for (i = 2; i <= NF; i++) {
                    if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; continue }
                    if (uri == "") uri = $i
                    else if (suite == "") suite = $i
                    else comps = comps " " $i
                }
                gsub(rel, src, suite)
                printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n", uri, suite, comps
            }' /etc/apt/sources.list)
    fi
    [ -n "$entries" ] || { log "no Debian entry for $release in the apt sources"; exit 1; }
    printf '%s\n' "$entries" > "$list"
    apt-get update -qq
}

src_dir=$cache/src
pristine=$src_dir/ffmpeg-$ffmpeg_version
if [ ! -f "$pristine/configure" ]; then
    ensure_source_entry
    rm -rf "$src_dir" && mkdir -p "$src_dir"
    log "fetching Debian's source package ffmpeg $debian_version"
    (cd "$src_dir" && apt-get source -qq "ffmpeg=$debian_version" >&2) || {
        apt-get update -qq
        (cd "$src_dir" && apt-get source -qq "ffmpeg=$debian_version" >&2)
    }
    [ -f "$pristine/configure" ] || { log "source package did not unpack into $pristine"; exit 1; }
fi

build=$cache/build/ffmpeg-$ffmpeg_version
if [ ! -f "$build/configure" ]; then
    rm -rf "$build" && mkdir -p "$(dirname "$build")"
    cp -a "$pristine" "$build"
fi

bash "$ext/apply.sh" "$build"

# Configured for a fixed staging prefix, so that a new cache key rebuilds only
# what changed; the staged install is then copied to the keyed prefix.
stage=$cache/build/stage
cd "$build"
configured="--prefix=$stage ${flags[*]}"
if [ ! -f ffbuild/config.mak ] || [ "$(cat .lumevo-configured 2>/dev/null)" != "$configured" ]; then
    log "configuring"
    ./configure --prefix="$stage" "${flags[@]}" >&2
    echo "$configured" > .lumevo-configured
fi
log "building with $(nproc) jobs"
make -j"$(nproc)" >&2
rm -rf "$stage"
make install >&2

rm -rf "$prefix.tmp"
cp -a "$stage" "$prefix.tmp"
sed -i "s|$stage|$prefix|g" "$prefix.tmp"/lib/pkgconfig/*.pc
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"

# FFmpeg's internal headers, for the parts of our media layer that call FFmpeg
# internals (URL protocols, codec and demuxer callbacks).
internal=$prefix/include/ffmpeg-internal
rm -rf "$internal" && mkdir -p "$internal"
find config.h compat libavutil libavcodec libavformat libavfilter libavdevice libswresample libswscale \
    -name '*.h' -exec cp --parents -t "$internal" {} +

touch "$prefix/.complete"
# Older keys are of no further use.
find "$cache" -maxdepth 1 -name "ffmpeg-$ffmpeg_version-*" ! -path "$prefix" -exec rm -rf {} +
log "installed in $prefix"
echo "$prefix"
