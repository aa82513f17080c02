// The hub's RTMP entry: the messages an RTMP connection reads and the commands players send.

#include "Hub/MessagingProtocolManagement.h"

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Wire/RTMPPacket.h"
#include "Wire/RTMPValuesVector.h"

namespace
{

// Message types from players.
const unsigned int MT_ACKNOWLEDGEMENT = 3;
const unsigned int MT_USER_CONTROL = 4;
const unsigned int MT_WINDOW_ACK_SIZE = 5;
const unsigned int MT_AMF0_COMMAND = 20;

// The message stream of every stream a player creates.
const unsigned int PLAY_STREAM = 1;

void LogRTMP(IXMLLogger* logger, CMessagingConnnectionContext& context, const wchar_t* text,
             IBaseLogger::Severity severity, const wchar_t* name = nullptr, const std::string& value = std::string())
{
    if (!logger || logger->GetLowestLoggerServerity() > severity)
        return;
    CXMLLogMessage record(text);
    context.AppendMinimalConnectionParameters(record);
    if (name)
        record.AddParameter(name, value.c_str());
    record.Send(logger, severity);
}

} // namespace

bool CMessagingProtocolManagement::HandleRTMPPacket(CMessagingConnnectionContext& context, SRTMPPacket& message)
{
    switch (message.m_rppParams.m_uiMessageType)
    {
    case MT_AMF0_COMMAND:
        LogRTMP(m_pxlLogger, context, L"RTMP Invoke", IBaseLogger::SEV_UNDEFINED);
        return HandleRTMPInvoke(context, message);
    case MT_WINDOW_ACK_SIZE:
        return context.InvokeBWDone(message.m_rppParams.m_uiStreamID);
    case MT_ACKNOWLEDGEMENT:
    case MT_USER_CONTROL:
        return true;
    default:
        return false;
    }
}

bool CMessagingProtocolManagement::HandleRTMPInvoke(CMessagingConnnectionContext& context, SRTMPPacket& message)
{
    const unsigned char* payload = message.GetPayload();
    unsigned int length = message.GetPayloadLength();
    if (!payload || length == 0)
        return false;
    CRTMPValuesVector values;
    // The value that failed is the last one read; those before it stand.
    if (values.Read(payload, 0, length) < 0 && !values.empty())
    {
        values.back().Free();
        values.pop_back();
    }
    const std::string* command = values.empty() ? nullptr : values[0].GetString();
    if (!command || values.size() < 2)
    {
        values.Free();
        return false;
    }
    double transaction = values[1].GetNumber(0);
    unsigned int stream = message.m_rppParams.m_uiStreamID;
    bool result = true;
    if (*command == "connect")
    {
        LogRTMP(m_pxlLogger, context, L"RTMP connect", IBaseLogger::SEV_STATUS);
        context.SendWindowAcknowledgementSize();
        context.SendPeerBandwidth();
        context.SendRTMPClearStream(0);
        context.SendRTMPConnectionSuccess(stream);
    }
    else if (*command == "createStream")
    {
        LogRTMP(m_pxlLogger, context, L"RTMP create stream", IBaseLogger::SEV_STATUS);
        context.SendRTMPCreateStreamReply(stream, transaction, PLAY_STREAM);
    }
    else if (*command == "FCSubscribe" || *command == "play" || *command == "pause" ||
             *command == "deleteStream" || *command == "closeStream")
        result = HandleRTMPPlayCommand(context, *command, values, stream);
    else if (*command == "getStreamLength")
    {
        LogRTMP(m_pxlLogger, context, L"RTMP get stream length", IBaseLogger::SEV_STATUS);
        context.SendRTMPEmptyReply(stream, transaction);
    }
    else
    {
        // The name is the player's: bounded per peer and cut to a short text.
        std::string address;
        context.GetAnyRemoteAddress(address);
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        {
            CXMLLogMessage record(L"RTMP unknown command");
            context.AppendMinimalConnectionParameters(record);
            record.AddParameter(L"Command", CLogRateLimiter::PeerText(*command).c_str());
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        context.SendRTMPEmptyReply(stream, transaction);
    }
    values.Free();
    return result;
}
