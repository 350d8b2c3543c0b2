// The program as it starts from the command line, in a process of its own:
// its run loop frees the forms when it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AndroidPlayer.h"
#include "app/Program.h"
#include "app/Unit2.h"
#include "fmx/Window.h"
#include "foundation/NSFileManager.h"
#include "rtl/MainLoop.h"
#include "rtl/Timer.h"
#include "tests/app/ViewPicture.h"

namespace fs = std::filesystem;

namespace {

// Compile-time media directory; the probe also writes its screenshot here.
const std::string kMedia = LUMEVO_TEST_MEDIA_DIR;

TEST(Startup, AFileNamedOnTheCommandLinePlaysInFrontOfTheFileList)
{
    // The process id keeps each run's home apart, and clearing it first stops an earlier run's
    // Documents from showing in the file list.
    const std::string home = "/tmp/lumevo-startup-test-" + std::to_string(getpid());
    fs::remove_all(home);
    SetApplicationHome(home);
    // An overwrite flag of 0 leaves any driver already set in the environment in place.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    MainThreadInitialize();

    // Looks at the running app from its own loop, then closes it as the user would.
    bool playing = false, inFront = false;
    int shown = -1;
    std::vector<std::string> listed;
    // After ten seconds the probe records whatever state it finds and closes the app, so a failed
    // start fails the checks below instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    TTimer probe;
    probe.SetInterval(20);
    probe.OnTimer = [&](TObject*) {
        const bool ready = Form2->Visible() && ShownNumber(*Form2->avw1) >= 3;
        if (!ready && std::chrono::steady_clock::now() < deadline)
            return;
        // Disabled first so the capture and close run only once.
        probe.SetEnabled(false);
        // The state is read here, inside the loop, because the forms are freed when the run loop
        // ends.
        playing = Form2->plyMovie->Playing();
        inFront = Application.ActiveForm() == Form2;
        shown = ShownNumber(*Form2->avw1);
        listed = Form1->lbFiles->Items();
        Application.Window()->SaveWindowPNG(kMedia + "/app-startup.png");
        Application.MainForm()->Close();
    };

    std::string program = "lumevo", clip = kMedia + "/clip-long.mp4";
    // Gives a null-terminated argv with argc 2, built from mutable strings.
    char* argv[] = {program.data(), clip.data(), nullptr};
    EXPECT_EQ(ProgramStart(2, argv), 0);

    EXPECT_TRUE(playing);
    EXPECT_TRUE(inFront) << "the player screen, not the file list";
    EXPECT_GE(shown, 3) << "pictures on screen";
    EXPECT_EQ(listed, std::vector<std::string>{"clip-long.mp4"}) << "imported into Documents";
    EXPECT_TRUE(fs::exists(home + "/Documents/clip-long.mp4"));
    EXPECT_TRUE(fs::is_empty(NSInboxDirectory()));
    fs::remove_all(home);
}

} // namespace
