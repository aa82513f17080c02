#pragma once

// The live state of one capture device (XML message type 4, element "vuz:CaptureDeviceStatus"):
// its name and identifier, the state of each video, audio, audio-out and serial-port channel,
// its input and output ports, PTZ engines, phone text settings, connection, modem, recording
// state and a few device-wide flags.
//
// A device sends its whole status as this message; reading it overwrites the scalars the
// message states, replaces every list wholesale and leaves the scalars it omits. Between such
// messages events, monitor messages and encoder status packets keep the record current.
//
// A plain value with public fields: copied whole (deep) whenever another part needs a
// snapshot. It has no lock; its holder serialises every read, update and copy.

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "Recording/MediaRecorderConfiguration.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;
class IXMLLogger;
struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SMonitorMessage;

class CCaptureDeviceStatus : public IXMLAble
{
public:
    // What every channel has.
    struct SMediaChannelStatus
    {
        SMediaChannelStatus();

        bool m_bEnabled;
        bool m_bStreaming; // open
        bool m_bAttributesVariable;
        std::wstring m_wsName;
        EMediaCodec m_emcCodec;
        std::vector<std::wstring> m_vwsControlValues; // one text per control, by control index
    };

    struct SAudioChannelStatus : public SMediaChannelStatus
    {
        SAudioChannelStatus();

        int m_iSampleRate;
        int m_iRequestedSampleRate;
        int m_iEncodedSampleRate;
        int m_iNumChannels;
        int m_iBitrate;
        int m_iRequestedBitrate;
        int m_iChannelSampleSize;
        bool m_bFilterNoise;
        bool m_bParallelInOut;
    };

    struct SVideoChannelStatus : public SMediaChannelStatus
    {
        // The settings of one encoder: the current values are what the device uses, the
        // requested ones what was last asked of it.
        struct SVideoEncoderParams
        {
            SVideoEncoderParams();

            // "vuz:ImageSize" (attributes "vuz:Width", "vuz:Height"), "vuz:Bitrate",
            // "vuz:RequestedBitrate", "vuz:FrameRate", "vuz:RequestedFramerate",
            // "vuz:MaxVideoFrameRate", and "vuz:EncoderControls" when there are control values.
            void SyncXML(CEasyXMLNode& element, bool bSave);

            int m_iWidth;
            int m_iHeight;
            int m_iFrameRate;
            int m_iRequestedFrameRate;
            int m_iBitrate;
            int m_iRequestedBitrate;
            int m_iMaxFrameRate;
            std::vector<std::wstring> m_vwsControlValues;
        };

        SVideoChannelStatus();

        // By EMediaStreamDestination: broadcast, recording. With a single encoder the
        // broadcast encoder serves both.
        SVideoEncoderParams m_Encoders[NUM_EMSD_MEDIA_STREAM_DESTINATIONS];
        int m_iAttachedAudioChannel; // -1: none
        bool m_bDeinterlace;
        bool m_bDisplayFrameText;
        bool m_bWriteLocation;
        bool m_bDetectMotion;
        bool m_bMotionDetected;
        bool m_bSyncFrames;
        bool m_bUseSingleEncoder;
        EVideoDetectionState m_evdsSignalState;
    };

    struct SSerialPortStatus : public SMediaChannelStatus
    {
        SSerialPortStatus();

        // The common channel part, then "vuz:BaudRate".
        void SyncXML(CEasyXMLNode& element, bool bSave);

        int m_iBaudRate;
    };

    // An output port.
    struct SPortProperties
    {
        SPortProperties();

        int m_iValue;
        std::wstring m_wsName;
    };

    struct SRecordingAction
    {
        SRecordingAction();

        int m_iVideoChannel; // -1: none
        int m_iAudioChannel; // -1: none
        int m_iNumberOfSeconds;
    };

    // An input port and what its alarm records.
    struct SInPortProperties : public SPortProperties
    {
        std::vector<SRecordingAction> m_vRecordingActions;
    };

    struct SPtzPresetEntry
    {
        SPtzPresetEntry();

        // Attributes "vuz:Number" and "vuz:Name".
        void SyncXML(CEasyXMLNode& element, bool bSave);

        int m_iNumber;
        std::wstring m_wsName;
    };

    struct SPtzEngineProperties
    {
        SPtzEngineProperties();

        std::wstring m_wsName;
        std::vector<std::wstring> m_vwsLocationNames;
        std::vector<SPtzPresetEntry> m_vPresets;
        int m_iDefaultLocationIndex; // -1: none
        int m_iDefaultLocationTime;
    };

    // A phone that receives text messages.
    struct STargetPhoneEntry
    {
        STargetPhoneEntry();

        std::wstring m_wsName;
        std::wstring m_wsPhoneNumber;
        bool m_bSendImage;
    };

    CCaptureDeviceStatus();
    CCaptureDeviceStatus(const CCaptureDeviceStatus&) = default;
    CCaptureDeviceStatus& operator=(const CCaptureDeviceStatus&) = default;
    virtual ~CCaptureDeviceStatus();

    // Empties every list and restores every default.
    void Reset();

    // IXMLAble. ToXML writes the full form.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // The identity, ports, modem, restart period and sleep flag alone, in their own element.
    void ToMinConfigXML(CEasyXMLNode& parent);

    // The full form, both ways; begins with SyncMinConfigXML.
    void SyncXML(CEasyXMLNode& element, bool bSave);
    void SyncMinConfigXML(CEasyXMLNode& element, bool bSave);

    // ---- updates between two status messages ----
    // None checks the report's device identifier: the caller has chosen the record. A report
    // that does not fit the record (an index out of range, an unknown type or name) is
    // dropped and the record stays as it was.

    // The smallest and largest maximum packet size an event may set.
    static const int MIN_MAX_PACKET_SIZE = 300;
    static const int MAX_MAX_PACKET_SIZE = 1300;

    // One device event. A packet size or an attached audio channel out of range is ignored
    // with a Warning record to logger (when given).
    void ApplyEvent(const SCaptureDeviceEvent& event, IXMLLogger* logger = nullptr);
    // Control value and rate changes; true when the record changed.
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    // Video encoder status packets; true when the record changed.
    bool ApplyBinaryPacket(const SBinaryPacketFields& packet);

    int m_iDeviceID;
    std::wstring m_wsDeviceName;
    std::vector<std::wstring> m_vwsControlValues; // general controls
    std::vector<SVideoChannelStatus> m_vVideoChannels;
    std::vector<SAudioChannelStatus> m_vAudioChannels;
    std::vector<SAudioChannelStatus> m_vAudioOutChannels;
    std::vector<SSerialPortStatus> m_vSerialPorts;
    SMediaRecorderStatus m_mrsRecordingStatus;
    std::vector<SInPortProperties> m_vInputPorts;
    std::vector<SPortProperties> m_vOutputPorts;
    std::vector<SPtzEngineProperties> m_vPtzEngines;
    std::vector<STargetPhoneEntry> m_vTargetPhones;
    std::wstring m_wsPhoneText;
    std::wstring m_wsConnectionTechnology;
    std::wstring m_wsConnectionProviderName;
    std::wstring m_wsModemIMEI;
    int m_iMaxPacketSize;
    int m_iDefaultVideoChannel;
    int m_iDefaultAudioChannel; // set by events only; not in XML
    int m_iRestartPeriod;
    bool m_bGPSActive;
    bool m_bHasRecordableStorage;
    bool m_bPhoneTextSendingPossible;
    bool m_bPhoneTextSendingEnabled;
    bool m_bCanSleep;
    bool m_bPortWakeup;
};

// A text in compact binary form: a 16-bit little-endian character count, then each character
// as a 16-bit little-endian unit (the low 16 bits of the wide character).

// Writes the form into out, which must hold 2 + 2 x length bytes; returns that number. A text
// longer than 65,535 characters does not fit the count: 0 (false), nothing written.
int StringToBinary(const std::wstring& text, void* out);
// Reads the form back from length bytes; returns the bytes consumed (2 + 2 x count), or -1,
// with text unchanged, when the bytes are fewer than 2 or than the count needs.
int StringFromBinary(const void* data, int length, std::wstring& text);
