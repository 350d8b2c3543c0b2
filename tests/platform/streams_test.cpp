/*
 * Exercises the stream classes against a temporary directory: file streams in several open modes,
 * open failures and their messages, memory streams that grow, shrink and persist to disk, CopyFrom
 * between streams, and a memory-stream subclass that reports no size. The Streams fixture makes a
 * fresh directory before each test and removes it afterwards, and every file path is built by
 * Path, so no file outlives a test. ReadAll rewinds the stream and reads exactly Size bytes, so it
 * relies on Size being accurate and leaves the position at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "rtl/Streams.h"

namespace {

class Streams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the six trailing X characters in place, so the pattern must be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/lumevo-streams-XXXXXX";
        // If no directory can be made, the fatal assertion ends SetUp and the test body does not
        // run.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FDir = pattern;
    }
    // remove_all deletes the directory together with every file a test wrote into it.
    void TearDown() override { std::filesystem::remove_all(FDir); }
    std::string Path(const std::string& name) const { return FDir + "/" + name; }

    static std::string ReadAll(TStream& stream)
    {
        // The string is sized from Size, and ReadBuffer is asked for all of it, so a short stream
        // would throw EReadError instead of returning partial text.
        std::string text(static_cast<size_t>(stream.Size()), '\0');
        stream.SetPosition(0);
        stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
        return text;
    }

    std::string FDir;
};

} // namespace

TEST_F(Streams, FileStreamReadsWritesAndSeeks)
{
    {
        // The inner scope closes this handle before the same file is opened again below.
        TFileStream file(Path("a.bin"), fmCreate);
        file.WriteBuffer("hello world", 11);
        EXPECT_EQ(file.Size(), 11);
        // Seeking -5 from the end of 11 bytes lands on offset 6, where "world" begins.
        EXPECT_EQ(file.Seek(-5, soEnd), 6);
        // The sixth byte stays zero, so EXPECT_STREQ sees a terminated string after a five-byte
        // read.
        char word[6] = {};
        EXPECT_EQ(file.Read(word, 5), 5);
        EXPECT_STREQ(word, "world");
        EXPECT_EQ(file.Position(), 11);
        // At the end of the file, Read returns 0 and does not throw.
        EXPECT_EQ(file.Read(word, 5), 0);
        // Truncating to 5 leaves "hello", and the position, which was 11, is clamped to the new
        // end.
        file.SetSize(5);
        EXPECT_EQ(file.Size(), 5);
        EXPECT_EQ(file.Position(), 5);
    }
    TFileStream file(Path("a.bin"), fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(ReadAll(file), "hello");
    // A write through a read-only handle reports 0 bytes written and does not throw.
    EXPECT_EQ(file.Write("x", 1), 0) << "opened for reading";
    {
        // A read that fails is not the end of the file.
        TFileStream writeOnly(Path("a.bin"), fmOpenWrite);
        char byte;
        try {
            // The descriptor is not readable, so the read fails with EBADF; unlike reaching the
            // end, this throws EReadError with "Stream read error. " followed by the system's text
            // for the error.
            writeOnly.Read(&byte, 1);
            ADD_FAILURE() << "a failed read returned";
        } catch (const EReadError& e) {
            EXPECT_STREQ(e.what(), (std::string("Stream read error. ") + std::strerror(EBADF)).c_str());
        }
    }
    // The read handle opened earlier is still usable after the write-only handle has closed.
    file.SetPosition(1);
    char c = 0;
    EXPECT_EQ(file.Read(&c, 1), 1);
    EXPECT_EQ(c, 'e');

    TFileStream rw(Path("a.bin"), fmOpenReadWrite | fmShareDenyWrite);
    // Seeking to the end appends the byte, and ReadAll then rewinds and sees all six.
    rw.Seek(0, soEnd);
    rw.WriteBuffer("!", 1);
    EXPECT_EQ(ReadAll(rw), "hello!");
}

TEST_F(Streams, OpenFailuresNameTheFileAndTheReason)
{
    // create selects the expected exception type, EFCreateError or EFOpenError, and message holds
    // the exact text, in the form "Cannot open file \"path\". reason".
    struct Case {
        std::string path;
        uint16_t mode;
        std::string message;
        bool create;
    };
    const Case cases[] = {
        {Path("missing.mp4"), fmOpenRead, "Cannot open file \"" + Path("missing.mp4") + "\". No such file or directory", false},
        {FDir, fmOpenRead, "Cannot open file \"" + FDir + "\". Is a directory", false},
        {Path("no/dir.bin"), fmCreate, "Cannot create file \"" + Path("no/dir.bin") + "\". No such file or directory", true},
    };
    for (const auto& c : cases) {
        try {
            // A file that opens fails the case, and an exception of any other type escapes the
            // loop and fails the test.
            TFileStream file(c.path, c.mode);
            ADD_FAILURE() << c.path << " opened";
        } catch (const EFCreateError& e) {
            EXPECT_TRUE(c.create);
            EXPECT_EQ(e.Message(), c.message);
        } catch (const EFOpenError& e) {
            EXPECT_FALSE(c.create);
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST_F(Streams, MemoryStreamGrowsSeeksAndPersists)
{
    TMemoryStream memory;
    EXPECT_EQ(memory.Write("abc", 3), 3);
    // Seeking past the 3-byte end is allowed; the write at offset 5 grows the size to 6 and fills
    // offsets 3 and 4 with zeros.
    EXPECT_EQ(memory.Seek(5, soBeginning), 5);
    memory.WriteBuffer("Z", 1);
    ASSERT_EQ(memory.Size(), 6);
    EXPECT_EQ(std::memcmp(memory.Memory(), "abc\0\0Z", 6), 0) << "a gap reads as zeros";

    memory.SetPosition(1);
    char two[2];
    EXPECT_EQ(memory.Read(two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "bc");
    // Reading two bytes from 1 left the position at 3, and -1 from there gives 2.
    EXPECT_EQ(memory.Seek(-1, soCurrent), 2);
    memory.SetPosition(10);
    // Past the end, Read returns 0, while ReadBuffer treats the same shortfall as an error.
    EXPECT_EQ(memory.Read(two, 2), 0);
    EXPECT_THROW(memory.ReadBuffer(two, 2), EReadError);

    // Shrinking to 2 clamps the position from 10 to 2; growing back to 4 zero-fills offsets 2 and
    // 3 and does not bring back "c".
    memory.SetSize(2);
    EXPECT_EQ(memory.Position(), 2);
    memory.SetSize(4);
    EXPECT_EQ(std::memcmp(memory.Memory(), "ab\0\0", 4), 0);

    memory.SaveToFile(Path("m.bin"));
    TMemoryStream loaded;
    // LoadFromFile leaves the position at 0, and a missing file throws EFOpenError.
    loaded.LoadFromFile(Path("m.bin"));
    EXPECT_EQ(loaded.Size(), 4);
    EXPECT_EQ(loaded.Position(), 0);
    EXPECT_EQ(std::memcmp(loaded.Memory(), "ab\0\0", 4), 0);
    EXPECT_THROW(loaded.LoadFromFile(Path("none")), EFOpenError);

    loaded.Clear();
    EXPECT_EQ(loaded.Size(), 0);
    EXPECT_EQ(loaded.Position(), 0);
}

TEST_F(Streams, CopyFromCopiesAPartOrAll)
{
    TMemoryStream source;
    // The single '!' at offset 123456 lets the partial copy below be checked at an exact offset.
    std::string big(200000, 'q');
    big[123456] = '!';
    source.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));

    TFileStream file(Path("copy.bin"), fmCreate);
    // A count of 0 copies the whole source from offset 0, even though WriteBuffer left the source
    // positioned at its end.
    EXPECT_EQ(file.CopyFrom(source, 0), static_cast<int64_t>(big.size())) << "0 copies all from the start";
    EXPECT_EQ(ReadAll(file), big);

    TMemoryStream part;
    source.SetPosition(123450);
    // Starting from 123450, ten bytes cover offsets 123450 to 123459, so the marker is the seventh
    // byte: "qqqqqq!qqq".
    EXPECT_EQ(part.CopyFrom(source, 10), 10);
    EXPECT_EQ(std::string(static_cast<const char*>(part.Memory()), 10), "qqqqqq!qqq");
    source.SetPosition(source.Size() - 2);
    // Only 2 bytes remain before the end, so asking for 10 throws EReadError.
    EXPECT_THROW(part.CopyFrom(source, 10), EReadError);
}

namespace {

// A producer-fed stream hides its size, as one whose end is not known yet.
class TSizeHidingStream : public TMemoryStream {
public:
    // -1 from Size and from an end-relative Seek stand for a length that is not known yet.
    int64_t Size() override { return -1; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        return origin == soEnd ? -1 : TMemoryStream::Seek(offset, origin);
    }
};

} // namespace

// Reads and writes go through the buffer's real contents and not through Size, so overwriting two
// bytes in the middle keeps all ten.
TEST(MemoryStreamSubclass, ReadAndWriteUseTheRealContentsWhateverSizeReports)
{
    TSizeHidingStream stream;
    stream.WriteBuffer("0123456789", 10);
    stream.SetPosition(2);
    stream.WriteBuffer("ab", 2);
    stream.SetPosition(0);
    char all[10];
    EXPECT_EQ(stream.Read(all, 10), 10);
    EXPECT_EQ(std::string(all, 10), "01ab456789");
    EXPECT_EQ(stream.Seek(0, soEnd), -1);
}
