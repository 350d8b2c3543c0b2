// The hardware H.264 decoder "videotoolbox" and the test that decides, from a
// codec context alone, whether it can take a stream; with the bit reader and
// the sequence-parameter-set parser that the test reads the stream with.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodec;
struct AVCodecContext;

// A bit reader over SPS bytes that drops the emulation-prevention byte of
// 00 00 03. Reads past the end return the bits that remain, then 0.
struct nal_bitstream {
    const uint8_t* data; // the next byte to take
    const uint8_t* _end;
    int32_t head;   // valid bits at the low end of cache
    uint64_t cache; // starts as 0xFFFFFFFF, so no leading zeros are assumed
};

void nal_bs_init(nal_bitstream* bs, const uint8_t* data, size_t size);
uint32_t nal_bs_read(nal_bitstream* bs, int n); // 0 <= n <= 32
bool nal_bs_eos(const nal_bitstream* bs);
uint32_t nal_bs_read_ue(nal_bitstream* bs);
int32_t nal_bs_read_se(nal_bitstream* bs);

struct sps_info_struct {
    uint64_t profile_idc;
    uint64_t level_idc;
    uint64_t sps_id;
    uint64_t chroma_format_idc;
    uint64_t separate_colour_plane_flag;
    uint64_t bit_depth_luma_minus8;
    uint64_t bit_depth_chroma_minus8;
    uint64_t qpprime_y_zero_transform_bypass_flag;
    uint64_t seq_scaling_matrix_present_flag;
    uint64_t log2_max_frame_num_minus4;
    uint64_t pic_order_cnt_type;
    uint64_t log2_max_pic_order_cnt_lsb_minus4;
    uint64_t max_num_ref_frames;
    uint64_t gaps_in_frame_num_value_allowed_flag;
    uint64_t pic_width_in_mbs_minus1;
    uint64_t pic_height_in_map_units_minus1;
    uint64_t frame_mbs_only_flag;
    uint64_t mb_adaptive_frame_field_flag;
    uint64_t direct_8x8_inference_flag;
    uint64_t frame_cropping_flag;
    uint64_t frame_crop_left_offset;
    uint64_t frame_crop_right_offset;
    uint64_t frame_crop_top_offset;
    uint64_t frame_crop_bottom_offset;
};

// Parses the payload of an SPS NAL unit (after its header byte). Never fails:
// fields the bytes do not reach stay 0. info, when given, gets every field.
void ParseSPS(const uint8_t* sps, size_t sps_size, int* level, int* profile, bool* interlaced,
              int32_t* max_ref_frames, sps_info_struct* info = nullptr);

// Whether "videotoolbox" can decode an H.264 codec context: not one of the
// profiles it refuses, an SPS in avcC or Annex-B extradata that is
// progressive, and not Main at level 3.2 with more than 4 reference frames
// (avcC only). Reads the context, changes nothing.
bool CanHardwareDecode(const AVCodecContext* ctx);

// The codec record; appended to FFmpeg's codec list once per process.
AVCodec* VideoToolboxCodec();
void RegisterVideoToolboxCodec();
