// Hand-built H.264 parameter sets and the extradata forms that carry them.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Writes u(n), ue and se fields MSB first.
class BitWriter {
public:
    void U(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; i--)
            Bit((value >> i) & 1);
    }
    void UE(uint32_t value)
    {
        const uint64_t v = uint64_t{value} + 1;
        int bits = 0;
        while ((v >> bits) > 1)
            bits++;
        U(0, bits);
        for (int i = bits; i >= 0; i--)
            Bit((v >> i) & 1);
    }
    void SE(int32_t value) { UE(value > 0 ? 2 * value - 1 : -2 * value); }
    // Pads with the RBSP stop bit and zeros to a whole byte.
    Bytes Finish()
    {
        Bit(1);
        while (FBits)
            Bit(0);
        return FBytes;
    }

private:
    void Bit(int bit)
    {
        FCurrent = static_cast<uint8_t>((FCurrent << 1) | bit);
        if (++FBits == 8) {
            FBytes.push_back(FCurrent);
            FCurrent = 0;
            FBits = 0;
        }
    }
    Bytes FBytes;
    uint8_t FCurrent = 0;
    int FBits = 0;
};

struct SpsFields {
    int profile = 100;
    int level = 31;
    int refFrames = 4;
    bool progressive = true;
    bool scalingMatrix = false;
    int pocType = 0;
};

// An SPS payload (without the NAL header), with emulation prevention.
inline Bytes MakeSPS(const SpsFields& f)
{
    BitWriter w;
    w.U(f.profile, 8);
    w.U(0, 8); // constraint flags, reserved
    w.U(f.level, 8);
    w.UE(0); // sps_id
    if (f.profile == 100) {
        w.UE(1); // 4:2:0
        w.UE(0);
        w.UE(0);
        w.U(0, 1);
        w.U(f.scalingMatrix, 1);
        if (f.scalingMatrix)
            for (int i = 0; i < 8; i++) {
                w.U(i % 2 == 0, 1); // every other list present
                if (i % 2 == 0)
                    for (int j = 0; j < (i < 6 ? 16 : 64); j++)
                        w.SE(j == 0 ? 8 : (j % 3) - 1); // next stays non-zero
            }
    }
    w.UE(0); // log2_max_frame_num_minus4
    w.UE(f.pocType);
    if (f.pocType == 0) {
        w.UE(2);
    } else if (f.pocType == 1) {
        w.U(0, 1);
        w.SE(-3);
        w.SE(5);
        w.UE(3);
        w.SE(1);
        w.SE(-2);
        w.SE(7);
    }
    w.UE(f.refFrames);
    w.U(0, 1);  // gaps
    w.UE(19);   // 320 px
    w.UE(f.progressive ? 14 : 7);
    w.U(f.progressive, 1);
    if (!f.progressive)
        w.U(0, 1); // mb_adaptive_frame_field_flag
    w.U(1, 1);    // direct_8x8_inference_flag
    w.U(0, 1);    // no cropping
    Bytes raw = w.Finish();
    Bytes out;
    int zeros = 0;
    for (uint8_t b : raw) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline const Bytes kPPS = {0x68, 0xCE, 0x38, 0x80};

// avcC record with one SPS (declared length spsLength, or its own) and one PPS.
inline Bytes MakeAvcC(const Bytes& sps, int spsLength = -1)
{
    const int length = spsLength >= 0 ? spsLength : static_cast<int>(sps.size()) + 1;
    Bytes out = {1, sps.empty() ? uint8_t{100} : sps[0], 0, sps.size() > 2 ? sps[2] : uint8_t{31}, 0xFF, 0xE1,
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.push_back(0x67);
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(1);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(kPPS.size()));
    out.insert(out.end(), kPPS.begin(), kPPS.end());
    return out;
}

inline Bytes MakeAnnexB(const Bytes& sps)
{
    Bytes out = {0, 0, 0, 1, 0x67};
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), kPPS.begin(), kPPS.end());
    return out;
}
