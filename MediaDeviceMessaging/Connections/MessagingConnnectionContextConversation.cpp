// Format detection from the first byte of a stream conversation, and the conversation reset.

#include "Connections/MessagingConnnectionContext.h"

#include "Connections/ConnectionMonitorChannel.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionTickClock.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Security/SecureInternetConnection.h"
#include "Security/StdSecureSession.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// ResetConversation seeds m_llLastRoundTripTime with one of these two values, chosen by
// m_bAccepted.
const long long ROUND_TRIP_OUTGOING = 1000000;
const long long ROUND_TRIP_ACCEPTED = 1200000;

// DetectFormat compares the first byte of the stream with these values. 0x16 is the record type of
// a TLS handshake and 0x3C is the character '<'. A byte matching none of them is taken as HTTP, so
// the 'G' (0x47) of a GET request needs no entry.
const unsigned char FIRST_BYTE_RTMP = 0x03;
const unsigned char FIRST_BYTE_TLS = 0x16;
const unsigned char FIRST_BYTE_XML = 0x3C;
const unsigned char FIRST_BYTE_LEGACY_SECURE = 0xCE;
const unsigned char FIRST_BYTE_VUZ_BIN = 0x01;

} // namespace

// Loops until the format is known, then hands over to RunReader and returns its result. True also
// means that no byte has arrived yet and the format is still open; false means a missing
// connection, hub or reader, or a stream that was closed or refused during detection.
bool CMessagingConnnectionContext::Conversation()
{
    CFunctionSwitch fs("MCC::C");
    CConversationLock conversation(*this);
    CStickyScope connectionScope;
    IInternetConnection* connection = GetConnection(connectionScope);
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!connection || !hub || !m_pbcrReader)
        return false;
    // Both permissions are read once, so every detection pass of this call judges by the same
    // values.
    bool allowInsecure = hub->AreInsecureConnectionsAllowed();
    bool allowSecure = hub->AreSecureConnectionsAllowed();
    for (;;)
    {
        if (m_cfConnectionFormat != ECF_UNKNOWN)
            return RunReader();
        switch (DetectFormat(allowInsecure, allowSecure))
        {
        // After DET_READ the format is set and the next pass reaches RunReader. After DET_AGAIN a
        // secure layer was just requested and no format was chosen, so the first byte has to be
        // examined again.
        case DET_READ:
        case DET_AGAIN:
            continue;
        case DET_WAIT:
            return true;
        case DET_CLOSED:
        case DET_REFUSED:
            return false;
        }
    }
}

bool CMessagingConnnectionContext::RunReader()
{
    if (!m_pbcrReader)
        return true;
    switch (m_cfConnectionFormat)
    {
    case ECF_VUZ_XML:
        return ReadXML();
    case ECF_VUZ_BINARY_ZLIB:
        return ReadBinaryChunks();
    case ECF_RTMP:
        return ReadRTMP();
    case ECF_WEB_SOCKET:
        return ReadWebSocket();
    // ECF_HTTP has no case of its own and arrives here, as does any format not listed above.
    default:
        return ReadHTTP();
    }
}

// Decides by one byte, which it only peeks at, so the chosen reader still finds it in the stream.
// With allowInsecure false and allowSecure true, 0x16 starts TLS and gives DET_AGAIN; once
// HasStdSecureConnection reports the session, a following 0x3C is permitted and gives ECF_VUZ_XML
// with DET_READ.
CMessagingConnnectionContext::EDetection CMessagingConnnectionContext::DetectFormat(bool allowInsecure,
                                                                                    bool allowSecure)
{
    unsigned char byte = 0;
    // No byte is not an error in itself: only a reader whose status is closed ends the
    // conversation, otherwise the caller waits.
    if (m_pbcrReader->ReadWithoutAdvance(&byte, 1) != 1)
        return m_pbcrReader->GetConnectionStatus() == IConnection::CS_CONNECTION_CLOSED ? DET_CLOSED : DET_WAIT;
    bool hasTLS = HasStdSecureConnection();
    bool hasLegacy = HasLegacySecureConnection();
    // Inside TLS a plain format is acceptable even where insecure connections are not.
    bool plainAllowed = allowInsecure || hasTLS;
    // The !hasTLS test keeps a 0x16 seen inside the session from starting a second one; such a
    // byte falls through to the HTTP default.
    if (byte == FIRST_BYTE_TLS && !hasTLS)
    {
        if (!allowSecure)
        {
            EndConversation(L"SSL connection ignored", IBaseLogger::SEV_WARNING);
            return DET_REFUSED;
        }
        LogStatusMessageWithMinimalConnectionParameters(L"New SSL Connection");
        SetStdSecureConnection();
        return DET_AGAIN;
    }
    if (byte == FIRST_BYTE_LEGACY_SECURE && !hasLegacy)
    {
        if (!allowSecure)
        {
            EndConversation(L"Legacy secure reliable connection ignored", IBaseLogger::SEV_WARNING);
            return DET_REFUSED;
        }
        LogStatusMessageWithMinimalConnectionParameters(L"New VUZ Binary Secure TCP Connection");
        SetSecureConnection();
        return DET_AGAIN;
    }
    const wchar_t* accepted;
    const wchar_t* refused;
    EConnectionFormat format;
    switch (byte)
    {
    case FIRST_BYTE_RTMP:
        accepted = L"New RTMP Connection";
        refused = L"Insecure RTMP connection ignored";
        format = ECF_RTMP;
        break;
    case FIRST_BYTE_XML:
        accepted = L"New VUZ XML Connection";
        refused = L"Insecure XML connection ignored";
        format = ECF_VUZ_XML;
        break;
    case FIRST_BYTE_LEGACY_SECURE: // inside the own secure session
    case FIRST_BYTE_VUZ_BIN:
        accepted = L"New VUZ Binary TCP Connection";
        refused = L"Insecure VUZ connection ignored";
        format = ECF_VUZ_BINARY_ZLIB;
        break;
    default:
        accepted = L"New Default HTTP Connection";
        refused = L"Insecure default HTTP connection ignored";
        format = ECF_HTTP;
        break;
    }
    // Checked before the format is stored, so a refused stream never gets a format or reader state
    // here.
    if (!plainAllowed)
    {
        EndConversation(refused, IBaseLogger::SEV_WARNING);
        return DET_REFUSED;
    }
    LogStatusMessageWithMinimalConnectionParameters(accepted);
    m_cfConnectionFormat = format;
    // Prepares what the chosen reader starts from; this must be done before DET_READ lets
    // Conversation call RunReader.
    if (format == ECF_VUZ_XML || format == ECF_VUZ_BINARY_ZLIB)
        m_ezelReadState = RS_READY;
    else if (format == ECF_HTTP)
        m_iChannelKind = CK_TCP;
    else if (format == ECF_RTMP)
        InitRTMPServer();
    return DET_READ;
}

// Puts the context back to its starting state for a new conversation. Each lock is taken in its
// own block and released before the next, so this method never nests them.
void CMessagingConnnectionContext::ResetConversation()
{
    CFunctionSwitch fs("MCC::RC");
    m_bAlive = true;
    m_bGracefulDisconnect = false;
    // A reset of a context reported up is a change the set must hear of.
    if (m_bConnectedState.exchange(false))
        if (CConnectionTickClock* clock = m_pctcTickClock.load(std::memory_order_acquire))
            clock->NoteStateChange(this);
    m_bDeviceInformation = true;
    m_bDeviceDatagrams = false;
    // The handshake of the maintenance messages starts again.
    ResetSessionState();
    m_uiLastReceivedMessageNumber = 0;
    m_uiLastPingToken = 0xFFFFFFFFU;
    m_iTokenKeepAliveState = 0;
    m_ptConversationTimer.StartTimer();
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        m_llLastRoundTripTime = m_bAccepted ? ROUND_TRIP_ACCEPTED : ROUND_TRIP_OUTGOING;
        if (m_pbcrReader)
            m_pbcrReader->Reset();
        m_setPendingDevices.clear();
        m_setAnnouncedDevices.clear();
    }
    {
        // Both summaries are cleared under one lock, so no other holder of it sees one reset and
        // the other still old.
        CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
        m_psReceived.Reset();
        m_psSent.Reset();
    }
    for (SConnectionChannelContext& channel : m_vccChannels)
        channel.Reset();
    // DetectFormat moves this on to RS_READY when it recognises one of the two VUZ formats.
    m_ezelReadState = RS_START;
    ResetSendState();
    ResetMaintenanceState();
    {
        // The queue of legacy message packets starts empty; the numbering goes on.
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        if (m_splmrRing)
            ResetLegacyMessageRingLocked(true, true);
    }
    m_bDiscardingFragments = false;
    IConnectionMonitorChannel* monitor;
    {
        // Taking the pointer and clearing the member in one locked step gives this call sole
        // charge of the reference; a second reset finds null and cannot release it again.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        monitor = m_pmcMonitorChannel;
        m_pmcMonitorChannel = nullptr;
    }
    if (monitor)
    {
        // The channel's lock comes before the context's locks: unbound with none of them held.
        // A bound channel means the context is referenced, so the hold is safe.
        CStickyScope hold(this);
        monitor->SetConnectionContext(nullptr);
        // The monitor of the ended conversation leaves the registry too (its calls are hung
        // up); left there it could never be found again and would stay until shutdown.
        CStickyScope hubScope;
        if (IConnectionsHub* hub = GetHub(hubScope))
            hub->LoseMonitorChannel(monitor->GetMonitorChannelID());
        // Comes last because the channel's ID is still read from the object just above.
        monitor->Release();
    }
}

// Both VUZ formats give "VUZ" plus the transport's name, or "VUZ" alone if the table has no
// matching row. For other formats without a row, text keeps what the caller passed in.
void CMessagingConnnectionContext::GetConnectionFormat(std::wstring& text)
{
    if (m_cfConnectionFormat == ECF_VUZ_XML || m_cfConnectionFormat == ECF_VUZ_BINARY_ZLIB)
    {
        text = L"VUZ";
        for (const STransportLayerProtocolEnum& row : g_TransportLayerProtocolEnums)
        {
            if (row.m_eValue == m_etlpTransport)
            {
                text += L" ";
                text += row.m_szName;
                break;
            }
        }
        return;
    }
    for (const SConnectionFormatEnum& row : g_ConFormatEnums)
    {
        if (row.m_eValue == m_cfConnectionFormat)
        {
            text = row.m_szName;
            return;
        }
    }
}

void CMessagingConnnectionContext::GetConnectionSecurity(std::wstring& text)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    // Tested before TLS, and only counts while the legacy object is the current connection; if
    // both sessions exist, the legacy one is then reported.
    if (m_psicLegacySecure && m_piicConnection == m_psicLegacySecure)
    {
        text = L"Random XOR";
        return;
    }
    if (m_psssTLS)
    {
        std::string description;
        m_psssTLS->GetConnectionTypeDescription(description);
        // Widens the description one char at a time, with no character set conversion.
        text.assign(description.begin(), description.end());
        return;
    }
    text = L"None";
}
