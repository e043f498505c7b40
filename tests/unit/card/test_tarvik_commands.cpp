// The card command set: SELECT, READ BINARY and its chunk, code change and unblock, tries counter,
// identity and challenge.
#include "test_tarvik_fixture.h"

#include <algorithm>
#include <numeric>

using namespace pcsc;
using namespace tarvik_test;
using Call = FakePcsc::Call;

namespace {

class CommandTest : public CardFixture {};

struct CodeCase {
    const char* name;
    bool unblock;
    int reference;
    int oldLen; // of "12345678AB" (10 bytes available)
    int newLen; // of "abcdefghij"
    std::uint8_t pad;
    const char* command;
};

// Catches: codes not padded with the family's byte, not cut to 8, placed at the wrong offsets; wrong
// P1/P2 for change and unblock; a length of 0 or less copying bytes.
TEST_F(CommandTest, CodesPaddedAndCut)
{
    const CodeCase cases[] = {
        {"4+4 pad FF", false, 5, 4, 4, 0xFF, "80 24 00 05 10 31 32 33 34 FF FF FF FF 61 62 63 64 FF FF FF FF"},
        {"8+8 pad 00", false, 6, 8, 8, 0x00, "80 24 00 06 10 31 32 33 34 35 36 37 38 61 62 63 64 65 66 67 68"},
        {"cut to 8", false, 5, 10, 9, 0x20, "80 24 00 05 10 31 32 33 34 35 36 37 38 61 62 63 64 65 66 67 68"},
        {"empty and negative", false, 5, 0, -3, 0x20, "80 24 00 05 10 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20"},
        {"unblock 6 with 10-byte code", true, 6, 10, 4, 0xFF,
         "80 24 01 06 10 31 32 33 34 35 36 37 38 61 62 63 64 FF FF FF FF"},
        {"unblock 5 pad 00", true, 5, 5, 6, 0x00, "80 24 01 05 10 31 32 33 34 35 00 00 00 61 62 63 64 65 66 00 00"},
    };
    const std::uint8_t oldCode[] = {'1', '2', '3', '4', '5', '6', '7', '8', 'A', 'B'};
    const std::uint8_t newCode[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    TTarvikCard& t = Connected(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc.Expect(c.command, "90 00");
        const bool ok = c.unblock ? t.UnblockReferenceData(static_cast<std::uint8_t>(c.reference), oldCode, c.oldLen,
                                                           newCode, c.newLen, c.pad)
                                  : t.ChangeReferenceData(c.reference, oldCode, c.oldLen, newCode, c.newLen, c.pad);
        EXPECT_TRUE(ok);
        EXPECT_EQ(pcsc.Sent().back().size(), 21u);
    }
    pcsc.Expect("80 24 00 05 10 *", "63 C1");
    EXPECT_FALSE(t.ChangeReferenceData(5, oldCode, 4, newCode, 4, 0xFF));
    EXPECT_EQ(t.FLastSW, 0x63C1);
}

// Catches: the counter taken from the wrong byte, Tries not preset to -1 on failure, and a bare 9000
// (no counter byte) read as counter 0, which the window shows as "not active".
TEST_F(CommandTest, TriesCounter)
{
    struct {
        const char* response;
        bool ok;
        int tries;
    } cases[] = {{"33 90 00", true, 0x33}, {"FF 90 00", true, 255}, {"6A 88", false, -1}, {"90 00", false, -1}};
    TTarvikCard& t = Connected(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        pcsc.Expect("80 F2 00 06 01", c.response);
        int tries = 99;
        EXPECT_EQ(t.GetTriesCounter(6, tries), c.ok);
        EXPECT_EQ(tries, c.tries);
    }
}

struct SelectCase {
    const char* response;
    bool ok;
    int size;
    int attr;
};

// Catches: a TLV walk instead of the byte search, tag 86 read when it does not follow the size
// element, status-word or stale bytes read as size or attributes, presets lost on failure.
TEST_F(CommandTest, SelectFileSizeAndAttributes)
{
    const SelectCase cases[] = {
        {"62 0A 80 02 01 00 86 02 0A 05 82 01 01 90 00", true, 256, 0x0A05},
        {"62 06 82 01 01 83 02 3F 00 90 00", true, 0, 0x0505},
        {"62 08 80 02 00 40 82 01 01 86 02 11 22 90 00", true, 64, 0x0505},
        {"80 02 12 34 90 00", true, 0x1234, 0x0505}, // size ends the data: nothing follows
        {"80 02 90 00", true, 0, 0x0505},            // size element cut off by the end of the data
        {"62 03 80 02 07 90 00", true, 0, 0x0505},
        {"80 02 00 10 86 01 0A 90 00", true, 16, 0x0A00}, // short tag 86: missing bytes read as zero
        {"90 00", true, 0, 0x0505},
        {"6A 82", false, 0, 0x0505},
    };
    TTarvikCard& t = Connected(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        pcsc.Expect("00 A4 00 00 02 12 34 00", c.response);
        int size = -1, attr = -1;
        EXPECT_EQ(t.SelectFile(0x1234, size, attr), c.ok);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(attr, c.attr);
    }
    pcsc.Expect("00 A4 00 00 02 00 04 00", "80 02 00 20 90 00");
    int size = 0;
    EXPECT_TRUE(t.SelectFile(0x0004, size));
    EXPECT_EQ(size, 32);
}

fake::Bytes Pattern(int from, int count)
{
    fake::Bytes b(static_cast<std::size_t>(count));
    std::iota(b.begin(), b.end(), static_cast<std::uint8_t>(from));
    return b;
}

fake::Bytes WithSw(fake::Bytes b)
{
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}

// Catches: wrong P1/P2 for short identifiers and offsets, a short identifier used after the first
// chunk, chunks not as large as allowed, data copied to the wrong place.
TEST_F(CommandTest, ReadBinaryChunks)
{
    pcsc.SetAttrib(kReader, kAttrCurrentIfsc, 254);
    pcsc.SetAttrib(kReader, kAttrMaxIfsd, 254);
    TTarvikCard& t = Connected(true);
    pcsc.Expect("00 B0 84 00 F0", WithSw(Pattern(0, 240)));
    pcsc.Expect("00 B0 00 F0 F0", WithSw(Pattern(240, 240)));
    pcsc.Expect("00 B0 01 E0 14", WithSw(Pattern(480, 20)));
    std::vector<std::uint8_t> dest(500);
    ASSERT_TRUE(t.ReadBinary(0x0004, 0, dest.data(), 500));
    EXPECT_EQ(t.FReadChunk, 240);
    const fake::Bytes expected = Pattern(0, 500);
    EXPECT_TRUE(std::equal(dest.begin(), dest.end(), expected.begin()));

    // A second read derives nothing again.
    pcsc.ClearRecords();
    pcsc.Expect("00 B0 00 10 04", "01 02 03 04 90 00");
    ASSERT_TRUE(t.ReadBinary(0, 16, dest.data(), 4));
    EXPECT_EQ(pcsc.AttribReads().size(), 0u);
}

// Catches: a long identifier or a short one with a large offset read without selecting it first, a
// select failure ignored, a Count of 0 skipping the selection, a failed chunk reported as success.
TEST_F(CommandTest, ReadBinarySelectsFirst)
{
    TTarvikCard& t = Connected(true); // no attributes: chunk 96
    std::vector<std::uint8_t> dest(300);

    pcsc.Expect("00 A4 00 00 02 12 34 00", "90 00");
    pcsc.Expect("00 B0 00 00 0A", WithSw(Pattern(0, 10)));
    EXPECT_TRUE(t.ReadBinary(0x1234, 0, dest.data(), 10));
    EXPECT_EQ(t.FReadChunk, 96);

    pcsc.Expect("00 A4 00 00 02 00 04 00", "90 00");
    pcsc.Expect("00 B0 01 2C 60", WithSw(Pattern(0, 96)));
    pcsc.Expect("00 B0 01 8C 04", WithSw(Pattern(0, 4)));
    EXPECT_TRUE(t.ReadBinary(0x0004, 300, dest.data(), 100));

    pcsc.Expect("00 A4 00 00 02 00 20 00", "90 00");
    EXPECT_TRUE(t.ReadBinary(0x0020, 0, dest.data(), 0));

    pcsc.Expect("00 A4 00 00 02 12 34 00", "6A 82");
    EXPECT_FALSE(t.ReadBinary(0x1234, 0, dest.data(), 10));
    EXPECT_EQ(t.FLastSW, 0x6A82);

    pcsc.Expect("00 B0 85 00 60", WithSw(Pattern(0, 96)));
    pcsc.Expect("00 B0 00 60 60", "6B 00");
    EXPECT_FALSE(t.ReadBinary(0x0005, 0, dest.data(), 200));
    EXPECT_EQ(t.FLastSW, 0x6B00);
}

// Catches: bytes a short response did not carry filled from the buffer's earlier contents.
TEST_F(CommandTest, ShortResponsesReadAsZero)
{
    TTarvikCard& t = Connected(true);
    pcsc.Expect("00 B0 00 00 06", "AA BB 90 00");
    std::uint8_t dest[6];
    std::fill(std::begin(dest), std::end(dest), 0x77);
    ASSERT_TRUE(t.ReadBinary(0, 0, dest, 6));
    EXPECT_EQ(fake::ToHex(dest, 6), "AA BB 00 00 00 00");

    pcsc.Expect("00 84 00 00 08", "01 02 03 90 00");
    std::uint8_t challenge[8];
    ASSERT_TRUE(t.GetChallenge(challenge));
    EXPECT_EQ(fake::ToHex(challenge, 8), "01 02 03 00 00 00 00 00");
}

struct ChunkCase {
    std::optional<std::uint32_t> ifsc;
    std::optional<std::uint32_t> ifsd;
    std::optional<std::uint32_t> version;
    int chunk;
};

// Catches: wrong limit arithmetic, the reader-version cap, missing attributes not falling back to 96,
// and readers reporting tiny limits given a chunk they cannot carry.
TEST_F(CommandTest, ReadChunkFromReaderLimits)
{
    const ChunkCase cases[] = {
        {std::nullopt, 254, 0, 96},      {254, 254, 0x00110000, 240},
        {254, 254, 0x00120000, 112},     {254, 254, 0x00130000, 112},
        {254, 254, std::nullopt, 240},   {0, 254, std::nullopt, 80},
        {128, 254, 0x00120000, 112},     {64, 254, std::nullopt, 48},
        {48, 254, std::nullopt, 32},     {39, 254, std::nullopt, 32},
        {38, 254, std::nullopt, 96},     {32, 254, std::nullopt, 96},
        {6, 254, std::nullopt, 96}, // would wrap to 240
        {1, 254, std::nullopt, 96},      {254, 0, std::nullopt, 96},
        {254, 3, std::nullopt, 96},      {254, std::nullopt, std::nullopt, 96},
        {1000, 1000, std::nullopt, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ifsc=" + (c.ifsc ? std::to_string(*c.ifsc) : "-")
                     + " ifsd=" + (c.ifsd ? std::to_string(*c.ifsd) : "-"));
        for (auto [attr, value] :
             {std::pair{kAttrCurrentIfsc, c.ifsc}, {kAttrMaxIfsd, c.ifsd}, {kAttrVendorIfdVersion, c.version}}) {
            if (value)
                pcsc.SetAttrib(kReader, attr, *value);
            else
                pcsc.ClearAttrib(kReader, attr);
        }
        TTarvikCard& t = Connected();
        t.DetectReadChunk();
        EXPECT_EQ(t.FReadChunk, c.chunk);
        t.DetectReadChunk();
        EXPECT_LE(pcsc.AttribReads().size(), 3u);
        pcsc.ClearRecords();
    }
}

// Catches: identity and challenge commands with wrong bytes, output written on failure.
TEST_F(CommandTest, UidAndChallenge)
{
    TTarvikCard& t = Connected(true);
    std::uint8_t out[8];
    pcsc.Expect("80 F6 00 00 08", "01 02 03 04 05 06 07 08 90 00");
    ASSERT_TRUE(t.GetCardUid(out));
    EXPECT_EQ(fake::ToHex(out, 8), "01 02 03 04 05 06 07 08");

    std::fill(std::begin(out), std::end(out), 0xEE);
    pcsc.Expect("80 F6 00 00 08", "6D 00");
    EXPECT_FALSE(t.GetCardUid(out));
    pcsc.Expect("00 84 00 00 08", "69 85");
    EXPECT_FALSE(t.GetChallenge(out));
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](std::uint8_t b) { return b == 0xEE; }));

    pcsc.Expect("00 84 00 00 08", "F1 F2 F3 F4 F5 F6 F7 F8 F9 90 00");
    ASSERT_TRUE(t.GetChallenge(out));
    EXPECT_EQ(fake::ToHex(out, 8), "F1 F2 F3 F4 F5 F6 F7 F8");
}

} // namespace

namespace {

// Catches: the shared fake printing access-code bytes when a code command does not match its script.
TEST(FakeScript, MismatchHidesCodeBytes)
{
    FakePcsc pcsc;
    std::vector<std::string> messages;
    pcsc.SetFailureReporter([&](const std::string& m) { messages.push_back(m); });
    pcsc.InsertCard(kReader, kAtr);
    TTarvikCard t;
    t.SetReader(kReader);
    std::uint8_t atr[kConnectAtrSize];
    int n;
    ASSERT_TRUE(t.Connect(atr, n));
    pcsc.Expect("80 24 00 05 10 31 31 31 31 FF FF FF FF 32 32 32 32 FF FF FF FF", "90 00");
    const std::uint8_t oldCode[] = {'9', '8', '7', '6'}, newCode[] = {'5', '4', '3', '2'};
    EXPECT_FALSE(t.ChangeReferenceData(6, oldCode, 4, newCode, 4, 0xFF));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("80 24 00 06 10"), std::string::npos) << "the header is shown";
    for (const char* secret : {"31", "32", "39", "38", "35", "34"})
        EXPECT_EQ(messages[0].find(std::string(" ") + secret + " "), std::string::npos) << "code byte shown";
}

// Catches: a command that carries a code or an authentication value (the set-PIN after an unblock by
// response among them) printed with its data; other commands keep theirs, which tests need to read.
TEST(FakeScript, SafeCommandHexHidesCodeData)
{
    for (std::uint8_t ins : {0x20, 0x24, 0x2C, 0x82, 0x88, 0xF4}) {
        const fake::Bytes command{0x80, ins, 0x01, 0x05, 0x04, 0xA1, 0xA2, 0xA3, 0xA4};
        const std::string shown = fake::SafeCommandHex(command);
        EXPECT_EQ(shown.find("A1"), std::string::npos) << "INS " << int(ins);
        EXPECT_EQ(shown.find("A4"), std::string::npos) << "INS " << int(ins);
    }
    EXPECT_NE(fake::SafeCommandHex(fake::Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0xDF, 0x42}).find("DF 42"),
              std::string::npos);
}

} // namespace

#include <thread>

namespace {

// Catches: the shared fake's plug-and-play wait never waking on a reader change, or not ending on
// Cancel (hotplug watchers of the window tests rely on both).
TEST(FakeStatusChange, WakesOnReaderChangeAndCancel)
{
    FakePcsc pcsc;
    pcsc.AddReader("A");
    Context ctx = 0;
    ASSERT_EQ(pcsc.EstablishContext(kScopeUser, ctx), 0u);
    ReaderState pnp;
    pnp.reader = kPnpNotification;
    ASSERT_EQ(pcsc.GetStatusChange(ctx, 0, &pnp, 1), 0u); // unaware: answers at once
    pnp.currentState = pnp.eventState;
    EXPECT_EQ(pcsc.GetStatusChange(ctx, 0, &pnp, 1), kETimeout);

    std::thread adder([&] { pcsc.AddReader("B"); });
    EXPECT_EQ(pcsc.GetStatusChange(ctx, kInfiniteTimeout, &pnp, 1), 0u);
    adder.join();
    EXPECT_TRUE(pnp.eventState & kStateChanged);

    pnp.currentState = pnp.eventState;
    std::thread canceller([&] { pcsc.Cancel(ctx); });
    EXPECT_EQ(pcsc.GetStatusChange(ctx, kInfiniteTimeout, &pnp, 1), kECancelled);
    canceller.join();
    pcsc.ReleaseContext(ctx);
}

} // namespace
