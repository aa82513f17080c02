#pragma once

// One ONVIF audio encoder configuration of a device's media model; the same record holds an
// audio decoder configuration, of which only the name is used. Created with new and owned by
// the map that holds it.

#include <string>

struct SAudioEncoderConfiguration
{
    SAudioEncoderConfiguration() { Reset(); }

    // Every number 0, the name empty.
    void Reset()
    {
        m_iBitrate = 0;
        m_iSampleRate = 0;
        m_wstrName.clear();
    }

    bool operator==(const SAudioEncoderConfiguration& other) const
    {
        return m_iBitrate == other.m_iBitrate && m_iSampleRate == other.m_iSampleRate && m_wstrName == other.m_wstrName;
    }
    bool operator!=(const SAudioEncoderConfiguration& other) const { return !(*this == other); }

    int m_iBitrate;    // kbit/s
    int m_iSampleRate; // kHz
    std::wstring m_wstrName;
};
