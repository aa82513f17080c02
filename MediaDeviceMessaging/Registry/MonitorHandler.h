#pragma once

// An in-process monitor: a component of the server that receives device records, events,
// positions, media and monitor messages as a remote monitor would, without a connection.
// Its 1-based position in the hub's monitor handlers is its local monitor identifier.

#include <string>

#include "Runtime/Sticky.h"
#include "Wire/MessagingEnumerations.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CMonitorIdentification;
class ICaptureDeviceHandler;
struct SBatteryStatusReport;
struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SLocationPacket;
struct SLocationPlaybackPacket;
struct SMediaPacket;
struct SMediaRecorderStatus;
struct SMonitorMessage;
struct SPlaybackMediaPacket;
struct SVisualMotionSensing;
struct SWifiStatusPacket;

// The signal quality of a device (binary packet type 20).
struct SSignalQualityPacket
{
    int m_iDeviceID = 0;
    int m_iSignalQuality = 0;
};

class IMonitorHandler : public virtual ISticky
{
public:
    virtual CMonitorIdentification* GetIdentification() = 0;
    virtual void SetMonitorIdentifier(unsigned int id) = 0;
    virtual void AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration& configuration) = 0;
    virtual void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) = 0;
    virtual void AcceptCaptureDeviceRules(const CCaptureDeviceRules& rules) = 0;
    virtual void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) = 0;
    // Whether the handler takes devices that reach the server over the network.
    virtual bool AcceptRemoteCaptureDevices() = 0;
    virtual void HandleStreamTestSuccess() = 0;
    virtual void HandleMonitorMessage(const SMonitorMessage& message) = 0;
    // Whether the handler uses the devices' routing statistics: they are gathered each second
    // only for someone who does.
    virtual bool TakesDeviceRoutingStatistics() = 0;
    virtual void HandleMediaPacket(const SMediaPacket& media) = 0;
    virtual void HandlePlaybackPacket(const SPlaybackMediaPacket& media) = 0;
    virtual void HandleLocationPacket(const SLocationPacket& location) = 0;
    virtual void HandleDeviceEvent(const SCaptureDeviceEvent& event) = 0;
    virtual void HandleSignalQualityData(const SSignalQualityPacket& quality) = 0;
    virtual void HandleGPSSatellitesCount(int deviceID, int count) = 0;
    virtual void HandleBatteryStatusReport(const SBatteryStatusReport& report) = 0;
    // nodeID: the peer connection's context index.
    virtual void HandleNodeRecordingStatusChange(int nodeID, const SMediaRecorderStatus& status) = 0;
    virtual void HandleLocalRecordingStatusChange(const SMediaRecorderStatus& status) = 0;
    virtual void HandleDeviceAliveTime(int deviceID, int aliveTime) = 0;
    virtual void HandlePlaybackLocationPacket(const SLocationPlaybackPacket& location) = 0;
    virtual void HandleWifiStatus(const SWifiStatusPacket& status) = 0;
    virtual void DisplayErrorMessage(const std::wstring& text) = 0;
    virtual void HandleDeviceAccessLevelChange(int deviceID, EDeviceAccessLevel level) = 0;
    virtual void AcceptLocalDevice(ICaptureDeviceHandler* device) = 0;
    virtual void HandleMissingDeviceLocation(int deviceID) = 0;
    virtual void HandleVisualMotionSensing(const SVisualMotionSensing& sensing) = 0;
    virtual void HandleBinaryPacket(SBinaryPacketFields& packet) = 0;

protected:
    virtual ~IMonitorHandler() = default;
};
