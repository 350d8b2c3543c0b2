// The app's audio session: its category, whether it is active, and the
// listener told when an interruption (a call, another app's audio) begins or
// ends. Thread-safe.
#pragma once

#include <cstdint>

using OSStatus = int32_t;
using UInt32 = uint32_t;
using AudioSessionPropertyID = UInt32;

constexpr UInt32 AudioSessionFourCC(const char (&code)[5])
{
    return static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

// Interruption states handed to the listener.
enum : UInt32 {
    kAudioSessionEndInterruption = 0,
    kAudioSessionBeginInterruption = 1,
};

constexpr AudioSessionPropertyID kAudioSessionProperty_AudioCategory = AudioSessionFourCC("acat");
constexpr UInt32 kAudioSessionCategory_MediaPlayback = AudioSessionFourCC("medi");

constexpr OSStatus kAudioSessionNoError = 0;
constexpr OSStatus kAudioSessionNotInitialized = static_cast<OSStatus>(AudioSessionFourCC("!ini"));
constexpr OSStatus kAudioSessionAlreadyInitialized = static_cast<OSStatus>(AudioSessionFourCC("init"));
constexpr OSStatus kAudioSessionUnsupportedPropertyError = static_cast<OSStatus>(AudioSessionFourCC("pty?"));
constexpr OSStatus kAudioSessionBadPropertySizeError = static_cast<OSStatus>(AudioSessionFourCC("!siz"));

using AudioSessionInterruptionListener = void (*)(void* inClientData, UInt32 inInterruptionState);

// Null run loop and mode select the main run loop, on which the listener is
// called. A second call fails with kAudioSessionAlreadyInitialized.
OSStatus AudioSessionInitialize(void* inRunLoop, void* inRunLoopMode, AudioSessionInterruptionListener inInterruptionListener,
                                void* inClientData);
// Only the 4-byte audio category is known.
OSStatus AudioSessionSetProperty(AudioSessionPropertyID inID, UInt32 inDataSize, const void* inData);
OSStatus AudioSessionGetProperty(AudioSessionPropertyID inID, UInt32* ioDataSize, void* outData);
OSStatus AudioSessionSetActive(bool active);

// Test hooks.
bool AudioSessionIsActive();
// Calls the listener with the state, on the calling thread, which stands for
// the main run loop: call it on the main thread.
void AudioSessionFireInterruption(UInt32 inInterruptionState);
// Back to the initial state: not initialised, no listener, no category, inactive.
void AudioSessionReset();
