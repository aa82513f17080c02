/*
 * Each function fills a fresh record object with the device number and the few fields a test cares
 * about, then has mu::CreateXMLMessageString write it out as text. Fields not set here go out as
 * the record's own constructor left them. The functions share no state, so messages can be built
 * in any order and for several devices at once.
 */
#pragma once

// The XML messages of a device's records, as a device sends them.

#include <string>

#include "Wire/XMLMessageEnvelope.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"

namespace devicetest
{

// Both texts are assigned even when left out, so a call with the device alone sends them empty.
inline std::string ConfigMessage(int device, const std::wstring& password = L"", const std::wstring& code = L"")
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_wsPassword = password;
    configuration.m_wsSMSCommandAuthCode = code;
    std::string text;
    mu::CreateXMLMessageString(configuration, text);
    return text;
}

inline std::string StatusMessage(int device, const std::wstring& name)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    std::string text;
    mu::CreateXMLMessageString(status, text);
    return text;
}

inline std::string RulesMessage(int device)
{
    CCaptureDeviceRules rules;
    rules.m_iDeviceID = device;
    std::string text;
    mu::CreateXMLMessageString(rules, text);
    return text;
}

inline std::string ExtensionMessage(int device)
{
    CCaptureDeviceStatusExtension extension;
    extension.m_iDeviceID = device;
    std::string text;
    mu::CreateXMLMessageString(extension, text);
    return text;
}

// A camera with one enabled H.264 video channel: its configuration and its status.
inline std::string CameraConfigMessage(int device)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    // This is a bare count, and it has to agree with the single channel entry that
    // CameraStatusMessage puts in its list for the same device.
    configuration.m_iNumVideoChannels = 1;
    std::string text;
    mu::CreateXMLMessageString(configuration, text);
    return text;
}

inline std::string CameraStatusMessage(int device, const std::wstring& name, int width, int height, int frameRate,
                                       int bitrate)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    // Sizing the list first makes index 0 valid for the lines below.
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vVideoChannels[0].m_bEnabled = true;
    // The reference points into the channel list, so the list must not be resized while it is in
    // use.
    auto& encoder = status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST];
    encoder.m_iWidth = width;
    encoder.m_iHeight = height;
    encoder.m_iFrameRate = frameRate;
    // Requested and actual rate get the same value: with 25 passed in, the status reports 25 asked
    // for and 25 delivered.
    encoder.m_iRequestedFrameRate = frameRate;
    encoder.m_iBitrate = bitrate;
    std::string text;
    mu::CreateXMLMessageString(status, text);
    return text;
}

} // namespace devicetest
