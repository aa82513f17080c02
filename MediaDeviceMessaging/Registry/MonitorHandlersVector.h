#pragma once

// The hub's in-process monitors, in registration order, one reference each. Filled during
// start-up and cleared at shutdown; in between only read, so it has no lock.

#include <string>
#include <vector>

#include "Registry/MonitorHandler.h"

class CMonitorHandlersVector
{
public:
    CMonitorHandlersVector();
    ~CMonitorHandlersVector();

    CMonitorHandlersVector(const CMonitorHandlersVector&) = delete;
    CMonitorHandlersVector& operator=(const CMonitorHandlersVector&) = delete;

    // Takes a reference, appends and returns the registration count (the handler's
    // identifier).
    int AddMonitorHandler(IMonitorHandler* handler);
    // Releases every handler; the count is not reset.
    void Clear();
    int GetNumHandlers() const { return static_cast<int>(m_vHandlers.size()); }
    bool AnyTakesDeviceRoutingStatistics() const;
    // The handler at the 1-based identifier, or null (no reference handed out).
    IMonitorHandler* GetHandler(int id) const;

    // ---- Fan-out to every handler in registration order ----

    void AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration& configuration);
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status);
    void AcceptCaptureDeviceRules(const CCaptureDeviceRules& rules);
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension);
    void HandleMediaPacket(const SMediaPacket& media);
    void HandleLocationPacket(const SLocationPacket& location);
    void HandleDeviceEvent(const SCaptureDeviceEvent& event);
    void HandleSignalQualityData(const SSignalQualityPacket& quality);
    void HandleGPSSatellitesCount(int deviceID, int count);
    void HandleBatteryStatusReport(const SBatteryStatusReport& report);
    void HandleNodeRecordingStatusChange(int nodeID, const SMediaRecorderStatus& status);
    void HandleLocalRecordingStatusChange(const SMediaRecorderStatus& status);
    void HandleDeviceAliveTime(int deviceID, int aliveTime);
    void HandleWifiStatus(const SWifiStatusPacket& status);
    void DisplayErrorMessage(const std::wstring& text);
    void HandleDeviceAccessLevelChange(int deviceID, EDeviceAccessLevel level);
    void HandleMissingDeviceLocation(int deviceID);
    void HandleVisualMotionSensing(const SVisualMotionSensing& sensing);
    void IntroduceLocalDevice(ICaptureDeviceHandler* device);
    void PassPacketToAllMonitors(SBinaryPacketFields& packet);

    // ---- Addressed delivery by local monitor identifier ----

    // 1 <= index <= count: that handler, true; any other index: every handler, false.
    bool SendMonitorMessage(int index, SMonitorMessage& message);
    // That one handler, true; 0 or beyond the list: nobody, false.
    bool SendPlaybackPacket(const SPlaybackMediaPacket& media, unsigned int index);
    bool SendPlaybackLocationPacket(const SLocationPlaybackPacket& location, unsigned int index);
    bool PassPacketToMonitor(int index, SBinaryPacketFields& packet);

private:
    std::vector<IMonitorHandler*> m_vHandlers;
    int m_iRegistrations;
};
