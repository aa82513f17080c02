#pragma once

// The server side of a WebSocket on one connection (RFC 6455): the upgrade answer, the frame
// reader with its control frames and joined fragments, and the frame writer. Part of its
// connection context, which keeps the format switch and takes the whole messages; it reads,
// counts, logs and writes through the context itself.

#include <string>

#include "Runtime/LoggerInterfaces.h"

class CMessagingConnnectionContext;

class CWebSocketServerSide
{
public:
    explicit CWebSocketServerSide(CMessagingConnnectionContext& context) : m_context(context) {}

    CWebSocketServerSide(const CWebSocketServerSide&) = delete;
    CWebSocketServerSide& operator=(const CWebSocketServerSide&) = delete;

    // Answers the pending HTTP upgrade (subprotocol "vuz") and switches the context to format
    // 10. False, with nothing sent, when the request is no acceptable upgrade (an Origin that
    // is not the Host included) or the answer could not be written.
    bool AnswerWebSocketRequest();
    // The frame reader waits for a first frame header.
    void Reset();
    // Reads the frames the connection holds; whole messages go to the context. False when
    // the connection was ended.
    bool ReadWebSocket();
    // One final frame of the opcode, unmasked, header and payload in one write.
    bool SendWebSocketFrame(int opcode, const char* data, int length);
    // The frame reader's state (the context's WSFS_ values) and progress.
    int GetFrameState() const { return m_ewsfsState; }
    unsigned int GetFillPosition() const { return m_uiWSFillPosition; }
    unsigned int GetPayloadLength() const { return m_uiWSPayloadLength; }

private:
    enum EWebSocketOpcode
    {
        WSOP_CONTINUATION = 0,
        WSOP_CLOSE = 8,
        WSOP_PING = 9,
        WSOP_PONG = 10
    };
    // Close codes sent when the browser breaks the protocol.
    static constexpr int WS_CLOSE_PROTOCOL_ERROR = 1002;
    static constexpr int WS_CLOSE_TOO_BIG = 1009;
    // Checks a complete frame header; false when the connection was ended.
    bool TakeWebSocketFrameHeader();
    // Acts on a complete, unmasked frame; false when the connection was ended.
    bool HandleWebSocketFrame();
    // Sends a close frame with the code, logs the text and ends the connection.
    void FailWebSocket(int code, const wchar_t* text, const wchar_t* name, long long value);
    bool LoggerTakes(IBaseLogger::Severity severity) const;

    CMessagingConnnectionContext& m_context;
    int m_ewsfsState = 0;        // WSFS_NONE
    unsigned int m_uiWSFillPosition = 0;
    unsigned int m_uiWSPayloadLength = 0;
    unsigned char m_vuchWSMaskKey[4] = {};
    unsigned char m_vuchWSHeader[14] = {};
    std::string m_sWSFrame;      // the current frame's payload
    std::string m_sWSMessage;    // fragments of the message being joined
    int m_iWSMessageType = 0;    // the opcode of that message; 0 none
};
