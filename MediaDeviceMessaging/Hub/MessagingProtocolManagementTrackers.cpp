// The hub: text packets of plain GPS trackers. A configured tracker gets a datagram context
// and a device channel built from its stored records, and each of its fixes is distributed
// as a device's binary location packet.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "DeviceModel/HasCaptureDeviceInformation.h"
#include "DeviceModel/HasGuestDeviceInformation.h"
#include "Network/ConnectionsSet.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MonitorChannelsMap.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/LocationPacket.h"
#include "Wire/TrackerPacketFields.h"

namespace
{
// Turns a GPS tracker's text packet into a registered device and a location for monitors. The
// tracker's IMEI leads to stored records, which are copied under m_meGuestDevices and then used
// without the lock. After the checks on the device ID, the peer gets a datagram context if it has
// none, and the device gets a channel or has the context added to its present one. Only then is
// the position looked at, so a packet without a fix still registers the device.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
typedef AutoDeleteThreadObjectImpl<CCaptureDeviceChannel> CNewCaptureDeviceChannel;

// A tracker's stored records, copied while the information object is held.
struct STrackerRecords
{
    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
    CCaptureDeviceRules m_cdrRules;
    CCaptureDeviceStatusExtension m_cdseStatusExtension;
    SGeoFences m_gfFences;

    // A getter may return null; that record then keeps its default-constructed value.
    explicit STrackerRecords(IHasCaptureDeviceInformation& information)
    {
        if (const CCaptureDeviceConfiguration* configuration = information.GetDeviceConfig())
            m_cdcConfiguration = *configuration;
        if (const CCaptureDeviceStatus* status = information.GetDeviceStatus())
            m_cdsStatus = *status;
        if (const CCaptureDeviceRules* rules = information.GetDeviceRules())
            m_cdrRules = *rules;
        if (const CCaptureDeviceStatusExtension* extension = information.GetDeviceStatusExtension())
            m_cdseStatusExtension = *extension;
        if (const SGeoFences* fences = information.GetDeviceGeoFences())
            m_gfFences = *fences;
    }
};

// Widens each byte by itself without decoding, which suits plain ASCII such as an IMEI.
std::wstring WideText(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}
} // namespace

// The source is lent, not owned. HandleTrackerPacket holds the same lock during its look-up, so
// once this returns no look-up is still running in the previous source, and null can be set to
// detach it.
void CMessagingProtocolManagement::SetGuestDeviceInformation(IHasGuestDeviceInformation* source)
{
    CMutexProtection lock(m_meGuestDevices, WAIT_FOREVER);
    m_phgdiGuestDevices = source;
}

// Returns a copy made under the lock, because packets may replace the text at any time.
std::string CMessagingProtocolManagement::GetLastUnconfiguredTrackerID()
{
    CMutexProtection lock(m_meGuestDevices, WAIT_FOREVER);
    return m_sLastUnconfiguredTracker;
}

// A null context means that the peer has none yet, and one is made here. The packets that are
// refused return before that point, so an unknown tracker or one with a wrong device ID leaves no
// new context behind.
void CMessagingProtocolManagement::HandleTrackerPacket(IPacketsReceiver* receiver,
                                                       INetworkConnectionsProvider* provider, const char* address,
                                                       int port, CMessagingConnnectionContext* context,
                                                       const STrackerPacketFields& tracker)
{
    CFunctionSwitch fs("MPM::HTP");
    if (m_bShuttingDown || !m_pcdcmDeviceChannels || !m_pcsConnections || !receiver || !address)
        return;

    // The records, copied under the lock that keeps the source alive during the look-up.
    bool hasSource = false;
    // Declared outside the locked block, so that the information object stays held after the lock
    // is released and until its records are copied.
    CStickyScope informationScope;
    IHasCaptureDeviceInformation* information = nullptr;
    {
        CMutexProtection lock(m_meGuestDevices, WAIT_FOREVER);
        // Remembered for the log text below, which tells an unknown tracker from a hub without any
        // source.
        hasSource = m_phgdiGuestDevices != nullptr;
        if (hasSource)
        {
            information = m_phgdiGuestDevices->GetGuestDeviceInformation(tracker.m_sIMEI, informationScope);
            if (!information)
                m_sLastUnconfiguredTracker = tracker.m_sIMEI;
        }
    }
    if (!information)
    {
        // One a datagram from anyone: bounded per sender, the identifier cut to a short text.
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        {
            CXMLLogMessage record(hasSource ? L"Tracker packet for unknown device"
                                            : L"Tracker packet but missing information retriever");
            record.AddParameter(L"IMEI", WideText(CLogRateLimiter::PeerText(tracker.m_sIMEI)).c_str());
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    STrackerRecords records(*information);
    // The copies are complete, so the source's object is let go before the longer work starts.
    informationScope.Assign(nullptr);
    // The record kept and introduced to monitors holds no password.
    records.m_cdcConfiguration.ClearPasswords();

    int device = records.m_cdcConfiguration.m_iDeviceID;
    // Zero and negative identifiers are refused, which also keeps the later cast to unsigned from
    // turning a negative one into a large number.
    if (device <= 0)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Invalid device identifier");
        return;
    }

    CStickyScope channelScope;
    CCaptureDeviceChannel* channel = m_pcdcmDeviceChannels->FindDevice(device, channelScope);
    CCaptureDeviceConfiguration present;
    // If device 7 is present with hardware ID A and the tracker's record says 7 with hardware ID
    // B, the packet is dropped. With equal hardware IDs, or when no present configuration can be
    // read, it goes on.
    if (channel && GetDeviceConfig(device, present) &&
        present.m_wsHardwareID != records.m_cdcConfiguration.m_wsHardwareID)
    {
        // Another device has the tracker's device ID: the tracker does not speak for it.
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        {
            CXMLLogMessage record(L"Tracker device identifier in use");
            record.AddParameter(L"IMEI", WideText(CLogRateLimiter::PeerText(tracker.m_sIMEI)).c_str());
            record.AddParameter(L"Device ID", device);
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }

    // Holds the given context for the rest of the method, or takes over the new one below.
    CStickyScope contextScope(context);
    if (!context)
    {
        context = NewConnectionContext(true, contextScope);
        context->SetUDPContextParameters(this, true, address, address, port, m_pxlLogger, provider, ECF_TRACKER_UDP);
        context->SetLocalUDPContextParameters(receiver->GetListenAddress(), receiver->GetPortNumber());
        context->SetInterfaceName(receiver->GetInterfaceName());
        context->SetDisconnectionTime(DEFAULT_DISCONNECTION_TIME, true);
        // Joins the set only after its parameters are filled in, so that a thread finding it there
        // sees a complete context.
        m_pcsConnections->AddConnectionContext(context);
        context->LogPacketSessionBeginning(L"Tracker Packet Session Beginning");
    }

    // The present channel only gains this context; the records copied above do not overwrite what
    // it holds.
    if (channel)
        m_pcdcmDeviceChannels->AddDeviceConnectionContext(device, context);
    else
    {
        // The device password is not remembered from a stored configuration.
        CCaptureDeviceChannel* offered = new CNewCaptureDeviceChannel();
        // Keeps the offered channel alive until the end of this block, whether or not the map
        // accepts it.
        CStickyScope held(offered);
        offered->AddConnectionContext(context);
        // All records are set before the channel is offered, since other threads can reach it once
        // the map has it.
        offered->SetConfiguration(records.m_cdcConfiguration);
        offered->SetStatus(records.m_cdsStatus);
        offered->SetRules(records.m_cdrRules);
        offered->SetStatusExtension(records.m_cdseStatusExtension);
        offered->SetGeoFences(records.m_gfFences);
        offered->SetLogger(m_pxlLogger);
        offered->SetEarthTime(m_petEarthTime);
        bool contextIsNew = true;
        bool deviceIsNew = true;
        // Monitors get the complete device only if the map accepted the channel and found the
        // device new. Two packets arriving together thus need not announce it twice.
        if (m_pcdcmDeviceChannels->AcceptNewCaptureDeviceChannel(offered, context, contextIsNew, deviceIsNew) &&
            deviceIsNew && m_pmcmMonitorChannels)
            m_pmcmMonitorChannels->SendCompleteDeviceToMonitors(offered);
    }

    // An absent fix is normal and ends here silently; only a latitude or longitude that could not
    // be read is logged.
    if (!(tracker.m_uiFlags & STrackerPacketFields::TPF_POSITION))
    {
        // The device stays registered; a malformed position is only named in the log.
        bool malformed = tracker.m_iFixResult == STrackerPacketFields::TFR_BAD_LATITUDE ||
                         tracker.m_iFixResult == STrackerPacketFields::TFR_BAD_LONGITUDE;
        if (malformed && LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Invalid tracker position");
            record.AddParameter(L"IMEI", WideText(tracker.m_sIMEI).c_str());
            record.AddParameter(L"Reason", STrackerPacketFields::GetFixResultText(tracker.m_iFixResult));
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }

    SLocationPacket location;
    location.m_uiDeviceID = static_cast<unsigned int>(device);
    location.m_dLatitude = tracker.m_dLatitude;
    location.m_dLongitude = tracker.m_dLongitude;
    location.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
    // Without a time of day the global time flag stays clear, and the position goes out without a
    // time.
    if (tracker.m_uiFlags & STrackerPacketFields::TPF_TIME_OF_DAY)
    {
        // Below 86,400: a time of day, not a full global time.
        location.m_uiFlags |= SLocationPacket::LF_GLOBAL_TIME_VALID;
        location.m_uiGlobalTime = static_cast<unsigned int>(tracker.m_iTimeOfDay);
    }
    // The packet goes to monitors' send queues, which hold it until their sends complete: it
    // comes from the pool, which takes it back after the last one.
    SBinaryPacketFields* packet = AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
    if (!packet)
        return;
    if (!packet->AllocateLocationPacket(location))
    {
        // Nothing has been queued yet, so the packet has to be given back by hand.
        packet->ReturnPacket();
        return;
    }
    packet->m_bpsStatus = BPS_SEND_ONCE;
    // The packet is not returned here: from this call on it belongs to the send queues.
    DistributeDeviceLocation(location, packet, false);
}
