/*
 * Checks CBufferedConnectionReader against an in-memory connection whose input is cut into pieces
 * of chosen sizes, so that line ends, terminators and tokens fall across refills in many ways.
 * PieceSizes turns an SDelivery into a size source, CPiecedConnection cuts its data by it, and
 * CReaderOver joins the connection to a reader with a small or large buffer. Table-driven tests
 * run each case under the whole set from AllDeliveries and expect the same result, while the
 * others use one fixed cut to pin down edges. The connection is reference counted, so both the
 * helper and the reader hold it while they use it.
 */
#include "Network/BufferedConnectionReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Runtime/Sticky.h"

namespace
{

// A connection over a fixed byte string that hands its bytes out in pieces: only the rest of
// the current piece is reported as available, so every refill of the reader takes at most one
// piece. Bytes beyond the arrived count have not come in yet.
class CPiecedConnection : public IConnection
{
public:
    // The arrived count is taken from m_sData, not from the parameter, which has been moved from
    // by then. This relies on m_sData being declared before m_uiArrived. All data counts as
    // arrived until SetArrived says otherwise.
    CPiecedConnection(std::string data, std::function<unsigned int()> pieceSize)
        : m_sData(std::move(data)), m_fnPieceSize(std::move(pieceSize)), m_uiArrived(m_sData.size())
    {
    }

    void Disconnect() override { ++m_iDisconnects; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    // Never gives more than the rest of the current piece, even when the caller has room for more,
    // and returns 0 when nothing has arrived. It never waits.
    int Receive(void* buffer, int size) override
    {
        ++m_iReceives;
        // Has to come before the cast below, where a negative size would turn into a huge unsigned
        // one.
        if (size <= 0)
            return 0;
        size_t count = std::min(static_cast<size_t>(size), static_cast<size_t>(Available()));
        memcpy(buffer, m_sData.data() + m_uiRead, count);
        m_uiRead += count;
        // Cannot wrap below zero, because Available() caps the count at what is left of the piece.
        m_uiPieceLeft -= count;
        return static_cast<int>(count);
    }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_OPEN; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override { return m_eQueueStatus; }
    int GetAvailableReadQueueLength() override { return Available(); }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    long long GetOutputQueueDelayTime() override { return 0; }

    // Lets the bytes up to that count come in.
    void SetArrived(size_t count) { m_uiArrived = std::min(count, m_sData.size()); }
    // Counts the bytes the reader has taken, including those it still holds unread, so comparing
    // it with what a test has read shows whether the reader took more than it was asked for.
    size_t Delivered() const { return m_uiRead; }

    int m_iDisconnects = 0;
    int m_iReceives = 0;
    // Set by hand and independent of the data, so a test can make the connection claim input that
    // it does not deliver.
    EReadQueueStatus m_eQueueStatus = ERQS_EMPTY;
    // Points to a flag outside the object, so that a test can still look at it after the object is
    // gone. The flag must outlive the connection.
    bool* m_pbDestroyed = nullptr;

protected:
    // Protected, so tests cannot delete the connection directly or put a plain one on the stack;
    // it goes away through Release().
    ~CPiecedConnection()
    {
        if (m_pbDestroyed != nullptr)
            *m_pbDestroyed = true;
    }

private:
    // Draws the next piece size only once the current piece is used up, so asking repeatedly
    // without receiving gives the same answer and uses up no random numbers.
    int Available()
    {
        // Checked before a piece is drawn, so waiting for more input does not change the sequence
        // of sizes.
        if (m_uiRead >= m_uiArrived)
            return 0;
        // A size of 0 is raised to 1, since otherwise the connection would report no input while
        // arrived bytes remain.
        if (m_uiPieceLeft == 0)
            m_uiPieceLeft = std::max(1u, m_fnPieceSize());
        // Arrival may cut a piece short: with a piece of 13 and 5 bytes arrived this gives 5, and
        // the other 8 stay in the piece for bytes that arrive later.
        return static_cast<int>(std::min(static_cast<size_t>(m_uiPieceLeft), m_uiArrived - m_uiRead));
    }

    std::string m_sData;
    std::function<unsigned int()> m_fnPieceSize;
    size_t m_uiRead = 0;
    size_t m_uiArrived;
    unsigned int m_uiPieceLeft = 0;
};

using TestConnection = AutoDeleteSimpleObjectImpl<CPiecedConnection>;

// How the test connection cuts its data.
struct SDelivery
{
    const char* m_szName;
    unsigned int m_uiMaxPiece; // 0: everything at once
    unsigned int m_uiSeed;     // 0: pieces of the maximum; else random piece sizes from 1 to it
};

// Builds the size source for one connection. Each call starts afresh from the seed, so a delivery
// cuts the same data the same way whenever the reader asks for the same amounts.
std::function<unsigned int()> PieceSizes(const SDelivery& delivery)
{
    // One piece far larger than any data here, which leaves the reader's buffer and the arrived
    // count as the only limits.
    if (delivery.m_uiMaxPiece == 0)
        return [] { return 1u << 30; };
    if (delivery.m_uiSeed == 0)
    {
        unsigned int piece = delivery.m_uiMaxPiece;
        return [piece] { return piece; };
    }
    // Shared, because std::function copies its callable: copies then advance one generator instead
    // of each repeating the sequence from the start.
    auto generator = std::make_shared<std::mt19937>(delivery.m_uiSeed);
    unsigned int maxPiece = delivery.m_uiMaxPiece;
    // The standard fixes what mt19937 yields for a seed, and a plain remainder keeps the sizes
    // equal across libraries, which a standard distribution would not promise. With a maximum of 3
    // the remainder is 0 to 2 and the size 1 to 3.
    return [generator, maxPiece] { return static_cast<unsigned int>((*generator)() % maxPiece) + 1; };
}

// Whole, one byte at a time, and seeded random pieces of two sizes.
std::vector<SDelivery> AllDeliveries()
{
    // Gives 26 deliveries in all: these two and, for each of the 12 seeds, one of each random
    // kind.
    std::vector<SDelivery> deliveries = {{"whole", 0, 0}, {"bytes", 1, 0}};
    for (unsigned int seed = 1; seed <= 12; ++seed)
    {
        deliveries.push_back({"random up to 3", 3, seed});
        deliveries.push_back({"random up to 13", 13, seed});
    }
    return deliveries;
}

// A test connection held for one test, with a reader over it.
class CReaderOver
{
public:
    // The connection starts with no references. The helper takes its own before the reader sees
    // the pointer, so the reader letting go can never destroy the connection under a running test.
    CReaderOver(const std::string& data, const SDelivery& delivery, unsigned int bufferSize)
        : m_pConnection(new TestConnection(data, PieceSizes(delivery))), m_reader(nullptr, bufferSize)
    {
        m_pConnection->AddRef();
        m_reader.SetConnection(m_pConnection);
    }
    // A maximum of 0 means everything at once here too, since the seed is 0 and PieceSizes
    // decides.
    CReaderOver(const std::string& data, unsigned int maxPiece, unsigned int bufferSize)
        : CReaderOver(data, SDelivery{"fixed", maxPiece, 0}, bufferSize)
    {
    }
    // Runs before m_reader is destroyed. The reader's own reference keeps the connection alive
    // until the reader has let go as well.
    ~CReaderOver() { m_pConnection->Release(); }

    CBufferedConnectionReader& Reader() { return m_reader; }
    TestConnection& Connection() { return *m_pConnection; }

    // Reads n bytes as text.
    std::string Read(int n, bool waitAll = true)
    {
        std::string bytes(static_cast<size_t>(n), '\0');
        int count = m_reader.Read(&bytes[0], n, waitAll);
        // Cut to the count returned, so a short read shows up as a shorter text, and zero or a
        // negative count as an empty one.
        bytes.resize(static_cast<size_t>(count > 0 ? count : 0));
        return bytes;
    }

private:
    TestConnection* m_pConnection;
    CBufferedConnectionReader m_reader;
};

// Names the case and the seed in a failure message, which is enough to repeat the same cut.
std::string Trace(const SDelivery& delivery, const std::string& name)
{
    return name + " / " + delivery.m_szName + " seed " + std::to_string(delivery.m_uiSeed);
}

// ---- Lines ----

struct SLine
{
    CBufferedConnectionReader::EReadLineResult m_eResult;
    std::string m_sLine;

    // Needed by EXPECT_EQ to compare whole vectors of lines, so the kind of line end must match as
    // well as the text.
    bool operator==(const SLine& other) const { return m_eResult == other.m_eResult && m_sLine == other.m_sLine; }
};

// Lets the test library print the entries of a failed comparison. It must stay in the same
// namespace as SLine to be found.
std::ostream& operator<<(std::ostream& out, const SLine& line)
{
    return out << "{" << line.m_eResult << ", \"" << line.m_sLine << "\"}";
}

// Reads fresh lines until the end of the input; the end itself is the last entry.
std::vector<SLine> ReadAllLines(CBufferedConnectionReader& reader, int maxLength)
{
    std::vector<SLine> lines;
    // Bounds the loop in case the reader never reports the end. The result then lacks its closing
    // entry and the comparison fails instead of the test hanging.
    for (int guard = 0; guard < 1000; ++guard)
    {
        // Fresh for each call, because ReadLine adds to the text it is given; one shared string
        // would join all the lines together.
        std::string line;
        CBufferedConnectionReader::EReadLineResult result = reader.ReadLine(line, maxLength);
        lines.push_back({result, line});
        if (result == CBufferedConnectionReader::ERLR_END_OF_INPUT)
            break;
    }
    return lines;
}

using R = CBufferedConnectionReader;

// The expected entries end with ERLR_END_OF_INPUT, which carries the text of a last line without a
// line end, or nothing if the input ended cleanly.
struct SLineCase
{
    const char* m_szName;
    std::string m_sData;
    unsigned int m_uiBufferSize;
    std::vector<SLine> m_vExpected;
};

// The kind of line end must not depend on the cut. A CR can be judged only by looking at the byte
// after it, which may need another refill, and only when none comes is it reported as a bare CR.
TEST(BufferedConnectionReaderTest, LinesAreTheSameHoweverTheInputIsCut)
{
    const std::string longLine(50, 'L');
    // A buffer of 8 takes 7 bytes in a fill, so with whole delivery "abcdef\r" fills it and the LF
    // comes only with the next refill, yet the result must be one CRLF. A buffer of 2 takes a
    // single byte each time. Texts with zero bytes are built with an explicit length, since a
    // plain literal would end at the first zero.
    const std::vector<SLineCase> cases = {
        {"crlf and lf", "abc\r\ndef\n", 64, {{R::ERLR_CRLF, "abc"}, {R::ERLR_LF, "def"}, {R::ERLR_END_OF_INPUT, ""}}},
        {"unterminated last line", "a\r\nb", 64, {{R::ERLR_CRLF, "a"}, {R::ERLR_END_OF_INPUT, "b"}}},
        {"bare cr, empty lines, cr before crlf",
         "x\ry\n\nz\r\r\n",
         64,
         {{R::ERLR_CR, "x"},
          {R::ERLR_LF, "y"},
          {R::ERLR_LF, ""},
          {R::ERLR_CR, "z"},
          {R::ERLR_CRLF, ""},
          {R::ERLR_END_OF_INPUT, ""}}},
        {"cr at the very end", "abc\r", 64, {{R::ERLR_CR, "abc"}, {R::ERLR_END_OF_INPUT, ""}}},
        {"nothing", "", 64, {{R::ERLR_END_OF_INPUT, ""}}},
        {"line longer than the buffer",
         longLine + "\r\nend",
         8,
         {{R::ERLR_CRLF, longLine}, {R::ERLR_END_OF_INPUT, "end"}}},
        {"crlf at the edge of a full buffer",
         "abcdef\r\nXYZ\n",
         8,
         {{R::ERLR_CRLF, "abcdef"}, {R::ERLR_LF, "XYZ"}, {R::ERLR_END_OF_INPUT, ""}}},
        {"zero bytes inside a line",
         std::string("a\0b\nc", 5),
         8,
         {{R::ERLR_LF, std::string("a\0b", 3)}, {R::ERLR_END_OF_INPUT, "c"}}},
        {"smallest useful buffer", "ab\r\nc\n", 2, {{R::ERLR_CRLF, "ab"}, {R::ERLR_LF, "c"}, {R::ERLR_END_OF_INPUT, ""}}},
    };
    for (const SLineCase& c : cases)
        for (const SDelivery& delivery : AllDeliveries())
        {
            SCOPED_TRACE(Trace(delivery, c.m_szName));
            CReaderOver over(c.m_sData, delivery, c.m_uiBufferSize);
            EXPECT_EQ(c.m_vExpected, ReadAllLines(over.Reader(), 0));
            // With nothing left unread the position equals the size of the data, so line ends
            // count although they are not part of the lines.
            EXPECT_EQ(c.m_sData.size(), over.Reader().GetFilePosition());
        }
}

TEST(BufferedConnectionReaderTest, AnLfThatHasNotArrivedReadsLaterAsAnEmptyLine)
{
    CReaderOver over("abc\r\ndef\n", 0, 64);
    // Cuts the input right after the CR. ReadLine does not hold the line back to wait for a
    // possible LF, and does not remember the CR for the next call.
    over.Connection().SetArrived(4);
    std::vector<SLine> first = ReadAllLines(over.Reader(), 0);
    EXPECT_EQ((std::vector<SLine>{{R::ERLR_CR, "abc"}, {R::ERLR_END_OF_INPUT, ""}}), first);

    over.Connection().SetArrived(100);
    EXPECT_EQ((std::vector<SLine>{{R::ERLR_LF, ""}, {R::ERLR_LF, "def"}, {R::ERLR_END_OF_INPUT, ""}}),
              ReadAllLines(over.Reader(), 0));
}

// ERLR_END_OF_INPUT may mean only that nothing more is there yet. The caller passes the same
// string again, and the second call adds " world" to the "hello" already gathered.
TEST(BufferedConnectionReaderTest, PartialLineIsKeptAndContinuedWhenMoreArrives)
{
    CReaderOver over("hello world\n", 1, 64);
    over.Connection().SetArrived(5);
    std::string line;
    EXPECT_EQ(R::ERLR_END_OF_INPUT, over.Reader().ReadLine(line, 0));
    EXPECT_EQ("hello", line);
    over.Connection().SetArrived(100);
    EXPECT_EQ(R::ERLR_LF, over.Reader().ReadLine(line, 0));
    EXPECT_EQ("hello world", line);
}

TEST(BufferedConnectionReaderTest, LineMaximumBoundsTheBytesGatheredBeforeTheEnd)
{
    // Refills of 7 bytes: "0123456" is gathered, "789ABCD" would pass 10.
    {
        // The first 7 bytes fit, but 7 + 7 = 14 passes 10, so both fills are dropped and the text
        // is emptied. The reader does not skip to the end of the long line: the next call returns
        // its remainder, "EF", as a line of its own.
        CReaderOver over("0123456789ABCDEF\nxy\n", 0, 8);
        EXPECT_EQ((std::vector<SLine>{{R::ERLR_BUFFER_TOO_SMALL, ""},
                                      {R::ERLR_LF, "EF"},
                                      {R::ERLR_LF, "xy"},
                                      {R::ERLR_END_OF_INPUT, ""}}),
                  ReadAllLines(over.Reader(), 10));
    }
    // Within the maximum the gathered line is whole.
    {
        // The ten bytes, gathered one at a time, meet the maximum of 10 exactly, so the limit
        // itself is still allowed.
        CReaderOver over("0123456789\nxy\n", 1, 8);
        EXPECT_EQ((std::vector<SLine>{{R::ERLR_LF, "0123456789"}, {R::ERLR_LF, "xy"}, {R::ERLR_END_OF_INPUT, ""}}),
                  ReadAllLines(over.Reader(), 10));
    }
    // A line ended within one fill is taken at any length.
    {
        CReaderOver over("0123456789ABCDEF\n", 0, 64);
        EXPECT_EQ((std::vector<SLine>{{R::ERLR_LF, "0123456789ABCDEF"}, {R::ERLR_END_OF_INPUT, ""}}),
                  ReadAllLines(over.Reader(), 4));
    }
}

// ---- Terminated strings ----

struct SStringCase
{
    const char* m_szName;
    std::string m_sData;
    const char* m_szTerminator;
    // If true the terminator is added to the text and consumed; if false it is left out of the
    // text and stays unread.
    bool m_bInclude;
    unsigned int m_uiBufferSize;
    std::string m_sExpected; // the text of the first call, which finds the terminator
    std::string m_sRest;     // what Read gives afterwards
};

TEST(BufferedConnectionReaderTest, StringEndingWithTerminatorAcrossRefills)
{
    // In the partial terminators case a whole delivery fills the buffer with "a<EN<E<", so the
    // real terminator starts on the last byte of the fill. The search must keep that byte and,
    // after each false start, try again from the next '<'. The last case uses 7 bytes, the longest
    // terminator a buffer of 8 accepts.
    const std::vector<SStringCase> cases = {
        {"http head, included", "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", "\r\n\r\n", true, 8,
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "body"},
        {"excluded stays unread", "key=value;next", ";", false, 8, "key=value", ";next"},
        {"terminator at the start", "<END>tail", "<END>", true, 8, "<END>", "tail"},
        {"partial terminators before the real one", "a<EN<E<END>b", "<END>", false, 8, "a<EN<E", "<END>b"},
        {"zero byte before the terminator", std::string("a\0b\r\nc", 6), "\r\n", true, 8, std::string("a\0b\r\n", 5),
         "c"},
        {"terminator as long as a fill", "xx1234567yy", "1234567", true, 8, "xx1234567", "yy"},
    };
    for (const SStringCase& c : cases)
        for (const SDelivery& delivery : AllDeliveries())
        {
            SCOPED_TRACE(Trace(delivery, c.m_szName));
            CReaderOver over(c.m_sData, delivery, c.m_uiBufferSize);
            std::string text;
            EXPECT_EQ(R::FTR_FOUND, over.Reader().ReadStringEndingWith(text, c.m_szTerminator, c.m_bInclude, 0));
            EXPECT_EQ(c.m_sExpected, text);
            // Asking for far more than is left returns the whole remainder, which shows that no
            // byte was lost or read twice.
            EXPECT_EQ(c.m_sRest, over.Read(100));
        }
}

// A caller that excludes the terminator must step over it before the next search; otherwise each
// call finds the same one again and adds nothing.
TEST(BufferedConnectionReaderTest, ExcludedTerminatorIsFoundAgainAtOnce)
{
    CReaderOver over("abc;def", 0, 64);
    std::string text;
    EXPECT_EQ(R::FTR_FOUND, over.Reader().ReadStringEndingWith(text, ";", false, 0));
    EXPECT_EQ("abc", text);
    std::string again;
    EXPECT_EQ(R::FTR_FOUND, over.Reader().ReadStringEndingWith(again, ";", false, 0));
    EXPECT_EQ("", again);
    EXPECT_EQ(1, over.Reader().Skip(1, true));
    std::string last;
    EXPECT_EQ(R::FTR_END_OF_INPUT, over.Reader().ReadStringEndingWith(last, ";", false, 0));
    EXPECT_EQ("def", last);
}

TEST(BufferedConnectionReaderTest, StringEndIsAwaitedAcrossCallsWithoutLosingBytes)
{
    for (const SDelivery& delivery : AllDeliveries())
    {
        SCOPED_TRACE(Trace(delivery, "arrival in steps"));
        const std::string data = "first part, second part\r\n\r\nafter";
        CReaderOver over(data, delivery, 8);
        std::string text;
        R::EFindTokenResult result = R::FTR_UNKNOWN;
        // The terminator takes up bytes 24 to 27 of the data, so at 24 only its first CR has
        // arrived and at 27 it is complete. The same text is passed in each time, and the call
        // must go on from what it has gathered without adding any byte twice.
        for (size_t arrived = 0; arrived <= data.size() && result != R::FTR_FOUND; arrived += 3)
        {
            over.Connection().SetArrived(arrived);
            result = over.Reader().ReadStringEndingWith(text, "\r\n\r\n", true, 0);
            if (result != R::FTR_FOUND)
            {
                EXPECT_EQ(R::FTR_END_OF_INPUT, result);
            }
        }
        EXPECT_EQ(R::FTR_FOUND, result);
        EXPECT_EQ("first part, second part\r\n\r\n", text);
        // The loop stops as soon as the terminator is found, when "after" has not arrived yet.
        over.Connection().SetArrived(data.size());
        EXPECT_EQ("after", over.Read(100));
    }
}

TEST(BufferedConnectionReaderTest, StringLongerThanTheMaximumIsDropped)
{
    // Not found yet and too long: the text is cleared and the held bytes dropped.
    {
        // The same result code is returned as in the case below, although the text and the
        // reader's place differ, so a caller cannot tell from the code alone where the reader
        // stands.
        CReaderOver over("0123456789ABCDEF|rest", 0, 8);
        std::string text = "keep?";
        EXPECT_EQ(R::FTR_BUFFER_TOO_SMALL, over.Reader().ReadStringEndingWith(text, "|", true, 8));
        EXPECT_EQ("", text);
    }
    // Found but too long: the text stays as it was and the bytes up to the terminator are gone.
    {
        // The 11 bytes including the terminator pass the maximum of 8. The terminator is dropped
        // with them, so reading goes on right behind it.
        CReaderOver over("0123456789|rest", 0, 64);
        std::string text = "pre";
        EXPECT_EQ(R::FTR_BUFFER_TOO_SMALL, over.Reader().ReadStringEndingWith(text, "|", true, 8));
        EXPECT_EQ("pre", text);
        EXPECT_EQ("rest", over.Read(100));
    }
}

// A fill holds one byte less than the capacity, so 8 bytes could never be seen together in a
// buffer of 8. Empty and null terminators get the same answer, and none of these calls consumes
// input.
TEST(BufferedConnectionReaderTest, TerminatorLengthMustFitTheBuffer)
{
    CReaderOver over("abcdefgh", 0, 8);
    std::string text;
    EXPECT_EQ(R::FTR_INVALID_TOKEN_LENGTH, over.Reader().ReadStringEndingWith(text, "", true, 0));
    EXPECT_EQ(R::FTR_INVALID_TOKEN_LENGTH, over.Reader().ReadStringEndingWith(text, nullptr, true, 0));
    EXPECT_EQ(R::FTR_INVALID_TOKEN_LENGTH, over.Reader().ReadStringEndingWith(text, "12345678", true, 0));
    EXPECT_EQ("abcdefgh", over.Read(100));
}

// ---- Tokens ----

const std::string kFrameToken("\x01\x2A\x53\xE8", 4);

struct STokenCase
{
    const char* m_szName;
    std::string m_sData;
    // Kept with its length, so a token is matched as raw bytes and may also be empty.
    std::string m_sToken;
    unsigned int m_uiBufferSize;
    CBufferedConnectionReader::EFindTokenResult m_eResult;
    // Counts only the bytes passed over before the token. The token itself stays unread.
    int m_iSkipped;
    std::string m_sRest; // what Read gives afterwards
};

TEST(BufferedConnectionReaderTest, TokenScanAcrossRefills)
{
    // In the second case the first fill of a whole delivery is "abcde" and two bytes of the token,
    // which must be kept for the next refill. Without a match, bytes that could still begin a
    // token are kept: of "abcdefghij" with a token of 3, 10 - 2 = 8 are skipped and "ij" stays. An
    // empty token matches at once.
    const std::vector<STokenCase> cases = {
        {"token after garbage", "garbage" + kFrameToken + "rest", kFrameToken, 8, R::FTR_FOUND, 7, kFrameToken + "rest"},
        {"token split by the first fill", "abcde" + kFrameToken + "z", kFrameToken, 8, R::FTR_FOUND, 5,
         kFrameToken + "z"},
        {"token at the start", kFrameToken + "x", kFrameToken, 8, R::FTR_FOUND, 0, kFrameToken + "x"},
        {"false starts", std::string("\x01\x2A\x53\x01\x2A\x53", 6) + kFrameToken, kFrameToken, 8, R::FTR_FOUND, 6,
         kFrameToken},
        {"token as long as a fill", "ab1234567", "1234567", 8, R::FTR_FOUND, 2, "1234567"},
        {"no token: the last length - 1 bytes stay", "abcdefghij", "XYZ", 8, R::FTR_END_OF_INPUT, 8, "ij"},
        {"input shorter than the token", "ab", "XYZ", 8, R::FTR_END_OF_INPUT, 0, "ab"},
        {"empty token", "abc", "", 8, R::FTR_FOUND, 0, "abc"},
    };
    for (const STokenCase& c : cases)
        for (const SDelivery& delivery : AllDeliveries())
        {
            SCOPED_TRACE(Trace(delivery, c.m_szName));
            CReaderOver over(c.m_sData, delivery, c.m_uiBufferSize);
            // Starts at a value no case expects, so a call that leaves it unset is noticed.
            int skipped = -1;
            EXPECT_EQ(c.m_eResult, over.Reader().ReadUntilToken(c.m_sToken.data(), static_cast<int>(c.m_sToken.size()),
                                                                 skipped));
            EXPECT_EQ(c.m_iSkipped, skipped);
            EXPECT_EQ(static_cast<unsigned long long>(c.m_iSkipped), over.Reader().GetFilePosition());
            EXPECT_EQ(c.m_sRest, over.Read(100));
        }
}

// Both scans refuse such a length before they touch the input, so all eight bytes can still be
// read.
TEST(BufferedConnectionReaderTest, TokenLengthMustBeBelowTheCapacity)
{
    CReaderOver over("12345678", 0, 8);
    int skipped = 0;
    EXPECT_EQ(R::FTR_INVALID_TOKEN_LENGTH, over.Reader().ReadUntilToken("12345678", 8, skipped));
    EXPECT_EQ(R::FTR_INVALID_TOKEN_LENGTH, over.Reader().ReadUntilToken("1", -1, skipped));
    char out[16];
    int copied = 0;
    EXPECT_EQ(R::FTR_INVALID_TOKEN_LENGTH, over.Reader().ReadBufferUntilToken(out, 16, "12345678", 8, copied));
    EXPECT_EQ("12345678", over.Read(100));
}

TEST(BufferedConnectionReaderTest, BufferUntilTokenCopiesWhatItPasses)
{
    for (const SDelivery& delivery : AllDeliveries())
    {
        SCOPED_TRACE(Trace(delivery, "copy"));
        CReaderOver over("header bytes" + kFrameToken + "frame", delivery, 8);
        char out[64] = {};
        int copied = 0;
        EXPECT_EQ(R::FTR_FOUND, over.Reader().ReadBufferUntilToken(out, sizeof(out), kFrameToken.data(), 4, copied));
        EXPECT_EQ("header bytes", std::string(out, static_cast<size_t>(copied)));
        EXPECT_EQ(kFrameToken + "frame", over.Read(100));
    }
    for (const SDelivery& delivery : AllDeliveries())
    {
        SCOPED_TRACE(Trace(delivery, "destination full"));
        CReaderOver over("header bytes" + kFrameToken + "frame", delivery, 8);
        char out[5] = {};
        int copied = 0;
        EXPECT_EQ(R::FTR_BUFFER_TOO_SMALL,
                  over.Reader().ReadBufferUntilToken(out, sizeof(out), kFrameToken.data(), 4, copied));
        // The array is full and has no closing zero, so the text is built from the count. The
        // copied bytes are consumed, and a caller can go on with an empty destination from the
        // sixth byte.
        EXPECT_EQ("heade", std::string(out, static_cast<size_t>(copied)));
        EXPECT_EQ("r bytes" + kFrameToken + "frame", over.Read(100));
    }
}

// ---- Exact reads, peeks and skips ----

TEST(BufferedConnectionReaderTest, ReadWithWaitAllGathersAcrossRefillsAndLargeRequestsGoDirect)
{
    const std::string data = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (const SDelivery& delivery : AllDeliveries())
    {
        SCOPED_TRACE(Trace(delivery, "wait all"));
        CReaderOver over(data, delivery, 8);
        EXPECT_EQ("0123", over.Read(4));
        EXPECT_EQ(4u, over.Reader().GetFilePosition());
        // With whole delivery "456" is still held from the first fill, so this read has to join
        // held bytes with those of a further refill.
        EXPECT_EQ("456789A", over.Read(7)); // below the capacity: through the buffer
        // Bytes still held must come out ahead of those taken directly, or the letters would be
        // out of order.
        EXPECT_EQ("BCDEFGHIJKLMNOPQ", over.Read(16)); // above it: straight from the connection
        // 4 + 7 + 16 = 27: bytes that bypass the buffer count in the position as well.
        EXPECT_EQ(27u, over.Reader().GetFilePosition());
        EXPECT_EQ("RSTUVWXYZ", over.Read(100));
        EXPECT_EQ("", over.Read(100));
        EXPECT_EQ(data.size(), over.Reader().GetFilePosition());
    }
}

TEST(BufferedConnectionReaderTest, ReadWithoutWaitAllTakesOneRefill)
{
    // Pieces of 3 make the number of refills visible: 8 bytes are asked for, and a second refill
    // would have returned six.
    CReaderOver over("0123456789", 3, 64);
    EXPECT_EQ("012", over.Read(8, false));
    EXPECT_EQ("345", over.Read(8, false));
    // A large request goes to the connection once, for what it has.
    EXPECT_EQ("678", over.Read(100, false));
    EXPECT_EQ("9", over.Read(100, false));
    EXPECT_EQ("", over.Read(100, false));
}

// Waiting for all means going on while the connection has bytes, not blocking until the count is
// reached. A short result is therefore not proof of the end, and a later call picks up what has
// arrived since.
TEST(BufferedConnectionReaderTest, ReadReturnsWhatHasArrivedWithoutWaiting)
{
    CReaderOver over("0123456789", 0, 64);
    over.Connection().SetArrived(6);
    EXPECT_EQ("012345", over.Read(10, true));
    over.Connection().SetArrived(10);
    EXPECT_EQ("6789", over.Read(10, true));
}

TEST(BufferedConnectionReaderTest, UnbufferedReadsGoStraightToTheConnection)
{
    CReaderOver over("0123456789", 0, 64);
    over.Reader().EnableBuffer(false);
    EXPECT_EQ("012", over.Read(3, false));
    char* block = nullptr;
    EXPECT_EQ(0, over.Reader().GetInternalCachedBlock(&block));
    // A buffered read would have taken all ten bytes in its first fill. Exactly three shows that
    // nothing was read ahead.
    EXPECT_EQ(3u, over.Connection().Delivered());
    EXPECT_EQ("3456789", over.Read(50, true));
    over.Reader().Reset();
    EXPECT_EQ(0u, over.Reader().GetFilePosition());
}

// A peek may show less than was asked for while more input waits, so a short result does not mean
// the end of the input.
TEST(BufferedConnectionReaderTest, PeekAtTheBufferEdge)
{
    CReaderOver over("0123456789", 0, 8);
    EXPECT_EQ("0123456", over.Read(7)); // the whole first fill
    char peek[8] = {};
    // Nothing held: one refill, then the bytes stay unread.
    EXPECT_EQ(3, over.Reader().ReadWithoutAdvance(peek, 8));
    EXPECT_EQ("789", std::string(peek, 3));
    EXPECT_EQ(7u, over.Reader().GetFilePosition());
    EXPECT_EQ("78", over.Read(2));
    // Something held: only that is shown, no refill.
    EXPECT_EQ(1, over.Reader().ReadWithoutAdvance(peek, 8));
    EXPECT_EQ('9', peek[0]);
    EXPECT_EQ("9", over.Read(5));
    EXPECT_EQ(0, over.Reader().ReadWithoutAdvance(peek, 8));
    EXPECT_EQ(0, over.Reader().ReadWithoutAdvance(peek, 0));
}

TEST(BufferedConnectionReaderTest, SkipAtTheBufferEdge)
{
    for (const SDelivery& delivery : AllDeliveries())
    {
        SCOPED_TRACE(Trace(delivery, "skip"));
        CReaderOver over("0123456789ABCDEFGHIJ", delivery, 8);
        EXPECT_EQ("0", over.Read(1));
        EXPECT_EQ(6, over.Reader().Skip(6, true));
        EXPECT_EQ("7", over.Read(1));
        // More than the 7 bytes of a fill, so the skip has to cross refills: 1 + 6 + 1 + 10 = 18,
        // and the byte at 18 is 'I'.
        EXPECT_EQ(10, over.Reader().Skip(10, true));
        EXPECT_EQ("I", over.Read(1));
        EXPECT_EQ(1, over.Reader().Skip(10, true)); // only one byte left
        EXPECT_EQ(20u, over.Reader().GetFilePosition());
        EXPECT_EQ(0, over.Reader().Skip(0, true));
    }
    // Without wait all only held bytes are skipped.
    CReaderOver over("0123456789", 0, 64);
    EXPECT_EQ("01", over.Read(2));
    // The first fill took all ten bytes and two were read, so eight are held.
    EXPECT_EQ(8, over.Reader().Skip(20, false));
    EXPECT_EQ(0, over.Reader().Skip(20, false));
}

TEST(BufferedConnectionReaderTest, ReadUntilCharAcrossRefills)
{
    for (const SDelivery& delivery : AllDeliveries())
    {
        SCOPED_TRACE(Trace(delivery, "until char"));
        CReaderOver over("key:value:rest", delivery, 4);
        // Must be set to zero by the caller, because ReadUntilChar adds to it: 3 for "key", then 3
        // + 5 = 8 with "value", then 8 + 3 = 11 with "est". The character searched for is not
        // counted, even when it is passed over.
        int counted = 0;
        EXPECT_TRUE(over.Reader().ReadUntilChar(':', true, counted));
        EXPECT_EQ(3, counted);
        EXPECT_TRUE(over.Reader().ReadUntilChar(':', false, counted));
        EXPECT_EQ(8, counted);
        EXPECT_EQ(":r", over.Read(2));
        EXPECT_FALSE(over.Reader().ReadUntilChar(':', true, counted));
        EXPECT_EQ(11, counted);
    }
}

TEST(BufferedConnectionReaderTest, PositionCountsReceivedLessUnread)
{
    const std::string data(100, 'x');
    CReaderOver over(data, 0, 200);
    // Moves only the count, not the input. After one fill of 100 bytes and a read of 10 the
    // position is 5000 + 100 - 90 = 5010, and dropping the 90 held bytes brings it to 5100.
    over.Reader().SetFilePosition(5000);
    EXPECT_EQ("xxxxxxxxxx", over.Read(10));
    char* block = nullptr;
    EXPECT_EQ(90, over.Reader().GetInternalCachedBlock(&block));
    EXPECT_EQ(5010u, over.Reader().GetFilePosition());
    EXPECT_EQ(90, over.Reader().SkipInternalBuffer());
    EXPECT_EQ(5100u, over.Reader().GetFilePosition());
}

// ---- Queue queries and buffer upkeep ----

TEST(BufferedConnectionReaderTest, QueueQueriesCountHeldAndWaitingBytes)
{
    CReaderOver over("0123456789", 4, 64);
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, over.Reader().GetConnectionStatus());
    // Nothing held: the connection's count, after a refill shows it is real.
    EXPECT_EQ(4, over.Reader().GetAvailableReadQueueLength());
    char* block = nullptr;
    // The length query above has already pulled the first piece into the buffer, so asking for the
    // length can take bytes from the connection.
    EXPECT_EQ(4, over.Reader().GetInternalCachedBlock(&block));
    EXPECT_EQ("0123", std::string(block, 4));
    // Held bytes plus what the connection has.
    EXPECT_EQ("0", over.Read(1));
    // The connection reports just its next piece of 4, not all 6 bytes it still has.
    EXPECT_EQ(3 + 4, over.Reader().GetAvailableReadQueueLength());
    // The connection's own status is still ERQS_EMPTY here, so held bytes alone are enough for
    // this answer.
    EXPECT_EQ(IConnection::ERQS_NOT_EMPTY, over.Reader().GetReadQueueStatus());

    // Unread bytes go to the front and the rest is filled.
    over.Reader().UpdateInternalBuffer();
    // The three held bytes and the pieces of 4 and 2: the update goes on past a single piece.
    EXPECT_EQ(9, over.Reader().GetInternalCachedBlock(&block));
    EXPECT_EQ("123456789", std::string(block, 9));
    EXPECT_EQ("123456789", over.Read(9));

    // The connection reports input but none comes: an error.
    over.Connection().m_eQueueStatus = IConnection::ERQS_NOT_EMPTY;
    EXPECT_EQ(IConnection::ERQS_ERROR, over.Reader().GetReadQueueStatus());
    over.Connection().m_eQueueStatus = IConnection::ERQS_EMPTY;
    // The error is not kept; it goes away once the connection stops claiming input.
    EXPECT_EQ(IConnection::ERQS_EMPTY, over.Reader().GetReadQueueStatus());
    EXPECT_EQ(0, over.Reader().GetAvailableReadQueueLength());
}

// Three refills of 2 bytes consume 6 and return false, as the limit ended the call and not the
// input. Drained bytes are dropped rather than held, and a limit of 0 means no limit.
TEST(BufferedConnectionReaderTest, ReadUntilNoMoreDrainsOrStopsAfterTheGivenRefills)
{
    CReaderOver limited("0123456789", 2, 64);
    EXPECT_FALSE(limited.Reader().ReadUntilNoMore(3));
    EXPECT_EQ(6u, limited.Reader().GetFilePosition());
    EXPECT_EQ(0, limited.Reader().SkipInternalBuffer());
    EXPECT_TRUE(limited.Reader().ReadUntilNoMore(0));
    EXPECT_EQ(10u, limited.Reader().GetFilePosition());
    EXPECT_EQ("", limited.Read(10));
}

TEST(BufferedConnectionReaderTest, ShrinkingTheBufferKeepsUnreadBytes)
{
    CReaderOver over("0123456789", 0, 64);
    EXPECT_EQ("01", over.Read(2));
    // The request is turned down without an error, so a caller has to ask GetBufferSize() to learn
    // whether the change took place.
    over.Reader().SetBufferSize(4); // 8 unread bytes would not fit
    EXPECT_EQ(64u, over.Reader().GetBufferSize());
    EXPECT_EQ("012345", std::string("01") + over.Read(4));
    // Four bytes are unread now, exactly what a capacity of 5 can hold, so the change is accepted
    // and they are kept.
    over.Reader().SetBufferSize(5);
    EXPECT_EQ(5u, over.Reader().GetBufferSize());
    EXPECT_EQ("6789", over.Read(10));

    over.Reader().SetBufferSize(0);
    EXPECT_EQ(0u, over.Reader().GetBufferSize());
    std::string line;
    EXPECT_EQ(R::ERLR_END_OF_INPUT, over.Reader().ReadLine(line, 0));
}

// Reads and searches behave as at the end of the input, while the connection status and the read
// queue status tell a missing connection from one that has run dry.
TEST(BufferedConnectionReaderTest, WithoutConnectionEverythingIsEmpty)
{
    CBufferedConnectionReader reader(nullptr, 16);
    char out[4];
    std::string line;
    int counted = 0;
    int skipped = 0;
    EXPECT_EQ(0, reader.Read(out, 4, true));
    EXPECT_EQ(R::ERLR_END_OF_INPUT, reader.ReadLine(line, 0));
    EXPECT_EQ(R::FTR_END_OF_INPUT, reader.ReadUntilToken("ab", 2, skipped));
    EXPECT_FALSE(reader.ReadUntilChar('a', true, counted));
    EXPECT_TRUE(reader.ReadUntilNoMore(0));
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, reader.GetConnectionStatus());
    EXPECT_EQ(IConnection::ERQS_ERROR, reader.GetReadQueueStatus());
    EXPECT_EQ(0, reader.GetAvailableReadQueueLength());
}

// The count goes from 0 to 1 with the test's own reference and to 2 with the reader's. Setting the
// same connection again adds none, so the extra AddRef() returns 3.
TEST(BufferedConnectionReaderTest, ReaderHoldsAReferenceAndMayDisconnect)
{
    bool destroyed = false;
    auto* connection = new TestConnection("abc", PieceSizes({"whole", 0, 0}));
    connection->m_pbDestroyed = &destroyed;
    connection->AddRef();
    {
        CBufferedConnectionReader reader(connection, 16);
        reader.SetConnection(connection); // the same one: no change
        reader.SetAutoDisconnect(true);
        EXPECT_EQ(3, connection->AddRef());
        connection->Release();
    }
    // The reader has disconnected and let go in its destructor. Only the test's own reference
    // makes it valid to look at the connection here.
    EXPECT_EQ(1, connection->m_iDisconnects);
    EXPECT_FALSE(destroyed);
    {
        CBufferedConnectionReader reader(connection, 16);
        // Setting null gives up the reference at once. Auto disconnect was not turned on for this
        // reader, so the disconnect count stays at 1.
        reader.SetConnection(nullptr);
        EXPECT_EQ(nullptr, reader.GetConnection());
    }
    EXPECT_EQ(1, connection->m_iDisconnects);
    // The last reference goes here, so from now on only the flag may be read, not the connection.
    EXPECT_EQ(0, connection->Release());
    EXPECT_TRUE(destroyed);
}

} // namespace
