#pragma once

// The base of the in-process monitors: every operation has a default (nothing, or the
// dispatch of monitor messages and a few binary packets to specific callbacks below). The
// concrete class supplies AddRef and Release (it is made as AutoDeleteThreadObjectImpl<T>).

#include <string>

#include "Registry/IDeviceCommandSender.h"
#include "Registry/MonitorHandler.h"
#include "Runtime/MutualExclusion.h"
#include "Wire/MonitorIdentification.h"

struct SCaptureDeviceCommand;
struct SGeoFences;

class CMonitorBehaviorBase : public IMonitorHandler
{
public:
    CMonitorBehaviorBase();

    CMonitorBehaviorBase(const CMonitorBehaviorBase&) = delete;
    CMonitorBehaviorBase& operator=(const CMonitorBehaviorBase&) = delete;

    // ---- IMonitorHandler defaults ----

    CMonitorIdentification* GetIdentification() override { return &m_miIdentification; }
    void SetMonitorIdentifier(unsigned int id) override { m_uiMonitorID = id; }
    void AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration&) override {}
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus&) override {}
    void AcceptCaptureDeviceRules(const CCaptureDeviceRules&) override {}
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension&) override {}
    bool AcceptRemoteCaptureDevices() override { return true; }
    void HandleStreamTestSuccess() override {}
    // Dispatches by message type to the callbacks below.
    void HandleMonitorMessage(const SMonitorMessage& message) override;
    // A handler that overrides HandleDeviceRoutingStatistics says so here.
    bool TakesDeviceRoutingStatistics() override { return false; }
    void HandleMediaPacket(const SMediaPacket&) override {}
    void HandlePlaybackPacket(const SPlaybackMediaPacket&) override {}
    void HandleLocationPacket(const SLocationPacket&) override {}
    void HandleDeviceEvent(const SCaptureDeviceEvent&) override {}
    void HandleSignalQualityData(const SSignalQualityPacket&) override {}
    void HandleGPSSatellitesCount(int, int) override {}
    void HandleBatteryStatusReport(const SBatteryStatusReport&) override {}
    void HandleNodeRecordingStatusChange(int, const SMediaRecorderStatus&) override {}
    void HandleLocalRecordingStatusChange(const SMediaRecorderStatus&) override {}
    void HandleDeviceAliveTime(int, int) override {}
    void HandlePlaybackLocationPacket(const SLocationPlaybackPacket&) override {}
    void HandleWifiStatus(const SWifiStatusPacket&) override {}
    // DisplayTextMessage.
    void DisplayErrorMessage(const std::wstring& text) override;
    void HandleDeviceAccessLevelChange(int, EDeviceAccessLevel) override {}
    void AcceptLocalDevice(ICaptureDeviceHandler*) override {}
    void HandleMissingDeviceLocation(int) override {}
    void HandleVisualMotionSensing(const SVisualMotionSensing&) override {}
    // Type 34 to HandleVideoChannelRatesChange, type 66 to HandleUDPPacketFromDevice.
    void HandleBinaryPacket(SBinaryPacketFields& packet) override;

    // ---- Callbacks of monitor messages and packets ----

    virtual void HandleDeviceDisconnection(int) {}
    virtual void DisplayTextMessage(const std::wstring&) {}
    virtual void AcceptMediaFilesList(const SMonitorMessage&) {}
    virtual void HandleNodeConnection(const SMonitorMessage&) {}
    virtual void HandleNodeDisconnection(const SMonitorMessage&) {}
    virtual void AcceptPlaybackInitialization(const SMonitorMessage&) {}
    virtual void HandleDiagnosticInformation(int, int, const char*, int) {}
    virtual void HandleWebContent(int, const void*, int) {}
    virtual void HandleDynamicInputPortProperties(int, const std::wstring&, int, int) {}
    virtual void HandleDynamicInputPortRemoval(int, const std::wstring&) {}
    virtual void HandleCallResponse(int, bool) {}
    virtual void HandleNewMediaSection(const SMonitorMessage&) {}
    virtual void HandleMediaSectionNotFound(const SMonitorMessage&) {}
    virtual void HandleAbstractPlaybackFileNotFound(const SMonitorMessage&) {}
    virtual void HandleDeviceGeoFences(int, const SGeoFences&) {}
    virtual void HandleDeviceStorageConditions(const SMonitorMessage&) {}
    virtual void HandleDeviceRoutingStatistics(const SMonitorMessage&) {}
    virtual void HandlePortForwardingConnectionMessage(const SMonitorMessage&) {}
    virtual void HandleUDPPacketFromDevice(SBinaryPacketFields&) {}
    virtual void HandleVideoChannelRatesChange(SBinaryPacketFields&) {}

    // ---- Hub ----

    // Takes a reference to the hub and releases the previous one.
    void SetMessagingProtocol(IDeviceCommandSender* hub);
    // The hub held by the scope; null when none.
    IDeviceCommandSender* GetMessagingProtocol(CStickyScope& scope);
    // The hub held by the scope through another of its interfaces; null when none is held or
    // it does not implement T.
    template <class T>
    T* GetMessagingProtocol(CStickyScope& scope)
    {
        return dynamic_cast<T*>(GetMessagingProtocol(scope));
    }
    // Releases the hub.
    void ReleaseResources();
    // The command's monitors chain becomes this handler's identifier alone; then the hub
    // sends it, and answers come back to this handler.
    void SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested);
    unsigned int GetMonitorIdentifier() const { return m_uiMonitorID; }

protected:
    virtual ~CMonitorBehaviorBase();

private:
    unsigned int m_uiMonitorID;
    CMonitorIdentification m_miIdentification;
    IDeviceCommandSender* m_pmpmHub;
    CMutualExclusion m_meHub;
};
