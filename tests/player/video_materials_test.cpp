// The video materials drawn on a real OpenGL ES context (Mesa's software one
// when headless) and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "fmx/ClassRegistry.h"
#include "player/AVPlayer.h"
#include "player/VideoMaterials.h"
#include "tests/platform/GpuTestUtil.h"

namespace {

// Checks that three YUV material sources (one packed texture; three planar textures; a Y texture
// with an interleaved UV texture) turn the same bytes into the RGB that Expected or FFmpeg's
// filter graph gives. The fixture tests fill each source's bitmaps with one Y, U and V value, draw
// its material on a shared 4 x 4 context and hold every read-back pixel to Expected within 1.5.
// Other tests watch when a source hands its textures to its material and fires OnChange, which
// pixel formats the materials set, and how a context reset reloads textures. The last test decodes
// real frames and compares only pixels whose chroma is flat. TFrameFree lets TFramePtr release
// frames through av_frame_free.
struct TFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;

// Every byte of the bitmap's rows set to value (its planes' samples: each
// row starts with them whatever the format reads).
void FillBytes(TBitmap& bitmap, int w, int h, std::initializer_list<uint8_t> pattern)
{
    // The size is set before mapping so the mapped rows cover w x h. The loop runs to Pitch rather
    // than to the pixel width, so any row padding gets the pattern too. With {Y, U, V, 0} every
    // group of four bytes repeats those values; a one-value pattern fills every byte.
    bitmap.SetSize(w, h);
    TBitmapData data;
    // An ASSERT inside a void helper returns only from FillBytes, so the calling test goes on with
    // an unfilled bitmap.
    ASSERT_TRUE(bitmap.Map(TMapAccess::Write, data));
    // Copied into a vector so the pattern can be indexed by byte position modulo its length.
    const std::vector<uint8_t> bytes(pattern);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < data.Pitch; ++x)
            data.GetScanline(y)[x] = bytes[static_cast<size_t>(x) % bytes.size()];
    bitmap.Unmap(data);
}

// The shaders' conversion of bytes, clamped as the framebuffer stores it.
std::array<double, 3> Expected(uint8_t Y, uint8_t U, uint8_t V, double opacity = 1)
{
    // Opacity scales the raw samples before 0.5 is taken off U and V. At opacity 0.5 a neutral
    // chroma of 128 therefore becomes about -0.249 rather than 0.002, which pushes half-opacity
    // grey below zero in red and blue.
    const double y = Y / 255.0 * opacity, u = U / 255.0 * opacity - 0.5, v = V / 255.0 * opacity - 0.5;
    const double rgb[3] = {y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u};
    std::array<double, 3> out;
    for (int i = 0; i < 3; ++i)
        out[i] = std::clamp(rgb[i], 0.0, 1.0) * 255;
    return out;
}

// Every pixel must be within 1.5 of want in R, G and B, and fully opaque. ASSERT stops at the
// first bad pixel, so one fault does not report sixteen times.
void ExpectColour(TBitmap& out, std::array<double, 3> want, const char* what)
{
    for (int y = 0; y < out.Height(); ++y)
        for (int x = 0; x < out.Width(); ++x) {
            const TRGBA p = BytesAt(out, x, y);
            ASSERT_NEAR(p.R, want[0], 1.5) << what << " at " << x << "," << y;
            ASSERT_NEAR(p.G, want[1], 1.5) << what << " at " << x << "," << y;
            ASSERT_NEAR(p.B, want[2], 1.5) << what << " at " << x << "," << y;
            ASSERT_EQ(p.A, 255) << what;
        }
}

class VideoMaterials : public ::testing::Test {
protected:
    // One context serves the whole suite, sized 4 x 4 to match the Y bitmaps. release() hands
    // ownership to the raw pointer, which TearDownTestSuite deletes. Tests that draw check it
    // first with ASSERT_CONTEXT.
    static void SetUpTestSuite() { Context = MakeTestContext(4, 4).release(); }
    static void TearDownTestSuite()
    {
        delete Context;
        Context = nullptr;
    }
    static TContext3D* Context;

    // The three sources filled with one Y, U, V each.
    static void FillPacked(TYuvTextureMaterialSource& s, uint8_t Y, uint8_t U, uint8_t V)
    {
        FillBytes(*s.Texture(), 4, 4, {Y, U, V, 0});
    }
    static void FillPlanar(TYuvHPTextureMaterialSource& s, uint8_t Y, uint8_t U, uint8_t V)
    {
        // Luma is 4 x 4 and each chroma plane is 2 x 2, as in 4:2:0. SetTextureChanged(true)
        // afterwards is what hands the filled planes to the material.
        FillBytes(*s.YTexture(), 4, 4, {Y});
        FillBytes(*s.UTexture(), 2, 2, {U});
        FillBytes(*s.VTexture(), 2, 2, {V});
        s.SetTextureChanged(true);
    }
    static void FillNV(TNVTextureMaterialSource& s, uint8_t Y, uint8_t U, uint8_t V)
    {
        FillBytes(*s.YTexture(), 4, 4, {Y});
        // U and V alternate within one 2 x 2 bitmap. The NV material gives that texture the LA
        // format, two bytes per texel.
        FillBytes(*s.UVTexture(), 2, 2, {U, V});
        s.SetTextureChanged(true);
    }
};
TContext3D* VideoMaterials::Context = nullptr;

} // namespace

TEST_F(VideoMaterials, EachMaterialConvertsYUVToRGB)
{
    ASSERT_CONTEXT(Context);
    struct Case {
        uint8_t Y, U, V;
    };
    // Grey, and y = 1, u = 0.5, v = 1: (1.701 clamped to 1, 0.643, 1).
    const Case cases[] = {{128, 128, 128}, {255, 128, 255}, {81, 90, 240}, {145, 54, 34}};
    // Each source is built once with no owner and reused across cases; each fill overwrites the
    // previous case's bytes.
    TYuvTextureMaterialSource packed(nullptr);
    TYuvHPTextureMaterialSource planar(nullptr);
    TNVTextureMaterialSource nv(nullptr);
    for (const Case& c : cases) {
        // Labels every failure below with the case's Y, U and V.
        SCOPED_TRACE(std::to_string(c.Y) + "," + std::to_string(c.U) + "," + std::to_string(c.V));
        FillPacked(packed, c.Y, c.U, c.V);
        FillPlanar(planar, c.Y, c.U, c.V);
        FillNV(nv, c.Y, c.U, c.V);
        // Each material is drawn and read back on its own, so a failure names the path through
        // ExpectColour's label.
        TBitmap out = DrawAndRead(*Context, *packed.Material());
        ExpectColour(out, Expected(c.Y, c.U, c.V), "packed");
        out = DrawAndRead(*Context, *planar.Material());
        ExpectColour(out, Expected(c.Y, c.U, c.V), "planar");
        out = DrawAndRead(*Context, *nv.Material());
        ExpectColour(out, Expected(c.Y, c.U, c.V), "NV12");
    }
    const std::array<double, 3> white = Expected(255, 128, 255);
    EXPECT_NEAR(white[1] / 255, 0.643, 0.002);
}

// The packed material scales the sample before the chroma offset: a grey at
// half opacity is (-0.1005, 0.5145, -0.193) before the framebuffer clamps it.
TEST_F(VideoMaterials, PackedMaterialAppliesOpacityBeforeTheOffset)
{
    ASSERT_CONTEXT(Context);
    TYuvTextureMaterialSource packed(nullptr);
    FillPacked(packed, 128, 128, 128);
    // The material is drawn at opacity 0.5.
    TBitmap out = DrawAndRead(*Context, *packed.Material(), 0.5f);
    ExpectColour(out, Expected(128, 128, 128, 0.5), "packed at 0.5");
    const TRGBA p = BytesAt(out, 0, 0);
    // R and B are exactly 0 because their negative values are clamped by the framebuffer.
    EXPECT_EQ(p.R, 0);
    EXPECT_NEAR(p.G, 0.5145 * 255, 1.5);
    EXPECT_EQ(p.B, 0);

    // The other two do not use it.
    TYuvHPTextureMaterialSource planar(nullptr);
    FillPlanar(planar, 128, 128, 128);
    // The same 0.5 opacity is passed but compared against full-opacity grey.
    out = DrawAndRead(*Context, *planar.Material(), 0.5f);
    ExpectColour(out, Expected(128, 128, 128), "planar at 0.5");
}

// Each material runs its own program: drawn one after another on one
// context, none takes another's shader.
TEST_F(VideoMaterials, TheMaterialsShadersAreTheirOwn)
{
    ASSERT_CONTEXT(Context);
    TYuvHPTextureMaterialSource planar(nullptr);
    TYuvTextureMaterialSource packed(nullptr);
    FillPlanar(planar, 200, 60, 180);
    FillPacked(packed, 200, 60, 180);
    // Packed is drawn first at 0.5, then planar. If a program were left bound from the packed
    // draw, its opacity scaling would show in the planar result.
    TBitmap out = DrawAndRead(*Context, *packed.Material(), 0.5f);
    ExpectColour(out, Expected(200, 60, 180, 0.5), "packed");
    out = DrawAndRead(*Context, *planar.Material(), 0.5f);
    ExpectColour(out, Expected(200, 60, 180), "planar");
    // The two fragment programs are distinct objects in TShaderManager, while the named vertex
    // shader is a vertex-kind shader.
    EXPECT_NE(TShaderManager::GetShader("yuvtexture.fps"), TShaderManager::GetShader("yuvhptexture.fps"));
    EXPECT_EQ(TShaderManager::GetShader("texture.fvs")->Kind(), TContextShaderKind::VertexShader);
}

TEST_F(VideoMaterials, PlanarSourceNotifiesOnceAllThreePlanesAreThere)
{
    TYuvHPTextureMaterialSource source(nullptr);
    // The cast relies on this source's Material() being a TYuvHPTextureMaterial.
    auto* material = static_cast<TYuvHPTextureMaterial*>(source.Material());
    int changes = 0;
    source.OnChange = [&](TObject*) { ++changes; };
    FillBytes(*source.YTexture(), 4, 4, {1});
    FillBytes(*source.UTexture(), 2, 2, {2});
    // With only Y and U filled, the handover passes those two but leaves V null and fires no
    // OnChange; the source waits for all three planes.
    source.SetTextureChanged(true);
    EXPECT_NE(material->YTexture(), nullptr);
    EXPECT_NE(material->UTexture(), nullptr);
    EXPECT_EQ(material->VTexture(), nullptr);
    EXPECT_EQ(changes, 0);
    // The material gives its planes the L format, one byte per texel.
    EXPECT_EQ(material->YTexture()->PixelFormat(), TPixelFormat::L);

    FillBytes(*source.VTexture(), 2, 2, {3});
    source.SetTextureChanged(true);
    EXPECT_EQ(changes, 1);
    // After the complete handover the material's own flag is back to false.
    EXPECT_FALSE(material->TextureChanged());
    EXPECT_EQ(material->VTexture()->PixelFormat(), TPixelFormat::L);

    // Setting the material's flag: one change; clearing it: none.
    material->SetTextureChanged(true);
    material->SetTextureChanged(false);
    // Setting the flag to true reaches the source's OnChange once; setting it to false adds
    // nothing.
    EXPECT_EQ(changes, 2);
}

TEST_F(VideoMaterials, NVSourceHandsOverYAndUV)
{
    TNVTextureMaterialSource source(nullptr);
    auto* material = static_cast<TNVTextureMaterial*>(source.Material());
    int changes = 0;
    source.OnChange = [&](TObject*) { ++changes; };
    FillBytes(*source.YTexture(), 4, 4, {1});
    // Only Y is ready, so UV stays unassigned and OnChange stays silent until both are filled.
    source.SetTextureChanged(true);
    EXPECT_NE(material->YTexture(), nullptr);
    EXPECT_EQ(material->UVTexture(), nullptr);
    EXPECT_EQ(changes, 0);
    FillBytes(*source.UVTexture(), 2, 2, {2, 3});
    source.SetTextureChanged(true);
    EXPECT_EQ(material->UVTexture()->PixelFormat(), TPixelFormat::LA);
    EXPECT_EQ(changes, 1);
}

// A texture assigned again is left as it is, whatever its format now.
TEST_F(VideoMaterials, TheSameTextureAssignedTwiceKeepsItsFormat)
{
    // These are bare textures and materials with no source, so the formats seen are those the
    // setters impose.
    TTexture y, uv;
    TYuvHPTextureMaterial planar;
    planar.SetYTexture(&y);
    EXPECT_EQ(y.PixelFormat(), TPixelFormat::L);
    y.SetPixelFormat(TPixelFormat::RGBA);
    // The same pointer is assigned again, so the format is not touched and RGBA survives.
    planar.SetYTexture(&y);
    EXPECT_EQ(y.PixelFormat(), TPixelFormat::RGBA);
    // A texture that is new to the U property is assigned there, so it is forced back to L.
    planar.SetUTexture(&y); // another property: set
    EXPECT_EQ(y.PixelFormat(), TPixelFormat::L);

    TNVTextureMaterial nv;
    nv.SetUVTexture(&uv);
    EXPECT_EQ(uv.PixelFormat(), TPixelFormat::LA);
    uv.SetPixelFormat(TPixelFormat::L);
    nv.SetUVTexture(&uv);
    EXPECT_EQ(uv.PixelFormat(), TPixelFormat::L);
}

// After a reset the sources load their textures again from their bitmaps.
TEST_F(VideoMaterials, AContextResetRecreatesTheTexturesFromTheBitmaps)
{
    ASSERT_CONTEXT(Context);
    TYuvTextureMaterialSource packed(nullptr);
    TYuvHPTextureMaterialSource planar(nullptr);
    TNVTextureMaterialSource nv(nullptr);
    FillPacked(packed, 145, 54, 34);
    FillPlanar(planar, 145, 54, 34);
    FillNV(nv, 145, 54, 34);
    for (TMaterial* m : {packed.Material(), planar.Material(), nv.Material()})
        DrawAndRead(*Context, *m);
    // The Y texture's pointer is kept so that the reset can be checked to reuse the same object.
    auto* planarMaterial = static_cast<TYuvHPTextureMaterial*>(planar.Material());
    TTexture* y = planarMaterial->YTexture();
    int changes = 0;
    planar.OnChange = [&](TObject*) { ++changes; };

    // After the reset the Y texture is still the same live object, keeps L, and the source fires
    // OnChange once.
    Context->Reset();
    EXPECT_FALSE(y->IsFinalized());
    EXPECT_EQ(planarMaterial->YTexture(), y);
    EXPECT_EQ(y->PixelFormat(), TPixelFormat::L);
    EXPECT_EQ(changes, 1);
    // The same colours after the reset show the textures were reloaded from the bitmaps the
    // sources still hold.
    TBitmap out = DrawAndRead(*Context, *packed.Material());
    ExpectColour(out, Expected(145, 54, 34), "packed after reset");
    out = DrawAndRead(*Context, *planar.Material());
    ExpectColour(out, Expected(145, 54, 34), "planar after reset");
    out = DrawAndRead(*Context, *nv.Material());
    ExpectColour(out, Expected(145, 54, 34), "NV12 after reset");
}

TEST(VideoMaterialClasses, TheThreeSourcesAreRegisteredAtStartUp)
{
    TComponent owner(nullptr);
    for (const char* name : {"TYuvTextureMaterialSource", "TYuvHPTextureMaterialSource", "TNVTextureMaterialSource"}) {
        TComponentClass cls = GetClass(name);
        ASSERT_TRUE(cls) << name;
        // Calling the registered class creates a component with owner as its owner; the cast
        // checks it derives from TTextureMaterialSource.
        EXPECT_NE(dynamic_cast<TTextureMaterialSource*>(cls(&owner)), nullptr) << name;
    }
    EXPECT_NE(dynamic_cast<TNVTextureMaterialSource*>(FindClass("TNVTextureMaterialSource")(&owner)), nullptr);
}

namespace {

// A frame that went through FFmpeg's decoding: an H.264 picture of a
// generated clip, or a picture of the "testsrc2" source (colour bars and
// gradients) through the rawvideo decoder of the "lavfi" input.
TFramePtr DecodeFrame(const std::string& url, const char* format, int wanted)
{
    AVFormatContext* ic = nullptr;
    // A null format lets FFmpeg probe the input. With "lavfi" the url is read as a filter
    // description instead of a path.
    AVInputFormat* fmt = format ? av_find_input_format(format) : nullptr;
    if (avformat_open_input(&ic, url.c_str(), fmt, nullptr) < 0)
        return nullptr;
    // Wraps the input so avformat_close_input runs on every return below.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        ic, [](AVFormatContext* c) { avformat_close_input(&c); });
    // Stream info is filled so that codecpar carries the picture size and format; its result is
    // not checked.
    avformat_find_stream_info(ic, nullptr);
    AVCodec* codec = nullptr;
    // av_find_best_stream also picks the decoder for that stream into codec.
    const int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0)
        return nullptr;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                   [](AVCodecContext* c) { avcodec_free_context(&c); });
    avcodec_parameters_to_context(ctx.get(), ic->streams[index]->codecpar);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    TFramePtr frame(av_frame_alloc());
    AVPacket pkt;
    int got = 0;
    while (av_read_frame(ic, &pkt) >= 0) {
        if (pkt.stream_index == index && avcodec_send_packet(ctx.get(), &pkt) >= 0)
            while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0)
                if (got++ == wanted) {
                    // The packet is released before returning, since the frame keeps its own
                    // references.
                    av_packet_unref(&pkt);
                    return frame;
                }
        av_packet_unref(&pkt);
    }
    // No end-of-stream flush is sent, so frames still held in the decoder are never counted;
    // wanted must fall among frames received during reading.
    return nullptr;
}

// The RGBA picture of the frame from a video filter graph built as the
// player builds its own.
TFramePtr GraphRGBA(const AVFrame* frame)
{
    std::unique_ptr<AVFilterGraph, void (*)(AVFilterGraph*)> graph(avfilter_graph_alloc(),
                                                                   [](AVFilterGraph* g) { avfilter_graph_free(&g); });
    // The pixel format goes in as its integer value, with a fixed time base and square pixels.
    const std::string args = "video_size=" + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
        ":pix_fmt=" + std::to_string(frame->format) + ":time_base=1/25:pixel_aspect=1/1";
    AVFilterContext *src = nullptr, *sink = nullptr;
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "lumevo_buffer", args.c_str(), nullptr,
                                     graph.get()) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "lumevo_buffersink", nullptr, nullptr,
                                     graph.get()) < 0)
        return nullptr;
    // AV_PIX_FMT_NONE ends the list, restricting the sink's output to RGBA.
    const AVPixelFormat formats[] = {AV_PIX_FMT_RGBA, AV_PIX_FMT_NONE};
    if (av_opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
        return nullptr;
    // Empty filter text links the source straight to the sink; a failure here shows up as a failed
    // get_frame.
    ConfigureFilterGraph(graph.get(), "", src, sink);
    // A clone goes into the buffer source, so the caller's frame keeps its references.
    TFramePtr in(av_frame_clone(frame));
    TFramePtr out(av_frame_alloc());
    if (av_buffersrc_add_frame(src, in.get()) < 0 || av_buffersink_get_frame(sink, out.get()) < 0)
        return nullptr;
    return out;
}

// The frame's chroma interleaved: an NV12 frame of the same picture.
TFramePtr ToNV12(const AVFrame* frame)
{
    TFramePtr nv(av_frame_alloc());
    nv->format = AV_PIX_FMT_NV12;
    nv->width = frame->width;
    nv->height = frame->height;
    if (av_frame_get_buffer(nv.get(), 0) < 0)
        return nullptr;
    // Luma is copied row by row, width bytes each, because the two frames' linesizes may differ.
    for (int y = 0; y < frame->height; ++y)
        std::memcpy(nv->data[0] + y * nv->linesize[0], frame->data[0] + y * frame->linesize[0], frame->width);
    // Chroma sizes round up, so a width of 321 gives 161 samples. U goes to the even byte and V to
    // the odd byte of each pair.
    for (int y = 0; y < (frame->height + 1) / 2; ++y)
        for (int x = 0; x < (frame->width + 1) / 2; ++x) {
            nv->data[1][y * nv->linesize[1] + 2 * x] = frame->data[1][y * frame->linesize[1] + x];
            nv->data[1][y * nv->linesize[1] + 2 * x + 1] = frame->data[2][y * frame->linesize[2] + x];
        }
    return nv;
}

// The materials sample chroma with linear filtering, the graph takes the
// nearest sample: the two agree wherever the chroma does not change around
// a pixel, and only those pixels (most of a picture) are compared.
struct TDifference {
    double Mean = 0;
    int Worst = 0;
    double Compared = 0; // share of the picture
};

TDifference Compare(TBitmap& drawn, const AVFrame* rgba, const AVFrame* yuv)
{
    TDifference d;
    TBitmapData data;
    if (!drawn.Map(TMapAccess::Read, data))
        return {1e9, 255, 0};
    auto flatChroma = [&](int x, int y) {
        // In 4:2:0 pixel (x, y) reads chroma sample (x/2, y/2). cw and ch are the rounded-up plane
        // sizes used to clamp at the edges.
        const int cx = x / 2, cy = y / 2, cw = (yuv->width + 1) / 2, ch = (yuv->height + 1) / 2;
        for (int p = 1; p < 3; ++p) {
            int lo = 255, hi = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int v = yuv->data[p][std::clamp(cy + dy, 0, ch - 1) * yuv->linesize[p] +
                                               std::clamp(cx + dx, 0, cw - 1)];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            // If U or V varies by more than 2 across the 3 x 3 neighbourhood, linear and nearest
            // sampling may differ there, so the pixel is skipped.
            if (hi - lo > 2)
                return false;
        }
        return true;
    };
    long total = 0, count = 0, pixels = 0;
    for (int y = 0; y < rgba->height; ++y)
        for (int x = 0; x < rgba->width; ++x) {
            if (!flatChroma(x, y))
                continue;
            ++pixels;
            // Only R, G and B are compared; byte 4x+c of the drawn row is set against the same
            // byte of the RGBA frame.
            for (int c = 0; c < 3; ++c) {
                const int diff =
                    std::abs(data.GetScanline(y)[4 * x + c] - rgba->data[0][y * rgba->linesize[0] + 4 * x + c]);
                total += diff;
                d.Worst = std::max(d.Worst, diff);
                ++count;
            }
        }
    drawn.Unmap(data);
    // When no pixel is flat the mean is 1e9, so the test fails rather than passing on nothing.
    d.Mean = count ? static_cast<double>(total) / static_cast<double>(count) : 1e9;
    // For example, 60000 flat pixels of a 320 x 240 picture give 0.78.
    d.Compared = static_cast<double>(pixels) / (static_cast<double>(rgba->width) * rgba->height);
    return d;
}

} // namespace

// A decoded frame drawn through the planar, NV12 and packed materials looks as
// the RGBA picture the video filter graph makes of it. The materials convert
// with full-range BT.601 (JPEG's) equations, so the frame is given to the
// graph as full range too (yuvj420p: the same bytes, the same reading).
TEST(VideoMaterialsOnVideo, DecodedFramesMatchTheFilterGraphsRGBA)
{
    struct Case {
        const char* Name;
        std::string Url;
        const char* Format;
    };
    const Case cases[] = {
        {"H.264 clip", std::string(LUMEVO_TEST_MEDIA_DIR) + "/clip-noaudio.mp4", nullptr},
        {"colour bars", "testsrc2=size=320x240:rate=25,format=yuv420p", "lavfi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFramePtr frame = DecodeFrame(c.Url, c.Format, 12);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P);
        // Retagging yuv420p as yuvj420p changes only how the graph reads the bytes, not the bytes
        // themselves.
        frame->format = AV_PIX_FMT_YUVJ420P;
        frame->color_range = AVCOL_RANGE_JPEG;
        TFramePtr rgba = GraphRGBA(frame.get());
        ASSERT_TRUE(rgba);
        ASSERT_EQ(rgba->format, AV_PIX_FMT_RGBA);

        // The context is sized to the frame so that each drawn pixel maps to one luma sample.
        auto context = MakeTestContext(frame->width, frame->height);
        ASSERT_CONTEXT(context);
        TAVPlayer player(nullptr);
        TYuvHPTextureMaterialSource planar(nullptr);
        player.DrawVideo(planar.YTexture(), planar.UTexture(), planar.VTexture(), frame.get());
        planar.SetTextureChanged(true);
        TBitmap out = DrawAndRead(*context, *planar.Material());
        TDifference d = Compare(out, rgba.get(), frame.get());
        EXPECT_LT(d.Mean, 1.5) << "planar";
        EXPECT_LE(d.Worst, 4) << "planar";
        // More than 60% of the picture must be flat for the mean and worst figures to mean
        // anything.
        EXPECT_GT(d.Compared, 0.6) << "planar";

        TFramePtr nv12 = ToNV12(frame.get());
        TNVTextureMaterialSource nv(nullptr);
        player.DrawVideo(nv.YTexture(), nv.UVTexture(), nv12.get());
        nv.SetTextureChanged(true);
        out = DrawAndRead(*context, *nv.Material());
        d = Compare(out, rgba.get(), frame.get());
        EXPECT_LT(d.Mean, 1.5) << "NV12";
        EXPECT_LE(d.Worst, 4) << "NV12";
        EXPECT_GT(d.Compared, 0.6) << "NV12";

        // Packed, each pixel with the chroma of its 2 x 2 block, as the graph takes it.
        player.SetRGBMode(false);
        TYuvTextureMaterialSource packed(nullptr);
        player.DrawVideo(packed.Texture(), frame.get());
        out = DrawAndRead(*context, *packed.Material());
        // Compared is not checked for packed: it depends only on the frame, and the same frame's
        // share was checked above.
        d = Compare(out, rgba.get(), frame.get());
        EXPECT_LT(d.Mean, 1.5) << "packed";
        EXPECT_LE(d.Worst, 4) << "packed";
    }
}
