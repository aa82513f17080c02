#pragma once

// One ONVIF video encoder configuration of a device's media model: the size, rate and name a
// client sees and sets. Created with new and owned by the map that holds it.

#include <string>

struct SVideoEncoderConfiguration
{
    SVideoEncoderConfiguration() { Reset(); }

    // Every number 0, the name empty.
    void Reset()
    {
        m_iWidth = 0;
        m_iHeight = 0;
        m_iBitrate = 0;
        m_iFrameRate = 0;
        m_wstrName.clear();
    }

    bool operator==(const SVideoEncoderConfiguration& other) const
    {
        return m_iWidth == other.m_iWidth && m_iHeight == other.m_iHeight && m_iBitrate == other.m_iBitrate &&
               m_iFrameRate == other.m_iFrameRate && m_wstrName == other.m_wstrName;
    }
    bool operator!=(const SVideoEncoderConfiguration& other) const { return !(*this == other); }

    int m_iWidth;     // pixels
    int m_iHeight;    // pixels
    int m_iBitrate;   // kbit/s
    int m_iFrameRate; // frames per second
    std::wstring m_wstrName;
};
