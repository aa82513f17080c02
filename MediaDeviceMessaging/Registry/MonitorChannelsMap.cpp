/*
 * Implements the monitor registry: filling and emptying it, picking the monitors that a device's
 * traffic goes to, and listing users and calls for queries. The fan-out methods pick channels
 * under the map's lock, drop those whose context does not take part, and collect the rest in a
 * CMonitorChannelsVector, which does the sending. Messages about a device start from the index
 * kept by GetAwareMonitorsLocked, while packets and introductions scan the whole map. The index
 * holds plain pointers without references, so code that changes the map must make it stale or
 * clear it under the same lock. The queries fill caller-supplied rows while the lock is held.
 */
#include "Registry/MonitorChannelsMap.h"

#include <algorithm>
#include <iterator>
#include "Registry/AccessPermissionTables.h"
#include "Runtime/MutexProtection.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/ConnectedUserEntry.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsVector.h"
#include "Registry/UserDeviceCallEntry.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextSearch.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// The monitor's context when the monitor takes part in a device's traffic: it has a context
// with the device-information flag set that is not one of the device's own connections.
CMessagingConnnectionContext* GetParticipatingContext(CMonitorChannel* channel, CCaptureDeviceChannel* device,
                                                      CStickyScope& scope)
{
    // The returned pointer is held only by the caller's scope, so it must not be used once that
    // scope has ended.
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (!context || !context->IsDeviceInformationEnabled())
        return nullptr;
    // With a null device this test is skipped, which is how messages without a device and messages
    // about an absent device use the same helper.
    if (device && device->IsDeviceContext(context))
        return nullptr;
    return context;
}

// A row of the connected users queries; the user name stays as it was when the monitor has
// no named user.
void FillConnectedUserEntry(CMonitorChannel* channel, SConnectedUserEntry& entry)
{
    std::wstring name;
    if (channel->GetAnyUserName(name))
        entry.m_wsUserName = name;
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (!context)
    {
        // The rows are the caller's memory and may hold values from earlier use, so a monitor
        // without a context gets an empty address and zero counts. The user name filled above is
        // kept.
        entry.m_sRemoteAddress.clear();
        entry.m_iReceivedBytes = 0;
        entry.m_iSentBytes = 0;
        return;
    }
    // Cleared first because the result of the address query is not looked at; whatever the row
    // held before must not pass for this monitor's address.
    entry.m_sRemoteAddress.clear();
    context->GetAnyRemoteAddress(entry.m_sRemoteAddress);
    entry.m_iReceivedBytes = context->GetReceivedSummary()->m_iLastPeriodBytes;
    entry.m_iSentBytes = context->GetSentSummary()->m_iLastPeriodBytes;
}
} // namespace

// The index stamps can start at 0 because the index itself starts empty: even if they match the
// current counters, there is no entry to be found and the first lookup builds one.
CMonitorChannelsMap::CMonitorChannelsMap(CAccessPermissionTables* tables)
    : m_ullIndexTables(0), m_ullIndexMonitors(0), m_ullMembershipChanges(0), m_uiLastID(0), m_paptTables(tables)
{
}

CMonitorChannelsMap::~CMonitorChannelsMap()
{
    LoseAllMonitors();
}

unsigned int CMonitorChannelsMap::AcceptNewMonitorChannel(CMonitorChannel* channel)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Incremented before use, so the first channel gets 1. Identifiers of dropped monitors are not
    // handed out again while the counter keeps rising.
    unsigned int id = ++m_uiLastID;
    channel->SetMonitorChannelID(id);
    // This is the map's own reference; LoseMonitorChannel or LoseAllMonitors gives it back.
    channel->AddRef();
    m_mChannels.Set(id, channel);
    // Makes the index by device stale, so that the next lookup also considers the new channel.
    ++m_ullMembershipChanges;
    return id;
}

CMonitorChannel* CMonitorChannelsMap::FindMonitorChannel(unsigned int id, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMonitorChannel* channel = m_mChannels.Lookup(id);
    if (channel == nullptr)
        return nullptr;
    // Assigned while the lock is still held; otherwise another thread could drop the channel and
    // release the map's reference between the lookup and this line.
    scope.Assign(channel);
    return channel;
}

bool CMonitorChannelsMap::LoseMonitorChannel(IDeviceCommandSender* hub, unsigned int id)
{
    CFunctionSwitch fs("MCM::LMC");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TChannels::iterator found = m_mChannels.find(id);
    if (found == m_mChannels.end())
        return false;
    CMonitorChannel* channel = found->second;
    // The hang-up comes first, while the channel is still registered and bound to its context.
    channel->DisconnectAllDeviceCalls(hub);
    m_mChannels.erase(found);
    // Index entries may still point to this channel. Raising the counter before the lock is left
    // keeps a later lookup from handing out a pointer to a released channel.
    ++m_ullMembershipChanges;
    channel->SetConnectionContext(nullptr);
    // May be the last reference, so the channel must not be touched after this line.
    channel->Release();
    return true;
}

void CMonitorChannelsMap::LoseAllMonitors()
{
    // The entries are swapped into this local map under the lock and then unbound and released
    // without it, so other callers find an empty map at once. Unlike LoseMonitorChannel, no calls
    // are hung up here.
    TChannels channels;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        channels.swap(m_mChannels);
        // The index does not own its channels, so its pointers must go before the releases below.
        m_mapAwareByDevice.clear();
        ++m_ullMembershipChanges;
    }
    // Unbound first: a channel and its context hold each other.
    for (const TChannels::value_type& entry : channels)
    {
        entry.second->SetConnectionContext(nullptr);
        entry.second->Release();
    }
}

void CMonitorChannelsMap::CollectMonitorChannels(const std::function<bool(CMonitorChannel&)>& select,
                                                 CMonitorChannelsVector& selected)
{
    // The selector runs once per channel with this lock held, so it should be quick and keep to
    // the lock order.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const TChannels::value_type& entry : m_mChannels)
        if (select(*entry.second))
            selected.Insert(entry.second);
}

int CMonitorChannelsMap::GetNumMonitors()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mChannels.size());
}

bool CMonitorChannelsMap::HasAwareMonitors(int deviceID)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Testing for an empty map first avoids adding an index entry when there is nobody to list.
    // Only the access level counts here: a monitor without a context can still make the answer
    // true.
    return !m_mChannels.empty() && !GetAwareMonitorsLocked(deviceID).empty();
}

int CMonitorChannelsMap::SendMessageToMonitors(const char* text, int length, CCaptureDeviceChannel* device,
                                               unsigned sendFlags)
{
    CFunctionSwitch fs("MCM::SMTM");
    CMonitorChannelsVector recipients;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_mChannels.empty())
            return 0;
        // A missing device or a device identifier of 0 takes the first branch: the message goes to
        // the participating monitors with no access level asked.
        int deviceID = device ? device->GetDeviceID() : 0;
        if (deviceID == 0)
        {
            for (const TChannels::value_type& entry : m_mChannels)
            {
                CStickyScope scope;
                if (GetParticipatingContext(entry.second, device, scope))
                    recipients.Insert(entry.second);
            }
        }
        else
        {
            // The loop runs over the index's own vector, so the lock must stay held, and nothing
            // in the body may look up the index again, since a rebuild would destroy that vector.
            for (CMonitorChannel* channel : GetAwareMonitorsLocked(deviceID))
            {
                CStickyScope scope;
                CMessagingConnnectionContext* context = GetParticipatingContext(channel, device, scope);
                if (!context || !context->IsRemoteDeviceBroadcastAllowed())
                    continue;
                // A connection that has not been introduced to the device gets its introduction
                // instead of this message.
                if (context->QueueDeviceToSend(deviceID) != 0)
                    continue;
                recipients.Insert(channel);
            }
        }
    }
    // The lock ended with the block above, so a slow send does not hold up the registry; the
    // references in the vector keep the channels alive meanwhile.
    return recipients.SendMessageToMonitors(text, length, sendFlags);
}

int CMonitorChannelsMap::SendAbsentDeviceMessageToMonitors(int deviceID, const char* text, int length,
                                                           unsigned sendFlags)
{
    CFunctionSwitch fs("MCM::SADMTM");
    CMonitorChannelsVector recipients;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_mChannels.empty() || deviceID <= 0)
            return 0;
        for (CMonitorChannel* channel : GetAwareMonitorsLocked(deviceID))
        {
            CStickyScope scope;
            // There is no device channel to compare with, hence the null. Nothing is queued for
            // introduction either, so the text goes to each monitor found here.
            if (GetParticipatingContext(channel, nullptr, scope))
                recipients.Insert(channel);
        }
    }
    return recipients.SendMessageToMonitors(text, length, sendFlags);
}

const std::vector<CMonitorChannel*>& CMonitorChannelsMap::GetAwareMonitorsLocked(int deviceID)
{
    // Both read before any level is asked: a change made meanwhile leaves the index stale.
    const unsigned long long tables = m_paptTables ? m_paptTables->GetGeneration() : 0;
    // Neither counter goes down, so the sum differs as soon as one of them moves: 10 + 3 = 13
    // becomes 14 after either a user change or a new monitor.
    const unsigned long long monitors = CMonitorChannel::GetAccessChanges() + m_ullMembershipChanges;
    if (tables != m_ullIndexTables || monitors != m_ullIndexMonitors)
    {
        // The whole index goes, not just this device's entry, because the stamps are shared by all
        // entries. Each device is then filled again when it is next asked for.
        m_mapAwareByDevice.clear();
        m_ullIndexTables = tables;
        m_ullIndexMonitors = monitors;
    }
    auto found = m_mapAwareByDevice.find(deviceID);
    if (found != m_mapAwareByDevice.end())
        return found->second;
    // Creates the entry even if no monitor qualifies, so a device nobody may see is remembered as
    // an empty list and not scanned for again until something changes.
    std::vector<CMonitorChannel*>& aware = m_mapAwareByDevice[deviceID];
    for (const TChannels::value_type& entry : m_mChannels)
        if (entry.second->IsDeviceAccessLevelSufficient(deviceID, m_paptTables, EDAL_LEVEL_AWARE))
            aware.push_back(entry.second);
    return aware;
}

int CMonitorChannelsMap::SendDevicePacketToMonitors(SBinaryPacketFields* packet, CCaptureDeviceChannel* device,
                                                    EDeviceFeature feature)
{
    CFunctionSwitch fs("MCM::SDPTM");
    CMonitorChannelsVector recipients;
    // The returned monitor count is not needed here; the answer comes from the size of the
    // recipients vector.
    CollectDevicePacketRecipients(device, feature, recipients);
    recipients.SendDevicePacketToMonitors(packet);
    return static_cast<int>(recipients.Size());
}

int CMonitorChannelsMap::CollectDevicePacketRecipients(CCaptureDeviceChannel* device, EDeviceFeature feature,
                                                       CMonitorChannelsVector& recipients)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_mChannels.empty())
        return 0;
    int deviceID = device ? device->GetDeviceID() : 0;
    // The level depends on the feature, whereas the index knows only the "Aware" level, so the map
    // is scanned and each channel asked.
    EDeviceAccessLevel required = GetRequiredAccessLevelForDeviceFeature(feature);
    for (const TChannels::value_type& entry : m_mChannels)
    {
        CMonitorChannel* channel = entry.second;
        CStickyScope scope;
        CMessagingConnnectionContext* context = GetParticipatingContext(channel, device, scope);
        if (!context || !context->IsAvailableForDeviceDatagrams())
            continue;
        // An undefined level means the feature asks for no access right, and the monitor qualifies
        // by its connection alone.
        if (required != EDAL_LEVEL_UNDEFINED &&
            !channel->IsDeviceAccessLevelSufficient(deviceID, m_paptTables, required))
            continue;
        recipients.Insert(channel);
    }
    // Counts the monitors in the map, not the recipients: with 5 monitors of which 2 qualify,
    // recipients gains 2 and the result is 5. A caller can so tell an empty registry from one
    // where nobody qualified.
    return static_cast<int>(m_mChannels.size());
}

int CMonitorChannelsMap::SendCompleteDeviceToMonitors(CCaptureDeviceChannel* device)
{
    CFunctionSwitch fs("MCM::SCDTM");
    if (!device)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_mChannels.empty())
        return 0;
    int deviceID = device->GetDeviceID();
    int count = 0;
    for (const TChannels::value_type& entry : m_mChannels)
    {
        CMonitorChannel* channel = entry.second;
        CStickyScope scope;
        CMessagingConnnectionContext* context = GetParticipatingContext(channel, device, scope);
        if (!context || !context->IsAvailableForDeviceDatagrams() ||
            !channel->IsDeviceAccessLevelSufficient(deviceID, m_paptTables, EDAL_LEVEL_AWARE))
            continue;
        context->QueueDeviceToSend(deviceID);
        ++count;
    }
    return count;
}

int CMonitorChannelsMap::GetConnectedUsers(SConnectedUserEntry* entries, int maxEntries)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_mChannels.empty())
        return 0;
    // Without a buffer or with a size of 0 the call only reports how many rows there are, so a
    // caller can size its buffer first. The number may have changed by the next call.
    if (!entries || maxEntries == 0)
        return static_cast<int>(m_mChannels.size());
    // A negative room holds no row.
    int filled = 0;
    for (const TChannels::value_type& entry : m_mChannels)
    {
        if (filled >= maxEntries)
            break;
        FillConnectedUserEntry(entry.second, entries[filled]);
        ++filled;
    }
    return filled;
}

int CMonitorChannelsMap::GetConnectedUsersPage(int first, SConnectedUserEntry* entries, int maxEntries, int& total)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    total = static_cast<int>(m_mChannels.size());
    // The total is set before this test, so it is valid even when no row is returned.
    if (!entries || maxEntries <= 0 || first >= total)
        return 0;
    auto entry = m_mChannels.begin();
    // A negative first counts as 0, and the test above keeps the step within the map. With 5
    // monitors, first 3 and room for 10, the rows of the fourth and fifth are filled and 2 is
    // returned.
    std::advance(entry, std::max(0, first));
    int filled = 0;
    for (; entry != m_mChannels.end() && filled < maxEntries; ++entry)
        FillConnectedUserEntry(entry->second, entries[filled++]);
    return filled;
}

int CMonitorChannelsMap::SearchConnectedUsers(const std::wstring& searchText, SConnectedUserEntry* entries,
                                              int maxEntries)
{
    if (maxEntries < 0)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_mChannels.empty())
        return 0;
    int count = 0;
    for (const TChannels::value_type& entry : m_mChannels)
    {
        // A limit of 0 means no limit: with 4 matches, 0 returns 4 and writes nothing, while 3
        // fills three rows and returns 3.
        if (maxEntries != 0 && count >= maxEntries)
            break;
        CMonitorChannel* channel = entry.second;
        std::wstring name;
        // The result is ignored on purpose of the match: a monitor without a named user is
        // compared with an empty name.
        channel->GetAnyUserName(name);
        if (!mu::SearchMatchString(name, searchText))
            continue;
        CStickyScope scope;
        // Monitors without a connection are left out of the matches, although GetConnectedUsers
        // does list them.
        if (!channel->GetConnectionContext(scope))
            continue;
        // Without a limit the matches are counted only: the buffer's size is not known.
        if (entries && count < maxEntries)
            FillConnectedUserEntry(channel, entries[count]);
        ++count;
    }
    return count;
}

int CMonitorChannelsMap::GetUserDeviceCalls(SUserDeviceCallEntry* entries, int maxEntries)
{
    // Only a real buffer needs room; with null entries the limit is ignored and all calls are
    // counted.
    if (entries && maxEntries <= 0)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int total = 0;
    for (const TChannels::value_type& entry : m_mChannels)
    {
        CMonitorChannel* channel = entry.second;
        std::vector<int> devices = channel->GetDeviceCalls();
        std::wstring name;
        // Skips the same monitors in counting and in filling, so the count fits the rows a later
        // call would write if nothing changes between.
        if (devices.empty() || !channel->GetAnyUserName(name))
            continue;
        if (!entries)
        {
            total += static_cast<int>(devices.size());
            continue;
        }
        for (int device : devices)
        {
            if (total >= maxEntries)
                return total;
            entries[total].m_wsUserName = name;
            entries[total].m_uiDeviceID = static_cast<unsigned int>(device);
            ++total;
        }
    }
    return total;
}

int CMonitorChannelsMap::GetUserDeviceCalls(int first, SUserDeviceCallEntry* entries, int maxEntries)
{
    if (!entries || maxEntries <= 0 || first < 0)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int position = 0;
    int filled = 0;
    for (const TChannels::value_type& entry : m_mChannels)
    {
        CMonitorChannel* channel = entry.second;
        std::vector<int> devices = channel->GetDeviceCalls();
        if (devices.empty())
            continue;
        std::wstring name;
        if (!channel->GetAnyUserName(name))
            continue;
        const int calls = static_cast<int>(devices.size());
        // Passes over a monitor whose calls all lie before first. With 3, 2 and 4 calls and first
        // 4, the first monitor is skipped whole (0 + 3 <= 4), but the second is entered because 3
        // + 2 is more than 4.
        if (position + calls <= first)
        {
            position += calls;
            continue;
        }
        for (int device : devices)
        {
            // The position moves on for skipped calls too. In that example the second monitor's
            // call at position 3 is passed over and the one at position 4 becomes the first row.
            if (position++ < first)
                continue;
            if (filled >= maxEntries)
                return filled;
            entries[filled].m_wsUserName = name;
            entries[filled].m_uiDeviceID = static_cast<unsigned int>(device);
            ++filled;
        }
    }
    return filled;
}
