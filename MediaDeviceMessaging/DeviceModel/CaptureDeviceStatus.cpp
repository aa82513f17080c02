#include "DeviceModel/CaptureDeviceStatus.h"

#include "Data/EasyXML.h"
#include "DeviceModel/XMLBinding.h"
#include "Runtime/BytePacking.h"

typedef CCaptureDeviceStatus CCDS;

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

template <class T>
void SyncAttribute(CEasyXMLNode& node, const wchar_t* name, bool bSave, T& value)
{
    SyncXMLAttributeValue(node, name, NS, bSave, value);
}

template <class T>
void SyncChildValue(CEasyXMLNode& node, const wchar_t* name, bool bSave, T& value)
{
    SyncXMLChildValue(node, name, NS, bSave, value);
}

// A control value: the text in the attribute "vuz:Value" of a "vuz:Control" item.
struct SSyncControlValue
{
    void operator()(CEasyXMLNode& item, bool bSave, std::wstring& value) const
    {
        SyncAttribute(item, L"vuz:Value", bSave, value);
    }
};

// A list of control values in the container containerName: always read (an absent container
// empties the list), written only when the list holds values.
void SyncControlValues(CEasyXMLNode& element, const wchar_t* containerName, bool bSave,
                       std::vector<std::wstring>& values)
{
    if (bSave && values.empty())
    {
        element.RemoveChildrenByName(containerName);
        return;
    }
    CEasyXMLNode container = element.SyncChild(containerName, NS, bSave);
    SSyncControlValue value;
    SyncVector(L"vuz:Control", NS, container, bSave, values, value);
}

void SyncMediaChannelStatus(CEasyXMLNode& element, bool bSave, CCDS::SMediaChannelStatus& channel)
{
    SyncChildValue(element, L"vuz:Name", bSave, channel.m_wsName);
    SyncXMLChildEnum(element, L"vuz:CompressionAlgorithm", NS, g_MediaCodecEnums, bSave, channel.m_emcCodec);
    SyncChildValue(element, L"vuz:Streaming", bSave, channel.m_bStreaming);
    SyncChildValue(element, L"vuz:Enable", bSave, channel.m_bEnabled);
    SyncChildValue(element, L"vuz:Variable", bSave, channel.m_bAttributesVariable);
    SyncControlValues(element, L"vuz:Controls", bSave, channel.m_vwsControlValues);
}

struct SSyncAudioChannelStatus
{
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::SAudioChannelStatus& channel) const
    {
        SyncMediaChannelStatus(element, bSave, channel);
        SyncChildValue(element, L"vuz:Bitrate", bSave, channel.m_iBitrate);
        SyncChildValue(element, L"vuz:RequestedBitrate", bSave, channel.m_iRequestedBitrate);
        SyncChildValue(element, L"vuz:SampleRate", bSave, channel.m_iSampleRate);
        SyncChildValue(element, L"vuz:RequestedSampleRate", bSave, channel.m_iRequestedSampleRate);
        SyncChildValue(element, L"vuz:EncodedSampleRate", bSave, channel.m_iEncodedSampleRate);
        SyncChildValue(element, L"vuz:NumberOfChannels", bSave, channel.m_iNumChannels);
        SyncChildValue(element, L"vuz:ChannelSampleSize", bSave, channel.m_iChannelSampleSize);
        SyncChildValue(element, L"vuz:FilterNoise", bSave, channel.m_bFilterNoise);
        SyncChildValue(element, L"vuz:EnableParallelInOut", bSave, channel.m_bParallelInOut);
    }
};

struct SSyncVideoChannelStatus
{
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::SVideoChannelStatus& channel) const
    {
        SyncMediaChannelStatus(element, bSave, channel);
        channel.m_Encoders[EMSD_BROADCAST].SyncXML(element, bSave);
        CEasyXMLNode recording = element.SyncChild(L"vuz:RecordingParameters", NS, bSave);
        channel.m_Encoders[EMSD_RECORDING].SyncXML(recording, bSave);
        SyncChildValue(element, L"vuz:Deinterlace", bSave, channel.m_bDeinterlace);
        SyncChildValue(element, L"vuz:DisplayFrameText", bSave, channel.m_bDisplayFrameText);
        SyncChildValue(element, L"vuz:DetectMotion", bSave, channel.m_bDetectMotion);
        SyncChildValue(element, L"vuz:MotionDetected", bSave, channel.m_bMotionDetected);
        SyncChildValue(element, L"vuz:AudioChannel", bSave, channel.m_iAttachedAudioChannel);
        SyncChildValue(element, L"vuz:SyncFrames", bSave, channel.m_bSyncFrames);
        SyncChildValue(element, L"vuz:UseSingleEncoder", bSave, channel.m_bUseSingleEncoder);
        SyncChildValue(element, L"vuz:WriteLocation", bSave, channel.m_bWriteLocation);
        SyncXMLAttributeEnum(element, L"vuz:SignalState", NS, g_VideoDetectionStates, bSave, channel.m_evdsSignalState);
    }
};

struct SSyncPortProperties
{
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::SPortProperties& port) const
    {
        SyncAttribute(element, L"vuz:Name", bSave, port.m_wsName);
        SyncAttribute(element, L"vuz:Value", bSave, port.m_iValue);
    }
};

struct SSyncRecordingAction
{
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::SRecordingAction& action) const
    {
        CEasyXMLNode video = element.SyncChild(L"vuz:VideoChannel", NS, bSave);
        SyncAttribute(video, L"vuz:Index", bSave, action.m_iVideoChannel);
        CEasyXMLNode audio = element.SyncChild(L"vuz:AudioChannel", NS, bSave);
        SyncAttribute(audio, L"vuz:Index", bSave, action.m_iAudioChannel);
        CEasyXMLNode time = element.SyncChild(L"vuz:Time", NS, bSave);
        SyncAttribute(time, L"vuz:NumberOfSeconds", bSave, action.m_iNumberOfSeconds);
    }
};

struct SSyncInPortProperties
{
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::SInPortProperties& port) const
    {
        SSyncPortProperties()(element, bSave, port);
        CEasyXMLNode actions = element.SyncChild(L"vuz:RecordingActions", NS, bSave);
        SSyncRecordingAction action;
        SyncVector(L"vuz:RecordingAction", NS, actions, bSave, port.m_vRecordingActions, action);
    }
};

struct SSyncPtzLocationNames
{
    void operator()(CEasyXMLNode& element, bool bSave, std::wstring& name) const
    {
        SyncAttribute(element, L"vuz:Name", bSave, name);
    }
};

struct SSyncPtzEngineProperties
{
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::SPtzEngineProperties& engine) const
    {
        SyncAttribute(element, L"vuz:Name", bSave, engine.m_wsName);
        CEasyXMLNode locations = element.SyncChild(L"vuz:PtzLocations", NS, bSave);
        SSyncPtzLocationNames location;
        SyncVector(L"vuz:PtzLocation", NS, locations, bSave, engine.m_vwsLocationNames, location);
        CEasyXMLNode presets = element.SyncChild(L"vuz:PtzPresets", NS, bSave);
        SyncVector(L"vuz:PtzPreset", NS, presets, bSave, engine.m_vPresets);
        CEasyXMLNode defaultLocation = element.SyncChild(L"vuz:DefaultLocation", NS, bSave);
        SyncAttribute(defaultLocation, L"vuz:Index", bSave, engine.m_iDefaultLocationIndex);
        SyncAttribute(defaultLocation, L"vuz:Time", bSave, engine.m_iDefaultLocationTime);
    }
};

struct SSyncTargetPhoneEntry
{
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::STargetPhoneEntry& phone) const
    {
        SyncAttribute(element, L"vuz:Name", bSave, phone.m_wsName);
        SyncAttribute(element, L"vuz:PhoneNumber", bSave, phone.m_wsPhoneNumber);
        SyncAttribute(element, L"vuz:SendImage", bSave, phone.m_bSendImage);
    }
};
} // namespace

// ---- nested records ----

CCDS::SMediaChannelStatus::SMediaChannelStatus()
    : m_bEnabled(true), m_bStreaming(false), m_bAttributesVariable(true), m_emcCodec(EMC_UNDEFINED)
{
}

CCDS::SAudioChannelStatus::SAudioChannelStatus()
    : m_iSampleRate(0), m_iRequestedSampleRate(0), m_iEncodedSampleRate(0), m_iNumChannels(1), m_iBitrate(0),
      m_iRequestedBitrate(0), m_iChannelSampleSize(0), m_bFilterNoise(false), m_bParallelInOut(false)
{
}

CCDS::SVideoChannelStatus::SVideoEncoderParams::SVideoEncoderParams()
    : m_iWidth(0), m_iHeight(0), m_iFrameRate(0), m_iRequestedFrameRate(0), m_iBitrate(0), m_iRequestedBitrate(0),
      m_iMaxFrameRate(0)
{
}

void CCDS::SVideoChannelStatus::SVideoEncoderParams::SyncXML(CEasyXMLNode& element, bool bSave)
{
    CEasyXMLNode imageSize = element.SyncChild(L"vuz:ImageSize", NS, bSave);
    SyncAttribute(imageSize, L"vuz:Width", bSave, m_iWidth);
    SyncAttribute(imageSize, L"vuz:Height", bSave, m_iHeight);
    SyncChildValue(element, L"vuz:Bitrate", bSave, m_iBitrate);
    SyncChildValue(element, L"vuz:RequestedBitrate", bSave, m_iRequestedBitrate);
    SyncChildValue(element, L"vuz:FrameRate", bSave, m_iFrameRate);
    SyncChildValue(element, L"vuz:RequestedFramerate", bSave, m_iRequestedFrameRate);
    SyncChildValue(element, L"vuz:MaxVideoFrameRate", bSave, m_iMaxFrameRate);
    SyncControlValues(element, L"vuz:EncoderControls", bSave, m_vwsControlValues);
}

CCDS::SVideoChannelStatus::SVideoChannelStatus()
    : m_iAttachedAudioChannel(-1), m_bDeinterlace(false), m_bDisplayFrameText(false), m_bWriteLocation(false),
      m_bDetectMotion(false), m_bMotionDetected(false), m_bSyncFrames(false), m_bUseSingleEncoder(true),
      m_evdsSignalState(EVDS_UNKNOWN)
{
}

CCDS::SSerialPortStatus::SSerialPortStatus() : m_iBaudRate(0) {}

void CCDS::SSerialPortStatus::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncMediaChannelStatus(element, bSave, *this);
    SyncChildValue(element, L"vuz:BaudRate", bSave, m_iBaudRate);
}

CCDS::SPortProperties::SPortProperties() : m_iValue(0) {}

CCDS::SRecordingAction::SRecordingAction() : m_iVideoChannel(-1), m_iAudioChannel(-1), m_iNumberOfSeconds(0) {}

CCDS::SPtzPresetEntry::SPtzPresetEntry() : m_iNumber(0) {}

void CCDS::SPtzPresetEntry::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Number", bSave, m_iNumber);
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
}

CCDS::SPtzEngineProperties::SPtzEngineProperties() : m_iDefaultLocationIndex(-1), m_iDefaultLocationTime(0) {}

CCDS::STargetPhoneEntry::STargetPhoneEntry() : m_bSendImage(false) {}

// ---- the record ----

CCaptureDeviceStatus::CCaptureDeviceStatus()
{
    Reset();
}

CCaptureDeviceStatus::~CCaptureDeviceStatus() = default;

void CCaptureDeviceStatus::Reset()
{
    m_iDeviceID = 0;
    m_wsDeviceName.clear();
    m_vwsControlValues.clear();
    m_vVideoChannels.clear();
    m_vAudioChannels.clear();
    m_vAudioOutChannels.clear();
    m_vSerialPorts.clear();
    m_mrsRecordingStatus = SMediaRecorderStatus();
    m_vInputPorts.clear();
    m_vOutputPorts.clear();
    m_vPtzEngines.clear();
    m_vTargetPhones.clear();
    m_wsPhoneText.clear();
    m_wsConnectionTechnology.clear();
    m_wsConnectionProviderName.clear();
    m_wsModemIMEI.clear();
    m_iMaxPacketSize = 1000;
    m_iDefaultVideoChannel = 0;
    m_iDefaultAudioChannel = 0;
    m_iRestartPeriod = 0;
    m_bGPSActive = false;
    m_bHasRecordableStorage = false;
    m_bPhoneTextSendingPossible = false;
    m_bPhoneTextSendingEnabled = false;
    m_bCanSleep = false;
    m_bPortWakeup = false;
}

void CCaptureDeviceStatus::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceStatus", NS);
    SyncXML(element, true);
}

void CCaptureDeviceStatus::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int CCaptureDeviceStatus::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int CCaptureDeviceStatus::GetXMLMessageType()
{
    return 4;
}

void CCaptureDeviceStatus::ToMinConfigXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceStatus", NS);
    SyncMinConfigXML(element, true);
}

void CCaptureDeviceStatus::SyncMinConfigXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncChildValue(element, L"vuz:Name", bSave, m_wsDeviceName);

    CEasyXMLNode inputs = element.SyncChild(L"vuz:InputPorts", NS, bSave);
    SSyncInPortProperties input;
    SyncVector(L"vuz:InputPort", NS, inputs, bSave, m_vInputPorts, input);

    CEasyXMLNode outputs = element.SyncChild(L"vuz:OutputPorts", NS, bSave);
    SSyncPortProperties output;
    SyncVector(L"vuz:OutputPort", NS, outputs, bSave, m_vOutputPorts, output);

    CEasyXMLNode modem = element.SyncChild(L"vuz:Modem", NS, bSave);
    SyncAttribute(modem, L"vuz:IMEI", bSave, m_wsModemIMEI);
    SyncChildValue(element, L"vuz:RestartPeriod", bSave, m_iRestartPeriod);
    SyncAttribute(element, L"vuz:CanSleep", bSave, m_bCanSleep);
}

void CCaptureDeviceStatus::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncMinConfigXML(element, bSave);

    CEasyXMLNode video = element.SyncChild(L"vuz:VideoChannels", NS, bSave);
    SyncAttribute(video, L"vuz:DefaultChannel", bSave, m_iDefaultVideoChannel);
    SSyncVideoChannelStatus videoChannel;
    SyncVector(L"vuz:VideoChannel", NS, video, bSave, m_vVideoChannels, videoChannel);

    SSyncAudioChannelStatus audioChannel;
    CEasyXMLNode audio = element.SyncChild(L"vuz:AudioChannels", NS, bSave);
    SyncVector(L"vuz:AudioChannel", NS, audio, bSave, m_vAudioChannels, audioChannel);
    CEasyXMLNode audioOut = element.SyncChild(L"vuz:AudioOutChannels", NS, bSave);
    SyncVector(L"vuz:AudioChannel", NS, audioOut, bSave, m_vAudioOutChannels, audioChannel);

    CEasyXMLNode serial = element.SyncChild(L"vuz:SerialPorts", NS, bSave);
    SyncVector(L"vuz:SerialPort", NS, serial, bSave, m_vSerialPorts);

    CEasyXMLNode recorder = element.SyncChild(L"vuz:MediaRecorderStatus", NS, bSave);
    SyncAttribute(recorder, L"vuz:HasRecordableStorage", bSave, m_bHasRecordableStorage);
    m_mrsRecordingStatus.SyncXML(recorder, bSave);

    CEasyXMLNode ptz = element.SyncChild(L"vuz:PtzEngines", NS, bSave);
    SSyncPtzEngineProperties engine;
    SyncVector(L"vuz:PtzEngine", NS, ptz, bSave, m_vPtzEngines, engine);

    CEasyXMLNode streaming = element.SyncChild(L"vuz:Streaming", NS, bSave);
    SyncChildValue(streaming, L"vuz:MaxPacketSize", bSave, m_iMaxPacketSize);

    CEasyXMLNode gps = element.SyncChild(L"vuz:GPS", NS, bSave);
    SyncChildValue(gps, L"vuz:Active", bSave, m_bGPSActive);

    CEasyXMLNode phone = element.SyncChild(L"vuz:PhoneTextMessages", NS, bSave);
    SyncAttribute(phone, L"vuz:Active", bSave, m_bPhoneTextSendingPossible);
    SyncAttribute(phone, L"vuz:Enable", bSave, m_bPhoneTextSendingEnabled);
    SyncAttribute(phone, L"vuz:Text", bSave, m_wsPhoneText);
    SSyncTargetPhoneEntry phoneEntry;
    SyncVector(L"vuz:PhoneEntry", NS, phone, bSave, m_vTargetPhones, phoneEntry);

    CEasyXMLNode connection = element.SyncChild(L"vuz:Connection", NS, bSave);
    SyncAttribute(connection, L"vuz:Technology", bSave, m_wsConnectionTechnology);
    CEasyXMLNode provider = connection.SyncChild(L"vuz:Provider", NS, bSave);
    SyncAttribute(provider, L"vuz:Name", bSave, m_wsConnectionProviderName);
    SyncAttribute(element, L"vuz:PortWakeup", bSave, m_bPortWakeup);

    CEasyXMLNode controls = element.SyncChild(L"vuz:Controls", NS, bSave);
    SSyncControlValue control;
    SyncVector(L"vuz:Control", NS, controls, bSave, m_vwsControlValues, control);
}

// ---- binary texts ----

int StringToBinary(const std::wstring& text, void* out)
{
    if (text.size() > 0xFFFF)
        return 0; // the count cannot say it: refuse rather than write a record that reads back wrong
    unsigned char* bytes = static_cast<unsigned char*>(out);
    mu::IntToTwoBytesLE(static_cast<unsigned int>(text.size()), bytes);
    int position = 2;
    for (wchar_t c : text)
    {
        mu::IntToTwoBytesLE(static_cast<unsigned int>(c) & 0xFFFF, bytes + position);
        position += 2;
    }
    return position;
}

int StringFromBinary(const void* data, int length, std::wstring& text)
{
    if (!data || length < 2)
        return -1;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int count = mu::TwoBytesToIntLE(bytes);
    int needed = 2 + 2 * count;
    if (needed > length)
        return -1;
    std::wstring read;
    read.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        read.push_back(static_cast<wchar_t>(mu::TwoBytesToIntLE(bytes + 2 + 2 * i)));
    text.swap(read);
    return needed;
}
