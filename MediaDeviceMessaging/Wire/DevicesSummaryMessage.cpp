/*
 * Moves a list of device summaries to and from XML with one set of routines for both directions:
 * bSave true writes the members into the tree, false fills them from it. ToXML creates the root
 * element and FromXML is handed it; both end in SyncXML, which passes the devices to a binder,
 * which in turn passes channels to a second binder and leaves ports to their own SyncXML. As
 * reading and writing share the same calls, a changed element name changes both at once.
 */
#include "Wire/DevicesSummaryMessage.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"

typedef SDevicesSummaryMessage SDSM;

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

// One binder serves video and audio channels, since they share the record type and differ only in
// the element names given by the caller.
struct SSyncMediaChannel
{
    void operator()(CEasyXMLNode& element, bool bSave, SDSM::SMediaChannelSummary& channel) const
    {
        SyncChildValue(element, L"vuz:Index", bSave, channel.m_iIndex);
        SyncChildValue(element, L"vuz:Name", bSave, channel.m_wsName);
        SyncChildValue(element, L"vuz:Streaming", bSave, channel.m_bStreaming);
        // An unknown state is left out when writing, so audio channels, which stay at
        // EVDS_UNKNOWN, carry no such attribute; when reading, the attribute is looked for in any
        // case.
        if (!bSave || channel.m_evdsSignalState != EVDS_UNKNOWN)
            SyncXMLAttributeEnum(element, L"vuz:SignalState", NS, g_VideoDetectionStates, bSave,
                                 channel.m_evdsSignalState);
    }
};

struct SSyncSingleDeviceSummary
{
    void operator()(CEasyXMLNode& element, bool bSave, SDSM::SSingleDeviceSummary& device) const
    {
        SyncXMLAttributeValue(element, L"vuz:DeviceID", NS, bSave, device.m_iDeviceID);
        SyncChildValue(element, L"vuz:Name", bSave, device.m_wsName);

        SSyncMediaChannel channel;
        CEasyXMLNode video = element.SyncChild(L"vuz:VideoChannels", NS, bSave);
        SyncVector(L"vuz:VideoChannel", NS, video, bSave, device.m_vVideoChannels, channel);
        CEasyXMLNode audio = element.SyncChild(L"vuz:AudioChannels", NS, bSave);
        SyncVector(L"vuz:AudioChannel", NS, audio, bSave, device.m_vAudioChannels, channel);

        CEasyXMLNode inputs = element.SyncChild(L"vuz:InputPorts", NS, bSave);
        // No binder is passed for ports, because the port records bring their own SyncXML.
        SyncVector(L"vuz:InputPort", NS, inputs, bSave, device.m_vInputPorts);
        CEasyXMLNode outputs = element.SyncChild(L"vuz:OutputPorts", NS, bSave);
        SyncVector(L"vuz:OutputPort", NS, outputs, bSave, device.m_vOutputPorts);

        // The battery attributes are written only when known.
        CEasyXMLNode battery = element.SyncChild(L"vuz:Battery", NS, bSave);
        // Zero is a known level and is written: 0.0 passes the test, while the -1.0 set by Reset
        // does not.
        if (!bSave || device.m_dPartialPower >= 0)
            SyncXMLAttributeValue(battery, L"vuz:PartialPower", NS, bSave, device.m_dPartialPower);
        if (!bSave || device.m_ebcsChargingState != EBCS_UNKNOWN)
            SyncXMLAttributeEnum(battery, L"vuz:ChargingState", NS, g_BatteryChargingStates, bSave,
                                 device.m_ebcsChargingState);
    }
};
} // namespace

SDSM::SMediaChannelSummary::SMediaChannelSummary() : m_iIndex(0), m_bStreaming(false), m_evdsSignalState(EVDS_UNKNOWN)
{
}

// Here -1 marks an index or value not filled in yet, whereas a channel's index starts at 0.
SDSM::SInputPortSummary::SInputPortSummary() : m_iIndex(-1), m_iValue(-1), m_iDefaultValue(-1) {}

void SDSM::SInputPortSummary::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncChildValue(element, L"vuz:Index", bSave, m_iIndex);
    SyncChildValue(element, L"vuz:Name", bSave, m_wsName);
    SyncChildValue(element, L"vuz:Value", bSave, m_iValue);
    SyncChildValue(element, L"vuz:DefaultValue", bSave, m_iDefaultValue);
}

SDSM::SOutputPortSummary::SOutputPortSummary() : m_iIndex(-1), m_iValue(-1) {}

void SDSM::SOutputPortSummary::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncChildValue(element, L"vuz:Index", bSave, m_iIndex);
    SyncChildValue(element, L"vuz:Name", bSave, m_wsName);
    SyncChildValue(element, L"vuz:Value", bSave, m_iValue);
}

SDSM::SSingleDeviceSummary::SSingleDeviceSummary()
{
    Reset();
}

// Also does the constructor's work, so a plain member added to the record must get its start value
// here.
void SDSM::SSingleDeviceSummary::Reset()
{
    m_iDeviceID = 0;
    m_wsName.clear();
    m_vVideoChannels.clear();
    m_vAudioChannels.clear();
    m_vInputPorts.clear();
    m_vOutputPorts.clear();
    m_dPartialPower = -1.0;
    m_ebcsChargingState = EBCS_UNKNOWN;
}

SDevicesSummaryMessage::SDevicesSummaryMessage()
{
    Reset();
}

SDevicesSummaryMessage::~SDevicesSummaryMessage() = default;

void SDevicesSummaryMessage::Reset()
{
    m_vDevices.clear();
}

void SDevicesSummaryMessage::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode root = parent.AppendChild(L"vuz:DevicesSummary", NS);
    SyncXML(root, true);
}

void SDevicesSummaryMessage::FromXML(CEasyXMLNode& root)
{
    SyncXML(root, false);
}

// The caller must go by the returned 0, as the pointer is not touched.
int SDevicesSummaryMessage::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int SDevicesSummaryMessage::GetXMLMessageType()
{
    return 12;
}

void SDevicesSummaryMessage::SyncXML(CEasyXMLNode& root, bool bSave)
{
    CEasyXMLNode devices = root.SyncChild(L"vuz:CaptureDevices", NS, bSave);
    SSyncSingleDeviceSummary device;
    SyncVector(L"vuz:CaptureDevice", NS, devices, bSave, m_vDevices, device);
}
