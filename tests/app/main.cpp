// The app's screens, driven headless: a home folder of the test's own, SDL's
// offscreen video and dummy audio, the program's start-up order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/AndroidPlayer.h"
#include "app/Program.h"
#include "fmx/Forms.h"
#include "foundation/NSFileManager.h"
#include "rtl/MainLoop.h"

int main(int argc, char** argv)
{
    const std::string home = "/tmp/lumevo-app-test-" + std::to_string(getpid());
    std::filesystem::remove_all(home);
    SetApplicationHome(home);
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ::testing::InitGoogleTest(&argc, argv);

    ProgramInitialize();
    Application.CreateWindow();
    Form1->Show();
    const int result = RUN_ALL_TESTS();
    Application.Reset();
    ProgramFinalize();
    std::filesystem::remove_all(home);
    return result;
}
