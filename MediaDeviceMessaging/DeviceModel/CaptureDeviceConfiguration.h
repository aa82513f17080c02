#pragma once

// A capture device's self-description (XML message type 3, element "vuz:CaptureDeviceConfig"):
// what it is (model, software, identifiers, password), what it can do (channel counts, image
// sizes, sample rates, codecs, limits and defaults, controls, web interfaces, diagnostic
// channels, serial ports) and how it is set up between it and this server (GPS, motion
// estimation, port addressing, PTZ protocols).
//
// The fields fall into three parts, each bound by its own routine on the one element:
//   Common: identity, password, channel counts, PTZ engines, ports, diagnostic type names;
//   Const:  fixed capabilities;
//   Local:  settings kept between the device and this server.
// The full form (the cache file) carries all three, the remote form (sent to monitors) Common
// and Const without the password, the local form Common and Local. One reading routine takes
// any form: the parts an element does not carry keep their scalar fields, and each list whose
// container is absent becomes empty.
//
// A plain value: copied member by member; whoever holds a copy serialises access to it.

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

class CCaptureDeviceConfiguration : public IXMLAble
{
public:
    struct SImageSize
    {
        SImageSize();
        SImageSize(const wchar_t* name, int width, int height, int maxFrameRate);

        // Attributes "vuz:Name", "vuz:Width", "vuz:Height", "vuz:MaxVideoFrameRate".
        void SyncXML(CEasyXMLNode& element, bool bSave);

        std::wstring m_wsName;
        int m_iWidth;
        int m_iHeight;
        int m_iMaxVideoFrameRate;
    };

    struct SOutPortProperties
    {
        SOutPortProperties();

        int m_iDefaultValue;
        int m_iPulseTimeMS; // 0: not a pulse output
    };

    struct SInPortProperties
    {
        SInPortProperties();

        int m_iDefaultValue;
        int m_iDefaultVideoChannel;
        int m_iDefaultAudioChannel;
    };

    struct SPtzEngineProperties
    {
        SPtzEngineProperties();

        int m_iDeviceID;
        int m_iVideoChannel;
        int m_iProtocol;
    };

    struct SBasicControl
    {
        SBasicControl();
        SBasicControl(const wchar_t* name, EValueType type, const wchar_t* defaultValue);

        void Reset();
        // Attributes "vuz:Name", "vuz:Type", "vuz:DefaultValue"; the options ("vuz:Options"
        // holding "vuz:Option" items) only for the "Options" type.
        void SyncXML(CEasyXMLNode& element, bool bSave);

        std::wstring m_wsName;
        EValueType m_evtValueType;
        std::wstring m_wsDefaultValue;
        std::vector<std::wstring> m_vwsOptions;
    };

    struct SWebInterfaceProperties
    {
        SWebInterfaceProperties();

        std::wstring m_wsName;
        EDeviceAccessLevel m_edalRequiredAccessLevel;
    };

    struct SDiagnosticChannelProperties
    {
        SDiagnosticChannelProperties();
        SDiagnosticChannelProperties(const wchar_t* name, EDiagnosticValueType type, EDiagnosticValueEncoding encoding,
                                     int valuesPerSample, int sampleRate);

        void Reset();
        // Attributes "vuz:Name", "vuz:Type", "vuz:Encoding", "vuz:NumValuesPerSample",
        // "vuz:SampleRate".
        void SyncXML(CEasyXMLNode& element, bool bSave);

        std::wstring m_wsName;
        EDiagnosticValueType m_edvtValueType;
        EDiagnosticValueEncoding m_edveValueEncoding;
        int m_iValuesPerSample;
        int m_iSampleRate;
    };

    CCaptureDeviceConfiguration();
    CCaptureDeviceConfiguration(const CCaptureDeviceConfiguration&) = default;
    CCaptureDeviceConfiguration& operator=(const CCaptureDeviceConfiguration&) = default;
    virtual ~CCaptureDeviceConfiguration();

    void Reset();

    // IXMLAble. ToXML writes the full form.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // Common, Const and Local on the same element.
    void SyncXML(CEasyXMLNode& element, bool bSave);
    void SyncCommonXML(CEasyXMLNode& element, bool bSave);
    void SyncConstXML(CEasyXMLNode& element, bool bSave);
    void SyncLocalXML(CEasyXMLNode& element, bool bSave);

    // The form sent to monitors: Common and Const, never the password.
    void ToMinRemoteXML(CEasyXMLNode& parent);
    // Common and Local.
    void ToMinConfigXML(CEasyXMLNode& parent);

    // ---- queries ----
    // An index argument that is negative or not below its list's size gives false (or the
    // stated "none" value) and leaves the out-arguments unchanged.

    // The listed rates; 11025, 22050, 44100 when the device lists none.
    void GetAudioSampleRates(std::vector<int>& rates) const;
    // The nearest listed rate (the first listed of equally near ones); rate itself when none.
    int GetClosestAudioSampleRate(int rate) const;
    // The largest listed rate; 44100 when none.
    int GetMaxAudioSampleRate() const;
    int GetAudioSampleRateIndex(int rate) const; // -1: not listed

    int GetImageSizeIndex(int width, int height) const; // -1: not listed
    bool GetImageSize(int index, std::wstring& name, int& width, int& height, int& maxFrameRate) const;
    // The largest width, height and frame rate, each on its own; with rotation "Yes" width
    // and height both become the larger of the two. False when no size is listed.
    bool GetMaxImageParameters(int& width, int& height, int& maxFrameRate) const;
    bool GetMinImageParameters(int& width, int& height) const;
    // Makes the default image size the first listed one when no listed size matches it.
    void FixDefaultImageSize();
    // Raises the frame rate of a listed size, or lists a new size (named "%dx%d" when name is
    // absent or empty); changed is only ever set to true.
    void AddVideoAttributes(const wchar_t* name, int width, int height, int maxFrameRate, bool& changed);

    EMediaCodec GetVideoCodec(int index) const; // EMC_UNDEFINED: out of range
    static void AddCodec(std::vector<EMediaCodec>& codecs, EMediaCodec codec, bool& changed);

    bool GetDefaultInputPortValue(int index, int& value) const;
    bool GetDefaultInputPortVideoChannelIndex(int index, int& channel) const;
    bool GetDefaultInputPortAudioChannelIndex(int index, int& channel) const;
    bool GetDefaultOutputPortValue(int index, int& value) const;
    bool GetOutputPortPulseTime(int index, int& milliseconds) const;
    int FindCameraControlForVideoChannel(int videoChannel) const; // -1: no PTZ engine

    bool GetAudioChannelControl(int index, std::wstring& name, EValueType& type, std::wstring& defaultValue) const;
    bool GetAudioOutChannelControl(int index, std::wstring& name, EValueType& type, std::wstring& defaultValue) const;
    bool GetVideoChannelControl(int index, std::wstring& name, EValueType& type, std::wstring& defaultValue) const;
    bool GetVideoEncoderControl(int index, std::wstring& name, EValueType& type, std::wstring& defaultValue) const;
    bool GetDeviceControl(int index, std::wstring& name, EValueType& type, std::wstring& defaultValue) const;
    bool GetAudioChannelControlOption(int controlIndex, int optionIndex, std::wstring& option) const;
    bool GetAudioOutChannelControlOption(int controlIndex, int optionIndex, std::wstring& option) const;
    bool GetVideoChannelControlOption(int controlIndex, int optionIndex, std::wstring& option) const;
    bool GetVideoEncoderControlOption(int controlIndex, int optionIndex, std::wstring& option) const;
    bool GetDeviceControlOption(int controlIndex, int optionIndex, std::wstring& option) const;

    bool GetWebInterfaceName(int index, std::wstring& name) const;
    int GetWebInterfaceIndexByName(const std::wstring& name) const; // exact match; -1: none
    bool GetWebInterfaceRequiredAccessLevel(int index, EDeviceAccessLevel& level) const;

    bool GetDiagnosticInformationTypeName(int index, std::wstring& name) const;
    bool GetDiagnosticChannelName(int index, std::wstring& name) const;
    bool GetDiagnosticChannelValueType(int index, EDiagnosticValueType& type) const;
    bool GetDiagnosticChannelValueEncoding(int index, EDiagnosticValueEncoding& encoding) const;
    bool GetDiagnosticChannelValuesPerSample(int index, int& valuesPerSample) const;
    bool GetDiagnosticChannelSampleRate(int index, int& sampleRate) const;

    // Empties the password and the SMS command code; true when either held something. The
    // configuration password stays.
    bool ClearPasswords();

    std::wstring m_wsDeviceModel;
    std::wstring m_wsSoftwareVersion;
    std::wstring m_wsPassword;
    std::wstring m_wsHardwareID;
    std::wstring m_wsSMSCommandAuthCode;
    std::wstring m_wsConfigPassword;
    std::wstring m_wsProductName;
    int m_iDeviceID;
    int m_iNumVideoChannels;
    int m_iNumAudioChannels;
    int m_iNumAudioOutChannels;
    int m_iNumAudioSubChannels;
    int m_iNumAudioOutSubChannels;
    int m_iNumSerialPorts;
    SImageSize m_isDefaultImageSize;
    std::vector<SImageSize> m_vImageSizes;
    std::vector<EMediaCodec> m_vemcVideoCodecs;
    std::vector<EMediaCodec> m_vemcAudioCodecs;
    EMediaCodec m_emcDefaultVideoCodec;
    EMediaCodec m_emcDefaultAudioCodec;
    int m_iMaxVideoBitrate;
    int m_iMinAudioBitrate;
    int m_iMaxAudioBitrate;
    int m_iDefaultVideoBitrate;
    int m_iDefaultAudioBitrate;
    int m_iMaxVideoFrameRate;
    int m_iDefaultVideoFrameRate;
    int m_iDefaultAudioSampleRate;
    int m_iDefaultNumAudioChannels;
    int m_iDefaultAudioChannelSampleSize;
    int m_iInputPortsBaseAddress;
    int m_iOutputPortsBaseAddress;
    int m_iNumEncodersPerVideoChannel;
    int m_iOutputResetIndex;
    int m_iOutputPowerIndex;
    int m_iCustomizationCode;
    int m_iSerialPortsDefaultBaudRate;
    bool m_bDefaultInterlacedFrames;
    bool m_bHasVideoFrameText;
    bool m_bHasVisualMotionDetection;
    bool m_bHasFrameSyncDetection;
    bool m_bGPSEnabled;
    bool m_bGPSReset;
    bool m_bCanDisableConsole;
    bool m_bMotionEstimationEnabled;
    bool m_bStandaloneGPSEnabled;
    EVideoFrameRotationSupport m_evfrsVideoRotation;
    ECellularLocationMode m_eclmCellularLocationMode;
    std::vector<int> m_viAudioSampleRates;
    std::vector<SOutPortProperties> m_vOutputPorts;
    std::vector<SInPortProperties> m_vInputPorts;
    int m_iInputProbeTime;
    std::vector<std::wstring> m_vwsPtzProtocolNames;
    int m_iPtzPortNumber;
    int m_iPtzSerialBaudRate;
    int m_iMaxNumPtzStoredLocations;
    int m_iPtzProtocolIndex;
    std::vector<SPtzEngineProperties> m_vPtzEngines;
    std::vector<std::wstring> m_vwsDiagnosticTypeNames;
    std::vector<SBasicControl> m_vAudioChannelControls;
    std::vector<SBasicControl> m_vAudioOutChannelControls;
    std::vector<SBasicControl> m_vVideoChannelControls;
    std::vector<SBasicControl> m_vVideoEncoderControls;
    std::vector<SBasicControl> m_vDeviceControls;
    std::vector<SWebInterfaceProperties> m_vWebInterfaces;
    std::vector<SDiagnosticChannelProperties> m_vDiagnosticChannels;
    int m_iTimestamp;

private:
    // The Common part; the password only when bWithPassword.
    void SyncCommonXML(CEasyXMLNode& element, bool bSave, bool bWithPassword);
};
