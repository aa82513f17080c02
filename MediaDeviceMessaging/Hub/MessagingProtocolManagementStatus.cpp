// The hub's status queries for the administration site and the other web extensions, the
// traffic summary of the log and the plain-text state report.

#include "Hub/MessagingProtocolManagement.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Hub/ManagementPollingThread.h"
#include "Network/ConnectionEntry.h"
#include "Network/ConnectionsSet.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/ConnectedUserEntry.h"
#include "Registry/MonitorChannelsMap.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/StateReport.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/FileDownloadEntry.h"
#include "Storage/FileUploadEntry.h"
#include "Storage/UploadAgentsCollection.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/StreamingMap.h"

namespace
{

// A caller's array with no room: nothing to fill.
bool NoRoom(const void* entries, int maxEntries)
{
    // A null array passes whatever maxEntries is, because callers use it to ask for a count:
    // (null, 0) goes on to the query, while (array, 0) ends with 0.
    return entries && maxEntries <= 0;
}

} // namespace

// Lists the registered devices first and the local ones after them, without sorting the two
// together as the paged query does.
int CMessagingProtocolManagement::GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries)
{
    if (NoRoom(entries, maxEntries))
        return 0;
    int filled = m_pcdcmDeviceChannels ? m_pcdcmDeviceChannels->GetAllConnectedDevices(entries, maxEntries) : 0;
    // A null array asks for the count, so both sources are added up and no offset is taken from
    // the null pointer.
    if (!entries)
        return filled + m_cdhvLocalDevices.GetDevices(nullptr, 0);
    // With room for 10 and 7 registered devices written, the local ones start at entries + 7 with
    // room for 3. When the registered devices fill the array, the local ones are left out.
    if (filled < maxEntries)
        filled += m_cdhvLocalDevices.GetDevices(entries + filled, maxEntries - filled);
    return filled;
}

int CMessagingProtocolManagement::GetAllConnectedDevicesPage(int first, SConnectedDeviceEntry* entries, int maxEntries,
                                                            int& total)
{
    first = std::max(0, first);
    // The local devices are few: each one's place in the whole list is its place among them
    // plus the registered devices below its identifier.
    std::vector<SConnectedDeviceEntry> locals(static_cast<size_t>(std::max(0, m_cdhvLocalDevices.GetDevices(nullptr, 0))));
    // The first call only counted. The second may return fewer, so the vector is trimmed to what
    // was really filled.
    if (!locals.empty())
        locals.resize(static_cast<size_t>(
            std::max(0, m_cdhvLocalDevices.GetDevices(locals.data(), static_cast<int>(locals.size())))));
    // The order matters twice: the index of a local device is used as the number of local ones
    // before it, and the merge below needs sorted input.
    std::stable_sort(locals.begin(), locals.end(), [](const SConnectedDeviceEntry& a, const SConnectedDeviceEntry& b) {
        return a.m_uiDeviceID < b.m_uiDeviceID;
    });
    // Without room the loop is skipped and pageLocals stays empty, so the call yields the total
    // and never reaches the merge with a null array.
    bool room = entries && maxEntries > 0;
    int localsBefore = 0;
    std::vector<SConnectedDeviceEntry> pageLocals;
    for (size_t i = 0; i < locals.size() && room; ++i)
    {
        // Example: registered 1, 3, 5, 7 and local 4, 9. Device 4 has place 0 + 2 = 2 and device 9
        // has place 1 + 4 = 5, as in the whole list 1, 3, 4, 5, 7, 9.
        int below = m_pcdcmDeviceChannels
                        ? m_pcdcmDeviceChannels->CountDevicesBelow(static_cast<int>(locals[i].m_uiDeviceID))
                        : 0;
        // The 64-bit type keeps first + maxEntries from overflowing when a caller passes a very
        // large first.
        long long place = static_cast<long long>(i) + below;
        if (place < first)
            ++localsBefore;
        else if (place < static_cast<long long>(first) + maxEntries)
            pageLocals.push_back(locals[i]);
    }
    int registered = 0;
    int filled = 0;
    // The registry knows nothing of local devices, so those before the page are taken off its
    // start. In the example, first = 3 with room for 2 has device 4 before it, so the registry
    // starts at 3 - 1 = 2 and gives 5, 7.
    if (m_pcdcmDeviceChannels)
        filled = m_pcdcmDeviceChannels->GetConnectedDevicesPage(first - localsBefore, room ? entries : nullptr,
                                                                 room ? maxEntries : 0, registered);
    // The total counts all devices of both kinds, not just those of this page.
    total = registered + static_cast<int>(locals.size());
    // With no local device on the page, the registered entries already stand where they belong.
    if (pageLocals.empty())
        return filled;
    // The entries array is both a source and the target, so the merge goes through a separate
    // vector.
    std::vector<SConnectedDeviceEntry> merged;
    merged.reserve(static_cast<size_t>(filled) + pageLocals.size());
    // Both ranges must ascend by identifier. On equal identifiers std::merge puts the registered
    // device first.
    std::merge(entries, entries + filled, pageLocals.begin(), pageLocals.end(), std::back_inserter(merged),
               [](const SConnectedDeviceEntry& a, const SConnectedDeviceEntry& b) {
                   return a.m_uiDeviceID < b.m_uiDeviceID;
               });
    // The registry was asked for a full page, so local devices can push the result past it. In the
    // example, first = 2 with room for 2 merges 5, 7 with 4 into 4, 5, 7, and 7 is cut off, to
    // come with the next page.
    filled = std::min(maxEntries, static_cast<int>(merged.size()));
    std::copy(merged.begin(), merged.begin() + filled, entries);
    return filled;
}

int CMessagingProtocolManagement::GetConnectedUsersPage(int first, SConnectedUserEntry* entries, int maxEntries,
                                                       int& total)
{
    // Set before the test, so the caller gets a defined total even without a registry.
    total = 0;
    if (!m_pmcmMonitorChannels)
        return 0;
    return m_pmcmMonitorChannels->GetConnectedUsersPage(std::max(0, first), entries, maxEntries, total);
}

int CMessagingProtocolManagement::GetConnectedDevices(const CDeviceIDsSet& ids, SConnectedDeviceEntry* entries,
                                                      int maxEntries)
{
    // Only the registry is asked here; local devices are not part of this answer.
    if (NoRoom(entries, maxEntries) || !m_pcdcmDeviceChannels)
        return 0;
    return m_pcdcmDeviceChannels->GetConnectedDevices(ids, entries, maxEntries);
}

int CMessagingProtocolManagement::GetConnectedUsers(SConnectedUserEntry* entries, int maxEntries)
{
    if (NoRoom(entries, maxEntries) || !m_pmcmMonitorChannels)
        return 0;
    return m_pmcmMonitorChannels->GetConnectedUsers(entries, maxEntries);
}

int CMessagingProtocolManagement::SearchConnectedUsers(const std::wstring& text, SConnectedUserEntry* entries,
                                                       int maxEntries)
{
    if (NoRoom(entries, maxEntries) || !m_pmcmMonitorChannels)
        return 0;
    return m_pmcmMonitorChannels->SearchConnectedUsers(text, entries, maxEntries);
}

int CMessagingProtocolManagement::GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries)
{
    if (NoRoom(entries, maxEntries) || !m_puacUploadAgents)
        return 0;
    return m_puacUploadAgents->GetFileUploadsSummary(entries, maxEntries);
}

int CMessagingProtocolManagement::GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries)
{
    if (NoRoom(entries, maxEntries) || !m_pdacDownloadAgents)
        return 0;
    return m_pdacDownloadAgents->GetFileDownloadsSummary(entries, maxEntries);
}

int CMessagingProtocolManagement::GetConnections(SConnectionEntry* entries, int maxEntries)
{
    if (NoRoom(entries, maxEntries) || !m_pcsConnections)
        return 0;
    return m_pcsConnections->GetConnectionEntries(entries, maxEntries);
}

int CMessagingProtocolManagement::GetUserDeviceCalls(SUserDeviceCallEntry* entries, int maxEntries)
{
    if (NoRoom(entries, maxEntries) || !m_pmcmMonitorChannels)
        return 0;
    return m_pmcmMonitorChannels->GetUserDeviceCalls(entries, maxEntries);
}

int CMessagingProtocolManagement::GetConnections(int first, SConnectionEntry* entries, int maxEntries)
{
    // Unlike the overload without a start, a null array is no count query here and gives 0.
    if (!entries || maxEntries <= 0 || !m_pcsConnections)
        return 0;
    return m_pcsConnections->GetConnectionEntries(first, entries, maxEntries);
}

int CMessagingProtocolManagement::GetUserDeviceCalls(int first, SUserDeviceCallEntry* entries, int maxEntries)
{
    if (!entries || maxEntries <= 0 || !m_pmcmMonitorChannels)
        return 0;
    return m_pmcmMonitorChannels->GetUserDeviceCalls(first, entries, maxEntries);
}

int CMessagingProtocolManagement::GetNumRunningInputThreads()
{
    CManagementPollingThread* threads = GetInputThreads();
    if (!threads)
        return 0;
    // The count is read before Release, since the pointer must not be used after it.
    int running = threads->GetNumRunningThreads();
    threads->Release();
    return running;
}

void CMessagingProtocolManagement::GetReceivedSummary(long long& totalBytes, long long& totalMessages,
                                                      int& lastSecondBytes, int& lastSecondMessages)
{
    // Zeroed first, so without a connections set the caller reads zeros and not leftovers.
    totalBytes = totalMessages = 0;
    lastSecondBytes = lastSecondMessages = 0;
    if (m_pcsConnections)
        m_pcsConnections->GetReceivedSummary(totalBytes, totalMessages, lastSecondBytes, lastSecondMessages);
}

void CMessagingProtocolManagement::GetSentSummary(long long& totalBytes, long long& totalMessages,
                                                  int& lastSecondBytes, int& lastSecondMessages)
{
    totalBytes = totalMessages = 0;
    lastSecondBytes = lastSecondMessages = 0;
    if (m_pcsConnections)
        m_pcsConnections->GetSentSummary(totalBytes, totalMessages, lastSecondBytes, lastSecondMessages);
}

int CMessagingProtocolManagement::GetDeviceLastFrameStartCountSummary(int device)
{
    return m_psmStreaming ? static_cast<int>(m_psmStreaming->GetDeviceLastFrameStartCountSummary(device)) : 0;
}

bool CMessagingProtocolManagement::GetLastSecondInputWaitTime(long long& microseconds)
{
    microseconds = 0;
    CManagementPollingThread* threads = GetInputThreads();
    if (!threads)
        return false;
    // The pointer served only to tell whether input threads exist; the time itself comes from the
    // hub's own atomic member.
    threads->Release();
    microseconds = static_cast<long long>(CPreciseTimer::GetRawTimeInMicroseconds(
        static_cast<long long>(m_ullLastInputWaitTime.load())));
    return true;
}

CMessagingConnnectionContext* CMessagingProtocolManagement::GetContextByIndex(int index, CStickyScope& scope)
{
    if (!m_pcsConnections || index <= 0)
        return nullptr;
    // The lookup uses a scope of its own, so the caller's scope stays untouched when null is
    // returned.
    CStickyScope found;
    IMessagingConnectionContext* member = m_pcsConnections->FindContextByIndex(index, found);
    // The cast gives null both for an index not found and for a member of another type, so one
    // test covers both.
    CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(member);
    if (context)
        scope.Assign(found.m_p);
    return context;
}

int CMessagingProtocolManagement::ReportConnectionsState(char* buffer, int size)
{
    CFunctionSwitch fs("MPM::RCS");
    if (!buffer || size <= 0)
        return 0;
    int used = 0;
    // A report counts only when it fits in the room left; else the next one takes its place.
    auto add = [&](int length) {
        // With size 100 and used 60, a length of 39 counts and 40 does not, which leaves a byte
        // for the terminator. So used stays below size, and buffer[used] is inside the buffer.
        if (length >= 0 && length < size - used)
            used += length;
        else
            buffer[used] = '\0';
    };
    if (m_pcsConnections)
        add(m_pcsConnections->ReportState(buffer + used, size - used));
    if (m_pgmcmGuestChannels && used < size)
        add(m_pgmcmGuestChannels->ReportState(buffer + used, size - used));
    if (m_psmStreaming && used < size)
        add(m_psmStreaming->ReportState(buffer + used, size - used));
    return used;
}

void CMessagingProtocolManagement::LogDailyTraffic()
{
    CFunctionSwitch fs("MPM::LDT");
    long long receivedBytes, receivedMessages, sentBytes, sentMessages;
    int lastBytes, lastMessages;
    // Only the byte totals are used below; the last-second values of both calls land in the same
    // two throwaway variables.
    GetReceivedSummary(receivedBytes, receivedMessages, lastBytes, lastMessages);
    GetSentSummary(sentBytes, sentMessages, lastBytes, lastMessages);
    // The exchange stores the new total and returns the previous one in a single step. With 1000
    // stored and 1500 now, the record says 500 and the next one counts from 1500.
    long long sentBefore = m_llSummarySentBytes.exchange(sentBytes);
    long long receivedBefore = m_llSummaryReceivedBytes.exchange(receivedBytes);
    // The stored totals have moved on by now even if the logger takes no warnings, so traffic of
    // an unlogged period does not appear in a later record.
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Daily traffic summary");
        record.AddParameter(L"Sent", sentBytes - sentBefore);
        record.AddParameter(L"Received", receivedBytes - receivedBefore);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

void CMessagingProtocolManagement::LogFinalStatus()
{
    // This covers just the traffic since the previous summary, not the whole run.
    LogDailyTraffic();
}

void CMessagingProtocolManagement::LogDailyTrafficCallback(ITextLogger*, void* hub)
{
    // The void pointer must have been made from a CMessagingProtocolManagement pointer, as
    // static_cast checks nothing. A null one is ignored.
    if (hub)
        static_cast<CMessagingProtocolManagement*>(hub)->LogDailyTraffic();
}

void CMessagingProtocolManagement::SetRecordingSignatureKey(const std::string& publicKey, const std::string& basePoint)
{
    // Both strings change under one lock, so a reader cannot get the key of one call with the base
    // point of another.
    CMutexProtection lock(m_meSignatureKey, 0xFFFFFFFFUL);
    m_sSignaturePublicKey = publicKey;
    m_sSignatureBasePoint = basePoint;
}

void CMessagingProtocolManagement::GetRecordingSignatureKey(std::string& publicKey, std::string& basePoint)
{
    // The same mutex as in the setter, held until both copies are made.
    CMutexProtection lock(m_meSignatureKey, 0xFFFFFFFFUL);
    publicKey = m_sSignaturePublicKey;
    basePoint = m_sSignatureBasePoint;
}
