#include "UserAreaWebExtension/DeviceAnswerFilter.h"

#include <cctype>
#include <cstring>

const char CDeviceAnswerFilter::SANDBOX_LINE[] = "Content-Security-Policy: sandbox allow-forms allow-scripts\r\n";

namespace
{

const char STATUS_PREFIX[] = "HTTP/";
const size_t STATUS_PREFIX_LENGTH = sizeof(STATUS_PREFIX) - 1;

// Where the header block ends (just after its empty line) in text, searching from from; 0
// when it has not ended yet. Lines end in LF with or without CR.
size_t FindHeaderEnd(const std::string& text, size_t from)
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

bool NameIs(const std::string& line, const char* name)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    size_t end = colon;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    size_t length = std::strlen(name);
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
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) && digits < 18)
    {
        value = value * 10 + (line[at] - '0');
        ++at;
        ++digits;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n'))
        ++at;
    return digits > 0 && at == line.size() ? value : -1;
}

} // namespace

void CDeviceAnswerFilter::Reset(bool bodyExpected)
{
    m_eState = AS_HEADER;
    m_eFailure = AF_NONE;
    m_bBodyExpected = bodyExpected;
    m_llBodyLeft = -1;
    m_sHeader.clear();
}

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
        size_t room = MAX_HEADER_BLOCK + 3 - m_sHeader.size();
        size_t taken = length - used < room ? length - used : room;
        m_sHeader.append(data + used, taken);
        size_t compared = m_sHeader.size() < STATUS_PREFIX_LENGTH ? m_sHeader.size() : STATUS_PREFIX_LENGTH;
        if (m_sHeader.compare(0, compared, STATUS_PREFIX, compared) != 0)
            return Fail(AF_NOT_HTTP);
        size_t end = FindHeaderEnd(m_sHeader, searched);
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
        if (!RewriteHeaderBlock(m_sHeader.substr(0, end), out, code, announced))
            return Fail(AF_NOT_HTTP);
        // The bytes after the block go on as what follows it.
        used += taken - (m_sHeader.size() - end);
        m_sHeader.clear();
        // After an interim answer comes the final answer's header block.
        if (code >= 100 && code < 200 && code != 101)
            continue;
        m_eState = AS_BODY;
        if (!m_bBodyExpected || code == 204 || code == 304)
            m_llBodyLeft = 0;
        else if (code != 101)
            m_llBodyLeft = announced;
    }
    if (m_eState == AS_BODY && used < length)
    {
        size_t rest = length - used;
        out.append(data + used, rest);
        if (m_llBodyLeft > 0)
            m_llBodyLeft = static_cast<long long>(rest) >= m_llBodyLeft ? 0 : m_llBodyLeft - static_cast<long long>(rest);
    }
    return true;
}

bool CDeviceAnswerFilter::RewriteHeaderBlock(const std::string& block, std::string& out, int& code,
                                             long long& length)
{
    // The status line: "HTTP/" version, a space and three digits.
    size_t lineEnd = block.find('\n');
    std::string status = block.substr(0, lineEnd);
    size_t space = status.find(' ');
    if (status.compare(0, STATUS_PREFIX_LENGTH, STATUS_PREFIX) != 0 || space == std::string::npos ||
        space + 4 > status.size() || !std::isdigit(static_cast<unsigned char>(status[space + 1])) ||
        !std::isdigit(static_cast<unsigned char>(status[space + 2])) ||
        !std::isdigit(static_cast<unsigned char>(status[space + 3])))
        return false;
    code = (status[space + 1] - '0') * 100 + (status[space + 2] - '0') * 10 + (status[space + 3] - '0');
    length = -1;
    bool coded = false;
    std::string rewritten(block, 0, lineEnd + 1);
    bool dropping = false;
    size_t at = lineEnd + 1;
    while (at < block.size())
    {
        size_t end = block.find('\n', at);
        size_t next = end == std::string::npos ? block.size() : end + 1;
        std::string line = block.substr(at, next - at);
        bool empty = line == "\n" || line == "\r\n";
        if (empty)
        {
            rewritten += SANDBOX_LINE;
            rewritten += line;
            break;
        }
        // A line that begins with a space or a tab continues the line before it.
        if (line[0] != ' ' && line[0] != '\t')
        {
            dropping = NameIs(line, "set-cookie") || NameIs(line, "set-cookie2");
            if (NameIs(line, "transfer-encoding"))
                coded = true;
            else if (length < 0 && NameIs(line, "content-length"))
                length = ReadLength(line);
        }
        if (!dropping)
            rewritten += line;
        at = next;
    }
    if (coded)
        length = -1;
    out += rewritten;
    return true;
}
