/*
 * Checks that the player picks the VideoToolbox decoder or a built-in one for each clip, OS
 * version and session outcome, and that either path shows every picture once and in order. The
 * hooks and the OS major version are process-wide, so the fixture resets them around every test.
 * PlayThrough opens a clip, pumps the main loop until the end is reported and enough pictures are
 * drawn, then closes. The views read the number coded into each picture, and TimedView also
 * records the video clock, so the two decoders' timing can be compared picture by picture.
 */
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
    // Reset again and put the OS major version back to 12, the value the ordinary cases use, so a
    // forced session failure or an old version never reaches the next test.
    void TearDown() override
    {
        VTTestHooks().Reset();
        TOSVersion::SetMajor(12);
    }
};

TEST_F(HardwareDecoding, DecoderChoiceAndFallbackPlayEveryFrame)
{
    // Each case pairs a clip and its picture count with the acceleration switch, a pretended OS
    // major version and the status the hooked session creation returns. The decoder name then
    // tells which path was taken: the built-in h264 decoder on version 7, for interlaced input, or
    // when the session fails.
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
        {"B-frames, a tick a picture", "clip-tick25.mp4", 50, true, 12, 0, "videotoolbox"},
        {"B-frames, 120 fps in milliseconds", "clip-120fps.mkv", 240, true, 12, 0, "videotoolbox"},
        {"hardware acceleration off", "clip-1s.mp4", 25, false, 12, 0, "h264"},
        {"iOS 7", "clip-1s.mp4", 25, true, 7, 0, "h264"},
        {"interlaced H.264", "clip-interlaced.mp4", 25, true, 12, 0, "h264"},
        {"MPEG-4 Visual", "clip-mpeg4.mp4", 25, true, 12, 0, "mpeg4"},
        {"no decompression session", "clip-1s.mp4", 25, true, 12, kVTCouldNotFindVideoDecoderErr, "h264"},
    };
    for (const Case& c : cases) {
        // Set before the player exists and opens, so the decoder choice made during OpenMovie sees
        // them.
        VTTestHooks().CreateStatus = c.createStatus;
        TOSVersion::SetMajor(c.osMajor);
        TTestPlayer p;
        NumberView view;
        p.RegisterView(&view);
        // Without frame dropping a slow build still shows every picture, which the exact sequence
        // check below needs.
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

        // The expected sequence is 0 to frames-1, e.g. 0..24 for 25 frames; a dropped, repeated or
        // reordered picture breaks the equality.
        std::vector<int> expected(c.frames);
        for (int i = 0; i < c.frames; i++)
            expected[i] = i;
        EXPECT_EQ(view.Numbers, expected) << c.name << ": every picture once, in order, the last ones too";
    }
}

// Plays a clip into the view with hardware acceleration on or off, with the
// decoder that this chooses, until the end is reported and count pictures
// are drawn; then closes it.
template <class View>
void PlayThrough(TTestPlayer& p, View& view, const std::string& clip, bool hardware, size_t count)
{
    p.RegisterView(&view);
    p.SetFrameDrop(false);
    p.SetHardwareAccelerated(hardware);
    int finished = 0;
    p.OnPlaybackFinished = [&](TObject*) { finished++; };
    p.OpenMovie(kMedia + "/" + clip, false, true);
    // Compared with "none" when there is no codec context, so a failed open fails the expectation
    // instead of dereferencing null.
    EXPECT_STREQ(p.VideoCodecCtx() ? p.VideoCodecCtx()->codec->name : "none", hardware ? "videotoolbox" : "h264");
    EXPECT_TRUE(PumpUntil([&] { return finished > 0 && view.Numbers.size() >= count; }, 15000));
    p.CloseMovie();
    p.UnRegisterView(&view);
    // The handler captures the local counter, which is gone once this returns, so it is cleared
    // before a later event could reach it.
    p.OnPlaybackFinished = nullptr;
}

// Encodes of another picture size joined in one stream: the views are sized
// anew at each change, and every picture reaches them whole, at its size.
TEST_F(HardwareDecoding, PictureSizeChangesReachTheViewsOnBothPaths)
{
    for (bool hardware : {false, true}) {
        SCOPED_TRACE(hardware ? "hardware" : "built-in");
        TTestPlayer p;
        NumberView view;
        PlayThrough(p, view, "clip-sizes.ts", hardware, 75);
        using Size = std::pair<int, int>;
        // Pictures 25 to 49 are the large encode, all others the small one.
        const Size small{640, 360}, large{1280, 720};
        ASSERT_EQ(view.Numbers.size(), 75u);
        for (int i = 0; i < 75; i++) {
            EXPECT_EQ(view.Numbers[i], i);
            EXPECT_EQ(view.FrameSizes[i], i >= 25 && i < 50 ? large : small) << "picture " << i;
        }
        // The last entry, the 0x0 of the close, is dropped; the rest is 0x0 at open and then one
        // entry per size change.
        const std::vector<Size> sized(view.Sizes.begin(), view.Sizes.end() - 1);
        EXPECT_EQ(sized, (std::vector<Size>{{0, 0}, small, large, small})) << "then 0x0 at the close";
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
        // The clock is read at draw time, so it is the time the engine shows this picture at.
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
        PlayThrough(p, view, "clip-adaptive-av.mp4", hardware, frames);
        std::vector<int> expected(frames);
        for (int i = 0; i < frames; i++)
            expected[i] = i;
        EXPECT_EQ(view.Numbers, expected) << "every picture once, in order";
        // NaN marks a picture never drawn; the check below counts it as late because a comparison
        // with NaN is false.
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
