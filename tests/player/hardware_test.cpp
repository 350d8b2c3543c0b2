#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameCode.h"
#include "PlayerAccess.h"
#include "rtl/MainLoop.h"
#include "rtl/SysUtils.h"
#include "videotoolbox/VideoToolbox.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

class NumberView : public IAVView {
public:
    void DrawFrame(AVFrame* Frame) override
    {
        Numbers.push_back(FrameCode::Read(Frame->data[0], Frame->width, Frame->height, Frame->linesize[0]));
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::vector<int> Numbers;
};

class HardwareDecoding : public ::testing::Test {
protected:
    void SetUp() override { VTTestHooks().Reset(); }
    void TearDown() override
    {
        VTTestHooks().Reset();
        TOSVersion::SetMajor(12);
    }
};

TEST_F(HardwareDecoding, DecoderChoiceAndFallbackPlayEveryFrame)
{
    struct Case {
        const char* name;
        const char* clip;
        int frames;
        bool hardware;
        int osMajor;
        OSStatus createStatus;
        const char* decoder;
    } cases[] = {
        {"H.264", "clip-1s.mp4", 25, true, 12, 0, "videotoolbox"},
        {"H.264 with B-frames", "clip-bframes.mp4", 50, true, 8, 0, "videotoolbox"},
        {"hardware acceleration off", "clip-1s.mp4", 25, false, 12, 0, "h264"},
        {"iOS 7", "clip-1s.mp4", 25, true, 7, 0, "h264"},
        {"interlaced H.264", "clip-interlaced.mp4", 25, true, 12, 0, "h264"},
        {"MPEG-4 Part 2", "clip-mpeg4.mp4", 25, true, 12, 0, "mpeg4"},
        {"no decompression session", "clip-1s.mp4", 25, true, 12, kVTCouldNotFindVideoDecoderErr, "h264"},
    };
    for (const Case& c : cases) {
        VTTestHooks().CreateStatus = c.createStatus;
        TOSVersion::SetMajor(c.osMajor);
        TTestPlayer p;
        NumberView view;
        p.RegisterView(&view);
        p.SetFrameDrop(false);
        p.SetHardwareAccelerated(c.hardware);
        int finished = 0;
        p.OnPlaybackFinished = [&](TObject*) { finished++; };
        p.OpenMovie(kMedia + "/" + c.clip, false, true);
        ASSERT_NE(p.VideoCodecCtx(), nullptr) << c.name;
        EXPECT_STREQ(p.VideoCodecCtx()->codec->name, c.decoder) << c.name;
        // The end is reported when the decoder drains; the last pictures show after it.
        EXPECT_TRUE(PumpUntil([&] { return finished > 0 && view.Numbers.size() >= size_t(c.frames); }, 15000))
            << c.name;
        p.CloseMovie();
        p.UnRegisterView(&view);

        std::vector<int> expected(c.frames);
        for (int i = 0; i < c.frames; i++)
            expected[i] = i;
        EXPECT_EQ(view.Numbers, expected) << c.name << ": every picture once, in order, the last ones too";
    }
}

} // namespace
