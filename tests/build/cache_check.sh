#!/usr/bin/env bash
# build-ffmpeg.sh keys each build by all that goes into it and keeps the
# builds of other keys: two checkouts with different extensions build side by
# side in one cache, at the same time, neither deleting the other's FFmpeg.
# Nothing is compiled (LUMEVO_FFMPEG_SKIP_COMPILE); the pristine source is a
# small part of the real one.
# Usage: cache_check.sh REPO PRISTINE_SOURCE
set -euo pipefail
repo=${1:?usage: cache_check.sh REPO PRISTINE_SOURCE}
real_src=${2:?usage: cache_check.sh REPO PRISTINE_SOURCE}
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LUMEVO_CACHE=$work/cache LUMEVO_FFMPEG_SKIP_COMPILE=1

full_version=$(sed -n 's/^debian_version=//p' "$repo/scripts/build-ffmpeg.sh")
debian_version=${full_version#*:}
# A later Debian revision of the same upstream version.
next_version=$debian_version.1
small_source "$repo" "$real_src" "$LUMEVO_CACHE/src/ffmpeg-$debian_version"
# configure's presence marks an unpacked source.
touch "$LUMEVO_CACHE/src/ffmpeg-$debian_version/configure"

checkout() { # name: a copy of what the build script reads
    mkdir -p "$work/$1/scripts" "$work/$1/media"
    cp "$repo/scripts/build-ffmpeg.sh" "$work/$1/scripts/"
    cp -a "$repo/media/ffmpeg-extensions" "$work/$1/media/"
}
build() { bash "$work/$1/scripts/build-ffmpeg.sh" 2> "$work/$1.log"; }
complete() { test -f "$1/../.complete" && test -d "$1/include/ffmpeg-internal/libavformat"; }

checkout a
checkout b
echo '/* a different extension */' > "$work/b/media/ffmpeg-extensions/libavformat/lumevo_extra.h"

# Both at once: the second waits for the lock, then builds its own key.
LUMEVO_FFMPEG_SKIP_COMPILE_SECONDS=2 build a > "$work/a.prefix" &
sleep 0.5
LUMEVO_FFMPEG_SKIP_COMPILE_SECONDS=2 build b > "$work/b.prefix" &
status=0
wait %1 || status=1
wait %2 || status=1
check "two builds at once both succeed" test "$status" = 0
check "one waited for the other's lock" grep -q 'waiting for another FFmpeg build' "$work/b.log"
prefix_a=$(cat "$work/a.prefix")
prefix_b=$(cat "$work/b.prefix")
check "a different extension file is a different key" test "$prefix_a" != "$prefix_b"
check "the first checkout's build is kept" complete "$prefix_a"
check "the second checkout's build is complete" complete "$prefix_b"
check "the internal headers include our edit of url.h" grep -q ffurl_register_protocol "$prefix_a/include/ffmpeg-internal/libavformat/url.h"
check "the build names its pristine source" test "$(cat "$prefix_a/share/lumevo/ffmpeg-source")" = "$LUMEVO_CACHE/src/ffmpeg-$debian_version"
check "the build's trees are removed" test ! -e "$prefix_a/../source" -a ! -e "$prefix_a/../build"

# Served while another build holds the lock: serving takes none.
flock "$LUMEVO_CACHE/.lock" sleep 60 &
holder=$!
sleep 0.5
check "a finished build is served again, without the lock" test "$(timeout 30 bash -c "$(declare -f build); work='$work'; build a")" = "$prefix_a"
kill "$holder"
wait "$holder" 2>/dev/null || true

echo '# a comment' >> "$work/b/scripts/build-ffmpeg.sh"
prefix_b2=$(build b)
check "a change of the build script is a new key" test "$prefix_b2" != "$prefix_b"
check "the earlier key of that checkout is kept" complete "$prefix_b"

sed -i "s/^debian_version=.*/debian_version=${full_version%%:*}:$next_version/" "$work/b/scripts/build-ffmpeg.sh"
small_source "$repo" "$real_src" "$LUMEVO_CACHE/src/ffmpeg-$next_version"
touch "$LUMEVO_CACHE/src/ffmpeg-$next_version/configure"
prefix_b3=$(build b)
check "a new Debian revision is a new key" test "$prefix_b3" != "$prefix_b2"
check "a new Debian revision builds from its own source" \
    test "$(cat "$prefix_b3/share/lumevo/ffmpeg-source")" = "$LUMEVO_CACHE/src/ffmpeg-$next_version"

# A half-built key whose tree was changed since starts afresh.
key_dir=$(dirname "$prefix_a")
rm "$key_dir/.complete"
cp -a "$LUMEVO_CACHE/src/ffmpeg-$debian_version/." "$key_dir/source"
echo '/* changed by hand */' >> "$key_dir/source/libavcodec/allcodecs.c"
check "a changed half-built tree is built afresh" test "$(build a)" = "$prefix_a"
check "the rebuild says why" grep -q 'building it afresh' "$work/a.log"
check "the rebuilt key is complete" complete "$prefix_a"

# Old, unused builds beyond the count go; recent ones stay whatever the count.
for i in 1 2 3 4 5; do
    mkdir -p "$LUMEVO_CACHE/ffmpeg/old$i/prefix" && touch "$LUMEVO_CACHE/ffmpeg/old$i/.complete"
    touch -d "$((i + 1)) days ago" "$LUMEVO_CACHE/ffmpeg/old$i/.used"
done
echo '/* another */' > "$work/a/media/ffmpeg-extensions/libavformat/lumevo_extra.h"
prefix_a2=$(LUMEVO_FFMPEG_KEEP=2 build a)
check "the new build is complete" complete "$prefix_a2"
for p in "$prefix_a" "$prefix_b" "$prefix_b2" "$prefix_b3"; do
    check "a build used within a day stays beyond the count: $p" complete "$p"
done
remaining=$(cd "$LUMEVO_CACHE/ffmpeg" && ls -d old* 2>/dev/null | tr '\n' ' ' || true)
check "old builds beyond the count go (left: $remaining)" test -z "$remaining"

finish
