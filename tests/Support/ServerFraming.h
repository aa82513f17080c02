#pragma once

// Framing for the peers of the server: a record as its XML message, a payload in a frame, a
// media frame to send again and again, and the bytes a peer receives cut into frames (XML messages, compressed or not, into one text;
// binary packets into a list).

#include <cstring>
#include <string>
#include <vector>

#include "Data/ZlibCompress.h"
#include "Runtime/MemBlockPtr.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace servertest
{

// A record as the XML text of its message.
template <typename T> std::string Text(T& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

// A payload (an XML message or a binary packet) in its frame.
inline std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

// A device's media frame (video, payload of 'p' bytes) whose packet index and timestamp are
// rewritten in place for each packet: the timestamp of packet n is 1 s + n steps.
class CMediaFrameTemplate
{
public:
    CMediaFrameTemplate(int device, int payloadSize, unsigned long long timestampStep)
        : m_ullStep(timestampStep)
    {
        const unsigned int index = 0x11223344U;
        const unsigned long long timestamp = 0x0102030405060708ULL;
        std::string payload(static_cast<size_t>(payloadSize), 'p');
        SMediaPacket media;
        media.m_iDeviceID = device;
        media.m_sctChannelType = SCT_VIDEO_STREAM;
        media.m_uiPacketIndex = index;
        media.m_ullTimestamp = timestamp;
        media.m_pPayload = &payload[0];
        media.m_iPayloadLength = payloadSize;
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        if (packet.AllocateMediaPacket(media))
            m_sFrame = Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
        m_stIndex = Find(index, 4);
        m_stTimestamp = Find(timestamp, 8);
    }
    bool Valid() const { return m_stIndex != std::string::npos && m_stTimestamp != std::string::npos; }
    size_t Size() const { return m_sFrame.size(); }
    const std::string& Next(unsigned int index)
    {
        Put(m_stIndex, index, 4);
        Put(m_stTimestamp, 1000000ULL + m_ullStep * index, 8);
        return m_sFrame;
    }

private:
    size_t Find(unsigned long long value, int width) const
    {
        std::string bytes;
        for (int i = 0; i < width; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return m_sFrame.find(bytes);
    }
    void Put(size_t offset, unsigned long long value, int width)
    {
        for (int i = 0; i < width; ++i)
            m_sFrame[offset + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }

    unsigned long long m_ullStep;
    std::string m_sFrame;
    size_t m_stIndex = std::string::npos;
    size_t m_stTimestamp = std::string::npos;
};

const unsigned int MAX_FRAME_MESSAGE_SIZE = 1048576;

struct SPacket
{
    int m_iType;
    unsigned int m_uiIndex;
    std::string m_sPayload;
};

class CFrameReader
{
public:
    void Add(const char* data, size_t length)
    {
        m_sBuffer.append(data, length);
        while (m_sBuffer.size() >= 8)
        {
            if (std::memcmp(m_sBuffer.data(), "\x01\x2A\x53\xE8", 4) != 0)
            {
                // Plain XML text outside frames.
                m_sText += m_sBuffer;
                m_sBuffer.clear();
                return;
            }
            unsigned int size = 0;
            for (int i = 0; i < 4; ++i)
                size |= static_cast<unsigned int>(static_cast<unsigned char>(m_sBuffer[4 + static_cast<size_t>(i)]))
                        << (8 * i);
            if (m_sBuffer.size() < 8 + static_cast<size_t>(size))
                return;
            std::string payload = m_sBuffer.substr(8, size);
            m_sBuffer.erase(0, 8 + static_cast<size_t>(size));
            if (payload.compare(0, 3, "VUZ") != 0)
            {
                CMemBlockPtr block;
                unsigned int length = 0;
                int result = ZlibUncompressBuffer(payload.data(), static_cast<unsigned int>(payload.size()), block,
                                                  &length, MAX_FRAME_MESSAGE_SIZE);
                if (result == 0 && length > 0)
                    m_sText.append(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(length));
                else
                    m_sText += payload;
                continue;
            }
            SBinaryPacketFields packet;
            if (packet.ReadItemsFromPacket(payload.data(), static_cast<int>(payload.size())) !=
                SBinaryPacketFields::BPR_OK)
            {
                m_bMalformed = true;
                continue;
            }
            SPacket received;
            received.m_iType = packet.m_bptPacketType;
            received.m_uiIndex = packet.m_uiPacketIndex;
            if (packet.m_pPayloadPtr && packet.m_iPayloadLength > 0)
                received.m_sPayload.assign(static_cast<const char*>(packet.m_pPayloadPtr),
                                           static_cast<size_t>(packet.m_iPayloadLength));
            m_vPackets.push_back(received);
        }
    }

    const std::string& Text() const { return m_sText; }
    const std::vector<SPacket>& Packets() const { return m_vPackets; }
    bool Malformed() const { return m_bMalformed; }

private:
    std::string m_sBuffer;
    std::string m_sText;
    std::vector<SPacket> m_vPackets;
    bool m_bMalformed = false;
};

} // namespace servertest
