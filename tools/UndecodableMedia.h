// A test input that opens, with a video and an audio stream, and that no
// decoder can play: Theora and Vorbis written without the header packets
// their decoders need, in NUT, which keeps streams as they are given.
//
// Header-only; needs FFmpeg's libavformat.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>
#include <string>

// Writes the clip to path; false when FFmpeg refuses.
inline bool WriteUndecodableClip(const std::string& path)
{
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "nut", path.c_str()) < 0)
        return false;
    AVStream* video = avformat_new_stream(oc, nullptr);
    AVStream* audio = avformat_new_stream(oc, nullptr);
    bool ok = video && audio;
    if (ok) {
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = AV_CODEC_ID_THEORA;
        video->codecpar->width = 320;
        video->codecpar->height = 240;
        video->time_base = AVRational{1, 25};
        audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        audio->codecpar->codec_id = AV_CODEC_ID_VORBIS;
        audio->codecpar->sample_rate = 44100;
        audio->codecpar->channels = 2;
        audio->codecpar->channel_layout = AV_CH_LAYOUT_STEREO;
        audio->time_base = AVRational{1, 44100};
        ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    }
    // A second of packets, a frame's worth of sound between two pictures.
    for (int i = 0; ok && i < 50; i++) {
        AVPacket* pkt = av_packet_alloc();
        ok = pkt && av_new_packet(pkt, 100) >= 0;
        if (ok) {
            const bool picture = i % 2 == 0;
            std::memset(pkt->data, i, 100);
            pkt->stream_index = picture ? 0 : 1;
            pkt->pts = pkt->dts = picture ? i / 2 : i / 2 * 1764;
            pkt->duration = picture ? 1 : 1764;
            pkt->flags = AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(pkt, picture ? AVRational{1, 25} : AVRational{1, 44100},
                                 oc->streams[pkt->stream_index]->time_base);
            ok = av_interleaved_write_frame(oc, pkt) >= 0;
        }
        av_packet_free(&pkt);
    }
    ok = ok && av_write_trailer(oc) >= 0;
    if (oc->pb)
        avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}
