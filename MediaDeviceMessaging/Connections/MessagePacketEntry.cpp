/*
 * Writes a queued message's state as one text line, whole or not at all.
 */
#include "Connections/MessagePacketEntry.h"

#include <cstdio>

int SMessagePacketEntry::ReportState(char* buffer, int size) const
{
    if (!buffer || size <= 0)
        return 0;
    int length = std::snprintf(buffer, static_cast<size_t>(size), "PacketEntry Number=%d CurSize=%d RemSize=%d\r\n",
                               static_cast<int>(m_uiNumber), m_iCurrentSize, m_iRemainingSize);
    // snprintf returns the length it needed, so a result of size or more means a cut line.
    if (length <= 0 || length >= size)
    {
        buffer[0] = 0;
        return 0;
    }
    return length;
}
