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

} // namespace

void CDeviceAnswerFilter::Reset()
{
    m_eState = AS_HEADER;
    m_eFailure = AF_NONE;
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
        bool interim = false;
        if (!RewriteHeaderBlock(m_sHeader.substr(0, end), out, interim))
            return Fail(AF_NOT_HTTP);
        // The bytes after the block go on as what follows it.
        used += taken - (m_sHeader.size() - end);
        m_sHeader.clear();
        // After an interim answer comes the final answer's header block.
        if (!interim)
            m_eState = AS_BODY;
    }
    if (m_eState == AS_BODY && used < length)
        out.append(data + used, length - used);
    return true;
}

bool CDeviceAnswerFilter::RewriteHeaderBlock(const std::string& block, std::string& out, bool& interim)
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
    int code = (status[space + 1] - '0') * 100 + (status[space + 2] - '0') * 10 + (status[space + 3] - '0');
    interim = code >= 100 && code < 200 && code != 101;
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
            dropping = NameIs(line, "set-cookie") || NameIs(line, "set-cookie2");
        if (!dropping)
            rewritten += line;
        at = next;
    }
    out += rewritten;
    return true;
}
