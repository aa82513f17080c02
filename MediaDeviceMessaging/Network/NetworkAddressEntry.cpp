/*
 * Holds one local address with its interface name and the datagram receiver opened on it. The
 * receiver pointer and port change only under the receiver mutex, while opening, disconnecting and
 * releasing a receiver happen outside it. Methods therefore take the pointer out first and close
 * it afterwards, which leaves exactly one caller to close each receiver.
 */
#include "Network/NetworkAddressEntry.h"

#include <cstring>
#include <cwchar>

#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

template <size_t N>
void CopyText(char (&target)[N], const char* text)
{
    // At most N - 1 characters are copied, and strncpy adds no terminator when the text fills
    // them, so the last element is set by hand. The 20-character address field has room for the
    // longest dotted IPv4 text, 15 characters and its terminator.
    std::strncpy(target, text ? text : "", N - 1);
    target[N - 1] = '\0';
}

template <size_t N>
void CopyText(wchar_t (&target)[N], const wchar_t* text)
{
    std::wcsncpy(target, text ? text : L"", N - 1);
    target[N - 1] = L'\0';
}

} // namespace

SNetworkAddressEntry::SNetworkAddressEntry()
    : m_iPriority(-1),
      m_iPort(0),
      m_enitType(ENIT_UNKNOWN),
      m_bSeen(false),
      m_pncpProvider(nullptr),
      m_pprReceiver(nullptr),
      m_pxlLogger(nullptr)
{
    m_szAddress[0] = '\0';
    m_wszInterfaceName[0] = L'\0';
}

SNetworkAddressEntry::~SNetworkAddressEntry()
{
    // The entry's reference to its receiver ends here at the latest. The logger may still be used
    // by this call, so it has to be alive.
    DisconnectPacketsReceiver();
}

void SNetworkAddressEntry::FromNetworkIntefaceIndex(INetworkInterfaces* list, int index)
{
    if (!list)
        return;
    CopyText(m_szAddress, list->GetAddress(index));
    CopyText(m_wszInterfaceName, list->GetName(index));
    m_iPriority = list->GetPriority(index);
    m_enitType = list->GetType(index);
}

bool SNetworkAddressEntry::Matches(const char* address, const wchar_t* name) const
{
    // A null address matches only an entry with empty address text, whereas a null name matches
    // every interface.
    if (std::strcmp(m_szAddress, address ? address : "") != 0)
        return false;
    return !name || std::wcscmp(m_wszInterfaceName, name) == 0;
}

// Leaves the port untouched. Of two threads calling at once, one gets the pointer and the other
// null, so the receiver is not closed twice.
IPacketsReceiver* SNetworkAddressEntry::TakeReceiver()
{
    CMutexProtection lock(m_meReceiver, WAIT_FOREVER);
    IPacketsReceiver* receiver = m_pprReceiver;
    m_pprReceiver = nullptr;
    return receiver;
}

void SNetworkAddressEntry::CloseReceiver(IPacketsReceiver* receiver)
{
    if (receiver)
    {
        receiver->Disconnect();
        receiver->Release();
    }
}

bool SNetworkAddressEntry::HasReceiver()
{
    CMutexProtection lock(m_meReceiver, WAIT_FOREVER);
    return m_pprReceiver != nullptr;
}

IPacketsReceiver* SNetworkAddressEntry::GetReceiver(CStickyScope& scope)
{
    CMutexProtection lock(m_meReceiver, WAIT_FOREVER);
    // The scope takes its reference while the mutex is held; otherwise another thread could
    // release the receiver between reading the pointer and using it.
    if (m_pprReceiver)
        scope.Assign(m_pprReceiver);
    return m_pprReceiver;
}

int SNetworkAddressEntry::GetPort()
{
    CMutexProtection lock(m_meReceiver, WAIT_FOREVER);
    return m_iPort;
}

bool SNetworkAddressEntry::StartDatagramsListener(int& port, IPacketParser* parser)
{
    CFunctionSwitch fs("NAE::SDL");
    // The old receiver goes first, so that its port is free when the same one is asked for again.
    CloseReceiver(TakeReceiver());
    IPacketsReceiver* receiver =
        m_pncpProvider ? m_pncpProvider->AcceptPackets(m_wszInterfaceName, m_szAddress, &port, false, parser) : nullptr;
    if (receiver)
        receiver->AddRef();
    // The mutex was free while the provider opened the receiver, so another thread may have stored
    // one meanwhile. That one is swapped out here and closed after the unlock. When opening
    // failed, null and port 0 are stored.
    CMutexProtection lock(m_meReceiver, WAIT_FOREVER);
    IPacketsReceiver* previous = m_pprReceiver;
    m_pprReceiver = receiver;
    m_iPort = receiver ? port : 0;
    bool exists = m_pprReceiver != nullptr;
    lock.Unlock();
    CloseReceiver(previous);
    return exists;
}

void SNetworkAddressEntry::StopDatagramsListener(int port)
{
    CMutexProtection lock(m_meReceiver, WAIT_FOREVER);
    // For an entry listening on 5000, a call with 5000 or 0 closes the receiver and one with 5001
    // changes nothing.
    if (port != 0 && port != m_iPort)
        return;
    IPacketsReceiver* receiver = m_pprReceiver;
    m_pprReceiver = nullptr;
    m_iPort = 0;
    lock.Unlock();
    CloseReceiver(receiver);
}

void SNetworkAddressEntry::DisconnectPacketsReceiver()
{
    IPacketsReceiver* receiver = TakeReceiver();
    // Without a receiver nothing is logged, so repeated calls and the destructor stay silent.
    if (!receiver)
        return;
    if (m_pxlLogger && IBaseLogger::SEV_WARNING >= m_pxlLogger->GetLowestLoggerServerity())
    {
        CXMLLogMessage record(L"Disconnecting packets receiver");
        record.AddParameter(L"Interface", static_cast<const wchar_t*>(m_wszInterfaceName));
        record.AddParameter(L"Address", static_cast<const char*>(m_szAddress));
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    CloseReceiver(receiver);
}
