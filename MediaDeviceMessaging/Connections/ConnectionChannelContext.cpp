/*
 * Empties one channel's reading state and keeps received texts in a ring that overwrites its
 * oldest entry.
 */
#include "Connections/ConnectionChannelContext.h"

void SConnectionChannelContext::Reset()
{
    m_iAdditionalDataPosition = 0;
    m_iAdditionalDataEnd = 0;
    m_sAdditionalData.clear();
    m_sMessageText.clear();
    m_exnCurrentChild = CEasyXMLNode();
    for (SReceivedText& entry : m_vrtReceived)
    {
        entry.m_uiSerialNumber = 0;
        entry.m_sText.clear();
    }
    m_iRingIndex = 0;
    m_iRingCount = 0;
}

void SConnectionChannelContext::KeepReceivedText(unsigned int serialNumber, const std::string& text)
{
    SReceivedText& entry = m_vrtReceived[m_iRingIndex];
    entry.m_uiSerialNumber = serialNumber;
    entry.m_sText = text;
    // After slot 9 the index returns to 0; the count below goes on past 10, so it is not the
    // number of slots filled.
    m_iRingIndex = (m_iRingIndex + 1) % RECEIVED_RING_SIZE;
    ++m_iRingCount;
}
