/*
 * Opens each generated clip, decodes its best video and audio streams with FFmpeg's decoders, and
 * counts the frames that come out. Packets go to the decoder whose stream they belong to. The
 * frames ready after each packet are received at once, and a final null packet flushes what the
 * decoders still hold.
 */
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}


namespace {

struct Counts {
    int video = 0;
    int audio = 0;
};

// Opens a generated clip through the set-up's registries and decodes every frame.
Counts DecodeAll(const std::string& path)
{
    Counts counts;
    AVFormatContext* ic = nullptr;
    EXPECT_EQ(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0) << path;
    if (!ic)
        return counts;
    EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0);

    AVCodecContext* dec[2] = {};
    int index[2];
    const AVMediaType kinds[2] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
    for (int k = 0; k < 2; k++) {
        AVCodec* codec = nullptr;
        index[k] = av_find_best_stream(ic, kinds[k], -1, -1, &codec, 0);
        EXPECT_GE(index[k], 0);
        if (index[k] < 0)
            continue;
        dec[k] = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec[k], ic->streams[index[k]]->codecpar);
        EXPECT_EQ(avcodec_open2(dec[k], codec, nullptr), 0);
    }
    // The video decoder chosen for the clip must be the one named "h264".
    EXPECT_STREQ(dec[0]->codec->name, "h264");

    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Receiving continues until the decoder returns anything but 0 (it needs input or has ended);
    // each frame is counted for its kind and then released.
    auto drain = [&](int k) {
        while (avcodec_receive_frame(dec[k], frame) == 0) {
            (k == 0 ? counts.video : counts.audio)++;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        for (int k = 0; k < 2; k++)
            if (dec[k] && pkt->stream_index == index[k]) {
                EXPECT_EQ(avcodec_send_packet(dec[k], pkt), 0);
                drain(k);
            }
        av_packet_unref(pkt);
    }
    for (int k = 0; k < 2; k++)
        if (dec[k]) {
            // The null packet puts the decoder into draining, so the frames it still holds come
            // out before the counts are final.
            avcodec_send_packet(dec[k], nullptr);
            drain(k);
            avcodec_free_context(&dec[k]);
        }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return counts;
}

TEST(Decode, GeneratedClipsOpenAndDecodeWhole)
{
    for (const char* name : {"clip.mp4", "clip.mkv"}) {
        const Counts c = DecodeAll(std::string(LUMEVO_TEST_MEDIA_DIR) + "/" + name);
        EXPECT_EQ(c.video, 100) << name; // 4 s at 25 fps
        // 4 s of 44.1 kHz AAC is about 173 frames of 1024 samples.
        EXPECT_NEAR(c.audio, 173, 2) << name;
    }
}

} // namespace
