#pragma once

// A compact entry per device (XML message type 12, element "vuz:DevicesSummary"): identifier
// and name, the enabled video and audio channels with their streaming and signal state, the
// input and output ports with their values, and the battery state. The server answers the
// devices summary query with it; it reads summaries only to serve the message interface.
// A plain value: built, written and dropped by the thread that serves one request.

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

struct SDevicesSummaryMessage : public IXMLAble
{
    // One enabled channel; the index is its position among all channels of its kind.
    struct SMediaChannelSummary
    {
        SMediaChannelSummary();

        int m_iIndex;
        std::wstring m_wsName;
        bool m_bStreaming;
        EVideoDetectionState m_evdsSignalState; // always "Unknown" for audio
    };

    struct SInputPortSummary
    {
        SInputPortSummary();

        // "vuz:Index", "vuz:Name", "vuz:Value", "vuz:DefaultValue".
        void SyncXML(CEasyXMLNode& element, bool bSave);

        int m_iIndex;
        int m_iValue;
        int m_iDefaultValue;
        std::wstring m_wsName;
    };

    struct SOutputPortSummary
    {
        SOutputPortSummary();

        // "vuz:Index", "vuz:Name", "vuz:Value".
        void SyncXML(CEasyXMLNode& element, bool bSave);

        int m_iIndex;
        int m_iValue;
        std::wstring m_wsName;
    };

    struct SSingleDeviceSummary
    {
        SSingleDeviceSummary();

        void Reset();

        int m_iDeviceID;
        std::wstring m_wsName;
        std::vector<SMediaChannelSummary> m_vVideoChannels;
        std::vector<SMediaChannelSummary> m_vAudioChannels;
        std::vector<SInputPortSummary> m_vInputPorts;
        std::vector<SOutputPortSummary> m_vOutputPorts;
        double m_dPartialPower; // negative: not known
        EBatteryChargingState m_ebcsChargingState;
    };

    SDevicesSummaryMessage();
    SDevicesSummaryMessage(const SDevicesSummaryMessage&) = default;
    SDevicesSummaryMessage& operator=(const SDevicesSummaryMessage&) = default;
    virtual ~SDevicesSummaryMessage();

    // Empties the list.
    void Reset();

    // IXMLAble.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& root) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;
    // "vuz:CaptureDevices" under root, one "vuz:CaptureDevice" per entry.
    void SyncXML(CEasyXMLNode& root, bool bSave);

    std::vector<SSingleDeviceSummary> m_vDevices; // in the order added
};
