#pragma once

// The rules the server keeps for one capture device and that the device applies (XML message
// type 5, element "vuz:CaptureDeviceRules"): phone text messages, the distance trigger, motion
// detection and camera power per video channel, audio channels grouping, the media streams it
// pushes out and pulls in, the low-battery limit, temperature limits per sensor, port wake-up,
// IP forwarding, clock synchronisation and local control. A plain value.
//
// Three XML forms: the full one (ToXML), the remote one that monitors receive (ToRemoteXML:
// without local control, audio grouping, clock sources and NTP server) and the configuration
// one (ToConfigXML: without the remote-only part). The stream passwords never leave in the
// remote form; reading a stream without "vuz:Password" keeps the password stored for the same
// stream (same name, address and user name).

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "DeviceModel/ApplicationConnectionParams.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;
struct SCaptureDeviceEvent;

class CCaptureDeviceRules : public IXMLAble
{
public:
    // When the device sends phone text messages ("vuz:PhoneTextMessages").
    struct SSMSRules
    {
        SSMSRules();
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);

        bool m_bSendOnContactAlarm;
        bool m_bSendOnMotionDetection;
        bool m_bSendOnLocationEvent;
        bool m_bSendOnBatteryEvent;
        bool m_bSendOnTemperatureEvent;
        bool m_bSendOnStorageEvent;
        int m_iMinimalTime;
    };

    // The distance trigger around a central location ("vuz:Location").
    struct SLocationRules
    {
        struct SCentralLocation
        {
            SCentralLocation();
            void Reset();
            void SyncXML(CEasyXMLNode& node, bool bSave);

            // Metres from the centre on a flat approximation; inside is distance < radius.
            double GetDistanceFromCenter(double latitude, double longitude, bool& inside) const;
            // False while disabled; otherwise whether the point is not inside.
            bool IsFurtherFromCenter(double latitude, double longitude) const;

            double m_dLatitude;
            double m_dLongitude;
            int m_iDistance; // radius, metres
            bool m_bEnable;
            bool m_bDistanceTriggerActive; // not in XML: set by events only
        };

        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);

        SCentralLocation m_clCentralLocation;
    };

    struct SOutputPortToggle
    {
        int m_iIndex; // -1: none
        int m_iDetectionValue;
    };

    // Coordinates on a 0 to 10000 scale.
    struct SRectZone
    {
        int m_iXStart;
        int m_iXEnd;
        int m_iYStart;
        int m_iYEnd;
    };

    // Motion detection of one video channel.
    struct SVMDChParams
    {
        enum : unsigned
        {
            RECT_ZONE_SET = 0x1,
            SPACIAL_THRESHOLD_SET = 0x2,
            LIGHT_THRESHOLD_SET = 0x4
        };

        SVMDChParams();
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);

        unsigned m_uFlags;
        int m_iSpacialThreshold;
        int m_iLightThreshold;
        SOutputPortToggle m_optOutputPort;
        SRectZone m_rzRectZone;
    };

    struct SVisualMotionDetectionRules
    {
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);
        bool IsValidChannel(int ch) const { return ch >= 0 && ch < static_cast<int>(m_vChannels.size()); }

        std::vector<SVMDChParams> m_vChannels;
    };

    struct SVideoChannelRules
    {
        // Camera power and frame rotation of one video channel.
        struct SVideoChannelParams
        {
            enum : unsigned
            {
                CAMERA_POWER_PORT_SET = 0x1
            };

            SVideoChannelParams();
            void Reset();
            void SyncXML(CEasyXMLNode& node, bool bSave);

            unsigned m_uFlags;
            int m_iCameraPowerPortIndex;
            int m_iPowerOnPortValue;
            int m_iRotation; // EVideoFrameRotationSupport
        };

        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);
        bool IsValidChannel(int ch) const { return ch >= 0 && ch < static_cast<int>(m_vChannels.size()); }

        std::vector<SVideoChannelParams> m_vChannels;
    };

    struct SAudioChannelRules
    {
        void Reset() { m_eacgAudioChannelsGrouping = EACG_FIXED; }
        void SyncXML(CEasyXMLNode& node, bool bSave);

        EAudioChannelsGrouping m_eacgAudioChannelsGrouping;
    };

    // A stream the device sends to an outside server.
    struct SMediaOutputStream
    {
        SMediaOutputStream();
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave) { SyncXML(node, bSave, true); }
        void SyncXML(CEasyXMLNode& node, bool bSave, bool bWithPassword);

        bool m_bEnable;
        std::wstring m_wsName;
        std::wstring m_wsAddress;
        std::wstring m_wsUserName;
        std::wstring m_wsPassword;
        int m_iVideoChannel; // -1: none
        int m_iAudioChannel; // -1: none
        ETransportLayerProtocol m_etlpTransportProtocol;
    };

    // A stream the device takes in from an outside source.
    struct SMediaInputStream
    {
        SMediaInputStream();
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave) { SyncXML(node, bSave, true); }
        void SyncXML(CEasyXMLNode& node, bool bSave, bool bWithPassword);

        bool m_bEnable;
        std::wstring m_wsName;
        std::wstring m_wsAddress;
        std::wstring m_wsUserName;
        std::wstring m_wsPassword;
        EStreamProcessingAction m_espaVideoProcessingAction;
        EStreamProcessingAction m_espaAudioProcessingAction;
    };

    struct SMediaStreamRules
    {
        void Reset();
        // "vuz:MediaStreams" under node; without passwords when bWithPasswords is false.
        void SyncXML(CEasyXMLNode& node, bool bSave) { SyncXML(node, bSave, true); }
        void SyncXML(CEasyXMLNode& node, bool bSave, bool bWithPasswords);

        bool DeleteMediaOutputStream(int i);
        bool DeleteMediaInputStream(int i);

        std::vector<SMediaOutputStream> m_vOutputStreams;
        std::vector<SMediaInputStream> m_vInputStreams;
    };

    struct SBatteryRules
    {
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);

        bool m_bEnabled;
        double m_dMinPartialBatteryPower;
    };

    struct STemperatureLimitsEntry
    {
        enum : unsigned
        {
            MINIMUM_SET = 0x1,
            MAXIMUM_SET = 0x2
        };

        STemperatureLimitsEntry();
        void SyncXML(CEasyXMLNode& node, bool bSave);

        unsigned m_uFlags;
        std::wstring m_wsName;
        int m_iMinimumTemperature;
        int m_iMaximumTemperature;
    };

    struct STemperatureLimits
    {
        class CTemperatureLimitsVector : public std::vector<STemperatureLimitsEntry>
        {
        public:
            // The entry of that sensor (exact name), or null.
            STemperatureLimitsEntry* Find(const std::wstring& name);
            const STemperatureLimitsEntry* Find(const std::wstring& name) const;

            bool SetMinTemperature(const std::wstring& name, int t, bool add);
            bool SetMaxTemperature(const std::wstring& name, int t, bool add);
            void UnsetMinTemperature(const std::wstring& name);
            void UnsetMaxTemperature(const std::wstring& name);
            bool GetMinTemperature(const std::wstring& name, int& t) const;
            bool GetMaxTemperature(const std::wstring& name, int& t) const;

        private:
            bool SetLimit(const std::wstring& name, int t, bool add, unsigned bit);
        };

        void Reset() { m_vLimits.clear(); }
        void SyncXML(CEasyXMLNode& node, bool bSave);

        CTemperatureLimitsVector m_vLimits;
    };

    struct SPortRules
    {
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);

        int m_iPortWakeupTime; // minutes, -1: none
        bool m_bEnableCellularModemOnPortWakeup;
    };

    // Clock sources and the time zone ("vuz:Time"). Local time is global time plus the zone
    // offset, plus 60 minutes with daylight saving.
    struct STimeSync
    {
        STimeSync();
        void Reset();
        // Synchronisation, NTP and zone, into the "vuz:Time" element given.
        void SyncXML(CEasyXMLNode& timeNode, bool bSave);
        // The zone only.
        void SyncRemoteOnlyXML(CEasyXMLNode& timeNode, bool bSave);

        bool m_bEnableNTP;
        bool m_bSyncFromNTP;
        bool m_bSyncFromLocation;
        bool m_bDaylightSaving;
        std::wstring m_wsZoneName;
        std::wstring m_wsNTPServerAddress;
        int m_iZoneMinutes;
    };

    struct SLocalControl
    {
        void Reset();
        void SyncXML(CEasyXMLNode& node, bool bSave);

        bool m_bEnable;
        EDeviceOperationMode m_edomInitialOperationMode;
    };

    CCaptureDeviceRules();
    CCaptureDeviceRules(const CCaptureDeviceRules&) = default;
    CCaptureDeviceRules& operator=(const CCaptureDeviceRules&) = default;
    virtual ~CCaptureDeviceRules();

    void Reset();

    // IXMLAble (the full form).
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    void ToRemoteXML(CEasyXMLNode& parent);
    void ToConfigXML(CEasyXMLNode& parent);

    // The forms on the root element.
    void SyncXML(CEasyXMLNode& node, bool bSave);
    void SyncRemoteXML(CEasyXMLNode& node, bool bSave);
    void SyncConfigXML(CEasyXMLNode& node, bool bSave);
    // Device identifier, media streams, ports and forwarding rules.
    void SyncCommonXML(CEasyXMLNode& node, bool bSave) { SyncCommonXML(node, bSave, true); }
    void SyncCommonXML(CEasyXMLNode& node, bool bSave, bool bWithPasswords);
    // Phone text messages, location, motion detection, video channels, battery, temperatures.
    void SyncRemoteOnlyXML(CEasyXMLNode& node, bool bSave);
    // Local control and audio channels grouping.
    void SyncConfigOnlyXML(CEasyXMLNode& node, bool bSave);

    // Below, ch counts video channels from 0 and i positions in a list; a bad index gives
    // false (or -1, 0) and changes nothing.
    void SetNumVideoChannels(int n);
    bool SetVMDRectZone(int ch, bool enable, int xStart, int xEnd, int yStart, int yEnd);
    bool GetVMDRectZone(int ch, int& xStart, int& xEnd, int& yStart, int& yEnd) const;
    bool SetVMDSpacialThreshold(int ch, bool set, int value);
    bool SetVMDLightThreshold(int ch, bool set, int value);
    bool GetVMDSpacialThreshold(int ch, int& value) const;
    bool GetVMDLightThreshold(int ch, int& value) const;
    bool SetVMDOutputPort(int ch, int port, int value);
    bool GetVMDOutputPort(int ch, int& port, int& value) const;
    bool SetVideoCameraPowerPort(int ch, int port, int value);
    bool GetVideoCameraPowerPort(int ch, int& port, int& value) const;
    bool SetVideoFrameRotation(int ch, int rotation);
    int GetVideoFrameRotation(int ch) const;
    void ResetVideoFrameRotations();
    bool IsAnyVideoFrameRotationRequired() const;

    int GetNumPortForwardingRules() const { return static_cast<int>(m_vIPForwardingRules.size()); }
    bool GetPortForwardingRule(int i, SIPForwardingRule& rule) const;

    bool SetMediaOutputStream(int i, bool enable, const std::wstring& name, const std::wstring& address,
                              const std::wstring& userName, const std::wstring& password, int videoChannel,
                              int audioChannel, ETransportLayerProtocol protocol);
    bool GetMediaOutputStreamParams(int i, bool& enable, std::wstring& name, std::wstring& address,
                                    std::wstring& userName, std::wstring& password, int& videoChannel,
                                    int& audioChannel, ETransportLayerProtocol& protocol) const;
    bool DeleteMediaOutputStream(int i);
    void DeleteAllMediaOutputStreams();
    bool SetMediaInputStream(int i, bool enable, const std::wstring& name, const std::wstring& address,
                             const std::wstring& userName, const std::wstring& password);
    bool GetMediaInputStream(int i, bool& enable, std::wstring& name, std::wstring& address,
                             std::wstring& userName, std::wstring& password) const;
    bool IsMediaInputStreamEnabled(int i) const;
    EStreamProcessingAction GetVideoInputStreamProcessingAction(int i) const;
    EStreamProcessingAction GetAudioInputStreamProcessingAction(int i) const;
    int GetNumEnabledInputStreams() const;
    bool DeleteMediaInputStream(int i);
    void DeleteAllMediaInputStreams();

    // Always stores the limit; returns whether the rule is enabled.
    bool GetMinPartialBatteryPower(double& value) const;
    void SetMinPartialBatteryPower(double value);
    void UnsetMinPartialBatteryPower();

    // Sets a sensor's limit: true when it changed; a missing sensor is added only with add.
    bool SetMinTemperature(const std::wstring& name, int t, bool add);
    bool SetMaxTemperature(const std::wstring& name, int t, bool add);
    void UnsetMinTemperature(const std::wstring& name);
    void UnsetMaxTemperature(const std::wstring& name);
    bool GetMinTemperature(const std::wstring& name, int& t) const;
    bool GetMaxTemperature(const std::wstring& name, int& t) const;

    void SetPortWakeupTime(int minutes) { m_prPortRules.m_iPortWakeupTime = minutes; }
    int GetPortWakeupTime() const { return m_prPortRules.m_iPortWakeupTime; }
    void EnableCellularModemOnPortWakeup(bool enable) { m_prPortRules.m_bEnableCellularModemOnPortWakeup = enable; }
    bool CanEnableCellularModemAfterPortWakeup() const { return m_prPortRules.m_bEnableCellularModemOnPortWakeup; }

    STimeSync* GetTimeSync() { return &m_tsTimeSync; }
    SLocalControl* GetLocalControl() { return &m_lcLocalControl; }
    void EnableLocalControl(bool enable) { m_lcLocalControl.m_bEnable = enable; }
    EDeviceOperationMode GetInitialDeviceOperationMode() const { return m_lcLocalControl.m_edomInitialOperationMode; }

    // Follows a change the device reports (battery limit, distance trigger, output streams,
    // temperature limits, text message rules, frame rotation, motion thresholds).
    void ApplyEvent(const SCaptureDeviceEvent& event);

    int m_iDeviceID;
    SSMSRules m_smsrSMSRules;
    SLocationRules m_lrLocationRules;
    SVisualMotionDetectionRules m_vmdrMotionDetectionRules;
    SVideoChannelRules m_vcrVideoChannelRules;
    SAudioChannelRules m_acrAudioChannelRules;
    SMediaStreamRules m_msrMediaStreamRules;
    SBatteryRules m_brBatteryRules;
    STemperatureLimits m_tlTemperatureLimits;
    SPortRules m_prPortRules;
    std::vector<SIPForwardingRule> m_vIPForwardingRules;
    STimeSync m_tsTimeSync;
    SLocalControl m_lcLocalControl;
};
