// Start-up in the program's order: platform, then the media unit, then the
// one-time FFmpeg set-up, then the test-only records.
#include <gtest/gtest.h>

#include "media/avlib.h"
#include "tests/media/test_records.h"
#include "tests/support/MediaUnits.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const MediaUnits units;
    AVLibInitialize();
    lumevo_register_test_records();
    return RUN_ALL_TESTS();
}
