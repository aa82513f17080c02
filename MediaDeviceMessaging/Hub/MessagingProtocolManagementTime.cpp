// The hub's time client, its probes, the setting of the clock and the local capture devices.

#include "Hub/MessagingProtocolManagement.h"

#include "Data/XMLLogMessage.h"
#include "Network/ConnectionsSet.h"
#include "Network/NetworkProvidersMap.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/CaptureDeviceHandler.h"
#include "Registry/EarthTime.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/Clocks.h"
#include "Runtime/StateReport.h"
#include "Wire/MonitorMessage.h"

// Connects the hub to its time client and passes time on to the local capture devices. Network
// addresses go to the time client, timestamps and global time go to the devices, and a counter
// stepped by the one-second job sends the time queries again when no sync has come for a while.
// Setting the clock by hand is done with the connection timers stopped and the recording files
// closed. Most entry points do nothing while the hub shuts down.
void CMessagingProtocolManagement::SetTimeServerHost(const std::string& host)
{
    if (m_petEarthTime && !host.empty())
        m_petEarthTime->SetServerHost(host);
}

void CMessagingProtocolManagement::StartEarthTime(INetworkConnectionsProvider* provider)
{
    CFunctionSwitch fs("MPM::SET");
    if (!m_petEarthTime || !provider || m_bShuttingDown)
        return;
    if (m_pnpmNetworkProviders && m_pnpmNetworkProviders->IsAddressBindingEnabled() &&
        provider->GetNetworkInterfaces())
    {
        // The listener is added before the present addresses are replayed, so that an address
        // appearing in between is not missed.
        m_pnpmNetworkProviders->AddChangesListener(provider, m_petEarthTime);
        m_pnpmNetworkProviders->HandleAllNetworkAddressesAsNew(provider, m_petEarthTime);
    }
    else
        m_petEarthTime->HandleNewNetworkAddress(provider, L"", ENIT_UNKNOWN, 0, "");
}

void CMessagingProtocolManagement::HandleTimestampSync(unsigned long long ntpTime, unsigned long long localTimestamp)
{
    // Reset ahead of the early return: any sync puts off the next query by a full
    // TIME_REQUERY_SECONDS, even with no local device.
    m_iTimeRequerySeconds = 0;
    if (m_cdhvLocalDevices.IsEmpty() || m_bShuttingDown)
        return;
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_DEVICE_TIMESTAMP_SYNC;
    message.m_llNTPTime = static_cast<long long>(ntpTime);
    message.m_llTimestamp = static_cast<long long>(localTimestamp);
    m_cdhvLocalDevices.DistributeMonitorMessage(this, message, 0);
}

void CMessagingProtocolManagement::HandleGlobalTime(long long unixSeconds)
{
    // Both conditions are tested on each report, so tuning can be switched while the time client
    // runs.
    if (!m_bGlobalTimeTuning || m_bShuttingDown)
        return;
    m_cdhvLocalDevices.TuneByGlobalTime(this, m_pxlLogger, unixSeconds, EGTST_NTP);
}

void CMessagingProtocolManagement::CountTimeRequerySecond()
{
    if (++m_iTimeRequerySeconds < TIME_REQUERY_SECONDS)
        return;
    m_iTimeRequerySeconds = 0;
    if (m_petEarthTime)
        m_petEarthTime->ResendTimeQueries();
}

// The order matters: timers stop and files close under the old time, then the clock changes, then
// the midnight task and the timers start again under the new one. The time is not checked here;
// SetTimeFromString does that first.
void CMessagingProtocolManagement::SetTime(const mu::STimeComponents& time)
{
    CFunctionSwitch fs("MPM::ST");
    m_bClockSet = true;
    if (m_pcsConnections)
        m_pcsConnections->StopConnectionTimers();
    if (m_pmrcRecorders)
        m_pmrcRecorders->CloseAllInternalFiles(false);
    mu::SetCurrentLocalTimeComponents(time);
    // The pending task's delay was worked out from the old time, so it is replaced, with the same
    // on or off setting.
    ScheduleMidnightStorageActions(m_bMidnightStorageActions.load());
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        std::wstring text;
        mu::GetTimeComponentsAsString(time, text);
        CXMLLogMessage record(L"Time Set");
        record.AddParameter(L"Time", text.c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    if (m_pcsConnections)
        m_pcsConnections->StartConnectionTimers();
}

bool CMessagingProtocolManagement::SetTimeFromString(const std::wstring& text)
{
    mu::STimeComponents time;
    if (!mu::GetTimeComponentsFromString(text, time) || !mu::IsCurrentTimeSane(time))
        return false;
    SetTime(time);
    return true;
}

void CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler* handler)
{
    if (!handler || m_bShuttingDown)
        return;
    // Added before monitors hear of it, so that the device is already known when they respond.
    m_cdhvLocalDevices.AddCaptureDeviceHandler(handler);
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->IntroduceLocalDevice(handler);
    CStringsVector texts;
    if (BuildDeviceConnectionMessagesForMonitor(handler, &texts, nullptr))
        for (const std::string& text : texts)
            SendMessageToMonitors(text.data(), static_cast<int>(text.size()), nullptr, 4);
}

void CMessagingProtocolManagement::UnregisterCaptureDevices()
{
    m_cdhvLocalDevices.Clear();
}
