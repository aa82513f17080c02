/*
 * Follows the bytes of HTTP/1.x answers, in whatever pieces they arrive, to tell when the answer
 * owed to a request is complete and when the connection must end. BeginRequest marks an answer as
 * owed; Feed then goes from the head to a counted body or chunks and back to the next head, with
 * ReadHead choosing how the body is delimited. A writer that frames its own answer calls
 * SetWriterFramed before any head byte is fed and Complete at the end. m_sHead holds the
 * unfinished head and, later, the unfinished chunk line, so a line may be split between calls.
 */
#include "Connections/HttpAnswerTrack.h"

#include <cctype>
#include <cstring>

namespace
{

const char STATUS_PREFIX[] = "HTTP/1.";
const size_t STATUS_PREFIX_LENGTH = sizeof(STATUS_PREFIX) - 1;

// Changes ASCII letters only, so the comparison of header names does not depend on the locale.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string Trimmed(const std::string& text, size_t start, size_t end)
{
    while (start < end && IsBlank(text[start]))
        ++start;
    // A CR is dropped only at the end, where it is left over from a line cut before its LF.
    while (end > start && (IsBlank(text[end - 1]) || text[end - 1] == '\r'))
        --end;
    return text.substr(start, end - start);
}

bool EqualsIgnoringCase(const std::string& text, const char* word)
{
    size_t length = std::strlen(word);
    if (text.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (Lower(text[i]) != Lower(word[i]))
            return false;
    return true;
}

// A comma-separated list value holds the element (any case).
bool HasElement(const std::string& value, const char* element)
{
    size_t start = 0;
    for (;;)
    {
        size_t comma = value.find(',', start);
        size_t end = comma == std::string::npos ? value.size() : comma;
        // For "keep-alive, Close" the second element is trimmed to "Close" and matches "close".
        if (EqualsIgnoringCase(Trimmed(value, start, end), element))
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

// A Content-Length value: one decimal, or a list of equal ones; false otherwise.
bool ReadLength(const std::string& value, unsigned long long& length)
{
    bool seen = false;
    size_t start = 0;
    for (;;)
    {
        size_t comma = value.find(',', start);
        std::string element = Trimmed(value, start, comma == std::string::npos ? value.size() : comma);
        // Eighteen decimal digits fit in 64 bits, so the sum below cannot overflow. "5, 5" gives
        // 5, while "5, 6", "5," and "+5" are refused.
        if (element.empty() || element.size() > 18)
            return false;
        unsigned long long number = 0;
        for (char c : element)
        {
            if (c < '0' || c > '9')
                return false;
            number = number * 10 + static_cast<unsigned long long>(c - '0');
        }
        if (seen && number != length)
            return false;
        length = number;
        seen = true;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace

// Gives the position just after the blank line, or 0 when there is none yet, and takes line ends
// with or without CR. In "A\r\n\r\nB" the LF at 2 is followed by CR and LF, so the result is 5,
// the place of B.
size_t CHttpAnswerTrack::FindHeadEnd(const std::string& text, size_t from)
{
    for (size_t at = text.find('\n', from); at != std::string::npos; at = text.find('\n', at + 1))
    {
        if (at + 1 < text.size() && text[at + 1] == '\n')
            return at + 2;
        if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n')
            return at + 3;
    }
    return 0;
}

void CHttpAnswerTrack::BeginRequest(bool head)
{
    // To be called before the answer is fed. An answer to a HEAD request may state a length yet
    // has no body, which its bytes alone do not show.
    m_bOwed = true;
    m_bHeadRequest = head;
}

void CHttpAnswerTrack::SetWriterFramed()
{
    // Takes effect only while an answer is owed and none of its head has been kept; otherwise Feed
    // goes on parsing as before.
    if (m_bOwed && m_eState == AT_HEAD && m_sHead.empty())
        m_eState = AT_WRITER_FRAMED;
}

CHttpAnswerTrack::SNote CHttpAnswerTrack::Complete(bool endsConnection)
{
    SNote note;
    if (m_eState != AT_WRITER_FRAMED)
        return note;
    note.m_bCompleted = m_bOwed;
    note.m_bEndsConnection = endsConnection;
    m_bOwed = false;
    m_bHeadRequest = false;
    // A connection that goes on expects a new head next; one that ends has its further bytes
    // passed over.
    m_eState = endsConnection ? AT_UNTIL_CLOSE : AT_HEAD;
    return note;
}

void CHttpAnswerTrack::Abandon()
{
    // Feed passes over everything from here on, and neither SetWriterFramed nor Complete has an
    // effect in this state.
    m_eState = AT_ABANDONED;
    m_sHead.clear();
}

void CHttpAnswerTrack::Finish(SNote& note)
{
    m_eState = AT_HEAD;
    m_ullBodyLeft = 0;
    // An answer that nobody asked for is followed to its end as well, but is not reported as
    // completed.
    if (m_bOwed)
        note.m_bCompleted = true;
    m_bOwed = false;
    m_bHeadRequest = false;
}

CHttpAnswerTrack::SNote CHttpAnswerTrack::Feed(const char* data, size_t length)
{
    SNote note;
    size_t used = 0;
    // Each pass handles one part, so a single buffer may hold the end of one answer and the head
    // of the next.
    while (data && used < length)
    {
        switch (m_eState)
        {
        case AT_HEAD:
        {
            // Goes back two characters because the blank line may be split: the earlier piece can
            // end in "\n\r" and the new one begin with "\n".
            size_t searched = m_sHead.size() >= 2 ? m_sHead.size() - 2 : 0;
            size_t room = MAX_HEAD - m_sHead.size();
            size_t taken = length - used < room ? length - used : room;
            m_sHead.append(data + used, taken);
            // Compares only as much as has arrived, so "HT" passes as a possible beginning and the
            // rest is checked with the next piece.
            size_t compared = m_sHead.size() < STATUS_PREFIX_LENGTH ? m_sHead.size() : STATUS_PREFIX_LENGTH;
            bool answer = m_sHead.compare(0, compared, STATUS_PREFIX, compared) == 0;
            size_t end = answer ? FindHeadEnd(m_sHead, searched) : 0;
            if (!answer || (end == 0 && m_sHead.size() >= MAX_HEAD))
            {
                // Bytes that begin no answer, or a head without end: whatever follows cannot be
                // told apart from them.
                m_sHead.clear();
                m_eState = AT_UNTIL_CLOSE;
                note.m_bEndsConnection = true;
                return note;
            }
            if (end == 0)
            {
                used += taken;
                break;
            }
            // The bytes after the head go on as what follows it.
            used += taken - (m_sHead.size() - end);
            // Cuts off the surplus just given back. With 100 bytes kept before, 50 taken and the
            // head ending at 120, 20 of the new bytes are used and 30 are read again as body.
            m_sHead.resize(end);
            ReadHead(note);
            // Must be empty before the next pass, since the chunk lines and the next head are
            // collected in the same string.
            m_sHead.clear();
            break;
        }
        case AT_BODY:
        {
            used += CountBody(length - used);
            if (m_ullBodyLeft == 0)
                Finish(note);
            break;
        }
        case AT_CHUNKS:
            used += FeedChunks(data + used, length - used, note);
            break;
        // In the remaining states, such as until the close or another protocol, the bytes are
        // passed over unread.
        default:
            used = length;
            break;
        }
    }
    return note;
}

size_t CHttpAnswerTrack::CountBody(size_t available)
{
    // Compared in 64 bits; the remaining length is narrowed only when it is below available and so
    // fits a size_t.
    size_t counted = static_cast<unsigned long long>(available) > m_ullBodyLeft ? static_cast<size_t>(m_ullBodyLeft)
                                                                               : available;
    m_ullBodyLeft -= counted;
    return counted;
}

size_t CHttpAnswerTrack::FeedChunks(const char* data, size_t length, SNote& note)
{
    size_t used = 0;
    // Stops when the last trailer line has set the state back to the head, so that Feed reads the
    // remaining bytes as the next answer.
    while (used < length && m_eState == AT_CHUNKS)
    {
        if (m_eChunk == CS_DATA)
        {
            used += CountBody(length - used);
            // The data is followed by a line end of its own, which must be read before the next
            // size line.
            if (m_ullBodyLeft == 0)
                m_eChunk = CS_DATA_END;
            continue;
        }
        const char* newline = static_cast<const char*>(std::memchr(data + used, '\n', length - used));
        size_t taken = newline ? static_cast<size_t>(newline - (data + used)) + 1 : length - used;
        m_sHead.append(data + used, taken);
        used += taken;
        // Checked before the line is known to be complete, so a line that arrives in many small
        // pieces cannot grow without bound.
        if (m_sHead.size() > MAX_CHUNK_LINE)
        {
            m_sHead.clear();
            m_eState = AT_UNTIL_CLOSE;
            note.m_bEndsConnection = true;
            return length;
        }
        if (!newline)
            continue;
        std::string line = Trimmed(m_sHead, 0, m_sHead.size() - 1);
        m_sHead.clear();
        bool bad = false;
        switch (m_eChunk)
        {
        case CS_SIZE:
        {
            unsigned long long size = 0;
            size_t digits = 0;
            // "1A;x=1" gives 1 * 16 + 10 = 26 bytes. At most 15 digits are read, which fits 64
            // bits; a sixteenth digit is neither ';' nor a blank and makes the line bad.
            while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])) && digits < 15)
            {
                char c = Lower(line[digits]);
                size = size * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
                ++digits;
            }
            bad = digits == 0 || (digits < line.size() && line[digits] != ';' && !IsBlank(line[digits]));
            m_ullBodyLeft = size;
            // Size 0 is the last chunk: no data follows it, only trailer lines up to an empty one.
            m_eChunk = size > 0 ? CS_DATA : CS_TRAILER;
            break;
        }
        case CS_DATA_END:
            bad = !line.empty();
            m_eChunk = CS_SIZE;
            break;
        case CS_TRAILER:
            // Trailer lines with text are dropped; the empty line completes the answer.
            if (line.empty())
            {
                m_eChunk = CS_SIZE;
                Finish(note);
            }
            break;
        default:
            break;
        }
        if (bad)
        {
            m_eState = AT_UNTIL_CLOSE;
            note.m_bEndsConnection = true;
            return length;
        }
    }
    return used;
}

void CHttpAnswerTrack::ReadHead(SNote& note)
{
    const std::string& head = m_sHead;
    size_t lineEnd = head.find('\n');
    size_t space = head.find(' ');
    int code = -1;
    // There must be three characters after the first space within the first line. One that is no
    // digit turns the code to -1, which then stays and is refused below.
    if (space != std::string::npos && space + 4 <= lineEnd)
    {
        code = 0;
        for (size_t i = space + 1; i < space + 4; ++i)
            code = head[i] >= '0' && head[i] <= '9' && code >= 0 ? code * 10 + (head[i] - '0') : -1;
    }
    if (code < 100)
    {
        m_eState = AT_UNTIL_CLOSE;
        note.m_bEndsConnection = true;
        return;
    }
    bool close = false;
    bool coded = false;
    bool chunked = false;
    bool lengthSeen = false;
    bool lengthBad = false;
    unsigned long long length = 0;
    for (size_t at = lineEnd + 1; at < head.size();)
    {
        size_t end = head.find('\n', at);
        if (end == std::string::npos)
            end = head.size();
        size_t colon = head.find(':', at);
        if (colon != std::string::npos && colon < end)
        {
            std::string name = head.substr(at, colon - at);
            std::string value = Trimmed(head, colon + 1, end);
            if (EqualsIgnoringCase(name, "Connection"))
                close = close || HasElement(value, "close");
            else if (EqualsIgnoringCase(name, "Transfer-Encoding"))
            {
                // The last coding of every line together.
                coded = true;
                std::string codings = value;
                // Empty elements at the end do not count: "gzip, chunked," is cut to "gzip,
                // chunked", whose last coding is chunked. For "chunked, gzip" the result is false,
                // and a later line replaces the result of an earlier one.
                while (!codings.empty() && (codings.back() == ',' || IsBlank(codings.back())))
                    codings.pop_back();
                size_t last = codings.rfind(',');
                chunked = EqualsIgnoringCase(
                    Trimmed(codings, last == std::string::npos ? 0 : last + 1, codings.size()), "chunked");
            }
            else if (EqualsIgnoringCase(name, "Content-Length"))
            {
                unsigned long long value64 = 0;
                // Repeated lines must agree. Once the length is marked bad, a later good line does
                // not mend it.
                if (!ReadLength(value, value64) || (lengthSeen && value64 != length))
                    lengthBad = true;
                length = value64;
                lengthSeen = true;
            }
        }
        at = end + 1;
    }
    // An interim answer: the final answer's head comes next.
    if (code < 200 && code != 101)
    {
        // The state stays at the head and the answer stays owed, so a 100 followed by a 200 counts
        // as one completed answer.
        note.m_bEndsConnection = note.m_bEndsConnection || close;
        return;
    }
    note.m_bEndsConnection = note.m_bEndsConnection || close;
    if (code == 101)
    {
        // The bytes that follow are no longer HTTP, so the request counts as answered here and
        // parsing stops.
        m_eState = AT_OTHER_PROTOCOL;
        if (m_bOwed)
            note.m_bCompleted = true;
        m_bOwed = false;
        return;
    }
    // These answers end with their head, whatever length or coding it states; waiting for a body
    // would swallow the next answer.
    if (m_bHeadRequest || code == 204 || code == 304)
    {
        Finish(note);
        return;
    }
    // Chunks when the last coding is chunked (a length beside it does not count); any other
    // coding, or a length that cannot be read, leaves the body until the close.
    if (coded && chunked)
    {
        m_eState = AT_CHUNKS;
        m_eChunk = CS_SIZE;
        m_ullBodyLeft = 0;
        return;
    }
    if (coded || lengthBad || !lengthSeen)
    {
        // Only the close marks the end of such a body, so the note tells that the connection ends
        // but does not report the answer as completed.
        m_eState = AT_UNTIL_CLOSE;
        note.m_bEndsConnection = true;
        return;
    }
    m_ullBodyLeft = length;
    // Finished at once, since the body state would not note the end until further bytes came.
    if (length == 0)
        Finish(note);
    else
        m_eState = AT_BODY;
}
