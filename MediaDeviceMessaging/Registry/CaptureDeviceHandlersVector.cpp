/*
 * Keeps the in-process device handlers and passes hub events, monitor messages and introductions
 * on to them. The list is guarded by m_meExclusion, and work that calls out to the hub, monitors
 * or handler events first takes a CSnapshot, which references the handlers and lets the lock go.
 * TuneByGlobalTime uses such a snapshot too, taking the time rules of one handler to decide
 * whether the hub should set the clock.
 */
#include "Registry/CaptureDeviceHandlersVector.h"

#include <cstdlib>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceHandler.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/ICaptureDeviceHandlersManagement.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/MonitorMessage.h"

namespace
{

const long long SECONDS_PER_HOUR = 3600;
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

std::wstring CalendarText(long long seconds)
{
    mu::STimeComponents time;
    time.FromStandardTimeValue(seconds);
    std::wstring text;
    mu::GetTimeComponentsAsString(time, text);
    return text;
}

} // namespace

// The list is copied and referenced under one lock, so Clear on another thread cannot release a
// handler between the two steps. After that the owner's list may change without affecting the
// snapshot.
CCaptureDeviceHandlersVector::CSnapshot::CSnapshot(const CCaptureDeviceHandlersVector& owner)
{
    CMutexProtection lock(owner.m_meExclusion, WAIT_FOREVER);
    m_vHandlers = owner.m_vHandlers;
    for (ICaptureDeviceHandler* handler : m_vHandlers)
        handler->AddRef();
}

CCaptureDeviceHandlersVector::CSnapshot::~CSnapshot()
{
    // Runs without the owner's lock, so a handler whose last reference goes here is not destroyed
    // under it.
    for (ICaptureDeviceHandler* handler : m_vHandlers)
        handler->Release();
}

// The constructor and SetLocalCalendarTimeSource both leave a usable function here, which is why
// TuneByGlobalTime calls it without a null check.
CCaptureDeviceHandlersVector::CCaptureDeviceHandlersVector() : m_pfnLocalTime(&mu::GetCurrentLocalTimeComponents) {}

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector()
{
    Clear();
}

void CCaptureDeviceHandlersVector::AddCaptureDeviceHandler(ICaptureDeviceHandler* handler)
{
    if (!handler)
        return;
    // The list's own reference, given back by Clear. Duplicates are not looked for: a handler
    // added twice is visited twice and released twice.
    handler->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_vHandlers.push_back(handler);
}

void CCaptureDeviceHandlersVector::Clear()
{
    std::vector<ICaptureDeviceHandler*> handlers;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // The list is emptied under the lock and the handlers are released after it, so their
        // destruction does not hold up other users of the list.
        handlers.swap(m_vHandlers);
    }
    for (ICaptureDeviceHandler* handler : handlers)
        handler->Release();
}

bool CCaptureDeviceHandlersVector::IsEmpty() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_vHandlers.empty();
}

int CCaptureDeviceHandlersVector::GetCount() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_vHandlers.size());
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindDevice(int device) const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (ICaptureDeviceHandler* handler : m_vHandlers)
    {
        const CCaptureDeviceConfiguration* configuration = handler->GetDeviceConfig();
        // Handlers without a configuration cannot match. If two carry the same identifier, the one
        // added first is found.
        if (configuration && configuration->m_iDeviceID == device)
            return handler;
    }
    return nullptr;
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::GetFirstDevice() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_vHandlers.empty() ? nullptr : m_vHandlers.front();
}

void CCaptureDeviceHandlersVector::FillDevicesToSend(ICaptureDeviceHandlersManagement* hub,
                                                     CMessagingConnnectionContext* context)
{
    CSnapshot handlers(*this);
    if (!hub || !context)
        return;
    for (ICaptureDeviceHandler* handler : handlers)
    {
        const CCaptureDeviceConfiguration* configuration = handler->GetDeviceConfig();
        // A handler without a configuration has no identifier to queue, so it is passed over
        // before the hub is asked.
        if (configuration && hub->BuildDeviceConnectionMessagesForMonitor(handler, nullptr, context))
            context->QueueDeviceToSend(configuration->m_iDeviceID);
    }
}

void CCaptureDeviceHandlersVector::AddDevicesSummary(SDevicesSummaryMessage& message,
                                                     CMessagingConnnectionContext* context,
                                                     CAccessPermissionTables* tables)
{
    CSnapshot handlers(*this);
    for (ICaptureDeviceHandler* handler : handlers)
    {
        const CCaptureDeviceConfiguration* configuration = handler->GetDeviceConfig();
        const CCaptureDeviceStatus* status = handler->GetDeviceStatus();
        const CCaptureDeviceStatusExtension* extension = handler->GetDeviceStatusExtension();
        // The summary needs all three records; a handler that lacks one is left out.
        if (!configuration || !status || !extension)
            continue;
        int device = configuration->m_iDeviceID;
        // The context decides if there is one, otherwise the public tables do; with neither,
        // nothing is visible.
        bool visible = context ? context->IsDeviceAccessSufficient(device, EDAL_LEVEL_AWARE)
                               : (tables && tables->IsPublicDeviceAccessSufficient(device, EDAL_LEVEL_AWARE));
        if (visible)
            status->AddDeviceSummary(*configuration, *extension, message);
    }
}

int CCaptureDeviceHandlersVector::GetDevices(SConnectedDeviceEntry* entries, int maxEntries) const
{
    // Without a buffer maxEntries is ignored and the number of handlers is returned. With a buffer
    // and a maximum of zero or less, nothing is filled and the result is 0.
    if (!entries)
        return GetCount();
    CSnapshot handlers(*this);
    int filled = 0;
    for (ICaptureDeviceHandler* handler : handlers)
    {
        if (filled >= maxEntries)
            break;
        const CCaptureDeviceConfiguration* configuration = handler->GetDeviceConfig();
        const CCaptureDeviceStatus* status = handler->GetDeviceStatus();
        SConnectedDeviceEntry& entry = entries[filled++];
        // The row is reset first, so a reused buffer keeps no name or flag from earlier contents
        // when the handler has no status.
        entry = SConnectedDeviceEntry();
        // A handler without a configuration still takes up a row, with identifier 0.
        entry.m_uiDeviceID = configuration ? static_cast<unsigned int>(configuration->m_iDeviceID) : 0;
        if (status)
        {
            entry.m_wsDeviceName = status->m_wsDeviceName;
            entry.m_bCanSleep = status->m_bCanSleep;
        }
    }
    return filled;
}

void CCaptureDeviceHandlersVector::IntroduceDevicesToLocalMonitors(CMonitorHandlersVector* monitors)
{
    CSnapshot handlers(*this);
    if (!monitors)
        return;
    for (ICaptureDeviceHandler* handler : handlers)
        monitors->IntroduceLocalDevice(handler);
}

void CCaptureDeviceHandlersVector::DistributeMonitorMessage(ICaptureDeviceHandlersManagement* hub,
                                                            SMonitorMessage& message, unsigned flags)
{
    CSnapshot handlers(*this);
    if (!hub)
        return;
    for (ICaptureDeviceHandler* handler : handlers)
    {
        const CCaptureDeviceConfiguration* configuration = handler->GetDeviceConfig();
        if (!configuration)
            continue;
        // The caller's message is reused and readdressed for each configured handler, so after the
        // call it carries the identifier of the last one.
        message.m_iDeviceID = configuration->m_iDeviceID;
        hub->DistributeMonitorMessage(message, static_cast<int>(flags));
    }
}

void CCaptureDeviceHandlersVector::HandleLocalRecorderStatusChange(bool recording)
{
    // The handlers are called from a snapshot, so one that adds to or clears the list in its
    // callback does not disturb this loop.
    CSnapshot handlers(*this);
    for (ICaptureDeviceHandler* handler : handlers)
        handler->HandleLocalRecorderStatusChange(recording);
}

void CCaptureDeviceHandlersVector::HandlePacketSendFailure()
{
    CSnapshot handlers(*this);
    for (ICaptureDeviceHandler* handler : handlers)
        handler->HandlePacketSendFailure();
}

void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(EStorageFunctionalState state)
{
    CSnapshot handlers(*this);
    for (ICaptureDeviceHandler* handler : handlers)
        handler->HandleStorageFunctionalState(state);
}

void CCaptureDeviceHandlersVector::SetLocalCalendarTimeSource(PFN_LocalCalendarTime source)
{
    // A null source brings back the system's local time.
    m_pfnLocalTime = source ? source : &mu::GetCurrentLocalTimeComponents;
}

// Compares the local clock with a global time turned into the local time of the first suitable
// handler's rules, and has the hub set the clock if it is off by too much or not sane at all.
// Sources other than NTP and GPS are ignored.
void CCaptureDeviceHandlersVector::TuneByGlobalTime(ICaptureDeviceHandlersManagement* hub, IXMLLogger* logger,
                                                    long long globalTime, EGlobalTimeSourceType source)
{
    CFunctionSwitch fs("CDHV::TBGT");
    CSnapshot handlers(*this);
    if (!hub || handlers.empty() || (source != EGTST_NTP && source != EGTST_GPS))
        return;
    mu::STimeComponents now;
    m_pfnLocalTime(now);
    bool sane = mu::IsCurrentTimeSane(now);
    // The clock shows local time: its fields are compared as they are.
    long long local = now.GetStandardTimeValue();

    const CCaptureDeviceRules::STimeSync* rules = nullptr;
    for (ICaptureDeviceHandler* handler : handlers)
    {
        const CCaptureDeviceRules* deviceRules = handler->GetDeviceRules();
        if (!deviceRules)
            continue;
        const CCaptureDeviceRules::STimeSync& sync = deviceRules->m_tsTimeSync;
        // The rules must allow the source at hand: a device that syncs from NTP only is passed
        // over when the time comes from GPS.
        bool takes = source == EGTST_NTP ? sync.m_bSyncFromNTP : sync.m_bSyncFromLocation;
        if (!sync.m_wsZoneName.empty() && takes)
        {
            // The first match in list order settles the zone for the whole machine; later handlers
            // are not consulted.
            rules = &sync;
            break;
        }
    }
    if (!rules)
        return;
    // Zone minutes become seconds, plus one hour for daylight saving. A zone of 60 minutes with
    // daylight saving adds 3600 + 3600 = 7200 seconds to the global time.
    long long target = globalTime + 60LL * rules->m_iZoneMinutes + (rules->m_bDaylightSaving ? SECONDS_PER_HOUR : 0);
    // Positive when the local clock is behind the target, negative when it is ahead.
    long long difference = target - local;
    // A difference of exactly the tolerated maximum still leaves the clock alone. A clock that is
    // not sane is set however small the difference looks.
    if (sane && std::llabs(difference) <= MAX_TOLERATED_TIME_DIFFERENCE)
        return;
    mu::STimeComponents targetTime;
    targetTime.FromStandardTimeValue(target);
    hub->SetTime(targetTime);
    // The clock has been set by now; this return only saves building a record that a logger
    // limited to levels above warning does not want.
    if (!logger || logger->GetLowestLoggerServerity() > IBaseLogger::SEV_WARNING)
        return;
    CXMLLogMessage record(sane ? L"Found time difference" : L"Setting insane time");
    record.AddParameter(L"Source", source == EGTST_NTP ? L"NTP" : L"GPS");
    record.AddParameter(L"New-Time", CalendarText(target).c_str());
    // The old time and the difference mean nothing for a clock that was not sane, so they are
    // logged only for a sane one.
    if (sane)
    {
        record.AddParameter(L"Old-Time", CalendarText(local).c_str());
        char span[128];
        mu::GetTimeSpanString(difference, span, static_cast<int>(sizeof(span)));
        record.AddParameter(L"Difference", span);
    }
    record.Send(logger, IBaseLogger::SEV_WARNING);
}
