#pragma once

#include "Wire/MessagingEnumerations.h"

// The key of a live stream: a device's channel of one type and index.
struct SStreamSource
{
    int m_iDeviceID = 0;
    ESourceChannelType m_esctChannelType = static_cast<ESourceChannelType>(0);
    int m_iChannelIndex = 0;
};
