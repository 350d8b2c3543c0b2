#!/usr/bin/env bash
# Lays Lumevo's FFmpeg extensions into an FFmpeg 4.3 source tree.
#
# Usage: apply.sh FFMPEG_TREE PRISTINE_SOURCE
#
# PRISTINE_SOURCE is FFmpeg's source as Debian's source package unpacks it;
# FFMPEG_TREE a copy of it. Our files are copied in beside FFmpeg's, and a
# few FFmpeg files are edited, always starting from their pristine original,
# so that they include ours in place of their own registry code.
#
# The tree must hold the pristine source and nothing else of FFmpeg's but
# what an earlier run of this script wrote there: an edit from the original
# would silently undo any other change, so one fails the run before anything
# is written. Every file written over one of FFmpeg's is recorded, with its
# checksum, in FFMPEG_TREE/.lumevo-applied, so running this again is
# harmless. A file is only rewritten when its content changes, so an
# incremental make recompiles only what changed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage="usage: apply.sh FFMPEG_TREE PRISTINE_SOURCE"
tree=${1:?$usage}
src=${2:?$usage}

fail() {
    echo "apply.sh: $*" >&2
    exit 1
}
[ -f "$src/libavcodec/allcodecs.c" ] || fail "$src is not an FFmpeg source tree"
[ -f "$tree/libavcodec/allcodecs.c" ] || fail "$tree is not an FFmpeg tree"
# Absolute and without a trailing slash, as diff names them.
tree=$(cd "$tree" && pwd -P)
src=$(cd "$src" && pwd -P)
[ "$tree" != "$src" ] || fail "the tree to change is the pristine source itself"
applied=$tree/.lumevo-applied
touch "$applied"

checksum() { sha256sum < "$1" | cut -d' ' -f1; }

# True when the tree's copy of rel holds what this script last wrote there.
written_here() { # rel
    grep -qxF "$(checksum "$tree/$1")  $1" "$applied"
}

# Compares every file of the source with the tree's. Files only in the tree
# are ours, or left by a build: they replace nothing of FFmpeg's.
check_pristine() {
    local line rel dir bad=() status=0
    local report
    report=$(diff -rq "$src" "$tree" 2>&1) || status=$?
    [ "$status" -le 1 ] || fail "cannot compare $tree with $src: $report"
    while IFS= read -r line; do
        case $line in
        '') ;;
        "Files $src/"*" and $tree/"*" differ")
            rel=${line#"Files $src/"}
            rel=${rel%" and $tree/"*}
            written_here "$rel" || bad+=("$rel: changed")
            ;;
        "Only in $tree: "* | "Only in $tree/"*) ;;
        "Only in $src: "* | "Only in $src/"*)
            dir=${line#"Only in "}
            dir=${dir%%: *}
            rel=${dir#"$src"}
            rel=${rel#/}
            bad+=("${rel:+$rel/}${line#*: }: missing")
            ;;
        *) bad+=("$line") ;;
        esac
    done <<< "$report"
    if [ ${#bad[@]} -gt 0 ]; then
        {
            echo "apply.sh: $tree is not a pristine FFmpeg tree: it differs from $src"
            echo "otherwise than by this script's own edits:"
            printf '  %s\n' "${bad[@]}"
            echo "Nothing was changed. Lay the extensions into a fresh copy of the source."
        } >&2
        exit 1
    fi
}
check_pristine

# Moves new-file over target when they differ. A target that stands for one
# of FFmpeg's files is recorded first, so an interrupted run still knows it.
install_if_changed() { # new-file target
    local rel=${2#"$tree/"}
    rel=${rel#./}
    if [ -e "$src/$rel" ]; then
        { awk -v rel="$rel" 'substr($0, 67) != rel' "$applied"; echo "$(checksum "$1")  $rel"; } > "$applied.tmp"
        mv "$applied.tmp" "$applied"
    fi
    if ! cmp -s "$1" "$2"; then mv "$1" "$2"; else rm -f "$1"; fi
}

pristine() { # path -> prints path of the untouched original
    [ -f "$src/$1" ] || fail "$1 is not in the source $src"
    echo "$src/$1"
}

# Our own sources, copied as they are.
(cd "$here" && find . -name '*.c' -o -name '*.h') | while read -r rel; do
    mkdir -p "$tree/$(dirname "$rel")"
    cp "$here/$rel" "$tree/$rel.tmp"
    install_if_changed "$tree/$rel.tmp" "$tree/$rel"
done

# allcodecs.c: keep the codec declarations and the generated list, then our registry.
orig=$(pristine libavcodec/allcodecs.c)
awk '
    { print }
    /^#include "libavcodec\/codec_list.c"/ { inlist = 1; next }
    inlist && /^#endif/ { print "\n#include \"lumevo_codec_registry.c\""; exit }
' "$orig" > "$tree/libavcodec/allcodecs.c.tmp"
grep -q lumevo_codec_registry "$tree/libavcodec/allcodecs.c.tmp" || { echo "apply.sh: allcodecs.c not as expected" >&2; exit 1; }
install_if_changed "$tree/libavcodec/allcodecs.c.tmp" "$tree/libavcodec/allcodecs.c"

# allformats.c: keep the format declarations and the generated lists, then our registry.
orig=$(pristine libavformat/allformats.c)
awk '
    { print }
    /^#include "libavformat\/demuxer_list.c"/ { print "\n#include \"lumevo_format_registry.c\""; exit }
' "$orig" > "$tree/libavformat/allformats.c.tmp"
grep -q lumevo_format_registry "$tree/libavformat/allformats.c.tmp" || { echo "apply.sh: allformats.c not as expected" >&2; exit 1; }
install_if_changed "$tree/libavformat/allformats.c.tmp" "$tree/libavformat/allformats.c"

# avio.c: our url_find_protocol in place of FFmpeg's.
orig=$(pristine libavformat/avio.c)
awk '
    /^static const struct URLProtocol \*url_find_protocol\(const char \*filename\)/ {
        skipping = 1; print "#include \"lumevo_protocol_registry.c\""; next
    }
    skipping && /^}/ { skipping = 0; next }
    !skipping { print }
' "$orig" > "$tree/libavformat/avio.c.tmp"
grep -q lumevo_protocol_registry "$tree/libavformat/avio.c.tmp" || { echo "apply.sh: avio.c not as expected" >&2; exit 1; }
install_if_changed "$tree/libavformat/avio.c.tmp" "$tree/libavformat/avio.c"

# url.h: the run-time chain link after url_close, and the registration function.
orig=$(pristine libavformat/url.h)
awk '
    { print }
    /^    int     \(\*url_close\)\(URLContext \*h\);/ && !linked {
        print "    struct URLProtocol *next; /* run-time protocols only */"; linked = 1
    }
    /^const URLProtocol \*\*ffurl_get_protocols\(/ { decl = 1 }
    decl && /;$/ {
        print "\n/**\n * Append a protocol to the run-time protocol list. Returns 0.\n */"
        print "int ffurl_register_protocol(URLProtocol *protocol);"
        decl = 0
    }
' "$orig" > "$tree/libavformat/url.h.tmp"
[ "$(grep -c 'struct URLProtocol \*next;\|ffurl_register_protocol' "$tree/libavformat/url.h.tmp")" = 2 ] \
    || { echo "apply.sh: url.h not as expected" >&2; exit 1; }
install_if_changed "$tree/libavformat/url.h.tmp" "$tree/libavformat/url.h"

# ---------------------------------------------------------------------------
# The "ass_old" subtitle filter and its subtitle-file reader (libavfilter/).
# Their sources arrive with "our own sources" above; here the filter is
# declared right after "ass", its objects join the Makefile, and configure
# learns that it needs libass. (configure builds the static filter list from
# allfilters.c; a change here is a new build key, configured afresh.)
edit_tree_file() { # path awk-program marker: installs the edited pristine copy
    local rel=$1 prog=$2 marker=$3 orig
    orig=$(pristine "$rel")
    awk "$prog" "$orig" > "$tree/$rel.tmp"
    grep -q "$marker" "$tree/$rel.tmp" || { echo "apply.sh: $rel not as expected" >&2; exit 1; }
    chmod --reference="$orig" "$tree/$rel.tmp"
    install_if_changed "$tree/$rel.tmp" "$tree/$rel"
}
edit_tree_file libavfilter/allfilters.c \
    '{ print } /^extern AVFilter ff_vf_ass;$/ { print "extern AVFilter ff_vf_ass_old;" }' \
    '^extern AVFilter ff_vf_ass_old;$'
edit_tree_file configure \
    '{ print } /^ass_filter_deps="libass"$/ { print "ass_old_filter_deps=\"libass\"" }' \
    '^ass_old_filter_deps="libass"$'
edit_tree_file libavfilter/Makefile \
    '{ print } /^OBJS-\$\(CONFIG_ASS_FILTER\)/ { print "OBJS-$(CONFIG_ASS_OLD_FILTER)                += vf_ass_old.o lumevo_subreader.o lumevo_subformats.o" }' \
    'CONFIG_ASS_OLD_FILTER'
