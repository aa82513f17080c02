#pragma once

// The parts of a capture device's state that change while it is connected and are not in its
// status record (XML message type 14, element "vuz:CaptureDeviceStatusExtension"): battery,
// the input ports, output ports and thermometers the device defines while it runs (each
// addressed by name), whether its GPS gives global time, the pairing of its own timestamps
// with NTP time, its connection technology and the state of its storage.
//
// A device sends it whole; between such messages one event type, the dynamic-port,
// thermometer, time-sync and storage monitor messages and the battery packets keep it current.
// A plain value without a lock: its holder serialises access.

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;
struct SCaptureDeviceEvent;
struct SMonitorMessage;

class CCaptureDeviceStatusExtension : public IXMLAble
{
public:
    struct SBatteryState
    {
        SBatteryState();

        double m_dPartialPower; // share of a full charge; negative: not known
        EBatteryChargingState m_ebcsChargingState;
    };

    struct SDynamicInPortProperties
    {
        SDynamicInPortProperties();

        int m_iValue;
        int m_iDefaultValue;
        std::wstring m_wsName;
    };

    struct SDynamicOutPortProperties
    {
        SDynamicOutPortProperties();

        int m_iValue;
        std::wstring m_wsName;
    };

    struct SDynamicTemperatureReading
    {
        SDynamicTemperatureReading();

        std::wstring m_wsName;
        int m_iValue;
    };

    struct SGPSProperties
    {
        SGPSProperties();

        bool m_bGlobalTimeSupported;
    };

    struct STimeProperties
    {
        STimeProperties();

        bool m_bTimestampSyncValid;
        unsigned long long m_ullNTPTime;
        unsigned long long m_ullDeviceTimestamp;
    };

    struct SStorageProperties
    {
        SStorageProperties();

        long long m_llSize;
        EStorageFunctionalState m_esfsFunctionalState;
    };

    CCaptureDeviceStatusExtension();
    CCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension&) = default;
    CCaptureDeviceStatusExtension& operator=(const CCaptureDeviceStatusExtension&) = default;
    virtual ~CCaptureDeviceStatusExtension();

    // Device identifier and connection type 0, the three dynamic lists emptied.
    void Reset();

    // IXMLAble.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;
    void SyncXML(CEasyXMLNode& element, bool bSave);

    void SetPartialBatteryPower(double power) { m_bsBattery.m_dPartialPower = power; }
    double GetPartialBatteryPower() const { return m_bsBattery.m_dPartialPower; }
    void SetBatteryChargingState(EBatteryChargingState state) { m_bsBattery.m_ebcsChargingState = state; }
    EBatteryChargingState GetBatteryChargingState() const { return m_bsBattery.m_ebcsChargingState; }

    bool IsGPSGlobalTimeSupported() const { return m_gpsProperties.m_bGlobalTimeSupported; }
    // True when the flag changed.
    bool EnableGPSGlobalTimeSupport(bool enable);

    void SetTimestampSync(unsigned long long deviceTimestamp, unsigned long long ntpTime);
    // False, with nothing set, while no pair was stored.
    bool GetTimestampSync(unsigned long long& deviceTimestamp, unsigned long long& ntpTime) const;

    // Adds or updates the entry of that name; the index is where the device says it is. An
    // entry is added in place of index when index lies within the list, else in name order.
    // Returns the entry's position, -1 (nothing done) for an empty name. changed is only ever
    // set to true: when an entry was added or its values differ.
    int SetDynamicInputPortProperties(int index, const std::wstring& name, int value, int defaultValue,
                                      bool& changed);
    int SetDynamicOutputPortProperties(int index, const std::wstring& name, int value);
    int SetDynamicTemperatureReading(int index, const std::wstring& name, int value, bool& changed);

    // Removes the entry at index when it has that name, else the first of that name; returns
    // the position it had, -1 when none was removed.
    int RemoveDynamicInputPort(int index, const std::wstring& name);
    int RemoveDynamicOutputPort(int index, const std::wstring& name);
    int RemoveDynamicTemperatureReading(int index, const std::wstring& name);

    // Exact, case-sensitive names; -1 when none.
    int FindInputPortByName(const std::wstring& name) const;
    int FindOutputPortByName(const std::wstring& name) const;
    int FindThermometerByName(const std::wstring& name) const;

    bool GetInputPortProperties(int index, std::wstring& name, int& value, int& defaultValue) const;
    bool GetOutputPortProperties(int index, std::wstring& name, int& value) const;
    bool GetTemperatureReading(int index, std::wstring& name, int& value) const;

    // Dynamic input ports whose value differs from their default.
    int GetNumInputPortsInAlarmState() const;

    // "Global time support" sets the GPS flag; true when the record changed.
    bool ApplyEvent(const SCaptureDeviceEvent& event);
    // The dynamic-port, thermometer, time-sync and storage messages; true when the caller
    // should pass the change on.
    bool ApplyMonitorMessage(const SMonitorMessage& message);

    int m_iDeviceID;
    SBatteryState m_bsBattery;
    std::vector<SDynamicInPortProperties> m_vDynamicInputPorts;
    std::vector<SDynamicOutPortProperties> m_vDynamicOutputPorts;
    std::vector<SDynamicTemperatureReading> m_vTemperatureReadings;
    SGPSProperties m_gpsProperties;
    STimeProperties m_tpTime;
    ENetworkInterfaceType m_enitConnectionType;
    SStorageProperties m_spStorage;
};
