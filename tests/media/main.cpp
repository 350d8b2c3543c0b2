// Start-up in the program's order: platform, then the media unit, then the
// one-time FFmpeg set-up, then the test-only records.
#include <gtest/gtest.h>

#include "media/avlib.h"
#include "rtl/MainLoop.h"
#include "tests/media/test_records.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    MainThreadInitialize();
    AVLibUnitStartUp();
    AVLibInitialize();
    lumevo_register_test_records();
    const int result = RUN_ALL_TESTS();
    AVLibUnitShutDown();
    return result;
}
