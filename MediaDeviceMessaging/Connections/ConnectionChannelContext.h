#pragma once

// The reading state of one message channel of a connection context: the text of the message
// being read or dispatched, the binary data that followed it, the record element being
// dispatched and a ring of the last message texts received.

#include <string>

#include "Data/EasyXML.h"

struct SConnectionChannelContext
{
    static const int RECEIVED_RING_SIZE = 10;

    struct SReceivedText
    {
        unsigned int m_uiSerialNumber = 0;
        std::string m_sText;
    };

    // Back to the start of a conversation: positions, text, child and ring emptied.
    void Reset();
    // Keeps a copy of the text in the ring with the serial number of the last legacy packet.
    void KeepReceivedText(unsigned int serialNumber, const std::string& text);

    // Binary data received after a message text, and the read position in it.
    int m_iAdditionalDataPosition = 0;
    int m_iAdditionalDataEnd = 0;
    std::string m_sAdditionalData;
    // UTF-8 text of the message being read or dispatched.
    std::string m_sMessageText;
    CEasyXMLNode m_exnCurrentChild;
    SReceivedText m_vrtReceived[RECEIVED_RING_SIZE];
    int m_iRingIndex = 0;
    int m_iRingCount = 0;
};
