// The units up in the program's order for the whole run: platform, media unit, engine unit.
#include <gtest/gtest.h>

#include "tests/support/PlayerUnits.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const PlayerUnits units;
    return RUN_ALL_TESTS();
}
