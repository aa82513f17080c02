/*
 * Cuts the bytes of one XMPP stream into the stream header, whole top-level elements and the
 * stream end, without building a tree or decoding entities. Append adds bytes to m_sInput; the
 * caller then calls Next until it gives XI_NONE. Next moves m_uPos over text, CDATA sections and
 * the tags ReadTag recognises, and keeps the names of open elements in m_vOpen, whose size decides
 * what is allowed and when an element is complete. When input runs out, Wait applies the length
 * limit and discards used bytes. After a failure only Reset helps; after a stream end
 * RestartStream does too.
 */
#include "Push/XMPPStreamFramer.h"

#include <cstring>

namespace
{

const char* const STREAM_TAG = "stream:stream";

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNameStart(char c)
{
    // Bytes from 0x80 up belong to UTF-8 sequences and are accepted in names without decoding; as
    // a signed char they would be negative and fail the comparison.
    unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool IsNameChar(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

} // namespace

CXMPPStreamFramer::CXMPPStreamFramer(size_t maxElement) : m_uMaxElement(maxElement)
{
    Reset();
}

void CXMPPStreamFramer::Reset()
{
    m_sInput.clear();
    m_uPos = 0;
    m_uElementStart = std::string::npos;
    m_vOpen.clear();
    m_sStreamHeader.clear();
    m_bFailed = false;
    m_bEnded = false;
    m_sError.clear();
}

// Drops only the bytes before m_uPos, so a new stream header that came in the same read as the
// last element is still there for Next. A failed framer stays failed.
void CXMPPStreamFramer::RestartStream()
{
    if (m_bFailed)
        return;
    m_sInput.erase(0, m_uPos);
    m_uPos = 0;
    m_uElementStart = std::string::npos;
    m_vOpen.clear();
    m_sStreamHeader.clear();
    m_bEnded = false;
}

void CXMPPStreamFramer::Append(const char* data, size_t length)
{
    if (!m_bFailed && !m_bEnded && data && length > 0)
        m_sInput.append(data, length);
}

// Keeps the first reason. The input can go, because Append and Next do nothing more with it once
// m_bFailed is set.
CXMPPStreamFramer::EItem CXMPPStreamFramer::Fail(const std::string& reason)
{
    if (!m_bFailed)
    {
        m_bFailed = true;
        m_sError = reason;
        m_sInput.clear();
        m_uPos = 0;
        m_uElementStart = std::string::npos;
    }
    return XI_ERROR;
}

CXMPPStreamFramer::EItem CXMPPStreamFramer::TooLong()
{
    return Fail("element longer than " + std::to_string(m_uMaxElement) + " bytes");
}

CXMPPStreamFramer::EItem CXMPPStreamFramer::Wait()
{
    // All that is held from the unfinished element (or the header, tag or section being read)
    // on belongs to it: once that passes the limit, so does the element. Bytes behind a
    // complete one are not counted against it, however they were cut into reads.
    const size_t from = m_uElementStart != std::string::npos ? m_uElementStart : m_uPos;
    // With a limit of 100 and an element starting at offset 40, 140 bytes held still pass and 141
    // fail.
    if (m_sInput.size() - from > m_uMaxElement)
        return TooLong();
    Compact();
    return XI_NONE;
}

// Erases what no later step needs: everything before the current top-level element, or before
// m_uPos when there is none. The offsets move along: with m_uElementStart 40 and m_uPos 55, 40
// bytes go and the two become 0 and 15.
void CXMPPStreamFramer::Compact()
{
    size_t keep = m_uElementStart != std::string::npos ? m_uElementStart : m_uPos;
    if (keep == 0)
        return;
    m_sInput.erase(0, keep);
    m_uPos -= keep;
    if (m_uElementStart != std::string::npos)
        m_uElementStart = 0;
}

bool CXMPPStreamFramer::FindEnd(const char* terminator, size_t from, size_t& end) const
{
    size_t found = m_sInput.find(terminator, from);
    if (found == std::string::npos)
        return false;
    end = found + std::strlen(terminator);
    return true;
}

// Keeps no state between calls: on TAG_INCOMPLETE m_uPos stays at the tag's first byte, and the
// whole tag is read again when more input has come.
CXMPPStreamFramer::ETag CXMPPStreamFramer::ReadTag(size_t& end, std::string& name)
{
    const size_t size = m_sInput.size();
    size_t i = m_uPos + 1;
    if (i >= size)
        return TAG_INCOMPLETE;
    const bool closing = m_sInput[i] == '/';
    if (closing)
        ++i;
    if (i >= size)
        return TAG_INCOMPLETE;
    if (!IsNameStart(m_sInput[i]))
        return TAG_BAD;
    const size_t nameStart = i;
    while (i < size && IsNameChar(m_sInput[i]))
        ++i;
    // A name that touches the end of the input may go on in the next read, so it is not taken as
    // complete.
    if (i >= size)
        return TAG_INCOMPLETE;
    name.assign(m_sInput, nameStart, i - nameStart);
    if (closing)
    {
        while (i < size && IsSpace(m_sInput[i]))
            ++i;
        if (i >= size)
            return TAG_INCOMPLETE;
        if (m_sInput[i] != '>')
            return TAG_BAD;
        end = i + 1;
        return TAG_END;
    }
    for (;;)
    {
        // Remembered because attributes must be set apart by white space: a="1"b="2" is malformed.
        const bool spaced = i < size && IsSpace(m_sInput[i]);
        while (i < size && IsSpace(m_sInput[i]))
            ++i;
        if (i >= size)
            return TAG_INCOMPLETE;
        const char c = m_sInput[i];
        if (c == '>')
        {
            end = i + 1;
            return TAG_START;
        }
        if (c == '/')
        {
            if (i + 1 >= size)
                return TAG_INCOMPLETE;
            if (m_sInput[i + 1] != '>')
                return TAG_BAD;
            end = i + 2;
            return TAG_EMPTY;
        }
        // An attribute: name, "=", a quoted value without "<".
        if (!spaced || !IsNameStart(c))
            return TAG_BAD;
        while (i < size && IsNameChar(m_sInput[i]))
            ++i;
        while (i < size && IsSpace(m_sInput[i]))
            ++i;
        if (i >= size)
            return TAG_INCOMPLETE;
        if (m_sInput[i] != '=')
            return TAG_BAD;
        ++i;
        while (i < size && IsSpace(m_sInput[i]))
            ++i;
        if (i >= size)
            return TAG_INCOMPLETE;
        const char quote = m_sInput[i];
        if (quote != '"' && quote != '\'')
            return TAG_BAD;
        // A raw "<" before the closing quote is an error even when that quote has not arrived yet.
        // A ">" in the value is passed over with it, so a="x>y" does not end the tag.
        size_t close = m_sInput.find(quote, i + 1);
        size_t lt = m_sInput.find('<', i + 1);
        if (lt != std::string::npos && (close == std::string::npos || lt < close))
            return TAG_BAD;
        if (close == std::string::npos)
            return TAG_INCOMPLETE;
        i = close + 1;
    }
}

// Each turn of the loop handles one run of text or one piece of markup at m_uPos. Pieces inside a
// stanza only move m_uPos on; their bytes stay in m_sInput from m_uElementStart and are handed out
// together when the stanza's end tag is read.
CXMPPStreamFramer::EItem CXMPPStreamFramer::Next(std::string& text)
{
    text.clear();
    if (m_bFailed)
        return XI_ERROR;
    for (;;)
    {
        if (m_bEnded)
            return XI_NONE;
        const size_t size = m_sInput.size();
        if (m_uPos >= size)
        {
            return Wait();
        }
        const size_t depth = m_vOpen.size();
        if (m_sInput[m_uPos] != '<')
        {
            size_t lt = m_sInput.find('<', m_uPos);
            size_t stop = lt == std::string::npos ? size : lt;
            // Depth 0 is before the header and depth 1 directly inside the stream, where only
            // white space may stand, such as the blanks sent to keep a connection alive. From
            // depth 2 on the text belongs to a stanza and is not looked at.
            if (depth <= 1)
            {
                for (size_t i = m_uPos; i < stop; ++i)
                    if (!IsSpace(m_sInput[i]))
                        return Fail(depth == 0 ? "text before the stream header" : "text directly inside the stream");
            }
            m_uPos = stop;
            continue;
        }
        if (m_uPos + 1 >= size)
        {
            return Wait();
        }
        const char kind = m_sInput[m_uPos + 1];
        if (kind == '?')
        {
            // Only the XML declaration, and only before the stream.
            static const char declaration[] = "<?xml";
            const size_t n = sizeof(declaration) - 1;
            size_t have = size - m_uPos;
            // Six bytes are needed to see the white space behind the name. With fewer, as much as
            // has arrived is compared, so "<?xm" waits while "<?ph" fails at once.
            if (have < n + 1)
            {
                if (m_sInput.compare(m_uPos, have, declaration, have < n ? have : n) != 0)
                    return Fail("processing instruction in the stream");
                return Wait();
            }
            if (depth != 0 || !m_sStreamHeader.empty() || m_sInput.compare(m_uPos, n, declaration) != 0 ||
                !IsSpace(m_sInput[m_uPos + n]))
                return Fail("processing instruction in the stream");
            size_t end;
            if (!FindEnd("?>", m_uPos + n, end))
            {
                return Wait();
            }
            if (end - m_uPos > m_uMaxElement)
                return TooLong();
            m_uPos = end;
            continue;
        }
        if (kind == '!')
        {
            static const char cdata[] = "<![CDATA[";
            const size_t n = sizeof(cdata) - 1;
            size_t have = size - m_uPos;
            // Again only the bytes at hand are compared: "<!" may still become a CDATA section and
            // waits, "<!-" is already refused as a comment.
            size_t compared = have < n ? have : n;
            if (m_sInput.compare(m_uPos, compared, cdata, compared) != 0)
                return Fail(m_sInput.compare(m_uPos, 4 < have ? 4 : have, "<!--", 4 < have ? 4 : have) == 0
                                ? "comment in the stream"
                                : "declaration in the stream");
            if (have < n)
            {
                return Wait();
            }
            if (depth < 2)
                return Fail("CDATA section directly inside the stream");
            size_t end;
            // Angle brackets inside the section are not tags, so the search goes straight to the
            // terminator.
            if (!FindEnd("]]>", m_uPos + n, end))
            {
                return Wait();
            }
            m_uPos = end;
            continue;
        }
        size_t end = 0;
        std::string name;
        switch (ReadTag(end, name))
        {
        case TAG_INCOMPLETE:
            return Wait();
        case TAG_BAD:
            return Fail("malformed tag");
        case TAG_START:
            if (depth == 0)
            {
                if (name != STREAM_TAG)
                    return Fail("the stream starts with <" + name + "> instead of <stream:stream>");
                if (end - m_uPos > m_uMaxElement)
                    return TooLong();
                m_vOpen.push_back(name);
                m_sStreamHeader.assign(m_sInput, m_uPos, end - m_uPos);
                text = m_sStreamHeader;
                m_uPos = end;
                return XI_STREAM_HEADER;
            }
            // A stanza begins here; deeper start tags leave the offset alone. While it is set,
            // Compact keeps everything from it on.
            if (depth == 1)
                m_uElementStart = m_uPos;
            m_vOpen.push_back(name);
            m_uPos = end;
            continue;
        case TAG_EMPTY:
            if (depth == 0)
                return Fail("the stream starts with an empty <" + name + ">");
            // An empty tag directly inside the stream is a whole stanza by itself, so m_vOpen and
            // m_uElementStart are not involved.
            if (depth == 1)
            {
                if (end - m_uPos > m_uMaxElement)
                    return TooLong();
                text.assign(m_sInput, m_uPos, end - m_uPos);
                m_uPos = end;
                return XI_ELEMENT;
            }
            m_uPos = end;
            continue;
        case TAG_END:
            if (depth == 0)
                return Fail("end tag </" + name + "> with no element open");
            if (name != m_vOpen.back())
                return Fail("end tag </" + name + "> does not close <" + m_vOpen.back() + ">");
            m_vOpen.pop_back();
            m_uPos = end;
            // depth still has its value from before the pop: 1 means the stream itself was closed,
            // 2 that a stanza was. Bytes behind the stream's end tag are thrown away.
            if (depth == 1)
            {
                m_bEnded = true;
                m_sInput.clear();
                m_uPos = 0;
                return XI_STREAM_END;
            }
            if (depth == 2)
            {
                // An element that arrived whole in one read has not been measured by Wait, so its
                // length is checked here too.
                if (end - m_uElementStart > m_uMaxElement)
                    return TooLong();
                text.assign(m_sInput, m_uElementStart, end - m_uElementStart);
                m_uElementStart = std::string::npos;
                return XI_ELEMENT;
            }
            continue;
        }
    }
}
