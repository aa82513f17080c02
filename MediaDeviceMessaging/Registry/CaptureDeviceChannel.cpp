/*
 * Keeps the current state of one capture device and lets threads read and replace it at the same
 * time. Records arrive as XML, stored copies, events or monitor messages and change under the
 * records lock, while the two histories have a lock of their own. A new status extension also
 * triggers an attempt to tie the device's clock to the earth time; as long as no time base exists,
 * SetTimestamp estimates one from a packet's arrival. GetLocalTimestamp and GetLatency apply the
 * resulting offset, which is held in atomics instead of under a lock. Traffic figures and
 * recording identifiers are collected from the connection contexts on request.
 */
#include "Registry/CaptureDeviceChannel.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/XMLLogMessage.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/EarthTime.h"
#include "Registry/EventsHistory.h"
#include "Registry/LocationsHistory.h"
#include "Registry/MediaRecorderStatus.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Clocks.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/PeriodicSummary.h"
#include "Runtime/Sticky.h"
#include "Wire/MonitorMessage.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
}

CCaptureDeviceChannel::CCaptureDeviceChannel()
    : m_pxlLogger(nullptr),
      m_petEarthTime(nullptr),
      m_edalAccessLevel(EDAL_LEVEL_ADMINISTRATIVE),
      m_bInUse(false),
      m_bWarnOnPositiveLatency(true),
      m_bWarnOnNegativeLatency(true),
      m_iDeviceID(0),
      m_llTimeOffset(0),
      m_iTimeBaseState(TBS_NONE)
{
}

CCaptureDeviceChannel::~CCaptureDeviceChannel()
{
    // The contexts are let go while all members of the channel still exist. The earth time is
    // released because SetEarthTime counted it; the logger is not, since SetLogger stores the bare
    // pointer.
    m_cclContexts.ReleaseAll();
    if (m_petEarthTime)
        m_petEarthTime->Release();
}

// ---- Records ----

void CCaptureDeviceChannel::SetConfiguration(const CCaptureDeviceConfiguration& configuration)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_cdcConfiguration = configuration;
    m_iDeviceID = configuration.m_iDeviceID;
}

void CCaptureDeviceChannel::SetConfiguration(CEasyXMLNode& node)
{
    // Parsing into a fresh local record keeps the XML work outside the lock, and nothing of the
    // previous record survives in the new one.
    CCaptureDeviceConfiguration configuration;
    configuration.FromXML(node);
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_cdcConfiguration = configuration;
    m_iDeviceID = configuration.m_iDeviceID;
    m_wsDevicePassword = configuration.m_wsPassword;
}

void CCaptureDeviceChannel::SetStatus(CEasyXMLNode& node)
{
    CCaptureDeviceStatus status;
    status.FromXML(node);
    {
        // The inner scope ends the lock before the title is passed on to the contexts.
        CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
        m_cdsStatus = status;
    }
    // The device's connections are shown under its name.
    m_cclContexts.SetTitle(status.m_wsDeviceName);
}

void CCaptureDeviceChannel::ApplyEvent(const SCaptureDeviceEvent& event)
{
    // One lock spans all four records, so a reader holding LockRecords sees the event either in
    // all of them or in none.
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_cdsStatus.ApplyEvent(event, m_pxlLogger);
    m_cdrRules.ApplyEvent(event);
    m_cdseStatusExtension.ApplyEvent(event);
    m_gfGeoFences.ApplyEvent(event);
}

void CCaptureDeviceChannel::SetBatteryState(bool powerKnown, double partialPower, EBatteryChargingState state)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    // When the power is unknown, the last stored value stays and only the charging state is
    // replaced.
    if (powerKnown)
        m_cdseStatusExtension.SetPartialBatteryPower(partialPower);
    m_cdseStatusExtension.SetBatteryChargingState(state);
}

void CCaptureDeviceChannel::ApplyMonitorMessage(const SMonitorMessage& message, bool& statusChanged,
                                                CCaptureDeviceStatus& status, bool& extensionChanged,
                                                CCaptureDeviceStatusExtension& extension)
{
    // The copies are made under the same lock as the change, so the caller can go on working with
    // them after the lock is gone. When a flag comes back false, its output record has not been
    // touched.
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    statusChanged = m_cdsStatus.ApplyMonitorMessage(message);
    if (statusChanged)
        status = m_cdsStatus;
    extensionChanged = m_cdseStatusExtension.ApplyMonitorMessage(message);
    if (extensionChanged)
        extension = m_cdseStatusExtension;
}

void CCaptureDeviceChannel::SetGeoFences(const SGeoFences& fences)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_gfGeoFences = fences;
}

// Unlike the XML overload, this one leaves the title of the contexts as it is.
void CCaptureDeviceChannel::SetStatus(const CCaptureDeviceStatus& status)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_cdsStatus = status;
}

void CCaptureDeviceChannel::SetRules(const CCaptureDeviceRules& rules)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_cdrRules = rules;
}

void CCaptureDeviceChannel::SetStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    {
        // The lock must end before the time base is computed, because that step takes it again for
        // its own short reading and then asks the earth time without it.
        CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
        m_cdseStatusExtension = extension;
    }
    TryToComputeRelativeTimestampFromEarthTimeSync();
}

void CCaptureDeviceChannel::StampConfiguration(int seconds)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_cdcConfiguration.m_iTimestamp = seconds;
}

void CCaptureDeviceChannel::SetRules(CEasyXMLNode& node)
{
    CCaptureDeviceRules rules;
    rules.FromXML(node);
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_cdrRules = rules;
}

void CCaptureDeviceChannel::SetStatusExtension(CEasyXMLNode& node)
{
    CCaptureDeviceStatusExtension extension;
    extension.FromXML(node);
    {
        CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
        m_cdseStatusExtension = extension;
    }
    TryToComputeRelativeTimestampFromEarthTimeSync();
}

void CCaptureDeviceChannel::SetEarthTime(CEarthTime* earthTime)
{
    // The old pointer is carried out of the locked block so that its Release, which may be the
    // last one, does not run under the records lock. Passing null detaches the channel from the
    // earth time; an offset already computed stays in force.
    CEarthTime* previous;
    {
        CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
        if (earthTime == m_petEarthTime)
            return;
        // The new object is counted before it is stored, so another thread that picks the pointer
        // up under the lock finds it already held by the channel.
        if (earthTime)
            earthTime->AddRef();
        previous = m_petEarthTime;
        m_petEarthTime = earthTime;
    }
    if (previous)
        previous->Release();
}

std::wstring CCaptureDeviceChannel::GetDevicePassword()
{
    // The text is returned by value and copied while the lock is held, so a later SetConfiguration
    // cannot change it under the caller. The other text getters work the same way.
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    return m_wsDevicePassword;
}

std::wstring CCaptureDeviceChannel::GetDeviceName()
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    return m_cdsStatus.m_wsDeviceName;
}

std::wstring CCaptureDeviceChannel::GetUserName()
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    return m_wsUserName;
}

void CCaptureDeviceChannel::SetUserName(const std::wstring& name)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_wsUserName = name;
}

std::wstring CCaptureDeviceChannel::GetImageAddress()
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    return m_wsImageAddress;
}

void CCaptureDeviceChannel::SetImageAddress(const std::wstring& address)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    m_wsImageAddress = address;
}

// ---- Connection contexts ----

bool CCaptureDeviceChannel::IsAnyVideoChannelStreaming()
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    for (size_t index = 0; index < m_cdsStatus.m_vVideoChannels.size(); ++index)
        if (m_cdsStatus.IsVideoChannelStreaming(static_cast<int>(index)))
            return true;
    return false;
}

int CCaptureDeviceChannel::FillRoutingStatisticsMessage(SMonitorMessage& message)
{
    message.m_emtType = SMonitorMessage::MT_DEVICE_ROUTING_STATISTICS;
    message.m_iDeviceID = GetDeviceID();
    int count = 0;
    // Entries are appended to whatever the message already holds, so the count can be smaller than
    // the size of the list. The return inside the lambda skips one context only; the loop goes on
    // with the next.
    m_cclContexts.ForEach([&](CMessagingConnnectionContext* context) {
        std::string address;
        if (!context->IsAccepted() || !context->GetAnyRemoteAddress(address))
            return;
        SMonitorMessage::SRouteStatisticsEntry entry;
        entry.m_sAddress = address;
        // The size is the traffic of both directions in the last period: 3000 bytes received and
        // 1000 sent give 4000.
        entry.m_iSize = context->GetReceivedSummary()->m_iLastPeriodBytes + context->GetSentSummary()->m_iLastPeriodBytes;
        message.m_vRouteStatistics.push_back(entry);
        ++count;
    });
    return count;
}

void CCaptureDeviceChannel::FillConnectedDeviceEntry(SConnectedDeviceEntry* entry)
{
    if (!entry)
        return;
    entry->m_uiDeviceID = static_cast<unsigned int>(GetDeviceID());
    {
        CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
        entry->m_bCanSleep = m_cdsStatus.m_bCanSleep;
        entry->m_wsDeviceName = m_cdsStatus.m_wsDeviceName;
    }
    // The version is zeroed first and the traffic fields are zeroed below when there is no
    // context, so a reused entry does not keep figures from an earlier device.
    entry->m_iVersionNumber = 0;
    CStickyScope scope;
    CMessagingConnnectionContext* context = GetDefaultConnectionContext(scope);
    if (!context)
    {
        entry->m_sRemoteAddress.clear();
        entry->m_iReceivedBytes = entry->m_iSentBytes = 0;
        entry->m_uiReceivedPackets = entry->m_uiSentPackets = 0;
        return;
    }
    entry->m_iVersionNumber = context->GetRemoteVersionNumber();
    std::string address;
    context->GetAnyRemoteAddress(address);
    entry->m_sRemoteAddress = address;
    CPeriodicSummary received;
    CPeriodicSummary sent;
    // The address and version come from the default context alone, but the traffic is taken from
    // the list of contexts as a whole.
    m_cclContexts.GetReceivedSummary(received);
    m_cclContexts.GetSentSummary(sent);
    entry->m_iReceivedBytes = received.m_iLastPeriodBytes;
    entry->m_iSentBytes = sent.m_iLastPeriodBytes;
    entry->m_uiReceivedPackets = static_cast<unsigned int>(received.m_iLastPeriodPackets);
    entry->m_uiSentPackets = static_cast<unsigned int>(sent.m_iLastPeriodPackets);
}

// ---- Features ----

bool CCaptureDeviceChannel::HasAllowedFeatures()
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    return m_upAllowedFeatures != nullptr;
}

bool CCaptureDeviceChannel::IsDeviceFeatureAllowed(EDeviceFeature feature)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    // A missing set and a set without this feature both give false; HasAllowedFeatures tells the
    // two apart.
    return m_upAllowedFeatures && m_upAllowedFeatures->count(feature) != 0;
}

void CCaptureDeviceChannel::AddDeviceAllowedFeature(EDeviceFeature feature)
{
    CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
    if (!m_upAllowedFeatures)
        m_upAllowedFeatures.reset(new std::set<EDeviceFeature>());
    m_upAllowedFeatures->insert(feature);
}

// ---- Time base ----

void CCaptureDeviceChannel::SetTimestamp(unsigned long long deviceTimestamp)
{
    SetTimestamp(deviceTimestamp, mu::GetTimestamp());
}

void CCaptureDeviceChannel::EstimateTimeBase(unsigned long long deviceTimestamp, unsigned long long localTimestamp)
{
    // Times are in microseconds. With a device timestamp of 1000000 and an arrival at 10000000,
    // the offset is 8500000 and the packet converts to 9500000, half a second before it arrived.
    // If the device clock is ahead, the unsigned subtraction wraps and the cast makes the offset
    // negative; adding it back as unsigned wraps again to the right value.
    m_llTimeOffset = static_cast<long long>(localTimestamp - deviceTimestamp - ESTIMATED_LEAD);
    // The state is written after the offset. Readers load the state first, so one that sees a time
    // base also finds an offset that has been set.
    m_iTimeBaseState = TBS_ESTIMATED;
}

void CCaptureDeviceChannel::SetTimestamp(unsigned long long deviceTimestamp, unsigned long long localTimestamp)
{
    // The first packet sets the time base, and later ones only check it. A small deviation changes
    // nothing, so converted timestamps do not jump with each packet's network delay.
    if (m_iTimeBaseState.load() == TBS_NONE)
    {
        EstimateTimeBase(deviceTimestamp, localTimestamp);
        return;
    }
    unsigned long long converted = deviceTimestamp + static_cast<unsigned long long>(m_llTimeOffset.load());
    // The bound is added to the smaller side instead of subtracting the two unsigned values, which
    // would wrap when the order is reversed. With an offset of 8500000, a device timestamp of
    // 2000000 converts to 10500000 and is accepted until local time passes 70500000.
    if (converted + MAX_TIMESTAMP_DRIFT < localTimestamp)
    {
        LogTimestampDifference(L"Device timestamp much earlier than my timestamp", localTimestamp - converted);
        // This also replaces a synchronised time base by an estimated one, after which GetLatency
        // reports nothing until the next successful synchronisation.
        EstimateTimeBase(deviceTimestamp, localTimestamp);
    }
    else if (converted > localTimestamp + MAX_TIMESTAMP_DRIFT)
    {
        LogTimestampDifference(L"Device timestamp much later than my timestamp", converted - localTimestamp);
        EstimateTimeBase(deviceTimestamp, localTimestamp);
    }
}

void CCaptureDeviceChannel::TryToComputeRelativeTimestampFromEarthTimeSync()
{
    unsigned long long deviceTimestamp = 0;
    unsigned long long ntpTime = 0;
    unsigned long long earthNTPTime = 0;
    unsigned long long earthLocalTimestamp = 0;
    CEarthTime* earthTime;
    {
        CMutexProtection lock(m_meRecordsExclusion, WAIT_FOREVER);
        if (!m_petEarthTime || !m_cdseStatusExtension.GetTimestampSync(deviceTimestamp, ntpTime))
            return;
        earthTime = m_petEarthTime;
        // The extra reference keeps the object alive once the lock is gone, even if SetEarthTime
        // replaces it in the meantime.
        earthTime->AddRef();
    }
    bool synchronized = earthTime->GetSynchronization(earthNTPTime, earthLocalTimestamp);
    earthTime->Release();
    // Without a synchronised earth time the previous offset and state stay as they are, so an
    // estimate remains usable.
    if (!synchronized)
        return;
    // The two NTP times may be in either order, so their difference is made signed before it is
    // converted to microseconds.
    long long difference = CEarthTime::GetNTPTimeDiffInMicroseconds(static_cast<long long>(ntpTime - earthNTPTime));
    // The earth time pairs an NTP time with a local timestamp, and the device pairs an NTP time
    // with its own. If the earth pair has local time 100000000 and the device pair has 5000000
    // taken two seconds later, the offset is 95000000 + 2000000 = 97000000, and the device's
    // 5000000 converts to 102000000.
    m_llTimeOffset = static_cast<long long>(earthLocalTimestamp - deviceTimestamp) + difference;
    m_iTimeBaseState = TBS_SYNCHRONIZED;
}

unsigned long long CCaptureDeviceChannel::GetLocalTimestamp(unsigned long long deviceTimestamp) const
{
    // Without a time base the device timestamp is returned unchanged, so a caller that needs real
    // local time has to look at GetTimeBaseState.
    if (m_iTimeBaseState.load() == TBS_NONE)
        return deviceTimestamp;
    return deviceTimestamp + static_cast<unsigned long long>(m_llTimeOffset.load());
}

bool CCaptureDeviceChannel::GetLatency(unsigned long long deviceTimestamp, unsigned long long localTimestamp,
                                       long long& latency)
{
    // An estimated offset is derived from the arrival time itself, so a latency computed from it
    // would mean nothing.
    if (m_iTimeBaseState.load() != TBS_SYNCHRONIZED)
        return false;
    latency = static_cast<long long>(localTimestamp -
                                     (deviceTimestamp + static_cast<unsigned long long>(m_llTimeOffset.load())));
    if (latency > 0)
    {
        // The exchange lets exactly one thread see true, and no method here sets the flag again,
        // so each direction is reported at most once in the life of the channel.
        if (m_bWarnOnPositiveLatency.exchange(false))
            LogLatency(deviceTimestamp, localTimestamp, latency);
        return true;
    }
    if (latency < 0 && m_bWarnOnNegativeLatency.exchange(false))
        LogLatency(deviceTimestamp, localTimestamp, latency);
    return false;
}

bool CCaptureDeviceChannel::LoggerTakes(int severity) const
{
    // A logger takes a record when its lowest accepted severity is not above the given one.
    // Checking this first spares the work of building a record that would be dropped.
    return m_pxlLogger && m_pxlLogger->GetLowestLoggerServerity() <= severity;
}

void CCaptureDeviceChannel::LogTimestampDifference(const wchar_t* text, unsigned long long difference)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    char span[64] = {0};
    // The difference is in microseconds and is cut to whole seconds for the text: 90500000 becomes
    // 90.
    mu::GetTimeSpanString(static_cast<long long>(difference / 1000000ULL), span, static_cast<int>(sizeof(span)));
    CXMLLogMessage record(text);
    record.AddParameter(L"Difference", static_cast<const char*>(span));
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

void CCaptureDeviceChannel::LogLatency(unsigned long long deviceTimestamp, unsigned long long localTimestamp,
                                       long long latency)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    // The offset is read once, so Rel-TS and Conv-TS in the record agree even if another thread
    // changes the time base meanwhile.
    long long offset = m_llTimeOffset.load();
    CXMLLogMessage record(L"Latency report");
    record.AddParameter(L"Device-ID", static_cast<long long>(GetDeviceID()));
    record.AddParameter(L"Dev-TS", static_cast<long long>(deviceTimestamp));
    record.AddParameter(L"Rel-TS", offset);
    record.AddParameter(L"Conv-TS", static_cast<long long>(deviceTimestamp + static_cast<unsigned long long>(offset)));
    record.AddParameter(L"Cur-TS", static_cast<long long>(localTimestamp));
    record.AddParameter(L"Latency", latency);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// ---- Usage ----

void CCaptureDeviceChannel::SetUsage(bool inUse)
{
    // The exchange returns the old value in one step, so when several threads end the usage at
    // once only one of them logs the disconnection. Repeated calls with false log nothing.
    bool wasInUse = m_bInUse.exchange(inUse);
    if (wasInUse && !inUse)
    {
        CEventsHistory* history;
        {
            // The lock covers only the reading of the pointer and is released before the event is
            // logged. No history is created for this event; a channel without one logs nothing.
            CMutexProtection lock(m_meHistoriesExclusion, 0xFFFFFFFFUL);
            history = m_upEventsHistory.get();
        }
        // The history lives as long as the channel.
        if (history)
        {
            SCaptureDeviceEvent disconnected;
            disconnected.m_eetType = SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED;
            disconnected.m_iDeviceID = GetDeviceID();
            history->LogEvent(disconnected, true);
        }
    }
}

// ---- Recording histories and recordings of server connections ----

void CCaptureDeviceChannel::GetOrCreateEventsHistory(CEventsHistory** history, bool& created)
{
    // Checking and creating under one lock gives every caller the same object, and only the caller
    // that caused the creation sees created as true.
    CMutexProtection lock(m_meHistoriesExclusion, 0xFFFFFFFFUL);
    created = !m_upEventsHistory;
    if (created)
        m_upEventsHistory.reset(new CEventsHistory());
    *history = m_upEventsHistory.get();
}

void CCaptureDeviceChannel::GetOrCreateLocationsHistory(CLocationsHistory** history, bool& created)
{
    CMutexProtection lock(m_meHistoriesExclusion, 0xFFFFFFFFUL);
    created = !m_upLocationsHistory;
    if (created)
        m_upLocationsHistory.reset(new CLocationsHistory());
    *history = m_upLocationsHistory.get();
}

void CCaptureDeviceChannel::HandleLocalRecordingConfigurationChange()
{
    // Both histories are notified under the lock, so none can be created halfway through. One that
    // does not exist yet is not created here.
    CMutexProtection lock(m_meHistoriesExclusion, 0xFFFFFFFFUL);
    if (m_upLocationsHistory)
        m_upLocationsHistory->HandleConfigurationChange();
    if (m_upEventsHistory)
        m_upEventsHistory->HandleConfigurationChange();
}

int CCaptureDeviceChannel::FindServerChannelRecording(ESourceChannelType type, int index, bool manualOnly)
{
    int device = GetDeviceID();
    int found = -1;
    m_cclContexts.ForEach([&](CMessagingConnnectionContext* context) {
        // ForEach has no early end, so the test on found makes the remaining contexts pass without
        // a search, and the first match wins. If three server connections give -1, 7 and 9, the
        // result is 7. Zero counts as a found identifier.
        if (found < 0 && context && context->IsServerOpenedLink())
            found = FindChannel(context->GetMediaRecordingStatus(), device, type, index, manualOnly);
    });
    return found;
}

int CCaptureDeviceChannel::FindServerChannelRecording(int videoIndex, int audioIndex, bool manualOnly)
{
    int device = GetDeviceID();
    int found = -1;
    m_cclContexts.ForEach([&](CMessagingConnnectionContext* context) {
        // Works like the overload above, but looks for one recording that matches the video and
        // audio pair.
        if (found < 0 && context && context->IsServerOpenedLink())
            found = FindRecording(context->GetMediaRecordingStatus(), device, videoIndex, audioIndex, manualOnly);
    });
    return found;
}
