#!/usr/bin/env bash
# apply.sh lays the extensions into a copy of the pristine source, again
# harmlessly, and refuses a tree changed by anything else, changing nothing.
# Usage: apply_check.sh REPO PRISTINE_SOURCE
set -euo pipefail
repo=${1:?usage: apply_check.sh REPO PRISTINE_SOURCE}
real_src=${2:?usage: apply_check.sh REPO PRISTINE_SOURCE}
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
apply=$repo/media/ffmpeg-extensions/apply.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/source
tree=$work/tree
small_source "$repo" "$real_src" "$src"
snapshot() { (cd "$tree" && find . -type f ! -name .lumevo-applied -print0 | LC_ALL=C sort -z | xargs -0 sha256sum); }

cp -a "$src/." "$tree"
check "applies to a fresh copy" bash "$apply" "$tree" "$src"
check "our registry is laid into allcodecs.c" grep -q '#include "lumevo_codec_registry.c"' "$tree/libavcodec/allcodecs.c"
check "our own sources are copied in" test -f "$tree/libavformat/lumevo_protocol_registry.c"
before=$(snapshot)
check "a second run is harmless" bash "$apply" "$tree" "$src"
check "a second run changes nothing" test "$(snapshot)" = "$before"

# Each edit on its own, in a fresh copy of the applied tree.
applied=$work/applied
mv "$tree" "$applied"
refused() { # description file edit-command...: the run fails, names the file and undoes nothing
    local what=$1 file=$2 changed
    shift 2
    rm -rf "$tree" && cp -a "$applied/." "$tree"
    (cd "$tree" && "$@")
    changed=$(snapshot)
    if bash "$apply" "$tree" "$src" 2> "$work/err"; then
        echo "FAILED: $what: apply.sh accepted the tree" >&2
        failures=$((failures + 1))
        return
    fi
    check "$what: the message names $file" grep -q "^  $file: " "$work/err"
    check "$what: the message says what to do" grep -q 'fresh copy of the source' "$work/err"
    check "$what: nothing was undone" test "$(snapshot)" = "$changed"
}
append() { echo "/* changed by hand */" >> "$1"; }
refused "a hand edit of a file apply.sh edits" libavformat/avio.c append libavformat/avio.c
refused "a hand edit of another FFmpeg file" libavcodec/h264dec.c append libavcodec/h264dec.c
refused "a deleted FFmpeg file" libavcodec/vp8.c rm libavcodec/vp8.c
# The record of the edits is no licence: an edit changed after the run fails.
refused "an applied file changed afterwards" libavcodec/allcodecs.c append libavcodec/allcodecs.c

check "the pristine source itself is refused" bash -c "! bash '$apply' '$src' '$src' 2>/dev/null"
finish
