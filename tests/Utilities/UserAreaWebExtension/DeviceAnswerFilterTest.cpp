#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "UserAreaWebExtension/DeviceAnswerFilter.h"

namespace
{

const std::string CSP = "Content-Security-Policy: sandbox allow-forms allow-scripts\r\n";

// The filter's output for the answer cut at the given positions (ascending).
std::string Filtered(const std::string& answer, const std::vector<size_t>& cuts, bool& passed)
{
    CDeviceAnswerFilter filter;
    std::string out;
    size_t from = 0;
    passed = true;
    std::vector<size_t> ends(cuts);
    ends.push_back(answer.size());
    for (size_t end : ends)
    {
        if (!filter.Feed(answer.data() + from, end - from, out))
            passed = false;
        from = end;
    }
    return out;
}

struct SFilterCase
{
    const char* m_szName;
    std::string m_sAnswer;
    std::string m_sExpected;
};

std::string Binary()
{
    std::string body("\0\x01\xff\r\n\r\nSet-Cookie: a=b\r\n\r\n", 26);
    return body;
}

const std::vector<SFilterCase>& Cases()
{
    static const std::vector<SFilterCase> cases = {
        {"CookieDroppedAndSandboxAdded",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: session=device\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n" + CSP + "\r\nhello"},
        {"NamesInAnyCaseAndSpacedColons",
         "HTTP/1.0 302 Found\r\nset-cookie: a=1\r\nSET-COOKIE2 : b=2\r\nX-Set-Cookie: kept\r\nLocation: /x\r\n\r\n",
         "HTTP/1.0 302 Found\r\nX-Set-Cookie: kept\r\nLocation: /x\r\n" + CSP + "\r\n"},
        {"FoldedLinesGoWithTheirHeader",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1;\r\n Path=/\r\nX-Long: one\r\n\ttwo\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Long: one\r\n\ttwo\r\nContent-Length: 0\r\n" + CSP + "\r\n"},
        {"BareLineFeeds", "HTTP/1.1 200 OK\nSet-Cookie: a=1\nContent-Length: 2\n\nok",
         "HTTP/1.1 200 OK\nContent-Length: 2\n" + CSP + "\nok"},
        {"BodyPassesByteForByte",
         "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + Binary(),
         "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n" + CSP + "\r\n" + Binary()},
        {"InterimAnswerThenFinal",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 1\r\n\r\nx",
         "HTTP/1.1 100 Continue\r\n" + CSP + "\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + CSP + "\r\nx"},
        {"StatusLineOnly", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + CSP + "\r\n"},
    };
    return cases;
}

} // namespace

// However the device cuts its answer, the browser gets the same bytes.
TEST(DeviceAnswerFilter, RewritesTheHeaderBlockWhereverTheAnswerIsCut)
{
    for (const SFilterCase& c : Cases())
    {
        SCOPED_TRACE(c.m_szName);
        bool passed = false;
        EXPECT_EQ(c.m_sExpected, Filtered(c.m_sAnswer, {}, passed));
        EXPECT_TRUE(passed);
        for (size_t cut = 1; cut < c.m_sAnswer.size(); ++cut)
        {
            ASSERT_EQ(c.m_sExpected, Filtered(c.m_sAnswer, {cut}, passed)) << "cut at " << cut;
            ASSERT_TRUE(passed);
        }
        std::vector<size_t> everyByte;
        for (size_t cut = 1; cut < c.m_sAnswer.size(); ++cut)
            everyByte.push_back(cut);
        EXPECT_EQ(c.m_sExpected, Filtered(c.m_sAnswer, everyByte, passed));
    }
}

TEST(DeviceAnswerFilter, RefusesWhatIsNoHttpAnswer)
{
    struct SRefused
    {
        const char* m_szAnswer;
        CDeviceAnswerFilter::EFailure m_eFailure;
    } cases[] = {
        {"<html><body>raw page</body></html>", CDeviceAnswerFilter::AF_NOT_HTTP},
        {"HTTX/1.1 200 OK\r\n\r\n", CDeviceAnswerFilter::AF_NOT_HTTP},
        {"HTTP/1.1 OK\r\n\r\nbody", CDeviceAnswerFilter::AF_NOT_HTTP},
        {"HTTP/1.1 2x0 OK\r\n\r\n", CDeviceAnswerFilter::AF_NOT_HTTP},
        // A browser could find the body's end elsewhere than the filter.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", CDeviceAnswerFilter::AF_NOT_HTTP},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", CDeviceAnswerFilter::AF_NOT_HTTP},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nhello", CDeviceAnswerFilter::AF_NOT_HTTP},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\r\nhello", CDeviceAnswerFilter::AF_NOT_HTTP},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n", CDeviceAnswerFilter::AF_NOT_HTTP},
    };
    for (const SRefused& c : cases)
    {
        SCOPED_TRACE(c.m_szAnswer);
        CDeviceAnswerFilter filter;
        std::string out;
        std::string answer = c.m_szAnswer;
        EXPECT_FALSE(filter.Feed(answer.data(), answer.size(), out));
        EXPECT_EQ(CDeviceAnswerFilter::AS_FAILED, filter.GetState());
        EXPECT_EQ(c.m_eFailure, filter.GetFailure());
        EXPECT_EQ("", out);
        // Whatever follows is dropped too, until the next answer begins.
        EXPECT_FALSE(filter.Feed("HTTP/1.1 200 OK\r\n\r\n", 19, out));
        EXPECT_EQ("", out);
        filter.Reset();
        EXPECT_TRUE(filter.Feed("HTTP/1.1 200 OK\r\n\r\n", 19, out));
        EXPECT_EQ("HTTP/1.1 200 OK\r\n" + CSP + "\r\n", out);
    }
}

// A header block of the bound passes; one byte more fails before anything is passed on, whether
// it comes whole or in pieces, and whether its end ever comes.
TEST(DeviceAnswerFilter, BoundsTheHeaderBlock)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string end = "\r\n";
    const std::string prefix = "X-Fill: ";
    auto header = [&](size_t total) {
        std::string fill(total - status.size() - end.size() - prefix.size() - 2, 'f');
        return status + prefix + fill + "\r\n" + end;
    };
    std::string atBound = header(CDeviceAnswerFilter::MAX_HEADER_BLOCK);
    ASSERT_EQ(CDeviceAnswerFilter::MAX_HEADER_BLOCK, atBound.size());
    bool passed = false;
    std::string out = Filtered(atBound + "body", {100, 9000}, passed);
    EXPECT_TRUE(passed);
    EXPECT_EQ(atBound.size() + CSP.size() + 4, out.size());

    std::string over = header(CDeviceAnswerFilter::MAX_HEADER_BLOCK + 1);
    for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, std::vector<size_t>{10, 16000, 16384}})
    {
        out = Filtered(over + "body", cuts, passed);
        EXPECT_FALSE(passed);
        EXPECT_EQ("", out);
    }
    // A block that never ends fails once the bound is passed.
    CDeviceAnswerFilter filter;
    std::string endless = status + "X-Fill: " + std::string(4000, 'f');
    EXPECT_TRUE(filter.Feed(endless.data(), endless.size(), out));
    std::string more(4096, 'g');
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(filter.Feed(more.data(), more.size(), out));
    EXPECT_FALSE(filter.Feed(more.data(), more.size(), out));
    EXPECT_EQ(CDeviceAnswerFilter::AF_HEADER_TOO_LARGE, filter.GetFailure());
    EXPECT_EQ("", out);
}

// Where the answer ends: after the body that its Content-Length announces, after the last chunk
// of a chunked body, at once when it has no body (HEAD, 204, 304), never when the header block
// does not tell (another transfer coding last, no length).
TEST(DeviceAnswerFilter, KnowsWhereTheAnswerEnds)
{
    struct SEndCase
    {
        const char* m_szName;
        bool m_bBodyExpected;
        std::string m_sAnswer;
        bool m_bComplete;
    } cases[] = {
        {"Length", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"LengthWithSpaces", true, "HTTP/1.1 200 OK\r\ncontent-length :  3 \r\n\r\nabc", true},
        {"ZeroLength", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"Head", false, "HTTP/1.1 200 OK\r\nContent-Length: 3067\r\n\r\n", true},
        {"NoContent", true, "HTTP/1.1 204 No Content\r\n\r\n", true},
        {"NotModified", true, "HTTP/1.1 304 Not Modified\r\nContent-Length: 40\r\n\r\n", true},
        {"InterimThenLength", true, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"Chunked", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true},
        {"ChunkedWithTrailer", true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", true},
        {"ChunkedBeforeEmptyListElements", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked ,, \r\n\r\n0\r\n\r\n",
         true},
        {"ChunkedAfterABareCR", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding:\rchunked\r\n\r\n0\r\n\r\n", true},
        {"OtherCodingLastIsNoChunks", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         false},
        {"NoLength", true, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", false},
    };
    for (const SEndCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CDeviceAnswerFilter filter;
        filter.Reset(c.m_bBodyExpected);
        std::string out;
        // Not before the last byte.
        ASSERT_TRUE(filter.Feed(c.m_sAnswer.data(), c.m_sAnswer.size() - 1, out));
        EXPECT_FALSE(filter.IsComplete());
        ASSERT_TRUE(filter.Feed(c.m_sAnswer.data() + c.m_sAnswer.size() - 1, 1, out));
        EXPECT_EQ(c.m_bComplete, filter.IsComplete());
    }
}

// An answer whose header block gives no end lasts until the device says its answer has ended
// (and the browser's connection ends with it); an answer of a known end that the device ends
// early fails, as does a protocol switch that no request asked for, before anything passed.
TEST(DeviceAnswerFilter, TellsWhichAnswerLastsUntilTheDeviceEndsIt)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bBodyExpected;
        std::string m_sAnswer;
        bool m_bUntilClose;
        CDeviceAnswerFilter::EFailure m_eAtEnd; // when the device ends its answer there
    } cases[] = {
        {"NoLength", true, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nsome", true, CDeviceAnswerFilter::AF_NONE},
        {"OtherCodingLast", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nzz", true,
         CDeviceAnswerFilter::AF_NONE},
        {"InterimAndFinalInOnePiece", true, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nbody", true,
         CDeviceAnswerFilter::AF_NONE},
        {"HeadWithoutLength", false, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", false,
         CDeviceAnswerFilter::AF_NONE},
        {"LengthEndedShort", true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false,
         CDeviceAnswerFilter::AF_CUT_SHORT},
        {"ChunksEndedShort", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false,
         CDeviceAnswerFilter::AF_CUT_SHORT},
        {"HeaderEndedShort", true, "HTTP/1.1 200 OK\r\nContent-", false, CDeviceAnswerFilter::AF_CUT_SHORT},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CDeviceAnswerFilter filter;
        filter.Reset(c.m_bBodyExpected);
        std::string out;
        ASSERT_TRUE(filter.Feed(c.m_sAnswer.data(), c.m_sAnswer.size(), out));
        EXPECT_EQ(c.m_bUntilClose, filter.LastsUntilClose());
        EXPECT_EQ(c.m_eAtEnd == CDeviceAnswerFilter::AF_NONE, filter.EndAnswer());
        EXPECT_EQ(c.m_eAtEnd, filter.GetFailure());
    }
    for (const char* upgrade : {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
                                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n"})
    {
        SCOPED_TRACE(upgrade);
        CDeviceAnswerFilter filter;
        std::string out;
        EXPECT_FALSE(filter.Feed(upgrade, std::strlen(upgrade), out));
        EXPECT_EQ(CDeviceAnswerFilter::AF_UNASKED_UPGRADE, filter.GetFailure());
        EXPECT_FALSE(filter.HasHeaderPassed());
        EXPECT_EQ(std::string::npos, out.find("101")) << out;
    }
}

// Nothing past the end of the answer reaches the browser: what the device appends (a second
// answer without the sandbox and with a cookie, or trailer fields) is cut off, and the filter
// fails once a byte comes past the end, so that the browser's connection ends there. The same
// wherever the device cuts its pieces.
TEST(DeviceAnswerFilter, PassesNothingPastTheEndOfTheAnswer)
{
    const std::string smuggled = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=evil\r\nContent-Length: 4\r\n\r\nevil";
    struct SPastCase
    {
        const char* m_szName;
        bool m_bBodyExpected;
        std::string m_sAnswer;
        std::string m_sExpected;
    } cases[] = {
        {"AfterTheAnnouncedLength", true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + smuggled,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + CSP + "\r\nok"},
        {"AfterTheLastChunk", true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nSet-Cookie: t=1\r\n\r\n" + smuggled,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + CSP + "\r\n2\r\nok\r\n0\r\n\r\n"},
        {"AfterTheLastChunkOfACodingListEndingInAComma", true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked ,\r\n\r\n2\r\nok\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked ,\r\n" + CSP + "\r\n2\r\nok\r\n0\r\n\r\n"},
        {"AfterAHeadAnswer", false, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + smuggled,
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n" + CSP + "\r\n"},
        {"AfterANoContentAnswer", true, "HTTP/1.1 204 No Content\r\n\r\n" + smuggled,
         "HTTP/1.1 204 No Content\r\n" + CSP + "\r\n"},
    };
    for (const SPastCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        for (size_t cut = 0; cut < c.m_sAnswer.size(); ++cut)
        {
            CDeviceAnswerFilter filter;
            filter.Reset(c.m_bBodyExpected);
            std::string out;
            bool passed = filter.Feed(c.m_sAnswer.data(), cut, out);
            passed = filter.Feed(c.m_sAnswer.data() + cut, c.m_sAnswer.size() - cut, out) && passed;
            ASSERT_FALSE(passed) << "cut at " << cut;
            ASSERT_EQ(c.m_sExpected, out) << "cut at " << cut;
            ASSERT_EQ(CDeviceAnswerFilter::AF_AFTER_END, filter.GetFailure()) << "cut at " << cut;
            ASSERT_TRUE(filter.HasHeaderPassed());
        }
    }
    // A piece that comes after the whole answer fails the filter too, and passes nothing.
    CDeviceAnswerFilter filter;
    std::string out;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_TRUE(filter.Feed(answer.data(), answer.size(), out));
    EXPECT_TRUE(filter.IsComplete());
    out.clear();
    EXPECT_FALSE(filter.Feed(smuggled.data(), smuggled.size(), out));
    EXPECT_EQ("", out);
    EXPECT_EQ(CDeviceAnswerFilter::AF_AFTER_END, filter.GetFailure());
}

// A chunked body the browser could read otherwise than the filter fails it where the fault is.
TEST(DeviceAnswerFilter, RefusesMalformedChunks)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const char* body : {"zz\r\nok\r\n0\r\n\r\n", "2\r\nokX\r\n0\r\n\r\n", " 2\r\nok\r\n0\r\n\r\n",
                             "1000000000000000\r\n"})
    {
        SCOPED_TRACE(body);
        CDeviceAnswerFilter filter;
        std::string out;
        std::string answer = head + body;
        EXPECT_FALSE(filter.Feed(answer.data(), answer.size(), out));
        EXPECT_EQ(CDeviceAnswerFilter::AF_BAD_CHUNK, filter.GetFailure());
        EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(std::string::npos, out.find("\r\n0\r\n"));
    }
    // A chunk-size line that never ends is bounded.
    CDeviceAnswerFilter filter;
    std::string out;
    std::string answer = head + "1" + std::string(CDeviceAnswerFilter::MAX_CHUNK_LINE, ' ');
    EXPECT_FALSE(filter.Feed(answer.data(), answer.size(), out));
    EXPECT_EQ(CDeviceAnswerFilter::AF_BAD_CHUNK, filter.GetFailure());
}
