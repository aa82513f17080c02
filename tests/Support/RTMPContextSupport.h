#pragma once

// An RTMP player on the in-memory connection of a context harness: the handshake blocks it
// sends, the commands it writes, and the messages it reads back from what the context sent.

#include <cstdio>
#include <string>
#include <vector>

#include "Support/ConnectionContextSupport.h"
#include "Wire/RTMPTestSupport.h"

namespace rtmpcontexttest
{

const size_t BLOCK = 1536;

// A handshake block of the player: a recognisable pattern that differs per seed.
inline std::string Block(unsigned char seed)
{
    std::string block(BLOCK, '\0');
    for (size_t i = 0; i < BLOCK; ++i)
        block[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return block;
}

// C0, C1 and C2 fed at once; what the context sent is taken. True when it still converses.
inline bool Handshake(contexttest::CContextHarness& harness)
{
    bool alive = harness.Feed("\x03" + Block(1) + Block(2));
    harness.Connection()->TakeSent();
    return alive;
}

// A command message of the values on the message stream, in chunks of chunkSize.
inline std::string Command(const CRTMPValuesVector& values, unsigned int stream = 0, unsigned int chunkSize = 128)
{
    return rtmptest::Chunked(3, 0, 20, stream, rtmptest::Encoded(values), chunkSize);
}

// Every complete message in the bytes a context sent, read as a player reads them (a Set
// Chunk Size from the context applies to what follows). result is the reader's last result.
inline std::vector<rtmptest::SReceivedMessage> Messages(const std::string& bytes, int* result = nullptr)
{
    std::vector<rtmptest::SReceivedMessage> messages;
    IConnection* connection = new AutoDeleteSimpleObjectImpl<rtmptest::CPiecesConnection>(bytes, 0);
    connection->AddRef();
    {
        CBufferedConnectionReader reader(nullptr, 4096);
        reader.SetConnection(connection);
        SRTMPPacket packet;
        SRTMPPacketsReference references;
        int last;
        while ((last = packet.Read(reader, &references)) == SRTMPPacket::RPR_MESSAGE)
        {
            rtmptest::SReceivedMessage message;
            message.m_rppParams = packet.m_rppParams;
            if (packet.GetPayloadLength() > 0)
                message.m_sPayload.assign(reinterpret_cast<const char*>(packet.GetPayload()),
                                          packet.GetPayloadLength());
            unsigned int type = packet.m_rppParams.m_uiMessageType;
            if (type == 20 || type == 18)
            {
                const unsigned char* data = reinterpret_cast<const unsigned char*>(message.m_sPayload.data());
                message.m_bDecoded =
                    message.m_rvvValues.Read(data, 0, static_cast<unsigned int>(message.m_sPayload.size())) ==
                    static_cast<int>(message.m_sPayload.size());
            }
            messages.push_back(std::move(message));
        }
        if (result)
            *result = last;
        reader.SetConnection(nullptr);
    }
    connection->Release();
    return messages;
}

// A property of an object value as text: strings as they are, numbers in decimal, booleans
// "true"/"false", null and undefined by name; "?" when absent.
inline std::string Property(const SRTMPValue& object, const char* name)
{
    const CRTMPPropertiesVector* properties = object.GetObject();
    const SRTMPValue* value = properties ? properties->Find(name) : nullptr;
    if (!value)
        return "?";
    switch (value->m_eType)
    {
    case SRTMPValue::RVT_STRING:
        return *value->GetString();
    case SRTMPValue::RVT_NUMBER:
        return std::to_string(static_cast<long long>(value->m_dNumber));
    case SRTMPValue::RVT_BOOLEAN:
        return value->m_bBoolean ? "true" : "false";
    case SRTMPValue::RVT_NULL:
        return "null";
    case SRTMPValue::RVT_UNDEFINED:
        return "undefined";
    default:
        return "type " + std::to_string(static_cast<int>(value->m_eType));
    }
}

inline std::string Render(const SRTMPValue& value);

inline std::string RenderProperties(const CRTMPPropertiesVector* properties)
{
    std::string text;
    if (!properties)
        return text;
    for (const auto& property : *properties)
        text += (text.empty() ? "" : ",") + property.first + ":" + Render(property.second);
    return text;
}

// A value as compact text: "text", numbers in decimal, true/false, null, undefined,
// {name:value,...} for objects and [name:value,...] for ECMA arrays.
inline std::string Render(const SRTMPValue& value)
{
    switch (value.m_eType)
    {
    case SRTMPValue::RVT_STRING:
        return "\"" + *value.GetString() + "\"";
    case SRTMPValue::RVT_NUMBER:
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g", value.m_dNumber);
        return text;
    }
    case SRTMPValue::RVT_BOOLEAN:
        return value.m_bBoolean ? "true" : "false";
    case SRTMPValue::RVT_NULL:
        return "null";
    case SRTMPValue::RVT_UNDEFINED:
        return "undefined";
    case SRTMPValue::RVT_OBJECT:
        return "{" + RenderProperties(value.m_prpvObject) + "}";
    case SRTMPValue::RVT_ECMA_ARRAY:
        return "[" + RenderProperties(value.m_pmpvECMAArray ? value.m_pmpvECMAArray->m_prpvProperties : nullptr) + "]";
    default:
        return "type " + std::to_string(static_cast<int>(value.m_eType));
    }
}

// A received message as "type/message stream: content", the content being the
// rendered values of commands and data messages and the payload in hexadecimal otherwise.
inline std::string Render(const rtmptest::SReceivedMessage& message)
{
    std::string text = std::to_string(message.m_rppParams.m_uiMessageType) + "/" +
                       std::to_string(message.m_rppParams.m_uiStreamID) + ": ";
    if (message.m_bDecoded)
    {
        for (size_t i = 0; i < message.m_rvvValues.size(); ++i)
            text += (i ? "," : "") + Render(message.m_rvvValues[i]);
        return text;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char byte : message.m_sPayload)
    {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Every message the context sent since the last call, rendered.
inline std::vector<std::string> Answers(contexttest::CContextHarness& harness)
{
    std::vector<std::string> texts;
    for (const rtmptest::SReceivedMessage& message : Messages(harness.Connection()->TakeSent()))
        texts.push_back(Render(message));
    return texts;
}

} // namespace rtmpcontexttest
