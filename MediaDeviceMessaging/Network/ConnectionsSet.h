#pragma once

// The registry of every messaging connection context of the hub. The set holds one
// reference on each member. Short checks on the members run under the set's mutex (the set
// before a context's own mutex); work that may take long or call back into the hub or the
// set (the once-a-second work, disconnections, starting conversations) runs on a snapshot
// with the mutex released. The once-a-second run ticks only the members due in that second
// (each names its next second after its tick, or is woken through the set's tick clock).

#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Network/MessagingConnectionContext.h"
#include "Network/ActiveConnectionsCountProbe.h"
#include "Network/ConnectionTickClock.h"
#include "Network/ConnectionTickSchedule.h"
#include "Network/MessagingContextsVector.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/SeededHash.h"
#include "Runtime/Sticky.h"

class CConnectionsSet
{
public:
    CConnectionsSet();
    ~CConnectionsSet();

    CConnectionsSet(const CConnectionsSet&) = delete;
    CConnectionsSet& operator=(const CConnectionsSet&) = delete;

    // Makes the socketless contexts; not owned.
    void SetContextFactory(IMessagingContextFactory* factory) { m_pmcfFactory = factory; }

    // Gives the context the next index (from 1, never reused) and a reference of the set.
    void AddConnectionContext(IMessagingConnectionContext* context);
    // As above, for a context made for that connection: looking the context up by it takes
    // no pass over the members.
    void AddConnectionContext(IMessagingConnectionContext* context, IConnection* connection);
    void ReleaseConnectionContext(IMessagingConnectionContext* context);
    // Drops every member's reference without disconnecting it.
    void ReleaseAll();
    // The context's Disconnect, then its removal.
    void Disconnect(IMessagingConnectionContext* context);
    // Removes a member and disconnects it (after the mutex is released); true when it was one.
    bool DisconnectIfMember(IDisconnectable* context);
    // Disconnects every member of that provider; they leave at a later once-a-second run.
    void DisconnectFromNetworkProvider(INetworkConnectionsProvider* provider);
    int DisconnectByLocalAddress(INetworkConnectionsProvider* provider, const char* localAddress);
    // Every member but except whose priority is at least priority and that verifies for the
    // remote address and ports.
    int DisconnectByPriority(INetworkConnectionsProvider* provider, int priority, const char* remoteAddress, int port,
                             int datagramPort, IMessagingConnectionContext* except);
    int DisconnectIfServer(bool serverSide);
    void DisconnectAll();

    // Look-ups: a found context is put into the scope with a reference and returned; null
    // leaves the scope alone.
    IMessagingConnectionContext* FindContext(IConnection* connection, CStickyScope& scope);
    // For a caller that holds the set's mutex; no reference taken.
    IMessagingConnectionContext* FindContextUnprotected(IConnection* connection);
    IMessagingConnectionContext* GetContextByToken(int token, CStickyScope& scope);
    IMessagingConnectionContext* FindContextByIndex(int index, CStickyScope& scope);
    IMessagingConnectionContext* FindClientServerContext(bool serverSide, CStickyScope& scope);
    IMessagingConnectionContext* GetFCMConnectionContext(const std::string& application, const std::string& token,
                                                         CStickyScope& scope);
    // Offers the datagram to every member; each one that claims it counts it. The last
    // claiming member (in set order) is returned; none empties the scope. Only a member whose
    // remote datagram port is remotePort and one of whose remote addresses is remoteAddress
    // can claim it, so only those are asked (an index by address and port, kept up to date
    // by UpdateRemoteDatagramPort; a member that does not tell its addresses is asked about
    // every datagram from its port).
    IMessagingConnectionContext* HandlePacketArrival(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                                     const char* localAddress, const char* remoteAddress,
                                                     int remotePort, int size, CStickyScope& scope);
    // The last member that verifies; none empties the scope.
    IMessagingConnectionContext* FindMatchingContext(INetworkConnectionsProvider* provider,
                                                     const wchar_t* interfaceName, const char* localAddress,
                                                     const char* remoteAddress, int port, int datagramPort,
                                                     CStickyScope& scope);

    IMessagingConnectionContext* FindOrAddExternalConnectionContext(IConnectionsHub* hub,
                                                                    IXMLLogger* logger, IBinaryMessageWriter* writer,
                                                                    CStickyScope& scope);
    // The push contexts one user may hold for one application.
    static constexpr int MAX_FCM_CONTEXTS_PER_USER = 8;
    // The push context of (application, token): the member when there is one (left unchanged),
    // else a new one registered for the user, added, and its client conversation scheduled.
    // Null when no context could be made, or (full set true) when the user already holds
    // MAX_FCM_CONTEXTS_PER_USER of the application.
    IMessagingConnectionContext* FindOrAddFCMConnectionContext(IConnectionsHub* hub, IXMLLogger* logger,
                                                               const std::string& application,
                                                               const std::string& token, const std::wstring& user,
                                                               CStickyScope& scope, bool* full = nullptr);

    // Ticks the members due in this second; 2 when at least one ended context was released,
    // else 1. With a tick slice set, it stops once the slice is spent (after one member at
    // least) and leaves the rest, in order, to ContinueTicks; members a second left are
    // ticked before the next second's, a slice at a time as well, and armed from the
    // second that took them.
    int OneSecondPassed();
    // Ticks the members left by the last second for one more slice; true while some are left.
    bool ContinueTicks();
    bool HasPendingTicks() const { return m_iPendingTicks.load() > 0; }
    // Lets go of the members left unticked (at shutdown).
    void DropPendingTicks();
    // Nanoseconds of ticking per call; 0 (the default): every due member in one call.
    void SetTickSlice(unsigned long long nanoseconds) { m_ullTickSlice = nanoseconds; }
    // Longest sleep of a member between two ticks, whatever second it names: the bound on
    // how late a change nobody woke it for is looked at.
    static constexpr int MAX_TICK_SLEEP_SECONDS = 8;
    // The second the member is armed for on the tick clock; -1 when not armed.
    long long GetTickDue(IMessagingConnectionContext* context);
    long long GetTickSecond() const { return m_spTickClock->Now(); }
    void HandleSummaryPeriodComplete();
    void GetReceivedSummary(long long& totalBytes, long long& totalPackets, int& lastSecondBytes,
                            int& lastSecondPackets) const;
    void GetSentSummary(long long& totalBytes, long long& totalPackets, int& lastSecondBytes,
                        int& lastSecondPackets) const;
    int GetNumConnections();
    bool IsExpectingNetworkInput();
    // Rows of the administration site's connections page; with null entries the number of
    // members. TEntry is the site's row record.
    template <class TEntry>
    int GetConnectionEntries(TEntry* entries, int count);
    // The rows of the members from position first on (set order), at most count; none when
    // first is negative or past the end. Only those members are visited beyond the skip.
    template <class TEntry>
    int GetConnectionEntries(int first, TEntry* entries, int count);
    int ReportState(char* buffer, int size);
    bool GetHTTPDownloadProgress(int id, int& percent);
    // Every member that may know the device forgets it: those that noted it on the tick
    // clock (TellsKnownDevices) and every member that does not tell.
    void HandleDeviceDisconnection(int deviceID);
    void StopConnectionTimers();
    void StartConnectionTimers();
    // Not guarded: never while a once-a-second run is under way. No reference is taken.
    void RegisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* probe);
    void UnregisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* probe);
    int GetConnectedCount() const { return m_iConnectedCount; }

    void ToVector(CMessagingContextsVector& snapshot, IMessagingConnectionContext* except);
    // A member's remote datagram port or remote addresses changed: it is found by the new
    // ones from now on.
    void UpdateRemoteDatagramPort(IMessagingConnectionContext* context);

private:
    void AddConnectionContextUnprotected(IMessagingConnectionContext* context);
    // Both with the mutex held; false when it was no member.
    bool RemoveUnprotected(IMessagingConnectionContext* context);
    void IndexUnprotected(IMessagingConnectionContext* context);
    // The devices noted on the clock since the last call, into the index of known devices.
    void TakeKnownDeviceNotesUnprotected();
    void ForgetKnownDevicesUnprotected(IMessagingConnectionContext* context);
    void ForgetFoundConnectionUnprotected(IMessagingConnectionContext* context);
    // Creates and sets up a socketless context outside the mutex; null when the factory fails.
    IMessagingConnectionContext* NewContext();
    // With the tick mutex held: ticks the pending members until none is left or the slice is
    // spent; each is armed for its next second and let go as it is done.
    int TickPendingLocked();

    // Where a member is indexed: under its datagram port alone (it does not tell its
    // addresses) or under these address-and-port keys.
    struct SIndexedUnder
    {
        int m_iPort;
        bool m_bByPortOnly;
        std::vector<unsigned long long> m_vKeys;
    };

    // The key of a remote address text and datagram port; equal texts and ports give equal
    // keys (different ones rarely do, and their members are merely asked in vain).
    static unsigned long long AddressKey(const char* address, int port);

    std::set<IMessagingConnectionContext*> m_setContexts;
    // Members that do not tell their traffic and state (TellsTrafficAndState): looked at every
    // second. Of those that tell: the ones reported up, and the ones whose last closed period
    // holds traffic (closed again next second, to nothing when they stay quiet).
    std::set<IMessagingConnectionContext*> m_setUntelling;
    std::unordered_set<IMessagingConnectionContext*> m_setReportedUp;
    std::vector<IMessagingConnectionContext*> m_vLastPeriodTraffic;
    // The sweeps' clock (shared with the members) and the members' next seconds.
    std::shared_ptr<CConnectionTickClock> m_spTickClock;
    CConnectionTickSchedule m_tsTicks;
    // Members by remote address and datagram port, and the members that do not tell their
    // addresses by datagram port alone (port 0 claims nothing and is not indexed), each
    // bucket in set order; and where each member is indexed.
    std::unordered_map<unsigned long long, std::set<IMessagingConnectionContext*>, CSeededHash> m_mapByAddressAndPort;
    std::unordered_map<int, std::set<IMessagingConnectionContext*>, CSeededHash> m_mapByDatagramPort;
    std::map<IMessagingConnectionContext*, SIndexedUnder> m_mapIndexed;
    // The member last found for a connection, and the other way round: a hit is confirmed
    // with the member (its connections may change), a miss walks the whole set.
    std::unordered_map<IConnection*, IMessagingConnectionContext*> m_mapFoundByConnection;
    std::unordered_map<IMessagingConnectionContext*, IConnection*> m_mapConnectionFound;
    // The members that noted each device (in set order), and the other way round; the members
    // that do not tell their devices.
    std::unordered_map<int, std::set<IMessagingConnectionContext*>, CSeededHash> m_mapKnowersByDevice;
    std::unordered_map<IMessagingConnectionContext*, std::unordered_set<int, CSeededHash>> m_mapKnownDevices;
    std::set<IMessagingConnectionContext*> m_setDevicesUntelling;
    std::vector<CConnectionTickClock::TDeviceNote> m_vDeviceNotes;   // taken notes, reused
    CMutualExclusion m_meExclusion;
    // The due members not yet ticked with the second each was due in, earliest first, each
    // with a reference held; under the tick mutex, which one tick run holds throughout.
    CMutualExclusion m_meTicks;
    std::deque<std::pair<IMessagingConnectionContext*, long long>> m_dqPendingTicks;
    std::atomic<int> m_iPendingTicks;
    std::atomic<unsigned long long> m_ullTickSlice;
    // The figures are written under the mutex (the connected count by the once-a-second run)
    // and read without it from any thread.
    std::atomic<long long> m_llReceivedBytes;
    std::atomic<long long> m_llReceivedPackets;
    std::atomic<long long> m_llSentBytes;
    std::atomic<long long> m_llSentPackets;
    int m_iIndexCounter;
    std::atomic<int> m_iLastSecondReceivedBytes;
    std::atomic<int> m_iLastSecondReceivedPackets;
    std::atomic<int> m_iLastSecondSentBytes;
    std::atomic<int> m_iLastSecondSentPackets;
    std::atomic<int> m_iConnectedCount;
    std::set<IActiveConnectionsCountProbe*>* m_psetProbes;
    IMessagingContextFactory* m_pmcfFactory;
};

template <class TEntry>
int CConnectionsSet::GetConnectionEntries(TEntry* entries, int count)
{
    CMutexProtection lock(m_meExclusion, 0xFFFFFFFFUL);
    if (!entries)
        return static_cast<int>(m_setContexts.size());
    int filled = 0;
    for (IMessagingConnectionContext* context : m_setContexts)
    {
        if (filled >= count)
            break;
        context->FillConnectionEntry(entries[filled++]);
    }
    return filled;
}

template <class TEntry>
int CConnectionsSet::GetConnectionEntries(int first, TEntry* entries, int count)
{
    if (!entries || count <= 0 || first < 0)
        return 0;
    CMutexProtection lock(m_meExclusion, 0xFFFFFFFFUL);
    if (static_cast<size_t>(first) >= m_setContexts.size())
        return 0;
    auto member = m_setContexts.begin();
    std::advance(member, first);
    int filled = 0;
    for (; member != m_setContexts.end() && filled < count; ++member)
        (*member)->FillConnectionEntry(entries[filled++]);
    return filled;
}
