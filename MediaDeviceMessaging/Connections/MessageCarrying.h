#pragma once

// Which conversations carry XML messages to their peer: VUZ XML or Bin, WebSocket, push and
// external messaging do, and so does one whose format is not known yet (a messaging peer before
// its first byte); an HTTP, RTSP or RTMP conversation (a web page's request, a player) does
// not.

#include "Wire/MessagingEnumerations.h"

inline bool CarriesMessages(EConnectionFormat format)
{
    switch (format)
    {
    case ECF_UNKNOWN:
    case ECF_VUZ_XML:
    case ECF_VUZ_BINARY_ZLIB:
    case ECF_WEB_SOCKET:
    case ECF_FCM:
    case ECF_EXT_MSG:
        return true;
    default:
        return false;
    }
}
