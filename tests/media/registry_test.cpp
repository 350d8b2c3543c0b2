/*
 * Checks how records added at start-up join FFmpeg's codec, demuxer, muxer and protocol chains.
 * Added codecs and the added input format are expected at the tail in registration order, and a
 * built-in of the same name or id is found first. The deprecated linked walks (av_codec_next,
 * av_iformat_next, av_oformat_next) must visit the same sequence as the iterate calls. One test
 * finalizes, initializes twice and registers everything again, then walks each chain with a repeat
 * guard to show nothing moved or was linked twice. The last test opens the added protocol through
 * avio and checks that listing and whitelisting still hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/BitmapCap.h"
#include "media/BufferProtocol.h"
#include "media/IOSDec.h"
#include "media/StreamProtocolRecord.h"
#include "media/avlib.h"
#include "tests/media/test_records.h"
#include "tests/media/url_harness.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Collects demuxer names in av_demuxer_iterate order. The cursor starts null and the loop stops at
// the first null record.
std::vector<std::string> DemuxerNames()
{
    std::vector<std::string> names;
    void* cursor = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&cursor))
        names.emplace_back(f->name);
    return names;
}

TEST(Registry, AddedCodecsAreFoundAfterBuiltIns)
{
    EXPECT_EQ(avcodec_find_decoder_by_name("lumevo_test"), &lumevo_test_decoder);
    EXPECT_EQ(avcodec_find_decoder_by_name("lumevo_test_experimental"), &lumevo_test_experimental_decoder);
    // The first match of the id is experimental, so the second one wins.
    EXPECT_EQ(avcodec_find_decoder(AV_CODEC_ID_BIN_DATA), &lumevo_test_decoder);
    // A null name finds nothing rather than matching some record.
    EXPECT_EQ(avcodec_find_decoder_by_name(nullptr), nullptr);
    // The added record is a decoder only, so an encoder lookup by the same name returns null.
    EXPECT_EQ(avcodec_find_encoder_by_name("lumevo_test"), nullptr);
}

TEST(Registry, BuiltInOfSameNameOrIdWins)
{
    const AVCodec* byName = avcodec_find_decoder_by_name("h264");
    ASSERT_NE(byName, nullptr);
    // The built-in h264 decoder is found, not lumevo_test_h264_decoder, because the built-in comes
    // earlier in the chain.
    EXPECT_NE(byName, &lumevo_test_h264_decoder);
    EXPECT_EQ(avcodec_find_decoder(AV_CODEC_ID_H264), byName);
    // A bare path resolves to the same protocol as an explicit file: URL, and that protocol is not
    // the added file protocol.
    EXPECT_EQ(lumevo_find_protocol("/tmp/x"), lumevo_find_protocol("file:/tmp/x"));
    EXPECT_NE(lumevo_find_protocol("/tmp/x"), &lumevo_test_file_protocol);
}

TEST(Registry, CodecChainEndsWithAddedCodecsInOrder)
{
    std::vector<const AVCodec*> iterated, linked;
    void* cursor = nullptr;
    while (const AVCodec* c = av_codec_iterate(&cursor))
        iterated.push_back(c);
    // The deprecated walk starts from null and follows each record to the next.
    for (const AVCodec* c = av_codec_next(nullptr); c; c = av_codec_next(c))
        linked.push_back(c);
    EXPECT_EQ(iterated, linked);
    // Guarantees at least three records, so the size() - 3 index below cannot wrap.
    ASSERT_GE(iterated.size(), 3u);
    EXPECT_EQ(iterated[iterated.size() - 3], &lumevo_test_experimental_decoder);
    EXPECT_EQ(iterated[iterated.size() - 2], &lumevo_test_decoder);
    EXPECT_EQ(iterated.back(), &lumevo_test_h264_decoder);
    EXPECT_EQ(cursor, nullptr); // a finished walk starts over
    // A null cursor after a finished walk yields the first codec again.
    EXPECT_EQ(av_codec_iterate(&cursor), iterated.front());
}

TEST(Registry, AddedInputFormatComesLastAfterDevices)
{
    const std::vector<std::string> names = DemuxerNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "aa");
    EXPECT_EQ(names.back(), "lumevo_testfmt");
    // lavfi is a device input, so finding it shows device inputs are in the same chain ahead of
    // the added format.
    auto lavfi = std::find(names.begin(), names.end(), "lavfi");
    ASSERT_NE(lavfi, names.end()) << "device inputs are in the chain";
    EXPECT_EQ(av_find_input_format("lumevo_testfmt"), &lumevo_test_input_format);
    EXPECT_NE(av_find_input_format("mov"), nullptr);

    // The deprecated walk sees the same chain.
    std::vector<std::string> linked;
    for (const AVInputFormat* f = av_iformat_next(nullptr); f; f = av_iformat_next(f))
        linked.emplace_back(f->name);
    EXPECT_EQ(linked, names);
}

TEST(Registry, FinishedDemuxerWalkRestartsAtFirst)
{
    void* cursor = nullptr;
    while (av_demuxer_iterate(&cursor)) {
    }
    EXPECT_EQ(cursor, nullptr);
    // With the cursor reset to null, the next call returns the first demuxer, "aa".
    EXPECT_STREQ(av_demuxer_iterate(&cursor)->name, "aa");
}

TEST(Registry, MuxerChainRunsThroughDevices)
{
    std::vector<std::string> names;
    void* cursor = nullptr;
    while (const AVOutputFormat* f = av_muxer_iterate(&cursor))
        names.emplace_back(f->name);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "a64");
    EXPECT_NE(av_guess_format("mp4", nullptr, nullptr), nullptr);
    std::vector<std::string> linked;
    for (const AVOutputFormat* f = av_oformat_next(nullptr); f; f = av_oformat_next(f))
        linked.emplace_back(f->name);
    EXPECT_EQ(linked, names);
}

// A chain walk that stops at the first record seen twice, so a chain looped
// by a second append ends the walk instead of hanging it.
template <class T, class Next>
std::vector<const T*> Walk(const T* first, Next next, bool& repeated)
{
    std::vector<const T*> records;
    std::set<const T*> seen;
    repeated = false;
    for (const T* r = first; r; r = next(r)) {
        // insert reports false in .second for a record already seen. That record marks a loop, so
        // it is not pushed and the walk stops.
        if (!seen.insert(r).second) {
            repeated = true;
            break;
        }
        records.push_back(r);
    }
    return records;
}

template <class T>
std::vector<const T*> Tail(const std::vector<const T*>& records, size_t n)
{
    // Clamps n to the size, so a short chain yields all of itself instead of stepping before
    // begin(). For example, n = 4 with 3 records returns all 3.
    return {records.end() - static_cast<ptrdiff_t>(std::min(n, records.size())), records.end()};
}

TEST(Registry, SecondSetUpRegistersNothingAgain)
{
    // Run, torn down and run again; the test records registered a second
    // time too: a record already in its chain stays where it is, whether it
    // ends the chain or others follow it.
    AVLibFinalize();
    // Initializing twice, registering the test records, registering mov again and then the
    // register-all calls must leave every existing record where it is.
    AVLibInitialize();
    AVLibInitialize();
    lumevo_register_test_records();
    // This codec is expected fourth from the end, just before the three test decoders.
    avcodec_register(VideoToolboxCodec());
    // mov is already in the chain, so registering it again must not move it to the tail.
    av_register_input_format(av_find_input_format("mov"));
    av_register_all();
    avcodec_register_all();

    bool repeated = false;
    const auto codecs = Walk(av_codec_next(nullptr), [](const AVCodec* c) { return av_codec_next(c); }, repeated);
    EXPECT_FALSE(repeated);
    EXPECT_EQ(Tail(codecs, 4), (std::vector<const AVCodec*>{VideoToolboxCodec(), &lumevo_test_experimental_decoder,
                                                              &lumevo_test_decoder, &lumevo_test_h264_decoder}));

    const auto demuxers =
        Walk(av_iformat_next(nullptr), [](const AVInputFormat* f) { return av_iformat_next(f); }, repeated);
    EXPECT_FALSE(repeated);
    EXPECT_EQ(Tail(demuxers, 2),
              (std::vector<const AVInputFormat*>{&BitmapCapInputFormat, &lumevo_test_input_format}));
    EXPECT_EQ(av_find_input_format("bmpcap"), &BitmapCapInputFormat);

    // The run-time protocol list, from its first record, in registration order.
    const auto protocols = Walk(static_cast<const URLProtocol*>(&StreamURLProtocol), url_harness_protocol_next, repeated);
    EXPECT_FALSE(repeated);
    EXPECT_EQ(protocols,
              (std::vector<const URLProtocol*>{&StreamURLProtocol, &BufferURLProtocol, &lumevo_test_protocol,
                                               &lumevo_test_file_protocol, &lumevo_script_protocol}));

    // Lookups walk to the end and still find what they should.
    EXPECT_EQ(lumevo_find_protocol("buffer:file:/tmp/x"), &BufferURLProtocol);
    EXPECT_EQ(lumevo_find_protocol("stream:1"), &StreamURLProtocol);
    // An unknown scheme reaches the end of the list and gives null.
    EXPECT_EQ(lumevo_find_protocol("nosuchscheme:1"), nullptr);
    EXPECT_EQ(av_find_input_format("nosuchformat"), nullptr);
    EXPECT_EQ(avcodec_find_decoder_by_name("nosuchcodec"), nullptr);
    EXPECT_EQ(avcodec_find_decoder(AV_CODEC_ID_BIN_DATA), &lumevo_test_decoder);
}

TEST(Registry, AddedProtocolOpensThroughAvio)
{
    AVIOContext* io = nullptr;
    ASSERT_EQ(avio_open(&io, "lumevotest:5000", AVIO_FLAG_READ), 0);
    std::vector<unsigned char> buf(8192);
    int total = 0, n;
    // avio_read may return fewer bytes than asked, so the loop adds up the reads until 0 or an
    // error. The 8192-byte buffer leaves room beyond the 5000 bytes expected.
    while ((n = avio_read(io, buf.data() + total, static_cast<int>(buf.size()) - total)) > 0)
        total += n;
    avio_closep(&io);
    EXPECT_EQ(total, 5000);
    EXPECT_EQ(buf[0], 'L');
    EXPECT_EQ(buf[4999], 'L');

    // Listing still shows the built-in table only.
    void* opaque = nullptr;
    // The added protocol must never appear in the listing, since the listing shows only the
    // built-in table.
    while (const char* name = avio_enum_protocols(&opaque, 0))
        EXPECT_STRNE(name, "lumevotest");

    // A whitelist still applies to added protocols.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The whitelist allows only "file", so opening lumevotest must fail with a negative error.
    EXPECT_LT(avio_open2(&io, "lumevotest:10", AVIO_FLAG_READ, nullptr, &opts), 0);
    av_dict_free(&opts);
}

} // namespace
