#pragma once

// Cuts an XMPP stream into its parts as the bytes arrive: the stream header (the open
// "stream:stream" start tag), each complete top-level element (a stanza) and the stream end.
// It is an XML tokenizer: tags are recognised with their attributes (quoted values may hold
// ">" or "/"), CDATA sections are skipped over, every end tag must close the element open at
// that depth, and markup XMPP does not allow in a stream (comments, processing instructions
// other than the XML declaration before the stream, document type declarations) or text
// directly inside the stream other than white space is a framing error. A framing error is
// final until Reset.

#include <string>
#include <vector>

class CXMPPStreamFramer
{
public:
    enum EItem
    {
        XI_NONE = 0,           // more input is needed
        XI_STREAM_HEADER = 1,  // text: the stream's start tag
        XI_ELEMENT = 2,        // text: one complete top-level element
        XI_STREAM_END = 3,     // the stream's end tag arrived
        XI_ERROR = 4           // framing error; GetError says what
    };

    // maxElement: the longest stream header or top-level element accepted, in bytes.
    explicit CXMPPStreamFramer(size_t maxElement = 1048576);

    // Forgets everything: a new stream starts (also after an error).
    void Reset();
    // A new stream on the same bytes (after authentication): input not read yet is kept.
    void RestartStream();
    void Append(const char* data, size_t length);
    // The next complete part; XI_NONE until more input arrives.
    EItem Next(std::string& text);
    const std::string& GetError() const { return m_sError; }
    // The start tag of the stream header last seen (empty before one).
    const std::string& GetStreamHeader() const { return m_sStreamHeader; }
    // Open elements, the stream itself included.
    size_t GetDepth() const { return m_vOpen.size(); }

private:
    enum ETag
    {
        TAG_INCOMPLETE = 0,
        TAG_START = 1,
        TAG_EMPTY = 2,
        TAG_END = 3,
        TAG_BAD = 4
    };

    EItem Fail(const std::string& reason);
    EItem TooLong();
    // More input is needed: XI_NONE, or the error when what is held of the unfinished part
    // is longer than the bound already.
    EItem Wait();
    // Reads the tag that starts at m_uPos ('<'); on success end is the offset behind it.
    ETag ReadTag(size_t& end, std::string& name);
    // Skips a run of markup that must end with terminator; false when incomplete.
    bool FindEnd(const char* terminator, size_t from, size_t& end) const;
    void Compact();

    size_t m_uMaxElement;
    std::string m_sInput;
    size_t m_uPos;
    // Offset in m_sInput where the current top-level element starts (npos when none).
    size_t m_uElementStart;
    std::vector<std::string> m_vOpen;
    std::string m_sStreamHeader;
    bool m_bFailed;
    bool m_bEnded;
    std::string m_sError;
};
