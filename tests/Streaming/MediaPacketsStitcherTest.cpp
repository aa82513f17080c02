/*
 * Feeds numbered packet fragments to a CMediaPacketsStitcher and checks the frames it joins, the
 * fragments it refuses, the partial frames it gives up and the log records it leaves. A frame
 * comes out in one of two ways: with a writer set, it is passed to Write when its last fragment
 * arrives; without one, it stays in the stitcher's buffer until it is asked for. The helpers turn
 * a short fragment description into a packet and read the held frame back as a string. One table
 * of sequences runs through both ways, which must agree on results, frames, counters and records;
 * the later tests take up bounds, failing writers, references and the end of the stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Streaming/MediaPacketsStitcher.h"
#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"
#include "Wire/MediaPacket.h"

using testsupport::CKeepingLogger;
using testsupport::CTextLoggerScope;

namespace
{

const unsigned F = CMediaPacketsStitcher::FIRST_FRAGMENT;
const unsigned L = CMediaPacketsStitcher::LAST_FRAGMENT;
// Has to match the text the stitcher logs, since the tests count its records by it.
const char* const kDropLog = "Media packet stitcher dropping data";

// Takes frames and keeps them; counts its references.
class CFramesWriter : public IStreamWriter
{
public:
    // Only counts: the writers live on the test's stack, so a count of zero deletes nothing and
    // can still be read afterwards.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }

    // The frame is kept before the result is worked out, so a write that reports too few bytes
    // still shows up in m_vFrames whole.
    int Write(const void* data, int length) override
    {
        m_vFrames.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return m_iShortBy > 0 ? length - m_iShortBy : length;
    }
    void SetEndOfStream() override { ++m_iEnds; }

    int m_iRefs = 0;
    int m_iEnds = 0;
    // Bytes by which Write understates its result; at 1, a frame of 4 bytes is answered with 3.
    // Zero reports the full length.
    int m_iShortBy = 0;
    std::vector<std::string> m_vFrames;
};

struct SFragment
{
    unsigned m_uiSerial;
    unsigned m_uiFlags;
    std::string m_sData;
};

// The packet points into the fragment's string and owns nothing. A temporary fragment lasts to the
// end of the full expression, which covers a HandleMediaPacket call made in it.
SMediaPacket Packet(const SFragment& fragment)
{
    SMediaPacket packet;
    packet.m_iDeviceID = 12;
    packet.m_sctChannelType = SCT_VIDEO_STREAM;
    packet.m_iChannelIndex = 1;
    packet.m_uiPacketIndex = fragment.m_uiSerial;
    // Bit 8 goes along with the fragment flags in each packet, so the sequences also show that it
    // does not disturb the reading of first and last.
    packet.m_uiFlags = fragment.m_uiFlags | 8;
    packet.m_ullTimestamp = 1000ULL * fragment.m_uiSerial;
    packet.m_pPayload = const_cast<char*>(fragment.m_sData.data());
    packet.m_iPayloadLength = static_cast<int>(fragment.m_sData.size());
    return packet;
}

// The frame the stitcher holds complete, or "-" when it holds none.
std::string Held(CMediaPacketsStitcher& stitcher)
{
    void* data = nullptr;
    // A preset that no expected frame has as its length, so a length left unset would show.
    unsigned length = 12345;
    if (!stitcher.HasCompletePacket(&data, length))
        return "-";
    // The frame is handed out in place, from the stitcher's own buffer; the string returned below
    // is a copy that outlasts the next packet.
    EXPECT_EQ(data, static_cast<void*>(stitcher.GetInternalDataPtr()));
    return std::string(static_cast<const char*>(data), length);
}

struct SCase
{
    const char* m_pName;
    std::vector<SFragment> m_vFragments;
    // One letter per fragment: T accepted, F refused.
    std::string m_sResults;
    std::vector<std::string> m_vFrames;
    // Equals the number of F letters in m_sResults.
    unsigned m_uiRejected;
    // Partial frames given up because a new first fragment came. A refused fragment alone does not
    // give up the frame in progress: in "out of order", 9 is refused after 7, yet 8 and 9 then
    // complete "abc" and this stays 0.
    unsigned m_uiDroppedFrames;
    // Records, not refusals: a run of drops leaves one. In "one log per gap", 9 is logged, 10 and
    // the loss of frame 7 are not; once 11 and 12 have given "de", the refusal of 14 is logged
    // again, making 2.
    int m_iLogs;
};

const std::vector<SCase>& Cases()
{
    // Serials are compared as unsigned values, so 0 follows 0xFFFFFFFF within a frame. An empty
    // payload still counts as a fragment, and a frame of no bytes is still delivered, as "".
    static const std::vector<SCase> cases = {
        {"single-packet frames", {{5, F | L, "ab"}, {6, F | L, "cd"}}, "TT", {"ab", "cd"}, 0, 0, 0},
        {"three fragments", {{7, F, "abc"}, {8, 0, "def"}, {9, L, "gh"}}, "TTT", {"abcdefgh"}, 0, 0, 0},
        {"missing middle fragment",
         {{7, F, "a"}, {9, L, "c"}, {10, 0, "d"}, {11, F | L, "x"}},
         "TFFT",
         {"x"},
         2,
         1,
         1},
        {"out of order", {{7, F, "a"}, {9, L, "c"}, {8, 0, "b"}, {9, L, "c"}}, "TFTT", {"abc"}, 1, 0, 1},
        {"serial going back", {{7, F, "a"}, {3, 0, "b"}, {8, L, "c"}}, "TFT", {"ac"}, 1, 0, 1},
        {"duplicate fragment", {{7, F, "a"}, {8, 0, "b"}, {8, 0, "b"}, {9, L, "c"}}, "TTFT", {"abc"}, 1, 0, 1},
        {"restart with a new first fragment",
         {{7, F, "aa"}, {8, 0, "bb"}, {20, F, "xx"}, {21, L, "yy"}},
         "TTTT",
         {"xxyy"},
         0,
         1,
         1},
        {"single-packet frame drops the partial one", {{7, F, "zz"}, {8, F | L, "ab"}}, "TT", {"ab"}, 0, 1, 1},
        {"continuation without a first fragment", {{8, 0, "x"}, {9, L, "y"}}, "FF", {}, 2, 0, 1},
        {"continuation after a complete frame", {{5, F | L, "ab"}, {6, L, "cd"}}, "TF", {"ab"}, 1, 0, 1},
        {"continuation after a delivered frame",
         {{5, F, "a"}, {6, L, "b"}, {7, 0, "c"}, {8, L, "d"}},
         "TTFF",
         {"ab"},
         2,
         0,
         1},
        {"serial wraps inside a frame",
         {{0xFFFFFFFFu, F, "a"}, {0, 0, "b"}, {1, L, "c"}},
         "TTT",
         {"abc"},
         0,
         0,
         0},
        {"empty fragments",
         {{7, F, ""}, {8, 0, "ab"}, {9, 0, ""}, {10, L, ""}, {11, F | L, ""}},
         "TTTTT",
         {"ab", ""},
         0,
         0,
         0},
        {"one log per gap",
         {{7, F, "a"}, {9, 0, "b"}, {10, L, "c"}, {11, F, "d"}, {12, L, "e"}, {14, 0, "f"}, {15, L, "g"}},
         "TFFTTFF",
         {"de"},
         4,
         1,
         2},
    };
    return cases;
}

} // namespace

TEST(MediaPacketsStitcher, FragmentSequencesInWriterMode)
{
    for (const SCase& c : Cases())
    {
        SCOPED_TRACE(c.m_pName);
        CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        CTextLoggerScope scope(&logger);
        // Declared before the stitcher and so destroyed after it: the stitcher lets go of its
        // writer reference in its destructor.
        CFramesWriter writer;
        CMediaPacketsStitcher stitcher;
        stitcher.SetStreamWriter(&writer);
        std::string results;
        for (const SFragment& fragment : c.m_vFragments)
            results += stitcher.HandleMediaPacket(Packet(fragment)) ? 'T' : 'F';
        EXPECT_EQ(c.m_sResults, results);
        EXPECT_EQ(c.m_vFrames, writer.m_vFrames);
        EXPECT_EQ(c.m_uiRejected, stitcher.GetRejectedFragments());
        EXPECT_EQ(c.m_uiDroppedFrames, stitcher.GetDroppedFrames());
        EXPECT_EQ(c.m_iLogs, logger.Count(kDropLog));
        // With a writer set, a delivered frame is not held for reading as well.
        EXPECT_EQ("-", Held(stitcher));
    }
}

TEST(MediaPacketsStitcher, FragmentSequencesInBufferMode)
{
    for (const SCase& c : Cases())
    {
        SCOPED_TRACE(c.m_pName);
        CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        CTextLoggerScope scope(&logger);
        CMediaPacketsStitcher stitcher;
        std::string results;
        std::vector<std::string> frames;
        for (const SFragment& fragment : c.m_vFragments)
        {
            // Read before the packet goes in, to compare when it is refused: in "continuation
            // after a complete frame", "ab" must still be held after 6 is turned away.
            const std::string before = Held(stitcher);
            const bool accepted = stitcher.HandleMediaPacket(Packet(fragment));
            results += accepted ? 'T' : 'F';
            // An accepted fragment that leaves a complete frame must have completed it, since one
            // that opens or continues a frame leaves none to read. An empty frame gives "", which
            // differs from "-" and is counted.
            const std::string held = Held(stitcher);
            if (accepted && held != "-")
                frames.push_back(held);
            // A refused fragment leaves a complete frame as it was.
            if (!accepted)
            {
                EXPECT_EQ(before, held);
            }
        }
        EXPECT_EQ(c.m_sResults, results);
        EXPECT_EQ(c.m_vFrames, frames);
        EXPECT_EQ(c.m_uiRejected, stitcher.GetRejectedFragments());
        EXPECT_EQ(c.m_uiDroppedFrames, stitcher.GetDroppedFrames());
        EXPECT_EQ(c.m_iLogs, logger.Count(kDropLog));
    }
}

TEST(MediaPacketsStitcher, BufferModeHoldsOnlyTheNewestFrame)
{
    CMediaPacketsStitcher stitcher;
    EXPECT_EQ("-", Held(stitcher));
    ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({7, F, "abcdef"})));
    EXPECT_EQ("-", Held(stitcher));
    ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({8, L, "gh"})));
    EXPECT_EQ("abcdefgh", Held(stitcher));
    // The next frame starts over; the buffer keeps its size but the old bytes are not read.
    ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({9, F | L, "xy"})));
    EXPECT_EQ("xy", Held(stitcher));
    // Opening a frame already gives up the complete one before it, so a reader has to fetch "xy"
    // before the next first fragment.
    ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({10, F, "1"})));
    EXPECT_EQ("-", Held(stitcher));
}

TEST(MediaPacketsStitcher, RefusesInvalidLengths)
{
    CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CTextLoggerScope scope(&logger);
    CFramesWriter writer;
    CMediaPacketsStitcher stitcher;
    stitcher.SetStreamWriter(&writer);
    // Both bad packets carry F and L, so their sequence gives no ground for refusal; only the
    // length of -1 and the null payload do.
    SMediaPacket negative = Packet({7, F | L, "ab"});
    negative.m_iPayloadLength = -1;
    EXPECT_FALSE(stitcher.HandleMediaPacket(negative));
    SMediaPacket nullData = Packet({8, F | L, "ab"});
    nullData.m_pPayload = nullptr;
    EXPECT_FALSE(stitcher.HandleMediaPacket(nullData));
    EXPECT_TRUE(writer.m_vFrames.empty());
    EXPECT_EQ(2u, stitcher.GetRejectedFragments());
    // The two refusals follow each other with no frame between them, so they share a record.
    EXPECT_EQ(1, logger.Count(kDropLog));
    EXPECT_TRUE(stitcher.HandleMediaPacket(Packet({9, F | L, "ok"})));
    EXPECT_EQ(std::vector<std::string>{"ok"}, writer.m_vFrames);
}

TEST(MediaPacketsStitcher, FrameAboveTheLengthBoundIsDroppedWhole)
{
    CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CTextLoggerScope scope(&logger);
    CFramesWriter writer;
    CMediaPacketsStitcher stitcher;
    stitcher.SetStreamWriter(&writer);
    const int chunk = 1024 * 1024;
    // The bound has to be a multiple of 1 MiB, or the chunks would not add up to it, and at least
    // two chunks, as a single one would get F but no L.
    const int chunks = CMediaPacketsStitcher::MAX_FRAME_LENGTH / chunk;
    const std::string data(static_cast<size_t>(chunk), 'v');

    // A frame of exactly the bound goes through.
    unsigned serial = 100;
    for (int i = 0; i < chunks; ++i)
        ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, i == 0 ? F : (i == chunks - 1 ? L : 0u), data})));
    ASSERT_EQ(1u, writer.m_vFrames.size());
    EXPECT_EQ(static_cast<size_t>(CMediaPacketsStitcher::MAX_FRAME_LENGTH), writer.m_vFrames[0].size());

    // One byte more, and the frame is gone; the rest of it is refused without another record.
    for (int i = 0; i < chunks; ++i)
        ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, i == 0 ? F : 0u, data})));
    // This byte passes the bound and costs the frame. The two fragments after it have the right
    // serials but no frame to continue, which makes three refusals and one dropped frame.
    EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({serial++, 0, "x"})));
    EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({serial++, 0, data})));
    EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({serial++, L, "end"})));
    EXPECT_EQ(1u, writer.m_vFrames.size());
    EXPECT_EQ(3u, stitcher.GetRejectedFragments());
    EXPECT_EQ(1u, stitcher.GetDroppedFrames());
    EXPECT_EQ(1, logger.Count(kDropLog));

    // A single packet above the bound is refused before anything is copied.
    const std::string huge(static_cast<size_t>(CMediaPacketsStitcher::MAX_FRAME_LENGTH) + 1, 'h');
    EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({serial++, F, huge})));
    // No frame was in progress here: a first fragment too large by itself counts as a dropped
    // frame.
    EXPECT_EQ(2u, stitcher.GetDroppedFrames());

    EXPECT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, F, "ne"})));
    EXPECT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, L, "xt"})));
    ASSERT_EQ(2u, writer.m_vFrames.size());
    EXPECT_EQ("next", writer.m_vFrames[1]);
    // The oversized packet came inside the same run of drops.
    EXPECT_EQ(1, logger.Count(kDropLog));
}

TEST(MediaPacketsStitcher, FrameAboveTheFragmentsBoundIsDropped)
{
    CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CTextLoggerScope scope(&logger);
    CMediaPacketsStitcher stitcher;
    const unsigned bound = CMediaPacketsStitcher::MAX_FRAGMENTS_PER_FRAME;
    // The serial reaches 0 after 4096 packets, so a long enough run also crosses the wrap.
    unsigned serial = 0xFFFFF000u;
    ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, F, "a"})));
    // With the first fragment this makes exactly the bound, so the next one is refused even though
    // it is the last. The empty payloads keep the length bound out of play.
    for (unsigned i = 1; i < bound; ++i)
        ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, 0, ""})));
    EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({serial++, L, "b"})));
    EXPECT_EQ("-", Held(stitcher));
    EXPECT_EQ(1u, stitcher.GetDroppedFrames());
    EXPECT_EQ(1, logger.Count(kDropLog));

    // Exactly the bound completes.
    ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, F, "a"})));
    // One first, bound - 2 empty and one last fragment add up to the bound.
    for (unsigned i = 1; i + 1 < bound; ++i)
        ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, 0, ""})));
    EXPECT_TRUE(stitcher.HandleMediaPacket(Packet({serial++, L, "b"})));
    EXPECT_EQ("ab", Held(stitcher));
}

TEST(MediaPacketsStitcher, WriterThatFallsShortFailsTheFrameOnly)
{
    CFramesWriter writer;
    CMediaPacketsStitcher stitcher;
    stitcher.SetStreamWriter(&writer);
    writer.m_iShortBy = 1;
    EXPECT_TRUE(stitcher.HandleMediaPacket(Packet({1, F, "ab"})));
    // The writer is called only at the last fragment, so the shortfall shows here and not at the
    // first one. It fails this call, but the frame is over and the next starts normally.
    EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({2, L, "cd"})));
    EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({3, F | L, "ef"})));
    writer.m_iShortBy = 0;
    EXPECT_TRUE(stitcher.HandleMediaPacket(Packet({4, F | L, "gh"})));
    EXPECT_EQ((std::vector<std::string>{"abcd", "ef", "gh"}), writer.m_vFrames);
    // A failed write is not a refused fragment: the counter stays at 0 although two calls returned
    // false.
    EXPECT_EQ(0u, stitcher.GetRejectedFragments());
}

TEST(MediaPacketsStitcher, WriterReferencesAndEndOfStream)
{
    CFramesWriter first;
    CFramesWriter second;
    {
        CMediaPacketsStitcher stitcher;
        stitcher.SetEndOfStream(); // no writer: nothing to end
        stitcher.SetStreamWriter(&first);
        stitcher.SetStreamWriter(&first);
        // Setting the same writer again must not leave a second reference.
        EXPECT_EQ(1, first.m_iRefs);
        stitcher.SetStreamWriter(&second);
        EXPECT_EQ(0, first.m_iRefs);
        EXPECT_EQ(1, second.m_iRefs);

        // The end of the stream forgets the frame in progress.
        EXPECT_TRUE(stitcher.HandleMediaPacket(Packet({7, F, "a"})));
        stitcher.SetEndOfStream();
        EXPECT_EQ(1, second.m_iEnds);
        // Serial 8 would follow 7, but the end of the stream has discarded the frame it belonged
        // to.
        EXPECT_FALSE(stitcher.HandleMediaPacket(Packet({8, L, "b"})));
        EXPECT_TRUE(second.m_vFrames.empty());

        stitcher.SetStreamWriter(nullptr);
        EXPECT_EQ(0, second.m_iRefs);
        // Set again so that the destructor has a reference to release, checked after the block.
        stitcher.SetStreamWriter(&second);
    }
    EXPECT_EQ(0, second.m_iRefs);
    // Being replaced releases a writer without ending its stream.
    EXPECT_EQ(0, first.m_iEnds);
}

TEST(MediaPacketsStitcher, EndOfStreamClearsTheHeldFrame)
{
    CMediaPacketsStitcher stitcher;
    ASSERT_TRUE(stitcher.HandleMediaPacket(Packet({1, F | L, "ab"})));
    EXPECT_EQ("ab", Held(stitcher));
    // Without a writer the end of the stream still takes effect: a complete frame not yet fetched
    // is lost.
    stitcher.SetEndOfStream();
    EXPECT_EQ("-", Held(stitcher));
}
