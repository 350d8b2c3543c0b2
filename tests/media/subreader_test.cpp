// The subtitle-file reader over one small file per format and detection
// rule, with the times it repairs and the entries it merges.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "lumevo_subreader.h"

namespace {

const std::string kDir = LUMEVO_SUBTITLE_DIR;

struct Entry {
    uint64_t start, end;
    std::vector<std::string> lines;
    int alignment = 0;
    bool operator==(const Entry& o) const
    {
        return start == o.start && end == o.end && lines == o.lines && alignment == o.alignment;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    os << "[" << e.start << ", " << e.end << "] a" << e.alignment;
    for (const auto& l : e.lines)
        os << " \"" << l << "\"";
    return os;
}

struct Read {
    bool ok = false;
    std::string format;
    int time_based = -1;
    std::vector<Entry> entries;
};

Read ReadFile(const std::string& path, float fps = 24.0f)
{
    Read r;
    SubFile* subs = sub_read(path.c_str(), fps);
    if (detected_format >= 0)
        r.format = subtitle_formats[detected_format].name;
    if (!subs)
        return r;
    r.ok = true;
    r.time_based = subs->time_based;
    EXPECT_EQ(std::string(subs->file_name), path);
    for (int i = 0; i < subs->count; i++) {
        const SubEntry& e = subs->entries[i];
        Entry out{e.start, e.end, {}, e.alignment};
        for (int l = 0; l < e.lines; l++)
            out.lines.emplace_back(e.text[l]);
        r.entries.push_back(out);
    }
    sub_free(&subs);
    EXPECT_EQ(subs, nullptr);
    return r;
}

std::string WriteTemp(const std::string& name, const std::string& content)
{
    // one name per process: tests run in parallel
    const std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

struct Case {
    const char* file;
    const char* format;
    int time_based;
    std::vector<Entry> entries;
};

// Expected entries after the time repair (and, for "ssa" and "jacosub", the
// merge), read at 24 frames per second.
const std::vector<Case> kCases = {
    // {%d}{%d}; a line without text is skipped; a missing end is cut at the next start
    {"microdvd.sub", "microdvd", 0,
     {{10, 20, {"Hello", "World"}}, {30, 99, {"Hi"}}, {100, 200, {"A", "B"}}}},
    // {%d}{}: the default duration of frame-based files at 24 fps is 144 frames
    {"microdvd-open.sub", "microdvd", 0, {{5, 149, {"Start"}}}},
    {"mpl2.txt", "mpl2", 1, {{100, 250, {"Hello", "World"}}, {300, 400, {"Second"}}}},
    {"subrip.sub", "subrip", 1, {{150, 300, {"Line1", "Line2", "Line3"}}, {400, 500, {"Only"}}}},
    // a short overlap is split; a long one ends the entry just before the next
    {"subviewer.srt", "subviewer", 1,
     {{100, 244, {"Hello", "world"}}, {245, 400, {"Next"}}, {500, 699, {"Overlap"}}, {700, 800, {"Inside"}}}},
    // a time line without text is passed over
    {"subviewer2.sub", "subviewer 2.0", 1, {{150, 399, {"First line", "second"}}, {400, 1000, {"Third"}}}},
    {"sami.smi", "sami", 1, {{100, 249, {"Hello", "World"}, 2}, {300, 900, {"Top"}, 8}}},
    // alignment tags at the end of a line, braces left open at its end
    {"sami-tags.smi", "sami", 1, {{100, 199, {"Hi there"}, 5}, {200, 20200, {"Next"}, 2}}},
    // the default resolution of 30, then "#T100"; a directive word gives the alignment
    {"jacosub.jss", "jacosub", 1,
     {{150, 200, {"Hi"}, 2}, {300, 450, {"Leftside", "Second word"}, 1}, {500, 600, {"Right"}, 3}}},
    // overlapping entries are merged, each keeping its screen line
    {"jacosub-frames.jss", "jacosub", 1,
     {{100, 149, {"One", " "}, 2}, {150, 200, {"One", "Two"}, 2}, {201, 300, {" ", "Two"}, 2}}},
    // a line at 0:00:00 and one whose text begins with "|" are skipped
    {"vplayer.txt", "vplayer", 1, {{100, 299, {"Hello", "World"}}, {300, 900, {"Third"}}}},
    {"vplayer-blank.txt", "vplayer", 1, {{500, 1100, {"Five"}}}},
    // an entry with a begin time only lasts 2 seconds
    {"realtext.rt", "rt", 1, {{100, 300, {"One", "two"}}, {500, 700, {"Five"}}}},
    // the post step removes the first of two adjacent override blocks
    {"marked.ssa", "ssa", 1, {{100, 200, {"Hello", "World"}}, {300, 400, {"{\\i1}Hi"}}}},
    {"overlap.ass", "ssa", 1,
     {{0, 199, {"First", " "}}, {200, 400, {"First", "Second"}}, {401, 600, {" ", "Second"}}}},
    {"pjs.pjs", "pjs", 1, {{100, 200, {"Hi"}}, {300, 400, {"There"}}}},
    {"mpsub-frames.sub", "mpsub", 0, {{10, 30, {"Frame text"}}, {35, 45, {"Second"}}}},
    {"mpsub-time.sub", "mpsub", 1, {{100, 300, {"One"}}, {350, 450, {"Two"}}}},
    // the last entry keeps end = start until the repair gives it 144 frames
    {"aqt.aqt", "aqt", 0, {{10, 49, {"First", "Line two"}}, {50, 194, {"Second"}}}},
    {"subrip09.txt", "subrip 0.9", 1, {{100, 399, {"Hello", "World"}}, {400, 599, {"Next"}}}},
};

TEST(SubRead, EachFormatAndDetectionRule)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const Read r = ReadFile(kDir + c.file);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.format, c.format);
        EXPECT_EQ(r.time_based, c.time_based);
        EXPECT_EQ(r.entries, c.entries);
    }
}

// The readers' state (MPsub position, SSA comma limit, SAMI position, JACOsub
// resolution, previous entries) never carries from one file into the next.
TEST(SubRead, FilesReadInSequenceReadAsAlone)
{
    std::vector<Read> alone;
    for (const Case& c : kCases)
        alone.push_back(ReadFile(kDir + c.file));
    for (int pass = 0; pass < 2; pass++)
        for (size_t i = 0; i < kCases.size(); i++) {
            SCOPED_TRACE(kCases[i].file);
            const Read again = ReadFile(kDir + kCases[i].file);
            EXPECT_EQ(again.entries, alone[i].entries);
        }
    // SAMI stops in the middle of a line; a second file starts at its own beginning.
    const std::string cut = WriteTemp("cut.smi", "<SAMI>\n<SYNC Start=1000><P>A\n<SYNC Start=2000><P>B\n");
    ReadFile(cut);
    EXPECT_EQ(ReadFile(kDir + "sami.smi").entries, alone[6].entries);
}

TEST(SubRead, FailuresGiveNone)
{
    EXPECT_EQ(sub_read(nullptr, 24), nullptr);
    const std::string late = [] {
        std::string s;
        for (int i = 0; i < 100; i++)
            s += "nothing here\n";
        return s + "{1}{2}Too late\n";
    }();
    const std::string nearly = [] {
        std::string s;
        for (int i = 0; i < 99; i++)
            s += "nothing here\n";
        return s + "{1}{2}Just in time\n";
    }();
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {kDir + "missing.sub", "no such file"},
        {kDir + "empty.txt", "empty"},
        {WriteTemp("late.txt", late), "no format in the first 100 lines"},
        {kDir + "microdvd-notext.sub", "a format but no entry"},
        {kDir + "pjs-bad.pjs", "pjs text without quotes"},
        // a word right after the times is a directive, so "Hi" alone lacks its text
        {kDir + "jacosub-bare.jss", "jacosub directive word without text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(ReadFile(c.path).ok);
    }
    EXPECT_TRUE(ReadFile(WriteTemp("nearly.txt", nearly)).ok);
}

TEST(SubRead, LongLineIsReadInPiecesOf999)
{
    const std::string text(1494, 'x');
    const Read r = ReadFile(WriteTemp("long.sub", "{1}{2}" + text + "\n{3}{4}B\n"));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].lines, std::vector<std::string>{std::string(993, 'x')});
    EXPECT_EQ(r.entries[1].lines, std::vector<std::string>{"B"});
}

TEST(SubRead, PreviousEntryLinksSurviveTheArrayGrowing)
{
    std::string aqt, srt09;
    for (int i = 0; i < 60; i++) {
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "[00:00:%02d]", i);
        aqt += "-->> " + std::to_string(i * 10) + "\nLine " + std::to_string(i) + "\n\n";
        srt09 += std::string(stamp) + "\nLine\n";
    }
    const Read a = ReadFile(WriteTemp("many.aqt", aqt));
    ASSERT_EQ(a.entries.size(), 60u);
    for (int i = 0; i < 59; i++)
        EXPECT_EQ(a.entries[i].end, a.entries[i + 1].start - 1) << i;
    const Read s = ReadFile(WriteTemp("many09.txt", srt09));
    ASSERT_EQ(s.entries.size(), 60u);
    for (int i = 0; i < 59; i++)
        EXPECT_EQ(s.entries[i].end, s.entries[i + 1].start - 1) << i;
}

TEST(SubRead, ExtremeNumbersStayDefined)
{
    // Every reader with arithmetic on the file's numbers, at the edges of int.
    const struct {
        const char* name;
        const char* text;
    } files[] = {
        {"big.srt", "99999999:99999999:99999999,99999 --> -99999999:2147483647:2147483647,2147483647\nX\n"},
        {"big.sub", "FORMAT=TIME\n\n3e38 3e38\nX\n\nnan inf\nY\n"},
        {"big.jss", "#S -2147483648:59:59.29\n#T4294967295\n4294967295:1:1.1 0:0:0.0 D X\n"},
        {"big.rt", "<Time Begin=\"2147483647:2147483647:2147483647.2147483647\" /><clear/>X\n"},
        {"big.pjs", "9223372036854775807,-9223372036854775807,\"X\"\n"},
        // directives shorter than the offset of their argument
        {"short.jss", "0:00:01.00 0:00:02.00 D X\n#TI\n#SH\n#T\n0:00:03.00 0:00:04.00 D \\\n"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        ReadFile(WriteTemp(f.name, f.text)); // under the sanitizers: no undefined behaviour
    }
}

TEST(SubRead, Recoding)
{
    SubReaderSettings saved = sub_reader_settings;
    sub_reader_settings.source_charset = "ISO-8859-1";
    const std::string latin = "{1}{2}caf\xe9\n";
    EXPECT_EQ(ReadFile(WriteTemp("latin.sub", latin)).entries[0].lines[0], "caf\xc3\xa9");
    // names that say UTF-8 are never recoded, whatever their case
    for (const char* name : {"latin.UTF8", "latin.utf-8", "latin.Utf"})
        EXPECT_EQ(ReadFile(WriteTemp(name, latin)).entries[0].lines[0], "caf\xe9") << name;
    sub_reader_settings.source_charset = "no-such-charset";
    EXPECT_EQ(ReadFile(WriteTemp("latin.sub", latin)).entries[0].lines[0], "caf\xe9");
    sub_reader_settings = saved;
    EXPECT_EQ(ReadFile(WriteTemp("latin.txt", latin)).entries[0].lines[0], "caf\xe9");
}

TEST(SubRead, SettingsChangeMergeAndScale)
{
    SubReaderSettings saved = sub_reader_settings;
    sub_reader_settings.overlap_mode = 0;
    EXPECT_EQ(ReadFile(kDir + "overlap.ass").entries,
              (std::vector<Entry>{{0, 199, {"First"}}, {200, 600, {"Second"}}}));
    sub_reader_settings.overlap_mode = 2;
    const std::vector<Entry> merged = ReadFile(kDir + "subviewer.srt").entries;
    ASSERT_EQ(merged.size(), 6u); // two blocks of two entries, each in three intervals
    sub_reader_settings.overlap_mode = 1;
    sub_reader_settings.no_text_processing = 1;
    EXPECT_EQ(ReadFile(kDir + "marked.ssa").entries[1].lines, std::vector<std::string>{"{\\b1}{\\i1}Hi"});
    sub_reader_settings = saved;
    sub_reader_settings.subtitle_fps = 12;
    // times scaled by 12/24, the last entry left as read
    EXPECT_EQ(ReadFile(kDir + "mpl2.txt", 24).entries,
              (std::vector<Entry>{{50, 125, {"Hello", "World"}}, {300, 400, {"Second"}}}));
    sub_reader_settings = saved;
}

// An ordinary ASS script has an event that spans it; merging must not cost
// the square of the entry count.
TEST(SubRead, MergingManyEntriesUnderOneSpanningEntryGrowsLinearly)
{
    std::string ass = "[Script Info]\n\n[Events]\n";
    const int n = 20000;
    auto time = [](int cs) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d.%02d", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
        return std::string(buf);
    };
    ass += "Dialogue: 0," + time(0) + "," + time(n * 100 + 100) + ",Default,,0,0,0,,Spanning\n";
    for (int i = 1; i < n; i++)
        ass += "Dialogue: 0," + time(i * 100) + "," + time(i * 100 + 50) + ",Default,,0,0,0,,Line " +
               std::to_string(i) + "\n";
    const std::string path = WriteTemp("spanning.ass", ass);

    // Read in a child so that its peak memory can be told apart.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SubFile* subs = sub_read(path.c_str(), 24);
        const bool ok = subs && subs->count == 2 * (n - 1) + 1 && subs->entries[1].lines == 2 &&
                        std::string(subs->entries[1].text[1]) == "Line 1";
        sub_free(&subs);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A slot map of every row would need some 3 GB here; the read needs tens of MB.
    EXPECT_LT(usage.ru_maxrss, 400L * 1024) << "peak KB";
}

std::string SsaTime(uint64_t cs)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d.%02d", int(cs / 360000), int(cs / 6000 % 60), int(cs / 100 % 60),
                  int(cs % 100));
    return buf;
}

// The merge as a map of screen slots: 2k + 1 rows of L slots for a block of
// k + 1 entries with L lines, every row filled anew in block order. Written
// plainly, at the square of the block's size, to check the reader's merge.
std::vector<Entry> MergeBySlotMap(const std::vector<Entry>& in)
{
    std::vector<Entry> out;
    const int n = static_cast<int>(in.size());
    for (int i = 0; i < n;) {
        uint64_t blockStart = in[i].start, blockEnd = in[i].end;
        int j = i + 1;
        while (j < n && in[j].start < blockEnd) {
            blockStart = std::min(blockStart, in[j].start);
            blockEnd = std::max(blockEnd, in[j].end);
            j++;
        }
        const std::vector<Entry> block(in.begin() + i, in.begin() + j);
        const int k = j - i - 1;
        int slots = 0;
        for (const Entry& e : block)
            slots += static_cast<int>(e.lines.size());
        std::vector<std::vector<int>> map(2 * k + 1, std::vector<int>(slots, -1));
        const size_t firstAdded = out.size();
        int top = 0, row = 0;
        bool merged = true;
        uint64_t iend = blockStart - 1;
        do {
            const uint64_t istart = iend + 1;
            iend = blockEnd;
            for (const Entry& e : block) {
                if (e.start - 1 > istart && e.start - 1 < iend)
                    iend = e.start - 1;
                else if (e.end > istart && e.end < iend)
                    iend = e.end;
            }
            std::vector<int>& cur = map[row];
            for (int b = 0; b <= k && top < 13; b++) {
                const Entry& e = block[b];
                if (!(e.start <= iend && e.end > istart))
                    continue;
                const int lines = static_cast<int>(e.lines.size());
                bool held = false;
                if (row > 0)
                    for (int s = 0; s < slots; s++)
                        if (map[row - 1][s] == b) {
                            cur[s] = b;
                            held = true;
                        }
                if (held)
                    continue;
                int best = slots + 1, r = 0, pos = -1, s = 0;
                for (; s < slots; s++) {
                    if (cur[s] < 0) {
                        r++;
                        continue;
                    }
                    if (r == lines) {
                        pos = s - r;
                        break;
                    }
                    if (r > lines && r < best) {
                        best = r;
                        pos = s - r;
                    }
                    r = 0;
                }
                if (s == slots && r >= lines && r < best)
                    pos = slots - r;
                if (pos < 0) {
                    top = 13;
                    break;
                }
                for (int t = pos; t < pos + lines; t++)
                    cur[t] = b;
            }
            while (top + 1 < slots && cur[top + 1] >= 0)
                top++;
            if (top >= 12) {
                for (size_t a = firstAdded; a < out.size(); a++)
                    out[a].lines.clear();
                out.insert(out.end(), block.begin(), block.end());
                merged = false;
                break;
            }
            Entry added{istart, iend, {}, block[0].alignment};
            for (int s = 0; s < std::min(slots, 12) && added.lines.size() < 12;) {
                if (cur[s] < 0) {
                    added.lines.push_back(" ");
                    s++;
                } else {
                    const Entry& e = block[cur[s]];
                    for (const std::string& line : e.lines)
                        if (added.lines.size() < 12)
                            added.lines.push_back(line);
                    s += static_cast<int>(e.lines.size());
                }
            }
            out.push_back(added);
            row++;
        } while (iend < blockEnd);
        if (merged)
            for (size_t a = firstAdded; a < out.size(); a++)
                out[a].lines.resize(std::min<size_t>(top + 1, out[a].lines.size()));
        i = j;
    }
    return out;
}

// Random "ssa" scripts of a few overlapping events, in no particular order.
TEST(SubRead, MergeGivesTheSlotMapsLinesOnRandomFiles)
{
    std::mt19937 random(23);
    int differing = 0, merged = 0;
    for (int file = 0; file < 1500; file++) {
        const int count = 2 + static_cast<int>(random() % 7);
        std::vector<Entry> events;
        std::string ass = "[Script Info]\n\n[Events]\n";
        for (int e = 0; e < count; e++) {
            Entry event;
            event.start = random() % 60;
            event.end = random() % 8 == 0 ? event.start : event.start + 1 + random() % 40;
            const int lines = 1 + static_cast<int>(random() % 3);
            std::string text;
            for (int l = 0; l < lines; l++) {
                event.lines.push_back("E" + std::to_string(e) + "." + std::to_string(l));
                text += (l ? "\\N" : "") + event.lines.back();
            }
            ass += "Dialogue: 0," + SsaTime(event.start) + "," + SsaTime(event.end) + ",Default,,0,0,0,," + text + "\n";
            // The repair before the merge gives an entry without a length 6 seconds.
            if (event.end <= event.start)
                event.end = event.start + 600;
            events.push_back(event);
        }
        const std::vector<Entry> expected = MergeBySlotMap(events);
        const Read r = ReadFile(WriteTemp("random.ass", ass));
        ASSERT_TRUE(r.ok) << ass;
        merged += expected.size() != events.size();
        if (r.entries != expected && differing++ < 3) {
            ADD_FAILURE() << ass;
            for (size_t e = 0; e < std::max(r.entries.size(), expected.size()); e++)
                std::cerr << "  read " << (e < r.entries.size() ? ::testing::PrintToString(r.entries[e]) : "-")
                          << "  map " << (e < expected.size() ? ::testing::PrintToString(expected[e]) : "-") << "\n";
        }
    }
    EXPECT_EQ(differing, 0) << "files whose merge differs from the slot map";
    EXPECT_GT(merged, 1000) << "most files have a block to merge";
}

// A merge that runs out of memory gives none and keeps nothing of the read.
TEST(SubRead, AMergeOutOfMemoryReleasesTheEntries)
{
    // 100 events of one long line, each overlapping the next: the read's
    // array stays below the limit, the merged list of 199 entries does not.
    std::string ass = "[Script Info]\n\n[Events]\n";
    for (int i = 0; i < 100; i++)
        ass += "Dialogue: 0," + SsaTime(i * 10) + "," + SsaTime(i * 10 + 15) + ",Default,,0,0,0,," +
               std::string(300, static_cast<char>('a' + i % 26)) + "\n";
    const std::string path = WriteTemp("oom.ass", ass);
    ASSERT_TRUE(ReadFile(path).ok);

    // In a child: the allocation limit is the process's.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        av_max_alloc(20000);
        bool none = true;
        SubFile* subs = sub_read(path.c_str(), 24); // the reader's own first allocations
        none = none && !subs;
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 20; i++) {
            subs = sub_read(path.c_str(), 24);
            none = none && !subs;
        }
        const size_t after = mallinfo2().uordblks;
        // Each lost read would keep its 100 lines of 300 bytes.
        _exit(!none ? 2 : after > before + 100 * 1024 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the read gives none";
    EXPECT_NE(WEXITSTATUS(status), 3) << "what the read had was released";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
