#!/usr/bin/env bash
# Builds FFmpeg 4.3.7 from Debian's source package, with Lumevo's extensions
# laid in, as static PIC libraries, and prints the install prefix.
#
# Cached outside the clone, under LUMEVO_CACHE (default ~/.cache/lumevo):
#   src/                   Debian's source package, and the tree unpacked from
#                          it for each Debian revision (never built in)
#   ffmpeg/KEY/prefix      one build, keyed by everything that goes into it:
#                          versions, configure flags, the compiler, this script
#                          and our extension files
# Each key is built from a fresh copy of the unpacked tree, so nothing of an
# earlier build or of another checkout can leak into it. Builds of other keys
# are kept (another checkout may be using them) up to a bound: the
# $keep_builds most recently used, and any other used within a day.
# Builds are serialised by a lock on the cache; serving a finished build
# takes no lock.
#
# LUMEVO_FFMPEG_SKIP_COMPILE=1 runs everything but configure and make, which
# leave an empty install: the scripted checks of the cache use it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self=$root/scripts/$(basename "${BASH_SOURCE[0]}")
cache=${LUMEVO_CACHE:-$HOME/.cache/lumevo}
ext=$root/media/ffmpeg-extensions
keep_builds=${LUMEVO_FFMPEG_KEEP:-4}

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
    cc --version 2>/dev/null | head -n 1
    sha256sum < "$self"
    (cd "$ext" && find . -type f | LC_ALL=C sort | xargs sha256sum)
} | sha256sum | cut -c1-16)
dir=$cache/ffmpeg/$key
prefix=$dir/prefix

serve() {
    touch "$dir/.used"
    echo "$prefix"
    exit 0
}
[ -f "$dir/.complete" ] && serve

mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
    log "waiting for another FFmpeg build in $cache"
    flock 9
fi
[ -f "$dir/.complete" ] && serve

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

# Debian's source package for this revision, unpacked once (dpkg-source checks
# the archives against the package's checksums and applies Debian's patches).
src_dir=$cache/src
package=ffmpeg_${debian_version#*:}
pristine=$src_dir/ffmpeg-${debian_version#*:}
if [ ! -f "$pristine/configure" ]; then
    mkdir -p "$src_dir"
    if [ ! -f "$src_dir/$package.dsc" ]; then
        ensure_source_entry
        log "fetching Debian's source package ffmpeg $debian_version"
        (cd "$src_dir" && apt-get source --download-only -qq "ffmpeg=$debian_version" >&2) || {
            apt-get update -qq
            (cd "$src_dir" && apt-get source --download-only -qq "ffmpeg=$debian_version" >&2)
        }
    fi
    rm -rf "$pristine" "$pristine.tmp"
    dpkg-source -x "$src_dir/$package.dsc" "$pristine.tmp" >&2
    [ -f "$pristine.tmp/configure" ] || { log "source package did not unpack into $pristine.tmp"; exit 1; }
    mv "$pristine.tmp" "$pristine"
fi

mkdir -p "$dir" && touch "$dir/.used"
source=$dir/source
# Out of the source tree, so the tree stays comparable with the pristine one.
build=$dir/build
fresh_tree() {
    rm -rf "$source" "$build" "$prefix" "$source.tmp"
    cp -a "$pristine/." "$source.tmp"
    mv "$source.tmp" "$source"
}
# A build of this key that stopped half-way resumes in its own tree, which
# apply.sh checks again; a tree changed since starts afresh.
if [ ! -d "$source" ]; then
    fresh_tree
    bash "$ext/apply.sh" "$source" "$pristine"
elif ! bash "$ext/apply.sh" "$source" "$pristine"; then
    log "the half-built tree of this key was changed: building it afresh"
    fresh_tree
    bash "$ext/apply.sh" "$source" "$pristine"
fi

mkdir -p "$build"
cd "$build"
if [ -n "${LUMEVO_FFMPEG_SKIP_COMPILE:-}" ]; then
    log "not compiling (LUMEVO_FFMPEG_SKIP_COMPILE)"
    mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
    sleep "${LUMEVO_FFMPEG_SKIP_COMPILE_SECONDS:-0}"
else
    if [ ! -f .lumevo-configured ]; then
        log "configuring"
        "$source/configure" --prefix="$prefix" "${flags[@]}" >&2
        touch .lumevo-configured
    fi
    log "building with $(nproc) jobs"
    make -j"$(nproc)" >&2
    make install >&2
fi

# FFmpeg's internal headers, for the parts of our media layer that call FFmpeg
# internals (URL protocols, codec and demuxer callbacks); the generated ones
# (config.h, avconfig.h, ffversion.h) come from the build tree.
internal=$prefix/include/ffmpeg-internal
rm -rf "$internal" && mkdir -p "$internal"
for tree in "$source" "$build"; do
    (cd "$tree" && find . -maxdepth 1 -name config.h -exec cp -t "$internal" {} +)
    for part in compat libavutil libavcodec libavformat libavfilter libavdevice libswresample libswscale; do
        [ -d "$tree/$part" ] || continue
        (cd "$tree" && find "$part" -name '*.h' -exec cp --parents -t "$internal" {} +)
    done
done
mkdir -p "$prefix/share/lumevo"
echo "$pristine" > "$prefix/share/lumevo/ffmpeg-source"

touch "$dir/.complete"
# The objects are of no further use: a key is never built again.
rm -rf "$source" "$build"

# Other keys' builds: the most recently used are kept, and any used within a day.
n=0
while read -r used; do
    other=$(dirname "$used")
    n=$((n + 1))
    [ "$other" = "$dir" ] && continue
    if [ "$n" -gt "$keep_builds" ] && [ -n "$(find "$used" -mmin +1440)" ]; then
        log "removing the unused build $other"
        rm -rf "$other"
    fi
done < <(ls -1t "$cache"/ffmpeg/*/.used 2>/dev/null)

log "installed in $prefix"
echo "$prefix"
