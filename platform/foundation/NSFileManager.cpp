/*
 * Wraps std::filesystem for the file manager and derives the app's folders from one home path.
 * Most calls pass an error_code, so failures become false or empty results. Exception is thrown
 * only when a folder cannot be made or no home can be found. The folder helpers create their
 * folder under the home before they return it.
 */
#include "foundation/NSFileManager.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "rtl/SysUtils.h"

namespace fs = std::filesystem;

namespace {

std::mutex gHomeLock;
std::string gHome;

std::string EnsureFolder(const fs::path& path)
{
    std::error_code ec;
    // An error only counts when the folder still does not exist afterwards.
    fs::create_directories(path, ec);
    if (ec && !fs::is_directory(path))
        throw Exception("The folder " + path.string() + " could not be created: " + ec.message());
    return path.string();
}

} // namespace

NSFileManager& NSFileManager::defaultManager()
{
    static NSFileManager manager;
    return manager;
}

std::vector<std::string> NSFileManager::contentsOfDirectoryAtPath(const std::string& path) const
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(path, ec), end;
    // A failure on opening or on any step ends the listing, and the names read so far are
    // returned.
    for (; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

bool NSFileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return false;
    if (isDirectory)
        *isDirectory = fs::is_directory(status);
    return true;
}

bool NSFileManager::moveItemAtPath(const std::string& srcPath, const std::string& dstPath, std::string* error) const
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::error_code ec;
    // symlink_status is used, so a dangling link at either path still counts as existing: it is
    // moved, or it blocks the move.
    if (!fs::exists(fs::symlink_status(srcPath, ec)))
        return fail(srcPath + " does not exist");
    if (fs::exists(fs::symlink_status(dstPath, ec)))
        return fail(dstPath + " already exists");
    fs::rename(srcPath, dstPath, ec);
    if (!ec)
        return true;
    // Only a move between file systems falls back to a copy; copy_symlinks keeps links as links.
    if (ec != std::errc::cross_device_link)
        return fail(ec.message());
    fs::copy(srcPath, dstPath, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        // A partial copy is removed, and the source is deleted only after the whole copy
        // succeeded.
        fs::remove_all(dstPath);
        return fail(ec.message());
    }
    fs::remove_all(srcPath, ec);
    return ec ? fail(ec.message()) : true;
}

bool NSFileManager::removeItemAtPath(const std::string& path, std::string* error) const
{
    std::error_code ec;
    // remove_all returns how many entries it deleted, so 0 without an error means the path was
    // absent.
    if (fs::remove_all(path, ec) == 0 || ec) {
        if (error)
            *error = ec ? ec.message() : path + " does not exist";
        return false;
    }
    return true;
}

std::string ApplicationHome()
{
    {
        std::lock_guard lock(gHomeLock);
        // The override wins; the environment is read on every call, never cached.
        if (!gHome.empty())
            return gHome;
    }
    if (const char* home = std::getenv("LUMEVO_HOME"); home && *home)
        return home;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return (fs::path(data) / "Lumevo").string();
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw Exception("No home folder: set HOME or LUMEVO_HOME");
    return (fs::path(home) / ".local/share/Lumevo").string();
}

void SetApplicationHome(const std::string& path)
{
    std::lock_guard lock(gHomeLock);
    gHome = path;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask, bool)
{
    if (directory != NSDocumentDirectory)
        return {};
    return {EnsureFolder(fs::path(ApplicationHome()) / "Documents")};
}

std::string NSTemporaryDirectory() { return EnsureFolder(fs::path(ApplicationHome()) / "tmp") + "/"; }

std::string NSInboxDirectory() { return EnsureFolder(fs::path(ApplicationHome()) / "tmp" / "Inbox"); }
