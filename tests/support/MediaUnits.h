// The units a test program starts before its first test and shuts down after
// its last, in the program's order, for as long as the object lives: one in
// each program's main. MediaUnits is the media layer's part, for programs
// without the engine; PlayerUnits (PlayerUnits.h) adds the engine's.
#pragma once

#include "media/avlib.h"
#include "rtl/MainLoop.h"

class MediaUnits {
public:
    MediaUnits() : MediaUnits(nullptr) {}
    ~MediaUnits() { AVLibUnitShutDown(); }
    MediaUnits(const MediaUnits&) = delete;
    MediaUnits& operator=(const MediaUnits&) = delete;

protected:
    // beforeMedia: a unit the program starts between the platform and the media unit.
    explicit MediaUnits(void (*beforeMedia)())
    {
        MainThreadInitialize();
        if (beforeMedia)
            beforeMedia();
        AVLibUnitStartUp();
    }
};
