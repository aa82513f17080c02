/*
 * Keeps referenced in-process monitors in a vector and passes server data on to them, either to
 * the whole list or to one addressed by number. Broadcasts walk the vector in registration order
 * through one macro, while addressed calls go through GetHandler, which turns a 1-based number
 * into a slot. Handlers are called synchronously on the caller's thread, so a slow one delays
 * those after it. There is no locking, so registration and clearing must not overlap with any
 * delivery.
 */
#include "Registry/MonitorHandlersVector.h"

CMonitorHandlersVector::CMonitorHandlersVector() : m_iRegistrations(0) {}

CMonitorHandlersVector::~CMonitorHandlersVector()
{
    Clear();
}

// The returned number matches the handler's slot for GetHandler as long as Clear has not run: the
// first handler gets 1 and sits in slot 0. The pointer must not be null, since it is used at once.
int CMonitorHandlersVector::AddMonitorHandler(IMonitorHandler* handler)
{
    ++m_iRegistrations;
    handler->AddRef();
    m_vHandlers.push_back(handler);
    return m_iRegistrations;
}

void CMonitorHandlersVector::Clear()
{
    std::vector<IMonitorHandler*> handlers;
    // The list is emptied before the first Release, so code run by a handler's destruction finds
    // no handlers here, and a second Clear has nothing left to release.
    handlers.swap(m_vHandlers);
    for (IMonitorHandler* handler : handlers)
        handler->Release();
}

// With three handlers, 1 to 3 give slots 0 to 2, while 0, 4 and negative numbers give null. The
// caller must add its own reference to keep the handler beyond the life of this list.
IMonitorHandler* CMonitorHandlersVector::GetHandler(int id) const
{
    if (id < 1 || id > static_cast<int>(m_vHandlers.size()))
        return nullptr;
    return m_vHandlers[static_cast<size_t>(id - 1)];
}

// Every handler in registration order, each with the same arguments.
#define VUZ_FAN_OUT(call)                                                                                              \
    for (IMonitorHandler * handler : m_vHandlers)                                                                      \
        handler->call;

// Like the other broadcasts, this iterates over the live vector, so a handler must not add to or
// clear the list from inside the call, as that would invalidate the loop's iterator.
void CMonitorHandlersVector::AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration& configuration)
{
    VUZ_FAN_OUT(AcceptCaptureDeviceConfiguration(configuration))
}

void CMonitorHandlersVector::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    VUZ_FAN_OUT(AcceptCaptureDeviceStatus(status))
}

void CMonitorHandlersVector::AcceptCaptureDeviceRules(const CCaptureDeviceRules& rules)
{
    VUZ_FAN_OUT(AcceptCaptureDeviceRules(rules))
}

void CMonitorHandlersVector::AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    VUZ_FAN_OUT(AcceptCaptureDeviceStatusExtension(extension))
}

void CMonitorHandlersVector::HandleMediaPacket(const SMediaPacket& media)
{
    VUZ_FAN_OUT(HandleMediaPacket(media))
}

void CMonitorHandlersVector::HandleLocationPacket(const SLocationPacket& location)
{
    VUZ_FAN_OUT(HandleLocationPacket(location))
}

void CMonitorHandlersVector::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    VUZ_FAN_OUT(HandleDeviceEvent(event))
}

void CMonitorHandlersVector::HandleSignalQualityData(const SSignalQualityPacket& quality)
{
    VUZ_FAN_OUT(HandleSignalQualityData(quality))
}

void CMonitorHandlersVector::HandleGPSSatellitesCount(int deviceID, int count)
{
    VUZ_FAN_OUT(HandleGPSSatellitesCount(deviceID, count))
}

void CMonitorHandlersVector::HandleBatteryStatusReport(const SBatteryStatusReport& report)
{
    VUZ_FAN_OUT(HandleBatteryStatusReport(report))
}

void CMonitorHandlersVector::HandleNodeRecordingStatusChange(int nodeID, const SMediaRecorderStatus& status)
{
    VUZ_FAN_OUT(HandleNodeRecordingStatusChange(nodeID, status))
}

void CMonitorHandlersVector::HandleLocalRecordingStatusChange(const SMediaRecorderStatus& status)
{
    VUZ_FAN_OUT(HandleLocalRecordingStatusChange(status))
}

void CMonitorHandlersVector::HandleDeviceAliveTime(int deviceID, int aliveTime)
{
    VUZ_FAN_OUT(HandleDeviceAliveTime(deviceID, aliveTime))
}

void CMonitorHandlersVector::HandleWifiStatus(const SWifiStatusPacket& status)
{
    VUZ_FAN_OUT(HandleWifiStatus(status))
}

void CMonitorHandlersVector::DisplayErrorMessage(const std::wstring& text)
{
    VUZ_FAN_OUT(DisplayErrorMessage(text))
}

void CMonitorHandlersVector::HandleDeviceAccessLevelChange(int deviceID, EDeviceAccessLevel level)
{
    VUZ_FAN_OUT(HandleDeviceAccessLevelChange(deviceID, level))
}

void CMonitorHandlersVector::HandleMissingDeviceLocation(int deviceID)
{
    VUZ_FAN_OUT(HandleMissingDeviceLocation(deviceID))
}

void CMonitorHandlersVector::HandleVisualMotionSensing(const SVisualMotionSensing& sensing)
{
    VUZ_FAN_OUT(HandleVisualMotionSensing(sensing))
}

void CMonitorHandlersVector::IntroduceLocalDevice(ICaptureDeviceHandler* device)
{
    VUZ_FAN_OUT(AcceptLocalDevice(device))
}

// The packet is passed by non-const reference, so a change made by one handler is seen by the
// handlers after it.
void CMonitorHandlersVector::PassPacketToAllMonitors(SBinaryPacketFields& packet)
{
    VUZ_FAN_OUT(HandleBinaryPacket(packet))
}

#undef VUZ_FAN_OUT

// Stops at the first handler that says yes; an empty list gives false.
bool CMonitorHandlersVector::AnyTakesDeviceRoutingStatistics() const
{
    for (IMonitorHandler* handler : m_vHandlers)
        if (handler->TakesDeviceRoutingStatistics())
            return true;
    return false;
}

bool CMonitorHandlersVector::SendMonitorMessage(int index, SMonitorMessage& message)
{
    if (IMonitorHandler* handler = GetHandler(index))
    {
        handler->HandleMonitorMessage(message);
        return true;
    }
    // No handler has this number, so the message goes to everyone. The false result therefore
    // means "not addressed to one handler" rather than "not delivered".
    for (IMonitorHandler* handler : m_vHandlers)
        handler->HandleMonitorMessage(message);
    return false;
}

bool CMonitorHandlersVector::SendPlaybackPacket(const SPlaybackMediaPacket& media, unsigned int index)
{
    // The comparison is made while the index is still unsigned, so a value too large for int is
    // refused before the cast. Index 0 passes this test and is turned down by GetHandler.
    IMonitorHandler* handler = index <= m_vHandlers.size() ? GetHandler(static_cast<int>(index)) : nullptr;
    if (!handler)
        return false;
    handler->HandlePlaybackPacket(media);
    return true;
}

bool CMonitorHandlersVector::SendPlaybackLocationPacket(const SLocationPlaybackPacket& location, unsigned int index)
{
    IMonitorHandler* handler = index <= m_vHandlers.size() ? GetHandler(static_cast<int>(index)) : nullptr;
    if (!handler)
        return false;
    handler->HandlePlaybackLocationPacket(location);
    return true;
}

// Unlike SendMonitorMessage, an unknown number does not fall back to a broadcast.
bool CMonitorHandlersVector::PassPacketToMonitor(int index, SBinaryPacketFields& packet)
{
    IMonitorHandler* handler = GetHandler(index);
    if (!handler)
        return false;
    handler->HandleBinaryPacket(packet);
    return true;
}
