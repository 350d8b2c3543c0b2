/*
 * Tests the file manager and the app folder functions against a private home folder. The fixture
 * makes a per-process home under the test temp folder, wipes any leftovers first and points the
 * application home at it; teardown clears that setting and deletes the folder. Each test reaches
 * the manager through the shared default instance held in Fm.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/NSFileManager.h"

namespace fs = std::filesystem;

namespace {

class FileManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps runs that happen at the same time from sharing one home.
        Home = fs::path(::testing::TempDir()) / ("lumevo-home-" + std::to_string(::getpid()));
        fs::remove_all(Home);
        SetApplicationHome(Home.string());
    }
    void TearDown() override
    {
        // Cleared before the folder is deleted, so that no later test resolves paths into it.
        SetApplicationHome("");
        fs::remove_all(Home);
    }
    static void Touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p) << content; }

    fs::path Home;
    NSFileManager& Fm = NSFileManager::defaultManager();
};

TEST_F(FileManager, FoldersOfTheAppAreMadeWhenMissing)
{
    const auto docs = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
    ASSERT_EQ(docs.size(), 1u);
    // Asking for the documents folder creates it under the home.
    EXPECT_EQ(docs[0], (Home / "Documents").string());
    EXPECT_TRUE(fs::is_directory(docs[0]));
    // The inbox lies under tmp in the home and is also made on request.
    EXPECT_EQ(NSInboxDirectory(), (Home / "tmp/Inbox").string());
    EXPECT_TRUE(fs::is_directory(Home / "tmp/Inbox"));
    EXPECT_NE(NSInboxDirectory().find("/tmp/"), std::string::npos) << "imports are recognised by it";
    EXPECT_EQ(NSTemporaryDirectory().back(), '/');

    // Once the home is cleared, ApplicationHome falls back to the LUMEVO_HOME environment
    // variable.
    SetApplicationHome("");
    ::setenv("LUMEVO_HOME", (Home / "env").c_str(), 1);
    EXPECT_EQ(ApplicationHome(), (Home / "env").string());
    ::unsetenv("LUMEVO_HOME");
}

TEST_F(FileManager, ListsEntriesAndTellsFilesFromFolders)
{
    const fs::path dir = Home / "Documents";
    fs::create_directories(dir / "clips");
    Touch(dir / "a.mp4");
    Touch(dir / "My Film .mp4");
    fs::create_symlink(dir / "clips", dir / "link");
    auto names = Fm.contentsOfDirectoryAtPath(dir.string());
    std::sort(names.begin(), names.end());
    // Names only, not paths; byte order puts "My Film .mp4" first because 'M' sorts below 'a', and
    // the symlink is listed as an entry of its own.
    EXPECT_EQ(names, (std::vector<std::string>{"My Film .mp4", "a.mp4", "clips", "link"}));
    EXPECT_TRUE(Fm.contentsOfDirectoryAtPath((dir / "none").string()).empty());
    // A missing folder and a plain file both list as empty instead of failing.
    EXPECT_TRUE(Fm.contentsOfDirectoryAtPath((dir / "a.mp4").string()).empty());

    struct Case {
        std::string Name;
        bool Exists, IsDir;
    };
    // The link to a folder counts as a folder, so the check follows links; a missing path leaves
    // isDir false.
    for (const Case& c : {Case{"a.mp4", true, false}, Case{"clips", true, true}, Case{"link", true, true},
                          Case{"none", false, false}}) {
        bool isDir = false;
        EXPECT_EQ(Fm.fileExistsAtPath((dir / c.Name).string(), &isDir), c.Exists) << c.Name;
        EXPECT_EQ(isDir, c.IsDir) << c.Name;
    }
}

TEST_F(FileManager, MovesAndRemoves)
{
    const fs::path inbox = NSInboxDirectory();
    const fs::path docs = Home / "Documents";
    fs::create_directories(docs);
    Touch(inbox / "My Film.mp4", "new");
    Touch(docs / "old.mp4", "old");
    std::string error;
    // Moving onto an existing file fails, leaves both files in place and writes a reason into
    // error.
    EXPECT_FALSE(Fm.moveItemAtPath((inbox / "My Film.mp4").string(), (docs / "old.mp4").string(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(Fm.moveItemAtPath((inbox / "My Film.mp4").string(), (docs / "My Film.mp4").string()));
    EXPECT_FALSE(fs::exists(inbox / "My Film.mp4"));
    std::string content;
    std::ifstream(docs / "My Film.mp4") >> content;
    EXPECT_EQ(content, "new");
    // A missing source fails too.
    EXPECT_FALSE(Fm.moveItemAtPath((inbox / "gone").string(), (docs / "gone").string()));

    EXPECT_TRUE(Fm.removeItemAtPath((docs / "old.mp4").string()));
    EXPECT_FALSE(fs::exists(docs / "old.mp4"));
    // The second removal of the same file fails.
    EXPECT_FALSE(Fm.removeItemAtPath((docs / "old.mp4").string(), &error));
    fs::create_directories(docs / "clips/inner");
    // A folder goes together with everything inside it.
    EXPECT_TRUE(Fm.removeItemAtPath((docs / "clips").string()));
    EXPECT_FALSE(fs::exists(docs / "clips"));
}

} // namespace
