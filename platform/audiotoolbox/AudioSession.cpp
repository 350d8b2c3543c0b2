/*
 * Emulates the audio session in one process-wide TSession guarded by its mutex.
 * AudioSessionInitialize must succeed first: until it has, and again after AudioSessionReset, the
 * property and activation calls return kAudioSessionNotInitialized. Only the audio category
 * property is stored, as four bytes, and a begun interruption marks the session inactive.
 * AudioSessionFireInterruption copies the listener under the lock and calls it after releasing it,
 * so the listener can call back into these functions.
 */
#include "audiotoolbox/AudioSession.h"

#include <cstring>
#include <mutex>

namespace {

struct TSession {
    std::mutex lock;
    bool initialized = false;
    AudioSessionInterruptionListener listener = nullptr;
    void* clientData = nullptr;
    UInt32 category = 0;
    bool active = false;
};

TSession& Session()
{
    // A function-local static is built on first use, with thread-safe initialization, and lasts
    // for the process.
    static TSession session;
    return session;
}

} // namespace

// The run loop and mode are ignored; the listener and client data are kept as given, null
// included.
OSStatus AudioSessionInitialize(void*, void*, AudioSessionInterruptionListener inInterruptionListener, void* inClientData)
{
    TSession& s = Session();
    std::lock_guard lock(s.lock);
    if (s.initialized)
        return kAudioSessionAlreadyInitialized;
    s.initialized = true;
    s.listener = inInterruptionListener;
    s.clientData = inClientData;
    return kAudioSessionNoError;
}

OSStatus AudioSessionSetProperty(AudioSessionPropertyID inID, UInt32 inDataSize, const void* inData)
{
    TSession& s = Session();
    std::lock_guard lock(s.lock);
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    if (inID != kAudioSessionProperty_AudioCategory)
        return kAudioSessionUnsupportedPropertyError;
    // The size must be exactly four bytes; memcpy reads the value without assuming the pointer is
    // aligned.
    if (inDataSize != sizeof(UInt32) || !inData)
        return kAudioSessionBadPropertySizeError;
    std::memcpy(&s.category, inData, sizeof(UInt32));
    return kAudioSessionNoError;
}

OSStatus AudioSessionGetProperty(AudioSessionPropertyID inID, UInt32* ioDataSize, void* outData)
{
    TSession& s = Session();
    std::lock_guard lock(s.lock);
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    if (inID != kAudioSessionProperty_AudioCategory)
        return kAudioSessionUnsupportedPropertyError;
    // The caller's size must be at least four, and it is set to 4 on success, so a size of 8 comes
    // back as 4.
    if (!ioDataSize || *ioDataSize < sizeof(UInt32) || !outData)
        return kAudioSessionBadPropertySizeError;
    std::memcpy(outData, &s.category, sizeof(UInt32));
    *ioDataSize = sizeof(UInt32);
    return kAudioSessionNoError;
}

OSStatus AudioSessionSetActive(bool active)
{
    TSession& s = Session();
    std::lock_guard lock(s.lock);
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    s.active = active;
    return kAudioSessionNoError;
}

bool AudioSessionIsActive()
{
    // Not gated on initialization: before AudioSessionInitialize, or after a reset, it returns
    // false.
    TSession& s = Session();
    std::lock_guard lock(s.lock);
    return s.active;
}

void AudioSessionFireInterruption(UInt32 inInterruptionState)
{
    TSession& s = Session();
    AudioSessionInterruptionListener listener;
    void* clientData;
    {
        std::lock_guard lock(s.lock);
        listener = s.listener;
        clientData = s.clientData;
        // The system takes the session away for the interruption.
        if (inInterruptionState == kAudioSessionBeginInterruption)
            s.active = false;
    }
    // Outside the lock: the listener sets properties and makes the session active.
    if (listener)
        listener(clientData, inInterruptionState);
}

void AudioSessionReset()
{
    TSession& s = Session();
    std::lock_guard lock(s.lock);
    // Clearing initialized lets AudioSessionInitialize succeed again.
    s.initialized = false;
    s.listener = nullptr;
    s.clientData = nullptr;
    s.category = 0;
    s.active = false;
}
