// Connection context: what the peer told of itself during the session handshake (its
// application, software parameters, storage, addresses and recording status), the handshake's
// flags and this side's opening messages.

#include "Connections/MessagingConnnectionContext.h"

#include <algorithm>

#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{
// Send flags of the opening messages: acknowledged delivery, and on the outgoing side the
// first message of the conversation.
const unsigned OPENING_FLAGS_ACCEPTED = 4;
// The value is 4 with bit 0 added, so the outgoing side asks for the same delivery as the accepted
// side and only adds the first-message mark.
const unsigned OPENING_FLAGS_OUTGOING = 5;
} // namespace

// Both strings are replaced under one lock, but the two getters lock separately. A caller that
// needs a matching name and version must allow for an update between its two calls.
void CMessagingConnnectionContext::SetRemoteApplication(const std::wstring& name, const std::wstring& version)
{
    std::lock_guard<std::mutex> lock(m_mtxSession);
    m_wsRemoteApplicationName = name;
    m_wsRemoteVersion = version;
}

// The copy is made while the lock is held, so the caller's string stays valid when
// SetRemoteApplication runs again.
std::wstring CMessagingConnnectionContext::GetRemoteApplicationName()
{
    std::lock_guard<std::mutex> lock(m_mtxSession);
    return m_wsRemoteApplicationName;
}

std::wstring CMessagingConnnectionContext::GetRemoteVersionText()
{
    std::lock_guard<std::mutex> lock(m_mtxSession);
    return m_wsRemoteVersion;
}

// ResetSessionState calls this with zeros and false to bring back the state before the peer has
// introduced itself. A parameter added here therefore needs a neutral value there too.
void CMessagingConnnectionContext::SetRemoteSoftwareParams(EZELApplicationType type, EHWSWPlatformType platform,
                                                           int version, bool canUpgradeSoftware,
                                                           bool usesLocalAddresses, bool splitMessagePackets)
{
    m_ezatRemoteApplication = type;
    m_ehwswptRemotePlatform = platform;
    m_iRemoteVersionNumber = version;
    m_bRemoteCanUpgrade = canUpgradeSoftware;
    m_bRemoteUsesLocalAddresses = usesLocalAddresses;
    m_bRemoteSplitsMessagePackets = splitMessagePackets;
}

void CMessagingConnnectionContext::SetPacketRemotePort(int port)
{
    m_iPacketRemotePort = port;
    // Called after the port is stored, so that it runs with the new value in place. There is no
    // comparison with the old port, so setting the same one again also gets here.
    RemoteAddressesChanged();
}

void CMessagingConnnectionContext::SetRemoteStorage(bool recordable, bool downloadsFolder)
{
    m_bRemoteRecordableStorage = recordable;
    m_bRemoteDownloadsFolder = downloadsFolder;
}

// The whole structure is assigned under the session lock, which GetMediaRecordingStatus takes as
// well, so a reader gets one complete status and not a mix of two.
void CMessagingConnnectionContext::SetMediaRecordingStatus(const SMediaRecorderStatus& status)
{
    std::lock_guard<std::mutex> lock(m_mtxSession);
    m_mrsRemoteRecorderStatus = status;
}

SMediaRecorderStatus CMessagingConnnectionContext::GetMediaRecordingStatus()
{
    std::lock_guard<std::mutex> lock(m_mtxSession);
    return m_mrsRemoteRecorderStatus;
}

// Returns true only when the pair was new and has been stored. False covers both a pair already in
// the set and a full set, so it does not tell the caller which of the two happened.
bool CMessagingConnnectionContext::MergeRemoteAppAddress(const std::wstring& address, int port)
{
    SMaintenanceMessage::SNetworkAppAddressParams pair;
    pair.m_wsAddress = address;
    pair.m_iPort = port;
    std::lock_guard<std::mutex> lock(m_mtxSession);
    // Tested before the insertion and under the same lock, so the set cannot grow past the limit
    // however many addresses are merged. Once it is full, an already known pair gives false here
    // too.
    if (m_setRemoteAppAddresses.size() >= MAX_REMOTE_APP_ADDRESSES)
        return false;
    return m_setRemoteAppAddresses.insert(pair).second;
}

// The count is only a snapshot, since another thread may merge an address as soon as the lock is
// released. Code that goes through the addresses should use the copy from GetRemoteAppAddresses
// instead.
size_t CMessagingConnnectionContext::GetRemoteAppAddressesCount()
{
    std::lock_guard<std::mutex> lock(m_mtxSession);
    return m_setRemoteAppAddresses.size();
}

// Copies the set into a vector under the lock, in the set's order, so the caller can iterate
// without holding the session mutex while new addresses are merged.
std::vector<SMaintenanceMessage::SNetworkAppAddressParams> CMessagingConnnectionContext::GetRemoteAppAddresses()
{
    std::lock_guard<std::mutex> lock(m_mtxSession);
    return std::vector<SMaintenanceMessage::SNetworkAppAddressParams>(m_setRemoteAppAddresses.begin(),
                                                                      m_setRemoteAppAddresses.end());
}

// Sends this side's opening messages, which the hub composes and this context sends. The result is
// that of the last message alone; it is false as well when there is no hub or the channel kind is
// out of range.
bool CMessagingConnnectionContext::SendConnectionMessage()
{
    CFunctionSwitch fs("MCC::SCM");
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub)
        return false;
    // Read once into a local, so the range check and the mixed-channel test below judge the same
    // value even if the kind changes meanwhile.
    int kind = m_iChannelKind.load();
    // The check relies on the order of the CK_ constants: a new kind passes only if its value lies
    // between CK_UDP and CK_PUSH_OR_EXTERNAL.
    if (kind < CK_UDP || kind > CK_PUSH_OR_EXTERNAL)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
            LogWithMinimalConnectionParameters(L"Invalid protocol for sending client connection message.",
                                               IBaseLogger::SEV_WARNING);
        return false;
    }
    // A mixed connection whose packet stream does not exist yet sends these messages first. They
    // add to the node attributes message below and do not replace it.
    if (kind == CK_TCP_AND_UDP && !HasPacketStream())
    {
        CStringsVector texts;
        hub->BuildMixedConnectionMessages(texts, this);
        SendXMLTextMessages(texts, OPENING_FLAGS_ACCEPTED);
    }
    std::string text;
    hub->BuildNodeAttributesMessage(text, this);
    InternalLogSendMessage(text);
    // The side that accepted the connection sends with 4, the side that opened it with 5. The
    // length is passed explicitly, taken from the string's size.
    return SendXMLTextMessage(text.data(), static_cast<int>(text.size()), nullptr,
                              m_bAccepted.load() ? OPENING_FLAGS_ACCEPTED : OPENING_FLAGS_OUTGOING);
}

// Clears the handshake flags, the storage flags and the software parameters. The application name
// and version text, the collected addresses, the recorder status and the packet port are not
// touched and keep their last values.
void CMessagingConnnectionContext::ResetSessionState()
{
    m_bTokenTestReceived = false;
    m_bParametersReady = false;
    m_bFeaturesRequested = false;
    m_bReadyReceived = false;
    m_bFileTransferUsed = false;
    m_bRemoteRecordableStorage = false;
    m_bRemoteDownloadsFolder = false;
    SetRemoteSoftwareParams(static_cast<EZELApplicationType>(0), static_cast<EHWSWPlatformType>(0), 0, false, false,
                            false);
}

// The interface name is guarded by the connection mutex, not by the session mutex that the other
// getters here use, so code that changes it has to hold m_meConnection.
std::wstring CMessagingConnnectionContext::GetInterfaceName()
{
    CMutexProtection lock(m_meConnection, 0xFFFFFFFFUL);
    return m_wsInterfaceName;
}
