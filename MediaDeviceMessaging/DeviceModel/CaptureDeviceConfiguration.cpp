/*
 * Binds the configuration record of a capture device to XML in both directions and answers
 * index-based queries about it. The XML work is split into three parts, common, constant and
 * local, which the public writers combine into a full element or a reduced one; a single flag,
 * bSave, decides whether the same line writes a member or reads it, so both directions share their
 * element names. The queries work on the member lists that the binding or the Add methods have
 * filled. The indexed getters go through one bounds-checked lookup and leave their output
 * arguments alone when they return false. The record has no locking here, so a caller that shares
 * it between threads must provide its own.
 */
#include "DeviceModel/CaptureDeviceConfiguration.h"

#include <cstdlib>

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"

typedef CCaptureDeviceConfiguration CCDC;

namespace
{
// Handed to the calls that sync child elements, lists and enumeration values; SyncAttribute and
// SyncChildValue are called without it.
const wchar_t* const NS = g_wszProductNamespaceURI;

// Item functors such as this one tell SyncVector how to bind one list element. They serve the
// port, engine and web interface records, while SImageSize, SBasicControl and
// SDiagnosticChannelProperties bring a SyncXML of their own and are passed without a functor.
struct SSyncPtzEngine
{
    void operator()(CEasyXMLNode& item, bool bSave, CCDC::SPtzEngineProperties& engine) const
    {
        SyncAttribute(item, L"vuz:DeviceID", bSave, engine.m_iDeviceID);
        SyncAttribute(item, L"vuz:VideoChannel", bSave, engine.m_iVideoChannel);
        SyncAttribute(item, L"vuz:Protocol", bSave, engine.m_iProtocol);
    }
};

// An input port carries the video and audio channel it belongs to by default. Both start at -1 in
// the record's constructor, so -1 is an ordinary value in this XML and readers must cope with it.
struct SSyncInputPort
{
    void operator()(CEasyXMLNode& item, bool bSave, CCDC::SInPortProperties& port) const
    {
        SyncAttribute(item, L"vuz:DefaultValue", bSave, port.m_iDefaultValue);
        SyncAttribute(item, L"vuz:DefaultVideoChannel", bSave, port.m_iDefaultVideoChannel);
        SyncAttribute(item, L"vuz:DefaultAudioChannel", bSave, port.m_iDefaultAudioChannel);
    }
};

// Output ports have a pulse time in place of the default channels of input ports, which is why the
// two lists need separate functors although both have a default value.
struct SSyncOutputPort
{
    void operator()(CEasyXMLNode& item, bool bSave, CCDC::SOutPortProperties& port) const
    {
        SyncAttribute(item, L"vuz:DefaultValue", bSave, port.m_iDefaultValue);
        SyncAttribute(item, L"vuz:PulseTimeMS", bSave, port.m_iPulseTimeMS);
    }
};

// The name is the item's text, the access level its attribute.
struct SSyncWebInterface
{
    void operator()(CEasyXMLNode& item, bool bSave, CCDC::SWebInterfaceProperties& web) const
    {
        // Text content is bound by hand with one call per direction, unlike the attribute below,
        // whose helper takes bSave itself.
        if (bSave)
            item.SetTextValue(web.m_wsName);
        else
            item.GetTextValue(web.m_wsName);
        SyncXMLAttributeEnum(item, L"vuz:DeviceAccessLevel", NS, g_DeviceAccessLevelEnumeration, bSave,
                             web.m_edalRequiredAccessLevel);
    }
};

// Binds one list of controls inside its own container element. SyncConstXML calls it five times
// with different container names, and those names alone keep the lists apart, because each item is
// a "vuz:Control" whichever list it belongs to.
void SyncControls(CEasyXMLNode& element, const wchar_t* containerName, bool bSave,
                  std::vector<CCDC::SBasicControl>& controls)
{
    CEasyXMLNode container = element.SyncChild(containerName, NS, bSave);
    SyncVector(L"vuz:Control", NS, container, bSave, controls);
}

// Binds a codec list as enumeration texts from g_MediaCodecEnums. Video and audio codecs share
// that table and the item name "vuz:CompressionAlgorithm", so again the container name is what
// separates them.
void SyncCodecs(CEasyXMLNode& element, const wchar_t* containerName, bool bSave, std::vector<EMediaCodec>& codecs)
{
    CEasyXMLNode container = element.SyncChild(containerName, NS, bSave);
    SSyncEnumItem codec(g_MediaCodecEnums);
    SyncVector(L"vuz:CompressionAlgorithm", NS, container, bSave, codecs, codec);
}
} // namespace

// ---- nested records ----

CCDC::SImageSize::SImageSize() : m_iWidth(0), m_iHeight(0), m_iMaxVideoFrameRate(0) {}

// A null name becomes an empty text, since building a std::wstring from a null pointer is
// undefined behaviour. The numbers are stored unchecked.
CCDC::SImageSize::SImageSize(const wchar_t* name, int width, int height, int maxFrameRate)
    : m_wsName(name ? name : L""), m_iWidth(width), m_iHeight(height), m_iMaxVideoFrameRate(maxFrameRate)
{
}

// Used both for the single default size and for each item of the size list, so an attribute added
// here appears in both places.
void CCDC::SImageSize::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    SyncAttribute(element, L"vuz:Width", bSave, m_iWidth);
    SyncAttribute(element, L"vuz:Height", bSave, m_iHeight);
    SyncAttribute(element, L"vuz:MaxVideoFrameRate", bSave, m_iMaxVideoFrameRate);
}

// Here the default value starts at 0, whereas an input port starts at -1.
CCDC::SOutPortProperties::SOutPortProperties() : m_iDefaultValue(0), m_iPulseTimeMS(0) {}

// The channels start at -1, which is no valid list index, so a port without an assigned channel
// differs from one assigned to channel 0.
CCDC::SInPortProperties::SInPortProperties() : m_iDefaultValue(-1), m_iDefaultVideoChannel(-1), m_iDefaultAudioChannel(-1)
{
}

// The video channel starts at -1, so an engine that has not been given a channel is not found when
// FindCameraControlForVideoChannel looks for channel 0 or above.
CCDC::SPtzEngineProperties::SPtzEngineProperties() : m_iDeviceID(-1), m_iVideoChannel(-1), m_iProtocol(-1) {}

// Delegates to Reset so the enumeration member, which has no default of its own, is set in one
// place.
CCDC::SBasicControl::SBasicControl()
{
    Reset();
}

// Takes no options: for a control of type EVT_OPTIONS the caller fills m_vwsOptions afterwards.
CCDC::SBasicControl::SBasicControl(const wchar_t* name, EValueType type, const wchar_t* defaultValue)
    : m_wsName(name ? name : L""), m_evtValueType(type), m_wsDefaultValue(defaultValue ? defaultValue : L"")
{
}

void CCDC::SBasicControl::Reset()
{
    m_wsName.clear();
    m_evtValueType = EVT_UNDEFINED;
    m_wsDefaultValue.clear();
    m_vwsOptions.clear();
}

// The type has to be bound before the test below, because when reading it is the value just taken
// from the XML that decides whether options are looked for.
void CCDC::SBasicControl::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    SyncXMLAttributeEnum(element, L"vuz:Type", NS, g_ValueTypeEnums, bSave, m_evtValueType);
    SyncAttribute(element, L"vuz:DefaultValue", bSave, m_wsDefaultValue);
    // Controls of other types get no "vuz:Options" element. Options held by such a control are
    // therefore not written, and a read leaves whatever m_vwsOptions held before.
    if (m_evtValueType != EVT_OPTIONS)
        return;
    CEasyXMLNode options = element.SyncChild(L"vuz:Options", NS, bSave);
    SSyncValue text;
    SyncVector(L"vuz:Option", NS, options, bSave, m_vwsOptions, text);
}

// A new entry starts at EDAL_LEVEL_ACTIVE, so this is the level reported for an interface whose
// level was not set.
CCDC::SWebInterfaceProperties::SWebInterfaceProperties() : m_edalRequiredAccessLevel(EDAL_LEVEL_ACTIVE) {}

CCDC::SDiagnosticChannelProperties::SDiagnosticChannelProperties()
{
    Reset();
}

CCDC::SDiagnosticChannelProperties::SDiagnosticChannelProperties(const wchar_t* name, EDiagnosticValueType type,
                                                                 EDiagnosticValueEncoding encoding,
                                                                 int valuesPerSample, int sampleRate)
    : m_wsName(name ? name : L""), m_edvtValueType(type), m_edveValueEncoding(encoding),
      m_iValuesPerSample(valuesPerSample), m_iSampleRate(sampleRate)
{
}

void CCDC::SDiagnosticChannelProperties::Reset()
{
    m_wsName.clear();
    m_edvtValueType = EDVT_UNDEFINED;
    m_edveValueEncoding = EDVE_UNDEFINED;
    m_iValuesPerSample = 0;
    m_iSampleRate = 0;
}

// Type and encoding are written through their enumeration tables, the two counts as plain
// attributes. A channel record is flat, so unlike SBasicControl nothing here depends on a value
// bound earlier.
void CCDC::SDiagnosticChannelProperties::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    SyncXMLAttributeEnum(element, L"vuz:Type", NS, g_DiagnosticValueTypes, bSave, m_edvtValueType);
    SyncXMLAttributeEnum(element, L"vuz:Encoding", NS, g_DiagnosticValuesEncodings, bSave, m_edveValueEncoding);
    SyncAttribute(element, L"vuz:NumValuesPerSample", bSave, m_iValuesPerSample);
    SyncAttribute(element, L"vuz:SampleRate", bSave, m_iSampleRate);
}

// ---- the record ----

CCaptureDeviceConfiguration::CCaptureDeviceConfiguration()
{
    Reset();
}

CCaptureDeviceConfiguration::~CCaptureDeviceConfiguration() = default;

// Gives the members their starting values; the constructor relies on it, so a new plain member
// needs a line here or it starts out indeterminate. Most numbers become 0, but a few do not: two
// sub-channels for audio in and out, one encoder per video channel, and -1 for the two output
// indexes.
void CCaptureDeviceConfiguration::Reset()
{
    m_wsDeviceModel.clear();
    m_wsSoftwareVersion.clear();
    m_wsPassword.clear();
    m_wsHardwareID.clear();
    m_wsSMSCommandAuthCode.clear();
    m_wsConfigPassword.clear();
    m_wsProductName.clear();
    m_iDeviceID = 0;
    m_iNumVideoChannels = 0;
    m_iNumAudioChannels = 0;
    m_iNumAudioOutChannels = 0;
    m_iNumAudioSubChannels = 2;
    m_iNumAudioOutSubChannels = 2;
    m_iNumSerialPorts = 0;
    // Assigning a fresh record makes the default size 0x0 with no name. FixDefaultImageSize later
    // replaces it once sizes are listed, unless a 0x0 entry is among them.
    m_isDefaultImageSize = SImageSize();
    m_vImageSizes.clear();
    m_vemcVideoCodecs.clear();
    m_vemcAudioCodecs.clear();
    m_emcDefaultVideoCodec = EMC_UNDEFINED;
    m_emcDefaultAudioCodec = EMC_UNDEFINED;
    m_iMaxVideoBitrate = 0;
    m_iMinAudioBitrate = 0;
    m_iMaxAudioBitrate = 0;
    m_iDefaultVideoBitrate = 0;
    m_iDefaultAudioBitrate = 0;
    m_iMaxVideoFrameRate = 0;
    m_iDefaultVideoFrameRate = 0;
    m_iDefaultAudioSampleRate = 0;
    m_iDefaultNumAudioChannels = 0;
    m_iDefaultAudioChannelSampleSize = 0;
    m_iInputPortsBaseAddress = 0;
    m_iOutputPortsBaseAddress = 0;
    m_iNumEncodersPerVideoChannel = 1;
    // Both are -1 and not 0, because 0 would point at the first output port.
    m_iOutputResetIndex = -1;
    m_iOutputPowerIndex = -1;
    m_iCustomizationCode = 0;
    m_iSerialPortsDefaultBaudRate = 0;
    m_bDefaultInterlacedFrames = false;
    m_bHasVideoFrameText = false;
    m_bHasVisualMotionDetection = false;
    m_bHasFrameSyncDetection = false;
    m_bGPSEnabled = false;
    m_bGPSReset = false;
    m_bCanDisableConsole = false;
    m_bMotionEstimationEnabled = false;
    m_bStandaloneGPSEnabled = false;
    m_evfrsVideoRotation = EVFRS_NO;
    m_eclmCellularLocationMode = ECLM_NONE;
    m_viAudioSampleRates.clear();
    m_vOutputPorts.clear();
    m_vInputPorts.clear();
    m_iInputProbeTime = 0;
    m_vwsPtzProtocolNames.clear();
    m_iPtzPortNumber = 0;
    m_iPtzSerialBaudRate = 0;
    m_iMaxNumPtzStoredLocations = 0;
    m_iPtzProtocolIndex = 0;
    m_vPtzEngines.clear();
    m_vwsDiagnosticTypeNames.clear();
    m_vAudioChannelControls.clear();
    m_vAudioOutChannelControls.clear();
    m_vVideoChannelControls.clear();
    m_vVideoEncoderControls.clear();
    m_vDeviceControls.clear();
    m_vWebInterfaces.clear();
    m_vDiagnosticChannels.clear();
    m_iTimestamp = 0;
}

// Writes the full record, including the password and the local part with its codes. Use
// ToMinRemoteXML where these must stay out. Each call appends a new element to parent.
void CCaptureDeviceConfiguration::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceConfig", NS);
    SyncXML(element, true);
}

// Expects the "vuz:CaptureDeviceConfig" element itself, not its parent as ToXML does. There is no
// Reset first: the values are read into the record as it stands.
void CCaptureDeviceConfiguration::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

// This record has no binary part: the result is 0 and the caller's pointer is not written, so it
// must not be used afterwards.
int CCaptureDeviceConfiguration::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int CCaptureDeviceConfiguration::GetXMLMessageType()
{
    return 3;
}

// The three parts bind different members, though two of them meet in the port elements:
// SyncCommonXML handles the ports inside "vuz:InputPorts" and "vuz:OutputPorts", SyncLocalXML the
// attributes of elements with the same names. A new member belongs in exactly one part, and the
// choice decides which reduced form carries it.
void CCaptureDeviceConfiguration::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncCommonXML(element, bSave);
    SyncConstXML(element, bSave);
    SyncLocalXML(element, bSave);
}

// Common and constant parts, with the device password left out. The local part is skipped as well,
// so the SMS command code, the configuration password, GPS settings and port base addresses do not
// appear.
void CCaptureDeviceConfiguration::ToMinRemoteXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceConfig", NS);
    SyncCommonXML(element, true, false);
    SyncConstXML(element, true);
}

// Common part with the password, plus the local part. Image sizes, codecs, bitrates, controls, web
// interfaces and diagnostic channels belong to the constant part and are left out, so reading this
// form back does not supply them.
void CCaptureDeviceConfiguration::ToMinConfigXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceConfig", NS);
    SyncCommonXML(element, true);
    SyncLocalXML(element, true);
}

// The form used for full records and for the configuration form; it keeps the password.
void CCaptureDeviceConfiguration::SyncCommonXML(CEasyXMLNode& element, bool bSave)
{
    SyncCommonXML(element, bSave, true);
}

// bWithPassword governs the password attribute alone. With false the attribute is neither written
// nor read, so a read in that mode would keep the password already held.
void CCaptureDeviceConfiguration::SyncCommonXML(CEasyXMLNode& element, bool bSave, bool bWithPassword)
{
    SyncAttribute(element, L"vuz:DeviceModel", bSave, m_wsDeviceModel);
    SyncAttribute(element, L"vuz:SoftwareVersion", bSave, m_wsSoftwareVersion);
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncAttribute(element, L"vuz:HardwareID", bSave, m_wsHardwareID);
    if (bWithPassword)
        SyncAttribute(element, L"vuz:Password", bSave, m_wsPassword);

    CEasyXMLNode video = element.SyncChild(L"vuz:VideoChannels", NS, bSave);
    SyncAttribute(video, L"vuz:Quantity", bSave, m_iNumVideoChannels);
    SyncAttribute(video, L"vuz:NumEncodersPerChannel", bSave, m_iNumEncodersPerVideoChannel);

    CEasyXMLNode audio = element.SyncChild(L"vuz:AudioChannels", NS, bSave);
    SyncAttribute(audio, L"vuz:Quantity", bSave, m_iNumAudioChannels);
    SyncAttribute(audio, L"vuz:SubChannels", bSave, m_iNumAudioSubChannels);

    // The engines element mixes shared settings, held as attributes, with one child per engine.
    // The protocol names and the chosen protocol index are not here but in SyncLocalXML.
    CEasyXMLNode ptz = element.SyncChild(L"vuz:PtzEngines", NS, bSave);
    SyncAttribute(ptz, L"vuz:PortNumber", bSave, m_iPtzPortNumber);
    SyncAttribute(ptz, L"vuz:SerialComBaudRate", bSave, m_iPtzSerialBaudRate);
    SyncAttribute(ptz, L"vuz:MaxNumberOfPtzStoredLocations", bSave, m_iMaxNumPtzStoredLocations);
    SSyncPtzEngine engine;
    SyncVector(L"vuz:PtzEngine", NS, ptz, bSave, m_vPtzEngines, engine);

    CEasyXMLNode inputs = element.SyncChild(L"vuz:InputPorts", NS, bSave);
    SSyncInputPort input;
    SyncVector(L"vuz:InputPort", NS, inputs, bSave, m_vInputPorts, input);

    CEasyXMLNode outputs = element.SyncChild(L"vuz:OutputPorts", NS, bSave);
    SSyncOutputPort output;
    SyncVector(L"vuz:OutputPort", NS, outputs, bSave, m_vOutputPorts, output);

    // These are plain type names, answered by GetDiagnosticInformationTypeName. The described
    // channels with type, encoding and rate are a separate list in SyncConstXML.
    CEasyXMLNode diagnostics = element.SyncChild(L"vuz:DiagnosticTypes", NS, bSave);
    SSyncValue text;
    SyncVector(L"vuz:DiagnosticType", NS, diagnostics, bSave, m_vwsDiagnosticTypeNames, text);
}

// Binds what the device can do and its defaults: sizes, codecs, rates, controls and interfaces.
// Audio output is bound here although audio input is in the common part, so ToMinConfigXML carries
// the input channel counts but not the output ones.
void CCaptureDeviceConfiguration::SyncConstXML(CEasyXMLNode& element, bool bSave)
{
    CEasyXMLNode audioOut = element.SyncChild(L"vuz:AudioOutChannels", NS, bSave);
    SyncAttribute(audioOut, L"vuz:Quantity", bSave, m_iNumAudioOutChannels);
    SyncAttribute(audioOut, L"vuz:SubChannels", bSave, m_iNumAudioOutSubChannels);

    // The default is stored as a complete size, not as an index into the list below, so the two
    // can disagree after a read. FixDefaultImageSize brings them back together.
    CEasyXMLNode defaultSize = element.SyncChild(L"vuz:DefaultImageSize", NS, bSave);
    m_isDefaultImageSize.SyncXML(defaultSize, bSave);

    CEasyXMLNode sizes = element.SyncChild(L"vuz:ImageSizes", NS, bSave);
    SyncVector(L"vuz:ImageSize", NS, sizes, bSave, m_vImageSizes);

    CEasyXMLNode rates = element.SyncChild(L"vuz:AudioSampleRates", NS, bSave);
    IndexItemSync rate;
    SyncVector(L"vuz:SampleRate", NS, rates, bSave, m_viAudioSampleRates, rate);

    SyncCodecs(element, L"vuz:VideoCompressionAlgorithms", bSave, m_vemcVideoCodecs);
    SyncCodecs(element, L"vuz:AudioCompressionAlgorithms", bSave, m_vemcAudioCodecs);
    SyncXMLChildEnum(element, L"vuz:DefaultVideoCompressionAlgorithm", NS, g_MediaCodecEnums, bSave,
                     m_emcDefaultVideoCodec);
    SyncXMLChildEnum(element, L"vuz:DefaultAudioCompressionAlgorithm", NS, g_MediaCodecEnums, bSave,
                     m_emcDefaultAudioCodec);

    SyncChildValue(element, L"vuz:MaxVideoBitrate", bSave, m_iMaxVideoBitrate);
    SyncChildValue(element, L"vuz:MinAudioBitrate", bSave, m_iMinAudioBitrate);
    SyncChildValue(element, L"vuz:MaxAudioBitrate", bSave, m_iMaxAudioBitrate);
    SyncChildValue(element, L"vuz:DefaultVideoBitrate", bSave, m_iDefaultVideoBitrate);
    SyncChildValue(element, L"vuz:DefaultAudioBitrate", bSave, m_iDefaultAudioBitrate);
    SyncChildValue(element, L"vuz:MaxVideoFrameRate", bSave, m_iMaxVideoFrameRate);
    SyncChildValue(element, L"vuz:DefaultVideoFrameRate", bSave, m_iDefaultVideoFrameRate);
    SyncChildValue(element, L"vuz:DefaultInterlacedFrames", bSave, m_bDefaultInterlacedFrames);
    SyncChildValue(element, L"vuz:HasVideoFrameText", bSave, m_bHasVideoFrameText);
    SyncChildValue(element, L"vuz:HasVisualMotionDetection", bSave, m_bHasVisualMotionDetection);
    SyncChildValue(element, L"vuz:HasFrameSyncDetection", bSave, m_bHasFrameSyncDetection);
    SyncChildValue(element, L"vuz:DefaultAudioSampleRate", bSave, m_iDefaultAudioSampleRate);
    SyncChildValue(element, L"vuz:DefaultNumberOfAudioChannels", bSave, m_iDefaultNumAudioChannels);
    SyncChildValue(element, L"vuz:DefaultAudioChannelSampleSize", bSave, m_iDefaultAudioChannelSampleSize);

    // Written empty for the readers that look for it; nothing is read from it.
    if (bSave)
        element.SyncChild(L"vuz:Capabilities", NS, true);
    // An attribute of the element itself, unlike its neighbours, which are child elements.
    // GetMaxImageParameters depends on this value.
    SyncXMLAttributeEnum(element, L"vuz:VideoRotation", NS, g_VideoFrameRoationOptions, bSave, m_evfrsVideoRotation);
    SyncChildValue(element, L"vuz:Timestamp", bSave, m_iTimestamp);

    SyncControls(element, L"vuz:AudioControls", bSave, m_vAudioChannelControls);
    SyncControls(element, L"vuz:AudioOutControls", bSave, m_vAudioOutChannelControls);
    SyncControls(element, L"vuz:VideoControls", bSave, m_vVideoChannelControls);
    SyncControls(element, L"vuz:VideoEncoderControls", bSave, m_vVideoEncoderControls);
    SyncControls(element, L"vuz:DeviceControls", bSave, m_vDeviceControls);

    CEasyXMLNode web = element.SyncChild(L"vuz:WebInterfaces", NS, bSave);
    SSyncWebInterface webInterface;
    SyncVector(L"vuz:WebInterface", NS, web, bSave, m_vWebInterfaces, webInterface);

    CEasyXMLNode diagnostics = element.SyncChild(L"vuz:DiagnosticChannels", NS, bSave);
    SyncVector(L"vuz:DiagnosticChannel", NS, diagnostics, bSave, m_vDiagnosticChannels);

    CEasyXMLNode serial = element.SyncChild(L"vuz:SerialPorts", NS, bSave);
    SyncAttribute(serial, L"vuz:Quantity", bSave, m_iNumSerialPorts);
    SyncAttribute(serial, L"vuz:DefaultBaudRate", bSave, m_iSerialPortsDefaultBaudRate);
}

// Binds settings that ToMinRemoteXML leaves out, among them the SMS command code and the
// configuration password. Put a member here if it must not appear in that form.
void CCaptureDeviceConfiguration::SyncLocalXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:SMSCommandAuthCode", bSave, m_wsSMSCommandAuthCode);
    SyncAttribute(element, L"vuz:ConfigPassword", bSave, m_wsConfigPassword);
    SyncAttribute(element, L"vuz:ProductName", bSave, m_wsProductName);
    SyncAttribute(element, L"vuz:CanDisableConsole", bSave, m_bCanDisableConsole);
    SyncAttribute(element, L"vuz:CustomizationCode", bSave, m_iCustomizationCode);

    CEasyXMLNode gps = element.SyncChild(L"vuz:GPS", NS, bSave);
    SyncAttribute(gps, L"vuz:Enable", bSave, m_bGPSEnabled);
    SyncAttribute(gps, L"vuz:Reset", bSave, m_bGPSReset);
    // Standalone and cellular settings hang below "vuz:GPS", not below the root, so gps has to be
    // obtained first. The "vuz:Enable" of this child is independent of the one on "vuz:GPS".
    CEasyXMLNode standalone = gps.SyncChild(L"vuz:Standalone", NS, bSave);
    SyncAttribute(standalone, L"vuz:Enable", bSave, m_bStandaloneGPSEnabled);
    CEasyXMLNode cellular = gps.SyncChild(L"vuz:Cellular", NS, bSave);
    SyncXMLAttributeEnum(cellular, L"vuz:Mode", NS, g_CellularLocationModes, bSave, m_eclmCellularLocationMode);

    CEasyXMLNode motion = element.SyncChild(L"vuz:MotionEstimation", NS, bSave);
    SyncAttribute(motion, L"vuz:Enable", bSave, m_bMotionEstimationEnabled);

    // The ports themselves are bound as children in SyncCommonXML; only the settings that concern
    // the inputs as a whole are bound here.
    CEasyXMLNode inputs = element.SyncChild(L"vuz:InputPorts", NS, bSave);
    SyncAttribute(inputs, L"vuz:BaseAddress", bSave, m_iInputPortsBaseAddress);
    SyncAttribute(inputs, L"vuz:ProbeTime", bSave, m_iInputProbeTime);

    CEasyXMLNode outputs = element.SyncChild(L"vuz:OutputPorts", NS, bSave);
    SyncAttribute(outputs, L"vuz:BaseAddress", bSave, m_iOutputPortsBaseAddress);
    SyncAttribute(outputs, L"vuz:ResetIndex", bSave, m_iOutputResetIndex);
    SyncAttribute(outputs, L"vuz:PowerIndex", bSave, m_iOutputPowerIndex);

    CEasyXMLNode protocols = element.SyncChild(L"vuz:PtzProtocols", NS, bSave);
    SyncAttribute(protocols, L"vuz:Index", bSave, m_iPtzProtocolIndex);
    SSyncValue text;
    SyncVector(L"vuz:Protocol", NS, protocols, bSave, m_vwsPtzProtocolNames, text);
}

// ---- queries ----

namespace
{
// Bounds-checked access behind the indexed getters. With three items, indexes 0 to 2 give a
// pointer while -1 and 3 give null. The pointer refers into the vector, so it is valid only until
// the vector is changed; the callers here copy from it at once.
template <class T>
const T* At(const std::vector<T>& items, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= items.size())
        return nullptr;
    return &items[static_cast<size_t>(index)];
}

// Shared by the five control getters, which differ just in the list they pass. The outputs are
// assigned after the lookup has succeeded, so a false result leaves them unchanged.
bool GetControl(const std::vector<CCDC::SBasicControl>& controls, int index, std::wstring& name, EValueType& type,
                std::wstring& defaultValue)
{
    const CCDC::SBasicControl* control = At(controls, index);
    if (!control)
        return false;
    name = control->m_wsName;
    type = control->m_evtValueType;
    defaultValue = control->m_wsDefaultValue;
    return true;
}

// Looks up twice, first the control and then the option within it, and fails if either index is
// out of range. A control without options fails for any option index, so a caller can count up
// from 0 until false returns.
bool GetControlOption(const std::vector<CCDC::SBasicControl>& controls, int controlIndex, int optionIndex,
                      std::wstring& option)
{
    const CCDC::SBasicControl* control = At(controls, controlIndex);
    if (!control)
        return false;
    const std::wstring* text = At(control->m_vwsOptions, optionIndex);
    if (!text)
        return false;
    option = *text;
    return true;
}
} // namespace

// An empty list means the device named no rates, and three usual ones are offered in its place.
// GetMaxAudioSampleRate must keep matching this fallback: its 44100 is the highest of the three.
void CCaptureDeviceConfiguration::GetAudioSampleRates(std::vector<int>& rates) const
{
    if (m_viAudioSampleRates.empty())
        rates = {11025, 22050, 44100};
    else
        rates = m_viAudioSampleRates;
}

// Picks the listed rate with the smallest distance. For 16000 among 11025, 22050 and 44100 the
// distances are 4975, 6050 and 28100, so the result is 11025. With no list the request is returned
// unchanged and the fallback rates are not consulted.
int CCaptureDeviceConfiguration::GetClosestAudioSampleRate(int rate) const
{
    if (m_viAudioSampleRates.empty())
        return rate;
    int best = m_viAudioSampleRates[0];
    // Widened before subtracting, because the difference of two ints can exceed an int: 2000000000
    // minus -2000000000 is 4000000000.
    long long bestDistance = std::llabs(static_cast<long long>(best) - rate);
    for (size_t i = 1; i < m_viAudioSampleRates.size(); ++i)
    {
        long long distance = std::llabs(static_cast<long long>(m_viAudioSampleRates[i]) - rate);
        // The strict comparison keeps the earlier entry on a tie: for 12000 with 8000 listed
        // before 16000, both are 4000 away and 8000 stays.
        if (distance < bestDistance)
        {
            best = m_viAudioSampleRates[i];
            bestDistance = distance;
        }
    }
    return best;
}

int CCaptureDeviceConfiguration::GetMaxAudioSampleRate() const
{
    if (m_viAudioSampleRates.empty())
        return 44100;
    int best = m_viAudioSampleRates[0];
    for (int rate : m_viAudioSampleRates)
        if (rate > best)
            best = rate;
    return best;
}

// Searches the stored list only. When it is empty the result is -1 even for a rate that
// GetAudioSampleRates offers as a fallback.
int CCaptureDeviceConfiguration::GetAudioSampleRateIndex(int rate) const
{
    for (size_t i = 0; i < m_viAudioSampleRates.size(); ++i)
        if (m_viAudioSampleRates[i] == rate)
            return static_cast<int>(i);
    return -1;
}

// Width and height must both match in this order, so 480x640 does not find 640x480. Name and frame
// rate play no part, which makes the dimensions the key of the list for AddVideoAttributes and
// FixDefaultImageSize.
int CCaptureDeviceConfiguration::GetImageSizeIndex(int width, int height) const
{
    for (size_t i = 0; i < m_vImageSizes.size(); ++i)
        if (m_vImageSizes[i].m_iWidth == width && m_vImageSizes[i].m_iHeight == height)
            return static_cast<int>(i);
    return -1;
}

bool CCaptureDeviceConfiguration::GetImageSize(int index, std::wstring& name, int& width, int& height,
                                               int& maxFrameRate) const
{
    const SImageSize* size = At(m_vImageSizes, index);
    if (!size)
        return false;
    name = size->m_wsName;
    width = size->m_iWidth;
    height = size->m_iHeight;
    maxFrameRate = size->m_iMaxVideoFrameRate;
    return true;
}

// Takes each maximum on its own, so the result need not be a listed size: 640x480 at 30 and
// 320x576 at 25 give 640x576 at 30. It suits sizing a buffer or setting a limit, not choosing a
// mode.
bool CCaptureDeviceConfiguration::GetMaxImageParameters(int& width, int& height, int& maxFrameRate) const
{
    if (m_vImageSizes.empty())
        return false;
    int w = m_vImageSizes[0].m_iWidth, h = m_vImageSizes[0].m_iHeight, f = m_vImageSizes[0].m_iMaxVideoFrameRate;
    for (const SImageSize& size : m_vImageSizes)
    {
        if (size.m_iWidth > w)
            w = size.m_iWidth;
        if (size.m_iHeight > h)
            h = size.m_iHeight;
        if (size.m_iMaxVideoFrameRate > f)
            f = size.m_iMaxVideoFrameRate;
    }
    // A rotated frame swaps its sides, so both limits become the longer one: 640x576 turns into
    // 640x640, which holds a frame either way round.
    if (m_evfrsVideoRotation == EVFRS_YES)
        w = h = (w > h ? w : h);
    width = w;
    height = h;
    maxFrameRate = f;
    return true;
}

// The counterpart for minima, again per dimension: 640x480 and 320x576 give 320x480, which is not
// in the list. Rotation is not considered here.
bool CCaptureDeviceConfiguration::GetMinImageParameters(int& width, int& height) const
{
    if (m_vImageSizes.empty())
        return false;
    int w = m_vImageSizes[0].m_iWidth, h = m_vImageSizes[0].m_iHeight;
    for (const SImageSize& size : m_vImageSizes)
    {
        if (size.m_iWidth < w)
            w = size.m_iWidth;
        if (size.m_iHeight < h)
            h = size.m_iHeight;
    }
    width = w;
    height = h;
    return true;
}

// Makes the default one of the listed sizes, falling back to the first. The match is by
// dimensions, so a default that fits keeps its own name and frame rate even if the list entry has
// others. Without any sizes the default is left as it is.
void CCaptureDeviceConfiguration::FixDefaultImageSize()
{
    if (m_vImageSizes.empty())
        return;
    if (GetImageSizeIndex(m_isDefaultImageSize.m_iWidth, m_isDefaultImageSize.m_iHeight) >= 0)
        return;
    m_isDefaultImageSize = m_vImageSizes[0];
}

// Adds a size, or raises the frame rate of the entry with the same dimensions. An existing entry
// keeps its name, and a lower or equal rate changes nothing. The flag is set to true on a change
// but never back to false, so the caller initialises it and can collect the outcome of several
// calls in it.
void CCaptureDeviceConfiguration::AddVideoAttributes(const wchar_t* name, int width, int height, int maxFrameRate,
                                                     bool& changed)
{
    int index = GetImageSizeIndex(width, height);
    if (index >= 0)
    {
        SImageSize& size = m_vImageSizes[static_cast<size_t>(index)];
        if (maxFrameRate > size.m_iMaxVideoFrameRate)
        {
            size.m_iMaxVideoFrameRate = maxFrameRate;
            changed = true;
        }
        return;
    }
    // Without a usable name the dimensions supply one: 640 and 480 give "640x480".
    std::wstring sizeName;
    if (name && *name)
        sizeName = name;
    else
        sizeName = std::to_wstring(width) + L"x" + std::to_wstring(height);
    m_vImageSizes.push_back(SImageSize(sizeName.c_str(), width, height, maxFrameRate));
    changed = true;
}

// Returns EMC_UNDEFINED for an index outside the list, so a caller can step through the codecs
// without asking for their number.
EMediaCodec CCaptureDeviceConfiguration::GetVideoCodec(int index) const
{
    const EMediaCodec* codec = At(m_vemcVideoCodecs, index);
    return codec ? *codec : EMC_UNDEFINED;
}

// Keeps the list free of duplicates and in order of arrival. As in AddVideoAttributes, the flag is
// only ever raised, so a codec already listed leaves an earlier true in place.
void CCaptureDeviceConfiguration::AddCodec(std::vector<EMediaCodec>& codecs, EMediaCodec codec, bool& changed)
{
    for (EMediaCodec listed : codecs)
        if (listed == codec)
            return;
    codecs.push_back(codec);
    changed = true;
}

bool CCaptureDeviceConfiguration::GetDefaultInputPortValue(int index, int& value) const
{
    const SInPortProperties* port = At(m_vInputPorts, index);
    if (!port)
        return false;
    value = port->m_iDefaultValue;
    return true;
}

// True says that the port exists, not that it has a channel: a port never given one yields -1,
// which the caller has to check before using it as an index. The audio variant below behaves the
// same way.
bool CCaptureDeviceConfiguration::GetDefaultInputPortVideoChannelIndex(int index, int& channel) const
{
    const SInPortProperties* port = At(m_vInputPorts, index);
    if (!port)
        return false;
    channel = port->m_iDefaultVideoChannel;
    return true;
}

bool CCaptureDeviceConfiguration::GetDefaultInputPortAudioChannelIndex(int index, int& channel) const
{
    const SInPortProperties* port = At(m_vInputPorts, index);
    if (!port)
        return false;
    channel = port->m_iDefaultAudioChannel;
    return true;
}

bool CCaptureDeviceConfiguration::GetDefaultOutputPortValue(int index, int& value) const
{
    const SOutPortProperties* port = At(m_vOutputPorts, index);
    if (!port)
        return false;
    value = port->m_iDefaultValue;
    return true;
}

// A port whose pulse time was not set yields true and 0, whereas a missing port yields false.
bool CCaptureDeviceConfiguration::GetOutputPortPulseTime(int index, int& milliseconds) const
{
    const SOutPortProperties* port = At(m_vOutputPorts, index);
    if (!port)
        return false;
    milliseconds = port->m_iPulseTimeMS;
    return true;
}

// Returns the position in m_vPtzEngines, not the engine's m_iDeviceID. The first engine wins if
// several name the same channel. Asking for -1 would find an engine whose channel was never set,
// so pass a real channel number.
int CCaptureDeviceConfiguration::FindCameraControlForVideoChannel(int videoChannel) const
{
    for (size_t i = 0; i < m_vPtzEngines.size(); ++i)
        if (m_vPtzEngines[i].m_iVideoChannel == videoChannel)
            return static_cast<int>(i);
    return -1;
}

// This and the four getters after it expose one control list each through GetControl. An index is
// meaningful only within its own list.
bool CCaptureDeviceConfiguration::GetAudioChannelControl(int index, std::wstring& name, EValueType& type,
                                                         std::wstring& defaultValue) const
{
    return GetControl(m_vAudioChannelControls, index, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetAudioOutChannelControl(int index, std::wstring& name, EValueType& type,
                                                            std::wstring& defaultValue) const
{
    return GetControl(m_vAudioOutChannelControls, index, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetVideoChannelControl(int index, std::wstring& name, EValueType& type,
                                                         std::wstring& defaultValue) const
{
    return GetControl(m_vVideoChannelControls, index, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetVideoEncoderControl(int index, std::wstring& name, EValueType& type,
                                                         std::wstring& defaultValue) const
{
    return GetControl(m_vVideoEncoderControls, index, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetDeviceControl(int index, std::wstring& name, EValueType& type,
                                                   std::wstring& defaultValue) const
{
    return GetControl(m_vDeviceControls, index, name, type, defaultValue);
}

// The option getters take the same control index as the matching control getter, plus the position
// of the option within that control.
bool CCaptureDeviceConfiguration::GetAudioChannelControlOption(int controlIndex, int optionIndex,
                                                               std::wstring& option) const
{
    return GetControlOption(m_vAudioChannelControls, controlIndex, optionIndex, option);
}

bool CCaptureDeviceConfiguration::GetAudioOutChannelControlOption(int controlIndex, int optionIndex,
                                                                  std::wstring& option) const
{
    return GetControlOption(m_vAudioOutChannelControls, controlIndex, optionIndex, option);
}

bool CCaptureDeviceConfiguration::GetVideoChannelControlOption(int controlIndex, int optionIndex,
                                                               std::wstring& option) const
{
    return GetControlOption(m_vVideoChannelControls, controlIndex, optionIndex, option);
}

bool CCaptureDeviceConfiguration::GetVideoEncoderControlOption(int controlIndex, int optionIndex,
                                                               std::wstring& option) const
{
    return GetControlOption(m_vVideoEncoderControls, controlIndex, optionIndex, option);
}

bool CCaptureDeviceConfiguration::GetDeviceControlOption(int controlIndex, int optionIndex, std::wstring& option) const
{
    return GetControlOption(m_vDeviceControls, controlIndex, optionIndex, option);
}

bool CCaptureDeviceConfiguration::GetWebInterfaceName(int index, std::wstring& name) const
{
    const SWebInterfaceProperties* web = At(m_vWebInterfaces, index);
    if (!web)
        return false;
    name = web->m_wsName;
    return true;
}

// Compares the exact text, including case, and returns the first match. The result can be passed
// to GetWebInterfaceRequiredAccessLevel, once -1 has been ruled out.
int CCaptureDeviceConfiguration::GetWebInterfaceIndexByName(const std::wstring& name) const
{
    for (size_t i = 0; i < m_vWebInterfaces.size(); ++i)
        if (m_vWebInterfaces[i].m_wsName == name)
            return static_cast<int>(i);
    return -1;
}

// On false the level still holds what the caller put there, so the return value must be checked
// before any access decision is based on it.
bool CCaptureDeviceConfiguration::GetWebInterfaceRequiredAccessLevel(int index, EDeviceAccessLevel& level) const
{
    const SWebInterfaceProperties* web = At(m_vWebInterfaces, index);
    if (!web)
        return false;
    level = web->m_edalRequiredAccessLevel;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticInformationTypeName(int index, std::wstring& name) const
{
    const std::wstring* text = At(m_vwsDiagnosticTypeNames, index);
    if (!text)
        return false;
    name = *text;
    return true;
}

// The five channel getters read different fields of the same list, so one index describes one
// channel across all of them. It does not apply to the type names of
// GetDiagnosticInformationTypeName.
bool CCaptureDeviceConfiguration::GetDiagnosticChannelName(int index, std::wstring& name) const
{
    const SDiagnosticChannelProperties* channel = At(m_vDiagnosticChannels, index);
    if (!channel)
        return false;
    name = channel->m_wsName;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticChannelValueType(int index, EDiagnosticValueType& type) const
{
    const SDiagnosticChannelProperties* channel = At(m_vDiagnosticChannels, index);
    if (!channel)
        return false;
    type = channel->m_edvtValueType;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticChannelValueEncoding(int index, EDiagnosticValueEncoding& encoding) const
{
    const SDiagnosticChannelProperties* channel = At(m_vDiagnosticChannels, index);
    if (!channel)
        return false;
    encoding = channel->m_edveValueEncoding;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticChannelValuesPerSample(int index, int& valuesPerSample) const
{
    const SDiagnosticChannelProperties* channel = At(m_vDiagnosticChannels, index);
    if (!channel)
        return false;
    valuesPerSample = channel->m_iValuesPerSample;
    return true;
}

// Gives 0 for a channel whose rate was never set, so check before dividing by it.
bool CCaptureDeviceConfiguration::GetDiagnosticChannelSampleRate(int index, int& sampleRate) const
{
    const SDiagnosticChannelProperties* channel = At(m_vDiagnosticChannels, index);
    if (!channel)
        return false;
    sampleRate = channel->m_iSampleRate;
    return true;
}

bool CCaptureDeviceConfiguration::ClearPasswords()
{
    // Taken before the clearing, since afterwards both texts are empty and the answer would always
    // be false. The result tells the caller whether this call changed anything; a second call in a
    // row returns false.
    bool held = !m_wsPassword.empty() || !m_wsSMSCommandAuthCode.empty();
    m_wsPassword.clear();
    m_wsSMSCommandAuthCode.clear();
    return held;
}
