// The file manager and the app's own folders. The home folder holds
// Documents (the media library) and tmp/Inbox (files opened in the app from
// other programs). It is LUMEVO_HOME when set, else $XDG_DATA_HOME/Lumevo,
// else ~/.local/share/Lumevo; SetApplicationHome overrides all of them.
#pragma once

#include <string>
#include <vector>

class NSFileManager {
public:
    static NSFileManager& defaultManager();

    // The names of the folder's entries, without "." and "..", in the order
    // the file system gives them; empty when the folder cannot be read.
    std::vector<std::string> contentsOfDirectoryAtPath(const std::string& path) const;
    // Whether path exists (links followed); isDirectory, when given, is set
    // only for an existing path.
    bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
    // A rename, or a copy and a delete across file systems; fails when
    // dstPath exists. error, when given, gets the reason of a failure.
    bool moveItemAtPath(const std::string& srcPath, const std::string& dstPath, std::string* error = nullptr) const;
    // A file, or a folder with everything in it.
    bool removeItemAtPath(const std::string& path, std::string* error = nullptr) const;
};

enum NSSearchPathDirectory { NSDocumentDirectory = 9 };
enum NSSearchPathDomainMask { NSUserDomainMask = 1 };

// The Documents folder (created when missing), without a trailing "/".
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domainMask, bool expandTilde);
// The app's tmp folder, with a trailing "/", and its Inbox, without; both
// created when missing.
std::string NSTemporaryDirectory();
std::string NSInboxDirectory();

// The home folder in use, and the override (empty: back to the environment).
std::string ApplicationHome();
void SetApplicationHome(const std::string& path);
