/*
 * Tests the H.264 helpers: the CanHardwareDecode decision, ParseSPS and the nal_bitstream bit
 * reader. Fixtures build SPS bytes from SpsFields and wrap them as an avcC record or as Annex-B.
 * Accepts() runs the decision on a fresh codec context and also checks that the extradata comes
 * back unchanged. The bit reader cases cover emulation-prevention bytes, reads past the end and
 * exp-Golomb values at the edges of 32 bits.
 */
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/IOSDec.h"
#include "tests/media/H264Fixtures.h"

namespace {

// The reader works on exactly the bytes given, so a read past them shows
// under the address sanitiser.
struct Reader {
    // Bs points into Data, so a Reader must not be copied after construction, or the copy's Bs
    // would still read the original's bytes.
    explicit Reader(Bytes bytes) : Data(std::move(bytes)) { nal_bs_init(&Bs, Data.data(), Data.size()); }
    Bytes Data;
    nal_bitstream Bs;
};

bool Accepts(int profile, const Bytes& extradata, int level = 0)
{
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ctx->profile = profile;
    ctx->level = level;
    if (!extradata.empty()) {
        // The zeroed padding follows FFmpeg's rule for extradata; only extradata_size bytes count
        // as data.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(extradata.begin(), extradata.end(), ctx->extradata);
        ctx->extradata_size = static_cast<int>(extradata.size());
    }
    const Bytes before(ctx->extradata, ctx->extradata + ctx->extradata_size);
    const bool result = CanHardwareDecode(ctx);
    EXPECT_EQ(Bytes(ctx->extradata, ctx->extradata + ctx->extradata_size), before) << "the test changes nothing";
    avcodec_free_context(&ctx);
    return result;
}

Bytes Sps(SpsFields f) { return MakeSPS(f); }

TEST(CanHardwareDecode, ProfilesAndParameterSets)
{
    const Bytes high = MakeAvcC(Sps({}));
    // At Main level 3.2, five reference frames are refused in avcC form while four are accepted,
    // and the same five-reference SPS is accepted as Annex-B.
    const Bytes main5 = Sps({.profile = 77, .level = 32, .refFrames = 5});
    const Bytes main4 = Sps({.profile = 77, .level = 32, .refFrames = 4});
    const Bytes interlaced = Sps({.progressive = false});
    Bytes shortAvcC = high;
    shortAvcC.resize(6);
    Bytes sevenBytes = high;
    sevenBytes.resize(7);
    Bytes eightBytes = high; // an SPS length of 0x00xx, but the payload starts past the end
    eightBytes.resize(8);
    Bytes other = high;
    // A first byte of 2 is neither avcC version 1 nor the start of a start code.
    other[0] = 2;

    struct Case {
        const char* name;
        int profile;
        int level;
        Bytes extradata;
        bool accepted;
    } cases[] = {
        {"High progressive avcC", 100, 31, high, true},
        {"CAVLC 4:4:4", 44, 31, high, false},
        {"High 10", 110, 31, high, false},
        {"High 4:2:2", 122, 31, high, false},
        {"High 4:4:4", 244, 31, high, false},
        {"High 10 Intra", 2158, 31, high, false},
        {"High 4:2:2 Intra", 2170, 31, high, false},
        {"High 4:4:4 Intra", 2292, 31, high, false},
        {"Main 3.2, 5 references", 77, 32, MakeAvcC(main5), false},
        {"Main 3.2, 4 references", 77, 32, MakeAvcC(main4), true},
        {"Main 3.2, 5 references, Annex-B", 77, 32, MakeAnnexB(main5), true},
        {"interlaced avcC", 100, 31, MakeAvcC(interlaced), false},
        {"interlaced Annex-B", 100, 31, MakeAnnexB(interlaced), false},
        {"6 bytes", 100, 31, shortAvcC, false},
        {"7 bytes", 100, 31, sevenBytes, false},
        {"8 bytes", 100, 31, eightBytes, false},
        {"SPS length 0", 100, 31, MakeAvcC(Sps({}), 0), false},
        {"no extradata", 100, 31, {}, false},
        {"neither avcC nor Annex-B", 100, 31, other, false},
        // The context's unset profile and level come from the SPS; FFmpeg's
        // unknown value does not.
        {"profile 0 takes the SPS's", 0, 0, MakeAvcC(main5), false},
        {"profile -99 stays", FF_PROFILE_UNKNOWN, 0, MakeAvcC(main5), true},
        {"level -99 stays", 77, FF_LEVEL_UNKNOWN, MakeAvcC(main5), true},
        {"SPS length past the record", 100, 31, MakeAvcC(Sps({}), 400), true},
    };
    // Each case gets a fresh context, so no case's profile or extradata affects another.
    for (const Case& c : cases)
        EXPECT_EQ(Accepts(c.profile, c.extradata, c.level), c.accepted) << c.name;
}

TEST(ParseSPS, YieldsTheFieldsPastOptionalParts)
{
    struct Case {
        const char* name;
        SpsFields fields;
    } cases[] = {
        {"High with a scaling matrix", {.profile = 100, .level = 40, .refFrames = 3, .scalingMatrix = true}},
        {"Main with picture order count type 1", {.profile = 77, .level = 30, .refFrames = 6, .pocType = 1}},
        {"Main interlaced", {.profile = 77, .level = 32, .refFrames = 2, .progressive = false}},
        {"Baseline, order count type 2", {.profile = 66, .level = 21, .refFrames = 1, .pocType = 2}},
    };
    for (const Case& c : cases) {
        const Bytes sps = MakeSPS(c.fields);
        // Starting at -1 shows whether ParseSPS wrote each output.
        int level = -1, profile = -1;
        bool interlaced = false;
        int32_t refs = -1;
        sps_info_struct info;
        ParseSPS(sps.data(), sps.size(), &level, &profile, &interlaced, &refs, &info);
        EXPECT_EQ(profile, c.fields.profile) << c.name;
        EXPECT_EQ(level, c.fields.level) << c.name;
        EXPECT_EQ(refs, c.fields.refFrames) << c.name;
        EXPECT_EQ(interlaced, !c.fields.progressive) << c.name;
        // 19 means the fixtures' picture is (19 + 1) × 16 = 320 pixels wide, which the parse must
        // reach past every optional part.
        EXPECT_EQ(info.pic_width_in_mbs_minus1, 19u) << c.name;
        EXPECT_EQ(info.direct_8x8_inference_flag, 1u) << c.name;
    }
}

TEST(ParseSPS, ShortOrHostilePayloadsEndQuietly)
{
    // Ran out of bytes: the fields it never reached stay 0.
    const Bytes full = MakeSPS({.profile = 77, .refFrames = 3});
    int level = -1, profile = -1;
    bool interlaced = false;
    int32_t refs = -1;
    // Only three bytes are given: the profile, constraint flags and level.
    ParseSPS(full.data(), 3, &level, &profile, &interlaced, &refs);
    EXPECT_EQ(profile, 77);
    EXPECT_EQ(refs, 0);
    EXPECT_TRUE(interlaced) << "frame_mbs_only_flag never read";

    // A cycle count of 2^32 - 2 entries, then nothing: it must not spin.
    BitWriter w;
    // The fields follow SPS order for profile 77, which has no chroma format part: profile, flags,
    // level, SPS id and log2_max_frame_num_minus4. Then come order count type 1, its always-zero
    // flag and two offsets, before the huge cycle count.
    w.U(77, 8);
    w.U(0, 8);
    w.U(30, 8);
    w.UE(0);
    w.UE(0);
    w.UE(1);
    w.U(0, 1);
    w.SE(0);
    w.SE(0);
    w.UE(0xFFFFFFFEu);
    const Bytes hostile = w.Finish();
    ParseSPS(hostile.data(), hostile.size(), &level, &profile, &interlaced, &refs);
    EXPECT_EQ(refs, 0);
}

TEST(NalBitstream, EmulationPreventionAndExpGolomb)
{
    struct ReadCase {
        const char* name;
        Bytes bytes;
        int bits;
        uint32_t value;
    } reads[] = {
        {"00 00 03 01 is 00 00 01", {0x00, 0x00, 0x03, 0x01}, 24, 0x000001},
        {"03 first is data", {0x03, 0x01}, 16, 0x0301},
        {"03 second is data", {0x00, 0x03}, 16, 0x0003},
        {"03 03 after zeros keeps the second", {0x00, 0x00, 0x03, 0x03}, 24, 0x000003},
        {"a 03 that ends the data", {0x00, 0x00, 0x03}, 24, 0x0000},
        {"past the end: the bits held", {0xAB}, 12, 0xAB},
        {"32 bits", {0x12, 0x34, 0x56, 0x78}, 32, 0x12345678},
        {"0 bits", {0xFF}, 0, 0},
    };
    // A 03 that follows two zero bytes is skipped, while a 03 anywhere else is data. Reading past
    // the end returns only the bits held: 12 bits of 0xAB give 0xAB.
    for (const ReadCase& c : reads) {
        Reader r(c.bytes);
        EXPECT_EQ(nal_bs_read(&r.Bs, c.bits), c.value) << c.name;
    }

    struct GolombCase {
        const char* name;
        Bytes bytes;
        uint32_t ue;
    } golomb[] = {
        {"1", {0b10000000}, 0},
        {"010", {0b01000000}, 1},
        {"011", {0b01100000}, 2},
        {"00100", {0b00100000}, 3},
        {"31 zeros", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, 0x80000000u},
        // 3 + 2^32 - 1 wraps in the field's 32 bits.
        {"32 zeros", {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x80}, 2},
    };
    // For "31 zeros", 31 zero bits, the 1 and a 31-bit suffix of 1 give 2^31 − 1 + 1 = 0x80000000.
    for (const GolombCase& c : golomb) {
        Reader r(c.bytes);
        EXPECT_EQ(nal_bs_read_ue(&r.Bs), c.ue) << c.name;
    }

    struct SignedCase {
        uint32_t k;
        int32_t se;
    } signedCases[] = {{0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, -2}, {0xFFFFFFFEu, -2147483647}};
    // Odd k maps to (k + 1) / 2 and even k to −k / 2, so 0xFFFFFFFE gives −2147483647.
    for (const SignedCase& c : signedCases) {
        BitWriter w;
        w.UE(c.k);
        Reader r(w.Finish());
        EXPECT_EQ(nal_bs_read_se(&r.Bs), c.se) << c.k;
    }

    Reader r({0x80});
    // The end of the stream is reported only once all 8 bits have been read.
    EXPECT_FALSE(nal_bs_eos(&r.Bs));
    nal_bs_read(&r.Bs, 8);
    EXPECT_TRUE(nal_bs_eos(&r.Bs));
}

} // namespace
