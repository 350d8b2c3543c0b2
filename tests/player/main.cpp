// Start-up in the program's order: platform, media unit, engine unit.
#include <gtest/gtest.h>

#include "media/avlib.h"
#include "player/AVPlayer.h"
#include "player/VideoMaterials.h"
#include "rtl/MainLoop.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    MainThreadInitialize();
    VideoMaterialsUnitStartUp();
    AVLibUnitStartUp();
    AVPlayerUnitStartUp();
    const int result = RUN_ALL_TESTS();
    AVPlayerUnitShutDown();
    AVLibUnitShutDown();
    return result;
}
