/*
 * Starts and stops the program around the run loop. Files named on the command line are copied
 * into the inbox, and each is announced as a file URL, the same way an opened file arrives. They
 * are handled once the loop runs.
 */
#include "app/Program.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "app/AndroidPlayer.h"
#include "app/Memory.h"
#include "app/Unit2.h"
#include "fmx/Forms.h"
#include "fmx/Platform.h"
#include "foundation/NSFileManager.h"
#include "media/avlib.h"
#include "player/AVPlayer.h"
#include "player/VideoMaterials.h"
#include "rtl/MainLoop.h"

namespace {

// Keeps letters, digits and "/.-_~+"; every other byte becomes an upper-case %XX, so a space
// becomes "%20".
std::string PercentEncode(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~' || c == '+')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// As the system hands a file to an app: a copy in the app's tmp/Inbox,
// announced by its file URL once the app runs.
void DeliverOpenedFile(const std::string& file)
{
    const size_t slash = file.find_last_of('/');
    const std::string inbox = NSInboxDirectory() + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    TFileStream source(file, fmOpenRead);
    TFileStream copy(inbox, fmCreate);
    copy.CopyFrom(source, 0);
    // DecodeOpenedURL strips this prefix and undoes the escapes, which gives back the inbox path.
    ApplicationEventService()->PostOpenURL("file:///private" + PercentEncode(inbox));
}

} // namespace

void ProgramInitialize()
{
    LimitFreedMemoryKept();
    // The units' start-ups, in their fixed order, before the program block.
    MainThreadInitialize();
    VideoMaterialsUnitStartUp();
    AVLibUnitStartUp();
    AVPlayerUnitStartUp();

    Application.Initialize();
    Application.CreateForm(Form1);
    Application.CreateForm(Form2);
}

void ProgramFinalize()
{
    AVPlayerUnitShutDown();
    AVLibUnitShutDown();
}

int ProgramStart(int argc, char** argv)
{
    ProgramInitialize();
    for (int i = 1; i < argc; i++) {
        try {
            // A file that fails to copy is reported and skipped, and the remaining files are still
            // delivered.
            DeliverOpenedFile(argv[i]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumevo: %s: %s\n", argv[i], e.what());
        }
    }
    Application.Run();
    ProgramFinalize();
    return 0;
}
