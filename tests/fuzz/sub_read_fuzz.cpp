// Arbitrary text files read by the subtitle-file reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "lumevo_subreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/lumevo-sub-read-fuzz-" + std::to_string(getpid()) + ".sub";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    SubFile* subs = sub_read(path.c_str(), 24.0f);
    if (subs) {
        // every entry is whole: its text lines exist and end
        for (int i = 0; i < subs->count; i++)
            for (int l = 0; l < subs->entries[i].lines; l++)
                (void)std::string(subs->entries[i].text[l]).size();
    }
    sub_free(&subs);
    return 0;
}
