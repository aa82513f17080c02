// Connection context: binary chunk framing on "VUZ Bin" streams and compressed XML messages.

#include "Connections/MessagingConnnectionContext.h"

const unsigned char CMessagingConnnectionContext::s_vuchCompressedBinHeader[4] = {0x01, 0x2A, 0x53, 0xE8};

bool CMessagingConnnectionContext::HandleExternalCompressedMessage(const char*, int)
{
    return false;
}

bool CMessagingConnnectionContext::HandleCompressedMessagePacket(SBinaryPacketFields&)
{
    return false;
}

bool CMessagingConnnectionContext::SendBinaryStreamFormatXMLMessage(const void*, int, IDataTransportHandler*)
{
    return false;
}
