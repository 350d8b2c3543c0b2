#!/usr/bin/env bash
# Lays Lumevo's FFmpeg extensions into an FFmpeg 4.3 source tree.
#
# Usage: apply.sh FFMPEG_TREE
#
# Our files are copied in beside FFmpeg's, and a few FFmpeg files are edited
# so that they include ours in place of their own registry code. The edits
# start from a pristine copy kept as FILE.lumevo-orig, so running this again
# is harmless; a file is only rewritten when its content changes, so an
# incremental make recompiles only what changed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=${1:?usage: apply.sh FFMPEG_TREE}
[ -f "$tree/libavcodec/allcodecs.c" ] || { echo "apply.sh: $tree is not an FFmpeg tree" >&2; exit 1; }

install_if_changed() { # new-file target
    if ! cmp -s "$1" "$2"; then mv "$1" "$2"; else rm -f "$1"; fi
}

pristine() { # path -> prints path of the untouched original
    local f=$tree/$1
    [ -f "$f.lumevo-orig" ] || cp -p "$f" "$f.lumevo-orig"
    echo "$f.lumevo-orig"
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
# learns that it needs libass. configure builds the static filter list from
# allfilters.c, so when either of those two changes the configuration is
# dropped, which makes build-ffmpeg.sh configure again.
edited=0
edit_tree_file() { # path awk-program marker: installs the edited pristine copy
    local rel=$1 prog=$2 marker=$3 orig
    orig=$(pristine "$rel")
    awk "$prog" "$orig" > "$tree/$rel.tmp"
    grep -q "$marker" "$tree/$rel.tmp" || { echo "apply.sh: $rel not as expected" >&2; exit 1; }
    chmod --reference="$orig" "$tree/$rel.tmp"
    edited=0; cmp -s "$tree/$rel.tmp" "$tree/$rel" || edited=1
    install_if_changed "$tree/$rel.tmp" "$tree/$rel"
}
edit_tree_file libavfilter/allfilters.c \
    '{ print } /^extern AVFilter ff_vf_ass;$/ { print "extern AVFilter ff_vf_ass_old;" }' \
    '^extern AVFilter ff_vf_ass_old;$'
reconfigure=$edited
edit_tree_file configure \
    '{ print } /^ass_filter_deps="libass"$/ { print "ass_old_filter_deps=\"libass\"" }' \
    '^ass_old_filter_deps="libass"$'
[ "$edited" = 0 ] || reconfigure=1
edit_tree_file libavfilter/Makefile \
    '{ print } /^OBJS-\$\(CONFIG_ASS_FILTER\)/ { print "OBJS-$(CONFIG_ASS_OLD_FILTER)                += vf_ass_old.o lumevo_subreader.o lumevo_subformats.o" }' \
    'CONFIG_ASS_OLD_FILTER'
[ "$reconfigure" = 0 ] || rm -f "$tree/ffbuild/config.mak"
