#pragma once

// The HTTP or RTSP request (or reply) being read on one connection: request line, header
// values and body progress. One per context, made on first use.

#include <string>

struct SHttpReadContext
{
    SHttpReadContext() { Reset(); }

    // Everything back to false, 0 or empty; a body is expected.
    void Reset()
    {
        m_bBodyStored = false;
        m_bBodyInFile = false;
        m_bBodyFileFailed = false;
        m_bContentLengthSeen = false;
        m_bContentLengthInvalid = false;
        m_bTransferEncodingSeen = false;
        m_bHeaderLineInvalid = false;
        m_bRequestLineInvalid = false;
        m_bUnknownMethod = false;
        m_bBodyStarted = false;
        m_bBodyExpected = true;
        m_iHeadersComplete = 0;
        m_iRTSPKind = 0;
        m_iHTTPKind = 0;
        m_iRequestKind = 0;
        m_iContentLength = 0;
        m_iBodyBytesRead = 0;
        m_iReplyCode = 0;
        m_iHeaderBytes = 0;
        m_iHeaderLines = 0;
        m_sCurrentLine.clear();
        m_iInterleavedBytesLeft = 0;
        m_iInterleavedHeaderBytes = 0;
        m_sRequestTarget.clear();
        m_sUserAgentProduct.clear();
        m_sUserAgentDetails.clear();
        m_sTransport.clear();
        m_sBoundary.clear();
        m_sHost.clear();
        m_sAuthorization.clear();
        m_sRange.clear();
        m_sCookie.clear();
        m_sUpgrade.clear();
        m_sWebSocketKey.clear();
        m_sWebSocketProtocol.clear();
        m_sOrigin.clear();
        m_sReferer.clear();
        m_sConnection.clear();
        m_sVersion.clear();
        m_sTransferEncoding.clear();
        m_wsRequestUser.clear();
        m_bLogoutRequest = false;
        m_bCredentialsRead = false;
    }

    // HTTP kinds.
    static constexpr int HK_GET = 1;
    static constexpr int HK_POST = 2;
    static constexpr int HK_HEAD = 3;
    static constexpr int HK_REPLY = 4;

    // RTSP kinds.
    static constexpr int RK_OPTIONS = 1;
    static constexpr int RK_DESCRIBE = 2;
    static constexpr int RK_SETUP = 3;
    static constexpr int RK_PLAY = 4;
    static constexpr int RK_TEARDOWN = 5;
    static constexpr int RK_GET_PARAMETER = 6;
    static constexpr int RK_SET_PARAMETER = 7;
    static constexpr int RK_REPLY = 8;
    // A request of a method the server does not implement.
    static constexpr int RK_UNKNOWN = 9;
    // A request of an RTSP method that the live streams do not allow (recording, pausing).
    static constexpr int RK_NOT_ALLOWED = 10;

    // Request kinds of an outgoing conversation.
    static constexpr int RQ_SOCIAL_NETWORK_STATE = 1;
    static constexpr int RQ_STATE_CHECK = 2;

    bool m_bBodyStored;
    // The body goes to the extension's file (m_bBodyStored too), and a write to it failed.
    bool m_bBodyInFile;
    bool m_bBodyFileFailed;
    // Framing seen in the header block: a Content-Length (m_iContentLength then holds it), one
    // that is no length or differs from an earlier one, a Transfer-Encoding, a line that is no
    // header field (no colon, a blank before the colon, a folded line, a CR or NUL in it), a
    // request line that is none, a method the server lacks.
    bool m_bContentLengthSeen;
    bool m_bContentLengthInvalid;
    bool m_bTransferEncodingSeen;
    bool m_bHeaderLineInvalid;
    bool m_bRequestLineInvalid;
    bool m_bUnknownMethod;
    // The body's size was decided (stored or skipped).
    bool m_bBodyStarted;
    bool m_bBodyExpected;
    int m_iHeadersComplete;
    int m_iRTSPKind;
    int m_iHTTPKind;
    int m_iRequestKind;
    int m_iContentLength;
    int m_iBodyBytesRead;
    int m_iReplyCode;
    // Bytes and lines of the request's header block so far (bounded).
    int m_iHeaderBytes;
    int m_iHeaderLines;
    std::string m_sCurrentLine;
    // What is left to pass over of a player's interleaved frame (RTSP).
    int m_iInterleavedBytesLeft;
    // The frame's 4-byte header, as far as it came.
    int m_iInterleavedHeaderBytes;
    unsigned char m_aucInterleavedHeader[4];
    std::string m_sRequestTarget;
    std::string m_sUserAgentProduct;
    std::string m_sUserAgentDetails;
    // The RTSP Transport value (a User-Agent line after it must not replace it).
    std::string m_sTransport;
    std::string m_sBoundary;
    std::string m_sHost;
    std::string m_sAuthorization;
    std::string m_sRange;
    std::string m_sCookie;
    std::string m_sUpgrade;
    std::string m_sWebSocketKey;
    std::string m_sWebSocketProtocol;
    // The page a browser's upgrade request comes from.
    std::string m_sOrigin;
    // The page a request was made from (checked against the Host by state-changing pages).
    std::string m_sReferer;
    std::string m_sConnection;
    // The protocol version of the request line ("HTTP/1.1"); empty when it named none.
    std::string m_sVersion;
    // The Transfer-Encoding values, joined by ", " when the header came more than once.
    std::string m_sTransferEncoding;
    // The user that the request's own credentials (Authorization header, session cookie, user
    // name and password parameters) identified; empty: none.
    std::wstring m_wsRequestUser;
    // The request's credentials were the logout pseudo-identity.
    bool m_bLogoutRequest = false;
    // The request's Authorization header and session cookie were read.
    bool m_bCredentialsRead = false;
};
