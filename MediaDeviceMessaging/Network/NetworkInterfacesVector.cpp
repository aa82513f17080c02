/*
 * Holds the interface list that a platform refresh feeds and other code reads by index. A refresh
 * has to hold the list's lock and call ClearSeenFlags, then Set for each address it finds, then
 * RemoveNotSeen; the seen flag carries the outcome from one step to the next. Set keeps,
 * re-addresses or appends an entry, and RemoveNotSeen erases the leftovers, both telling the
 * listener. The listener pointer and the update switch are atomics, so changing them does not need
 * that lock.
 */
#include "Network/NetworkInterfacesVector.h"

#include <cstring>
#include <cwchar>

#include "Network/NetworkAddressChangesListener.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long kWaitForever = 0xFFFFFFFFUL;

bool StartsWith(const wchar_t* name, const wchar_t* prefix)
{
    // A name shorter than the prefix differs at its terminator, so the comparison never runs past
    // its end.
    return wcsncmp(name, prefix, wcslen(prefix)) == 0;
}

bool Contains(const wchar_t* name, const wchar_t* part)
{
    return wcsstr(name, part) != nullptr;
}

// Type and priority by the interface name; the first rule that holds decides.
void ClassifyByName(const wchar_t* name, ENetworkInterfaceType& type, int& priority)
{
    // Matching is case-sensitive and the order matters: "Local Area Connection" does not start
    // with "lo", so it reaches the Ethernet rule and gets priority 1, while "enp3s0" misses "eth"
    // and gets the Wi-Fi type with priority 2.
    if (StartsWith(name, L"lo") || Contains(name, L"Loopback"))
    {
        type = ENIT_LOCALHOST;
        priority = 0;
    }
    else if (StartsWith(name, L"eth") || Contains(name, L"Local"))
    {
        type = ENIT_ETHERNET;
        priority = 1;
    }
    else if (StartsWith(name, L"wlan") || StartsWith(name, L"ra") || StartsWith(name, L"en"))
    {
        type = ENIT_WIFI;
        priority = 2;
    }
    else if (StartsWith(name, L"tun") || StartsWith(name, L"tap"))
    {
        type = ENIT_VPN;
        priority = 6;
    }
    else if (StartsWith(name, L"ppp") || StartsWith(name, L"pdp_ip") || StartsWith(name, L"usb") ||
             StartsWith(name, L"rmnet"))
    {
        type = ENIT_CELLULAR;
        priority = 7;
    }
    else
    {
        // An unmatched name ranks behind Ethernet and Wi-Fi but ahead of VPN (6) and cellular (7).
        type = ENIT_UNKNOWN;
        priority = 5;
    }
}

void CopyText(char* out, const char* text)
{
    if (text == nullptr)
        text = "";
    // At most 19 characters are kept, which leaves room for the terminator; the longest dotted
    // IPv4 text has 15.
    size_t length = strnlen(text, SNetworkInterfaceEntry::ADDRESS_SIZE - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

void CopyName(wchar_t* out, const wchar_t* name)
{
    if (name == nullptr)
        name = L"";
    // The cut is at 255 characters, so out must have room for NAME_SIZE of them.
    size_t length = wcsnlen(name, SNetworkInterfaceEntry::NAME_SIZE - 1);
    wmemcpy(out, name, length);
    out[length] = L'\0';
}

} // namespace

void SNetworkInterfaceEntry::SetAddresses(const char* address, const char* mask, const char* broadcast)
{
    CopyText(m_szAddress, address);
    CopyText(m_szMask, mask);
    CopyText(m_szBroadcast, broadcast);
}

CNetworkInterfacesVector::CNetworkInterfacesVector(INetworkConnectionsProvider* provider)
    : m_pncpProvider(provider), m_pnaclListener(nullptr), m_bUpdateEnabled(true)
{
}

CNetworkInterfacesVector::~CNetworkInterfacesVector() = default;

// The caller must hold the list's lock; the pointer is good only until the vector next grows or
// erases.
const SNetworkInterfaceEntry* CNetworkInterfacesVector::EntryAt(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= size())
        return nullptr;
    return &(*this)[static_cast<size_t>(index)];
}

int CNetworkInterfacesVector::GetNumInterfaces()
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    return static_cast<int>(size());
}

const wchar_t* CNetworkInterfacesVector::GetName(int index)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    const SNetworkInterfaceEntry* entry = EntryAt(index);
    return entry != nullptr ? entry->m_wszName : nullptr;
}

const char* CNetworkInterfacesVector::GetAddress(int index)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    const SNetworkInterfaceEntry* entry = EntryAt(index);
    return entry != nullptr ? entry->m_szAddress : nullptr;
}

const char* CNetworkInterfacesVector::GetMask(int index)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    const SNetworkInterfaceEntry* entry = EntryAt(index);
    return entry != nullptr ? entry->m_szMask : nullptr;
}

const char* CNetworkInterfacesVector::GetBroadAddr(int index)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    const SNetworkInterfaceEntry* entry = EntryAt(index);
    return entry != nullptr ? entry->m_szBroadcast : nullptr;
}

int CNetworkInterfacesVector::GetPriority(int index)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    const SNetworkInterfaceEntry* entry = EntryAt(index);
    return entry != nullptr ? entry->m_iPriority : -1;
}

ENetworkInterfaceType CNetworkInterfacesVector::GetType(int index)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    const SNetworkInterfaceEntry* entry = EntryAt(index);
    return entry != nullptr ? entry->m_enitType : ENIT_UNKNOWN;
}

void CNetworkInterfacesVector::SetChangesListener(INetworkAddressChangesListener* listener)
{
    m_pnaclListener.store(listener);
}

bool CNetworkInterfacesVector::Update()
{
    CFunctionSwitch fs("NIV::Update");
    // The switch is read once, so turning it off does not stop a refresh already under way. No
    // lock is taken here, which leaves that to InternalUpdate.
    if (!m_bUpdateEnabled.load())
        return false;
    return InternalUpdate();
}

bool CNetworkInterfacesVector::EnableUpdate(bool enable)
{
    // One atomic step gives the caller exactly the setting it replaced, ready to be put back
    // later.
    return m_bUpdateEnabled.exchange(enable);
}

bool CNetworkInterfacesVector::Set(const wchar_t* name, const char* address, const char* mask, const char* broadcast)
{
    CFunctionSwitch fs("NIV::Set");
    // Compare in the stored widths, so that a text cut to fit still finds its own entry.
    SNetworkInterfaceEntry found{};
    CopyName(found.m_wszName, name);
    found.SetAddresses(address, mask, broadcast);

    SNetworkInterfaceEntry* sameName = nullptr;
    for (SNetworkInterfaceEntry& entry : *this)
    {
        // Entries already matched in this refresh are out of the running. So when eth0 reports a
        // second address after its first was matched, no candidate is left and the second gets an
        // entry of its own.
        if (entry.m_bSeen || wcscmp(entry.m_wszName, found.m_wszName) != 0)
            continue;
        if (strcmp(entry.m_szAddress, found.m_szAddress) == 0)
        {
            entry.m_bSeen = true;
            return false;
        }
        // The search goes on, because a later entry may hold this very address. Without an exact
        // match the last candidate is the one re-addressed.
        sameName = &entry;
    }

    // Loaded once, so the loss and the new address of one change go to the same listener.
    INetworkAddressChangesListener* listener = m_pnaclListener.load();
    if (sameName != nullptr)
    {
        // The interface has a new address; it keeps its type and priority.
        sameName->m_bSeen = true;
        // The loss must go out before SetAddresses overwrites the old text. If eth0 moves from
        // address A to B, the listener hears the loss of A, then B as new.
        if (listener != nullptr)
            listener->HandleNetworkAddressLoss(m_pncpProvider, sameName->m_wszName, sameName->m_enitType,
                                               sameName->m_iPriority, sameName->m_szAddress);
        sameName->SetAddresses(found.m_szAddress, found.m_szMask, found.m_szBroadcast);
        if (listener != nullptr)
            listener->HandleNewNetworkAddress(m_pncpProvider, sameName->m_wszName, sameName->m_enitType,
                                              sameName->m_iPriority, sameName->m_szAddress);
        return true;
    }

    // The system's own report of the kind wins; the name rules are the fallback.
    if (!ClassifyByKind(found.m_wszName, found.m_enitType, found.m_iPriority))
        ClassifyByName(found.m_wszName, found.m_enitType, found.m_iPriority);
    found.m_bSeen = true;
    push_back(found);
    // The listener gets pointers into the stored entry, not into the local copy that ends with
    // this call.
    const SNetworkInterfaceEntry& added = back();
    if (listener != nullptr)
        listener->HandleNewNetworkAddress(m_pncpProvider, added.m_wszName, added.m_enitType, added.m_iPriority,
                                          added.m_szAddress);
    return true;
}

bool CNetworkInterfacesVector::ClassifyByKind(const wchar_t*, ENetworkInterfaceType&, int&)
{
    return false;
}

int CNetworkInterfacesVector::PriorityOf(ENetworkInterfaceType type)
{
    // These pairs match the ones in ClassifyByName and must stay in step with them, or equal types
    // would rank differently by how they were found. Types without a case, such as ENIT_BT, get 5.
    switch (type)
    {
    case ENIT_LOCALHOST:
        return 0;
    case ENIT_ETHERNET:
        return 1;
    case ENIT_WIFI:
        return 2;
    case ENIT_VPN:
        return 6;
    case ENIT_CELLULAR:
        return 7;
    default:
        return 5;
    }
}

void CNetworkInterfacesVector::ClearSeenFlags()
{
    // Without this reset, flags left by the last refresh would make Set pass over known entries
    // and append them again, and RemoveNotSeen would keep vanished ones.
    for (SNetworkInterfaceEntry& entry : *this)
        entry.m_bSeen = false;
}

int CNetworkInterfacesVector::RemoveNotSeen()
{
    CFunctionSwitch fs("NIV::RNS");
    INetworkAddressChangesListener* listener = m_pnaclListener.load();
    int removed = 0;
    size_t index = 0;
    while (index < size())
    {
        SNetworkInterfaceEntry& entry = (*this)[index];
        if (entry.m_bSeen)
        {
            ++index;
            continue;
        }
        // Told before the erase, while the entry's texts still exist.
        if (listener != nullptr)
            listener->HandleNetworkAddressLoss(m_pncpProvider, entry.m_wszName, entry.m_enitType, entry.m_iPriority,
                                               entry.m_szAddress);
        // The index stays put because the next entry moves into this slot: with the second of
        // three entries unseen, the third is checked next at index 1.
        erase(begin() + static_cast<std::ptrdiff_t>(index));
        ++removed;
    }
    return removed;
}
