#include <cstdio>
#include <mutex>

#include "audiotoolbox/AudioSession.h"
#include "player/AVPlayer.h"

namespace {

bool InBackground() { return SharedApplication().applicationState() == UIApplicationStateBackground; }

// For failures that belong to no single player.
void Report(const char* what) { av_log(nullptr, AV_LOG_ERROR, "Audio interruption: %s\n", what); }

} // namespace

void AudioSessionSetUp()
{
    // No run loop: the listener runs on the main thread.
    AudioSessionInitialize(nullptr, nullptr, &AudioInterruptionListener, nullptr);
}

void AudioInterruptionListener(void*, uint32_t inInterruptionState) noexcept
{
    // The platform called us: nothing may travel back into it.
    try {
        if (inInterruptionState == kAudioSessionBeginInterruption)
            AudioInterruptionBegin();
        else if (inInterruptionState == kAudioSessionEndInterruption)
            AudioInterruptionEnd();
    } catch (const std::exception& e) {
        Report(e.what());
    } catch (...) {
        Report("unknown failure");
    }
}

void AudioInterruptionBegin()
{
    TLockGuard lock(AudioDeviceLock());
    for (TAVPlayer* p : Players()) {
        const bool playing = p->Playing() && !p->Paused();
        if (playing)
            p->Pause();
        // A player still paused by an earlier begin keeps its mark, or a
        // second begin before the end would leave nobody to resume.
        if (playing)
            p->FInterrupted = true;
        // Every output goes, a paused player's too: its channel and effect
        // would not survive the device. Playing it later opens a new one.
        if (p->FFeed.mix_movie_channel >= 0 || p->FFeed.chunk_movie) {
            p->FFeed.FAudioOutputReleased = true;
            try {
                p->FFeed.CloseAudioOutput();
            } catch (const std::exception& e) {
                p->Log(AV_LOG_ERROR, e.what());
            }
        }
    }
    CloseAudioDevice(!InBackground());
}

void AudioInterruptionEnd()
{
    AudioSessionSetActive(true);
    TLockGuard lock(AudioDeviceLock());
    for (TAVPlayer* p : Players()) {
        if (!p->Playing() || !p->Paused() || !p->FInterrupted)
            continue;
        p->FInterrupted = false;
        try {
            p->FFeed.OpenAudioOutput();
        } catch (const std::exception& e) {
            // Without its output the audio clock would stand still: the
            // player stays paused, and playing it tries again.
            p->Log(AV_LOG_ERROR, e.what());
            continue;
        }
        p->Play();
    }
}
