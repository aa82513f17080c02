/*
 * Decides whether a new connection from an address may come in, and keeps the counts behind that
 * decision. Admit checks the limits and issues a ticket, which leaves the counts as its peer
 * identifies itself, gives up its place or goes away. The tickets share ownership of SCounts,
 * whose own methods expect the caller to hold m_mtx. Each address links its unidentified tickets
 * from oldest to newest, and an ordered set ranks the addresses by them.
 */
#include "Connections/ConnectionAdmission.h"

#include <algorithm>

#include "Connections/AdmissionTicket.h"

// Must follow each change of an address's unidentified count or oldest ticket. The old key is kept
// in m_tKey because the set can erase only by that value. Inverting the admission number ranks
// older tickets higher: if two addresses hold 3 each and their oldest are numbers 2 and 5, ~2 is
// greater than ~5, so the first address comes last in the set.
void CConnectionAdmission::SCounts::Rekey(std::unordered_map<std::string, SAddress, CSeededHash>::iterator address)
{
    SAddress& held = address->second;
    if (std::get<2>(held.m_tKey))
        m_setByUnidentified.erase(held.m_tKey);
    held.m_tKey = TUnidentifiedKey(0, 0, nullptr);
    if (held.m_iUnidentified > 0 && held.m_pOldest)
    {
        held.m_tKey = TUnidentifiedKey(held.m_iUnidentified, ~held.m_pOldest->m_ullAdmitted, &address->first);
        m_setByUnidentified.insert(held.m_tKey);
    }
}

void CConnectionAdmission::SCounts::JoinUnidentified(CAdmissionTicket& ticket)
{
    auto address = m_mapAddresses.find(ticket.m_sAddress);
    if (address == m_mapAddresses.end() || ticket.m_bUnidentified)
        return;
    SAddress& held = address->second;
    ticket.m_ullAdmitted = ++m_ullAdmitted;
    ticket.m_pOlder = held.m_pNewest;
    ticket.m_pNewer = nullptr;
    if (held.m_pNewest)
        held.m_pNewest->m_pNewer = &ticket;
    else
        held.m_pOldest = &ticket;
    held.m_pNewest = &ticket;
    ticket.m_bUnidentified = true;
    ++held.m_iUnidentified;
    ++m_iUnidentified;
    Rekey(address);
}

// A ticket can come here after it has already left, for instance from its destructor after
// MarkIdentified; the flag makes the second call do nothing.
void CConnectionAdmission::SCounts::LeaveUnidentified(CAdmissionTicket& ticket)
{
    if (!ticket.m_bUnidentified)
        return;
    ticket.m_bUnidentified = false;
    --m_iUnidentified;
    auto address = m_mapAddresses.find(ticket.m_sAddress);
    if (address == m_mapAddresses.end())
        return;
    // Unlinks without a search: of tickets 1, 2 and 3, removing 2 joins 1 and 3, and removing 1
    // makes 2 the oldest.
    SAddress& held = address->second;
    (ticket.m_pOlder ? ticket.m_pOlder->m_pNewer : held.m_pOldest) = ticket.m_pNewer;
    (ticket.m_pNewer ? ticket.m_pNewer->m_pOlder : held.m_pNewest) = ticket.m_pOlder;
    ticket.m_pOlder = ticket.m_pNewer = nullptr;
    --held.m_iUnidentified;
    Rekey(address);
}

void CConnectionAdmission::SCounts::LeaveAddress(CAdmissionTicket& ticket)
{
    LeaveUnidentified(ticket);
    auto address = m_mapAddresses.find(ticket.m_sAddress);
    if (address != m_mapAddresses.end() && --address->second.m_iConnections <= 0)
    {
        address->second.m_iUnidentified = 0;
        address->second.m_pOldest = nullptr;
        // Has to come before the erase, because the key in the set points to the address string
        // stored in this map entry.
        Rekey(address);
        m_mapAddresses.erase(address);
    }
}

CConnectionAdmission::CConnectionAdmission()
    : m_spCounts(std::make_shared<SCounts>()),
      m_iMaxPerAddress(DEFAULT_MAX_PER_ADDRESS),
      m_iMaxUnidentified(DEFAULT_MAX_UNIDENTIFIED),
      m_iMaxUnidentifiedPerAddress(DEFAULT_MAX_UNIDENTIFIED_PER_ADDRESS)
{
}

// Zero switches a limit off, and negative values become zero. A lowered limit affects only later
// calls of Admit.
void CConnectionAdmission::SetLimits(int perAddress, int unidentified, int unidentifiedPerAddress)
{
    m_iMaxPerAddress = std::max(perAddress, 0);
    m_iMaxUnidentified = std::max(unidentified, 0);
    m_iMaxUnidentifiedPerAddress = std::max(unidentifiedPerAddress, 0);
}

CConnectionAdmission::EVerdict CConnectionAdmission::Admit(const std::string& address,
                                                           std::shared_ptr<CAdmissionTicket>& ticket,
                                                           std::string* ended)
{
    // Done before locking: if this drops the last reference to an earlier ticket, its destructor
    // locks the same mutex.
    ticket.reset();
    if (ended)
        ended->clear();
    int perAddress = m_iMaxPerAddress.load();
    int unidentified = m_iMaxUnidentified.load();
    int unidentifiedPerAddress = m_iMaxUnidentifiedPerAddress.load();
    SCounts& counts = *m_spCounts;
    std::lock_guard<std::mutex> lock(counts.m_mtx);
    auto found = counts.m_mapAddresses.find(address);
    const int held = found == counts.m_mapAddresses.end() ? 0 : found->second.m_iConnections;
    const int heldUnidentified = found == counts.m_mapAddresses.end() ? 0 : found->second.m_iUnidentified;
    if (perAddress > 0 && held >= perAddress)
        return AV_ADDRESS_FULL;
    if (unidentifiedPerAddress > 0 && heldUnidentified >= unidentifiedPerAddress)
        return AV_ADDRESS_UNIDENTIFIED_FULL;
    if (unidentified > 0 && counts.m_iUnidentified >= unidentified)
    {
        // The oldest unidentified connection of the address that holds the most gives way,
        // unless the newcomer's address holds as many.
        if (counts.m_setByUnidentified.empty())
            return AV_UNIDENTIFIED_FULL;
        // With 60 unidentified connections from A and 40 from B at a limit of 100, a newcomer from
        // B replaces A's oldest, while one from A is refused, as 60 is not below 60.
        const TUnidentifiedKey& most = *counts.m_setByUnidentified.rbegin();
        if (std::get<0>(most) <= heldUnidentified)
            return AV_UNIDENTIFIED_FULL;
        auto giving = counts.m_mapAddresses.find(*std::get<2>(most));
        CAdmissionTicket* oldest = giving == counts.m_mapAddresses.end() ? nullptr : giving->second.m_pOldest;
        if (!oldest)
            return AV_UNIDENTIFIED_FULL;
        if (ended)
            *ended = oldest->m_sAddress;
        oldest->m_bEnded = true;
        // Erases the set element that most refers to, so most must not be read afterwards. The
        // ended ticket still counts among its address's connections until it is destroyed.
        counts.LeaveUnidentified(*oldest);
    }
    ticket = std::make_shared<CAdmissionTicket>(m_spCounts, address);
    // Creates the address's entry if needed; JoinUnidentified does nothing without one.
    ++counts.m_mapAddresses[address].m_iConnections;
    counts.JoinUnidentified(*ticket);
    return AV_ADMITTED;
}

int CConnectionAdmission::GetAddressCount(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    auto found = m_spCounts->m_mapAddresses.find(address);
    return found == m_spCounts->m_mapAddresses.end() ? 0 : found->second.m_iConnections;
}

int CConnectionAdmission::GetUnidentifiedCount() const
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    return m_spCounts->m_iUnidentified;
}

int CConnectionAdmission::GetUnidentifiedCount(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    auto found = m_spCounts->m_mapAddresses.find(address);
    return found == m_spCounts->m_mapAddresses.end() ? 0 : found->second.m_iUnidentified;
}

int CConnectionAdmission::GetNumAddresses() const
{
    std::lock_guard<std::mutex> lock(m_spCounts->m_mtx);
    return static_cast<int>(m_spCounts->m_mapAddresses.size());
}
