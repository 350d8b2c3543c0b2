/*
 * Runs all tests with the test runner's thread registered as the main thread.
 */
#include <gtest/gtest.h>

#include "rtl/MainLoop.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    MainThreadInitialize();
    return RUN_ALL_TESTS();
}
