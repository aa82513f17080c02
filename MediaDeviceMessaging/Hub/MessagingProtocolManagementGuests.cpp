// Guest viewers of live device streams: stream identifiers, guest channels and the SDP of
// their tracks.

#include "Hub/MessagingProtocolManagement.h"

#include <cstring>

namespace
{

// Reads the value of a part that runs up to the next '_' or the end: its length must be
// 1..limit; digits at its start count, anything after them is ignored.
bool ReadPartValue(const char* text, int length, int& position, int limit, long& value)
{
    int start = position;
    while (position < length && text[position] != '_')
        ++position;
    int size = position - start;
    if (size < 1 || size > limit)
        return false;
    value = 0;
    for (int i = start; i < position && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return true;
}

bool StartsWith(const char* text, int length, int position, const char* prefix)
{
    int size = static_cast<int>(std::strlen(prefix));
    return length - position >= size && std::memcmp(text + position, prefix, size) == 0;
}

} // namespace

bool CMessagingProtocolManagement::ParseStringStreamIdentifier(const char* text, int length,
                                                               SStreamStringParameters& out)
{
    if (length == 0)
        return true;
    if (!text || length < 0)
        return false;
    int position = 0;
    while (position < length)
    {
        long value = 0;
        if (StartsWith(text, length, position, "device_"))
        {
            position += 7;
            if (!ReadPartValue(text, length, position, 10, value))
                return false;
            out.m_iDeviceID = static_cast<int>(value);
        }
        else if (StartsWith(text, length, position, "camera_"))
        {
            position += 7;
            if (!ReadPartValue(text, length, position, 9, value))
                return false;
            out.m_iVideoChannelIndex = static_cast<int>(value) - 1;
        }
        else if (StartsWith(text, length, position, "mic_"))
        {
            position += 4;
            if (!ReadPartValue(text, length, position, 9, value))
                return false;
            out.m_iAudioChannelIndex = static_cast<int>(value) - 1;
        }
        else if (StartsWith(text, length, position, "no_"))
        {
            position += 3;
            int start = position;
            while (position < length && text[position] != '_')
                ++position;
            if (position - start < 9 || std::memcmp(text + start, "multicast", 9) != 0)
                return false;
            out.m_bMulticastAllowed = false;
        }
        else if (StartsWith(text, length, position, "tcp") || StartsWith(text, length, position, "udp"))
        {
            bool tcp = text[position] == 't';
            position += 3;
            if (position < length && text[position] != '_')
                return false;
            out.m_eTransport = tcp ? ETLP_TCP : ETLP_UDP;
        }
        else
            return false;
        if (position < length)
            ++position; // the '_' that ended the part
    }
    return true;
}
