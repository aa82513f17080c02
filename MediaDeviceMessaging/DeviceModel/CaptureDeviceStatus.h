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
#include "Wire/MediaRecorderStatus.h"
#include "Wire/MessagingEnumerations.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatusExtension;
class CEasyXMLNode;
class IXMLLogger;
struct SAudioChannelAttributes;
struct SDevicesSummaryMessage;
struct SVideoChannelAttributes;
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

        // Name, current bitrate, codec, sample rate, channels and sample size; not the index.
        void ToChannelAttributes(SAudioChannelAttributes& attributes) const;
        // Bitrate, codec, sample rate, channels and sample size (not the name); changed is
        // set to true when any of them differed.
        void FromChannelAttributes(const SAudioChannelAttributes& attributes, bool& changed);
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

    // The smallest and largest maximum packet size an event may set: a useful payload that
    // still fits one UDP datagram with the packet header.
    static const int MIN_MAX_PACKET_SIZE = 64;
    static const int MAX_MAX_PACKET_SIZE = 65000;

    // One device event. A packet size or an attached audio channel out of range is ignored
    // with a Warning record to logger (when given).
    void ApplyEvent(const SCaptureDeviceEvent& event, IXMLLogger* logger = nullptr);
    // Control value and rate changes; true when the record changed.
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    // Video encoder status packets; true when the record changed.
    bool ApplyBinaryPacket(const SBinaryPacketFields& packet);

    // ---- queries ----
    // An index is a position in its list from 0; a destination is 0 (broadcast) or 1
    // (recording). Out of range, a query gives the fixed answer of its comment (false, 0, -1
    // or the given fallback) and leaves its out-arguments alone; a setter changes nothing and
    // returns false. A changed flag is only ever set to true.

    bool IsVideoChannelEnabled(int index) const;
    bool IsAudioChannelEnabled(int index) const;
    bool IsAudioOutChannelEnabled(int index) const;
    bool IsSerialPortEnabled(int index) const;
    bool IsVideoChannelStreaming(int index) const;
    bool IsAudioChannelStreaming(int index) const;
    bool IsAudioOutChannelStreaming(int index) const;
    bool IsSerialPortOpen(int index) const;
    bool AreVideoChannelAttributesVariable(int index) const;
    bool AreAudioChannelAttributesVariable(int index) const;
    EMediaCodec GetVideoCodec(int index) const; // 0
    EMediaCodec GetAudioCodec(int index) const; // 0
    EVideoDetectionState GetVideoSignalState(int index) const; // 0
    int GetVideoAttachedAudioChannelIndex(int index) const;    // -1
    bool IsSingleVideoChannelEncoder(int index) const;         // true
    bool IsInterlacedChannel(int index, bool fallback) const;  // fallback
    bool IsDisplayingFrameText(int index) const;
    // Display frame text and write location both set.
    bool IsWritingLocationText(int index) const;
    bool IsDetectingVisualMotion(int index) const;
    bool IsVisualMotionDetected(int index) const;
    bool IsAutoFrameSyncEnabled(int index) const;
    int GetAudioBitrate(int index) const; // 0 for these numbers
    int GetAudioOutBitrate(int index) const;
    int GetAudioRequestedBitrate(int index) const;
    int GetAudioChannelSampleRate(int index) const;
    int GetAudioOutChannelSampleRate(int index) const;
    int GetAudioChannelEncodedSampleRate(int index) const;
    int GetNumberOfAudioSubChannels(int index) const;
    int GetNumberOfAudioOutSubChannels(int index) const;
    bool IsAudioChannelNoiseFilterEnabled(int index) const;
    bool IsAudioOutChannelNoiseFilterEnabled(int index) const;
    bool IsAudioChannelParallelIOEnabled(int index) const;
    bool IsAudioOutChannelParallelIOEnabled(int index) const;
    int GetSerialPortBaudRate(int index) const;
    int GetNumVideoChannelControls(int index) const;
    int GetNumAudioChannelControls(int index) const;
    int GetNumAudioOutChannelControls(int index) const;

    // The destination's own encoder, also for a channel with a single encoder; 0.
    int GetVideoBitrate(int index, int destination) const;
    int GetVideoRequestedBitrate(int index, int destination) const;
    int GetVideoFrameRate(int index, int destination) const;
    int GetVideoRequestedFrameRate(int index, int destination) const;
    int GetVideoMaxFrameRate(int index, int destination) const;
    bool GetVideoImageSize(int index, int destination, int& width, int& height) const;
    bool GetVideoEncoderControlValue(int index, int destination, int control, std::wstring& value) const;

    bool GetVideoChannelName(int index, std::wstring& name) const;
    bool GetAudioChannelName(int index, std::wstring& name) const;
    bool GetAudioOutChannelName(int index, std::wstring& name) const;
    bool GetSerialPortName(int index, std::wstring& name) const;
    bool GetVideoChannelControlValue(int index, int control, std::wstring& value) const;
    bool GetAudioChannelControlValue(int index, int control, std::wstring& value) const;
    bool GetAudioOutChannelControlValue(int index, int control, std::wstring& value) const;
    bool GetGeneralControlValue(int control, std::wstring& value) const;
    // The codec's table name; empty for a value without a row.
    bool GetVideoCodecName(int index, std::wstring& name) const;
    bool GetAudioCodecName(int index, std::wstring& name) const;
    bool GetInputPortStatus(int index, int& value, std::wstring& name) const;
    bool GetOutputPortStatus(int index, int& value, std::wstring& name) const;
    bool GetPhoneTextEntry(int index, std::wstring& name, std::wstring& phoneNumber, bool& sendImage) const;
    bool GetCameraEngineName(int engine, std::wstring& name) const;
    // Out of range: false and an empty name.
    bool GetCameraLocationName(int engine, int location, std::wstring& name) const;
    bool GetCameraPresetEntry(int engine, int preset, int& number, std::wstring& name) const;
    bool GetCameraDefaultLocationSetting(int engine, int& index, int& time) const;

    int GetNumCameraLocationsForEngine(int engine) const; // 0
    // Exact, case-sensitive names; -1 when the engine is out of range or nothing matches.
    int GetCameraLocationIndexByName(int engine, const std::wstring& name) const;
    int GetCameraPresetEntryByName(int engine, const std::wstring& name) const;
    int GetCameraPresetEntryByValue(int engine, int number) const;

    bool IsDetectingVisualMotion() const; // any video channel
    int GetNumChannelsInMotionDetectionMode() const;
    int GetNumberOfStreamingVideoChannels() const;
    int GetNumberOfStreamingAudioChannels() const; // audio-out not counted
    // Frames per second of the streaming video channels: the broadcast encoder's rate, plus the
    // recording encoder's where the channel has two encoders.
    int GetVideoFramesCycle() const;
    // Audio frames of 1024 samples per second over the streaming audio channels.
    int GetAudioFramesCycle() const;
    bool IsImageSMSCompositionRequired() const; // a target phone wants images
    // Video, audio, audio-out and serial channels by their enabled flag; ECG, diagnostic and
    // temperature streams always; other types never.
    bool IsChannelEnabled(ESourceChannelType type, int index) const;

    bool EnableVideoChannel(int index, bool enable, bool& changed);
    bool EnableAudioChannel(int index, bool enable, bool& changed);
    bool SetVideoCodec(int index, EMediaCodec codec, bool& changed);
    bool SetAudioCodec(int index, EMediaCodec codec, bool& changed);
    // Current and requested bitrate both; changed compares with the requested one.
    bool SetVideoBitrate(int index, int destination, int value, bool& changed);
    // Current and requested frame rate both; changed compares with the requested one.
    void SetVideoFrameRate(int index, int destination, int value, bool& changed);
    bool SetVideoImageSize(int index, int destination, int width, int height, bool& changed);
    // The audio channel at the attributes' index takes them (FromChannelAttributes).
    bool SetAudioChannelAttributes(const SAudioChannelAttributes& attributes, bool& changed);

    bool GetAudioChannelAttributes(int index, SAudioChannelAttributes& attributes) const;
    bool GetAudioOutChannelAttributes(int index, SAudioChannelAttributes& attributes) const;
    // From the destination's encoder, or the broadcast one when the channel has a single
    // encoder; the rotation is left as it was.
    bool GetVideoChannelAttributes(int index, int destination, SVideoChannelAttributes& attributes) const;

    // Appends the device's entry: identifier, name, enabled video and audio channels, the
    // input ports the configuration declares, the output ports and the battery state.
    void AddDeviceSummary(const CCaptureDeviceConfiguration& configuration,
                          const CCaptureDeviceStatusExtension& extension, SDevicesSummaryMessage& summary) const;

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
