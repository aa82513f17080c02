#pragma once

// The hub's local capture devices, in registration order, one reference each, with the
// fan-out of recorder, storage, send-failure and monitor-message events and the tuning of
// the server clock by global time. The list has its own lock: input threads read it (time
// synchronisation, monitor introductions) while the shutdown clears it. Handlers are called on
// a referenced copy, after the lock is released.

#include <vector>

#include "Runtime/CalendarTime.h"
#include "Runtime/MutualExclusion.h"
#include "Wire/MessagingEnumerations.h"

class CAccessPermissionTables;
class CMessagingConnnectionContext;
class ICaptureDeviceHandlersManagement;
class CMonitorHandlersVector;
class ICaptureDeviceHandler;
class IXMLLogger;
struct SConnectedDeviceEntry;
struct SDevicesSummaryMessage;
struct SMonitorMessage;

class CCaptureDeviceHandlersVector
{
public:
    // Clock differences up to this many seconds are left alone.
    static const long long MAX_TOLERATED_TIME_DIFFERENCE = 2;

    // The local calendar time the tuning compares with.
    typedef void (*PFN_LocalCalendarTime)(mu::STimeComponents& time);

    CCaptureDeviceHandlersVector();
    ~CCaptureDeviceHandlersVector();

    CCaptureDeviceHandlersVector(const CCaptureDeviceHandlersVector&) = delete;
    CCaptureDeviceHandlersVector& operator=(const CCaptureDeviceHandlersVector&) = delete;

    // Takes a reference and appends.
    void AddCaptureDeviceHandler(ICaptureDeviceHandler* handler);
    // Releases every handler.
    void Clear();
    bool IsEmpty() const;
    int GetCount() const;

    // The first handler whose configuration carries the identifier, or null (no reference).
    ICaptureDeviceHandler* FindDevice(int device) const;
    bool HasDevice(int device) const { return FindDevice(device) != nullptr; }
    ICaptureDeviceHandler* GetFirstDevice() const;

    // Queues every device the monitor on the context may be introduced to.
    void FillDevicesToSend(ICaptureDeviceHandlersManagement* hub, CMessagingConnnectionContext* context);
    // The summaries of the devices visible at level "Aware": to the context, or without one
    // by the public access tables.
    void AddDevicesSummary(SDevicesSummaryMessage& message, CMessagingConnnectionContext* context,
                           CAccessPermissionTables* tables);
    // Rows with identifier, status name and can-sleep flag; no address and no traffic.
    // Without a buffer the number of handlers.
    int GetDevices(SConnectedDeviceEntry* entries, int maxEntries) const;
    void IntroduceDevicesToLocalMonitors(CMonitorHandlersVector* monitors);
    // The message goes to the monitors once per device, naming the device.
    void DistributeMonitorMessage(ICaptureDeviceHandlersManagement* hub, SMonitorMessage& message, unsigned flags);
    void HandleLocalRecorderStatusChange(bool recording);
    void HandlePacketSendFailure();
    void HandleStorageFunctionalState(EStorageFunctionalState state);

    // Sets the server clock from a global time (Unix seconds) by the time rules of the first
    // device that takes the source and has a zone; the clock is set through the hub.
    void TuneByGlobalTime(ICaptureDeviceHandlersManagement* hub, IXMLLogger* logger, long long globalTime,
                          EGlobalTimeSourceType source);

    // mu::GetCurrentLocalTimeComponents unless replaced (tests).
    void SetLocalCalendarTimeSource(PFN_LocalCalendarTime source);

private:
    // The handlers with one reference each, released by the copy's destructor.
    class CSnapshot
    {
    public:
        explicit CSnapshot(const CCaptureDeviceHandlersVector& owner);
        ~CSnapshot();
        CSnapshot(const CSnapshot&) = delete;
        CSnapshot& operator=(const CSnapshot&) = delete;

        std::vector<ICaptureDeviceHandler*>::const_iterator begin() const { return m_vHandlers.begin(); }
        std::vector<ICaptureDeviceHandler*>::const_iterator end() const { return m_vHandlers.end(); }
        bool empty() const { return m_vHandlers.empty(); }

    private:
        std::vector<ICaptureDeviceHandler*> m_vHandlers;
    };

    mutable CMutualExclusion m_meExclusion;
    std::vector<ICaptureDeviceHandler*> m_vHandlers;
    PFN_LocalCalendarTime m_pfnLocalTime;
};
