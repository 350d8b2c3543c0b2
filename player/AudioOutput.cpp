#include "AVPlayer.h"

namespace {

// The shared device's format.
constexpr int kDeviceRate = 44100;
constexpr int kDeviceChannels = 2;

} // namespace

void TAVPlayer::SetupAudioOutput()
{
    audio_tgt.fmt = AV_SAMPLE_FMT_S16;
    audio_tgt.freq = kDeviceRate;
    audio_tgt.channels = kDeviceChannels;
    audio_tgt.channel_layout = av_get_default_channel_layout(kDeviceChannels);
    audio_tgt.frame_size = av_samples_get_buffer_size(nullptr, kDeviceChannels, 1, AV_SAMPLE_FMT_S16, 1);
    audio_tgt.bytes_per_sec = av_samples_get_buffer_size(nullptr, kDeviceChannels, kDeviceRate, AV_SAMPLE_FMT_S16, 1);
}

// The mixer channel comes with the audio output; a player without one has
// nothing to release.
void TAVPlayer::CloseAudioOutput() {}
