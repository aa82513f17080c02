#pragma once

// The road of a device's HTTP answer to the browser. The device writes the whole answer
// (status line, header lines, body) in pieces of any size; the header block is collected
// until its empty line, then passed on without its Set-Cookie lines and with a sandboxing
// Content-Security-Policy line, so that pages of a device never act as pages of this server.
// The body passes byte for byte; its end is known when the header block gives its length (or
// the answer has none). A header block larger than MAX_HEADER_BLOCK, or an answer that does
// not begin as an HTTP answer, fails the filter: nothing more passes.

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
    };

    CDeviceAnswerFilter() = default;

    // A new answer begins; without a body for the answer to a HEAD request.
    void Reset(bool bodyExpected = true);
    // Appends to out what passes of the piece; false once the filter has failed.
    bool Feed(const char* data, size_t length, std::string& out);

    EState GetState() const { return m_eState; }
    // The whole answer has passed: its header block and as many body bytes as it announced.
    bool IsComplete() const { return m_eState == AS_BODY && m_llBodyLeft == 0; }
    EFailure GetFailure() const { return m_eFailure; }

private:
    // The header block (up to and with its empty line) rewritten; false when its first line
    // is no HTTP status line. The status code, and the Content-Length (-1 when there is none or
    // the body is sent in a transfer coding).
    static bool RewriteHeaderBlock(const std::string& block, std::string& out, int& code, long long& length);
    bool Fail(EFailure failure);

    EState m_eState = AS_HEADER;
    EFailure m_eFailure = AF_NONE;
    bool m_bBodyExpected = true;
    // Body bytes still to come; -1 when the header block does not tell.
    long long m_llBodyLeft = -1;
    // The header bytes received so far.
    std::string m_sHeader;
};
