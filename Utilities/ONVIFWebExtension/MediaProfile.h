#pragma once

// One ONVIF media profile of a device's media model: its name and the tokens of the
// configurations it is made of. An empty token: no configuration of that kind; a token that
// names no configuration of the set counts as absent. The profile's own token is the key it is
// stored under. Created with new and owned by the profiles map. A profile the model makes is
// fixed; one a client creates is not.

#include <string>

struct SMediaProfile
{
    SMediaProfile() { Reset(); }

    // All seven strings empty; fixed.
    void Reset()
    {
        m_bFixed = true;
        m_wstrName.clear();
        m_wstrVideoSourceToken.clear();
        m_wstrAudioSourceToken.clear();
        m_wstrAudioOutputToken.clear();
        m_wstrVideoEncoderToken.clear();
        m_wstrAudioEncoderToken.clear();
        m_wstrAudioDecoderToken.clear();
    }

    bool operator==(const SMediaProfile& other) const
    {
        return m_wstrName == other.m_wstrName && m_wstrVideoSourceToken == other.m_wstrVideoSourceToken &&
               m_wstrAudioSourceToken == other.m_wstrAudioSourceToken &&
               m_wstrAudioOutputToken == other.m_wstrAudioOutputToken &&
               m_wstrVideoEncoderToken == other.m_wstrVideoEncoderToken &&
               m_wstrAudioEncoderToken == other.m_wstrAudioEncoderToken &&
               m_wstrAudioDecoderToken == other.m_wstrAudioDecoderToken && m_bFixed == other.m_bFixed;
    }
    bool operator!=(const SMediaProfile& other) const { return !(*this == other); }

    std::wstring m_wstrName;
    std::wstring m_wstrVideoSourceToken;
    std::wstring m_wstrAudioSourceToken;
    std::wstring m_wstrAudioOutputToken;
    std::wstring m_wstrVideoEncoderToken;
    std::wstring m_wstrAudioEncoderToken;
    std::wstring m_wstrAudioDecoderToken;
    bool m_bFixed;
};
