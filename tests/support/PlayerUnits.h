// The program's start-up of a test program with the engine: the platform's
// main thread, the GPU materials, the media unit, the engine unit; the engine
// unit shuts down first, then the media unit.
#pragma once

#include "player/AVPlayer.h"
#include "player/VideoMaterials.h"
#include "tests/support/MediaUnits.h"

class PlayerUnits : public MediaUnits {
public:
    PlayerUnits() : MediaUnits(VideoMaterialsUnitStartUp) { AVPlayerUnitStartUp(); }
    ~PlayerUnits() { AVPlayerUnitShutDown(); }
};
