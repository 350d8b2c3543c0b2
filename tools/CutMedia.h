// Test inputs cut short, made from the generated clips.
//
// Header-only and free of FFmpeg.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

// Writes the first size bytes of from (all of it when shorter) to to.
inline void CutFile(const std::string& from, size_t size, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    std::ofstream(to, std::ios::binary).write(bytes.data(), in.gcount());
}

// Writes a Matroska clip cut after its first cluster's id and size: it opens,
// with all its tracks, and holds no frame. False when from has no cluster.
inline bool CutMatroskaBeforeFirstFrame(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t cluster = bytes.find("\x1F\x43\xB6\x75");
    if (cluster == std::string::npos)
        return false;
    CutFile(from, cluster + 12, to);
    return true;
}
