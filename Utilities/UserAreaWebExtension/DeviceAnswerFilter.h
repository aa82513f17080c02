#pragma once

// The road of a device's HTTP answer to the browser. The device writes the whole answer
// (status line, header lines, body) in pieces of any size; the header block is collected
// until its empty line, then passed on without its Set-Cookie lines and with a sandboxing
// Content-Security-Policy line, so that pages of a device never act as pages of this server.
// The body passes byte for byte up to its end: the length the header block gives, the last
// chunk of a chunked body (whose trailer fields are dropped), none for a HEAD, 204 or 304
// answer; a body of neither kind lasts as long as the device's answer (until the device says it
// has ended, EndAnswer), and the browser's connection ends with it. A byte past that end
// fails the filter (AF_AFTER_END) after what came before it has passed, so the browser never
// reads a second answer that skipped the filter. A header block larger than MAX_HEADER_BLOCK,
// an answer that does not begin as an HTTP answer, a Content-Length that cannot be read (or
// two that differ), a malformed chunk, a 101 (the pass-through never asks for another
// protocol) and an answer the device ends before its end fail the filter too: nothing more
// passes.

#include <cstddef>
#include <string>

class CDeviceAnswerFilter
{
public:
    static constexpr size_t MAX_HEADER_BLOCK = 16384;
    // The line added to every header block.
    static const char SANDBOX_LINE[];

    enum EState
    {
        AS_HEADER,
        AS_BODY,
        AS_FAILED,
    };
    enum EFailure
    {
        AF_NONE,
        AF_NOT_HTTP,
        AF_HEADER_TOO_LARGE,
        // Found once the final header block has passed: the browser has part of the answer.
        AF_AFTER_END,
        AF_BAD_CHUNK,
        // A 101 answer: the request asked for no other protocol.
        AF_UNASKED_UPGRADE,
        // The device's answer ended before the end its header block announced.
        AF_CUT_SHORT,
    };
    // The longest chunk-size or trailer line of a chunked body.
    static constexpr size_t MAX_CHUNK_LINE = 4096;

    CDeviceAnswerFilter() = default;

    // A new answer begins; without a body for the answer to a HEAD request.
    void Reset(bool bodyExpected = true);
    // Appends to out what passes of the piece; false once the filter has failed (out then
    // holds what passed of the piece before the failure).
    bool Feed(const char* data, size_t length, std::string& out);

    EState GetState() const { return m_eState; }
    // The request was not a HEAD.
    bool IsBodyExpected() const { return m_bBodyExpected; }
    // The whole answer has passed: its header block and its body to the end.
    bool IsComplete() const { return m_eState == AS_BODY && m_llBodyLeft == 0 && !m_bChunked; }
    // The final header block has passed and the body lasts until the device's answer ends.
    bool LastsUntilClose() const { return m_eState == AS_BODY && m_llBodyLeft < 0 && !m_bChunked; }
    // The device's answer has ended: true when that is where it ends (a body until the close,
    // or an answer already complete); otherwise the filter fails (AF_CUT_SHORT).
    bool EndAnswer();
    EFailure GetFailure() const { return m_eFailure; }
    // The final header block has passed (the browser has the start of the answer).
    bool HasHeaderPassed() const { return m_bHeaderPassed; }

private:
    // The header block (up to and with its empty line) rewritten; false when its first line
    // is no HTTP status line, or its Content-Length cannot be read or differs between lines.
    // The status code, the Content-Length (-1 when there is none or the body is sent in a
    // transfer coding), and whether the last transfer coding is "chunked".
    static bool RewriteHeaderBlock(const std::string& block, std::string& out, int& code, long long& length,
                                   bool& chunked);
    bool Fail(EFailure failure);
    // The chunked body's bytes from data on; the count used (less than length only when the
    // last chunk ended, or on failure).
    size_t FeedChunked(const char* data, size_t length, std::string& out);

    enum EChunkState
    {
        CS_SIZE,     // the chunk-size line
        CS_DATA,     // the chunk's bytes
        CS_DATA_END, // the line end after them
        CS_TRAILER,  // trailer lines up to the empty one
    };

    EState m_eState = AS_HEADER;
    EFailure m_eFailure = AF_NONE;
    bool m_bBodyExpected = true;
    bool m_bHeaderPassed = false;
    // Body bytes still to come; -1 when the header block does not tell.
    long long m_llBodyLeft = -1;
    // The body is chunked: its end is its last chunk.
    bool m_bChunked = false;
    EChunkState m_eChunk = CS_SIZE;
    long long m_llChunkLeft = 0;
    // The header bytes received so far; in a chunked body, the line being read.
    std::string m_sHeader;
};
