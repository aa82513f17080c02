/*
 * Keeps what is known of one capture device: its channels, ports, camera engines, target phones,
 * connection and recorder state. The record is loaded as a whole from XML and then kept current
 * piece by piece by ApplyEvent, ApplyMonitorMessage, ApplyBinaryPacket and the setters. Saving and
 * loading run through the same Sync functions, with bSave choosing the direction, so both use the
 * same element names. List items are addressed by position, mostly through At and EncoderAt, which
 * answer null for an index outside the list; updates then change nothing and queries give a
 * fallback or false.
 */
#include "DeviceModel/CaptureDeviceStatus.h"

#include <climits>

#include "Data/EasyXML.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Data/XMLBinding.h"
#include "Runtime/BytePacking.h"
#include "Wire/DevicesSummaryMessage.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MonitorMessage.h"

typedef CCaptureDeviceStatus CCDS;

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

// A control value: the text in the attribute "vuz:Value" of a "vuz:Control" item.
struct SSyncControlValue
{
    // The item is the text itself, not a record, so the functor binds the string straight to the
    // attribute. SyncVector calls it once per item, in both directions.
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
    // Saving an empty list removes the container instead of just skipping it, so an element that
    // is written again does not keep the values of an earlier save. When loading, this branch is
    // not taken even if the list is empty, because the values are still to be read.
    if (bSave && values.empty())
    {
        element.RemoveChildrenByName(containerName);
        return;
    }
    CEasyXMLNode container = element.SyncChild(containerName, NS, bSave);
    SSyncControlValue value;
    SyncVector(L"vuz:Control", NS, container, bSave, values, value);
}

// The part shared by audio channels, video channels and serial ports, which derive from
// SMediaChannelStatus. Each of their own sync functions calls this first on the same element, so a
// child name added here must not clash with a name used by any of the three.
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
    // Serves both the input and the output audio lists. Current and requested rates are separate
    // elements, because a device may run at another rate than the one asked for, and loading must
    // keep the two apart.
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
        // The broadcast encoder has no element of its own: its image size, rates and controls are
        // direct children of the channel element.
        channel.m_Encoders[EMSD_BROADCAST].SyncXML(element, bSave);
        // The recording encoder uses the same child names as the broadcast one, such as
        // "vuz:Bitrate", so it needs this element around it. Without it, both encoders would read
        // and write the same nodes.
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
    // Used directly for output ports and, through SSyncInPortProperties, as the first part of an
    // input port.
    void operator()(CEasyXMLNode& element, bool bSave, CCDS::SPortProperties& port) const
    {
        SyncAttribute(element, L"vuz:Name", bSave, port.m_wsName);
        SyncAttribute(element, L"vuz:Value", bSave, port.m_iValue);
    }
};

struct SSyncRecordingAction
{
    // Each of the three numbers sits as an attribute on a child element of its own, so the two
    // channel indexes can share the attribute name "vuz:Index" without colliding.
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
        // The port converts to its base record here, so name and value have the same XML form for
        // input and output ports. Only the recording actions are particular to input ports.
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
        // Presets carry their own SyncXML and therefore use the SyncVector form without a functor,
        // as the serial ports do. Location names are plain strings with no such method, which is
        // why they need SSyncPtzLocationNames above.
        CEasyXMLNode presets = element.SyncChild(L"vuz:PtzPresets", NS, bSave);
        SyncVector(L"vuz:PtzPreset", NS, presets, bSave, engine.m_vPresets);
        // The default location refers to the list of location names by position, so the index has
        // a meaning only together with the names in the same engine element.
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

// One sub-channel is the starting value, while the rates start at 0. GetNumberOfAudioSubChannels
// still answers 0 for a channel that does not exist, so 0 and 1 are distinct answers there.
CCDS::SAudioChannelStatus::SAudioChannelStatus()
    : m_iSampleRate(0), m_iRequestedSampleRate(0), m_iEncodedSampleRate(0), m_iNumChannels(1), m_iBitrate(0),
      m_iRequestedBitrate(0), m_iChannelSampleSize(0), m_bFilterNoise(false), m_bParallelInOut(false)
{
}

// Rates start at 0, the value ApplyBinaryPacket takes as "not reported" and so does not store over
// a known rate.
CCDS::SVideoChannelStatus::SVideoEncoderParams::SVideoEncoderParams()
    : m_iWidth(0), m_iHeight(0), m_iFrameRate(0), m_iRequestedFrameRate(0), m_iBitrate(0), m_iRequestedBitrate(0),
      m_iMaxFrameRate(0)
{
}

// Works on whatever element it is given: the channel element for the broadcast encoder and
// "vuz:RecordingParameters" for the recording one.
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
    // The name differs from the channel's own "vuz:Controls" on purpose of necessity: the
    // broadcast encoder shares the channel element, so equal names would mix the two lists.
    SyncControlValues(element, L"vuz:EncoderControls", bSave, m_vwsControlValues);
}

// No audio channel is attached at first (-1), and a single encoder is assumed. While that flag
// holds, GetVideoFramesCycle leaves out the recording encoder and GetVideoChannelAttributes
// answers with the broadcast one for either destination.
CCDS::SVideoChannelStatus::SVideoChannelStatus()
    : m_iAttachedAudioChannel(-1), m_bDeinterlace(false), m_bDisplayFrameText(false), m_bWriteLocation(false),
      m_bDetectMotion(false), m_bMotionDetected(false), m_bSyncFrames(false), m_bUseSingleEncoder(true),
      m_evdsSignalState(EVDS_UNKNOWN)
{
}

CCDS::SSerialPortStatus::SSerialPortStatus() : m_iBaudRate(0) {}

// A serial port is treated as a media channel with a baud rate. Its "streaming" flag from the
// shared part is what IsSerialPortOpen reports.
void CCDS::SSerialPortStatus::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncMediaChannelStatus(element, bSave, *this);
    SyncChildValue(element, L"vuz:BaudRate", bSave, m_iBaudRate);
}

CCDS::SPortProperties::SPortProperties() : m_iValue(0) {}

// Both channel indexes start at -1, which lies outside any list, so a fresh action points at no
// channel.
CCDS::SRecordingAction::SRecordingAction() : m_iVideoChannel(-1), m_iAudioChannel(-1), m_iNumberOfSeconds(0) {}

CCDS::SPtzPresetEntry::SPtzPresetEntry() : m_iNumber(0) {}

void CCDS::SPtzPresetEntry::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Number", bSave, m_iNumber);
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
}

// The default location index starts at -1, a position no location name can have.
CCDS::SPtzEngineProperties::SPtzEngineProperties() : m_iDefaultLocationIndex(-1), m_iDefaultLocationTime(0) {}

CCDS::STargetPhoneEntry::STargetPhoneEntry() : m_bSendImage(false) {}

// ---- the record ----

CCaptureDeviceStatus::CCaptureDeviceStatus()
{
    Reset();
}

CCaptureDeviceStatus::~CCaptureDeviceStatus() = default;

// The constructor gets its starting values from here, so a new plain number or flag in the record
// has to be given its value in this method too. Otherwise it would be indeterminate after
// construction and would keep its old value after a reset.
void CCaptureDeviceStatus::Reset()
{
    m_iDeviceID = 0;
    m_wsDeviceName.clear();
    m_vwsControlValues.clear();
    m_vVideoChannels.clear();
    m_vAudioChannels.clear();
    m_vAudioOutChannels.clear();
    m_vSerialPorts.clear();
    // The recorder status is replaced by a freshly constructed one, so its starting values are set
    // in its own constructor and not here.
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

// Takes the parent and appends a new element to it, whereas FromXML takes the status element
// itself. Passing the parent to FromXML would look for the attributes and children one level too
// high. Each call appends another element.
void CCaptureDeviceStatus::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceStatus", NS);
    SyncXML(element, true);
}

void CCaptureDeviceStatus::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

// The status travels entirely as XML. The count is 0 and the output argument is left untouched, so
// a caller must go by the count and not read the pointer.
int CCaptureDeviceStatus::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

// The type number tells status messages from other XML messages; the device rules, for instance,
// use 5. Sender and receiver have to agree on it.
int CCaptureDeviceStatus::GetXMLMessageType()
{
    return 4;
}

// Uses the same root element name as the full form, so the name alone does not tell a reader which
// of the two it has. The short form just lacks the channel lists and the other parts that SyncXML
// adds.
void CCaptureDeviceStatus::ToMinConfigXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceStatus", NS);
    SyncMinConfigXML(element, true);
}

// The parts of the record that are common to the short and the full form. SyncXML calls this
// first, so anything added here appears in both, and anything meant for the full form alone
// belongs in SyncXML.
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

    // The modem identifier is an attribute of its own child element, while the restart period and
    // the sleep flag belong directly to the root.
    CEasyXMLNode modem = element.SyncChild(L"vuz:Modem", NS, bSave);
    SyncAttribute(modem, L"vuz:IMEI", bSave, m_wsModemIMEI);
    SyncChildValue(element, L"vuz:RestartPeriod", bSave, m_iRestartPeriod);
    SyncAttribute(element, L"vuz:CanSleep", bSave, m_bCanSleep);
}

// Writes or reads the full form: the short form first, then the channel lists and the live state.
// Because one body does both directions, a member added here is saved and loaded by the same line.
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
    // Output channels use the same item name, "vuz:AudioChannel", as input channels. The container
    // is what keeps the two lists apart, so they must stay in separate ones.
    CEasyXMLNode audioOut = element.SyncChild(L"vuz:AudioOutChannels", NS, bSave);
    SyncVector(L"vuz:AudioChannel", NS, audioOut, bSave, m_vAudioOutChannels, audioChannel);

    CEasyXMLNode serial = element.SyncChild(L"vuz:SerialPorts", NS, bSave);
    SyncVector(L"vuz:SerialPort", NS, serial, bSave, m_vSerialPorts);

    CEasyXMLNode recorder = element.SyncChild(L"vuz:MediaRecorderStatus", NS, bSave);
    // The storage flag is a member of this class and not of the recorder status, although both
    // live in the same element. The attribute name must therefore stay distinct from what the
    // recorder status writes there.
    SyncAttribute(recorder, L"vuz:HasRecordableStorage", bSave, m_bHasRecordableStorage);
    m_mrsRecordingStatus.SyncXML(recorder, bSave);

    CEasyXMLNode ptz = element.SyncChild(L"vuz:PtzEngines", NS, bSave);
    SSyncPtzEngineProperties engine;
    SyncVector(L"vuz:PtzEngine", NS, ptz, bSave, m_vPtzEngines, engine);

    CEasyXMLNode streaming = element.SyncChild(L"vuz:Streaming", NS, bSave);
    SyncChildValue(streaming, L"vuz:MaxPacketSize", bSave, m_iMaxPacketSize);

    CEasyXMLNode gps = element.SyncChild(L"vuz:GPS", NS, bSave);
    SyncChildValue(gps, L"vuz:Active", bSave, m_bGPSActive);

    // The phone entries are direct children of this element, next to its three attributes, with no
    // container between them.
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
    // This flag sits on the root element and not on the connection. It belongs to the full form
    // only, unlike "vuz:CanSleep", which the short form carries as well.
    SyncAttribute(element, L"vuz:PortWakeup", bSave, m_bPortWakeup);

    // The device's general controls go to SyncVector directly and not through SyncControlValues,
    // so an empty list does not cause the container to be removed, as it does for channel and
    // encoder controls.
    CEasyXMLNode controls = element.SyncChild(L"vuz:Controls", NS, bSave);
    SSyncControlValue control;
    SyncVector(L"vuz:Control", NS, controls, bSave, m_vwsControlValues, control);
}

// ---- updates ----

namespace
{
// The bounds check behind the index lookups. With 3 items, indexes 0 to 2 give a pointer, while -1
// and 3 give null. The pointer refers into the vector, so it must not be kept across a change of
// the list's size.
template <class T>
T* At(std::vector<T>& items, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= items.size())
        return nullptr;
    return &items[static_cast<size_t>(index)];
}

template <class T>
const T* At(const std::vector<T>& items, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= items.size())
        return nullptr;
    return &items[static_cast<size_t>(index)];
}

// Checks the channel index and then the destination, which selects one of the fixed encoder slots
// in the channel. Null means that either was out of range; callers do not learn which.
const CCDS::SVideoChannelStatus::SVideoEncoderParams* EncoderAt(const std::vector<CCDS::SVideoChannelStatus>& channels,
                                                                int index, int destination)
{
    const CCDS::SVideoChannelStatus* channel = At(channels, index);
    if (!channel || destination < 0 || destination >= NUM_EMSD_MEDIA_STREAM_DESTINATIONS)
        return nullptr;
    return &channel->m_Encoders[destination];
}

// The same lookup for callers that change the encoder. The two overloads must keep equal checks,
// or a getter and a setter would disagree on which encoders exist.
CCDS::SVideoChannelStatus::SVideoEncoderParams* EncoderAt(std::vector<CCDS::SVideoChannelStatus>& channels, int index,
                                                          int destination)
{
    CCDS::SVideoChannelStatus* channel = At(channels, index);
    if (!channel || destination < 0 || destination >= NUM_EMSD_MEDIA_STREAM_DESTINATIONS)
        return nullptr;
    return &channel->m_Encoders[destination];
}

void LogIgnoredEvent(IXMLLogger* logger, const wchar_t* text, const SCaptureDeviceEvent& event)
{
    // The level is tested before the record is built, so a missing logger or one that ignores
    // warnings costs no formatting.
    if (!logger || IBaseLogger::SEV_WARNING < logger->GetLowestLoggerServerity())
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Device ID", event.m_iDeviceID);
    record.AddParameter(L"Event Type", static_cast<int>(event.m_eetType));
    record.AddParameter(L"Index", event.m_iIndex);
    record.AddParameter(L"Value", event.m_iValue);
    record.Send(logger, IBaseLogger::SEV_WARNING);
}

// Stores value when it is not 0 and differs; true when stored.
bool StoreReportedRate(int value, int& stored)
{
    // With 25 stored, a reported 0 or 25 leaves it alone and gives false, while 30 is stored and
    // gives true. The result therefore means "the status changed", not "a rate was reported".
    if (value == 0 || value == stored)
        return false;
    stored = value;
    return true;
}

// ---- event handlers ----
// Each event type that changes the status has one row in s_EventHandlers; other types leave
// the status as it was. The index of an event selects an item of a list; an index out of
// range changes nothing.

typedef SCaptureDeviceEvent SCDE;
// All handlers share this signature so that they fit in one table. The logger may be null; the two
// handlers that use it hand it to LogIgnoredEvent, which copes with that.
typedef void (*FEventHandler)(CCDS& status, const SCDE& event, IXMLLogger* logger);

// Joins one event type to the function that carries it out. Plain function pointers suffice,
// because the generic handlers get the members they write as template arguments and need no state
// at run time.
struct SEventHandlerRow
{
    SCDE::EEventType m_eetType;
    FEventHandler m_fHandler;
};

// What an event carries, as the handlers below store it.
int EventValue(const SCDE& event)
{
    // EventValue, EventFlag and EventName are the Read arguments of the templates below. The one
    // chosen in a row has to suit the type of the member: number, flag or text.
    return event.m_iValue;
}

bool EventFlag(const SCDE& event)
{
    // Any value other than 0 counts as true, so 1 and -1 both switch a flag on.
    return event.m_iValue != 0;
}

const std::wstring& EventName(const SCDE& event)
{
    // Returns a reference into the event. It is used at once in an assignment, which copies the
    // text into the status, so the status does not depend on the event afterwards.
    return event.m_wsName;
}

// A member of the status itself.
template <auto Member, auto Read>
void SetStatusField(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    status.*Member = Read(event);
}

// A member of the item of List at the event's index.
template <auto List, auto Member, auto Read>
void SetItemField(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    // List is a member of the status and Member one of the list's item type or its base. The
    // pointer tested here is null for an index out of range, and the event is then dropped without
    // a log entry.
    if (auto* item = At(status.*List, event.m_iIndex))
        item->*Member = Read(event);
}

// The event's index becomes the default channel when List has an item there.
template <auto List, auto Default>
void SetDefaultChannel(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    // The check keeps the default from pointing past the list through an event. With two channels,
    // index 2 is ignored and the former default stays.
    if (At(status.*List, event.m_iIndex))
        status.*Default = event.m_iIndex;
}

// The value is an audio channel index; -1 detaches.
void AttachAudioToVideo(CCDS& status, const SCDE& event, IXMLLogger* logger)
{
    // The video channel comes from the event's index and the audio channel from its value. An
    // unknown video channel is ignored silently, while a bad audio index is logged.
    CCDS::SVideoChannelStatus* video = At(status.m_vVideoChannels, event.m_iIndex);
    if (!video)
        return;
    // Allowed are -1 up to the last input audio channel: with two of them, -1, 0 and 1 pass and 2
    // is refused. The upper bound comes from the present list, so the audio channels must be
    // loaded before such an event can take effect.
    if (event.m_iValue < -1 || event.m_iValue >= static_cast<int>(status.m_vAudioChannels.size()))
    {
        LogIgnoredEvent(logger, L"Attached audio channel out of range", event);
        return;
    }
    video->m_iAttachedAudioChannel = event.m_iValue;
}

void SetMaxPacketSize(CCDS& status, const SCDE& event, IXMLLogger* logger)
{
    // Both limits are themselves allowed values. Anything outside is logged and the former size
    // stays in force; it is not moved to the nearest limit.
    if (event.m_iValue < CCDS::MIN_MAX_PACKET_SIZE || event.m_iValue > CCDS::MAX_MAX_PACKET_SIZE)
    {
        LogIgnoredEvent(logger, L"Maximal packet size out of range", event);
        return;
    }
    status.m_iMaxPacketSize = event.m_iValue;
}

void SetRestartPeriod(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    // 0 is accepted and a negative period is dropped without a log entry, leaving the former one.
    if (event.m_iValue >= 0)
        status.m_iRestartPeriod = event.m_iValue;
}

void RemoveTargetPhone(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    // Erasing moves the later entries down by one: after removing index 1 from three phones, the
    // former index 2 is index 1. Events must therefore be applied in the order they were sent, or
    // the next removal hits another entry.
    if (At(status.m_vTargetPhones, event.m_iIndex))
        status.m_vTargetPhones.erase(status.m_vTargetPhones.begin() + event.m_iIndex);
}

// The broadcast encoder's current and requested bitrate both.
void SetVideoBitrate(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    // Unlike the audio rows of the table, which write the current rate alone, this sets the
    // requested bitrate too. A later SetVideoBitrate with the same value then finds nothing
    // changed.
    if (CCDS::SVideoChannelStatus* video = At(status.m_vVideoChannels, event.m_iIndex))
        video->m_Encoders[EMSD_BROADCAST].m_iBitrate = video->m_Encoders[EMSD_BROADCAST].m_iRequestedBitrate =
            event.m_iValue;
}

// The broadcast encoder's current and requested frame rate both.
void SetVideoFrameRate(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    // The event has no field for the destination here, so the recording encoder keeps its rates.
    // Its frame rate is changed through ApplyMonitorMessage, ApplyBinaryPacket or the member
    // function SetVideoFrameRate.
    if (CCDS::SVideoChannelStatus* video = At(status.m_vVideoChannels, event.m_iIndex))
        video->m_Encoders[EMSD_BROADCAST].m_iFrameRate = video->m_Encoders[EMSD_BROADCAST].m_iRequestedFrameRate =
            event.m_iValue;
}

// The name is the state's table name; an unknown name changes nothing.
void SetVideoSignalState(CCDS& status, const SCDE& event, IXMLLogger* /*logger*/)
{
    // This is the one table-driven enumeration: the event's text and not its number decides the
    // state, through the same table that SyncXML uses for "vuz:SignalState".
    if (CCDS::SVideoChannelStatus* video = At(status.m_vVideoChannels, event.m_iIndex))
        GetEnumFromString(g_VideoDetectionStates, event.m_wsName.c_str(), video->m_evdsSignalState);
}

typedef CCDS::SAudioChannelStatus SACS;
typedef CCDS::SVideoChannelStatus SVCS;
typedef CCDS::SSerialPortStatus SSPS;
typedef CCDS::SInPortProperties SIPP;
typedef CCDS::SPortProperties SPP;

// The match is by event type and the first row found wins, so a second row for a type would have
// no effect. The order of the rows does not matter otherwise. To follow a further event, add a row
// with a template instance, or a handler of its own when the value needs a check or touches more
// than one member.
const SEventHandlerRow s_EventHandlers[] = {
    {SCDE::ET_ACTIVE_LOCATION_EXISTENCE, SetStatusField<&CCDS::m_bGPSActive, EventFlag>},
    {SCDE::ET_AUDIO_BITRATE_CHANGE, SetItemField<&CCDS::m_vAudioChannels, &SACS::m_iBitrate, EventValue>},
    {SCDE::ET_AUDIO_CHANNEL_ENABLED, SetItemField<&CCDS::m_vAudioChannels, &SACS::m_bEnabled, EventFlag>},
    {SCDE::ET_AUDIO_CHANNEL_NAME_CHANGE, SetItemField<&CCDS::m_vAudioChannels, &SACS::m_wsName, EventName>},
    {SCDE::ET_AUDIO_CHANNEL_OPEN, SetItemField<&CCDS::m_vAudioChannels, &SACS::m_bStreaming, EventFlag>},
    {SCDE::ET_AUDIO_SAMPLE_RATE_CHANGE, SetItemField<&CCDS::m_vAudioChannels, &SACS::m_iSampleRate, EventValue>},
    {SCDE::ET_AUDIO_ENCODED_SAMPLE_RATE_CHANGE,
     SetItemField<&CCDS::m_vAudioChannels, &SACS::m_iEncodedSampleRate, EventValue>},
    {SCDE::ET_AUDIO_NUMBER_OF_CHANNELS_CHANGE,
     SetItemField<&CCDS::m_vAudioChannels, &SACS::m_iNumChannels, EventValue>},
    {SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, AttachAudioToVideo},
    {SCDE::ET_AUDIO_DEFAULT_CHANNEL_CHANGE, SetDefaultChannel<&CCDS::m_vAudioChannels, &CCDS::m_iDefaultAudioChannel>},
    {SCDE::ET_AUDIO_OUT_BITRATE_CHANGE, SetItemField<&CCDS::m_vAudioOutChannels, &SACS::m_iBitrate, EventValue>},
    {SCDE::ET_AUDIO_OUT_CHANNEL_ENABLED, SetItemField<&CCDS::m_vAudioOutChannels, &SACS::m_bEnabled, EventFlag>},
    {SCDE::ET_AUDIO_OUT_CHANNEL_NAME_CHANGE, SetItemField<&CCDS::m_vAudioOutChannels, &SACS::m_wsName, EventName>},
    {SCDE::ET_AUDIO_OUT_CHANNEL_OPEN, SetItemField<&CCDS::m_vAudioOutChannels, &SACS::m_bStreaming, EventFlag>},
    {SCDE::ET_AUDIO_OUT_SAMPLE_RATE_CHANGE, SetItemField<&CCDS::m_vAudioOutChannels, &SACS::m_iSampleRate, EventValue>},
    {SCDE::ET_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE,
     SetItemField<&CCDS::m_vAudioOutChannels, &SACS::m_iNumChannels, EventValue>},
    {SCDE::ET_CONNECTION_TECHNOLOGY_CHANGE, SetStatusField<&CCDS::m_wsConnectionTechnology, EventName>},
    {SCDE::ET_CONNECTION_PROVIDER_NAME, SetStatusField<&CCDS::m_wsConnectionProviderName, EventName>},
    {SCDE::ET_DEVICE_RENAME, SetStatusField<&CCDS::m_wsDeviceName, EventName>},
    {SCDE::ET_INPUT_PORT_RENAME, SetItemField<&CCDS::m_vInputPorts, &SIPP::m_wsName, EventName>},
    {SCDE::ET_INPUT_PORT_VALUE_SET, SetItemField<&CCDS::m_vInputPorts, &SIPP::m_iValue, EventValue>},
    {SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, SetMaxPacketSize},
    {SCDE::ET_PHONE_TEXT_MESSAGE_CHANGE, SetStatusField<&CCDS::m_wsPhoneText, EventName>},
    {SCDE::ET_PHONE_TEXT_SENDING_ENABLE, SetStatusField<&CCDS::m_bPhoneTextSendingEnabled, EventFlag>},
    {SCDE::ET_PHONE_TEXT_SENDING_POSSIBLE, SetStatusField<&CCDS::m_bPhoneTextSendingPossible, EventFlag>},
    {SCDE::ET_SERIAL_PORT_ENABLE, SetItemField<&CCDS::m_vSerialPorts, &SSPS::m_bEnabled, EventFlag>},
    {SCDE::ET_SERIAL_PORT_OPEN, SetItemField<&CCDS::m_vSerialPorts, &SSPS::m_bStreaming, EventFlag>},
    {SCDE::ET_SERIAL_PORT_NAME_CHANGE, SetItemField<&CCDS::m_vSerialPorts, &SSPS::m_wsName, EventName>},
    {SCDE::ET_SERIAL_PORT_BAUD_RATE_CHANGE, SetItemField<&CCDS::m_vSerialPorts, &SSPS::m_iBaudRate, EventValue>},
    {SCDE::ET_RECORDABLE_STORAGE_EXISTENCE, SetStatusField<&CCDS::m_bHasRecordableStorage, EventFlag>},
    {SCDE::ET_RESTART_PERIOD_CHANGE, SetRestartPeriod},
    {SCDE::ET_TARGET_PHONE_TEXT_ENTRY_REMOVED, RemoveTargetPhone},
    {SCDE::ET_VIDEO_CHANNEL_ENABLED, SetItemField<&CCDS::m_vVideoChannels, &SVCS::m_bEnabled, EventFlag>},
    {SCDE::ET_VIDEO_CHANNEL_NAME_CHANGE, SetItemField<&CCDS::m_vVideoChannels, &SVCS::m_wsName, EventName>},
    {SCDE::ET_VIDEO_CHANNEL_OPEN, SetItemField<&CCDS::m_vVideoChannels, &SVCS::m_bStreaming, EventFlag>},
    {SCDE::ET_VIDEO_BITRATE_CHANGE, SetVideoBitrate},
    {SCDE::ET_VIDEO_FRAMERATE_CHANGE, SetVideoFrameRate},
    {SCDE::ET_VIDEO_SIGNAL_STATE, SetVideoSignalState},
    {SCDE::ET_VISUAL_MOTION_DETECTED, SetItemField<&CCDS::m_vVideoChannels, &SVCS::m_bMotionDetected, EventFlag>},
    {SCDE::ET_VISUAL_MOTION_DETECTION_ENABLED,
     SetItemField<&CCDS::m_vVideoChannels, &SVCS::m_bDetectMotion, EventFlag>},
    {SCDE::ET_VIDEO_DEFAULT_CHANNEL_CHANGE, SetDefaultChannel<&CCDS::m_vVideoChannels, &CCDS::m_iDefaultVideoChannel>},
    {SCDE::ET_OUTPUT_PORT_RENAME, SetItemField<&CCDS::m_vOutputPorts, &SPP::m_wsName, EventName>},
    {SCDE::ET_OUTPUT_PORT_VALUE_SET, SetItemField<&CCDS::m_vOutputPorts, &SPP::m_iValue, EventValue>},
};
} // namespace

// Looks the event type up in the table and runs at most one handler. Nothing is returned: a caller
// cannot tell from here whether the status changed, unlike with ApplyMonitorMessage and
// ApplyBinaryPacket.
void CCaptureDeviceStatus::ApplyEvent(const SCaptureDeviceEvent& event, IXMLLogger* logger)
{
    for (const SEventHandlerRow& row : s_EventHandlers)
    {
        if (row.m_eetType == event.m_eetType)
        {
            row.m_fHandler(*this, event, logger);
            return;
        }
    }
}

// Works in two stages for control values: the switch picks the list that the message means, and
// the common end stores the text in it. Rate changes are finished inside the switch. The result is
// true only when something stored is now different, so repeating the same message gives false.
bool CCaptureDeviceStatus::ApplyMonitorMessage(const SMonitorMessage& message)
{
    // Stays null when the media type has no controls or the index is out of range; the check after
    // the switch turns both into false.
    std::vector<std::wstring>* values = nullptr;
    switch (message.m_emtType)
    {
    case SMonitorMessage::MT_CHANNEL_CONTROL_VALUE_CHANGE:
        switch (message.m_sctMediaType)
        {
        case SCT_VIDEO_STREAM:
            if (SVideoChannelStatus* channel = At(m_vVideoChannels, message.m_iIndex))
                values = &channel->m_vwsControlValues;
            break;
        case SCT_AUDIO_STREAM:
            if (SAudioChannelStatus* channel = At(m_vAudioChannels, message.m_iIndex))
                values = &channel->m_vwsControlValues;
            break;
        case SCT_AUDIO_OUT_STREAM:
            if (SAudioChannelStatus* channel = At(m_vAudioOutChannels, message.m_iIndex))
                values = &channel->m_vwsControlValues;
            break;
        case SCT_GENERAL:
            // General controls belong to the device, so the message's index is not looked at.
            values = &m_vwsControlValues;
            break;
        default:
            break;
        }
        break;
    case SMonitorMessage::MT_ENCODER_CONTROL_VALUE_CHANGE:
        // Only video channels have encoders, so a message of another media type cannot name one.
        if (message.m_sctMediaType != SCT_VIDEO_STREAM)
            return false;
        if (SVideoChannelStatus::SVideoEncoderParams* encoder =
                EncoderAt(m_vVideoChannels, message.m_iIndex, message.m_emsdMediaStreamDestination))
            values = &encoder->m_vwsControlValues;
        break;
    case SMonitorMessage::MT_CHANNEL_RATES_CHANGE:
    {
        if (message.m_sctMediaType != SCT_VIDEO_STREAM)
            return false;
        SVideoChannelStatus::SVideoEncoderParams* encoder =
            EncoderAt(m_vVideoChannels, message.m_iIndex, message.m_emsdMediaStreamDestination);
        // Returns directly because a rate change has no control list for the common end to work
        // on.
        if (!encoder)
            return false;
        bool changed = false;
        // A rate below 1 means that the message does not change it, so one message can carry
        // either rate or both. With a frame rate of 0 and a bitrate of 500, only the bitrate is
        // compared and stored. The requested rates stay as they were, so they still show what was
        // asked for.
        if (message.m_iFrameRate >= 1 && message.m_iFrameRate != encoder->m_iFrameRate)
        {
            encoder->m_iFrameRate = message.m_iFrameRate;
            changed = true;
        }
        if (message.m_iBitrate >= 1 && message.m_iBitrate != encoder->m_iBitrate)
        {
            encoder->m_iBitrate = message.m_iBitrate;
            changed = true;
        }
        return changed;
    }
    default:
        return false;
    }
    if (!values)
        return false;
    // A control can only be overwritten, not added: the position must already exist in the list.
    // The lists get their length from the XML form, so a status has to be loaded before control
    // messages take effect.
    std::wstring* stored = At(*values, message.m_iControl);
    if (!stored || *stored == message.m_wsValue)
        return false;
    *stored = message.m_wsValue;
    return true;
}

// Takes encoder rates from a compact packet instead of XML. Other packet types are refused with
// false, the same answer as for a packet that brings nothing new.
bool CCaptureDeviceStatus::ApplyBinaryPacket(const SBinaryPacketFields& packet)
{
    if (packet.m_bptPacketType != SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS)
        return false;
    // Both indexes come from the packet and are checked before the list and the encoder array are
    // touched, since the subscripts below do no checking of their own.
    if (packet.m_uiChannelIndex >= m_vVideoChannels.size() ||
        packet.m_uiEncoderDestination >= static_cast<unsigned int>(NUM_EMSD_MEDIA_STREAM_DESTINATIONS))
        return false;
    SVideoChannelStatus::SVideoEncoderParams& encoder =
        m_vVideoChannels[packet.m_uiChannelIndex].m_Encoders[packet.m_uiEncoderDestination];
    // 0 means "not reported"; the 32-bit fields are taken as signed values.
    bool frameRate = StoreReportedRate(static_cast<int>(packet.m_uiEncoderValue2), encoder.m_iFrameRate);
    bool bitrate = StoreReportedRate(static_cast<int>(packet.m_uiEncoderValue1), encoder.m_iBitrate);
    // Both rates are stored in separate statements before the results are joined. Calling the
    // second one inside this expression would skip the bitrate whenever the frame rate had
    // changed, as || stops at the first true.
    return frameRate || bitrate;
}

// ---- binary texts ----

int StringToBinary(const std::wstring& text, void* out)
{
    // The count takes two bytes, so 65535 characters is the longest text that fits. Nothing has
    // been written when 0 is returned; a real record is at least 2 bytes long, so 0 cannot be
    // mistaken for one.
    if (text.size() > 0xFFFF)
        return 0; // the count cannot say it: refuse rather than write a record that reads back wrong
    // The caller provides the room: 2 bytes plus 2 for each character, at most 131072. The size of
    // the buffer is not passed in and cannot be checked here.
    unsigned char* bytes = static_cast<unsigned char*>(out);
    mu::IntToTwoBytesLE(static_cast<unsigned int>(text.size()), bytes);
    int position = 2;
    for (wchar_t c : text)
    {
        mu::IntToTwoBytesLE(static_cast<unsigned int>(c) & 0xFFFF, bytes + position);
        position += 2;
    }
    // The number of bytes written, so the caller can place the next field right after it. The text
    // "ab" gives 6: 2 for the count and 2 for each character. An empty text gives 2.
    return position;
}

int StringFromBinary(const void* data, int length, std::wstring& text)
{
    // Even an empty text needs the two bytes of the count. The error is -1 and not 0, and a good
    // result is at least 2.
    if (!data || length < 2)
        return -1;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int count = mu::TwoBytesToIntLE(bytes);
    int needed = 2 + 2 * count;
    // The count comes from the data and is held against the real length before any character is
    // read. A count of 2 needs 6 bytes, so a length of 5 is refused. Bytes beyond the needed ones
    // are allowed and left for the caller, who goes on from the returned position.
    if (needed > length)
        return -1;
    // Reads into a local string and swaps it in at the end, so the caller's text stays as it was
    // on every failure.
    std::wstring read;
    read.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        read.push_back(static_cast<wchar_t>(mu::TwoBytesToIntLE(bytes + 2 + 2 * i)));
    text.swap(read);
    return needed;
}

// ---- queries ----

namespace
{
// The member of the entry at index, or fallback out of range.
template <class T, class B, class R>
R Field(const std::vector<T>& items, int index, R B::*member, R fallback)
{
    // B is a type of its own because a member that T inherits is named by a pointer to the base
    // class. R is deduced from both the member and the fallback, so the two must have exactly the
    // same type: a plain 0 fits an int member but not a bool one.
    const T* item = At(items, index);
    return item ? item->*member : fallback;
}

// Copies the member of the entry at index into out; false out of range.
template <class T, class B, class R>
bool CopyField(const std::vector<T>& items, int index, R B::*member, R& out)
{
    // On false, out keeps what it held, so callers must test the result or set a value beforehand.
    const T* item = At(items, index);
    if (!item)
        return false;
    out = item->*member;
    return true;
}

bool CopyText(const std::vector<std::wstring>& texts, int index, std::wstring& out)
{
    // The same contract as CopyField, for lists whose items are the texts themselves.
    const std::wstring* text = At(texts, index);
    if (!text)
        return false;
    out = *text;
    return true;
}

template <class T>
bool CodecName(const std::vector<T>& channels, int index, std::wstring& name)
{
    const T* channel = At(channels, index);
    if (!channel)
        return false;
    // A codec that has no name in the table still counts as success. False says only that there is
    // no such channel, and name is then left alone.
    const wchar_t* text = mu::syncxml::FindEnumName(g_MediaCodecEnums, channel->m_emcCodec);
    name = text ? text : L"";
    return true;
}

template <class T>
int CountControls(const std::vector<T>& channels, int index)
{
    // An unknown channel and a channel without controls both give 0, so a loop from 0 to the count
    // needs no separate check of the channel.
    const T* channel = At(channels, index);
    return channel ? static_cast<int>(channel->m_vwsControlValues.size()) : 0;
}

template <class T, class B, class R>
bool SetField(std::vector<T>& items, int index, R B::*member, R value, bool& changed)
{
    // The result says whether the item exists, not whether it changed. The flag changed is raised
    // on a difference and not cleared otherwise, so a caller can gather several setters in one
    // flag, but has to start it as false.
    T* item = At(items, index);
    if (!item)
        return false;
    if (item->*member != value)
    {
        item->*member = value;
        changed = true;
    }
    return true;
}

template <class T>
bool AudioAttributes(const std::vector<T>& channels, int index, SAudioChannelAttributes& attributes)
{
    const T* channel = At(channels, index);
    if (!channel)
        return false;
    // A channel does not know its own position, so the index is filled in here and the rest by the
    // channel. On false the attributes are untouched.
    attributes.m_iIndex = index;
    channel->ToChannelAttributes(attributes);
    return true;
}

// SACS and SVCS name the same types as further up in this unnamed namespace. C++ accepts a typedef
// repeated for the same type, but the two places must be changed together.
typedef CCDS::SMediaChannelStatus SMCS;
typedef CCDS::SAudioChannelStatus SACS;
typedef CCDS::SVideoChannelStatus SVCS;
typedef CCDS::SVideoChannelStatus::SVideoEncoderParams SVEP;

template <class R>
R EncoderField(const std::vector<SVCS>& channels, int index, int destination, R SVEP::*member)
{
    // An encoder that does not exist gives 0, which cannot be told from a stored rate of 0.
    const SVEP* encoder = EncoderAt(channels, index, destination);
    return encoder ? encoder->*member : 0;
}
} // namespace

// Fills in everything but the index, which AudioAttributes sets. The rates given are the current
// ones, not the requested ones.
void CCDS::SAudioChannelStatus::ToChannelAttributes(SAudioChannelAttributes& attributes) const
{
    attributes.m_wsName = m_wsName;
    attributes.m_iBitrate = m_iBitrate;
    attributes.m_emcCodec = m_emcCodec;
    attributes.m_iSampleRate = m_iSampleRate;
    attributes.m_iNumberOfChannels = m_iNumChannels;
    attributes.m_iChannelSampleSize = m_iChannelSampleSize;
}

// Takes back what ToChannelAttributes gives except the name, which is neither compared nor stored,
// so a differing name is not lost without notice by renaming: it simply has no effect. Requested
// rates are not touched either.
void CCDS::SAudioChannelStatus::FromChannelAttributes(const SAudioChannelAttributes& attributes, bool& changed)
{
    // The comparison must come before the assignments below, after which nothing would differ. As
    // in SetField, changed is raised but not cleared.
    if (m_iBitrate != attributes.m_iBitrate || m_emcCodec != attributes.m_emcCodec ||
        m_iSampleRate != attributes.m_iSampleRate || m_iNumChannels != attributes.m_iNumberOfChannels ||
        m_iChannelSampleSize != attributes.m_iChannelSampleSize)
        changed = true;
    m_iBitrate = attributes.m_iBitrate;
    m_emcCodec = attributes.m_emcCodec;
    m_iSampleRate = attributes.m_iSampleRate;
    m_iNumChannels = attributes.m_iNumberOfChannels;
    m_iChannelSampleSize = attributes.m_iChannelSampleSize;
}

// This and the other one-line queries below put the index check into Field. For a flag, false may
// mean "off" or "no such channel"; a caller that needs to know the difference can use a query that
// reports success, such as GetVideoChannelName.
bool CCaptureDeviceStatus::IsVideoChannelEnabled(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bEnabled, false);
}

bool CCaptureDeviceStatus::IsAudioChannelEnabled(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_bEnabled, false);
}

bool CCaptureDeviceStatus::IsAudioOutChannelEnabled(int index) const
{
    return Field(m_vAudioOutChannels, index, &SACS::m_bEnabled, false);
}

bool CCaptureDeviceStatus::IsSerialPortEnabled(int index) const
{
    return Field(m_vSerialPorts, index, &SSerialPortStatus::m_bEnabled, false);
}

bool CCaptureDeviceStatus::IsVideoChannelStreaming(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bStreaming, false);
}

bool CCaptureDeviceStatus::IsAudioChannelStreaming(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_bStreaming, false);
}

bool CCaptureDeviceStatus::IsAudioOutChannelStreaming(int index) const
{
    return Field(m_vAudioOutChannels, index, &SACS::m_bStreaming, false);
}

// For a serial port, open and streaming are the same stored flag, which the serial port open event
// sets.
bool CCaptureDeviceStatus::IsSerialPortOpen(int index) const
{
    return Field(m_vSerialPorts, index, &SSerialPortStatus::m_bStreaming, false);
}

// A missing channel answers false, although an existing one starts with true. Nothing can be
// varied on a channel that is not there.
bool CCaptureDeviceStatus::AreVideoChannelAttributesVariable(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bAttributesVariable, false);
}

bool CCaptureDeviceStatus::AreAudioChannelAttributesVariable(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_bAttributesVariable, false);
}

EMediaCodec CCaptureDeviceStatus::GetVideoCodec(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_emcCodec, EMC_UNDEFINED);
}

EMediaCodec CCaptureDeviceStatus::GetAudioCodec(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_emcCodec, EMC_UNDEFINED);
}

EVideoDetectionState CCaptureDeviceStatus::GetVideoSignalState(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_evdsSignalState, EVDS_UNKNOWN);
}

// The answer -1 means that no audio is attached or that the video channel does not exist. Any
// other value is a position in the list of input audio channels.
int CCaptureDeviceStatus::GetVideoAttachedAudioChannelIndex(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_iAttachedAudioChannel, -1);
}

// The fallback is true, in line with the starting value of a channel, so an unknown index is not
// taken to have a separate recording encoder.
bool CCaptureDeviceStatus::IsSingleVideoChannelEncoder(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bUseSingleEncoder, true);
}

// Answers with the channel's deinterlace flag. The caller's fallback is used only when the channel
// does not exist, not when the flag is off.
bool CCaptureDeviceStatus::IsInterlacedChannel(int index, bool fallback) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bDeinterlace, fallback);
}

bool CCaptureDeviceStatus::IsDisplayingFrameText(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bDisplayFrameText, false);
}

bool CCaptureDeviceStatus::IsWritingLocationText(int index) const
{
    // The location is part of the frame text, so the location flag alone is not enough: with frame
    // text switched off, the answer is false whatever the location flag says.
    const SVCS* channel = At(m_vVideoChannels, index);
    return channel && channel->m_bDisplayFrameText && channel->m_bWriteLocation;
}

bool CCaptureDeviceStatus::IsDetectingVisualMotion(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bDetectMotion, false);
}

bool CCaptureDeviceStatus::IsVisualMotionDetected(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bMotionDetected, false);
}

bool CCaptureDeviceStatus::IsAutoFrameSyncEnabled(int index) const
{
    return Field(m_vVideoChannels, index, &SVCS::m_bSyncFrames, false);
}

int CCaptureDeviceStatus::GetAudioBitrate(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_iBitrate, 0);
}

int CCaptureDeviceStatus::GetAudioOutBitrate(int index) const
{
    return Field(m_vAudioOutChannels, index, &SACS::m_iBitrate, 0);
}

int CCaptureDeviceStatus::GetAudioRequestedBitrate(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_iRequestedBitrate, 0);
}

int CCaptureDeviceStatus::GetAudioChannelSampleRate(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_iSampleRate, 0);
}

int CCaptureDeviceStatus::GetAudioOutChannelSampleRate(int index) const
{
    return Field(m_vAudioOutChannels, index, &SACS::m_iSampleRate, 0);
}

int CCaptureDeviceStatus::GetAudioChannelEncodedSampleRate(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_iEncodedSampleRate, 0);
}

// Gives 0 for a missing channel, so a caller that divides by this number has to check it first.
int CCaptureDeviceStatus::GetNumberOfAudioSubChannels(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_iNumChannels, 0);
}

int CCaptureDeviceStatus::GetNumberOfAudioOutSubChannels(int index) const
{
    return Field(m_vAudioOutChannels, index, &SACS::m_iNumChannels, 0);
}

bool CCaptureDeviceStatus::IsAudioChannelNoiseFilterEnabled(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_bFilterNoise, false);
}

bool CCaptureDeviceStatus::IsAudioOutChannelNoiseFilterEnabled(int index) const
{
    return Field(m_vAudioOutChannels, index, &SACS::m_bFilterNoise, false);
}

bool CCaptureDeviceStatus::IsAudioChannelParallelIOEnabled(int index) const
{
    return Field(m_vAudioChannels, index, &SACS::m_bParallelInOut, false);
}

bool CCaptureDeviceStatus::IsAudioOutChannelParallelIOEnabled(int index) const
{
    return Field(m_vAudioOutChannels, index, &SACS::m_bParallelInOut, false);
}

int CCaptureDeviceStatus::GetSerialPortBaudRate(int index) const
{
    return Field(m_vSerialPorts, index, &SSerialPortStatus::m_iBaudRate, 0);
}

int CCaptureDeviceStatus::GetNumVideoChannelControls(int index) const
{
    return CountControls(m_vVideoChannels, index);
}

int CCaptureDeviceStatus::GetNumAudioChannelControls(int index) const
{
    return CountControls(m_vAudioChannels, index);
}

int CCaptureDeviceStatus::GetNumAudioOutChannelControls(int index) const
{
    return CountControls(m_vAudioOutChannels, index);
}

// The getters for encoder numbers take the channel and the destination, and a bad value of either
// gives 0. The current value is what the device reported last, or what was last set locally; the
// requested one has its own getter.
int CCaptureDeviceStatus::GetVideoBitrate(int index, int destination) const
{
    return EncoderField(m_vVideoChannels, index, destination, &SVEP::m_iBitrate);
}

int CCaptureDeviceStatus::GetVideoRequestedBitrate(int index, int destination) const
{
    return EncoderField(m_vVideoChannels, index, destination, &SVEP::m_iRequestedBitrate);
}

int CCaptureDeviceStatus::GetVideoFrameRate(int index, int destination) const
{
    return EncoderField(m_vVideoChannels, index, destination, &SVEP::m_iFrameRate);
}

int CCaptureDeviceStatus::GetVideoRequestedFrameRate(int index, int destination) const
{
    return EncoderField(m_vVideoChannels, index, destination, &SVEP::m_iRequestedFrameRate);
}

int CCaptureDeviceStatus::GetVideoMaxFrameRate(int index, int destination) const
{
    return EncoderField(m_vVideoChannels, index, destination, &SVEP::m_iMaxFrameRate);
}

bool CCaptureDeviceStatus::GetVideoImageSize(int index, int destination, int& width, int& height) const
{
    // Width and height are written together or not at all, so a caller does not see half of a
    // size.
    const SVEP* encoder = EncoderAt(m_vVideoChannels, index, destination);
    if (!encoder)
        return false;
    width = encoder->m_iWidth;
    height = encoder->m_iHeight;
    return true;
}

bool CCaptureDeviceStatus::GetVideoEncoderControlValue(int index, int destination, int control,
                                                       std::wstring& value) const
{
    // Three positions are checked one after the other: channel and destination by EncoderAt, the
    // control by CopyText. The value is written only if all three exist.
    const SVEP* encoder = EncoderAt(m_vVideoChannels, index, destination);
    return encoder && CopyText(encoder->m_vwsControlValues, control, value);
}

bool CCaptureDeviceStatus::GetVideoChannelName(int index, std::wstring& name) const
{
    return CopyField(m_vVideoChannels, index, &SVCS::m_wsName, name);
}

bool CCaptureDeviceStatus::GetAudioChannelName(int index, std::wstring& name) const
{
    return CopyField(m_vAudioChannels, index, &SACS::m_wsName, name);
}

bool CCaptureDeviceStatus::GetAudioOutChannelName(int index, std::wstring& name) const
{
    return CopyField(m_vAudioOutChannels, index, &SACS::m_wsName, name);
}

bool CCaptureDeviceStatus::GetSerialPortName(int index, std::wstring& name) const
{
    return CopyField(m_vSerialPorts, index, &SSerialPortStatus::m_wsName, name);
}

bool CCaptureDeviceStatus::GetVideoChannelControlValue(int index, int control, std::wstring& value) const
{
    const SVCS* channel = At(m_vVideoChannels, index);
    return channel && CopyText(channel->m_vwsControlValues, control, value);
}

bool CCaptureDeviceStatus::GetAudioChannelControlValue(int index, int control, std::wstring& value) const
{
    const SACS* channel = At(m_vAudioChannels, index);
    return channel && CopyText(channel->m_vwsControlValues, control, value);
}

bool CCaptureDeviceStatus::GetAudioOutChannelControlValue(int index, int control, std::wstring& value) const
{
    const SACS* channel = At(m_vAudioOutChannels, index);
    return channel && CopyText(channel->m_vwsControlValues, control, value);
}

bool CCaptureDeviceStatus::GetGeneralControlValue(int control, std::wstring& value) const
{
    return CopyText(m_vwsControlValues, control, value);
}

bool CCaptureDeviceStatus::GetVideoCodecName(int index, std::wstring& name) const
{
    return CodecName(m_vVideoChannels, index, name);
}

bool CCaptureDeviceStatus::GetAudioCodecName(int index, std::wstring& name) const
{
    return CodecName(m_vAudioChannels, index, name);
}

bool CCaptureDeviceStatus::GetInputPortStatus(int index, int& value, std::wstring& name) const
{
    // Succeeds for a port that the device lists, whatever its value is; the value and the name are
    // left alone otherwise.
    const SInPortProperties* port = At(m_vInputPorts, index);
    if (!port)
        return false;
    value = port->m_iValue;
    name = port->m_wsName;
    return true;
}

bool CCaptureDeviceStatus::GetOutputPortStatus(int index, int& value, std::wstring& name) const
{
    const SPortProperties* port = At(m_vOutputPorts, index);
    if (!port)
        return false;
    value = port->m_iValue;
    name = port->m_wsName;
    return true;
}

bool CCaptureDeviceStatus::GetPhoneTextEntry(int index, std::wstring& name, std::wstring& phoneNumber,
                                             bool& sendImage) const
{
    const STargetPhoneEntry* phone = At(m_vTargetPhones, index);
    if (!phone)
        return false;
    name = phone->m_wsName;
    phoneNumber = phone->m_wsPhoneNumber;
    sendImage = phone->m_bSendImage;
    return true;
}

bool CCaptureDeviceStatus::GetCameraEngineName(int engine, std::wstring& name) const
{
    return CopyField(m_vPtzEngines, engine, &SPtzEngineProperties::m_wsName, name);
}

bool CCaptureDeviceStatus::GetCameraLocationName(int engine, int location, std::wstring& name) const
{
    // Unlike the other name queries, this one clears the name on failure, so an old text does not
    // remain with the caller. That holds for an unknown engine as well as for an unknown location.
    const SPtzEngineProperties* ptz = At(m_vPtzEngines, engine);
    if (ptz && CopyText(ptz->m_vwsLocationNames, location, name))
        return true;
    name.clear();
    return false;
}

bool CCaptureDeviceStatus::GetCameraPresetEntry(int engine, int preset, int& number, std::wstring& name) const
{
    const SPtzEngineProperties* ptz = At(m_vPtzEngines, engine);
    // The preset is looked up only once the engine is known; a missing engine and a missing preset
    // both end in the check below. The argument is a position in the list, while the number handed
    // out is the preset's own.
    const SPtzPresetEntry* entry = ptz ? At(ptz->m_vPresets, preset) : nullptr;
    if (!entry)
        return false;
    number = entry->m_iNumber;
    name = entry->m_wsName;
    return true;
}

bool CCaptureDeviceStatus::GetCameraDefaultLocationSetting(int engine, int& index, int& time) const
{
    const SPtzEngineProperties* ptz = At(m_vPtzEngines, engine);
    if (!ptz)
        return false;
    // A true result says that the engine exists, not that it has a default location: the index may
    // still be its starting value of -1.
    index = ptz->m_iDefaultLocationIndex;
    time = ptz->m_iDefaultLocationTime;
    return true;
}

int CCaptureDeviceStatus::GetNumCameraLocationsForEngine(int engine) const
{
    const SPtzEngineProperties* ptz = At(m_vPtzEngines, engine);
    return ptz ? static_cast<int>(ptz->m_vwsLocationNames.size()) : 0;
}

int CCaptureDeviceStatus::GetCameraLocationIndexByName(int engine, const std::wstring& name) const
{
    const SPtzEngineProperties* ptz = At(m_vPtzEngines, engine);
    if (!ptz)
        return -1;
    // The comparison is exact, including case, and the first match wins when a name occurs twice.
    // The position found can be given to GetCameraLocationName.
    for (size_t i = 0; i < ptz->m_vwsLocationNames.size(); ++i)
        if (ptz->m_vwsLocationNames[i] == name)
            return static_cast<int>(i);
    return -1;
}

int CCaptureDeviceStatus::GetCameraPresetEntryByName(int engine, const std::wstring& name) const
{
    const SPtzEngineProperties* ptz = At(m_vPtzEngines, engine);
    if (!ptz)
        return -1;
    // Returns the position in the list and not the preset's number. The first of several equal
    // names is taken.
    for (size_t i = 0; i < ptz->m_vPresets.size(); ++i)
        if (ptz->m_vPresets[i].m_wsName == name)
            return static_cast<int>(i);
    return -1;
}

int CCaptureDeviceStatus::GetCameraPresetEntryByValue(int engine, int number) const
{
    const SPtzEngineProperties* ptz = At(m_vPtzEngines, engine);
    if (!ptz)
        return -1;
    // Turns a preset's number into its position. With presets numbered 5 and 9, asking for 9 gives
    // 1 and asking for 1 gives -1.
    for (size_t i = 0; i < ptz->m_vPresets.size(); ++i)
        if (ptz->m_vPresets[i].m_iNumber == number)
            return static_cast<int>(i);
    return -1;
}

// Without an index the question is put to the whole device: true as soon as one channel has
// detection switched on, whether or not motion is seen at the moment.
bool CCaptureDeviceStatus::IsDetectingVisualMotion() const
{
    return GetNumChannelsInMotionDetectionMode() > 0;
}

int CCaptureDeviceStatus::GetNumChannelsInMotionDetectionMode() const
{
    int count = 0;
    // Counts the flag alone, so a channel that is disabled or not streaming is counted too.
    for (const SVCS& channel : m_vVideoChannels)
        if (channel.m_bDetectMotion)
            ++count;
    return count;
}

int CCaptureDeviceStatus::GetNumberOfStreamingVideoChannels() const
{
    int count = 0;
    for (const SVCS& channel : m_vVideoChannels)
        if (channel.m_bStreaming)
            ++count;
    return count;
}

int CCaptureDeviceStatus::GetNumberOfStreamingAudioChannels() const
{
    int count = 0;
    for (const SACS& channel : m_vAudioChannels)
        if (channel.m_bStreaming)
            ++count;
    return count;
}

namespace
{
// Device-reported rates are summed wide and the total held within int.
int ClampToInt(long long value)
{
    // The test has to be made on the wide value, before the cast. Two channels that each report
    // INT_MAX add up to more than an int holds and give INT_MAX.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}
} // namespace

// Adds up the frame rates that all streaming video channels produce together. A channel with 25 on
// a single encoder and another with 25 for broadcast and 10 for recording give 60.
int CCaptureDeviceStatus::GetVideoFramesCycle() const
{
    long long frames = 0;
    for (const SVCS& channel : m_vVideoChannels)
    {
        if (!channel.m_bStreaming)
            continue;
        frames += channel.m_Encoders[EMSD_BROADCAST].m_iFrameRate;
        // With a single encoder both destinations share the same frames, so adding the recording
        // rate would count them twice.
        if (!channel.m_bUseSingleEncoder)
            frames += channel.m_Encoders[EMSD_RECORDING].m_iFrameRate;
    }
    return ClampToInt(frames);
}

int CCaptureDeviceStatus::GetAudioFramesCycle() const
{
    long long frames = 0;
    // Shifting by 10 divides by 1024, so each streaming channel counts one frame per 1024 samples,
    // rounded down before the sum: 44100 gives 43 and 8000 gives 7, together 50. Rates below 1024
    // add nothing.
    for (const SACS& channel : m_vAudioChannels)
        if (channel.m_bStreaming)
            frames += channel.m_iSampleRate >> 10;
    return ClampToInt(frames);
}

bool CCaptureDeviceStatus::IsImageSMSCompositionRequired() const
{
    // One phone entry that wants an image is enough, so the search stops at the first.
    for (const STargetPhoneEntry& phone : m_vTargetPhones)
        if (phone.m_bSendImage)
            return true;
    return false;
}

bool CCaptureDeviceStatus::IsChannelEnabled(ESourceChannelType type, int index) const
{
    switch (type)
    {
    case SCT_VIDEO_STREAM:
        return IsVideoChannelEnabled(index);
    case SCT_AUDIO_STREAM:
        return IsAudioChannelEnabled(index);
    case SCT_AUDIO_OUT_STREAM:
        return IsAudioOutChannelEnabled(index);
    case SCT_SERIAL_PORT_STREAM:
        return IsSerialPortEnabled(index);
    // The record keeps no list and no enable flag for these types, so they count as enabled and
    // the index is not checked.
    case SCT_ECG_STREAM:
    case SCT_DIAGNOSTIC_STREAM:
    case SCT_TEMPERATURE_STREAM:
        return true;
    // A type without an entry above is treated as disabled; a new channel type has to be added
    // here before it can be enabled.
    default:
        return false;
    }
}

// The result only tells whether the channel exists. Whether the call made a difference is found in
// changed, as SetField describes, which also holds for the three setters that follow.
bool CCaptureDeviceStatus::EnableVideoChannel(int index, bool enable, bool& changed)
{
    return SetField(m_vVideoChannels, index, &SVCS::m_bEnabled, enable, changed);
}

bool CCaptureDeviceStatus::EnableAudioChannel(int index, bool enable, bool& changed)
{
    return SetField(m_vAudioChannels, index, &SACS::m_bEnabled, enable, changed);
}

bool CCaptureDeviceStatus::SetVideoCodec(int index, EMediaCodec codec, bool& changed)
{
    return SetField(m_vVideoChannels, index, &SVCS::m_emcCodec, codec, changed);
}

bool CCaptureDeviceStatus::SetAudioCodec(int index, EMediaCodec codec, bool& changed)
{
    return SetField(m_vAudioChannels, index, &SACS::m_emcCodec, codec, changed);
}

bool CCaptureDeviceStatus::SetVideoBitrate(int index, int destination, int value, bool& changed)
{
    SVEP* encoder = EncoderAt(m_vVideoChannels, index, destination);
    if (!encoder)
        return false;
    // The comparison is with the requested bitrate, although both are overwritten. With 500
    // requested and 420 reported, setting 500 again brings the current value back to 500 but does
    // not raise changed, since the request is the same.
    if (encoder->m_iRequestedBitrate != value)
        changed = true;
    encoder->m_iBitrate = encoder->m_iRequestedBitrate = value;
    return true;
}

// Treats the two frame rates as SetVideoBitrate treats the bitrates, but returns nothing: with an
// unknown channel or destination, changed is simply left as it was.
void CCaptureDeviceStatus::SetVideoFrameRate(int index, int destination, int value, bool& changed)
{
    SVEP* encoder = EncoderAt(m_vVideoChannels, index, destination);
    if (!encoder)
        return;
    if (encoder->m_iRequestedFrameRate != value)
        changed = true;
    encoder->m_iFrameRate = encoder->m_iRequestedFrameRate = value;
}

bool CCaptureDeviceStatus::SetVideoImageSize(int index, int destination, int width, int height, bool& changed)
{
    SVEP* encoder = EncoderAt(m_vVideoChannels, index, destination);
    if (!encoder)
        return false;
    // One difference in either dimension is enough. The check precedes the assignments, since
    // afterwards the sizes would always agree.
    if (encoder->m_iWidth != width || encoder->m_iHeight != height)
        changed = true;
    encoder->m_iWidth = width;
    encoder->m_iHeight = height;
    return true;
}

bool CCaptureDeviceStatus::SetAudioChannelAttributes(const SAudioChannelAttributes& attributes, bool& changed)
{
    // The channel is chosen by the index inside the attributes, so attributes obtained from
    // GetAudioChannelAttributes can be altered and handed straight back. Only input channels can
    // be set this way.
    SACS* channel = At(m_vAudioChannels, attributes.m_iIndex);
    if (!channel)
        return false;
    channel->FromChannelAttributes(attributes, changed);
    return true;
}

bool CCaptureDeviceStatus::GetAudioChannelAttributes(int index, SAudioChannelAttributes& attributes) const
{
    // The index is written into the attributes too, which makes them fit for
    // SetAudioChannelAttributes.
    return AudioAttributes(m_vAudioChannels, index, attributes);
}

bool CCaptureDeviceStatus::GetAudioOutChannelAttributes(int index, SAudioChannelAttributes& attributes) const
{
    return AudioAttributes(m_vAudioOutChannels, index, attributes);
}

bool CCaptureDeviceStatus::GetVideoChannelAttributes(int index, int destination,
                                                     SVideoChannelAttributes& attributes) const
{
    const SVEP* encoder = EncoderAt(m_vVideoChannels, index, destination);
    if (!encoder)
        return false;
    // The index was checked by EncoderAt above, so the subscript is within the list here.
    const SVCS& channel = m_vVideoChannels[static_cast<size_t>(index)];
    // With a single encoder the broadcast settings apply to both destinations, so asking for the
    // recording destination gives the broadcast size and rates. The destination asked for must be
    // a valid one even so, because it was checked first.
    if (channel.m_bUseSingleEncoder)
        encoder = &channel.m_Encoders[EMSD_BROADCAST];
    attributes.m_iIndex = index;
    attributes.m_wsName = channel.m_wsName;
    attributes.m_emcCodec = channel.m_emcCodec;
    attributes.m_bDeinterlace = channel.m_bDeinterlace;
    attributes.m_visImageSize.m_iWidth = encoder->m_iWidth;
    attributes.m_visImageSize.m_iHeight = encoder->m_iHeight;
    attributes.m_iFrameRate = encoder->m_iFrameRate;
    attributes.m_iBitrate = encoder->m_iBitrate;
    return true;
}

// Appends a short entry for this device to a summary that may already hold others. It does not
// look for an earlier entry of the same device, so a second call with the same summary adds a
// second one.
void CCaptureDeviceStatus::AddDeviceSummary(const CCaptureDeviceConfiguration& configuration,
                                            const CCaptureDeviceStatusExtension& extension,
                                            SDevicesSummaryMessage& summary) const
{
    SDevicesSummaryMessage::SSingleDeviceSummary entry;
    entry.m_iDeviceID = m_iDeviceID;
    entry.m_wsName = m_wsDeviceName;
    for (size_t i = 0; i < m_vVideoChannels.size(); ++i)
    {
        const SVCS& channel = m_vVideoChannels[i];
        // Disabled channels are left out, but the index written is still the position in the full
        // list. If channel 0 is disabled and channel 1 enabled, the first item in the entry has
        // index 1, so readers must go by the index and not by the place in the summary.
        if (!channel.m_bEnabled)
            continue;
        SDevicesSummaryMessage::SMediaChannelSummary item;
        item.m_iIndex = static_cast<int>(i);
        item.m_wsName = channel.m_wsName;
        item.m_bStreaming = channel.m_bStreaming;
        item.m_evdsSignalState = channel.m_evdsSignalState;
        entry.m_vVideoChannels.push_back(item);
    }
    for (size_t i = 0; i < m_vAudioChannels.size(); ++i)
    {
        const SACS& channel = m_vAudioChannels[i];
        if (!channel.m_bEnabled)
            continue;
        SDevicesSummaryMessage::SMediaChannelSummary item;
        item.m_iIndex = static_cast<int>(i);
        item.m_wsName = channel.m_wsName;
        item.m_bStreaming = channel.m_bStreaming;
        // Audio channels have no signal state, yet the item type is shared with video, so the
        // field is given a defined value.
        item.m_evdsSignalState = EVDS_UNKNOWN;
        entry.m_vAudioChannels.push_back(item);
    }
    for (size_t i = 0; i < m_vInputPorts.size(); ++i)
    {
        SDevicesSummaryMessage::SInputPortSummary port;
        // The default comes from the configuration and the current value from the status, which
        // lets the reader of the summary compare the two. As the loop ends at the first port
        // without a default, the ports listed are the leading ones without gaps.
        if (!configuration.GetDefaultInputPortValue(static_cast<int>(i), port.m_iDefaultValue))
            break; // the configuration declares no more ports
        port.m_iIndex = static_cast<int>(i);
        port.m_iValue = m_vInputPorts[i].m_iValue;
        port.m_wsName = m_vInputPorts[i].m_wsName;
        entry.m_vInputPorts.push_back(port);
    }
    // Output ports have no default in the summary, so all of them are listed without asking the
    // configuration.
    for (size_t i = 0; i < m_vOutputPorts.size(); ++i)
    {
        SDevicesSummaryMessage::SOutputPortSummary port;
        port.m_iIndex = static_cast<int>(i);
        port.m_iValue = m_vOutputPorts[i].m_iValue;
        port.m_wsName = m_vOutputPorts[i].m_wsName;
        entry.m_vOutputPorts.push_back(port);
    }
    // Battery figures are kept in the extension and not in this record, so the extension passed in
    // has to belong to the same device; nothing here compares the two.
    entry.m_dPartialPower = extension.GetPartialBatteryPower();
    entry.m_ebcsChargingState = extension.GetBatteryChargingState();
    summary.m_vDevices.push_back(entry);
}
