/*
 * Keeps the messaging contexts of the open connections, one reference held on each, and finds,
 * ticks, sums up and disconnects them. m_setContexts is the truth; the maps beside it index
 * members by datagram address, by connection and by known device, and change with it under
 * m_meExclusion. OneSecondPassed advances the shared clock, takes what the members noted there and
 * queues the due ones, which TickPendingLocked works off, in slices if one is set, with
 * ContinueTicks going on where it stopped. m_meTicks guards that queue and is taken before
 * m_meExclusion, not after it. Methods ending in Unprotected need m_meExclusion held by their
 * caller.
 */
#include "Network/ConnectionsSet.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "Runtime/PeriodicSummary.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/StateReport.h"

namespace
{

// Time limit given to each mutex wait here. The callers test no result of the wait, so it has to
// be one that does not run out.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

// A tick slice of 0 means no time limit, so a pass ticks its whole queue. Until a factory is set,
// NewContext gives null and the FindOrAdd methods can only find.
CConnectionsSet::CConnectionsSet()
    : m_spTickClock(std::make_shared<CConnectionTickClock>()),
      m_iPendingTicks(0),
      m_ullTickSlice(0),
      m_llReceivedBytes(0),
      m_llReceivedPackets(0),
      m_llSentBytes(0),
      m_llSentPackets(0),
      m_iIndexCounter(0),
      m_iLastSecondReceivedBytes(0),
      m_iLastSecondReceivedPackets(0),
      m_iLastSecondSentBytes(0),
      m_iLastSecondSentPackets(0),
      m_iConnectedCount(0),
      m_psetProbes(new std::set<IActiveConnectionsCountProbe*>()),
      m_pmcfFactory(nullptr)
{
}

CConnectionsSet::~CConnectionsSet()
{
    // The queue holds references of its own, apart from the set's, so emptying the set would not
    // let go of members still waiting for a tick.
    DropPendingTicks();
    DisconnectAll();
    // Only the container is owned; the probes in it belong to whoever registered them.
    delete m_psetProbes;
}

// Makes the context a member, with one reference that whoever takes it out must release. Null and
// a context that is already a member change nothing, so adding twice neither leaks a reference nor
// changes the index.
void CConnectionsSet::AddConnectionContextUnprotected(IMessagingConnectionContext* context)
{
    if (!context || m_setContexts.count(context))
        return;
    context->AddRef();
    // Counted up before use, so the first member gets 1, and a member that leaves does not free
    // its number for a later one.
    context->SetIndex(++m_iIndexCounter);
    m_setContexts.insert(context);
    // Has to follow the insertion: IndexUnprotected files only contexts it finds in m_setContexts.
    IndexUnprotected(context);
    context->SetTickClock(m_spTickClock);
    // First due in the next second: added when the clock reads 41, it is armed for 42.
    m_tsTicks.Arm(context, m_spTickClock->Now() + 1);
    if (!context->TellsKnownDevices())
        m_setDevicesUntelling.insert(context);
    if (!context->TellsTrafficAndState())
    {
        // Such a member sends no notes, so OneSecondPassed asks it for its state and
        // HandleSummaryPeriodComplete visits it every period.
        m_setUntelling.insert(context);
        return;
    }
    // Counted before it had the clock: its state is read now, its summaries closed next second.
    if (context->IsReportedUp())
        m_setReportedUp.insert(context);
    m_vLastPeriodTraffic.push_back(context);
}

// Folds address and port into the key of m_mapByAddressAndPort. Two pairs may share a key; that
// only puts more members in one bucket, since HandlePacketArrival still lets each candidate decide
// whether the datagram is its own. The text itself is hashed, so one address spelled in two ways
// gives unrelated keys.
unsigned long long CConnectionsSet::AddressKey(const char* address, int port)
{
    // The text's hash under the process's secret key: peers choose their addresses and ports.
    unsigned long long key = CSeededHash::Bytes(address, std::strlen(address));
    // The cast through unsigned keeps a negative port from being sign-extended to 64 bits. The
    // factor is odd, so for one address different ports always give different keys; the product
    // may wrap without harm.
    key ^= static_cast<unsigned long long>(static_cast<unsigned>(port)) * 0x9E3779B97F4A7C15ULL;
    return key ^ (key >> 31);
}

namespace
{

// Takes the context out of one bucket of an index and drops the bucket once it is empty, so that
// the index does not grow with every key ever seen. A missing key or context is ignored.
template <class TMap, class TKey>
void EraseFromBucket(TMap& map, const TKey& key, IMessagingConnectionContext* context)
{
    auto bucket = map.find(key);
    if (bucket == map.end())
        return;
    bucket->second.erase(context);
    if (bucket->second.empty())
        map.erase(bucket);
}

} // namespace

// Files the context anew under its present remote datagram port and addresses: first it is taken
// out wherever m_mapIndexed says it was filed, then filed again if it is still a member. The same
// call therefore serves adding, changing and removing. A member is filed by address or by port
// alone, never both, which HandlePacketArrival relies on.
void CConnectionsSet::IndexUnprotected(IMessagingConnectionContext* context)
{
    auto indexed = m_mapIndexed.find(context);
    if (indexed != m_mapIndexed.end())
    {
        if (indexed->second.m_bByPortOnly)
            EraseFromBucket(m_mapByDatagramPort, indexed->second.m_iPort, context);
        // The keys stored at filing time are used, not fresh ones: the context's port or addresses
        // may have changed since, and new keys would miss the old buckets.
        for (unsigned long long key : indexed->second.m_vKeys)
            EraseFromBucket(m_mapByAddressAndPort, key, context);
        m_mapIndexed.erase(indexed);
    }
    if (!m_setContexts.count(context))
        return;
    SIndexedUnder& under = m_mapIndexed[context];
    under.m_iPort = context->GetRemoteDatagramPort();
    under.m_bByPortOnly = false;
    // Without a datagram port no datagram can be claimed, so the member stays out of both maps;
    // its record with port 0 and no keys leaves nothing to undo later.
    if (under.m_iPort == 0)
        return;
    std::vector<std::string> addresses;
    if (!context->GetRemoteAddressTexts(addresses))
    {
        // The member cannot list its addresses, so it has to be asked about every datagram from
        // that port, whatever the address.
        under.m_bByPortOnly = true;
        m_mapByDatagramPort[under.m_iPort].insert(context);
        return;
    }
    for (const std::string& address : addresses)
    {
        unsigned long long key = AddressKey(address.c_str(), under.m_iPort);
        // Two of its addresses may give the same key. The second insertion then fails and the key
        // is noted just once, so that m_vKeys lists each bucket once.
        if (m_mapByAddressAndPort[key].insert(context).second)
            under.m_vKeys.push_back(key);
    }
}

// Takes the context out of the set and its indexes, but leaves the set's reference to the caller,
// who should release it with the mutex free. False means it was no member and no reference is due,
// so of two threads removing the same context only one releases it. Its pointer may stay in
// m_vLastPeriodTraffic, which is why that list is checked against m_setContexts before use.
bool CConnectionsSet::RemoveUnprotected(IMessagingConnectionContext* context)
{
    if (m_setContexts.erase(context) == 0)
        return false;
    m_tsTicks.Remove(context);
    m_setUntelling.erase(context);
    m_setReportedUp.erase(context);
    ForgetFoundConnectionUnprotected(context);
    IndexUnprotected(context); // no member any more: only taken out of the index
    ForgetKnownDevicesUnprotected(context);
    return true;
}

// Moves the notes of which member knows which device from the clock into two maps that mirror each
// other: member to devices, and device to members. Any change to one must be made in the other.
void CConnectionsSet::TakeKnownDeviceNotesUnprotected()
{
    m_spTickClock->TakeKnownDeviceNotes(m_vDeviceNotes);
    for (const CConnectionTickClock::TDeviceNote& note : m_vDeviceNotes)
    {
        // A member that left meanwhile noted in vain; one that does not tell hears of all.
        if (!m_setContexts.count(note.first) || m_setDevicesUntelling.count(note.first))
            continue;
        // Only a pair not seen before goes on to the second map: a member noting device 7 twice is
        // entered once in each.
        if (m_mapKnownDevices[note.first].insert(note.second).second)
            m_mapKnowersByDevice[note.second].insert(note.first);
    }
    m_vDeviceNotes.clear();
}

// Uses the member's own device list to visit just the buckets it is in. Notes of it still waiting
// in the clock are dropped later by the membership check.
void CConnectionsSet::ForgetKnownDevicesUnprotected(IMessagingConnectionContext* context)
{
    m_setDevicesUntelling.erase(context);
    auto known = m_mapKnownDevices.find(context);
    if (known == m_mapKnownDevices.end())
        return;
    for (int device : known->second)
        EraseFromBucket(m_mapKnowersByDevice, device, context);
    m_mapKnownDevices.erase(known);
}

// To be called after a member's remote datagram port has changed; until then its datagrams are
// looked up under the old port and miss it. A context that is no member is ignored.
void CConnectionsSet::UpdateRemoteDatagramPort(IMessagingConnectionContext* context)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_setContexts.count(context))
        IndexUnprotected(context);
}

void CConnectionsSet::AddConnectionContext(IMessagingConnectionContext* context)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    AddConnectionContextUnprotected(context);
}

// Adds the context and also records which connection is its own, so that the first FindContext
// need not walk the set. The link is made only if the context confirms the connection; a context
// that was already a member can be linked this way too.
void CConnectionsSet::AddConnectionContext(IMessagingConnectionContext* context, IConnection* connection)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    AddConnectionContextUnprotected(context);
    if (!connection || !m_setContexts.count(context) || !context->IsOwnConnection(connection))
        return;
    // Another member that had it keeps no claim on it: the newest context answers for it.
    auto previous = m_mapFoundByConnection.find(connection);
    // Both maps must stay one to one. Overwriting only the entry by connection would leave the
    // former owner pointing at a connection that now leads to another context, and its removal
    // would then erase the new link.
    if (previous != m_mapFoundByConnection.end())
        ForgetFoundConnectionUnprotected(previous->second);
    // The context may be linked to an earlier connection. Left in place, that entry could no
    // longer be found from the context's side when it leaves, and would keep a pointer to it.
    ForgetFoundConnectionUnprotected(context);
    m_mapFoundByConnection[connection] = context;
    m_mapConnectionFound[context] = connection;
}

// The mutex is given up before the release, since this may be the last reference and the context's
// destruction should not run under it.
void CConnectionsSet::ReleaseConnectionContext(IMessagingConnectionContext* context)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!RemoveUnprotected(context))
        return;
    lock.Unlock();
    context->Release();
}

// Empties the set without disconnecting anyone. The members are swapped into a local set and the
// indexes cleared under the mutex, so other threads see either all or nothing; the references go
// afterwards, with the mutex free. Queued ticks keep their own references and are not touched.
void CConnectionsSet::ReleaseAll()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    std::set<IMessagingConnectionContext*> members;
    members.swap(m_setContexts);
    m_tsTicks.Clear();
    m_setUntelling.clear();
    m_setReportedUp.clear();
    m_vLastPeriodTraffic.clear();
    m_mapByAddressAndPort.clear();
    m_mapByDatagramPort.clear();
    m_mapIndexed.clear();
    m_mapFoundByConnection.clear();
    m_mapConnectionFound.clear();
    m_mapKnowersByDevice.clear();
    m_mapKnownDevices.clear();
    m_setDevicesUntelling.clear();
    // Taken only to be thrown away: the members they speak of have just left.
    m_spTickClock->TakeKnownDeviceNotes(m_vDeviceNotes);
    m_vDeviceNotes.clear();
    lock.Unlock();
    for (IMessagingConnectionContext* context : members)
        context->Release();
}

void CConnectionsSet::Disconnect(IMessagingConnectionContext* context)
{
    if (!context)
        return;
    // ReleaseConnectionContext gives up the set's reference, and the context must outlast both
    // calls. A context that is no member is still disconnected; the release then does nothing.
    CStickyScope hold(context);
    context->Disconnect();
    ReleaseConnectionContext(context);
}

// The pointer passed in is only compared, never called through, so it need not point to a living
// object. A match is taken out before it is disconnected, so a call back from its Disconnect finds
// no member and returns false instead of disconnecting it again.
bool CConnectionsSet::DisconnectIfMember(IDisconnectable* context)
{
    CFunctionSwitch fs("CS::DIM");
    IMessagingConnectionContext* member = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (IMessagingConnectionContext* candidate : m_setContexts)
        {
            // The cast gives the address of the candidate's IDisconnectable part, which may differ
            // from that of the candidate itself.
            if (static_cast<IDisconnectable*>(candidate) == context)
            {
                member = candidate;
                break;
            }
        }
        if (!member)
            return false;
        RemoveUnprotected(member);
    }
    // The set's reference keeps it alive through its Disconnect, which may call back here.
    member->Disconnect();
    member->Release();
    return true;
}

// Collects the provider's contexts under the mutex and disconnects them after giving it up, so
// that what Disconnect sets off can use the set. They stay members here; their ticks let them go
// once they are inactive.
void CConnectionsSet::DisconnectFromNetworkProvider(INetworkConnectionsProvider* provider)
{
    CFunctionSwitch fs("CS::DFNP");
    CMessagingContextsVector matching(nullptr, nullptr);
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (IMessagingConnectionContext* context : m_setContexts)
            if (context->GetNetworkProvider() == provider)
                matching.Insert(context);
    }
    for (IMessagingConnectionContext* context : matching.Contexts())
        context->Disconnect();
}

// This and the next two methods choose from a snapshot and hold no mutex of the set themselves
// while its contexts are disconnected. A member added after the snapshot is not considered.
int CConnectionsSet::DisconnectByLocalAddress(INetworkConnectionsProvider* provider, const char* localAddress)
{
    CMessagingContextsVector snapshot(this, nullptr);
    return snapshot.DisconnectByLocalAddress(provider, localAddress);
}

int CConnectionsSet::DisconnectByPriority(INetworkConnectionsProvider* provider, int priority,
                                          const char* remoteAddress, int port, int datagramPort,
                                          IMessagingConnectionContext* except)
{
    CMessagingContextsVector snapshot(this, except);
    return snapshot.DisconnectByPriority(provider, priority, remoteAddress, port, datagramPort);
}

int CConnectionsSet::DisconnectIfServer(bool serverSide)
{
    CMessagingContextsVector snapshot(this, nullptr);
    return snapshot.DisconnectIfServer(serverSide);
}

void CConnectionsSet::DisconnectAll()
{
    CFunctionSwitch fs("CS::DA");
    {
        // The inner scope ends the snapshot before ReleaseAll gives up what is left.
        CMessagingContextsVector snapshot(this, nullptr);
        snapshot.DisconnectAll();
    }
    // Members added while the snapshot was worked on.
    ReleaseAll();
}

// Tries the remembered link first and walks the set only if there is none or it no longer holds. A
// hit in the walk is remembered; a miss is not, so a connection that belongs to no member costs a
// full walk each time.
IMessagingConnectionContext* CConnectionsSet::FindContextUnprotected(IConnection* connection)
{
    if (!connection)
        return nullptr;
    auto cached = m_mapFoundByConnection.find(connection);
    if (cached != m_mapFoundByConnection.end())
    {
        // A context can change its connection without telling the set, so a remembered link is
        // confirmed at each use.
        if (cached->second->IsOwnConnection(connection))
            return cached->second;
        ForgetFoundConnectionUnprotected(cached->second);
    }
    for (IMessagingConnectionContext* context : m_setContexts)
    {
        if (context->IsOwnConnection(connection))
        {
            // Drops the context's link to its former connection, keeping the two maps one to one.
            ForgetFoundConnectionUnprotected(context);
            m_mapFoundByConnection[connection] = context;
            m_mapConnectionFound[context] = connection;
            return context;
        }
    }
    return nullptr;
}

// Erases the link from both maps, starting from the context's side. RemoveUnprotected depends on
// this to leave no pointer to a context that may soon be destroyed.
void CConnectionsSet::ForgetFoundConnectionUnprotected(IMessagingConnectionContext* context)
{
    auto found = m_mapConnectionFound.find(context);
    if (found == m_mapConnectionFound.end())
        return;
    m_mapFoundByConnection.erase(found->second);
    m_mapConnectionFound.erase(found);
}

IMessagingConnectionContext* CConnectionsSet::FindContext(IConnection* connection, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IMessagingConnectionContext* found = FindContextUnprotected(connection);
    // The scope is assigned before the mutex is given up, while the set's own reference still
    // keeps the context alive. The other finders do the same.
    if (found)
        scope.Assign(found);
    return found;
}

// Walks the set in the order of the pointers, so if several members matched, the one returned
// would have nothing to do with age or index.
IMessagingConnectionContext* CConnectionsSet::GetContextByToken(int token, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
    {
        if (context->GetToken() == token)
        {
            scope.Assign(context);
            return context;
        }
    }
    return nullptr;
}

IMessagingConnectionContext* CConnectionsSet::FindContextByIndex(int index, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
    {
        if (context->GetIndex() == index)
        {
            scope.Assign(context);
            return context;
        }
    }
    return nullptr;
}

// The side alone is not enough: a member whose peer is not ready is passed over, so null can be
// returned although a context for that side exists.
IMessagingConnectionContext* CConnectionsSet::FindClientServerContext(bool serverSide, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
    {
        if (context->IsServerSide() == serverSide && context->IsPeerReady())
        {
            scope.Assign(context);
            return context;
        }
    }
    return nullptr;
}

IMessagingConnectionContext* CConnectionsSet::GetFCMConnectionContext(const std::string& application,
                                                                      const std::string& token, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
    {
        if (context->IsFCMContext(application, token))
        {
            scope.Assign(context);
            return context;
        }
    }
    return nullptr;
}

IMessagingConnectionContext* CConnectionsSet::HandlePacketArrival(INetworkConnectionsProvider* provider,
                                                                  const wchar_t* interfaceName,
                                                                  const char* localAddress, const char* remoteAddress,
                                                                  int remotePort, int size, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IMessagingConnectionContext* last = nullptr;
    // Every member that claims the datagram counts it; the walk does not stop at a claim.
    // A claim needs the member's remote datagram port to be remotePort (and non-zero) and
    // one of its remote addresses to be remoteAddress, so the members indexed under both,
    // and those indexed under the port alone, are all that can claim: asked in set order.
    static const std::set<IMessagingConnectionContext*> s_setNone;
    // The empty set stands for a missing bucket, so the walk below needs no special case for null.
    const std::set<IMessagingConnectionContext*>* addressed = &s_setNone;
    const std::set<IMessagingConnectionContext*>* portOnly = &s_setNone;
    if (remotePort != 0)
    {
        if (remoteAddress)
        {
            // The address must be spelled as GetRemoteAddressTexts gave it when the member was
            // filed, because the key is made from the text.
            auto bucket = m_mapByAddressAndPort.find(AddressKey(remoteAddress, remotePort));
            if (bucket != m_mapByAddressAndPort.end())
                addressed = &bucket->second;
        }
        auto bucket = m_mapByDatagramPort.empty() ? m_mapByDatagramPort.end() : m_mapByDatagramPort.find(remotePort);
        if (bucket != m_mapByDatagramPort.end())
            portOnly = &bucket->second;
    }
    auto a = addressed->begin();
    auto p = portOnly->begin();
    std::less<IMessagingConnectionContext*> before;
    // Merges two sorted sets. As a member is in only one of them, none is asked twice. With A and
    // C filed by address and B by port, in that pointer order, A, B and C are asked; if A and B
    // claim the datagram, both count it and B is returned.
    while (a != addressed->end() || p != portOnly->end())
    {
        IMessagingConnectionContext* context;
        // The loop condition ensures that one set has something left, so once the port set is used
        // up the next one comes from the address set.
        if (p == portOnly->end() || (a != addressed->end() && before(*a, *p)))
            context = *a++;
        else
            context = *p++;
        if (context->HandlePacketArrival(provider, interfaceName, localAddress, remoteAddress, remotePort, size))
            last = context;
    }
    scope.Assign(last);
    return last;
}

// Every member is asked, even after a match, and the last match in pointer order wins, as in
// HandlePacketArrival. No index helps here, so each call walks the whole set.
IMessagingConnectionContext* CConnectionsSet::FindMatchingContext(INetworkConnectionsProvider* provider,
                                                                  const wchar_t* interfaceName,
                                                                  const char* localAddress, const char* remoteAddress,
                                                                  int port, int datagramPort, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IMessagingConnectionContext* last = nullptr;
    for (IMessagingConnectionContext* context : m_setContexts)
        if (context->VerifyContext(provider, interfaceName, localAddress, remoteAddress, port, datagramPort))
            last = context;
    scope.Assign(last);
    return last;
}

// Gives a context with one reference that belongs to the caller, or null without a factory or when
// the factory makes none. The caller releases it whether or not the context became a member.
IMessagingConnectionContext* CConnectionsSet::NewContext()
{
    IMessagingConnectionContext* context = m_pmcfFactory ? m_pmcfFactory->CreateMessagingContext() : nullptr;
    if (context)
        context->AddRef();
    return context;
}

// Looks, creates without the mutex, then looks again before adding, because another thread may
// have added a context for the same writer in between. The result is in the caller's scope before
// the creator's reference is released.
IMessagingConnectionContext* CConnectionsSet::FindOrAddExternalConnectionContext(IConnectionsHub* hub,
                                                                                 IXMLLogger* logger,
                                                                                 IBinaryMessageWriter* writer,
                                                                                 CStickyScope& scope)
{
    CFunctionSwitch fs("CS::FOAECC");
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (IMessagingConnectionContext* context : m_setContexts)
        {
            if (context->IsExternalMessagingContext(writer))
            {
                scope.Assign(context);
                return context;
            }
        }
    }
    // Set up outside the mutex: the set-up calls into the hub.
    IMessagingConnectionContext* created = NewContext();
    if (!created)
        return nullptr;
    created->SetExternalMessagingContextParameters(hub, logger, writer);
    IMessagingConnectionContext* result = created;
    bool raced = false;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (IMessagingConnectionContext* context : m_setContexts)
        {
            if (context->IsExternalMessagingContext(writer))
            {
                result = context;
                raced = true;
                break;
            }
        }
        if (!raced)
            AddConnectionContextUnprotected(created);
        scope.Assign(result);
    }
    // Another thread added one meanwhile: the new one is not kept.
    if (raced)
        created->Disconnect();
    created->Release();
    return result;
}

// Works like FindOrAddExternalConnectionContext, with a bound on the contexts a user may hold in
// an application. Null with full set to true means the bound was reached; null with full false
// means that no context could be created. An existing context is returned even to a user at the
// bound.
IMessagingConnectionContext* CConnectionsSet::FindOrAddFCMConnectionContext(IConnectionsHub* hub, IXMLLogger* logger,
                                                                            const std::string& application,
                                                                            const std::string& token,
                                                                            const std::wstring& user,
                                                                            CStickyScope& scope, bool* full)
{
    CFunctionSwitch fs("CS::FOAFCC");
    if (full)
        *full = false;
    if (IMessagingConnectionContext* existing = GetFCMConnectionContext(application, token, scope))
        return existing;
    IMessagingConnectionContext* created = NewContext();
    if (!created)
        return nullptr;
    created->SetFCMContextParameters(hub, logger, application, token);
    created->SetFCMUser(user);
    IMessagingConnectionContext* result = created;
    bool raced = false;
    bool bounded = false;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        int held = 0;
        for (IMessagingConnectionContext* context : m_setContexts)
        {
            if (context->IsFCMContext(application, token))
            {
                result = context;
                raced = true;
                break;
            }
            // A context that has ended is no longer held, though the set still keeps it.
            if (context->IsFCMContextOfUser(application, user) && context->IsActive())
                ++held;
        }
        // A context found in the second look wins over the bound, and its early break leaves the
        // count incomplete anyway. With the bound's number of active contexts already held, the
        // new one is refused.
        bounded = !raced && held >= MAX_FCM_CONTEXTS_PER_USER;
        if (bounded)
            result = nullptr;
        else if (!raced)
            AddConnectionContextUnprotected(created);
        if (result)
            scope.Assign(result);
    }
    if (full)
        *full = bounded;
    // Another thread added one meanwhile, or the user holds enough: the new one is not kept.
    if (raced || bounded)
        created->Disconnect();
    else
        created->ScheduleStartClientConversation();
    created->Release();
    return result;
}

// Runs one second of the set's clock and returns 2 if a member was let go in this pass, otherwise
// 1. The notes hold plain pointers, possibly of members that have left, so each is looked up in
// m_setContexts before it is used.
int CConnectionsSet::OneSecondPassed()
{
    CFunctionSwitch fs("CS::OSP");
    CMutexProtection ticks(m_meTicks, WAIT_FOREVER);
    const long long now = m_spTickClock->Advance();
    int connected = 0;
    std::vector<IMessagingConnectionContext*> woken;
    m_spTickClock->TakeWakes(woken);
    std::vector<IMessagingConnectionContext*> changed;
    m_spTickClock->TakeStateNotes(changed);
    std::vector<IMessagingConnectionContext*> due;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        TakeKnownDeviceNotesUnprotected();
        // Woken members are armed before the due ones are taken, so they tick in this pass instead
        // of at their planned second.
        for (IMessagingConnectionContext* context : woken)
            if (m_setContexts.count(context))
                m_tsTicks.ArmNoLaterThan(context, now);
        m_tsTicks.TakeDue(now, due);
        // After what the last second left, if anything.
        for (IMessagingConnectionContext* context : due)
        {
            // The queue may outlast this call and the membership, so each entry carries a
            // reference, given back by TickPendingLocked or DropPendingTicks.
            context->AddRef();
            m_dqPendingTicks.emplace_back(context, now);
        }
        m_iPendingTicks = static_cast<int>(m_dqPendingTicks.size());
        // The members that tell their state changes are counted by them; the others are asked.
        for (IMessagingConnectionContext* context : changed)
        {
            if (!m_setContexts.count(context) || m_setUntelling.count(context))
                continue;
            if (context->IsReportedUp())
                m_setReportedUp.insert(context);
            else
                m_setReportedUp.erase(context);
        }
        // Counted before the ticks run, so a member that a tick brings down or lets go shows in
        // the count of the next second.
        connected = static_cast<int>(m_setReportedUp.size());
        for (IMessagingConnectionContext* context : m_setUntelling)
            if (context->IsReportedUp())
                ++connected;
    }
    int result = TickPendingLocked();
    // The probes hear of changes only. They are called with the set's mutex free, but m_meTicks is
    // still held.
    if (connected != m_iConnectedCount)
    {
        m_iConnectedCount = connected;
        for (IActiveConnectionsCountProbe* probe : *m_psetProbes)
            probe->HandleActiveConnectionsCountChange(connected);
    }
    return result;
}

// Empties the queue under its mutex and releases the references after giving it up, as a release
// may destroy a context.
void CConnectionsSet::DropPendingTicks()
{
    std::deque<std::pair<IMessagingConnectionContext*, long long>> pending;
    {
        CMutexProtection lock(m_meTicks, WAIT_FOREVER);
        pending.swap(m_dqPendingTicks);
        m_iPendingTicks = 0;
    }
    for (const auto& entry : pending)
        entry.first->Release();
}

// Goes on with what a time slice left over. True means that members are still waiting and another
// call is needed.
bool CConnectionsSet::ContinueTicks()
{
    CFunctionSwitch fs("CS::CT");
    CMutexProtection ticks(m_meTicks, WAIT_FOREVER);
    TickPendingLocked();
    return !m_dqPendingTicks.empty();
}

// Ticks queued members until the queue is empty or the time slice is used up. The caller holds
// m_meTicks but not m_meExclusion, which is taken here only for short steps so that a member's
// tick can use the set.
int CConnectionsSet::TickPendingLocked()
{
    const unsigned long long slice = m_ullTickSlice.load();
    const unsigned long long start = slice ? CPreciseTimer::GetCurrentRawTime() : 0;
    int result = 1;
    bool first = true;
    while (!m_dqPendingTicks.empty())
    {
        // The first member is ticked whatever the slice, so each call makes progress even if the
        // slice is tiny. With a slice of 100 raw units, the pass stops before the next member once
        // 100 have gone by.
        if (slice && !first && CPreciseTimer::GetCurrentRawTime() - start >= slice)
            break;
        first = false;
        IMessagingConnectionContext* context = m_dqPendingTicks.front().first;
        // The second in which the member was queued, which may lie behind the clock if earlier
        // passes ran out of time.
        const long long now = m_dqPendingTicks.front().second;
        m_dqPendingTicks.pop_front();
        m_iPendingTicks = static_cast<int>(m_dqPendingTicks.size());
        // Each ticked member names its next second; one that ended is let go once inactive,
        // and looked at again in the next second until then.
        long long next = -1;
        if (context->ScheduledTick() != 0)
        {
            if (!context->IsActive())
            {
                // This gives up the set's reference; the queue's own one keeps the context alive
                // to the end of the round. With next left at -1 it is not armed again.
                ReleaseConnectionContext(context);
                result = 2;
            }
            else
            {
                next = now + 1;
            }
        }
        else
        {
            // At least one second ahead, so a member cannot become due again in the same second,
            // and at most the bound. Queued in second 40, an answer of 0 or less gives 41, and one
            // above the bound gives 40 plus the bound.
            next = now + std::min(std::max(context->SecondsUntilNextTick(), 1), MAX_TICK_SLEEP_SECONDS);
        }
        if (next >= 0)
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            // The tick may have led to the member's removal, and a context outside the set must
            // not be armed. One that was armed again while it waited, for instance by a wake,
            // keeps that time.
            if (m_setContexts.count(context) && m_tsTicks.GetDue(context) < 0)
                m_tsTicks.Arm(context, next);
        }
        // A member whose last reference this is goes now, with the set's mutex free.
        context->Release();
    }
    return result;
}

// Closes the period of each member that may have counted something and adds up the results. The
// last-second figures start again from zero, while the totals only grow and so keep the share of
// members that have left.
void CConnectionsSet::HandleSummaryPeriodComplete()
{
    std::vector<IMessagingConnectionContext*> visit;
    m_spTickClock->TakeTrafficNotes(visit);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_iLastSecondReceivedBytes = 0;
    m_iLastSecondReceivedPackets = 0;
    m_iLastSecondSentBytes = 0;
    m_iLastSecondSentPackets = 0;
    // A member that counted nothing in this period nor in the last one closes a period of
    // nothing and adds nothing: only the others are looked at, in set order.
    visit.insert(visit.end(), m_vLastPeriodTraffic.begin(), m_vLastPeriodTraffic.end());
    // A member can come from several of the three lists; sorting and removing duplicates makes
    // sure its period is closed once and its bytes are added once.
    visit.insert(visit.end(), m_setUntelling.begin(), m_setUntelling.end());
    std::sort(visit.begin(), visit.end(), std::less<IMessagingConnectionContext*>());
    visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
    std::vector<IMessagingConnectionContext*> traffic;
    for (IMessagingConnectionContext* context : visit)
    {
        // Checked before the first call through the pointer: the lists hold no references, and a
        // member may have left since it was noted.
        if (!m_setContexts.count(context))
            continue;
        context->HandleSummaryPeriodComplete();
        CPeriodicSummary* received = context->GetReceivedSummary();
        CPeriodicSummary* sent = context->GetSentSummary();
        if (received)
        {
            m_iLastSecondReceivedBytes += received->m_iLastPeriodBytes;
            m_iLastSecondReceivedPackets += received->m_iLastPeriodPackets;
            m_llReceivedBytes += received->m_iLastPeriodBytes;
            m_llReceivedPackets += received->m_iLastPeriodPackets;
        }
        if (sent)
        {
            m_iLastSecondSentBytes += sent->m_iLastPeriodBytes;
            m_iLastSecondSentPackets += sent->m_iLastPeriodPackets;
            m_llSentBytes += sent->m_iLastPeriodBytes;
            m_llSentPackets += sent->m_iLastPeriodPackets;
        }
        // Members with traffic are visited once more next period, so that their last-period
        // figures fall back to zero. One that received 500 bytes in period 1 and then fell silent
        // is visited in period 2, closes with 0, and is left out from period 3 on.
        if ((received && (received->m_iLastPeriodBytes != 0 || received->m_iLastPeriodPackets != 0)) ||
            (sent && (sent->m_iLastPeriodBytes != 0 || sent->m_iLastPeriodPackets != 0)))
            traffic.push_back(context);
    }
    m_vLastPeriodTraffic.swap(traffic);
}

// The figures are those of the last HandleSummaryPeriodComplete; traffic counted since then is not
// in them yet.
void CConnectionsSet::GetReceivedSummary(long long& totalBytes, long long& totalPackets, int& lastSecondBytes,
                                         int& lastSecondPackets) const
{
    totalBytes = m_llReceivedBytes;
    totalPackets = m_llReceivedPackets;
    lastSecondBytes = m_iLastSecondReceivedBytes;
    lastSecondPackets = m_iLastSecondReceivedPackets;
}

void CConnectionsSet::GetSentSummary(long long& totalBytes, long long& totalPackets, int& lastSecondBytes,
                                     int& lastSecondPackets) const
{
    totalBytes = m_llSentBytes;
    totalPackets = m_llSentPackets;
    lastSecondBytes = m_iLastSecondSentBytes;
    lastSecondPackets = m_iLastSecondSentPackets;
}

int CConnectionsSet::GetNumConnections()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_setContexts.size());
}

bool CConnectionsSet::IsExpectingNetworkInput()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
        if (context->IsExpectingNetworkInput())
            return true;
    return false;
}

// Joins the members' reports in the buffer and returns the length used, never more than size. The
// first member that writes nothing ends the report, even if others follow.
int CConnectionsSet::ReportState(char* buffer, int size)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!buffer || size <= 0)
        return 0;
    int position = 0;
    for (IMessagingConnectionContext* context : m_setContexts)
    {
        int remaining = size - position;
        if (remaining <= 0)
            break;
        int written = context->ReportState(buffer + position, remaining);
        if (written <= 0)
            break;
        // A member may return more than it had room for. With size 100, position 80 and a result
        // of 50, only 20 are added; position becomes 100 and the next round stops.
        position += written < remaining ? written : remaining;
    }
    return position;
}

bool CConnectionsSet::GetHTTPDownloadProgress(int id, int& percent)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
        if (context->GetHTTPDownloadProgress(id, percent))
            return true;
    return false;
}

// Tells the members that know the device, and those that do not say which devices they know. The
// second group is never entered among the knowers, so no member is told twice.
void CConnectionsSet::HandleDeviceDisconnection(int deviceID)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Without this, a member that noted the device since the last second would not be told.
    TakeKnownDeviceNotesUnprotected();
    auto knowers = m_mapKnowersByDevice.find(deviceID);
    if (knowers != m_mapKnowersByDevice.end())
    {
        std::set<IMessagingConnectionContext*> told;
        // Taken out of the map before the members are called, so the walk runs over a local set
        // that no change to the map can disturb.
        told.swap(knowers->second);
        m_mapKnowersByDevice.erase(knowers);
        for (IMessagingConnectionContext* context : told)
        {
            auto known = m_mapKnownDevices.find(context);
            if (known != m_mapKnownDevices.end())
            {
                // Keeps the mirror map in step: a member knowing devices 7 and 9 keeps only 9 once
                // 7 is gone, and a member left with none loses its entry.
                known->second.erase(deviceID);
                if (known->second.empty())
                    m_mapKnownDevices.erase(known);
            }
            context->HandleDeviceDisconnection(deviceID);
        }
    }
    for (IMessagingConnectionContext* context : m_setDevicesUntelling)
        context->HandleDeviceDisconnection(deviceID);
}

void CConnectionsSet::StopConnectionTimers()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
        context->StopTimers();
}

void CConnectionsSet::StartConnectionTimers()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (IMessagingConnectionContext* context : m_setContexts)
        context->StartTimers();
}

// Null is ignored and a repeated registration counts once. The probe is not told the present
// count; it first hears at the next change. Only the pointer is kept, so it must be unregistered
// before it is destroyed.
void CConnectionsSet::RegisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* probe)
{
    if (probe)
        m_psetProbes->insert(probe);
}

void CConnectionsSet::UnregisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* probe)
{
    m_psetProbes->erase(probe);
}

// Below zero is what TickPendingLocked takes to mean that the context is not armed.
long long CConnectionsSet::GetTickDue(IMessagingConnectionContext* context)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_tsTicks.GetDue(context);
}

// Fills the snapshot with all members but the excepted one, in pointer order. With null as the
// exception nobody is left out, since null is never a member.
void CConnectionsSet::ToVector(CMessagingContextsVector& snapshot, IMessagingConnectionContext* except)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    snapshot.Reserve(m_setContexts.size());
    for (IMessagingConnectionContext* context : m_setContexts)
        if (context != except)
            snapshot.Insert(context);
}
