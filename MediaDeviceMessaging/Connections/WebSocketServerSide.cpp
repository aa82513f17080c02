// The server side of a WebSocket (RFC 6455): the upgrade answer, the frame reader with its
// control frames and joined fragments, and the frame writer.

#include "Connections/WebSocketServerSide.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/HttpReadContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SHA1Hash.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Fixed by RFC 6455: the client's key with this text appended, hashed with SHA-1 and put in
// base64, must come back as Sec-WebSocket-Accept, or the client drops the connection.
const char ACCEPT_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char UPGRADE_ANSWER[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: ";
// The protocol named here has to stay equal to SUBPROTOCOL, since a browser fails the handshake
// when the answer names one it did not offer.
const char UPGRADE_ANSWER_END[] = "\r\nSec-WebSocket-Protocol: vuz\r\n\r\n";
const char SUBPROTOCOL[] = "vuz";
const unsigned int MAX_CONTROL_PAYLOAD = 125;
const size_t KEPT_FRAME_BLOCK = 65536;

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// A browser's Origin names the page's site: it must be the server the request went to.
// Clients that are no browsers send none.
bool IsOriginAllowed(const std::string& origin, const std::string& host)
{
    if (origin.empty())
        return true;
    for (const char* scheme : {"http://", "https://"})
    {
        size_t length = std::strlen(scheme);
        if (origin.size() > length && EqualNoCase(origin.substr(0, length), scheme))
            return !host.empty() && EqualNoCase(origin.substr(length), host);
    }
    return false;
}

// Codes a peer may send in a close frame (RFC 6455, 7.4).
bool IsValidCloseCode(int code)
{
    // The gap from 1004 to 1006 is deliberate: 1005 and 1006 are reserved for local reporting and
    // may not appear in a frame.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

const int WSFS_NONE = CMessagingConnnectionContext::WSFS_NONE;
const int WSFS_HEADER = CMessagingConnnectionContext::WSFS_HEADER;
const int WSFS_PAYLOAD = CMessagingConnnectionContext::WSFS_PAYLOAD;
const int WSMT_BINARY = CMessagingConnnectionContext::WSMT_BINARY;
const unsigned int MAX_WEB_SOCKET_MESSAGE = CMessagingConnnectionContext::MAX_WEB_SOCKET_MESSAGE;

// Needs the first two header bytes. The low seven bits of the second give the length form, its top
// bit adds a four-byte mask key: 0xFE gives 4 + 4 = 8. The largest result, 14, is the size of
// m_vuchWSHeader.
unsigned int HeaderSize(const unsigned char* header)
{
    unsigned int code = header[1] & 0x7F;
    unsigned int size = code == 126 ? 4 : code == 127 ? 10 : 2;
    return (header[1] & 0x80) ? size + 4 : size;
}

} // namespace

bool CWebSocketServerSide::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_context.LoggerTakes(severity);
}

// ---- Upgrade ----

bool CWebSocketServerSide::AnswerWebSocketRequest()
{
    CFunctionSwitch fs("MCC::AWSR");
    std::string key;
    std::string origin;
    std::string host;
    {
        // The header values are copied under the lock, so that logging and sending below run
        // without holding it.
        CMutexProtection lock(m_context.m_meConnection, WAIT_FOREVER);
        const SHttpReadContext* http = m_context.m_phrcHttpRead;
        // Connection may list several tokens, as in "keep-alive, Upgrade", so it is searched and
        // not compared.
        if (!http || http->m_sConnection.find("Upgrade") == std::string::npos || http->m_sUpgrade != "websocket" ||
            http->m_sWebSocketProtocol != SUBPROTOCOL)
            return false;
        key = http->m_sWebSocketKey;
        origin = http->m_sOrigin;
        host = http->m_sHost;
    }
    if (!IsOriginAllowed(origin, host))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"WebSocket upgrade from a foreign origin refused");
            record.AddParameter(L"Origin", origin.c_str());
            record.AddParameter(L"Host", host.c_str());
            m_context.AppendMinimalConnectionParameters(record);
            record.Send(m_context.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    m_context.LogWithMinimalConnectionParameters(L"HTTP Protocol Upgrade to WebSocket", IBaseLogger::SEV_WARNING);
    std::string keyed = key + ACCEPT_GUID;
    unsigned char digest[20];
    mu::GetSha1Hash(keyed.data(), static_cast<unsigned int>(keyed.size()), digest);
    // The 20 digest bytes become 28 base64 characters, which fit here.
    char accept[32] = {};
    unsigned acceptLength = mu::base64_encode(digest, sizeof(digest), accept, sizeof(accept));
    std::string answer = UPGRADE_ANSWER;
    answer.append(accept, acceptLength);
    answer += UPGRADE_ANSWER_END;
    // The answer is sent before the switch of format; when sending fails, the context is not
    // switched.
    bool sent = m_context.SendMessage(answer.data(), static_cast<int>(answer.size()), nullptr);
    // The request reader still holds its read context and resets it once the request is
    // handled; the upgrade headers go with that reset.
    if (sent)
        m_context.SetWebSocketFormat();
    return sent;
}

// The header bytes need no clearing: with the fill position at 0 they are overwritten before they
// are read.
void CWebSocketServerSide::Reset()
{
    m_ewsfsState = WSFS_HEADER;
    m_uiWSFillPosition = 0;
    m_uiWSPayloadLength = 0;
    std::memset(m_vuchWSMaskKey, 0, sizeof(m_vuchWSMaskKey));
    m_sWSFrame.clear();
    m_sWSMessage.clear();
    m_iWSMessageType = 0;
}

// ---- Frame reader ----

bool CWebSocketServerSide::ReadWebSocket()
{
    // Alternates between header and payload until the reader has nothing more to give. A partly
    // read header or payload stays in the members with its fill position, so the next call resumes
    // where this one stopped.
    CFunctionSwitch fs("MCC::RWS");
    for (;;)
    {
        if (!m_context.m_pbcrReader)
            return true;
        if (m_ewsfsState == WSFS_HEADER)
        {
            // The first two bytes are read alone because they tell the header's full size. For a
            // masked 300-byte payload that is 8, so the next read asks for 6 more and never runs
            // into the payload.
            unsigned int needed = m_uiWSFillPosition < 2 ? 2 : HeaderSize(m_vuchWSHeader);
            int count = m_context.m_pbcrReader->Read(m_vuchWSHeader + m_uiWSFillPosition,
                                                     int(needed - m_uiWSFillPosition), false);
            if (count <= 0)
                return true;
            m_context.CountReceivedBytes(count);
            m_uiWSFillPosition += static_cast<unsigned int>(count);
            if (m_uiWSFillPosition < 2 || m_uiWSFillPosition < HeaderSize(m_vuchWSHeader))
                continue;
            if (!TakeWebSocketFrameHeader())
                return false;
            m_context.HandleTCPProgress();
            // An empty payload is handled at once: a read of zero bytes would count as "nothing
            // there" and leave the frame waiting.
            if (m_uiWSPayloadLength == 0)
            {
                // Set before the frame is handled, because a close or a failure in there sets
                // WSFS_NONE, which has to last.
                m_ewsfsState = WSFS_HEADER;
                if (!HandleWebSocketFrame())
                    return false;
            }
        }
        else if (m_ewsfsState == WSFS_PAYLOAD)
        {
            int count = m_context.m_pbcrReader->Read(&m_sWSFrame[m_uiWSFillPosition],
                                                     int(m_uiWSPayloadLength - m_uiWSFillPosition), false);
            if (count <= 0)
                return true;
            m_context.CountReceivedBytes(count);
            m_uiWSFillPosition += static_cast<unsigned int>(count);
            if (m_uiWSFillPosition < m_uiWSPayloadLength)
                continue;
            // Unmasking waits for the complete payload, so the key index always counts from the
            // payload's start: byte 5 uses key byte 1.
            for (unsigned int i = 0; i < m_uiWSPayloadLength; ++i)
                m_sWSFrame[i] = char(static_cast<unsigned char>(m_sWSFrame[i]) ^ m_vuchWSMaskKey[i % 4]);
            m_ewsfsState = WSFS_HEADER;
            m_uiWSFillPosition = 0;
            m_context.HandleTCPProgress();
            if (!HandleWebSocketFrame())
                return false;
        }
        else
        {
            // After a close or a failure the state is WSFS_NONE, and later input is left unread.
            return true;
        }
    }
}

// Expects the whole header in m_vuchWSHeader. All checks come before the payload buffer is
// resized, so a length claimed by the peer cannot cause an allocation above the message limit.
bool CWebSocketServerSide::TakeWebSocketFrameHeader()
{
    const unsigned char* header = m_vuchWSHeader;
    unsigned int code = header[1] & 0x7F;
    unsigned long long length = code;
    // Lengths arrive high byte first: 0x01 0x2C is 300.
    if (code == 126)
        length = (unsigned(header[2]) << 8) | header[3];
    else if (code == 127)
    {
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | header[i];
    }
    int opcode = header[0] & 0x0F;
    bool final = (header[0] & 0x80) != 0;
    bool control = (opcode & 0x08) != 0;
    // No extension was agreed, so the reserved bits stay clear.
    if (header[0] & 0x70)
    {
        FailWebSocket(WS_CLOSE_PROTOCOL_ERROR, L"Web Socket frame with reserved bits", L"Byte", header[0]);
        return false;
    }
    if (!(header[1] & 0x80))
    {
        FailWebSocket(WS_CLOSE_PROTOCOL_ERROR, L"Web Socket frame not masked", L"Opcode", opcode);
        return false;
    }
    // Control frames may come between the fragments of a message, so they skip the checks on
    // m_iWSMessageType and on the joined size.
    if (control)
    {
        if (opcode > WSOP_PONG || !final || length > MAX_CONTROL_PAYLOAD)
        {
            FailWebSocket(WS_CLOSE_PROTOCOL_ERROR, L"Invalid Web Socket control frame", L"Opcode", opcode);
            return false;
        }
    }
    else if (opcode > WSMT_BINARY || (opcode == WSOP_CONTINUATION) != (m_iWSMessageType != 0))
    {
        // An unknown opcode, a continuation of nothing or a new message inside another.
        FailWebSocket(WS_CLOSE_PROTOCOL_ERROR, L"Invalid Web Socket data frame", L"Opcode", opcode);
        return false;
    }
    else if (length > MAX_WEB_SOCKET_MESSAGE - m_sWSMessage.size())
    {
        // The logged size is capped at 2^62 because a 64-bit length from the peer may not fit a
        // signed number.
        FailWebSocket(WS_CLOSE_TOO_BIG, L"Web Socket message too long", L"Size",
                      static_cast<long long>(length > (1ULL << 62) ? (1ULL << 62) : length + m_sWSMessage.size()));
        return false;
    }
    // Loses nothing: the length is at most 125 for a control frame, and for a data frame it fits,
    // with the fragments already joined, into MAX_WEB_SOCKET_MESSAGE.
    m_uiWSPayloadLength = static_cast<unsigned int>(length);
    // The mask key is the last four bytes of the header; the check of the mask bit above
    // guarantees that it is there.
    std::memcpy(m_vuchWSMaskKey, header + HeaderSize(header) - 4, 4);
    // The frame has its own buffer apart from m_sWSMessage, so a ping between two fragments leaves
    // the joined part intact.
    m_sWSFrame.resize(m_uiWSPayloadLength);
    m_uiWSFillPosition = 0;
    m_ewsfsState = WSFS_PAYLOAD;
    return true;
}

// Opcode and final bit are read again from m_vuchWSHeader, which keeps this frame's header until
// the next header is read.
bool CWebSocketServerSide::HandleWebSocketFrame()
{
    int opcode = m_vuchWSHeader[0] & 0x0F;
    bool final = (m_vuchWSHeader[0] & 0x80) != 0;
    m_uiWSFillPosition = 0;
    const std::string& payload = m_sWSFrame;
    switch (opcode)
    {
    case WSOP_PING:
        // A pong has to carry the ping's payload back unchanged.
        SendWebSocketFrame(WSOP_PONG, payload.data(), static_cast<int>(payload.size()));
        return true;
    case WSOP_PONG:
        return true;
    case WSOP_CLOSE:
    {
        int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1])
                                       : 0;
        // An empty close frame is valid and carries no code; a single byte cannot hold one. The
        // bytes 0x03 0xE8 give 1000.
        if (payload.size() == 1 || (payload.size() >= 2 && !IsValidCloseCode(code)))
        {
            FailWebSocket(WS_CLOSE_PROTOCOL_ERROR, L"Invalid Web Socket close frame", L"Close code", code);
            return false;
        }
        // The close is answered with the peer's code; the connection then ends.
        SendWebSocketFrame(WSOP_CLOSE, payload.data(), payload.size() >= 2 ? 2 : 0);
        if (LoggerTakes(IBaseLogger::SEV_STATUS))
        {
            CXMLLogMessage record(L"Web Socket closed by the peer");
            record.AddParameter(L"Close code", code);
            m_context.AppendMinimalConnectionParameters(record);
            record.Send(m_context.m_pxlLogger, IBaseLogger::SEV_STATUS);
        }
        m_ewsfsState = WSFS_NONE;
        m_context.Disconnect();
        return false;
    }
    default:
        break;
    }
    // Continuation frames keep the type set by the message's first frame; a value other than 0 is
    // what lets the header check accept them.
    if (opcode != WSOP_CONTINUATION)
        m_iWSMessageType = opcode;
    if (!final)
    {
        m_sWSMessage += payload;
        return true;
    }
    // Cleared before the message is handed over, so the next data frame has to start a new
    // message.
    m_iWSMessageType = 0;
    // With nothing joined, the frame's own buffer is passed on without a copy. A message that is
    // empty as a whole is not passed on.
    if (m_sWSMessage.empty())
    {
        if (!payload.empty())
            m_context.HandleWebSocketMessage(payload.data(), static_cast<int>(payload.size()));
    }
    else
    {
        // Swapping empties the member before the context's handler runs, so the next message
        // starts from nothing.
        std::string message;
        message.swap(m_sWSMessage);
        message += payload;
        m_context.HandleWebSocketMessage(message.data(), static_cast<int>(message.size()));
    }
    // A large frame's block is not kept for the life of the connection.
    if (m_sWSFrame.capacity() > KEPT_FRAME_BLOCK)
        std::string().swap(m_sWSFrame);
    // The handler may have ended the connection; false then stops the read loop.
    return m_context.m_bAlive.load();
}

// The close frame goes out before Disconnect, so that the peer can learn the reason. Callers
// return false right after, which ends ReadWebSocket.
void CWebSocketServerSide::FailWebSocket(int code, const wchar_t* text, const wchar_t* name, long long value)
{
    if (LoggerTakes(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(text);
        record.AddParameter(name, std::to_wstring(value).c_str());
        record.AddParameter(L"Close code", code);
        m_context.AppendMinimalConnectionParameters(record);
        record.Send(m_context.m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    // High byte first: 1002 becomes 0x03 0xEA.
    const char reason[2] = {char((code >> 8) & 0xFF), char(code & 0xFF)};
    SendWebSocketFrame(WSOP_CLOSE, reason, 2);
    m_ewsfsState = WSFS_NONE;
    m_sWSFrame.clear();
    m_sWSMessage.clear();
    m_context.Disconnect();
}

// ---- Frame writer ----

bool CWebSocketServerSide::SendWebSocketFrame(int opcode, const char* data, int length)
{
    // The 10 bytes kept free are the longest header without a mask, so the total still fits the
    // int given to SendMessage.
    if (length < 0 || length > INT_MAX - 10 || (length > 0 && !data))
        return false;
    // Header and payload go in one write, so that frames from several threads never mix.
    std::vector<char> frame;
    frame.reserve(10 + static_cast<size_t>(length));
    // The top bit marks a final frame, so opcode 2 gives 0x82. The length byte below leaves its
    // top bit clear, since a server must not mask.
    frame.push_back(char(0x80 | opcode));
    // The shortest length form is chosen, as the RFC demands: 125 takes one byte, 300 becomes 126,
    // 1, 44, and 70000 becomes 127 followed by eight bytes ending in 1, 17, 112.
    unsigned long long size = static_cast<unsigned long long>(length);
    if (size <= 125)
        frame.push_back(char(size));
    else if (size <= 0xFFFF)
    {
        frame.push_back(char(126));
        frame.push_back(char((size >> 8) & 0xFF));
        frame.push_back(char(size & 0xFF));
    }
    else
    {
        frame.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((size >> shift) & 0xFF));
    }
    if (length > 0)
        frame.insert(frame.end(), data, data + length);
    return m_context.SendMessage(frame.data(), static_cast<int>(frame.size()), nullptr);
}
