// Feeds arbitrary bytes to the HTTP and RTSP request reader of an accepted connection: the
// first input byte seeds the sizes of the reads, the rest is what the peer sends. The same
// bytes go once whole and once in reads of random sizes; both must get the same replies (the
// up-time on the status page and the lengths that follow from it aside) and leave the same
// state. A live context holds less than one header line of pending text; a context that ended
// has closed its connection, one that lingers after its last answer has shut its sending side
// and reads nothing more.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Connections/HttpReadContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/URLCoding.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "HTTP request reader check failed: %s\n", what);
        std::abort();
    }
}

// The reader's bound of one header line, its CR LF included.
const size_t MAX_HTTP_LINE = CMessagingConnnectionContext::MAX_HTTP_LINE + 2;

struct SFixture
{
    SFixture() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}
    testsupport::CNullLogger m_logger;
    contexttest::CHubHolder m_hub;
};

struct SOutcome
{
    std::string m_sSent;
    bool m_bAlive = true;
    bool m_bEnding = false;
    std::wstring m_wsTitle;
    int m_iFormat = 0;
};

// The replies with what depends on the clock taken out: the up-time cell of the status page
// and the content lengths (the status page's length follows the up-time text).
std::string WithoutClock(std::string text)
{
    static const char UP_TIME[] = "<tr><th>Up time</th><td>";
    for (size_t at = text.find(UP_TIME); at != std::string::npos; at = text.find(UP_TIME, at + 1))
    {
        size_t start = at + sizeof(UP_TIME) - 1;
        size_t end = text.find("</td>", start);
        if (end == std::string::npos)
            break;
        text.erase(start, end - start);
    }
    static const char LENGTH[] = "Content-Length: ";
    for (size_t at = text.find(LENGTH); at != std::string::npos; at = text.find(LENGTH, at + 1))
    {
        size_t start = at + sizeof(LENGTH) - 1;
        size_t end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        text.erase(start, end - start);
    }
    return text;
}

// What the hub reads of a request in progress.
void CheckAccessors(CMessagingConnnectionContext* context)
{
    unsigned long long start = 0;
    unsigned long long count = 0;
    if (context->GetHTTPRange(start, count) && count > 0)
        Check(start + (count - 1) >= start, "a range past the largest offset");
    const int ids[] = {context->GetIndex(), 0, 7};
    for (int id : ids)
    {
        int percent = -1;
        if (context->GetHTTPDownloadProgress(id, percent))
            Check(percent >= 0 && percent <= 100, "upload progress outside 0..100");
    }
    Check(context->GetHttpContentBoundary() && context->GetHTTPQueryHost() && context->GetCookies() &&
              context->GetHTTPAuthorization(),
          "an accessor without a read context");
}

// Delivers the pieces one readable event each, then lets the context answer what is left in
// its buffer: each event answers at most one request, and each request ends with a line end.
SOutcome Run(SFixture& fixture, const std::string& stream, const std::vector<size_t>& pieces)
{
    SOutcome outcome;
    contexttest::CContextHarness harness(fixture.m_hub.Get(), &fixture.m_logger);
    size_t at = 0;
    for (size_t piece : pieces)
    {
        if (!outcome.m_bAlive)
            break;
        outcome.m_bAlive = harness.Feed(stream.substr(at, piece));
        at += piece;
        if (outcome.m_bAlive)
            CheckAccessors(harness.Context());
    }
    size_t events = 1;
    for (char c : stream)
        events += c == '\n' ? 1 : 0;
    for (size_t i = 0; i < events && outcome.m_bAlive; ++i)
        outcome.m_bAlive = harness->Conversation();
    outcome.m_bEnding = harness->IsHTTPEnding();
    if (outcome.m_bAlive)
    {
        Check(harness->IsActive(), "a live conversation without an active context");
        Check(harness->GetHttpReadContext()->m_sCurrentLine.size() < MAX_HTTP_LINE,
              "more than a header line pending");
        if (harness->IsHTTPLingering())
        {
            Check(harness.Connection()->IsOutputShut(), "a lingering connection that still sends");
            harness.Connection()->Deliver("GET / HTTP/1.1\r\n\r\n");
            harness->Conversation();
            Check(harness.Connection()->GetAvailableReadQueueLength() == 0, "a lingering connection left input");
        }
    }
    else
    {
        Check(harness.Connection()->Disconnects() >= 1, "an ended conversation left its connection open");
    }
    outcome.m_sSent = WithoutClock(harness.Connection()->TakeSent());
    outcome.m_wsTitle = harness->GetTitle();
    outcome.m_iFormat = harness->GetConnectionFormatValue();
    // A password in the query never becomes the title.
    const std::string title = mu::WideStringToNarrow(outcome.m_wsTitle);
    size_t query = title.find('?');
    for (size_t at = query; at != std::string::npos; at = title.find('&', at + 1))
    {
        size_t end = title.find('&', at + 1);
        std::string pair = title.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        size_t equals = pair.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = pair.substr(0, equals);
        mu::DecodeURL(name);
        if (name == "password")
            Check(pair.compare(equals, std::string::npos, "=***") == 0, "a password in the title");
    }
    if (outcome.m_bAlive)
    {
        harness.Connection()->Disconnect();
        harness->Conversation();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 2 || size > (1u << 16))
        return 0;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    // Only what format detection takes for HTTP or RTSP.
    switch (static_cast<unsigned char>(stream[0]))
    {
    case 0x01:
    case 0x03:
    case 0x16:
    case 0x3C:
    case 0xCE:
        return 0;
    default:
        break;
    }

    std::vector<size_t> pieces;
    uint32_t state = 0x9E3779B9u ^ data[0];
    for (size_t left = stream.size(); left > 0;)
    {
        state = state * 1664525u + 1013904223u;
        size_t piece = 1 + (state >> 16) % (data[0] & 0x80 ? 7 : 131);
        if (piece > left)
            piece = left;
        pieces.push_back(piece);
        left -= piece;
    }

    const SOutcome whole = Run(fixture, stream, {stream.size()});
    const SOutcome cut = Run(fixture, stream, pieces);
    Check(whole.m_sSent == cut.m_sSent, "the replies depend on how the bytes were cut");
    Check(whole.m_bAlive == cut.m_bAlive, "the end of the conversation depends on how the bytes were cut");
    Check(whole.m_bEnding == cut.m_bEnding, "the end after a reply depends on how the bytes were cut");
    Check(whole.m_wsTitle == cut.m_wsTitle, "the title depends on how the bytes were cut");
    Check(whole.m_iFormat == cut.m_iFormat, "the format depends on how the bytes were cut");
    return 0;
}
