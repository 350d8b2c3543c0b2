# Shared by the scripted checks of the FFmpeg build: a pass/fail counter and a
# small stand-in for FFmpeg's source.

failures=0
check() { # description command...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}
finish() {
    [ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
}

# The part of the pristine source apply.sh names (every word of it that is a
# file of the source: the files it edits, whatever helper it edits them
# through) and a few other files, copied into DEST: a real FFmpeg tree for
# apply.sh at a fraction of the size.
small_source() { # repo pristine-source dest
    local apply=$1/media/ffmpeg-extensions/apply.sh rel dest
    mkdir -p "$3"
    dest=$(cd "$3" && pwd)
    {
        grep -oE '[A-Za-z0-9_][A-Za-z0-9_./-]*' "$apply"
        echo libavcodec/h264dec.c
        echo libavcodec/vp8.c
    } | sort -u | while read -r rel; do
        [ -f "$2/$rel" ] || continue
        (cd "$2" && cp --parents -p "$rel" "$dest")
    done
}
