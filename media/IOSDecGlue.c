/*
 * Thin C wrappers that pass each call or constant straight through to FFmpeg internals, so C++
 * code reaches them through the public lumevo_ declarations without including FFmpeg's internal
 * headers.
 */
#include "libavcodec/internal.h"
#include "libavformat/avc.h"

#include "media/IOSDecGlue.h"

int lumevo_get_buffer(AVCodecContext *avctx, AVFrame *frame)
{
    return ff_get_buffer(avctx, frame, 0);
}

int lumevo_set_dimensions(AVCodecContext *avctx, int width, int height)
{
    return ff_set_dimensions(avctx, width, height);
}

int lumevo_avc_parse_nal_units(AVIOContext *pb, const uint8_t *buf, int size)
{
    return ff_avc_parse_nal_units(pb, buf, size);
}

int lumevo_isom_write_avcc(AVIOContext *pb, const uint8_t *data, int len)
{
    return ff_isom_write_avcc(pb, data, len);
}

int lumevo_codec_cap_sets_pkt_dts(void)
{
    return FF_CODEC_CAP_SETS_PKT_DTS;
}
