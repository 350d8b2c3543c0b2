// The audio tests play through SDL's disk driver, whose file they read back.
// The device is one per process, hence a program of their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/PlayerUnits.h"

int main(int argc, char** argv)
{
    const std::string output = "/tmp/lumevo-audio-" + std::to_string(getpid()) + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 0);

    ::testing::InitGoogleTest(&argc, argv);
    int result;
    {
        // The engine's shut-down closes the sound device; its file goes after.
        const PlayerUnits units;
        result = RUN_ALL_TESTS();
    }
    std::remove(output.c_str());
    return result;
}
