#pragma once

// The ONVIF media model of one device: its profiles, and its source, output, encoder and
// decoder configurations named by tokens. A device has video, audio and audio-out channels;
// each channel gives a configuration of each matching kind under the channel index in decimal
// ("0", "1", ...), and each video channel a default profile. Source and output configurations
// are only a token bound to a channel index (both ways); their other values come from the
// device's status whenever they are written.
//
// The set follows the device: UpdateFromDevice brings the entries made from the channels in
// line with the device's current records, keeping what clients made or changed (see there).
// Not guarded: the front locks it.

#include <map>
#include <memory>
#include <string>

#include "ONVIFWebExtension/AudioEncoderConfigsMap.h"
#include "ONVIFWebExtension/MediaProfilesMap.h"
#include "ONVIFWebExtension/VideoEncoderConfigsMap.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;

struct SDeviceMediaConfigurations
{
    SDeviceMediaConfigurations();
    ~SDeviceMediaConfigurations();

    SDeviceMediaConfigurations(const SDeviceMediaConfigurations&) = delete;
    SDeviceMediaConfigurations& operator=(const SDeviceMediaConfigurations&) = delete;

    // Fills the set from the device's records (an empty set expected): per channel its source
    // or output binding and its encoder or decoder configuration, per video channel a default
    // profile with the audio channel attached to it.
    void CreateDefaultConfigurations(const CCaptureDeviceConfiguration& config, const CCaptureDeviceStatus& status);

    // Brings the set in line with the device's records. Entries are compared with the
    // defaults the set was last brought in line with: where the device's side of an entry is
    // unchanged the set keeps its entry (a client's change stays); where it changed the set
    // takes the new default; a new channel's entry is added unless a client made one under
    // that token; a vanished channel's entry is removed unless a client changed it. True when
    // the set changed.
    bool UpdateFromDevice(const CCaptureDeviceConfiguration& config, const CCaptureDeviceStatus& status);

    // The set has been brought in line with the device's records at least once.
    bool IsBuilt() const { return m_pDefaults != nullptr; }

    CMediaProfilesMap m_mapProfiles;
    std::map<std::wstring, int> m_mapVideoSourceChannels;
    std::map<std::wstring, int> m_mapAudioSourceChannels;
    std::map<std::wstring, int> m_mapAudioOutputChannels;
    std::map<int, std::wstring> m_mapVideoSourceTokens;
    std::map<int, std::wstring> m_mapAudioSourceTokens;
    std::map<int, std::wstring> m_mapAudioOutputTokens;
    CVideoEncoderConfigsMap m_mapVideoEncoders;
    CAudioEncoderConfigsMap m_mapAudioEncoders;
    CAudioEncoderConfigsMap m_mapAudioDecoders; // one per audio-out channel

private:
    // The defaults of the last UpdateFromDevice; null before the first.
    std::unique_ptr<SDeviceMediaConfigurations> m_pDefaults;
};
