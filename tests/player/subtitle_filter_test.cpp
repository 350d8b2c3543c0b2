// A player drawing a subtitle file into its pictures through "ass_old" in
// its VideoFilters, as an application would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/MainLoop.h"
#include "tests/player/PlayerAccess.h"
#include "tools/FrameCode.h"

namespace {

const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

// For every picture: its frame number, and whether its lower third holds
// red text (the frame code sits in the middle).
class RedTextView : public IAVView {
public:
    void DrawFrame(AVFrame* Frame) override
    {
        int red = 0;
        for (int y = Frame->height * 2 / 3; y < Frame->height; y++) {
            const uint8_t* row = Frame->data[0] + y * Frame->linesize[0];
            for (int x = 0; x < Frame->width; x++)
                red += row[4 * x] > 180 && row[4 * x + 1] < 80 && row[4 * x + 2] < 80;
        }
        Pictures.emplace_back(FrameCode::Read(Frame->data[0], Frame->width, Frame->height, Frame->linesize[0]),
                              red > 20);
    }
    void SetSize(int, int) override {}
    void Clear(TAlphaColor) override {}

    std::vector<std::pair<int, bool>> Pictures;
};

TEST(SubtitleFilter, TextIsShownWhileTheEntryLastsOnly)
{
    const std::string file = testing::TempDir() + std::to_string(getpid()) + "-player-subtitles.srt";
    std::ofstream(file) << "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
    TTestPlayer p;
    RedTextView view;
    p.RegisterView(&view);
    p.SetFrameDrop(false);
    p.SetVideoFilters("ass_old=filename=" + file + ":font=" LUMEVO_SUBTITLE_FONT ":color=FF000000");
    p.OpenMovie(kMedia + "/clip-noaudio.mp4", false, true);
    ASSERT_TRUE(PumpUntil([&] { return view.Pictures.size() >= 100; }, 15000)) << view.Pictures.size();
    p.CloseMovie();

    // 25 pictures a second: the entry covers pictures 25 to 49.
    for (const auto& [number, red] : view.Pictures)
        EXPECT_EQ(red, number >= 25 && number < 50) << "picture " << number;
    EXPECT_EQ(view.Pictures.front().first, 0);
    EXPECT_EQ(view.Pictures.back().first, 99);
}

} // namespace
