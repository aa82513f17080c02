/*
 * Turns a device's HTTP answer, arriving in arbitrary pieces, into the bytes the browser may have.
 * Feed collects the header block, has RewriteHeaderBlock change it and report how the body ends,
 * then passes the body by length, through FeedChunked or without limit. State lives between calls
 * in the members, and m_sHeader serves first as the header buffer, later as the buffer for one
 * line of a chunked body. Reset must come before another answer, and EndAnswer once the device has
 * finished; after a failure Feed passes nothing until Reset.
 */
#include "UserAreaWebExtension/DeviceAnswerFilter.h"

#include <cctype>
#include <cstring>

#include "Connections/HttpAnswerTrack.h"

// Without allow-same-origin the browser gives the page an opaque origin, so its scripts run apart
// from this server's pages. Browsers enforce every policy they receive, so a policy the device
// sends itself cannot loosen this one.
const char CDeviceAnswerFilter::SANDBOX_LINE[] = "Content-Security-Policy: sandbox allow-forms allow-scripts\r\n";

namespace
{

const char STATUS_PREFIX[] = "HTTP/";
const size_t STATUS_PREFIX_LENGTH = sizeof(STATUS_PREFIX) - 1;

// Compares a header line's name without regard to case; name must be given in lower case, since
// only the line's side is lowered. Blanks before the colon are skipped, so "Set-Cookie : a=1"
// still matches "set-cookie".
bool NameIs(const std::string& line, const char* name)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    size_t end = colon;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    size_t length = std::strlen(name);
    // The whole name must match: "set-cookie" does not match a "Set-Cookie2" line, so the caller
    // asks for both.
    if (end != length)
        return false;
    for (size_t i = 0; i < length; ++i)
    {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    }
    return true;
}

// The decimal value of a header line; -1 when it is not one.
long long ReadLength(const std::string& line)
{
    size_t at = line.find(':') + 1;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    long long value = 0;
    size_t digits = 0;
    // Eighteen digits always fit a long long. A nineteenth stays unread, so the check at the end
    // yields -1 instead of an overflowed value.
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) && digits < 18)
    {
        value = value * 10 + (line[at] - '0');
        ++at;
        ++digits;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n'))
        ++at;
    // Anything but blanks after the digits refuses the line: "12" gives 12, while "12, 12", "+12"
    // and an empty value give -1.
    return digits > 0 && at == line.size() ? value : -1;
}

// The last transfer coding of a Transfer-Encoding line is "chunked". Empty list elements
// ("chunked ,") do not count: a browser reads chunks there.
bool EndsWithChunked(const std::string& line)
{
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r' || line[end - 1] == '\n' ||
                       line[end - 1] == ','))
        --end;
    // Walks back over the last word only: for "Transfer-Encoding: gzip, chunked" it stops at the
    // blank after the comma, leaving "chunked" to compare.
    size_t start = end;
    // A bare CR counts as a space, as a browser reads it.
    while (start > 0 && line[start - 1] != ',' && line[start - 1] != ':' && line[start - 1] != ' ' &&
           line[start - 1] != '\t' && line[start - 1] != '\r')
        --start;
    static const char CHUNKED[] = "chunked";
    if (end - start != sizeof(CHUNKED) - 1)
        return false;
    for (size_t i = 0; i < end - start; ++i)
    {
        if (std::tolower(static_cast<unsigned char>(line[start + i])) != CHUNKED[i])
            return false;
    }
    return true;
}

// The size of a chunk-size line (without its line end): hex digits, then optionally spaces
// or tabs and an extension after ';'. -1 when it is not one.
long long ReadChunkSize(const std::string& line)
{
    long long size = 0;
    size_t at = 0;
    while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at])))
    {
        // Fifteen hex digits are 60 bits, which keeps size positive in a long long. A sixteenth
        // digit is refused even when the leading ones are zeros.
        if (at >= 15)
            return -1;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[at])));
        size = size * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        ++at;
    }
    if (at == 0)
        return -1;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    // "1a;x=1" gives 1 * 16 + 10 = 26; "1a x" gives -1, because only ';' may follow the blanks.
    return at == line.size() || line[at] == ';' ? size : -1;
}

} // namespace

void CDeviceAnswerFilter::Reset(bool bodyExpected)
{
    m_eState = AS_HEADER;
    m_eFailure = AF_NONE;
    m_bBodyExpected = bodyExpected;
    m_bHeaderPassed = false;
    m_llBodyLeft = -1;
    m_bChunked = false;
    m_eChunk = CS_SIZE;
    m_llChunkLeft = 0;
    m_sHeader.clear();
}

// An answer that ends while header bytes, counted body bytes or chunks are still due fails here.
// An earlier failure keeps its own reason.
bool CDeviceAnswerFilter::EndAnswer()
{
    if (m_eState == AS_FAILED)
        return false;
    if (IsComplete() || LastsUntilClose())
        return true;
    return Fail(AF_CUT_SHORT);
}

// Always returns false so that callers can fail and return in one statement. The buffer's memory
// is released, as nothing more will be collected for this answer.
bool CDeviceAnswerFilter::Fail(EFailure failure)
{
    m_eState = AS_FAILED;
    m_eFailure = failure;
    m_sHeader.clear();
    m_sHeader.shrink_to_fit();
    return false;
}

bool CDeviceAnswerFilter::Feed(const char* data, size_t length, std::string& out)
{
    if (m_eState == AS_FAILED)
        return false;
    if (!data || length == 0)
        return true;
    size_t used = 0;
    while (m_eState == AS_HEADER && used < length)
    {
        // At most the bound and the empty line's three bytes are kept: a larger block fails.
        size_t searched = m_sHeader.size() >= 2 ? m_sHeader.size() - 2 : 0;
        // The buffer never holds more than MAX_HEADER_BLOCK bytes at this point, since a larger
        // one has already failed, so the subtraction cannot wrap and room is at least 3.
        size_t room = MAX_HEADER_BLOCK + 3 - m_sHeader.size();
        size_t taken = length - used < room ? length - used : room;
        m_sHeader.append(data + used, taken);
        // Compares as much of the prefix as has arrived: "HT" is accepted for now, while a wrong
        // first byte fails at once.
        size_t compared = m_sHeader.size() < STATUS_PREFIX_LENGTH ? m_sHeader.size() : STATUS_PREFIX_LENGTH;
        if (m_sHeader.compare(0, compared, STATUS_PREFIX, compared) != 0)
            return Fail(AF_NOT_HTTP);
        // The search restarts two bytes before the new data, so an empty line split between two
        // pieces is still found.
        size_t end = CHttpAnswerTrack::FindHeadEnd(m_sHeader, searched);
        if (end == 0)
        {
            if (m_sHeader.size() > MAX_HEADER_BLOCK)
                return Fail(AF_HEADER_TOO_LARGE);
            used += taken;
            continue;
        }
        if (end > MAX_HEADER_BLOCK)
            return Fail(AF_HEADER_TOO_LARGE);
        int code = 0;
        long long announced = -1;
        bool chunked = false;
        std::string block;
        if (!RewriteHeaderBlock(m_sHeader.substr(0, end), block, code, announced, chunked))
            return Fail(AF_NOT_HTTP);
        // Checked before the block is added to out, so the browser sees nothing of a 101 answer.
        if (code == 101)
            return Fail(AF_UNASKED_UPGRADE);
        out += block;
        // The bytes after the block go on as what follows it.
        used += taken - (m_sHeader.size() - end);
        m_sHeader.clear();
        // After an interim answer comes the final answer's header block.
        if (code >= 100 && code < 200)
            continue;
        m_eState = AS_BODY;
        m_bHeaderPassed = true;
        // These answers have no body whatever length or coding their header announces, so this
        // test must come before the other two.
        if (!m_bBodyExpected || code == 204 || code == 304)
            m_llBodyLeft = 0;
        else if (chunked)
            m_bChunked = true;
        else
            m_llBodyLeft = announced;
    }
    if (m_eState != AS_BODY || used >= length)
        return true;
    if (m_bChunked)
    {
        used += FeedChunked(data + used, length - used, out);
        if (m_eState == AS_FAILED)
            return false;
    }
    else if (m_llBodyLeft < 0)
    {
        // Neither a length nor chunks: the body lasts as long as the answer.
        out.append(data + used, length - used);
        return true;
    }
    else
    {
        size_t rest = length - used;
        // The comparison is made in long long, so a length larger than size_t can hold is not cut
        // down. With 10 bytes left and 15 at hand, 10 pass and the other 5 cause the failure
        // below.
        size_t passed = static_cast<long long>(rest) > m_llBodyLeft ? static_cast<size_t>(m_llBodyLeft) : rest;
        out.append(data + used, passed);
        m_llBodyLeft -= static_cast<long long>(passed);
        used += passed;
    }
    if (used < length)
        return Fail(AF_AFTER_END);
    return true;
}

// Runs a small state machine: size line, data, line end, and back to a size line, until a size of
// 0 leads to the trailer. Failure is reported through m_eState, which Feed checks after the call.
size_t CDeviceAnswerFilter::FeedChunked(const char* data, size_t length, std::string& out)
{
    size_t used = 0;
    while (used < length && m_bChunked)
    {
        if (m_eChunk == CS_DATA)
        {
            size_t rest = length - used;
            size_t passed = static_cast<long long>(rest) > m_llChunkLeft ? static_cast<size_t>(m_llChunkLeft) : rest;
            out.append(data + used, passed);
            used += passed;
            m_llChunkLeft -= static_cast<long long>(passed);
            if (m_llChunkLeft == 0)
                m_eChunk = CS_DATA_END;
            continue;
        }
        // A line: the chunk size, the line end after a chunk's bytes, or a trailer line.
        const char* newline = static_cast<const char*>(std::memchr(data + used, '\n', length - used));
        size_t taken = newline ? static_cast<size_t>(newline - (data + used)) + 1 : length - used;
        m_sHeader.append(data + used, taken);
        used += taken;
        // The limit counts the line end and applies to unfinished lines too, so a line that never
        // ends cannot grow the buffer from piece to piece.
        if (m_sHeader.size() > MAX_CHUNK_LINE)
        {
            Fail(AF_BAD_CHUNK);
            return used;
        }
        // The piece ended inside the line; what was read stays in m_sHeader and the next call
        // continues it.
        if (!newline)
            continue;
        std::string line = m_sHeader;
        m_sHeader.clear();
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        switch (m_eChunk)
        {
        case CS_SIZE:
        {
            long long size = ReadChunkSize(line);
            if (size < 0)
            {
                Fail(AF_BAD_CHUNK);
                return used;
            }
            // The size line passes with its extension, but its end is always written as CRLF, even
            // if the device sent a bare LF.
            out += line;
            out += "\r\n";
            m_llChunkLeft = size;
            m_eChunk = size > 0 ? CS_DATA : CS_TRAILER;
            break;
        }
        case CS_DATA_END:
            if (!line.empty())
            {
                Fail(AF_BAD_CHUNK);
                return used;
            }
            out += "\r\n";
            m_eChunk = CS_SIZE;
            break;
        case CS_TRAILER:
            // Trailer fields are dropped: the browser gets no header line past the filter.
            if (line.empty())
            {
                out += "\r\n";
                // Together these make IsComplete true, and any later byte then meets a body length
                // of 0 in Feed and fails.
                m_bChunked = false;
                m_llBodyLeft = 0;
            }
            break;
        default:
            break;
        }
    }
    return used;
}

bool CDeviceAnswerFilter::RewriteHeaderBlock(const std::string& block, std::string& out, int& code,
                                             long long& length, bool& chunked)
{
    // The status line: "HTTP/" version, a space and three digits.
    size_t lineEnd = block.find('\n');
    std::string status = block.substr(0, lineEnd);
    size_t space = status.find(' ');
    // For "HTTP/1.1 200" the space is at 8, so at least 12 characters are needed before the digits
    // may be read.
    if (status.compare(0, STATUS_PREFIX_LENGTH, STATUS_PREFIX) != 0 || space == std::string::npos ||
        space + 4 > status.size() || !std::isdigit(static_cast<unsigned char>(status[space + 1])) ||
        !std::isdigit(static_cast<unsigned char>(status[space + 2])) ||
        !std::isdigit(static_cast<unsigned char>(status[space + 3])))
        return false;
    code = (status[space + 1] - '0') * 100 + (status[space + 2] - '0') * 10 + (status[space + 3] - '0');
    length = -1;
    chunked = false;
    bool coded = false;
    bool lengthRead = false;
    std::string rewritten(block, 0, lineEnd + 1);
    bool dropping = false;
    bool framing = false;
    size_t at = lineEnd + 1;
    while (at < block.size())
    {
        size_t end = block.find('\n', at);
        size_t next = end == std::string::npos ? block.size() : end + 1;
        std::string line = block.substr(at, next - at);
        bool empty = line == "\n" || line == "\r\n";
        if (empty)
        {
            // Added last, just before the empty line, to interim blocks as well as the final one.
            rewritten += SANDBOX_LINE;
            rewritten += line;
            break;
        }
        // A line that begins with a space or a tab continues the line before it: not one that
        // tells where the body ends, which a browser might read otherwise.
        if (line[0] == ' ' || line[0] == '\t')
        {
            // dropping keeps its value over continuation lines, so the folded rest of a Set-Cookie
            // line is dropped with it.
            if (framing)
                return false;
        }
        else
        {
            dropping = NameIs(line, "set-cookie") || NameIs(line, "set-cookie2");
            framing = NameIs(line, "transfer-encoding") || NameIs(line, "content-length");
            if (NameIs(line, "transfer-encoding"))
            {
                coded = true;
                // With several Transfer-Encoding lines the last one decides.
                chunked = EndsWithChunked(line);
            }
            else if (NameIs(line, "content-length"))
            {
                // The browser must find the body's end where the filter does.
                long long value = ReadLength(line);
                if (value < 0 || (lengthRead && value != length))
                    return false;
                length = value;
                lengthRead = true;
            }
        }
        if (!dropping)
            rewritten += line;
        at = next;
    }
    // A transfer coding overrides Content-Length, as it does in HTTP. If its last coding is not
    // "chunked", length stays -1 and the body lasts until the close.
    if (coded)
        length = -1;
    else
        chunked = false;
    // out is touched only here, so a refused block leaves nothing in it.
    out += rewritten;
    return true;
}
