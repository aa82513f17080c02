// The HTTP and RTSP side of a connection context: the request being answered and the replies.

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/HTTPReplyWriters.h"
#include "Connections/HttpReadContext.h"
#include "Connections/RtspRequestLine.h"
#include "Connections/URLParamsMap.h"
#include "Data/XMLEscapes.h"
#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/URLCoding.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
// Reads HTTP and RTSP requests for a connection context and writes the replies. ReadHTTP goes on
// from the state kept in SHttpReadContext: it gathers and parses header lines, checks the framing,
// and lets ReadHTTPBody take the body, dispatch the request to the hub and reset the state. A
// tracker under m_mxHTTPAnswer follows the answer, and the next HTTP request is held back while
// one is owed. A connection that has to close passes through end states: the reply drains, output
// is shut, input is discarded for a while, then it disconnects.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const int HEADER_SIZE = 200;
// Each line brings its own CR LF, so the text can stand between other header lines as it is.
const char NO_CACHE_LINES[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
const char SERVER_VERSION[] = "6.5.0.1";

// Writes all the bytes to the file, through short writes and interruptions.
bool WriteWhole(int descriptor, const char* data, int length)
{
    while (length > 0)
    {
        ssize_t written = write(descriptor, data, size_t(length));
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too; going on after it could loop without progress.
        if (written <= 0)
            return false;
        data += written;
        length -= int(written);
    }
    return true;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // Case matters here, and a text shorter than the prefix does not match.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The leading decimal digits of text from position; false without any or when they pass the
// maximum.
bool ParseDecimal(const std::string& text, size_t position, unsigned long long maximum, unsigned long long& value)
{
    value = 0;
    size_t start = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9')
    {
        unsigned digit = unsigned(text[position] - '0');
        // Tested before multiplying, so that value cannot overflow. With a maximum of 2147483647
        // and value 214748364, a further 7 passes, since (2147483647 - 7) / 10 is 214748364, while
        // an 8 gives 214748363 and is refused. The maximum has to be at least 9, or the
        // subtraction could wrap.
        if (value > (maximum - digit) / 10)
            return false;
        value = value * 10 + digit;
        ++position;
    }
    return position > start;
}

// The whole text is a decimal number of at most maximum.
bool IsDecimal(const std::string& text, unsigned long long maximum, unsigned long long& value)
{
    size_t length = text.size();
    size_t end = 0;
    while (end < length && text[end] >= '0' && text[end] <= '9')
        ++end;
    // An empty text gets past the first test, 0 being equal to 0, but ParseDecimal finds no digit
    // in it and returns false.
    return end == length && ParseDecimal(text, 0, maximum, value);
}

std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), int(text.size()), wide);
    return wide;
}

// A reply goes as a head and then a body in two writes; on a socket that holds back small
// writes the body would wait for the peer's acknowledgement of the head, which the peer
// delays (some 40 ms a reply on keep-alive connections). Only HTTP and RTSP sockets are
// switched: the media connections keep their writes gathered.
void SendSmallWritesAtOnce(IInternetConnection* connection)
{
    // The cast gives null for a null connection and for one that is no socket handler; such a
    // connection is left as it is.
    ISocketTrafficHandler* socket = dynamic_cast<ISocketTrafficHandler*>(connection);
    int descriptor = socket ? socket->GetSocket() : -1;
    if (descriptor < 0)
        return;
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Formats the template into a text of any length.
template <typename... TArgs>
std::string Format(const char* format, TArgs... args)
{
    // The first call only measures. The second writes into a buffer with one more byte for the
    // terminator, which stays out of the result. An error gives an empty text, which callers test
    // for, and the arguments have to match the template as in printf.
    int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0)
        return std::string();
    std::vector<char> text(size_t(length) + 1);
    std::snprintf(text.data(), text.size(), format, args...);
    return std::string(text.data(), size_t(length));
}

// The header of a 200 reply: "HTTP/1.1 200 OK", Content-Type, Content-Length and, unless the
// content is cacheable, the no-cache lines, then the empty line. A long content type goes whole.
class CContentHeader
{
public:
    // Adds up the exact size first and then copies the pieces: a cacheable "text/html" of 1234
    // bytes takes 31 + 9 + 18 + 4 + 2 + 0 + 2 = 66 bytes and stays in the inner array, while
    // anything above 200 goes to the string. Data() points into this object, so the object has to
    // live until the header is sent.
    CContentHeader(const char* contentType, bool cacheable, unsigned long long length)
    {
        static const char START[] = "HTTP/1.1 200 OK\r\nContent-Type: ";
        static const char LENGTH[] = "\r\nContent-Length: ";
        if (!contentType)
            contentType = "";
        char digits[24];
        char* end = digits + sizeof(digits);
        // Digits come out lowest first, so they are written backwards from the end: 1234 is stored
        // as 4, 3, 2, 1 from right to left. The loop runs at least once, so that a length of 0
        // gives "0"; 24 characters are enough for the 20 digits of the largest 64-bit number.
        char* first = end;
        do
        {
            *--first = char('0' + length % 10);
            length /= 10;
        } while (length != 0);
        size_t typeLength = std::strlen(contentType);
        size_t cacheLength = cacheable ? 0 : sizeof(NO_CACHE_LINES) - 1;
        size_t total = sizeof(START) - 1 + typeLength + sizeof(LENGTH) - 1 + size_t(end - first) + 2 + cacheLength + 2;
        // The length stays 0 then, which SendHTTPContentHeader takes as a failure.
        if (total > size_t(INT_MAX / 2))
            return;
        if (total > sizeof(m_achShort))
        {
            m_sLong.resize(total);
            m_pText = &m_sLong[0];
        }
        char* at = m_pText;
        // Copies without checking the room. A piece added or changed below has to be counted in
        // total as well, or the copy runs past the buffer.
        auto put = [&at](const char* text, size_t count) {
            std::memcpy(at, text, count);
            at += count;
        };
        put(START, sizeof(START) - 1);
        put(contentType, typeLength);
        put(LENGTH, sizeof(LENGTH) - 1);
        put(first, size_t(end - first));
        put("\r\n", 2);
        put(NO_CACHE_LINES, cacheLength);
        put("\r\n", 2);
        m_iLength = int(total);
    }
    // m_pText may point into this object's own array, so a member-wise copy would point into the
    // original.
    CContentHeader(const CContentHeader&) = delete;
    CContentHeader& operator=(const CContentHeader&) = delete;
    const char* Data() const { return m_pText; }
    int Length() const { return m_iLength; }

private:
    char m_achShort[HEADER_SIZE];
    std::string m_sLong;
    char* m_pText = m_achShort;
    int m_iLength = 0;
};
} // namespace

// Creates the state at first use, under the lock so that two threads cannot both create it. The
// socket is switched at that one moment too.
SHttpReadContext* CMessagingConnnectionContext::GetHttpReadContext()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (!m_phrcHttpRead)
    {
        m_phrcHttpRead = new SHttpReadContext();
        // Under TLS the socket belongs to the transport below the secure session, so that one is
        // preferred.
        SendSmallWritesAtOnce(m_piicTLSTransport ? m_piicTLSTransport : m_piicConnection);
    }
    return m_phrcHttpRead;
}

// Null means that no read context exists yet; a header that did not come gives whatever the
// context holds by default. The pointer lies in the read context, which is reset after each
// request, so a caller that needs the text longer has to copy it. The other getters that return a
// pointer work alike.
const char* CMessagingConnnectionContext::GetHTTPQueryHost()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sHost.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetHTTPAuthorization()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sAuthorization.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetCookies()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sCookie.c_str() : nullptr;
}

// Without a read context the user is dropped and GetHTTPRequestUser keeps returning an empty text.
void CMessagingConnnectionContext::SetHTTPRequestUser(const std::wstring& user)
{
    if (m_phrcHttpRead)
        m_phrcHttpRead->m_wsRequestUser = user;
}

std::wstring CMessagingConnnectionContext::GetHTTPRequestUser()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_wsRequestUser : std::wstring();
}

void CMessagingConnnectionContext::SetHTTPLogoutRequest()
{
    if (m_phrcHttpRead)
        m_phrcHttpRead->m_bLogoutRequest = true;
}

// The first call for a read context gets true and sets the mark; calls after it get false while
// the mark stands. Without a read context every call gets true.
bool CMessagingConnnectionContext::BeginHTTPCredentialsRead()
{
    if (!m_phrcHttpRead)
        return true;
    if (m_phrcHttpRead->m_bCredentialsRead)
        return false;
    m_phrcHttpRead->m_bCredentialsRead = true;
    return true;
}

bool CMessagingConnnectionContext::IsHTTPLogoutRequest()
{
    return m_phrcHttpRead && m_phrcHttpRead->m_bLogoutRequest;
}

const char* CMessagingConnnectionContext::GetHTTPOrigin()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sOrigin.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetHTTPReferer()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sReferer.c_str() : nullptr;
}

bool CMessagingConnnectionContext::IsTLSConnection() const
{
    return m_piicTLSTransport != nullptr;
}

// Every kind but HEAD counts, also a context whose request line has not been read yet.
bool CMessagingConnnectionContext::IsHTTPDataRequest()
{
    return m_phrcHttpRead && m_phrcHttpRead->m_iHTTPKind != SHttpReadContext::HK_HEAD;
}

const char* CMessagingConnnectionContext::GetHttpContentBoundary()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sBoundary.c_str() : nullptr;
}

// Reads a single range into a start and a count, where a count of 0 means no known end.
// "bytes=100-199" gives 100 and 100, "bytes=100-" gives 100 and 0. A list such as "bytes=0-1,5-6"
// fails the decimal test on "1,5-6" and returns false.
bool CMessagingConnnectionContext::GetHTTPRange(unsigned long long& start, unsigned long long& count)
{
    start = 0;
    count = 0;
    if (!m_phrcHttpRead)
        return false;
    const std::string& range = m_phrcHttpRead->m_sRange;
    // "bytes=" has 6 characters and the shortest range taken, as in "bytes=0-", makes 8.
    if (range.size() <= 7 || !StartsWith(range, "bytes="))
        return false;
    size_t dash = range.find('-', 6);
    if (dash == std::string::npos)
        return false;
    std::string first = range.substr(6, dash - 6);
    std::string last = range.substr(dash + 1);
    // A suffix range names the last bytes of a length not known here: the whole content is
    // answered instead.
    if (first.empty())
        return false;
    unsigned long long from = 0;
    unsigned long long to = 0;
    if (!IsDecimal(first, ~0ULL, from))
        return false;
    if (!last.empty())
    {
        if (!IsDecimal(last, ~0ULL, to))
            return false;
        // The count stays 0, as for an open range, when the last byte lies before the first, as in
        // 200-100, or when the span is too long for its length to be held.
        if (to >= from && to - from < ~0ULL)
            count = to - from + 1;
    }
    start = from;
    return true;
}

// Returns a copy taken under the mutex, unlike the header getters, so it does not depend on the
// life of the read context.
std::string CMessagingConnnectionContext::GetHTTPRequestURL()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_sHTTPRequestURL;
}

void CMessagingConnnectionContext::SetHTTPRequestURL(const std::string& url)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    m_sHTTPRequestURL = url;
}

// The stored URL is replaced by whatever the parser leaves in url, also by an empty text.
void CMessagingConnnectionContext::GetRTSPQuerySubject(const std::string& line, size_t offset, std::string& subject)
{
    std::string url;
    CRtspRequestLine::GetQuerySubject(line, offset, subject, url);
    SetHTTPRequestURL(url);
}

// Tells how much of the body of the current request has come in, for a caller that may be on
// another thread; the mutex is the one under which ReadHTTP and ReadHTTPBody change these fields.
// The id may be this context's own index or the context_id parameter in the request target.
// Without a whole header or a positive length there is no progress to tell, which also keeps the
// division away from 0.
bool CMessagingConnnectionContext::GetHTTPDownloadProgress(int id, int& percent)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    const SHttpReadContext* http = m_phrcHttpRead;
    if (!http || !http->m_iHeadersComplete || http->m_iContentLength <= 0)
        return false;
    bool ours = id == m_iIndex.load();
    if (!ours)
    {
        std::string path;
        CURLParamsMap parameters;
        mu::ParseRequestObject(http->m_sRequestTarget.c_str(), path, parameters);
        std::string value;
        unsigned long long number = 0;
        // A negative id cannot match the parameter, and the limit keeps the parameter within the
        // range of int.
        ours = id >= 0 && parameters.GetParam("context_id", value) && IsDecimal(value, INT_MAX, number) &&
               number == static_cast<unsigned long long>(id);
    }
    if (!ours)
        return false;
    // Multiplied in 64 bits: at 30000000 bytes read, times 100 is 3000000000 and no longer fits an
    // int. With 120000000 expected that gives 25.
    percent = int(static_cast<long long>(http->m_iBodyBytesRead) * 100 / http->m_iContentLength);
    return true;
}

// ---- Request reader ----

namespace
{
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A text of blanks alone gives an empty one: start reaches end and the second loop does not run.
std::string Trimmed(const std::string& text)
{
    size_t start = 0;
    size_t end = text.size();
    while (start < end && IsBlank(text[start]))
        ++start;
    while (end > start && IsBlank(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

// Changes ASCII letters only, so that comparisons of header names do not depend on the locale.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const std::string& text, const char* name)
{
    size_t length = std::strlen(name);
    if (text.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (Lower(text[i]) != Lower(name[i]))
            return false;
    return true;
}

// The comma-separated elements of a header value, each without its surrounding blanks.
std::vector<std::string> ListElements(const std::string& value)
{
    // The result has at least one element: an empty value gives one empty text and "a,,b" gives
    // three with an empty middle. CheckHTTPRequestFraming relies on this when it takes the last
    // coding.
    std::vector<std::string> elements;
    size_t start = 0;
    for (;;)
    {
        size_t comma = value.find(',', start);
        elements.push_back(Trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            return elements;
        start = comma + 1;
    }
}

bool HasListElement(const std::string& value, const char* element)
{
    for (const std::string& item : ListElements(value))
        if (EqualsIgnoringCase(item, element))
            return true;
    return false;
}

// A field name is a token: visible characters without separators of the field line.
bool IsFieldName(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
    {
        unsigned char u = static_cast<unsigned char>(c);
        // The range test refuses controls, the blank, DEL and all bytes outside ASCII; the
        // characters named after it are the separators.
        if (u <= 0x20 || u >= 0x7F || c == ':' || c == '"' || c == '(' || c == ')' || c == ',' || c == '/' ||
            c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
            c == ']' || c == '{' || c == '}')
            return false;
    }
    return true;
}

// The request continues on its connection afterwards: HTTP/1.1 unless it says "close",
// HTTP/1.0 (or a line without a version) only when it says "keep-alive".
bool KeepsConnection(const SHttpReadContext& http)
{
    // Tested first, so "close" wins when both words are listed.
    if (HasListElement(http.m_sConnection, "close"))
        return false;
    if (StartsWith(http.m_sVersion, "HTTP/1.") && http.m_sVersion != "HTTP/1.0")
        return true;
    return HasListElement(http.m_sConnection, "keep-alive");
}

} // namespace

// Takes at most one request per call and can stop at any byte: the partial line, the counters and
// the body position stay in the read context, and the next call goes on from there. It returns
// false only when RefuseHTTPRequest has ended a conversation that this side opened.
bool CMessagingConnnectionContext::ReadHTTP()
{
    SHttpReadContext* http = GetHttpReadContext();
    if (IsHTTPEnding())
    {
        // No request after the last one is read.
        DiscardHTTPInput();
        return true;
    }
    // The answer before is not whole yet: the next request waits.
    if (m_cfConnectionFormat.load() == ECF_HTTP && IsAccepted() && HoldHTTPInput())
        return true;
    if (!http->m_iHeadersComplete)
    {
        int received = 0;
        for (;;)
        {
            // True until a line has been recognised or marked as bad. Until then empty lines are
            // skipped and a line is parsed as a request line; afterwards lines are header fields
            // and an empty one ends the header.
            bool requestLine = !http->m_iHTTPKind && !http->m_iRTSPKind && !http->m_bRequestLineInvalid &&
                               !http->m_bUnknownMethod;
            // Frames are looked for only between lines. With part of a request line in hand, a '$'
            // would belong to its text.
            if (requestLine && m_cfConnectionFormat == ECF_RTSP && http->m_sCurrentLine.empty() &&
                !SkipRTSPInterleavedFrames(*http, received))
            {
                CountReceivedBytes(received);
                return true;
            }
            // The difference counts the bytes of this line alone, because received also holds the
            // interleaved frames, which must not use up the header limit.
            int before = received;
            int whole = ReadHTTPLine(*http, received);
            http->m_iHeaderBytes += received - before;
            if (whole > 0)
                ++http->m_iHeaderLines;
            // Both totals are tested before the line is used, so many short lines end here as one
            // long line does. Empty lines before the request line count as well.
            if (whole < 0 || http->m_iHeaderBytes > MAX_HTTP_HEADER_BYTES ||
                http->m_iHeaderLines > MAX_HTTP_HEADER_LINES)
            {
                CountReceivedBytes(received);
                http->m_sCurrentLine.clear();
                if (whole < 0 && requestLine)
                    return RefuseHTTPRequest(414, "URI Too Long", L"HTTP request line too long");
                return RefuseHTTPRequest(431, "Request Header Fields Too Large", L"HTTP request header too large");
            }
            if (whole == 0)
            {
                CountReceivedBytes(received);
                return true;
            }
            std::string line;
            // Takes the line and leaves the stored one empty for the next in a single step. A
            // whole line ends in '\n', which the first pop_back removes; a CR before it is
            // optional.
            line.swap(http->m_sCurrentLine);
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
            {
                // Empty lines before a request line are passed over.
                if (requestLine)
                    continue;
                break;
            }
            if (requestLine)
                ParseHTTPRequestLine(*http, line);
            else
                ParseHTTPHeaderLine(*http, line);
        }
        CountReceivedBytes(received);
        HandleTCPProgress();
        const wchar_t* text = nullptr;
        const char* reason = nullptr;
        // Checked only when all lines are in, so that the verdict does not depend on the order in
        // which the fields came.
        if (int code = CheckHTTPRequestFraming(*http, reason, text))
            return RefuseHTTPRequest(code, reason, text);
        // A whole request header: the peer is no longer held to the identification time.
        if (!m_bPeerAdmitted.load())
            AdmitPeer(false);
        // The upload progress is read from other threads under the connection mutex.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // From now on a call passes over the header loop and goes straight to the body. The lock
        // ends with this block, before the body is read.
        http->m_iHeadersComplete = 1;
    }
    return ReadHTTPBody(*http);
}

// A player's interleaved frames ('$', channel, 16-bit big-endian length, data: its RTCP
// reports over the RTSP connection) come between requests and are passed over. False while
// the frame in hand is not whole yet.
bool CMessagingConnnectionContext::SkipRTSPInterleavedFrames(SHttpReadContext& http, int& received)
{
    for (;;)
    {
        // The bytes left and the header bytes gathered are kept in the context, so a frame may
        // arrive split at any point over several calls.
        if (http.m_iInterleavedBytesLeft > 0)
        {
            char buffer[4096];
            int wanted = http.m_iInterleavedBytesLeft < int(sizeof(buffer)) ? http.m_iInterleavedBytesLeft
                                                                              : int(sizeof(buffer));
            int count = m_pbcrReader->Read(buffer, wanted, false);
            if (count <= 0)
                return false;
            received += count;
            http.m_iInterleavedBytesLeft -= count;
            continue;
        }
        const int headerSize = int(sizeof(http.m_aucInterleavedHeader));
        if (http.m_iInterleavedHeaderBytes == 0)
        {
            // Only looked at: a byte other than '$' begins the next request line and has to stay
            // in the reader.
            char first = 0;
            if (m_pbcrReader->ReadWithoutAdvance(&first, 1) <= 0)
                return false;
            if (first != '$')
                return true;
        }
        int count = m_pbcrReader->Read(http.m_aucInterleavedHeader + http.m_iInterleavedHeaderBytes,
                                       headerSize - http.m_iInterleavedHeaderBytes, false);
        if (count <= 0)
            return false;
        received += count;
        http.m_iInterleavedHeaderBytes += count;
        if (http.m_iInterleavedHeaderBytes < headerSize)
            continue;
        http.m_iInterleavedHeaderBytes = 0;
        // Header bytes '$', 0, 0x01, 0x2C give 1 * 256 + 44 = 300 bytes to skip. A length of 0
        // goes straight on to the next frame.
        http.m_iInterleavedBytesLeft = (http.m_aucInterleavedHeader[2] << 8) | http.m_aucInterleavedHeader[3];
    }
}

// Adds input to m_sCurrentLine and returns 1 when the line is whole with its '\n', 0 when more
// input is needed, and -1 when it is too long. What was gathered stays in the context after a 0.
int CMessagingConnnectionContext::ReadHTTPLine(SHttpReadContext& http, int& received)
{
    // Room for the longest line and a CR LF.
    const int limit = MAX_HTTP_LINE + 2;
    char buffer[4096];
    for (;;)
    {
        // Runs out only when MAX_HTTP_LINE + 2 bytes have come without a line end.
        int room = limit - int(http.m_sCurrentLine.size());
        if (room <= 0)
            return -1;
        // Looks first and then skips only up to the '\n', so that the body or the next request
        // behind it stays in the reader.
        int count = m_pbcrReader->ReadWithoutAdvance(buffer, room < int(sizeof(buffer)) ? room : int(sizeof(buffer)));
        if (count <= 0)
            return 0;
        const char* end = static_cast<const char*>(std::memchr(buffer, '\n', size_t(count)));
        int taken = end ? int(end - buffer) + 1 : count;
        m_pbcrReader->Skip(taken, false);
        received += taken;
        http.m_sCurrentLine.append(buffer, size_t(taken));
        if (!end)
            continue;
        // The line without its end.
        size_t length = http.m_sCurrentLine.size() - 1;
        if (length > 0 && http.m_sCurrentLine[length - 1] == '\r')
            --length;
        // Needed beside the test of the room: with a bare '\n' as its end, a line of MAX_HTTP_LINE
        // + 1 characters still fits the limit of bytes.
        return length > size_t(MAX_HTTP_LINE) ? -1 : 1;
    }
}

// Tries the HTTP methods, then a reply's status line, then an RTSP request, and stops at the first
// that matches. What matches nothing is only marked here on an accepted connection;
// CheckHTTPRequestFraming turns the mark into an answer when the header is whole.
void CMessagingConnnectionContext::ParseHTTPRequestLine(SHttpReadContext& http, const std::string& line)
{
    // The blank belongs to each text, so that a longer word beginning with a method's letters does
    // not match. Case matters.
    static const struct
    {
        const char* m_pszMethod;
        int m_iKind;
    } HTTP_METHODS[] = {{"GET ", SHttpReadContext::HK_GET},
                        {"POST ", SHttpReadContext::HK_POST},
                        {"HEAD ", SHttpReadContext::HK_HEAD}};
    bool matched = false;
    for (const auto& method : HTTP_METHODS)
    {
        if (!StartsWith(line, method.m_pszMethod))
            continue;
        http.m_iHTTPKind = method.m_iKind;
        size_t start = std::strlen(method.m_pszMethod);
        size_t space = line.find(' ', start);
        // In "GET /a HTTP/1.1" start is 4 and the next blank is at 6, which gives "/a"; the
        // version is the text after the last blank. A line without a second blank sets no version,
        // and KeepsConnection then asks for "keep-alive".
        http.m_sRequestTarget = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (space != std::string::npos)
            http.m_sVersion = line.substr(line.rfind(' ') + 1);
        SetHTTPRequestURL(http.m_sRequestTarget);
        matched = true;
        break;
    }
    if (!matched && line.size() > 8 && (StartsWith(line, "RTSP/") || StartsWith(line, "HTTP/")))
    {
        bool rtsp = line[0] == 'R';
        if (rtsp)
            http.m_iRTSPKind = SHttpReadContext::RK_REPLY;
        else
            http.m_iHTTPKind = SHttpReadContext::HK_REPLY;
        // In "HTTP/1.1 200 OK" the blank is at 8 and the digits after it give 200. The limit of
        // 999999 keeps the code within int; without digits the reply code is left as it was.
        size_t space = line.find(' ', 5);
        unsigned long long code = 0;
        if (space != std::string::npos && ParseDecimal(line, space + 1, 999999, code))
            http.m_iReplyCode = int(code);
        matched = true;
    }
    if (!matched && CRtspRequestLine::IsRequestLine(line))
    {
        // The first RTSP request changes the format of the connection: from here on interleaved
        // frames are skipped between requests and refusals are written as RTSP.
        m_cfConnectionFormat = ECF_RTSP;
        matched = true;
        std::string url;
        if (CRtspRequestLine::Parse(line, http.m_iRTSPKind, http.m_sRequestTarget, url))
            SetHTTPRequestURL(url);
    }
    if (!matched && IsAccepted())
    {
        // "method target version" with a method the server lacks is answered 501, anything
        // else 400; an outgoing conversation's peer gets no answer and its next line is tried.
        size_t first = line.find(' ');
        size_t last = line.rfind(' ');
        // "BREW /pot HTTP/1.1" has its blanks at 4 and 9 and counts as an unknown method. The
        // condition last > first + 1 asks for a target between them.
        if (first != std::string::npos && first > 0 && last > first + 1 &&
            IsFieldName(line.substr(0, first)) && StartsWith(line.substr(last + 1), "HTTP/"))
            http.m_bUnknownMethod = true;
        else
            http.m_bRequestLineInvalid = true;
    }
    // The title is made from the output of HideTargetSecrets and not from the target as it came.
    if (!http.m_sRequestTarget.empty())
        SetTitle(Widen(mu::HideTargetSecrets(http.m_sRequestTarget)));
}

// Stores one field in the read context. Faults are only marked, so that the remaining lines are
// still read and the request is refused as a whole once the header is complete.
void CMessagingConnnectionContext::ParseHTTPHeaderLine(SHttpReadContext& http, const std::string& line)
{
    static const char BOUNDARY[] = "boundary=";
    // Fields that are kept just as they came. A further one needs a row here and a member in the
    // context; if a field is repeated, the last value stays.
    static const struct
    {
        const char* m_pszName;
        std::string SHttpReadContext::*m_pValue;
    } KEPT[] = {{"Transport", &SHttpReadContext::m_sTransport},
                {"Host", &SHttpReadContext::m_sHost},
                {"Authorization", &SHttpReadContext::m_sAuthorization},
                {"Range", &SHttpReadContext::m_sRange},
                {"Cookie", &SHttpReadContext::m_sCookie},
                {"Connection", &SHttpReadContext::m_sConnection},
                {"Upgrade", &SHttpReadContext::m_sUpgrade},
                {"Sec-WebSocket-Key", &SHttpReadContext::m_sWebSocketKey},
                {"Sec-WebSocket-Protocol", &SHttpReadContext::m_sWebSocketProtocol},
                {"Origin", &SHttpReadContext::m_sOrigin},
                {"Referer", &SHttpReadContext::m_sReferer}};
    // name ":" value; no blank before the colon (a name with one would be read otherwise by
    // other servers), no folded line, no CR or NUL in the value.
    size_t colon = line.find(':');
    // The line is not empty here, since ReadHTTP ends the header at an empty one, so line[0]
    // exists. The set is given with its length because a NUL would otherwise end it.
    if (IsBlank(line[0]) || colon == std::string::npos || !IsFieldName(line.substr(0, colon)) ||
        line.find_first_of(std::string("\r\0", 2)) != std::string::npos)
    {
        http.m_bHeaderLineInvalid = true;
        return;
    }
    const std::string name = line.substr(0, colon);
    const std::string value = Trimmed(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "User-Agent"))
    {
        size_t mark = value.find_first_of("/(");
        // "Player/2.1 (Linux)" is cut at the '/' into the product "Player" and the details "2.1",
        // which end at the next blank. If '(' comes first, the details run up to ')'.
        http.m_sUserAgentProduct = value.substr(0, mark);
        http.m_sUserAgentDetails.clear();
        if (mark != std::string::npos)
        {
            size_t end = value.find(value[mark] == '(' ? ')' : ' ', mark + 1);
            http.m_sUserAgentDetails =
                value.substr(mark + 1, end == std::string::npos ? std::string::npos : end - mark - 1);
        }
        SetRemoteApplication(Widen(http.m_sUserAgentProduct), Widen(http.m_sUserAgentDetails));
        return;
    }
    if (EqualsIgnoringCase(name, "CSeq"))
    {
        unsigned long long number = 0;
        // Text after the leading digits is ignored, and a value without digits leaves the sequence
        // number as it was.
        if (ParseDecimal(value, 0, INT_MAX, number))
            SetRTSPSequenceNumber(int(number));
        return;
    }
    if (EqualsIgnoringCase(name, "Content-Length"))
    {
        // A list of equal lengths is that length; anything else leaves the body's end unknown.
        for (const std::string& element : ListElements(value))
        {
            unsigned long long length = 0;
            // The mark and the length outlast the line, so repeated fields are compared like a
            // list: 5 and 5 stay 5, while 5 and 6 make the length invalid. The limit keeps it
            // within int, the type of all the body counters.
            if (!IsDecimal(element, INT_MAX, length) ||
                (http.m_bContentLengthSeen && static_cast<unsigned long long>(http.m_iContentLength) != length))
            {
                http.m_bContentLengthInvalid = true;
                return;
            }
            http.m_bContentLengthSeen = true;
            http.m_iContentLength = int(length);
        }
        return;
    }
    if (EqualsIgnoringCase(name, "Transfer-Encoding"))
    {
        // Repeated fields are joined into one list, so that the test for the last coding sees all
        // of them in the order they came.
        if (http.m_bTransferEncodingSeen)
            http.m_sTransferEncoding += ", ";
        http.m_sTransferEncoding += value;
        http.m_bTransferEncodingSeen = true;
        return;
    }
    if (EqualsIgnoringCase(name, "Content-Type"))
    {
        size_t boundary = value.find(BOUNDARY);
        if (boundary != std::string::npos)
            http.m_sBoundary = value.substr(boundary + sizeof(BOUNDARY) - 1);
        return;
    }
    for (const auto& kept : KEPT)
    {
        if (EqualsIgnoringCase(name, kept.m_pszName))
        {
            http.*kept.m_pValue = value;
            return;
        }
    }
}

// Returns 0 for a request that can be read on, or else the status code with a reason for the peer
// and a text for the log. Malformed lines and lengths come before the unknown method, so a request
// with both faults gets 400 and not 501.
int CMessagingConnnectionContext::CheckHTTPRequestFraming(SHttpReadContext& http, const char*& reason,
                                                         const wchar_t*& text)
{
    reason = "Bad Request";
    if (http.m_bRequestLineInvalid)
    {
        text = L"Invalid HTTP request line";
        return 400;
    }
    if (http.m_bHeaderLineInvalid)
    {
        text = L"Invalid HTTP header line";
        return 400;
    }
    if (http.m_bContentLengthInvalid)
    {
        text = L"Invalid HTTP content length";
        return 400;
    }
    if (http.m_bTransferEncodingSeen)
    {
        // No transfer coding is read here. With a length beside it, or without chunked last,
        // the body's end is not known at all.
        text = L"Invalid HTTP transfer coding";
        // Without a length, "gzip, chunked" reaches 501, as its end could be found by a server
        // that reads chunks, while "chunked, gzip" gets 400. The list has at least one element, so
        // back() is valid.
        std::vector<std::string> codings = ListElements(http.m_sTransferEncoding);
        if (http.m_bContentLengthSeen || !EqualsIgnoringCase(codings.back(), "chunked"))
            return 400;
        reason = "Not Implemented";
        text = L"Unsupported HTTP transfer coding";
        return 501;
    }
    if (http.m_bUnknownMethod)
    {
        reason = "Not Implemented";
        text = L"Unknown HTTP method";
        return 501;
    }
    return 0;
}

// On an accepted connection the error is sent and an orderly end begins, since the start of a
// further request is not known after a refusal; the result is true. On a connection opened by this
// side the conversation ends at once and the result is false.
bool CMessagingConnnectionContext::RefuseHTTPRequest(int code, const char* reason, const wchar_t* text)
{
    if (!IsAccepted())
    {
        // A reply this side asked for: nothing is answered to it.
        EndConversation(text, IBaseLogger::SEV_WARNING);
        return false;
    }
    if (m_cfConnectionFormat == ECF_RTSP)
        SendRTSPError(code, reason);
    else
        SendHTTPError(code, reason);
    EndHTTPAfterReply(text, IBaseLogger::SEV_WARNING);
    return true;
}

// Ends the connection without waiting for any answer still open; what has been queued is still
// sent, because ContinueHTTPEnd waits for the write queues in any case. A null text skips the log
// record.
void CMessagingConnnectionContext::EndHTTPAfterReply(const wchar_t* text, IBaseLogger::Severity severity)
{
    if (text)
        LogWithMinimalConnectionParameters(text, severity);
    {
        // Whatever answer was going on is over: nothing after it is read or waited for.
        std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
        m_hatHTTPAnswer.Abandon();
    }
    // Set apart from the terms of the end: if one has already begun that waits for a reply, the
    // call below changes nothing, and this flag is what lets that end go on.
    m_bHTTPAnswerAbandoned = true;
    BeginHTTPEnd(false, 0);
}

// Only the first caller gets past the exchange, so the terms of an end are set once. writeMark is
// the value of m_uiStreamWrites from before the reply; while the two are equal, the reply counts
// as not begun.
void CMessagingConnnectionContext::BeginHTTPEnd(bool waitForReply, unsigned int writeMark)
{
    // Answers written on other threads begin ends too: the terms are set before the end goes on.
    int none = HES_NONE;
    if (!m_iHTTPEndState.compare_exchange_strong(none, HES_STARTING))
        return;
    m_bHTTPEndWaitsForReply = waitForReply;
    m_uiHTTPEndWriteMark = writeMark;
    // Set last: ContinueHTTPEnd acts only in this state, so it cannot see terms that are half set.
    m_iHTTPEndState = HES_AFTER_REPLY;
    ContinueHTTPEnd();
}

// Feeds the outgoing pieces to the tracker in the order of sending and joins their notes into one.
// Only HTTP on accepted connections is followed.
void CMessagingConnnectionContext::NoteHTTPAnswer(const SSendPiece* pieces, int count, unsigned int writeMark)
{
    if (!pieces || count <= 0 || m_cfConnectionFormat.load() != ECF_HTTP || !IsAccepted())
        return;
    CHttpAnswerTrack::SNote note;
    {
        std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
        for (int i = 0; i < count; ++i)
        {
            if (!pieces[i].m_pData || pieces[i].m_iLength <= 0)
                continue;
            CHttpAnswerTrack::SNote piece =
                m_hatHTTPAnswer.Feed(static_cast<const char*>(pieces[i].m_pData), size_t(pieces[i].m_iLength));
            note.m_bCompleted = note.m_bCompleted || piece.m_bCompleted;
            note.m_bEndsConnection = note.m_bEndsConnection || piece.m_bEndsConnection;
        }
    }
    // Called after the lock is released, because ReleaseHTTPInput takes the same mutex, and a
    // std::mutex must not be locked twice by one thread.
    TakeHTTPAnswerNote(note, writeMark);
}

void CMessagingConnnectionContext::TakeHTTPAnswerNote(const CHttpAnswerTrack::SNote& note, unsigned int writeMark)
{
    // The end begins before the input is released: ReadHTTP then finds the connection ending and
    // discards what follows instead of reading it as a request.
    if (note.m_bEndsConnection && !IsHTTPEnding())
        BeginHTTPEnd(true, writeMark);
    if (!note.m_bCompleted)
        return;
    ReleaseHTTPInput();
    // An end that waited for this answer goes on.
    if (IsHTTPEnding())
        WakeTick();
}

// This is the question an end asks before it shuts the output; IsHTTPAnswerOwed asks whether the
// tracker still counts an answer as due, the same test that HoldHTTPInput makes.
bool CMessagingConnnectionContext::IsHTTPAnswerUnfinished()
{
    std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
    return m_hatHTTPAnswer.IsAnswerUnfinished();
}

bool CMessagingConnnectionContext::IsHTTPAnswerOwed()
{
    std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
    return m_hatHTTPAnswer.IsAnswerOwed();
}

void CMessagingConnnectionContext::SetHTTPAnswerFramedByWriter()
{
    std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
    m_hatHTTPAnswer.SetWriterFramed();
}

// For a writer that knows itself where its answer ends. If the answer lasts until the close, the
// end begins without a wait for further writes; otherwise the note is handled as one from
// NoteHTTPAnswer.
void CMessagingConnnectionContext::CompleteHTTPAnswer(bool endsConnection)
{
    CHttpAnswerTrack::SNote note;
    {
        std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
        note = m_hatHTTPAnswer.Complete(endsConnection);
    }
    if (note.m_bEndsConnection)
    {
        // The answer lasted until the close: it is over, and so is the connection.
        EndHTTPAfterReply(nullptr, IBaseLogger::SEV_STATUS);
        WakeTick();
        return;
    }
    // The mark of 0 has no effect: a note that ends the connection has already returned above.
    TakeHTTPAnswerNote(note, 0);
}

// Returns false when no answer is owed and reading may go on, and true when the caller has to
// leave the input alone. Holding has two steps: first the request is just left in the reader, and
// only when the reader is full is the socket's input stopped.
bool CMessagingConnnectionContext::HoldHTTPInput()
{
    {
        std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
        if (!m_hatHTTPAnswer.IsAnswerOwed())
            return false;
        // Set under the same lock as the test above. An answer completed between the two would
        // otherwise find no reader waiting, and the buffered request would get no wake-up.
        m_bHTTPReadHeld = true;
        if (m_piicHTTPInputHeld)
            return true;
    }
    // What arrived is kept unread in the reader, so that the socket's readiness (and its end)
    // is served; once the reader is full the rest stays in the socket, which is not polled for
    // input meanwhile, so that the input thread does not spin on it.
    if (!m_pbcrReader)
        return true;
    m_pbcrReader->UpdateInternalBuffer();
    char* held = nullptr;
    // The reader counts as full from one byte below its size: of 8192 bytes, 8190 cached still
    // leave the socket polled, and 8191 lead to the hold.
    if (m_pbcrReader->GetInternalCachedBlock(&held) + 1 < int(m_pbcrReader->GetBufferSize()))
        return true;
    CStickyScope scope;
    IInternetConnection* transport = GetTransport(scope);
    IInputHoldable* holdable = dynamic_cast<IInputHoldable*>(transport);
    // Under the lock, so that a release cannot come between.
    std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
    // Whole meanwhile: the reading goes on.
    if (!m_bHTTPReadHeld || m_piicHTTPInputHeld || !holdable)
        return true;
    // This reference keeps the transport until ReleaseHTTPInput, which lifts the hold on this very
    // object even if the context's connection has changed by then.
    transport->AddRef();
    m_piicHTTPInputHeld = transport;
    holdable->HoldInput(true);
    return true;
}

// Undoes both steps of HoldHTTPInput. The hold is lifted under the same mutex under which it is
// set, so the two calls cannot overtake each other; the reference is released and the tick woken
// after the lock.
void CMessagingConnnectionContext::ReleaseHTTPInput()
{
    IInternetConnection* held = nullptr;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
        waiting = m_bHTTPReadHeld;
        m_bHTTPReadHeld = false;
        held = m_piicHTTPInputHeld;
        m_piicHTTPInputHeld = nullptr;
        if (IInputHoldable* holdable = dynamic_cast<IInputHoldable*>(held))
            holdable->HoldInput(false);
    }
    if (held)
        held->Release();
    // The request already buffered is read by the tick.
    if (waiting)
        WakeTick();
}

// Picks the lowest layer known: the transport under TLS, else the one under the legacy wrapping,
// else the connection itself. Null without a connection.
IInternetConnection* CMessagingConnnectionContext::GetTransport(CStickyScope& scope)
{
    CStickyScope connectionScope;
    IInternetConnection* connection = GetConnection(connectionScope);
    if (!connection)
        return nullptr;
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    IInternetConnection* transport =
        m_piicTLSTransport ? m_piicTLSTransport : m_piicLegacyWrapped ? m_piicLegacyWrapped : connection;
    scope.Assign(transport);
    return transport;
}

// One step from the reply to the lingering, made to be called again and again: any condition that
// is not met returns without changing the state, and TickHTTPEnd calls it anew.
void CMessagingConnnectionContext::ContinueHTTPEnd()
{
    if (m_iHTTPEndState.load() != HES_AFTER_REPLY || !m_bAlive.load())
        return;
    // A reply answered later (after a login delay) or a body still going out is waited for.
    if (m_bHTTPEndWaitsForReply && !m_bHTTPAnswerAbandoned.load() &&
        (m_uiStreamWrites.load() == m_uiHTTPEndWriteMark || GetFileUploadAgent() || GetGuestMonitorChannelID() != 0 ||
         m_bHTTPReplyContinues.load() || IsHTTPAnswerUnfinished()))
        return;
    CStickyScope connectionScope;
    IInternetConnection* connection = GetConnection(connectionScope);
    if (!connection)
        return;
    // The socket under the secure sessions.
    CStickyScope transportScope;
    IInternetConnection* transport;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        transport = m_piicTLSTransport ? m_piicTLSTransport : m_piicLegacyWrapped ? m_piicLegacyWrapped : connection;
        transportScope.Assign(transport);
    }
    // Both queues have to be empty. Bytes that have left the secure session may still wait in the
    // transport, and shutting the output then would cut the reply.
    if (connection->GetCurrentWriteQueueLength() > 0 ||
        (transport != connection && transport->GetCurrentWriteQueueLength() > 0))
        return;
    IHalfClosable* halfClosable = dynamic_cast<IHalfClosable*>(transport);
    // A failed shutdown keeps the state, so a later call tries again. A transport that cannot be
    // half closed goes straight on to the lingering.
    if (halfClosable && !halfClosable->ShutdownOutput())
        return;
    // Cleared before the state changes, since TickHTTPEnd starts counting as soon as it sees the
    // lingering state.
    m_iHTTPLingerSeconds = 0;
    m_iHTTPEndState = HES_LINGERING;
}

// Returns true only when it has disconnected, so that the caller knows the connection is gone.
bool CMessagingConnnectionContext::TickHTTPEnd()
{
    if (m_iHTTPEndState.load() == HES_NONE)
        return false;
    ContinueHTTPEnd();
    // The count goes up only in the lingering state, because the first condition cuts the rest
    // off. With a limit of 5 the sixth such tick disconnects.
    if (m_iHTTPEndState.load() != HES_LINGERING || ++m_iHTTPLingerSeconds <= HTTP_LINGER_SECONDS)
        return false;
    Disconnect();
    return true;
}

// Reads and drops what the peer still sends. Input left unread at the close makes TCP reset the
// connection, and the peer could then lose the end of the reply.
void CMessagingConnnectionContext::DiscardHTTPInput()
{
    if (!m_pbcrReader)
        return;
    // At most 1 MiB an event: a peer that keeps sending does not hold the input thread.
    const int piece = 65536;
    for (int round = 0; round < 16; ++round)
    {
        int count = m_pbcrReader->Skip(piece, true);
        if (count > 0)
            CountReceivedBytes(count);
        // Less than a whole piece means that nothing more is at hand; this covers 0 and errors
        // too.
        if (count < piece)
            break;
    }
}

// Takes the body as it arrives and returns true whenever input runs out, to be called again. When
// the body is whole, or none is expected, it goes on in the same call to the dispatch, the
// decision about the end and the reset.
bool CMessagingConnnectionContext::ReadHTTPBody(SHttpReadContext& http)
{
    ReportConnectionState(true);
    SConnectionChannelContext* channel = &m_vccChannels[0];
    if (http.m_bBodyExpected && http.m_iContentLength > 0)
    {
        if (!http.m_bBodyStarted)
        {
            // The place for the body is chosen once, at the first call: the file set during
            // AcceptLargePostContent, memory, or neither. In the last case the bytes are still
            // read and dropped, so that the count stays right up to the next request.
            http.m_bBodyStarted = true;
            bool accepted = true;
            m_iHTTPBodyFile = -1;
            if (http.m_iContentLength > MAX_HTTP_BODY_WITHOUT_CONSENT)
            {
                CStickyScope hubScope;
                IConnectionsHub* hub = GetHub(hubScope);
                accepted = hub && hub->AcceptLargePostContent(*this, http.m_sRequestTarget.c_str(),
                                                              http.m_iContentLength);
            }
            http.m_bBodyStored = false;
            if (accepted && m_iHTTPBodyFile >= 0)
            {
                // The extension's file takes the body: memory does not grow with its length.
                http.m_bBodyStored = true;
                http.m_bBodyInFile = true;
            }
            else if (accepted)
            {
                try
                {
                    // Taken at full length at once, so that the reads below can write straight to
                    // their position. If memory runs out, m_bBodyStored stays false and the
                    // request is answered 413.
                    channel->m_sAdditionalData.assign(size_t(http.m_iContentLength), '\0');
                    channel->m_iAdditionalDataPosition = 0;
                    channel->m_iAdditionalDataEnd = http.m_iContentLength;
                    http.m_bBodyStored = true;
                }
                catch (const std::bad_alloc&)
                {
                    channel->m_sAdditionalData.clear();
                }
            }
        }
        while (http.m_iBodyBytesRead < http.m_iContentLength)
        {
            int missing = http.m_iContentLength - http.m_iBodyBytesRead;
            if (http.m_bBodyInFile && !http.m_bBodyFileFailed)
            {
                char piece[32768];
                // Asks for no more than is missing, because the bytes after the body belong to the
                // next request.
                int count = m_pbcrReader->Read(piece, std::min(missing, int(sizeof(piece))), false);
                if (count <= 0)
                    return true;
                // A failed write does not stop the reading: the rest is skipped by the branch
                // below, and DispatchHTTPRequest answers 500 once the body is over.
                if (!WriteWhole(m_iHTTPBodyFile, piece, count))
                    http.m_bBodyFileFailed = true;
                {
                    // Only the count is changed under the mutex, for GetHTTPDownloadProgress; the
                    // reading and the file access stay outside it.
                    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
                    http.m_iBodyBytesRead += count;
                }
                CountReceivedBytes(count);
                continue;
            }
            int count = http.m_bBodyStored && !http.m_bBodyInFile
                            ? m_pbcrReader->Read(&channel->m_sAdditionalData[size_t(http.m_iBodyBytesRead)], missing,
                                                 false)
                            : m_pbcrReader->Skip(missing, true);
            if (count <= 0)
                return true;
            {
                CMutexProtection lock(m_meConnection, WAIT_FOREVER);
                http.m_iBodyBytesRead += count;
            }
            CountReceivedBytes(count);
        }
    }
    // A request whose connection ends with its reply: nothing after it is read.
    bool keep = http.m_iHTTPKind == SHttpReadContext::HK_REPLY || http.m_iRTSPKind || KeepsConnection(http);
    bool request = http.m_iHTTPKind != 0 || http.m_iRTSPKind != 0;
    // Taken before the dispatch, so that a write made by the handler shows as a difference. If the
    // mark is 7 and the counter still 7, an end waits for the reply.
    unsigned int writeMark = m_uiStreamWrites.load();
    if (m_cfConnectionFormat.load() == ECF_HTTP && IsAccepted() && !http.m_sRequestTarget.empty() &&
        (http.m_iHTTPKind == SHttpReadContext::HK_GET || http.m_iHTTPKind == SHttpReadContext::HK_HEAD ||
         http.m_iHTTPKind == SHttpReadContext::HK_POST))
    {
        // Owed from now until its last byte is written, however late that is.
        std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
        // Must come before the dispatch, as the handler may write its answer at once. HEAD is told
        // apart because its answer has no body, whatever length it announces.
        m_hatHTTPAnswer.BeginRequest(http.m_iHTTPKind == SHttpReadContext::HK_HEAD);
    }
    DispatchHTTPRequest(http);
    m_iHTTPBodyFile = -1;
    // A handler may have turned the connection into a web socket, which lives on after this
    // request.
    if (request && !keep && IsAccepted() && m_cfConnectionFormat != ECF_WEB_SOCKET)
        BeginHTTPEnd(true, writeMark);
    else if (IsHTTPEnding())
        ContinueHTTPEnd(); // the answer ended the conversation
    // The handler has returned, so its pointer to the body is no longer needed. Shrinking gives
    // the memory back, or a large upload would stay allocated as long as the connection is kept.
    channel->m_sAdditionalData.clear();
    channel->m_sAdditionalData.shrink_to_fit();
    channel->m_iAdditionalDataPosition = 0;
    channel->m_iAdditionalDataEnd = 0;
    {
        // Other threads may be reading the progress from these fields. After the reset the next
        // ReadHTTP starts with a request line.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        http.Reset();
    }
    HandleTCPProgress();
    return true;
}

// Hands a whole request or reply to the hub. The target and the body point into storage that
// ReadHTTPBody clears right after this call, so a handler that answers later needs copies. Without
// a hub nothing is answered here.
void CMessagingConnnectionContext::DispatchHTTPRequest(SHttpReadContext& http)
{
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub)
        return;
    const char* target = http.m_sRequestTarget.c_str();
    bool hasBody = http.m_bBodyExpected && http.m_iContentLength > 0;
    // Whatever answered the last request, this one's answer is whole unless its handler says.
    m_bHTTPReplyContinues = false;
    if (!http.m_sRequestTarget.empty())
    {
        switch (http.m_iHTTPKind)
        {
        case SHttpReadContext::HK_HEAD:
            hub->HandleHttpGetQuery(*this, target, false);
            break;
        case SHttpReadContext::HK_GET:
            hub->HandleHttpGetQuery(*this, target, true);
            break;
        case SHttpReadContext::HK_POST:
            // The order matters: a body that was not stored gets 413 and a failed file 500 before
            // any handler runs. A handler that gets a null body with a positive length has its
            // data in the file; null with 0 means that there was no body.
            if (hasBody && !http.m_bBodyStored)
                SendHTTPError(413, "content too large");
            else if (hasBody && http.m_bBodyFileFailed)
                SendHTTPError(500, "body could not be stored");
            else if (hasBody && http.m_bBodyInFile)
                hub->HandleHttpPost(*this, target, nullptr, http.m_iContentLength);
            else if (hasBody)
                hub->HandleHttpPost(*this, target, m_vccChannels[0].m_sAdditionalData.data(), http.m_iContentLength);
            else
                hub->HandleHttpPost(*this, target, nullptr, 0);
            break;
        default:
            break;
        }
    }
    if (http.m_iHTTPKind == SHttpReadContext::HK_REPLY && m_cfConnectionFormat == ECF_WEB_REQUEST_1)
    {
        // Any code but 200 is only logged and the hub does not hear of it.
        if (http.m_iReplyCode != 200)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Invalid reply code from social network 1 web service");
                record.AddParameter(L"Reply code", http.m_iReplyCode);
                AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
        }
        else if (http.m_bBodyExpected && http.m_iRequestKind == SHttpReadContext::RQ_SOCIAL_NETWORK_STATE)
        {
            // Passed only if the body lies in memory; otherwise the hub gets null and a length of
            // 0.
            const char* body = hasBody && http.m_bBodyStored && !http.m_bBodyInFile ? m_vccChannels[0].m_sAdditionalData.data() : nullptr;
            hub->HandleSocialNetwork1WebReply(*this, body, body ? http.m_iContentLength : 0,
                                              static_cast<const SSocialNetwork1ConnectionParams*>(
                                                  m_pConnectionParameters));
        }
    }
    // A plain HTTP request has kind 0 here and falls through to the default.
    switch (http.m_iRTSPKind)
    {
    case SHttpReadContext::RK_OPTIONS:
        hub->HandleRTSPOptionsQuery(*this, target);
        break;
    case SHttpReadContext::RK_DESCRIBE:
        hub->HandleRTSPDescribeQuery(*this, target);
        break;
    case SHttpReadContext::RK_SETUP:
        hub->HandleRTSPSetupQuery(*this, target, http.m_sTransport.c_str());
        break;
    case SHttpReadContext::RK_PLAY:
        hub->HandleRTSPPlayQuery(*this, target);
        break;
    case SHttpReadContext::RK_TEARDOWN:
        hub->HandleRTSPTearDownQuery(*this, target);
        break;
    case SHttpReadContext::RK_GET_PARAMETER:
        hub->HandleRTSPGetParameterQuery(*this, target);
        break;
    case SHttpReadContext::RK_SET_PARAMETER:
        hub->HandleRTSPSetParameterQuery(*this, target);
        break;
    case SHttpReadContext::RK_REPLY:
        hub->HandleRTSPServerReply(*this, http.m_iReplyCode, http.m_sTransport.c_str());
        break;
    case SHttpReadContext::RK_UNKNOWN:
        SendRTSPError(501, "Not Implemented");
        break;
    case SHttpReadContext::RK_NOT_ALLOWED:
    {
        std::string reply = Format("RTSP/1.0 405 Method Not Allowed\r\nCSeq: %d\r\nAllow: OPTIONS, DESCRIBE, SETUP, "
                                   "TEARDOWN, PLAY, GET_PARAMETER, SET_PARAMETER\r\nContent-Length: 0\r\n\r\n",
                                   GetRTSPSequenceNumber());
        SendMessage(reply.data(), int(reply.size()), nullptr);
        break;
    }
    default:
        break;
    }
}

// Sends the header alone, for content that is written afterwards in pieces. The length is 64 bits
// wide, so it may exceed what SendHTTPContent can take.
bool CMessagingConnnectionContext::SendHTTPContentHeader(const char* contentType, bool cacheable,
                                                         unsigned long long length)
{
    CContentHeader header(contentType, cacheable, length);
    return header.Length() > 0 && SendMessage(header.Data(), header.Length(), nullptr);
}

// The header announces the full length even when the bytes are left out: 500 with withBody false
// gives "Content-Length: 500" and nothing after the empty line, as an answer to HEAD should.
bool CMessagingConnnectionContext::SendHTTPContent(const char* contentType, bool cacheable, const void* body,
                                                   int length, bool withBody)
{
    unsigned long long contentLength = length > 0 ? static_cast<unsigned long long>(length) : 0;
    CContentHeader header(contentType, cacheable, contentLength);
    bool withBytes = body && withBody && length > 0;
    return SendHTTPReply(header.Data(), header.Length(), withBytes ? body : nullptr, withBytes ? length : 0);
}

bool CMessagingConnnectionContext::WriteHTMLRedirectCode(int seconds, const char* url, bool withBody)
{
    // The target goes into an HTML attribute: escaped, so that no text can end the attribute.
    std::string target(url ? url : "");
    mu::EscapeXML(target);
    std::string page = "<html><head><title>Redirect</title><meta http-equiv='refresh' content='";
    page += std::to_string(seconds);
    page += ";url=";
    page += target;
    page += "'/></head><body><p>Redirecting</p></body></html>";
    // The page length is passed on as an int, so a larger page is refused rather than cut.
    if (page.size() > size_t(INT_MAX))
        return false;
    return SendHTTPContent("text/html", false, page.data(), int(page.size()), withBody);
}

// The page goes out with status 200, since SendHTTPContent knows no other; the error stands only
// in the text. SendHTTPError is the one that sets a status code.
bool CMessagingConnnectionContext::SendHTMLTextError(const char* message, bool withBody)
{
    // The message is page text: escaped, so that no text becomes markup.
    std::string text(message ? message : "");
    mu::EscapeXML(text);
    std::string page = "<html><head><title>Error</title></head><body>"
                       "<p style='text-align:center;color:red;'><h1>Error: ";
    page += text;
    page += "</h1></p></body></html>";
    if (page.size() > size_t(INT_MAX))
        return false;
    return SendHTTPContent("text/html", false, page.data(), int(page.size()), withBody);
}

bool CMessagingConnnectionContext::SendDefaultHttpContent(bool withBody)
{
    // The page's text around the up time and the address, kept per thread and built again only
    // when the title or the recordings' key changes.
    struct SStatusPage
    {
        bool m_bBuilt = false;
        std::wstring m_wsTitle;
        std::string m_sPublicKey;
        std::string m_sBasePoint;
        std::string m_sHead; // up to the up time
        std::string m_sTail; // after the address
        long long m_llUpSeconds = -1;
        std::string m_sUpTime;
    };
    // One copy per thread needs no lock. Each call compares it with the hub's present values, so a
    // thread that served no page for long still notices a change.
    static thread_local SStatusPage t_page;
    static thread_local std::string t_sPublicKey;
    static thread_local std::string t_sBasePoint;
    static const char MIDDLE[] = "</td></tr><tr><th>Your address</th><td>";

    long long upTime = 0;
    bool titleChanged = false;
    // Cleared first because these texts outlive the call: without a hub nobody fills them, and the
    // key of an earlier page would remain.
    t_sPublicKey.clear();
    t_sBasePoint.clear();
    {
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        const std::wstring* title = hub ? &hub->GetLongName() : nullptr;
        // Without a hub the title counts as empty, so a page built earlier with a title is built
        // again.
        titleChanged = title ? *title != t_page.m_wsTitle : !t_page.m_wsTitle.empty();
        if (titleChanged)
            t_page.m_wsTitle = title ? *title : std::wstring();
        if (hub)
        {
            upTime = hub->GetUpTime();
            hub->GetRecordingSignatureKey(t_sPublicKey, t_sBasePoint);
        }
    }
    if (!t_page.m_bBuilt || titleChanged || t_sPublicKey != t_page.m_sPublicKey || t_sBasePoint != t_page.m_sBasePoint)
    {
        // The new key is kept beside the page built from it, so that the next call compares with
        // what the page shows.
        t_page.m_sPublicKey = t_sPublicKey;
        t_page.m_sBasePoint = t_sBasePoint;
        std::string title = mu::WideStringToNarrow(t_page.m_wsTitle);
        mu::EscapeXML(title);
        t_page.m_sHead = Format("<html><head><title>%s</title><meta http-equiv='refresh' content='50'/></head>"
                                "<body><h1><u>%s</u></h1><br/><table border='1'><tr><th>Version</th><td>%s</td></tr>"
                                "<tr><th>Up time</th><td>",
                                title.c_str(), title.c_str(), SERVER_VERSION);
        t_page.m_sTail = "</td></tr>";
        // What checks the recordings' signatures (hexadecimal texts, nothing to escape).
        if (!t_sPublicKey.empty())
            t_page.m_sTail += Format("<tr><th>Recordings public key</th><td>%s</td></tr><tr><th>Base point</th>"
                                     "<td>%s</td></tr>",
                                     t_sPublicKey.c_str(), t_sBasePoint.c_str());
        t_page.m_sTail += "</table></body></html>";
        // Format gives an empty text on failure; the page then stays unbuilt and the next call
        // tries again.
        t_page.m_bBuilt = !t_page.m_sHead.empty();
        if (!t_page.m_bBuilt)
            return false;
    }
    // The hub's value is divided down to seconds: 90500000 gives 90.
    long long upSeconds = upTime / 1000000;
    // Within one second the text is used again. The starting value of -1 makes the first call
    // format it.
    if (upSeconds != t_page.m_llUpSeconds)
    {
        char upTimeText[80] = {};
        mu::GetTimeSpanString(upSeconds, upTimeText, sizeof(upTimeText));
        t_page.m_sUpTime = upTimeText;
        t_page.m_llUpSeconds = upSeconds;
    }
    // Differs from connection to connection, so it is not kept with the page but put in for each
    // reply.
    std::string address = GetReliableRemoteAddress();
    mu::EscapeXML(address);
    std::string page;
    page.reserve(t_page.m_sHead.size() + t_page.m_sUpTime.size() + sizeof(MIDDLE) + address.size() +
                 t_page.m_sTail.size());
    page += t_page.m_sHead;
    page += t_page.m_sUpTime;
    page += MIDDLE;
    page += address;
    page += t_page.m_sTail;
    if (page.size() > size_t(INT_MAX))
        return false;
    return SendHTTPContent("text/html", true, page.data(), int(page.size()), withBody);
}

// The reason serves as the body too, followed by a CR LF: "Not Found" has 9 characters and the
// length says 11. For HEAD the length stays the same and the body is left out.
bool CMessagingConnnectionContext::SendHTTPError(int code, const char* reason)
{
    if (!reason)
        reason = "";
    bool head = false;
    {
        // The tracker knows whether the request being answered was HEAD. The lock ends before the
        // sending, since outgoing data is noted under the same mutex.
        std::lock_guard<std::mutex> lock(m_mxHTTPAnswer);
        head = m_hatHTTPAnswer.IsAnswerToHead();
    }
    // An answer to HEAD has its head alone.
    std::string reply = Format("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s%s", code,
                               reason, int(std::strlen(reason)) + 2, head ? "" : reason, head ? "" : "\r\n");
    return !reply.empty() && SendMessage(reply.data(), int(reply.size()), nullptr);
}

// Each line in extraHeaders has to bring its own CR LF, because the template adds only the empty
// line that ends the header. The session line appears only while a guest channel is set.
bool CMessagingConnnectionContext::SendRTSPReply(const char* extraHeaders)
{
    std::string session;
    unsigned int guest = GetGuestMonitorChannelID();
    if (guest != 0)
        session = Format("Session: %d\r\n", int(guest));
    std::string reply = Format("RTSP/1.0 200 OK\r\nCSeq: %d\r\n%s%s\r\n", GetRTSPSequenceNumber(), session.c_str(),
                               extraHeaders ? extraHeaders : "");
    return !reply.empty() && SendMessage(reply.data(), int(reply.size()), nullptr);
}

bool CMessagingConnnectionContext::SendRTSPContent(const char* firstLine, const char* contentType, const void* body,
                                                   int length)
{
    if (length < 0 || (length > 0 && !body))
        return false;
    // An accepted connection answers and repeats the number of the request; one opened by this
    // side sends a request of its own and takes the next number, 5 after 4.
    int sequence = IsAccepted() ? GetRTSPSequenceNumber() : ++m_iRTSPSequenceNumber;
    std::string message = Format("%s\r\nCSeq: %d\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                                 firstLine ? firstLine : "", sequence, contentType ? contentType : "", length);
    if (message.empty())
        return false;
    try
    {
        // Header and body go out in a single message, so nothing written by another thread can
        // come between them.
        message.append(static_cast<const char*>(body), size_t(length));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    if (message.size() > size_t(INT_MAX))
        return false;
    return SendMessage(message.data(), int(message.size()), nullptr);
}

bool CMessagingConnnectionContext::SendRTSPError(int code, const char* reason)
{
    // Every RTSP answer names the request it answers: players match replies by CSeq.
    std::string reply = Format("RTSP/1.0 %d %s\r\nCSeq: %d\r\nContent-Length: 0\r\n\r\n", code,
                               reason ? reason : "", GetRTSPSequenceNumber());
    return !reply.empty() && SendMessage(reply.data(), int(reply.size()), nullptr);
}

bool CMessagingConnnectionContext::SendRTSPOptionsRequest()
{
    int sequence = ++m_iRTSPSequenceNumber;
    char request[200];
    int length = std::snprintf(request, sizeof(request), "OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", sequence);
    // snprintf returns the length it would have needed, so a value at or above the buffer size
    // means a cut text, which is not sent.
    return length > 0 && length < int(sizeof(request)) && SendMessage(request, length, nullptr);
}

// Sends HEAD to the peer of a conversation opened by this side. A host name too long for the
// buffer gives false before any state is touched.
bool CMessagingConnnectionContext::SentHTTPHeadersRequest()
{
    std::string host;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        host = m_sReliableRemoteName;
    }
    char request[300];
    int length = std::snprintf(request, sizeof(request), "HEAD / HTTP/1.1\r\nHost: %s\r\n\r\n", host.c_str());
    if (length <= 0 || length >= int(sizeof(request)))
        return false;
    SHttpReadContext* http = GetHttpReadContext();
    {
        // Set before the request goes out, as the reply is read on the input path. A reply to HEAD
        // may name a length without a body following, and ReadHTTPBody would wait for bytes that
        // do not come.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        http->m_bBodyExpected = false;
    }
    return SendMessage(request, length, nullptr);
}

bool CMessagingConnnectionContext::SendSocialNetworkStateCheckRequest()
{
    std::string host;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        host = m_sReliableRemoteName;
    }
    char request[300];
    int length = std::snprintf(request, sizeof(request),
                               "GET /commonapi/checkstate HTTP/1.1\r\nHost: %s\r\nAccept: text/plain\r\n\r\n",
                               host.c_str());
    if (length <= 0 || length >= int(sizeof(request)))
        return false;
    SHttpReadContext* http = GetHttpReadContext();
    {
        // Marked before the sending, so that the reply finds its kind. DispatchHTTPRequest passes
        // only replies of kind RQ_SOCIAL_NETWORK_STATE to the hub, so a 200 to this request is
        // read and not handed on.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        http->m_iRequestKind = SHttpReadContext::RQ_STATE_CHECK;
    }
    return SendMessage(request, length, nullptr);
}
