#include "Registry/MonitorHandlersVector.h"

CMonitorHandlersVector::CMonitorHandlersVector() : m_iRegistrations(0) {}

CMonitorHandlersVector::~CMonitorHandlersVector()
{
    Clear();
}

int CMonitorHandlersVector::AddMonitorHandler(IMonitorHandler* handler)
{
    ++m_iRegistrations;
    handler->AddRef();
    m_vHandlers.push_back(handler);
    return m_iRegistrations;
}

void CMonitorHandlersVector::Clear()
{
    for (IMonitorHandler* handler : m_vHandlers)
        handler->Release();
    m_vHandlers.clear();
}

IMonitorHandler* CMonitorHandlersVector::GetHandler(int id) const
{
    if (id < 1 || id > static_cast<int>(m_vHandlers.size()))
        return nullptr;
    return m_vHandlers[static_cast<size_t>(id - 1)];
}

void CMonitorHandlersVector::AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration&) {}
void CMonitorHandlersVector::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus&) {}
void CMonitorHandlersVector::AcceptCaptureDeviceRules(const CCaptureDeviceRules&) {}
void CMonitorHandlersVector::AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension&) {}
void CMonitorHandlersVector::HandleMediaPacket(const SMediaPacket&) {}
void CMonitorHandlersVector::HandleLocationPacket(const SLocationPacket&) {}
void CMonitorHandlersVector::HandleDeviceEvent(const SCaptureDeviceEvent&) {}
void CMonitorHandlersVector::HandleSignalQualityData(const SSignalQualityPacket&) {}
void CMonitorHandlersVector::HandleGPSSatellitesCount(int, int) {}
void CMonitorHandlersVector::HandleBatteryStatusReport(const SBatteryStatusReport&) {}
void CMonitorHandlersVector::HandleNodeRecordingStatusChange(int, const SMediaRecorderStatus&) {}
void CMonitorHandlersVector::HandleLocalRecordingStatusChange(const SMediaRecorderStatus&) {}
void CMonitorHandlersVector::HandleDeviceAliveTime(int, int) {}
void CMonitorHandlersVector::HandleWifiStatus(const SWifiStatusPacket&) {}
void CMonitorHandlersVector::DisplayErrorMessage(const std::wstring&) {}
void CMonitorHandlersVector::HandleDeviceAccessLevelChange(int, EDeviceAccessLevel) {}
void CMonitorHandlersVector::HandleMissingDeviceLocation(int) {}
void CMonitorHandlersVector::HandleVisualMotionSensing(const SVisualMotionSensing&) {}
void CMonitorHandlersVector::IntroduceLocalDevice(ICaptureDeviceHandler*) {}
void CMonitorHandlersVector::PassPacketToAllMonitors(SBinaryPacketFields&) {}
bool CMonitorHandlersVector::SendMonitorMessage(int, SMonitorMessage&) { return false; }
bool CMonitorHandlersVector::SendPlaybackPacket(const SPlaybackMediaPacket&, unsigned int) { return false; }
bool CMonitorHandlersVector::SendPlaybackLocationPacket(const SLocationPlaybackPacket&, unsigned int) { return false; }
bool CMonitorHandlersVector::PassPacketToMonitor(int, SBinaryPacketFields&) { return false; }
