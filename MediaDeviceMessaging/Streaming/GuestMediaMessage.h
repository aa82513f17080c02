#pragma once

// One RTMP message or FLV tag on its way to one guest: the head that is the guest's own (the
// RTMP chunk header or the FLV tag header, which carry the guest's message stream and times)
// and the body, built once per stream and shared by every guest that gets the same bytes
// (for RTMP its later chunks with their one-byte headers, for FLV the previous tag size).

#include <memory>
#include <string>

#include "Wire/MessagingEnumerations.h"

struct SGuestMediaMessage
{
    static const int MAX_HEAD = 16;

    std::shared_ptr<const std::string> m_spBody;
    unsigned char m_aucHead[MAX_HEAD] = {};
    int m_iHeadLength = 0;
    ESourceChannelType m_eType = SCT_UNDEFINED;
    // Device time (microseconds): the order of the media on a guest with both.
    unsigned long long m_ullTime = 0;

    int Size() const { return m_iHeadLength + (m_spBody ? static_cast<int>(m_spBody->size()) : 0); }
};
