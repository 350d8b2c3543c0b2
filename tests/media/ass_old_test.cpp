// The "ass_old" filter in a graph of its own: buffer -> ass_old -> buffersink.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "media/avlib.h"

namespace {

// Build-time paths: the folder of sample subtitle files, and the font passed to the filter in
// every test.
const std::string kDir = LUMEVO_SUBTITLE_DIR;
const std::string kFont = LUMEVO_SUBTITLE_FONT;

std::string WriteTemp(const std::string& name, const std::string& content)
{
    // one name per process: tests run in parallel
    const std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// FFmpeg's log lines as format texts with their levels, while it lives.
class LogCapture {
public:
    // One recorded call: its level and the format string before expansion. Tests therefore match
    // the literal text the filter passes to av_log, placeholders included.
    struct Line {
        int level;
        std::string fmt;
    };
    // Clearing under the lock drops lines left by an earlier capture. The callback is
    // process-wide, so lines from any thread or context are recorded.
    LogCapture()
    {
        std::lock_guard lock(Mutex());
        Lines().clear();
        av_log_set_callback(&LogCapture::Callback);
    }
    // Hands logging back to AVLogCallback, not to FFmpeg's default, so later tests keep going
    // through that callback.
    ~LogCapture() { av_log_set_callback(AVLogCallback); }
    // Returns the level of the first recorded line whose format equals fmt exactly, or -1 when
    // there is none.
    int LevelOf(const std::string& fmt) const
    {
        std::lock_guard lock(Mutex());
        for (const Line& l : Lines())
            if (l.fmt == fmt)
                return l.level;
        return -1;
    }

private:
    // Function-local statics are built on first use, so the lock and the list exist before any
    // callback can reach them.
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& Lines()
    {
        static std::vector<Line> lines;
        return lines;
    }
    // The context and the argument list are ignored; only the format text is copied.
    static void Callback(void*, int level, const char* fmt, va_list)
    {
        std::lock_guard lock(Mutex());
        Lines().push_back({level, fmt});
    }
};

// Owns one buffer -> ass_old -> buffersink graph. The destructor frees the graph with all its
// filters, even after a Create that stopped half way.
class Graph {
public:
    ~Graph() { avfilter_graph_free(&graph_); }

    // Creates the chain; the result of creating "ass_old" with args.
    int Create(const std::string& args, int width = 320, int height = 288)
    {
        graph_ = avfilter_graph_alloc();
        char src_args[128];
        std::snprintf(src_args, sizeof src_args, "video_size=%dx%d:pix_fmt=yuv420p:time_base=1/1000:pixel_aspect=1/1",
                      width, height);
        // A failure of the source or the sink is reported as AVERROR_BUG, so it cannot be mistaken
        // for the ass_old result the tests check, such as AVERROR(EINVAL) for a missing option.
        if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("buffer"), "src", src_args, nullptr, graph_) < 0 ||
            avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "sink", nullptr, nullptr,
                                         graph_) < 0)
            return AVERROR_BUG;
        // The filter's options are checked here. A missing one is rejected with its own error
        // line, and a successful creation logs the "file:%s font:%s" line.
        const int ret = avfilter_graph_create_filter(&ass_, avfilter_get_by_name("ass_old"), "lumevo_ass_old",
                                                     args.c_str(), nullptr, graph_);
        if (ret < 0)
            return ret;
        if (avfilter_link(src_, 0, ass_, 0) < 0 || avfilter_link(ass_, 0, sink_, 0) < 0)
            return AVERROR_BUG;
        return 0;
    }
    int Configure() { return avfilter_graph_config(graph_, nullptr); }
    // width and height only set the size the source announces; frames pushed later may differ from
    // it. An error from creation or from configuration is returned unchanged.
    int Open(const std::string& file, const char* color = "FFFFFF00", int width = 320, int height = 288)
    {
        const int ret = Create("filename=" + file + ":font=" + kFont + ":color=" + color, width, height);
        return ret < 0 ? ret : Configure();
    }

    // Filters a frame; the frame that comes out.
    AVFrame* Filter(AVFrame* in)
    {
        if (av_buffersrc_add_frame(src_, in) < 0)
            return nullptr;
        AVFrame* out = av_frame_alloc();
        // When the sink has nothing ready, the new frame is freed, which sets out to null. The
        // caller therefore sees null for either failure.
        if (av_buffersink_get_frame(sink_, out) < 0)
            av_frame_free(&out);
        return out;
    }

private:
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext *src_ = nullptr, *ass_ = nullptr, *sink_ = nullptr;
};

// A grey frame with its chroma away from neutral; padding bytes set to 77.
AVFrame* MakeFrame(int64_t pts_ms, int width = 320, int height = 288)
{
    AVFrame* f = av_frame_alloc();
    f->width = width;
    f->height = height;
    f->format = AV_PIX_FMT_YUV420P;
    f->pts = pts_ms;
    // An alignment of 64 can make linesize larger than the visible width (56 pixels gives 64 bytes
    // per row). The tests rely on the padding bytes this creates.
    av_frame_get_buffer(f, 64);
    for (int p = 0; p < 3; p++) {
        // Chroma planes are half size rounded up: 320x288 gives 160x144.
        const int h = p ? (height + 1) / 2 : height, w = p ? (width + 1) / 2 : width;
        for (int y = 0; y < h; y++) {
            uint8_t* row = f->data[p] + y * f->linesize[p];
            // The whole row first gets 77, then the visible part is overwritten with 100 for luma
            // or 60 for chroma, so only the padding keeps 77.
            std::memset(row, 77, f->linesize[p]);
            std::memset(row, p ? 60 : 100, w);
        }
    }
    return f;
}

// A wrapper so gtest can compare dumps with ==.
struct Planes {
    std::vector<uint8_t> bytes;
    bool operator==(const Planes& o) const { return bytes == o.bytes; }
};

// Every byte of the three planes, padding included.
Planes Dump(const AVFrame* f)
{
    Planes d;
    for (int p = 0; p < 3; p++) {
        // Copies whole rows including padding, luma then U then V. Two dumps are equal only when
        // sizes, strides and every byte agree.
        const int h = p ? (f->height + 1) / 2 : f->height;
        for (int y = 0; y < h; y++)
            d.bytes.insert(d.bytes.end(), f->data[p] + y * f->linesize[p], f->data[p] + (y + 1) * f->linesize[p]);
    }
    return d;
}

// Pushes a new blank frame at pts_ms and returns its output's planes. After a failed EXPECT it
// returns an empty Planes.
Planes FilterAt(Graph& g, int64_t pts_ms, int width = 320, int height = 288)
{
    AVFrame* out = g.Filter(MakeFrame(pts_ms, width, height));
    EXPECT_NE(out, nullptr);
    if (!out)
        return {};
    Planes d = Dump(out);
    av_frame_free(&out);
    return d;
}

// The reference for "nothing drawn": MakeFrame's bytes before any filtering.
Planes Blank(int width = 320, int height = 288)
{
    AVFrame* f = MakeFrame(0, width, height);
    Planes d = Dump(f);
    av_frame_free(&f);
    return d;
}

TEST(AssOld, IsListedRightAfterAss)
{
    void* cursor = nullptr;
    const AVFilter* previous = nullptr;
    const AVFilter* f = nullptr;
    // The loop stops at ass_old, or at the end of the list where f becomes null, which the first
    // ASSERT catches.
    while ((f = av_filter_iterate(&cursor)) && std::strcmp(f->name, "ass_old"))
        previous = f;
    ASSERT_NE(f, nullptr);
    ASSERT_NE(previous, nullptr);
    EXPECT_STREQ(previous->name, "ass");
    EXPECT_EQ(avfilter_get_by_name("ass_old"), f);
    EXPECT_STREQ(f->description, "Render subtitles onto input video using the libass library.");
    EXPECT_STREQ(f->priv_class->class_name, "ass_old");
}

TEST(AssOld, EachMissingOptionFails)
{
    const std::string file = "filename=" + kDir + "microdvd.sub";
    const struct {
        std::string args, message;
    } cases[] = {
        {"font=" + kFont + ":color=FFFFFF00", "No filename provided!\n"},
        {file + ":color=FFFFFF00", "No font filename provided!\n"},
        {file + ":font=" + kFont, "No color provided!\n"},
    };
    // Each case leaves out one of the three required options and must fail with EINVAL and that
    // option's own error line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new LogCapture per case clears the recorded lines, so a message from an earlier case
        // cannot pass the check.
        LogCapture log;
        Graph g;
        EXPECT_EQ(g.Create(c.args), AVERROR(EINVAL));
        EXPECT_EQ(log.LevelOf(c.message), AV_LOG_ERROR);
    }
    LogCapture log;
    Graph g;
    EXPECT_EQ(g.Create(file + ":font=" + kFont + ":color=FFFFFF00"), 0);
    // Successes are information, not errors the player would report.
    EXPECT_EQ(log.LevelOf("file:%s font:%s\n"), AV_LOG_INFO);
}

TEST(AssOld, UnreadableFileFailsTheConfiguration)
{
    LogCapture log;
    Graph g;
    EXPECT_LT(g.Open(kDir + "empty.txt"), 0);
    EXPECT_EQ(log.LevelOf("Failed to read subtitle file %s with ass_read_file()!\n"), AV_LOG_ERROR);
    // Both readers are tried on the empty file, and each failure is logged as an error.
    EXPECT_EQ(log.LevelOf("Failed to read subtitle file with sub_read()\n"), AV_LOG_ERROR);
    // A missing file must also fail; its log lines are not checked.
    Graph missing;
    EXPECT_LT(missing.Open(kDir + "no-such-file.sub"), 0);
}

TEST(AssOld, DrawsAnEntryOnlyWhileItLasts)
{
    // One entry with frame numbers in braces, then the text.
    const std::string file = WriteTemp("hello.sub", "{24}{48}Hello\n");
    LogCapture log;
    Graph g;
    ASSERT_EQ(g.Open(file), 0);
    EXPECT_EQ(log.LevelOf("Successfully read subtitle file with sub_read()\n"), AV_LOG_INFO);
    // frames 24 to 48 at 24 per second: 1000 ms to 2000 ms
    EXPECT_EQ(FilterAt(g, 999), Blank());
    // The reference output with the text drawn. The end frame is exclusive, so 1999 ms still
    // matches it while 2000 ms is blank again.
    const Planes shown = FilterAt(g, 1000);
    EXPECT_NE(shown, Blank());
    EXPECT_EQ(FilterAt(g, 1999), shown);
    EXPECT_EQ(FilterAt(g, 2000), Blank());
}

TEST(AssOld, DuplicateEntriesGiveOneEvent)
{
    // Frame-based: times become milliseconds before they are compared. The
    // time repair leaves two entries alike only when they are not neighbours.
    Graph once, twice;
    // The second file repeats the first entry after a different one, so the two copies are not
    // neighbours.
    ASSERT_EQ(once.Open(WriteTemp("once.sub", "{24}{48}Hello\n{100}{120}Later\n")), 0);
    ASSERT_EQ(twice.Open(WriteTemp("twice.sub", "{24}{48}Hello\n{100}{120}Later\n{24}{48}Hello\n")), 0);
    const Planes one = FilterAt(once, 1500);
    EXPECT_NE(one, Blank());
    // At 1500 ms the file with the repeated entry must draw exactly what the single one draws, not
    // the text twice.
    EXPECT_EQ(FilterAt(twice, 1500), one);
}

// Rows of the luma plane that the subtitle changed.
std::pair<int, int> ChangedRows(const Planes& shown, int width, int height)
{
    // Compares against a blank frame of the same size, over the visible luma columns only.
    const Planes blank = Blank(width, height);
    int first = -1, last = -1;
    // A throwaway frame supplies the luma linesize, because Dump keeps padding in every row's
    // offset.
    AVFrame* f = MakeFrame(0, width, height);
    const int linesize = f->linesize[0];
    av_frame_free(&f);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (shown.bytes[y * linesize + x] != blank.bytes[y * linesize + x]) {
                if (first < 0)
                    first = y;
                last = y;
            }
    // Returns {-1, -1} when no row changed; the callers' ASSERT_GE catches that.
    return {first, last};
}

TEST(AssOld, AlignmentOfTheFilePlacesTheText)
{
    Graph g;
    ASSERT_EQ(g.Open(kDir + "sami.smi"), 0);
    // Two times at which the sample file has entries with different alignments. The bottom one
    // must start in the lower half, and the top one must end in the upper half.
    const auto bottom = ChangedRows(FilterAt(g, 1500), 320, 288);
    const auto top = ChangedRows(FilterAt(g, 4000), 320, 288);
    ASSERT_GE(bottom.first, 0);
    ASSERT_GE(top.first, 0);
    EXPECT_GT(bottom.first, 288 / 2); // alignment 2: bottom centre
    EXPECT_LT(top.second, 288 / 2);   // alignment 8: top centre
}

// Y, U and V where the text's fill covers a 2x2 block and the pixels around
// it (inside the glyph, where coverage is full).
struct Yuv {
    int y, u, v;
};

// For each chroma sample away from the edges, keeps it only if the luma around it (rows and
// columns 2*cy-1 to 2*cy+2) all equals fill_y. The U and V read there then belong to the fill
// alone, not to a blend with the edge or the background.
std::vector<Yuv> CoveredBlocks(const AVFrame* f, int fill_y)
{
    std::vector<Yuv> out;
    for (int cy = 1; cy < f->height / 2 - 1; cy++)
        for (int cx = 1; cx < f->width / 2 - 1; cx++) {
            bool all = true;
            for (int y = 2 * cy - 1; y <= 2 * cy + 2 && all; y++)
                for (int x = 2 * cx - 1; x <= 2 * cx + 2 && all; x++)
                    all = f->data[0][y * f->linesize[0] + x] == fill_y;
            if (all)
                out.push_back({fill_y, f->data[1][cy * f->linesize[1] + cx], f->data[2][cy * f->linesize[2] + cx]});
        }
    return out;
}

TEST(AssOld, ColorOptionGivesTheTextColour)
{
    // One entry from frame 0 to 240 (0 to 10 s at 24 per second), made of four copies of one
    // character.
    const std::string blocks = WriteTemp("blocks.sub", "{0}{240}\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\n");
    const struct {
        const char* color;
        Yuv yuv;
    } cases[] = {
        {"FFFFFF00", {234, 128, 128}}, // opaque white
        {"FF000000", {81, 90, 240}},   // opaque red
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        Graph g;
        ASSERT_EQ(g.Open(blocks, c.color), 0);
        AVFrame* out = g.Filter(MakeFrame(1000));
        ASSERT_NE(out, nullptr);
        // The case's luma value selects the blocks. Their U and V must then match the colour's
        // chroma exactly, not the background's 60.
        const std::vector<Yuv> covered = CoveredBlocks(out, c.yuv.y);
        av_frame_free(&out);
        // More than ten fully covered blocks make sure the chroma checks actually run.
        ASSERT_GT(covered.size(), 10u);
        for (const Yuv& p : covered) {
            EXPECT_EQ(p.u, c.yuv.u);
            EXPECT_EQ(p.v, c.yuv.v);
        }
    }
}

TEST(AssOld, DrawsWithinTheFramesOwnWidth)
{
    // The player's graph announces the width rounded to 16 (56 -> 64); the
    // frames keep their own. Text pushed to the right edge must stay inside.
    const std::string right = WriteTemp("right.ass",
                                        "[Script Info]\nPlayResX: 64\nPlayResY: 48\n\n[Events]\n"
                                        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                                        "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,{\\an9\\fs40}"
                                        "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\n");
    // \an9 puts the text at the top right and \fs40 makes it large for 48 rows, so the glyphs
    // reach the right edge of the 64-wide script.
    Graph g;
    ASSERT_EQ(g.Open(right, "FFFFFF00", 64, 48), 0);
    // The 56-wide input has 56 visible luma bytes per row, followed by padding that MakeFrame set
    // to 77.
    AVFrame* in = MakeFrame(1000, 56, 48);
    const Planes before = Dump(in);
    AVFrame* out = g.Filter(in);
    ASSERT_NE(out, nullptr);
    const Planes after = Dump(out);
    bool changed = false, padding_kept = true;
    // Walks each luma row including padding: columns below 56 must show some change, and columns
    // from 56 on must still hold 77.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < out->linesize[0]; x++) {
            const size_t i = y * out->linesize[0] + x;
            if (x < 56)
                changed |= before.bytes[i] != after.bytes[i];
            else
                padding_kept &= after.bytes[i] == 77;
        }
    av_frame_free(&out);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(padding_kept);
}

} // namespace
