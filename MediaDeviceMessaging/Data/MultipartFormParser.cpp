/*
 * Splits a multipart form body that is wholly in memory into named parts. FromBuffer goes through
 * it once: the opening delimiter, then for each part the header lines, a blank line and the data
 * up to the next delimiter, until the closing one. The parts point into the caller's buffer and
 * copy no data, so the buffer must outlive their use. Parts read before a failure stay in the list
 * that FindPartByName searches.
 */
#include "Data/MultipartFormParser.h"

#include <cstring>

#include "Runtime/StateReport.h"
#include "Runtime/TextSearch.h"

namespace
{
const char kDispositionHeader[] = "Content-Disposition: ";
// Leaves out the terminating zero, which would otherwise take part in the comparison with a header
// line.
const int kDispositionHeaderLength = sizeof(kDispositionHeader) - 1;

// Consumes "\r\n" or a single "\n" at pos.
int SkipLineEnd(const char* body, int length, int pos)
{
    if (pos + 1 < length && body[pos] == '\r' && body[pos + 1] == '\n')
        return pos + 2;
    if (pos < length && body[pos] == '\n')
        return pos + 1;
    // With no line end here the position is unchanged, and the caller goes on from the same byte.
    return pos;
}

// The value of the first parameter called `name` in the parameter list [p, end). A parameter
// begins the list or follows a ';' outside a quoted string, after optional blanks; so "name"
// never matches the tail of "filename". The character after '=' is the quote character and
// the value runs to its next occurrence; without one the value is empty.
void FindParameter(const char* p, const char* end, const char* name, std::string& value)
{
    const size_t nameLength = std::strlen(name);
    bool atStart = true;
    bool quoted = false;
    while (p < end)
    {
        if (atStart)
        {
            while (p < end && (*p == ' ' || *p == '\t'))
                p++;
            atStart = false;
            // The strict comparison guarantees a byte after the name, so p[nameLength] is within
            // the list.
            if (size_t(end - p) > nameLength && std::memcmp(p, name, nameLength) == 0 &&
                p[nameLength] == '=')
            {
                const char* open = p + nameLength + 1;
                if (open >= end)
                    return;
                const char* close = static_cast<const char*>(
                    std::memchr(open + 1, *open, size_t(end - open - 1)));
                if (close != nullptr)
                    value.assign(open + 1, close);
                return;
            }
            // Nothing is consumed, so the same character is now read as ordinary text and may open
            // a quoted string.
            continue;
        }
        char c = *p++;
        if (quoted)
        {
            // Skipping the escaped character keeps \" from ending the quoted string, so a ';'
            // after it does not begin a parameter.
            if (c == '\\' && p < end)
                p++;
            else if (c == '"')
                quoted = false;
        }
        else if (c == '"')
        {
            quoted = true;
        }
        else if (c == ';')
        {
            atStart = true;
        }
    }
}
} // namespace

void SFormPart::Reset()
{
    m_sName.clear();
    m_sFileName.clear();
    m_iDataLength = 0;
    // Only forgotten, not freed: the data belongs to the body that was parsed.
    m_pData = nullptr;
}

bool CMultipartFormParser::FromBuffer(const void* bodyData, int length, const std::string& boundary)
{
    CFunctionSwitch fs("MFP::FB");
    const char* body = static_cast<const char*>(bodyData);
    if (body == nullptr || length < 2)
        return false;
    if (length == 2 && body[0] == '-' && body[1] == '-')
        return true;

    const std::string delimiter = "--" + boundary;
    const int delimiterLength = static_cast<int>(delimiter.size());
    // The body must begin with the delimiter; text before it is not skipped.
    if (length < delimiterLength || std::memcmp(body, delimiter.data(), delimiter.size()) != 0)
        return false;
    int pos = delimiterLength;
    if (pos == length)
        return false;

    // The line break before a delimiter belongs to the delimiter, so it is not counted as part
    // data.
    const std::string search = "\r\n" + delimiter;
    const int searchLength = static_cast<int>(search.size());
    for (;;)
    {
        bool closing = false;
        if (pos + 1 < length && body[pos] == '-' && body[pos + 1] == '-')
        {
            closing = true;
            pos += 2;
        }
        pos = SkipLineEnd(body, length, pos);
        // What follows the closing delimiter holds no parts.
        if (closing)
            return pos == length;

        SFormPart part;
        for (;;)
        {
            // At the end of the body the length is 0 and nothing is found, so headers without a
            // closing blank line fail here.
            const void* newline = std::memchr(body + pos, '\n', size_t(length - pos));
            if (newline == nullptr)
                return false;
            int lineEnd = static_cast<int>(static_cast<const char*>(newline) - body);
            int next = lineEnd + 1;
            // The test against pos keeps this from looking at a byte before the line.
            if (lineEnd > pos && body[lineEnd - 1] == '\r')
                lineEnd--;
            const char* line = body + pos;
            int lineLength = lineEnd - pos;
            pos = next;
            // pos is already past the blank line, so it marks the first byte of the data.
            if (lineLength == 0)
                break;
            if (lineLength >= kDispositionHeaderLength &&
                std::memcmp(line, kDispositionHeader, kDispositionHeaderLength) == 0)
            {
                const char* parameters = line + kDispositionHeaderLength;
                FindParameter(parameters, line + lineLength, "name", part.m_sName);
                FindParameter(parameters, line + lineLength, "filename", part.m_sFileName);
            }
        }

        // The result counts from pos and is therefore the data's length. With boundary b,
        // abc\r\n--b gives 3, and a part without data gives 0.
        int dataLength = mu::FindTokenInBuffer(body + pos, length - pos, search.data(), searchLength);
        if (dataLength < 0)
            return false;
        part.m_pData = body + pos;
        part.m_iDataLength = dataLength;
        m_vParts.push_back(std::move(part));
        pos += dataLength + searchLength;
        if (pos == length)
            return false;
    }
}

SFormPart* CMultipartFormParser::FindPartByName(const std::string& name) const
{
    // The first of several parts with the same name wins. The pointer refers to an element of the
    // list, so parsing another body into this object may invalidate it.
    for (const SFormPart& part : m_vParts)
        if (part.m_sName == name)
            return const_cast<SFormPart*>(&part);
    return nullptr;
}
