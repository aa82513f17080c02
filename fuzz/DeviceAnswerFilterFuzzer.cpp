// Feeds what a device sends back through the web-interface pass-through to the filter of its
// answers. The first byte: in its low 7 bits how the answer is cut into pieces (0: at once,
// else 1 to 127 bytes), in its high bit that the request was HEAD; the rest is the device's
// answer (header block, body, whatever the device sends after it). What Feed appends passes to
// the browser, also on the call that fails the filter; then the connection ends. Checks on what
// reaches the browser: each header block begins as an HTTP answer, carries the sandboxing
// Content-Security-Policy line and no Set-Cookie line; the body is the device's own bytes (a
// chunked body in its chunks, with CRLF line ends and without trailer fields), none after the
// header blocks of a HEAD, 204 or 304 answer, no more than the Content-Length announces, and
// for a chunked body nothing past its last chunk; a failed or complete filter lets nothing more
// through, and a whole answer leaves the filter complete.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "UserAreaWebExtension/DeviceAnswerFilter.h"

using fuzzsupport::Check;

namespace
{

// Where the header block that starts at from ends (behind its empty line); npos when it does
// not. Lines end in LF with or without CR.
size_t HeaderEnd(const std::string& text, size_t from)
{
    for (size_t at = text.find('\n', from); at != std::string::npos; at = text.find('\n', at + 1))
    {
        if (at + 1 < text.size() && text[at + 1] == '\n')
            return at + 2;
        if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n')
            return at + 3;
    }
    return std::string::npos;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trimmed(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// One header block as forwarded: its status code and the values of its header lines.
struct SBlock
{
    int m_iCode = 0;
    std::vector<std::pair<std::string, std::string>> m_vFields; // lower-case name, value
    bool m_bSandboxed = false;
};

// Reads the block [from, end) and checks its lines.
SBlock ReadBlock(const std::string& out, size_t from, size_t end)
{
    SBlock block;
    const std::string text = out.substr(from, end - from);
    Check(text.compare(0, 5, "HTTP/") == 0);
    size_t lineEnd = text.find('\n');
    const std::string status = text.substr(0, lineEnd);
    size_t space = status.find(' ');
    Check(space != std::string::npos && space + 4 <= status.size());
    block.m_iCode = std::atoi(status.substr(space + 1, 3).c_str());
    for (size_t at = lineEnd + 1; at < text.size();)
    {
        size_t next = text.find('\n', at);
        next = next == std::string::npos ? text.size() : next + 1;
        const std::string line = text.substr(at, next - at);
        at = next;
        if (line == "\r\n" || line == "\n")
            break;
        if (line == CDeviceAnswerFilter::SANDBOX_LINE)
            block.m_bSandboxed = true;
        if (line[0] == ' ' || line[0] == '\t')
        {
            if (!block.m_vFields.empty())
                block.m_vFields.back().second += " " + Trimmed(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
        {
            // A line without a name: what continues it is no part of the line before.
            block.m_vFields.push_back({std::string(), Trimmed(line)});
            continue;
        }
        // The name as the filter reads it: spaces and tabs before the colon do not count.
        size_t nameEnd = colon == 0 ? std::string::npos : line.find_last_not_of(" \t", colon - 1);
        const std::string name = Lower(line.substr(0, nameEnd == std::string::npos ? 0 : nameEnd + 1));
        Check(name != "set-cookie" && name != "set-cookie2");
        block.m_vFields.push_back({name, Trimmed(line.substr(colon + 1))});
    }
    Check(block.m_bSandboxed);
    return block;
}

// What passes of the chunked body at the start of body: each chunk-size line (with its
// extension) and each chunk's line end as CRLF, the chunks' bytes, the trailer's fields dropped,
// up to the first malformed line. whole: the body ends in it (last chunk and trailer).
std::string ChunkedPassed(const std::string& body, bool& whole)
{
    whole = false;
    std::string passed;
    size_t at = 0;
    for (;;)
    {
        size_t lineEnd = body.find('\n', at);
        if (lineEnd == std::string::npos)
            return passed;
        std::string line = body.substr(at, lineEnd - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t digits = 0;
        unsigned long long size = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
        {
            if (digits >= 15)
                return passed;
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
            size = size * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
        }
        if (digits == 0)
            return passed;
        passed += line + "\r\n";
        at = lineEnd + 1;
        if (size == 0)
        {
            // The trailer: lines up to an empty one.
            for (;;)
            {
                size_t end = body.find('\n', at);
                if (end == std::string::npos)
                    return passed;
                bool empty = end == at || (end == at + 1 && body[at] == '\r');
                at = end + 1;
                if (empty)
                {
                    passed += "\r\n";
                    whole = true;
                    return passed;
                }
            }
        }
        passed += body.substr(at, static_cast<size_t>(std::min<unsigned long long>(size, body.size() - at)));
        if (size > body.size() - at)
            return passed;
        at += static_cast<size_t>(size);
        if (body.compare(at, 2, "\r\n") == 0)
            at += 2;
        else if (body.compare(at, 1, "\n") == 0)
            at += 1;
        else
            return passed;
        passed += "\r\n";
    }
}

// The last transfer coding of the last Transfer-Encoding line is "chunked" (codings are
// separated by commas, colons, spaces, tabs or bare CRs; empty elements do not count).
bool LastCodingChunked(const std::string& codings)
{
    size_t end = codings.find_last_not_of(" \t\r,");
    if (end == std::string::npos)
        return false;
    size_t start = codings.find_last_of(" \t\r,:", end);
    start = start == std::string::npos ? 0 : start + 1;
    return codings.substr(start, end + 1 - start) == "chunked";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::CInput input(data, size);
    const uint8_t first = input.Byte();
    const bool head = (first & 0x80) != 0;
    const size_t piece = first & 0x7F;
    const std::string answer = input.Bytes(size);

    CDeviceAnswerFilter filter;
    filter.Reset(!head);
    std::string out;
    bool failed = false;
    for (size_t at = 0; at < answer.size(); at += piece ? piece : answer.size())
    {
        const size_t length = std::min(piece ? piece : answer.size(), answer.size() - at);
        const size_t before = out.size();
        const bool complete = filter.IsComplete();
        const bool passed = filter.Feed(answer.data() + at, length, out);
        if (failed || complete)
            Check(out.size() == before);
        if (!passed)
        {
            Check(filter.GetState() == CDeviceAnswerFilter::AS_FAILED);
            failed = true;
        }
    }

    // The header blocks forwarded, in the answer's order; the device's blocks end where they do.
    size_t outAt = 0;
    size_t answerAt = 0;
    SBlock block;
    bool body = false;
    while (outAt < out.size())
    {
        size_t outEnd = HeaderEnd(out, outAt);
        size_t answerEnd = HeaderEnd(answer, answerAt);
        Check(outEnd != std::string::npos && answerEnd != std::string::npos);
        block = ReadBlock(out, outAt, outEnd);
        outAt = outEnd;
        answerAt = answerEnd;
        if (block.m_iCode < 100 || block.m_iCode >= 200 || block.m_iCode == 101)
        {
            body = true;
            break;
        }
    }
    Check(filter.HasHeaderPassed() == body);
    if (!body)
    {
        Check(outAt == out.size());
        return 0;
    }
    const std::string forwarded = out.substr(outAt);
    const std::string sent = answer.substr(answerAt);
    if (head || block.m_iCode == 204 || block.m_iCode == 304)
    {
        // No body whatever the header lines say.
        Check(forwarded.empty());
        return 0;
    }
    std::vector<std::string> lengths;
    std::string codings;
    bool coded = false;
    for (const auto& field : block.m_vFields)
    {
        if (field.first == "content-length")
            lengths.push_back(field.second);
        else if (field.first == "transfer-encoding")
        {
            coded = true;
            codings = Lower(field.second);
        }
    }
    if (block.m_iCode != 101 && coded && LastCodingChunked(codings))
    {
        // The chunks pass as they are read, nothing past the last one.
        bool whole = false;
        const std::string passed = ChunkedPassed(sent, whole);
        Check(passed.compare(0, forwarded.size(), forwarded) == 0);
        if (whole && !failed)
            Check(filter.IsComplete() && forwarded == passed);
        return 0;
    }
    // Any other body passes byte for byte.
    Check(sent.compare(0, forwarded.size(), forwarded) == 0);
    if (block.m_iCode == 101 || coded || lengths.empty())
    {
        // Its end is the end of the connection.
        Check(!failed && forwarded == sent);
        return 0;
    }
    // One length, or the same one repeated: no more body bytes than it announces.
    for (const std::string& length : lengths)
    {
        if (length != lengths[0] || length.empty() || length.size() > 15 ||
            length.find_first_not_of("0123456789") != std::string::npos)
            return 0;
    }
    const unsigned long long announced = std::stoull(lengths[0]);
    Check(forwarded.size() <= announced);
    if (!failed && sent.size() >= announced)
        Check(filter.IsComplete());
    // Bytes past the announced end fail the filter after the body has passed.
    if (sent.size() > announced)
        Check(failed && filter.GetFailure() == CDeviceAnswerFilter::AF_AFTER_END && forwarded.size() == announced);
    return 0;
}
