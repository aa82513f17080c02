/*
 * Admits, finds, queries and removes connected device channels. Admission and removal change two
 * tables together under m_meExclusion: the channels by identifier, and the identifiers by
 * connection context. Incoming records pass through FindRecordChannel, which lets them in only
 * over a context of the device, and are then applied to a channel kept by the caller's scope. The
 * table's releases, the stream requests and the one-second work run after the lock is given up, on
 * references secured while it was held. m_nDevices follows the table's size so that some calls can
 * return early without locking.
 */
#include "Registry/CaptureDeviceChannelsMap.h"

#include <algorithm>
#include <iterator>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsVector.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/ICaptureDeviceChannelsManagement.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextSearch.h"
#include "Wire/MonitorMessage.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// The least score of a device name against a search text.
const double MIN_SEARCH_SCORE = 0.2;
} // namespace

CCaptureDeviceChannelsMap::CCaptureDeviceChannelsMap(ICaptureDeviceChannelsManagement* hub) : m_pmpmHub(hub) {}

CCaptureDeviceChannelsMap::~CCaptureDeviceChannelsMap()
{
    // The table holds plain pointers, so destroying it would release nothing; the entries'
    // references have to be given back here.
    LoseAllDevices();
}

// ---- Admission and removal ----

bool CCaptureDeviceChannelsMap::AcceptNewCaptureDeviceChannel(CCaptureDeviceChannel* channel,
                                                              CMessagingConnnectionContext* context,
                                                              bool& contextIsNew, bool& deviceIsNew)
{
    CFunctionSwitch fs("CDCM::ANCDC");
    // Both flags start as true and mean something only together with the result: a null channel
    // returns false with both still true.
    contextIsNew = true;
    deviceIsNew = true;
    if (!channel)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int device = channel->GetDeviceID();
    auto found = m_mChannels.find(device);
    if (found != m_mChannels.end())
    {
        deviceIsNew = false;
        CCaptureDeviceChannel* registered = found->second;
        // The configuration is taken over before the context is looked at, so a registered device
        // is updated even when the call then returns false for a null context. Offering the
        // registered channel itself skips the copy.
        if (registered != channel)
            registered->SetConfiguration(*channel->GetDeviceConfig());
        if (registered->IsDeviceContext(context))
        {
            contextIsNew = false;
            return true;
        }
        if (!context)
            return false;
        registered->AddConnectionContext(context);
        // The channel's own list and the table by context must agree. Without this entry
        // LoseBrokenConnectionDevices would not find the device when the context ends.
        BindUnprotected(context, device);
        return true;
    }
    // This reference belongs to the table and is given back after the entry is removed. In the
    // registered case above the map takes no reference to the offered channel.
    channel->AddRef();
    channel->SetUsage(true);
    m_mChannels.Set(device, channel);
    // Brought up to date under the lock after the table changes; a count left at zero would make
    // HasDevice and FindDevice miss the device.
    m_nDevices = m_mChannels.size();
    // The offered channel comes with its contexts.
    channel->GetContexts().ForEach([this, device](CMessagingConnnectionContext* carried) {
        // The context argument plays no part for a new device, so it gets bound only if the caller
        // has attached it to the channel beforehand.
        BindUnprotected(carried, device);
    });
    return true;
}

bool CCaptureDeviceChannelsMap::AddDeviceConnectionContext(int deviceID, CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("CDCM::ADCC");
    if (!context)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mChannels.find(deviceID);
    if (found == m_mChannels.end())
        return false;
    // The check keeps the same context from being added twice; a repeated call changes nothing and
    // still returns true.
    if (!found->second->IsDeviceContext(context))
    {
        found->second->AddConnectionContext(context);
        BindUnprotected(context, deviceID);
    }
    return true;
}

void CCaptureDeviceChannelsMap::BindUnprotected(CMessagingConnnectionContext* context, int deviceID)
{
    // The index operator creates the set for a context's first device, and the set ignores an
    // identifier it already contains.
    if (context)
        m_mapDevicesByContext[context].insert(deviceID);
}

void CCaptureDeviceChannelsMap::UnbindUnprotected(CMessagingConnnectionContext* context, int deviceID)
{
    auto bound = m_mapDevicesByContext.find(context);
    if (bound == m_mapDevicesByContext.end())
        return;
    bound->second.erase(deviceID);
    // Empty sets are not kept, so a context has an entry only while it is bound to at least one
    // device.
    if (bound->second.empty())
        m_mapDevicesByContext.erase(bound);
}

// Takes the context off the devices bound to it and sorts them by outcome. Say it is bound to 3, 7
// and 9: on 3 it is not the default, so 3 just loses it; on 7 it is the default but another
// context remains, so 7 goes to moved; on 9 it is the default and the last, so 9 leaves the table
// and lostDevices becomes {9}.
void CCaptureDeviceChannelsMap::LoseBrokenConnectionDevices(CMessagingConnnectionContext* context,
                                                            std::vector<int>& lostDevices)
{
    CFunctionSwitch fs("CDCM::LBCD");
    lostDevices.clear();
    if (m_nDevices.load() == 0 || !context)
        return;
    // Declared outside the locked block so that its references last until the stream requests at
    // the end are done.
    CCaptureDeviceChannelsVector moved(m_pmpmHub);
    std::vector<CCaptureDeviceChannel*> lost;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Only the context's own devices, in ascending order.
        auto bound = m_mapDevicesByContext.find(context);
        if (bound == m_mapDevicesByContext.end())
            return;
        std::set<int> devices;
        // The identifiers are swapped out first because erasing the entry destroys its set, and
        // the loop still needs them. Dropping the whole entry also makes an UnbindUnprotected per
        // device unnecessary.
        devices.swap(bound->second);
        m_mapDevicesByContext.erase(bound);
        for (int device : devices)
        {
            auto entry = m_mChannels.find(device);
            if (entry == m_mChannels.end())
                continue;
            CCaptureDeviceChannel* channel = entry->second;
            bool wasDefault = channel->RemoveConnectionContext(context);
            // A context that was not the default leaves the device with its default connection, so
            // there is no loss to report and no stream to request again.
            if (!wasDefault)
                continue;
            if (channel->HasContexts())
            {
                moved.Insert(channel);
                continue;
            }
            lostDevices.push_back(device);
            channel->SetUsage(false);
            // No AddRef here: lost takes over the table's own reference, and the one Release after
            // the lock balances the AddRef made at admission.
            lost.push_back(channel);
            m_mChannels.erase(entry);
        }
        m_nDevices = m_mChannels.size();
    }
    // The map's references go, and the streams are asked for again, with the map unlocked.
    for (CCaptureDeviceChannel* channel : lost)
        channel->Release();
    // The references in moved keep these channels alive even if another thread removes them from
    // the table meanwhile.
    for (CCaptureDeviceChannel* channel : moved.Channels())
        RequestDeviceStreams(channel);
}

// Makes the same decision as LoseBrokenConnectionDevices for a single device. An unknown device, a
// context that was not the default and a move to another default all return false, so true stands
// for a real drop alone.
bool CCaptureDeviceChannelsMap::LoseDeviceFromConnection(CMessagingConnnectionContext* context, int deviceID)
{
    CFunctionSwitch fs("CDCM::LDFC");
    CStickyScope scope;
    CCaptureDeviceChannel* lost = nullptr;
    CCaptureDeviceChannel* moved = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mChannels.find(deviceID);
        if (found == m_mChannels.end())
            return false;
        CCaptureDeviceChannel* channel = found->second;
        // Taken off the device whether or not it was its default.
        bool wasDefault = channel->RemoveConnectionContext(context);
        // Done before the early return below, so that a context that was not the default does not
        // stay bound to a device it no longer reaches.
        UnbindUnprotected(context, deviceID);
        if (!wasDefault)
            return false;
        if (channel->HasContexts())
        {
            // Once the lock is gone another thread may drop the table's reference; the scope keeps
            // the channel for the stream request.
            scope.Assign(channel);
            moved = channel;
        }
        else
        {
            channel->SetUsage(false);
            lost = channel;
            m_mChannels.erase(found);
            m_nDevices = m_mChannels.size();
        }
    }
    if (moved)
    {
        RequestDeviceStreams(moved);
        return false;
    }
    // Reached only with lost set, since the other outcomes have returned. The table's reference
    // may be the last one, so the channel may be deleted here, outside the lock.
    lost->Release();
    return true;
}

void CCaptureDeviceChannelsMap::LoseAllDevices()
{
    TChannels channels;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // The swap empties the table in one step, so other threads find no device from here on
        // while the releases run on a private copy. A second call finds nothing left to release.
        channels.swap(m_mChannels);
        m_mapDevicesByContext.clear();
        m_nDevices = 0;
    }
    for (auto& entry : channels)
        entry.second->Release();
}

void CCaptureDeviceChannelsMap::HandleLocalRecordingConfigurationChange()
{
    // The channels are told without the map's lock.
    std::vector<CCaptureDeviceChannel*> channels;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto& entry : m_mChannels)
        {
            // The extra reference keeps the channel alive between the unlock and its notification,
            // and is given back right after it.
            entry.second->AddRef();
            channels.push_back(entry.second);
        }
    }
    for (CCaptureDeviceChannel* channel : channels)
    {
        channel->HandleLocalRecordingConfigurationChange();
        channel->Release();
    }
}

void CCaptureDeviceChannelsMap::RequestDeviceStreams(CCaptureDeviceChannel* channel)
{
    if (!m_pmpmHub || !channel)
        return;
    CCaptureDeviceStatus status;
    // The status is copied under the records lock, so the hub gets a copy that does not change and
    // is called after that lock has been released.
    channel->LockRecords();
    status = *channel->GetDeviceStatus();
    channel->UnlockRecords();
    m_pmpmHub->ApplyCaptureDeviceStatus(status, true);
}

// ---- Lookup ----

bool CCaptureDeviceChannelsMap::HasDevice(int deviceID)
{
    // Zero answers without the lock. A count above zero only says that some device is registered,
    // so the table is still searched.
    if (m_nDevices.load() == 0)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_mChannels.count(deviceID) != 0;
}

CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindDevice(int deviceID, CStickyScope& scope)
{
    if (m_nDevices.load() == 0)
        return nullptr;
    // An introduction built while FillDevicesToSend holds the lock finds without locking again.
    bool held = m_meExclusion.IsLockedByCurrentThread();
    // Only a lock taken here is released here. Unlocking one that the caller already held would
    // open the caller's loop over the table to changes by other threads.
    if (!held)
        m_meExclusion.Lock(WAIT_FOREVER);
    CCaptureDeviceChannel* channel = m_mChannels.Lookup(deviceID);
    // Assigned before the unlock, because afterwards another thread could remove the entry and
    // release the channel. The returned pointer is good for as long as the scope holds it.
    if (channel != nullptr)
        scope.Assign(channel);
    if (!held)
        m_meExclusion.Unlock();
    return channel;
}

int CCaptureDeviceChannelsMap::GetNumDevices()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mChannels.size());
}

// ---- Records through the map ----

CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindRecordChannel(CMessagingConnnectionContext* context,
                                                                    CEasyXMLNode& node, CStickyScope& scope)
{
    int device = 0;
    if (!node.GetAttributeValue(L"vuz:DeviceID", device))
        return nullptr;
    // A local scope is used for the search, so the caller's scope stays untouched when the device
    // exists but the context is not one of its connections.
    CStickyScope held;
    CCaptureDeviceChannel* channel = FindDevice(device, held);
    if (!channel || !channel->IsDeviceContext(context))
        return nullptr;
    // The caller's scope takes the channel while the local one still holds it, so there is no
    // moment without a holder.
    scope.Assign(channel);
    return channel;
}

// The three Accept methods share one path: FindRecordChannel checks sender and device, the channel
// takes in the node, and out receives the channel's own record. False means that nothing was
// applied and out was not written.
bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatus(CMessagingConnnectionContext* context, CEasyXMLNode& node,
                                                          CStickyScope& scope, const CCaptureDeviceStatus** out)
{
    CCaptureDeviceChannel* channel = FindRecordChannel(context, node, scope);
    if (!channel)
        return false;
    channel->SetStatus(node);
    // This points into the channel, not to a copy, so the caller must keep its scope for as long
    // as it reads the record.
    if (out)
        *out = channel->GetDeviceStatus();
    return true;
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceRules(CMessagingConnnectionContext* context, CEasyXMLNode& node,
                                                         CStickyScope& scope, const CCaptureDeviceRules** out)
{
    CCaptureDeviceChannel* channel = FindRecordChannel(context, node, scope);
    if (!channel)
        return false;
    channel->SetRules(node);
    if (out)
        *out = channel->GetDeviceRules();
    return true;
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatusExtension(CMessagingConnnectionContext* context,
                                                                   CEasyXMLNode& node, CStickyScope& scope,
                                                                   const CCaptureDeviceStatusExtension** out)
{
    CCaptureDeviceChannel* channel = FindRecordChannel(context, node, scope);
    if (!channel)
        return false;
    channel->SetStatusExtension(node);
    if (out)
        *out = channel->GetDeviceStatusExtension();
    return true;
}

// ---- Introductions ----

void CCaptureDeviceChannelsMap::FillDevicesToSend(CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("CDCM::FDTS");
    if (!context || !m_pmpmHub)
        return;
    // Held through the hub's calls as well, so that other threads cannot change the table during
    // the loop.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto& entry : m_mChannels)
    {
        if (entry.second->IsDeviceContext(context))
            continue;
        // The hub's answer decides, and only the identifier is queued on the context.
        if (m_pmpmHub->BuildDeviceConnectionMessagesForMonitor(entry.first, nullptr, context))
            context->QueueDeviceToSend(entry.first);
    }
}

void CCaptureDeviceChannelsMap::SearchAndFillDevicesToSend(CMessagingConnnectionContext* context,
                                                           const std::wstring& searchText)
{
    CFunctionSwitch fs("CDCM::SAFDTS");
    if (!context || !m_pmpmHub)
        return;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto& entry : m_mChannels)
    {
        CCaptureDeviceChannel* channel = entry.second;
        // The comparison is for equality: a device at a higher level is passed over just like one
        // at a lower level.
        if (m_pmpmHub->GetDeviceAccessLevel(entry.first, context) != EDAL_LEVEL_SEARCHABLE)
            continue;
        if (channel->IsDeviceContext(context))
            continue;
        // The limit itself is enough: a score of 0.2 queues the device, 0.19 does not.
        if (mu::CompareSearchWords(searchText, channel->GetDeviceName()) >= MIN_SEARCH_SCORE)
            context->QueueDeviceToSend(entry.first);
    }
}

void CCaptureDeviceChannelsMap::AddDevicesSummary(SDevicesSummaryMessage& message, CMessagingConnnectionContext* context,
                                                  CAccessPermissionTables* tables)
{
    CFunctionSwitch fs("CDCM::ADS");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto& entry : m_mChannels)
    {
        CCaptureDeviceChannel* channel = entry.second;
        if (context && channel->IsDeviceContext(context))
            continue;
        // With a context its own access decides and tables is not looked at. With neither a
        // context nor tables no device is visible, and the message stays as it was.
        bool visible = context ? context->IsDeviceAccessSufficient(entry.first, EDAL_LEVEL_AWARE)
                               : (tables && tables->IsPublicDeviceAccessSufficient(entry.first, EDAL_LEVEL_AWARE));
        if (!visible)
            continue;
        // Status, configuration and extension are read under one records lock, so the summary does
        // not mix records from before and after an update.
        channel->LockRecords();
        channel->GetDeviceStatus()->AddDeviceSummary(*channel->GetDeviceConfig(), *channel->GetDeviceStatusExtension(),
                                                     message);
        channel->UnlockRecords();
    }
}

// ---- Queries ----

int CCaptureDeviceChannelsMap::GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The full count is returned only for a missing buffer or a maximum of zero or less. With 3
    // devices registered and room for 2 rows, the result is 2, not 3.
    if (!entries || maxEntries <= 0)
        return static_cast<int>(m_mChannels.size());
    int count = 0;
    for (auto& entry : m_mChannels)
    {
        if (count >= maxEntries)
            break;
        entry.second->FillConnectedDeviceEntry(&entries[count]);
        ++count;
    }
    return count;
}

int CCaptureDeviceChannelsMap::GetConnectedDevices(const CDeviceIDsSet& ids, SConnectedDeviceEntry* entries,
                                                   int maxEntries)
{
    // A negative maximum gives zero, whereas zero itself means no limit, so with a buffer and a
    // maximum of 0 the caller must have room for all the matches.
    if (maxEntries < 0 || ids.empty())
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int count = 0;
    for (auto& entry : m_mChannels)
    {
        if (maxEntries > 0 && count >= maxEntries)
            break;
        if (!ids.Find(entry.first))
            continue;
        // Without a buffer the matches are still counted, up to the same maximum.
        if (entries)
            entry.second->FillConnectedDeviceEntry(&entries[count]);
        ++count;
    }
    return count;
}

int CCaptureDeviceChannelsMap::GetConnectedDevicesPage(int first, SConnectedDeviceEntry* entries, int maxEntries,
                                                       int& total)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Set before the checks, so the caller learns the total even when no row is filled.
    total = static_cast<int>(m_mChannels.size());
    if (!entries || maxEntries <= 0 || first >= total)
        return 0;
    auto entry = m_mChannels.begin();
    // A negative first counts as 0, and the check above keeps the step inside the table. With 5
    // devices, first 3 and a maximum of 10, the rows numbered 3 and 4 are filled and 2 is
    // returned.
    std::advance(entry, std::max(0, first));
    int count = 0;
    for (; entry != m_mChannels.end() && count < maxEntries; ++entry)
        entry->second->FillConnectedDeviceEntry(&entries[count++]);
    return count;
}

int CCaptureDeviceChannelsMap::CountDevicesBelow(int device)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // With 10, 20 and 30 registered, 25 gives 2 and 20 gives 1, as the identifier itself is not
    // counted. For a registered device the result is its row number in GetConnectedDevicesPage.
    return static_cast<int>(std::distance(m_mChannels.begin(), m_mChannels.lower_bound(device)));
}

// ---- Periodic work ----

void CCaptureDeviceChannelsMap::HandleOneSecondPeriod()
{
    CFunctionSwitch fs("CDCM::HOSP");
    if (m_nDevices.load() == 0 || !m_pmpmHub)
        return;
    // An idle fleet has nothing here: no live stream to adapt, nobody for the statistics.
    const bool streams = m_pmpmHub->HasLiveStreams();
    const bool recipients = m_pmpmHub->MayHaveRoutingStatisticsRecipients();
    if (!streams && !recipients)
        return;
    // The hub calls below run on this snapshot without the map's lock; a device removed meanwhile
    // is still handled this once.
    CCaptureDeviceChannelsVector snapshot(*this, m_pmpmHub);
    for (CCaptureDeviceChannel* channel : snapshot.Channels())
    {
        // The second's resend statistics of the device's streaming video: each stream adapts
        // its resend window to them and starts a new period. A device that streams no video
        // has none.
        if (streams && channel->IsAnyVideoChannelStreaming())
        {
            CCaptureDeviceStatus status;
            unsigned int received = 0;
            unsigned int resent = 0;
            unsigned int unserved = 0;
            // The three totals are not read here; the call is made for its effect on the streams.
            // It is skipped when the hub has no status for the device.
            if (m_pmpmHub->GetDeviceStatus(channel->GetDeviceID(), status))
                m_pmpmHub->GetVideoResendStats(status, received, resent, unserved, true);
        }
        // Routing statistics nobody could receive are not gathered.
        SMonitorMessage message;
        // The order of the tests matters: the message is filled only after both recipient checks
        // have passed, and it is sent only if something was put into it.
        if (recipients && m_pmpmHub->HasRoutingStatisticsRecipients(channel->GetDeviceID()) &&
            channel->FillRoutingStatisticsMessage(message) > 0)
            m_pmpmHub->DistributeMonitorMessage(message, 0);
    }
}

void CCaptureDeviceChannelsMap::ToVector(CCaptureDeviceChannelsVector& vector)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // One reservation up front keeps the vector from growing repeatedly while the map is locked.
    vector.Reserve(m_mChannels.size());
    for (auto& entry : m_mChannels)
        vector.Insert(entry.second);
}
