// The capability test of the hardware decoder and the SPS reading it rests on.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "media/IOSDec.h"
#include "media/IOSDecGlue.h"

void nal_bs_init(nal_bitstream* bs, const uint8_t* data, size_t size)
{
    bs->data = data;
    bs->_end = data + size;
    bs->head = 0;
    // All ones, so the low 16 bits are zero only after two real zero bytes have been read; a 03
    // among the first two bytes stays data.
    bs->cache = 0xFFFFFFFFu;
}

// Reads n bits, most significant first; head counts the unread low bits of cache. Example: head 0,
// n 3, next byte 0xA5: head becomes 8, shift 5, result 0xA5 >> 5 = 5, and head 5 keeps the other
// five bits.
uint32_t nal_bs_read(nal_bitstream* bs, int n)
{
    if (n <= 0)
        return 0;
    while (bs->head < n) {
        // Past the end the result is only the bits still held, right-aligned; with none held it is
        // 0, so every later read gives 0.
        if (bs->data >= bs->_end) {
            n = bs->head; // only the bits still held
            break;
        }
        uint8_t byte = *bs->data++;
        // 00 00 03: the 03 only keeps the bytes from forming a start code.
        if (byte == 0x03 && (bs->cache & 0xFFFF) == 0) {
            if (bs->data >= bs->_end) {
                n = bs->head;
                break;
            }
            byte = *bs->data++; // taken even when it is another 03
        }
        bs->cache = (bs->cache << 8) | byte;
        bs->head += 8;
    }
    if (n == 0)
        return 0;
    const int shift = bs->head - n;
    uint64_t result = shift > 0 ? bs->cache >> shift : bs->cache;
    if (n < 32)
        result &= (uint64_t{1} << n) - 1;
    bs->head = shift;
    return static_cast<uint32_t>(result);
}

// True only once every byte is taken and no held bit is left.
bool nal_bs_eos(const nal_bitstream* bs) { return bs->data >= bs->_end && bs->head == 0; }

// Exp-Golomb: i leading zeros, a 1, then i bits, giving bits + 2^i - 1. Example: 00111 gives i 2,
// bits 11 = 3, value 3 + 4 - 1 = 6.
uint32_t nal_bs_read_ue(nal_bitstream* bs)
{
    int i = 0;
    // Ends at the first 1, at the end of the data, or after 32 zeros.
    while (nal_bs_read(bs, 1) == 0 && !nal_bs_eos(bs) && i < 32)
        i++;
    // 2^32 does not fit 32 bits; the sum wraps as the field does.
    return static_cast<uint32_t>(nal_bs_read(bs, i) + (uint64_t{1} << i) - 1);
}

int32_t nal_bs_read_se(nal_bitstream* bs)
{
    // Maps 1, 2, 3, 4 to 1, -1, 2, -2; held in 64 bits so k + 1 cannot wrap for k = 2^32 - 1.
    const int64_t k = nal_bs_read_ue(bs);
    return static_cast<int32_t>(k & 1 ? (k + 1) / 2 : -(k / 2));
}

namespace {

// The profiles whose SPS carries chroma format, bit depths and scaling matrices before
// log2_max_frame_num_minus4.
bool IsHighProfileFamily(uint64_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        return true;
    default:
        return false;
    }
}

void SkipScalingLists(nal_bitstream* bs, uint64_t chroma_format_idc)
{
    // Twelve lists for chroma_format_idc 3, else eight; the first six hold 16 values, the rest 64.
    const int lists = chroma_format_idc == 3 ? 12 : 8;
    for (int i = 0; i < lists; i++) {
        if (!nal_bs_read(bs, 1))
            continue;
        const int size = i < 6 ? 16 : 64;
        int64_t last = 8, next = 8;
        for (int j = 0; j < size; j++) {
            // Once a delta makes next 0, the rest of the list repeats last and reads no more bits.
            if (next != 0)
                next = ((last + nal_bs_read_se(bs) + 256) % 256 + 256) % 256;
            if (next != 0)
                last = next;
        }
    }
}

// The first SPS of an avcC record, parsed; false when it has none.
bool ParseFirstSPS(const uint8_t* avcC, size_t size, int* level, int* profile, bool* interlaced,
                   int32_t* max_ref_frames)
{
    if (!avcC || size < 8)
        return false;
    // The SPS count in byte 5 is not read: any nonzero length is taken as an SPS.
    const size_t length = (size_t{avcC[6]} << 8) | avcC[7];
    if (length == 0)
        return false;
    // The payload follows the NAL header at byte 8 and stops at the record's end.
    const size_t available = size > 9 ? size - 9 : 0;
    // Example: size 20 and length 30 give 11 bytes from byte 9; size 8 gives an empty read, every
    // field 0, and still true.
    ParseSPS(avcC + std::min<size_t>(9, size), std::min(length - 1, available), level, profile, interlaced,
             max_ref_frames);
    return true;
}

bool StartsWithStartCode(const uint8_t* data, size_t size)
{
    return (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ||
           (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1);
}

} // namespace

void ParseSPS(const uint8_t* sps, size_t sps_size, int* level, int* profile, bool* interlaced,
              int32_t* max_ref_frames, sps_info_struct* info)
{
    // Zeroed, so fields the stream does not carry (chroma for other profiles, crop offsets without
    // cropping) stay 0.
    sps_info_struct s{};
    nal_bitstream bs;
    // A null SPS reads as empty: every field then comes out 0.
    nal_bs_init(&bs, sps, sps ? sps_size : 0);

    s.profile_idc = nal_bs_read(&bs, 8);
    nal_bs_read(&bs, 4); // constraint_set0..3
    nal_bs_read(&bs, 4); // constraint_set4..5, reserved
    s.level_idc = nal_bs_read(&bs, 8);
    s.sps_id = nal_bs_read_ue(&bs);
    if (IsHighProfileFamily(s.profile_idc)) {
        s.chroma_format_idc = nal_bs_read_ue(&bs);
        if (s.chroma_format_idc == 3)
            s.separate_colour_plane_flag = nal_bs_read(&bs, 1);
        s.bit_depth_luma_minus8 = nal_bs_read_ue(&bs);
        s.bit_depth_chroma_minus8 = nal_bs_read_ue(&bs);
        s.qpprime_y_zero_transform_bypass_flag = nal_bs_read(&bs, 1);
        s.seq_scaling_matrix_present_flag = nal_bs_read(&bs, 1);
        if (s.seq_scaling_matrix_present_flag)
            SkipScalingLists(&bs, s.chroma_format_idc);
    }
    s.log2_max_frame_num_minus4 = nal_bs_read_ue(&bs);
    s.pic_order_cnt_type = nal_bs_read_ue(&bs);
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_pic_order_cnt_lsb_minus4 = nal_bs_read_ue(&bs);
    } else if (s.pic_order_cnt_type == 1) {
        nal_bs_read(&bs, 1);  // delta_pic_order_always_zero_flag
        nal_bs_read_se(&bs);  // offset_for_non_ref_pic
        nal_bs_read_se(&bs);  // offset_for_top_to_bottom_field
        const uint32_t cycle = nal_bs_read_ue(&bs);
        // A corrupt count may claim billions of entries: past the end each
        // one reads as 0, so stop there.
        for (uint32_t i = 0; i < cycle && !nal_bs_eos(&bs); i++)
            nal_bs_read_se(&bs); // offset_for_ref_frame
    }
    s.max_num_ref_frames = nal_bs_read_ue(&bs);
    s.gaps_in_frame_num_value_allowed_flag = nal_bs_read(&bs, 1);
    s.pic_width_in_mbs_minus1 = nal_bs_read_ue(&bs);
    s.pic_height_in_map_units_minus1 = nal_bs_read_ue(&bs);
    s.frame_mbs_only_flag = nal_bs_read(&bs, 1);
    if (!s.frame_mbs_only_flag)
        s.mb_adaptive_frame_field_flag = nal_bs_read(&bs, 1);
    s.direct_8x8_inference_flag = nal_bs_read(&bs, 1);
    s.frame_cropping_flag = nal_bs_read(&bs, 1);
    if (s.frame_cropping_flag) {
        s.frame_crop_left_offset = nal_bs_read_ue(&bs);
        s.frame_crop_right_offset = nal_bs_read_ue(&bs);
        s.frame_crop_top_offset = nal_bs_read_ue(&bs);
        s.frame_crop_bottom_offset = nal_bs_read_ue(&bs);
    }

    // Each output is optional; a null pointer is skipped.
    if (level)
        *level = static_cast<int>(s.level_idc);
    if (profile)
        *profile = static_cast<int>(s.profile_idc);
    // A cut-short SPS reads frame_mbs_only_flag as 0 and so reports interlaced.
    if (interlaced)
        *interlaced = s.frame_mbs_only_flag == 0;
    if (max_ref_frames)
        *max_ref_frames = static_cast<int32_t>(s.max_num_ref_frames);
    if (info)
        *info = s;
}

bool CanHardwareDecode(const AVCodecContext* ctx)
{
    if (!ctx)
        return false;
    // Decided from the context's profile before any extradata is read; FF_PROFILE_UNKNOWN passes
    // on.
    switch (ctx->profile) {
    case FF_PROFILE_H264_CAVLC_444:
    case FF_PROFILE_H264_HIGH_10:
    case FF_PROFILE_H264_HIGH_422:
    case FF_PROFILE_H264_HIGH_444_PREDICTIVE:
    case FF_PROFILE_H264_HIGH_10_INTRA:
    case FF_PROFILE_H264_HIGH_422_INTRA:
    case FF_PROFILE_H264_HIGH_444_INTRA:
        return false;
    default:
        break;
    }
    const uint8_t* extradata = ctx->extradata;
    // Bytes 6 and 7 hold the first SPS length of an avcC record.
    if (!extradata || ctx->extradata_size < 8)
        return false;
    const auto size = static_cast<size_t>(ctx->extradata_size);

    int spsLevel = 0, spsProfile = 0;
    int32_t refFrames = 0;
    bool interlaced = false;
    // Version byte 1 marks an avcC record; anything else must start with a start code.
    if (extradata[0] == 1) {
        if (!ParseFirstSPS(extradata, size, &spsLevel, &spsProfile, &interlaced, &refFrames) || interlaced)
            return false;
        // FFmpeg's unknown value (-99) counts as set.
        const int level = ctx->level == 0 && spsLevel > 0 ? spsLevel : ctx->level;
        const int profile = ctx->profile == 0 && spsProfile > 0 ? spsProfile : ctx->profile;
        // Example: context profile and level 0, SPS profile FF_PROFILE_H264_MAIN at level 32 with
        // 5 reference frames gives false; with 4, true.
        return !(profile == FF_PROFILE_H264_MAIN && level == 32 && refFrames > 4);
    }
    // Annex B extradata is rewritten as an avcC record in a dynamic buffer; only the interlace
    // test applies on this path.
    if (StartsWithStartCode(extradata, size)) {
        AVIOContext* pb = nullptr;
        if (avio_open_dyn_buf(&pb) < 0)
            return false;
        const int written = lumevo_isom_write_avcc(pb, extradata, ctx->extradata_size);
        uint8_t* avcC = nullptr;
        const int avcCSize = avio_close_dyn_buf(pb, &avcC);
        const bool found = written >= 0 && avcCSize > 0 &&
                           ParseFirstSPS(avcC, static_cast<size_t>(avcCSize), &spsLevel, &spsProfile, &interlaced,
                                         &refFrames);
        // The closed buffer belongs to the caller and is freed on every outcome.
        av_free(avcC);
        return found && !interlaced;
    }
    // Extradata in neither form is refused.
    return false;
}
