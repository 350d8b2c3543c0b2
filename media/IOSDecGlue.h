/* FFmpeg internals that the hardware decoder calls; their headers are not
 * public, so C reaches them. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVCodecContext;
struct AVFrame;
struct AVIOContext;

int lumevo_get_buffer(struct AVCodecContext *avctx, struct AVFrame *frame);
int lumevo_set_dimensions(struct AVCodecContext *avctx, int width, int height);
/* Annex-B in, NAL units with 4-byte big-endian lengths out; bytes written. */
int lumevo_avc_parse_nal_units(struct AVIOContext *pb, const uint8_t *buf, int size);
int lumevo_isom_write_avcc(struct AVIOContext *pb, const uint8_t *data, int len);
/* The codec capability by which a decoder sets each frame's pkt_dts itself. */
int lumevo_codec_cap_sets_pkt_dts(void);

#ifdef __cplusplus
}
#endif
