#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "rtl/MainLoop.h"
#include "rtl/SysUtils.h"
#include "tests/player/PlayerAccess.h"
#include "tests/support/NumberView.h"
#include "tools/FrameCode.h"
#include "videotoolbox/VideoToolbox.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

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
        {"H.264 with adaptive B-frames", "clip-adaptive.mp4", 50, true, 12, 0, "videotoolbox"},
        {"raw H.264 without timestamps", "clip-adaptive.h264", 50, true, 12, 0, "videotoolbox"},
        {"hardware acceleration off", "clip-1s.mp4", 25, false, 12, 0, "h264"},
        {"iOS 7", "clip-1s.mp4", 25, true, 7, 0, "h264"},
        {"interlaced H.264", "clip-interlaced.mp4", 25, true, 12, 0, "h264"},
        {"MPEG-4 Visual", "clip-mpeg4.mp4", 25, true, 12, 0, "mpeg4"},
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

// The engine's time of each picture shown (the video clock as it draws it),
// by the picture's number.
class TimedView : public IAVView {
public:
    explicit TimedView(TTestPlayer& player) : FPlayer(player) {}
    void DrawFrame(AVFrame* Frame) override
    {
        Numbers.push_back(FrameCode::Read(Frame->data[0], Frame->width, Frame->height, Frame->linesize[0]));
        Times.push_back(FPlayer.vidclk.Read().pts);
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::vector<int> Numbers;
    std::vector<double> Times;

private:
    TTestPlayer& FPlayer;
};

// With sound and x264's adaptive B-frames, the hardware decoder's pictures
// are shown at the built-in decoder's times, so with their sound.
TEST_F(HardwareDecoding, AdaptiveBFramesPlayAtTheBuiltInDecodersTimes)
{
    const int frames = 50;
    std::vector<double> times[2];
    for (bool hardware : {false, true}) {
        SCOPED_TRACE(hardware ? "hardware" : "built-in");
        TTestPlayer p;
        TimedView view(p);
        p.RegisterView(&view);
        p.SetFrameDrop(false);
        p.SetHardwareAccelerated(hardware);
        int finished = 0;
        p.OnPlaybackFinished = [&](TObject*) { finished++; };
        p.OpenMovie(kMedia + "/clip-adaptive-av.mp4", false, true);
        ASSERT_NE(p.VideoCodecCtx(), nullptr);
        EXPECT_STREQ(p.VideoCodecCtx()->codec->name, hardware ? "videotoolbox" : "h264");
        EXPECT_TRUE(PumpUntil([&] { return finished > 0 && view.Numbers.size() >= size_t(frames); }, 15000));
        p.CloseMovie();
        p.UnRegisterView(&view);
        std::vector<int> expected(frames);
        for (int i = 0; i < frames; i++)
            expected[i] = i;
        EXPECT_EQ(view.Numbers, expected) << "every picture once, in order";
        times[hardware].assign(frames, std::nan(""));
        for (size_t i = 0; i < view.Numbers.size(); i++)
            if (view.Numbers[i] >= 0 && view.Numbers[i] < frames)
                times[hardware][view.Numbers[i]] = view.Times[i];
    }
    int late = 0;
    for (int i = 0; i < frames; i++)
        late += !(std::fabs(times[1][i] - times[0][i]) <= 1.0 / 25);
    EXPECT_EQ(late, 0) << "pictures more than a frame from the built-in decoder's time";
}

} // namespace
