// WS-Discovery: Probe and Resolve answered to the asker, Hello and Bye multicast as devices come
// and go. Every registered device is its own target service, so every match goes out as its own
// ProbeMatches (or ResolveMatches) datagram, each after its own random delay.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ReturnablePacket.h"
#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include "ONVIFWebExtension/SendTextPacketTask.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextSearch.h"

// Turns discovery datagrams into delayed unicast answers and announces devices on the network.
// ProcessPacket filters a datagram and hands a Probe to AnswerProbe or a Resolve to AnswerResolve;
// both let MatchDevice check the asker's rights and fill an SDiscoveryMatch, from which
// SendMatches builds the XML and schedules it. SendHello and SendBye skip that path and send at
// once through the sender from TakeDiscoverySender. The registry mutex covers the device table,
// the listener and sender pointers and the message number, while the answer budget and the count
// of waiting answers limit what goes out.
struct CONVIFWebExtension::SDiscoveryMatch
{
    int m_iDevice = 0;
    // Goes out unchanged as the endpoint address, and a Resolve must name exactly this text to
    // find the device again.
    std::wstring m_wsUUID;
    // This flag and the next choose the scopes in AppendMatch; MatchDevice reports a match only
    // when at least one of them is set.
    bool m_bTransmitter = false;
    bool m_bPtz = false;
    // Name and model become part of a scope, and a scope list is split at blanks, so MatchDevice
    // passes both through ReplaceCharsForIdentifier first.
    std::wstring m_wsName;
    std::wstring m_wsHardware;
};

namespace
{

using SDiscoveryMatch = CONVIFWebExtension::SDiscoveryMatch;

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// Bit flags: 3 asks for both kinds, and 0 means that the probe's filters name nothing offered
// here.
const unsigned int TYPE_TRANSMITTER = 1;
const unsigned int TYPE_PTZ = 2;

const wchar_t SCOPE_STREAMING[] = L"onvif://www.onvif.org/Profile/Streaming";
const wchar_t SCOPE_PROFILE_S[] = L"onvif://www.onvif.org/Profile/S";
// This and the hardware scope are only beginnings: the value is appended directly after the slash.
const wchar_t SCOPE_NAME[] = L"onvif://www.onvif.org/name/";
const wchar_t SCOPE_HARDWARE[] = L"onvif://www.onvif.org/hardware/";
const wchar_t SCOPE_VIDEO_ENCODER[] = L"onvif://www.onvif.org/type/video_encoder";
const wchar_t SCOPE_AUDIO_ENCODER[] = L"onvif://www.onvif.org/type/audio_encoder";
const wchar_t SCOPE_TRANSMITTER[] = L"onvif://www.onvif.org/type/Network_Video_Transmitter";
const wchar_t SCOPE_PTZ[] = L"onvif://www.onvif.org/type/ptz";
const wchar_t SCOPE_LOCATION[] = L"onvif://www.onvif.org/location/ANY";

// The ad-hoc discovery address of WS-Discovery 1.1, the To of Hello and Bye.
const wchar_t ADHOC_TO[] = L"urn:docs-oasis-open-org:ws-dd:ns:discovery:2009:01";

// An answer waits 50 ms plus 6 us for each random step; the steps are kept below 50,001 so
// that it is due within 350 ms and leaves well inside the 500 ms that clients wait for answers
// (onvif-util's receive timeout among them), even on a busy scheduler.
const long long ANSWER_MIN_DELAY_US = 50000;
const long long ANSWER_DELAY_STEP_US = 6;
// A remainder by 50,001 lies between 0 and 50,000, so the longest wait is 50,000 + 6 * 50,000 =
// 350,000 us.
const int ANSWER_DELAY_STEPS = 50001;

const size_t MAX_LOGGED_BYTES = 512;

// The largest UDP payload over IPv4.
const size_t MAX_DATAGRAM_BYTES = 65507;

// Fixed for the life of the process and larger after every restart: the Unix time at the
// first use, which comes before the first answer.
long long GetInstanceId()
{
    // A local static is initialised once even when several threads arrive together, so concurrent
    // answers carry the same value.
    static const long long s_llInstanceId = mu::GetCurrentUTCTime();
    return s_llInstanceId;
}

bool Wants(IXMLLogger* logger, IBaseLogger::Severity severity)
{
    // Lets callers skip building a record that nobody would take; a null logger wants nothing.
    return logger && logger->GetLowestLoggerServerity() <= severity;
}

std::wstring Trimmed(const std::wstring& text)
{
    // For "  abc\r\n" the first kept index is 2 and the last is 4, so substr(2, 3) gives "abc".
    // Text of nothing but blanks has no first index and becomes empty, which callers treat as
    // missing.
    size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return std::wstring();
    size_t last = text.find_last_not_of(L" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A unicast IPv4 address and a port that a datagram can be sent to: never a group, the
// broadcast address or "any", so that a forged sender cannot turn an answer into a multicast.
bool IsAnswerableSender(const char* address, int port)
{
    in_addr parsed;
    if (!address || port <= 0 || port > 65535 || inet_pton(AF_INET, address, &parsed) != 1)
        return false;
    unsigned long host = ntohl(parsed.s_addr);
    return host != 0 && host != 0xFFFFFFFFUL && (host & 0xF0000000UL) != 0xE0000000UL;
}

// The start of a datagram for the log: never past a password element, at most 512 bytes.
std::wstring LoggableText(const char* data, int length)
{
    // Null data or a length of zero or less gives an empty string, so this may be called for a
    // datagram that failed those very checks.
    std::string text = data && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
    // find returns npos when the word is absent, and the minimum then falls back to 512. With the
    // word at byte 300, only the first 300 bytes are kept.
    text = text.substr(0, std::min(text.find("Password"), MAX_LOGGED_BYTES));
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

std::wstring NoColon(const std::wstring& prefix)
{
    // The context keeps prefixes with their colon so that names form by plain joining, while a
    // namespace declaration needs the bare prefix: "wsa:" becomes "wsa", and an empty prefix stays
    // empty.
    return !prefix.empty() && prefix.back() == L':' ? prefix.substr(0, prefix.size() - 1) : prefix;
}

// The envelope of an answer to a probe or a resolve, in the asker's prefixes and editions.
CEasyXMLNode BuildAnswerEnvelope(CEasyXML& document, const SSoapXMLContext& reply, const wchar_t* action,
                                 unsigned int messageNumber, const std::wstring& messageID,
                                 const std::wstring& relatesTo)
{
    // The steps below append in document order, and the returned Body is still empty: the caller
    // adds the answer element to it.
    document.EnableXMLHeaderTag(reply.m_bXMLHeader);
    CEasyXMLNode root = document.AddRoot((reply.m_wstrEnvPrefix + L"Envelope").c_str(), reply.m_wstrEnvURI.c_str());
    const std::wstring envPrefix = NoColon(reply.m_wstrEnvPrefix);
    // These are declared on the root because the text of Types uses the network and device
    // prefixes, and a prefix inside text is not declared by creating an element.
    const std::pair<const std::wstring*, const std::wstring*> declared[] = {
        {&reply.m_wstrDisPrefix, &reply.m_wstrDisURI},
        {&reply.m_wstrWsaPrefix, &reply.m_wstrWsaURI},
        {&reply.m_wstrNetPrefix, &reply.m_wstrNetURI},
        {&reply.m_wstrDevPrefix, &reply.m_wstrDevURI}};
    for (const auto& pair : declared)
    {
        // An element can bind a prefix only once, and the envelope's own prefix already belongs to
        // the envelope namespace, so an equal one is left out here.
        std::wstring prefix = NoColon(*pair.first);
        if (prefix != envPrefix)
            root.SetNamespacePrefix(prefix, *pair.second);
    }
    const wchar_t* env = reply.m_wstrEnvURI.c_str();
    const wchar_t* wsa = reply.m_wstrWsaURI.c_str();
    const std::wstring mustUnderstand = reply.m_wstrEnvPrefix + L"mustUnderstand";
    CEasyXMLNode header = root.AppendChild(reply.m_wstrEnvPrefix + L"Header", env);
    CEasyXMLNode node = header.AppendChild(reply.m_wstrWsaPrefix + L"Action", wsa);
    node.SetAttributeValue(mustUnderstand.c_str(), env, L"true");
    // The action is the discovery namespace, a slash and the answer's name, so it follows the
    // edition that the asker used.
    node.SetTextValue(reply.m_wstrDisURI + L"/" + action);
    node = header.AppendChild(reply.m_wstrDisPrefix + L"AppSequence", reply.m_wstrDisURI.c_str());
    // MessageNumber orders the messages within one InstanceId. A restart sets the number back, and
    // the new InstanceId tells clients that this is a new sequence and not old messages.
    node.SetAttributeValue(L"MessageNumber", nullptr, static_cast<long long>(messageNumber));
    node.SetAttributeValue(L"InstanceId", nullptr, GetInstanceId());
    header.AppendChild(reply.m_wstrWsaPrefix + L"MessageID", wsa).SetTextValue(messageID);
    node = header.AppendChild(reply.m_wstrWsaPrefix + L"To", wsa);
    node.SetAttributeValue(mustUnderstand.c_str(), env, L"true");
    // The 2004 edition of WS-Addressing puts its anonymous address under "/role/anonymous" and
    // later ones under "/anonymous"; the wrong form would not be recognised as the anonymous
    // address.
    bool edition2004 = reply.m_wstrWsaURI.find(L"/2004/") != std::wstring::npos;
    node.SetTextValue(reply.m_wstrWsaURI + (edition2004 ? L"/role/anonymous" : L"/anonymous"));
    // An asker that sent no message ID gets no RelatesTo rather than an empty one.
    if (!relatesTo.empty())
        header.AppendChild(reply.m_wstrWsaPrefix + L"RelatesTo", wsa).SetTextValue(relatesTo);
    return root.AppendChild(reply.m_wstrEnvPrefix + L"Body", env);
}

// One ProbeMatch or ResolveMatch element.
void AppendMatch(CEasyXMLNode& parent, const SSoapXMLContext& reply, const wchar_t* elementName,
                 const SDiscoveryMatch& match, const std::wstring& xaddr)
{
    // The element names take the asker's prefixes, so reply must be the same context that built
    // the envelope, where those prefixes are declared.
    const wchar_t* dis = reply.m_wstrDisURI.c_str();
    const wchar_t* wsa = reply.m_wstrWsaURI.c_str();
    CEasyXMLNode element = parent.AppendChild(reply.m_wstrDisPrefix + elementName, dis);
    element.AppendChild(reply.m_wstrWsaPrefix + L"EndpointReference", wsa)
        .AppendChild(reply.m_wstrWsaPrefix + L"Address", wsa)
        .SetTextValue(match.m_wsUUID);
    // The value is a list of two qualified names separated by a blank; clients resolve their
    // prefixes through the declarations on the root.
    element.AppendChild(reply.m_wstrDisPrefix + L"Types", dis)
        .SetTextValue(reply.m_wstrNetPrefix + L"NetworkVideoTransmitter " + reply.m_wstrDevPrefix + L"Device");
    std::wstring scopes;
    if (match.m_bTransmitter)
    {
        // Each scope ends with a blank that separates it from the next. A device with the name
        // "Cam1" and no model gets the streaming, profile and name scopes, no hardware scope, and
        // then the type and location scopes.
        scopes += std::wstring(SCOPE_STREAMING) + L" " + SCOPE_PROFILE_S + L" " + SCOPE_NAME + match.m_wsName + L" ";
        if (!match.m_wsHardware.empty())
            scopes += SCOPE_HARDWARE + match.m_wsHardware + L" ";
        scopes += std::wstring(SCOPE_VIDEO_ENCODER) + L" " + SCOPE_AUDIO_ENCODER + L" " + SCOPE_TRANSMITTER + L" " +
                  SCOPE_LOCATION + L" ";
    }
    // Independent of the block above: a device the asker may only see as PTZ is listed with this
    // scope alone, without its name or model.
    if (match.m_bPtz)
        scopes += std::wstring(SCOPE_PTZ) + L" ";
    element.AppendChild(reply.m_wstrDisPrefix + L"Scopes", dis).SetTextValue(scopes);
    element.AppendChild(reply.m_wstrDisPrefix + L"XAddrs", dis).SetTextValue(xaddr);
    element.AppendChild(reply.m_wstrDisPrefix + L"MetadataVersion", dis).SetTextValue(L"1");
}

// The header and body of a Hello or a Bye, with the default prefixes.
CEasyXMLNode BuildAnnouncement(CEasyXML& document, const SSoapXMLContext& context, const wchar_t* action,
                               const std::wstring& messageID)
{
    // Unlike an answer, an announcement carries no AppSequence and no RelatesTo. The context must
    // already hold the default prefixes and namespaces, since the names are built from them here.
    document.EnableXMLHeaderTag(false);
    CEasyXMLNode root =
        document.AddRoot((context.m_wstrEnvPrefix + L"Envelope").c_str(), context.m_wstrEnvURI.c_str());
    const wchar_t* env = context.m_wstrEnvURI.c_str();
    const wchar_t* wsa = context.m_wstrWsaURI.c_str();
    CEasyXMLNode header = root.AppendChild(context.m_wstrEnvPrefix + L"Header", env);
    header.AppendChild(context.m_wstrWsaPrefix + L"Action", wsa).SetTextValue(context.m_wstrDisURI + L"/" + action);
    header.AppendChild(context.m_wstrWsaPrefix + L"MessageID", wsa).SetTextValue(messageID);
    header.AppendChild(context.m_wstrWsaPrefix + L"To", wsa).SetTextValue(ADHOC_TO);
    return root.AppendChild(context.m_wstrEnvPrefix + L"Body", env);
}

} // namespace

// Checks run from cheap to costly, and a datagram that fails one is dropped without a reply to the
// sender. Malformed XML and refused senders are logged, while well-formed messages that are not a
// Probe or a Resolve are left without a record.
void CONVIFWebExtension::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* senderAddress,
                                       int senderPort, const void* data, int length, IReturnablePacket* packet)
{
    CFunctionSwitch fs("OWE::PP");
    // The buffer is the listener's and goes back whatever the datagram holds.
    struct SReturnOnExit
    {
        // May be null, in which case there is nothing to give back. The destructor runs on every
        // return below, so no path needs its own ReturnPacket.
        IReturnablePacket* m_prpPacket;
        ~SReturnOnExit()
        {
            if (m_prpPacket)
                m_prpPacket->ReturnPacket();
        }
    } returnOnExit{packet};

    // The cheap checks first: an asker that cannot be answered, or that has used up its
    // answers for now, costs no parsing and no look at the devices.
    if (!IsAnswerableSender(senderAddress, senderPort))
    {
        LogDiscoveryRefusal(L"Discovery request from an address that is not answered", senderAddress, senderPort);
        return;
    }
    // This only looks at the budget. The bytes are charged in SendMatches, once the size of an
    // answer is known.
    if (!m_dabAnswerBudget.HasRoom(senderAddress, NowMs()))
    {
        LogDiscoveryRefusal(L"Discovery answers to this address are over their limit", senderAddress, senderPort);
        return;
    }

    CEasyXML document;
    if (!data || length <= 0 || !document.LoadFromText(static_cast<const char*>(data), length).IsValid())
    {
        // The text may be cut short, so the full length of the datagram is logged beside it.
        const std::wstring text = LoggableText(static_cast<const char*>(data), length);
        LogDiscoveryRefusal(L"Invalid XML Packet", senderAddress, senderPort, &text, length);
        return;
    }

    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    SSoapXMLContext request(hub, m_pxlLogger);
    // A probe's digest token obeys the same time window and replay rule as a request's.
    request.SetNonceMemory(&m_wnmNonces);
    request.SetRemoteAddress(senderAddress ? senderAddress : "");
    if (!request.FromXML(document))
        return;
    // The operation name alone is not enough: a Probe element from a foreign namespace is not a
    // discovery request.
    if (!SSoapXMLContext::IsDiscoveryURI(request.m_wstrOperationNS))
        return;
    bool probe = request.m_wstrOperation == L"Probe";
    if (!probe && request.m_wstrOperation != L"Resolve")
        return;
    if (!probe)
    {
        AnswerResolve(request, senderAddress, senderPort);
        return;
    }

    // A probe without usable filters asks for everything, so both bits start set. The first filter
    // found clears them, and from then on only what the filters name counts.
    unsigned int types = TYPE_TRANSMITTER | TYPE_PTZ;
    bool seen = false;
    for (CEasyXMLNode child = request.m_xnRequest.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        std::wstring name;
        std::wstring uri;
        std::wstring text;
        // Elements from other namespaces and, below, elements without text do not count as
        // filters: an empty Types leaves the default of both kinds in place.
        if (!child.GetName(name, uri) || !SSoapXMLContext::IsDiscoveryURI(uri))
            continue;
        child.GetTextValue(text);
        text = Trimmed(text);
        if (text.empty())
            continue;
        if (name == L"Types")
        {
            // Only the first filter clears the default; a later one adds to what has been
            // collected. Types naming NetworkVideoTransmitter goes from 3 to 0 to 1, and a Scopes
            // with the PTZ scope after it makes 3.
            if (!seen)
                types = 0;
            // The search is for the bare name because the prefix is the asker's choice. Device
            // covers both kinds, as both are offered as devices.
            if (text.find(L"Device") != std::wstring::npos)
                types = TYPE_TRANSMITTER | TYPE_PTZ;
            if (text.find(L"NetworkVideoTransmitter") != std::wstring::npos)
                types |= TYPE_TRANSMITTER;
            seen = true;
        }
        else if (name == L"Scopes")
        {
            // Scopes that name neither known type leave 0 when they are the first filter, and
            // unless a later one adds a bit the probe goes unanswered.
            if (!seen)
                types = 0;
            if (text.find(SCOPE_TRANSMITTER) != std::wstring::npos)
                types |= TYPE_TRANSMITTER;
            if (text.find(SCOPE_PTZ) != std::wstring::npos)
                types |= TYPE_PTZ;
            seen = true;
        }
    }

    // Saves the copy of the registry and the rights checks when nothing could match.
    int devices = GetNumRegisteredDevices();
    if (types != 0 && devices > 0)
    {
        AnswerProbe(request, types, senderAddress, senderPort);
        return;
    }
    LogDiscoveryRefusal(L"Not answering probe request", senderAddress, senderPort);
}

// Keeps a flood of bad datagrams from flooding the log. Threads may call this together without a
// lock: the time of the last record and the count of skipped ones are atomic.
void CONVIFWebExtension::LogDiscoveryRefusal(const wchar_t* text, const char* address, int port,
                                             const std::wstring* datagram, int length)
{
    // At most one record a second, with the number of refusals not logged since the last.
    const long long now = NowMs();
    // Zero stands for "nothing logged yet", so the very first refusal is logged at once whatever
    // the clock shows.
    long long last = m_llRefusalLoggedMs.load();
    if (last != 0 && now - last < 1000)
    {
        ++m_iRefusalsNotLogged;
        return;
    }
    // When two threads pass the time check together, only one can replace the value both have
    // read; the other counts itself as skipped. A clock reading of 0 is stored as 1, since 0 has
    // its own meaning.
    if (!m_llRefusalLoggedMs.compare_exchange_strong(last, now == 0 ? 1 : now))
    {
        ++m_iRefusalsNotLogged;
        return;
    }
    // Reading and clearing in one step loses no refusal that another thread counts at the same
    // moment; it goes into the next number.
    const int skipped = m_iRefusalsNotLogged.exchange(0);
    if (Wants(m_pxlLogger, IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(text);
        record.AddParameter(L"Address", address ? address : "");
        record.AddParameter(L"Port", port);
        if (datagram)
        {
            record.AddParameter(L"Text", *datagram);
            record.AddParameter(L"Length", length);
        }
        record.AddParameter(L"NotLogged", skipped);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

long long CONVIFWebExtension::NowMs()
{
    // Divides microseconds down to whole milliseconds: 2,500,999 becomes 2,500. Budget and log
    // limit both take their time from here, so they share one clock.
    return static_cast<long long>(mu::GetTimestamp() / 1000ULL);
}

// Fills the match of one registered device for the requested types; false when the asker may
// not see it as any of them.
bool CONVIFWebExtension::MatchDevice(CMessagingProtocolManagement* hub, const SSoapXMLContext& request,
                                     unsigned int types, int device, const std::wstring& uuid,
                                     SDiscoveryMatch& match)
{
    // Without the hub or its tables no right can be checked, so the device is treated as not
    // visible.
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    if (!tables)
        return false;
    // An accepted user is judged by that user's own rights, and any other asker by what is open to
    // the public.
    auto sufficient = [&](EDeviceAccessLevel level) {
        return request.m_bUserAccepted ? tables->IsUserDeviceAccessSufficient(request.m_wstrUser, device, level)
                                       : tables->IsPublicDeviceAccessSufficient(device, level);
    };
    // One copy serves both checks, so a device asked for as both kinds is normally read once. The
    // PTZ check reads it only if the first check was skipped or its read failed.
    CCaptureDeviceConfiguration config;
    bool fetched = false;
    match.m_bTransmitter = false;
    match.m_bPtz = false;
    // Being listed as a transmitter takes the passive level and at least one video channel; being
    // listed as PTZ takes the active level and at least one PTZ engine. An asker with passive
    // rights alone may therefore see a PTZ camera as a plain transmitter.
    if ((types & TYPE_TRANSMITTER) && sufficient(EDAL_LEVEL_PASSIVE))
    {
        fetched = ReadDeviceConfig(hub, device, config);
        match.m_bTransmitter = fetched && config.m_iNumVideoChannels > 0;
    }
    if ((types & TYPE_PTZ) && sufficient(EDAL_LEVEL_ACTIVE))
    {
        if (!fetched)
            fetched = ReadDeviceConfig(hub, device, config);
        match.m_bPtz = fetched && !config.m_vPtzEngines.empty();
    }
    if (!match.m_bTransmitter && !match.m_bPtz)
        return false;
    match.m_iDevice = device;
    match.m_wsUUID = uuid;
    // The configuration is filled at this point, because neither flag can be set without a
    // successful read.
    match.m_wsHardware = config.m_wsDeviceModel;
    mu::ReplaceCharsForIdentifier(match.m_wsHardware);
    // Emptied first so that a name left from earlier use cannot stand for this device if the hub
    // supplies none.
    match.m_wsName.clear();
    hub->GetDeviceName(device, match.m_wsName);
    mu::ReplaceCharsForIdentifier(match.m_wsName);
    return true;
}

// Walks the registered devices and sends each visible one through MatchDevice and SendMatches. It
// ends early when the asker's budget is used up or SendMatches reports that going on is pointless.
void CONVIFWebExtension::AnswerProbe(const SSoapXMLContext& probe, unsigned int types, const char* address, int port)
{
    CFunctionSwitch fs("OWE::AP");
    std::map<int, std::wstring> registered;
    {
        CMutexProtection lock(m_meRegistry, WAIT_FOREVER);
        // The loop works on a copy so that the lock is not held during hub reads and XML building;
        // SendMatches takes the same lock itself.
        registered = m_pDevIDtoUUID->GetEntries();
    }
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    // A device's records are read only while the asker still has room for its answer.
    bool matched = false;
    // Kept across the SendMatches calls, because the answers to one probe are built quickly enough
    // to draw equal identifiers.
    std::set<std::wstring> usedIDs;
    for (const auto& entry : registered)
    {
        if (!m_dabAnswerBudget.HasRoom(address, NowMs()))
        {
            LogDiscoveryRefusal(L"Discovery answers to this address are over their limit", address, port);
            return;
        }
        std::vector<SDiscoveryMatch> matches(1);
        if (!MatchDevice(hub, probe, types, entry.first, entry.second, matches[0]))
            continue;
        matched = true;
        // False means no local address, no scheduler or listener, a full queue or a spent budget,
        // which would stop the next device too. An answer too large for a datagram returns true,
        // and the loop goes on.
        if (!SendMatches(probe, L"ProbeMatches", L"ProbeMatch", matches, address, port, usedIDs))
            return;
    }
    // An empty ProbeMatches tells a prober nothing, and some clients fail on it.
    if (!matched)
        LogDiscoveryRefusal(L"No device matches the probe request", address, port);
}

// Looks up the one device whose endpoint address the asker names and answers for it. An unknown or
// missing address, or a device the asker may not see, gets silence.
void CONVIFWebExtension::AnswerResolve(const SSoapXMLContext& resolve, const char* address, int port)
{
    CFunctionSwitch fs("OWE::AR");
    std::wstring wanted;
    CEasyXMLNode reference;
    for (CEasyXMLNode child = resolve.m_xnRequest.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        std::wstring name;
        std::wstring uri;
        // Matching a part of the namespace accepts the different editions of WS-Addressing, whose
        // URIs share "/addressing".
        if (child.GetName(name, uri) && name == L"EndpointReference" && uri.find(L"/addressing") != std::wstring::npos)
        {
            for (CEasyXMLNode part = child.GetFirstChild(); part.IsValid(); part = part.GetNextSibling())
                if (part.GetName(name, uri) && name == L"Address" && uri.find(L"/addressing") != std::wstring::npos)
                {
                    part.GetTextValue(wanted);
                    break;
                }
            break;
        }
    }
    // Pretty-printed requests wrap the address in line breaks, which would defeat the exact
    // comparison below.
    wanted = Trimmed(wanted);
    if (wanted.empty())
        return;
    // Zero serves as "not found", so a device registered under 0 would never be resolved.
    int device = 0;
    {
        CMutexProtection lock(m_meRegistry, WAIT_FOREVER);
        for (const auto& entry : m_pDevIDtoUUID->GetEntries())
            if (entry.second == wanted)
            {
                device = entry.first;
                break;
            }
    }
    // Another target's endpoint: not ours to answer.
    if (device == 0)
        return;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    std::vector<SDiscoveryMatch> matches(1);
    // A Resolve has no type filter, so both kinds are asked for, and the asker's rights decide
    // which of them appear.
    if (!MatchDevice(hub, resolve, TYPE_TRANSMITTER | TYPE_PTZ, device, wanted, matches[0]))
        return;
    std::set<std::wstring> usedIDs;
    SendMatches(resolve, L"ResolveMatches", L"ResolveMatch", matches, address, port, usedIDs);
}

// One datagram per match, each with its own message number and delay.
bool CONVIFWebExtension::SendMatches(const SSoapXMLContext& request, const wchar_t* answerName,
                                     const wchar_t* matchName, const std::vector<SDiscoveryMatch>& matches,
                                     const char* address, int port, std::set<std::wstring>& usedIDs)
{
    // A copy, so that the request stays as it is: AnswerProbe passes the same one again for the
    // next device.
    SSoapXMLContext reply(request);
    reply.SetDefault(false);
    std::wstring local;
    // The address goes into each device's XAddrs, without which a client could not reach the
    // device.
    if (!GetLocalAddress(local))
        return false;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    IPacketsReceiver* listener = nullptr;
    {
        // Pointer and reference are taken under one lock, so the listener cannot be exchanged and
        // released between the two steps.
        CMutexProtection lock(m_meRegistry, WAIT_FOREVER);
        listener = m_pprDiscoveryListener;
        if (listener)
            listener->AddRef();
    }
    CStickyScope listenerScope(listener);
    // The scope holds the listener from here on, so the reference taken under the lock is given
    // back at once, before any return.
    if (listener)
        listener->Release();
    if (!scheduler || !listener)
        return false;

    for (const SDiscoveryMatch& match : matches)
    {
        // A place is reserved before the XML is built, so a full queue costs little. Every exit
        // between here and the creation of the task must give the place back, or the queue would
        // slowly shrink.
        if (!SSendTextPacketTask::TryReservePlace(*m_spWaitingAnswers))
        {
            // Once each time the queue fills, not for every answer dropped.
            if (!m_bQueueFullLogged.exchange(true) && Wants(m_pxlLogger, IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Too many discovery answers waiting; answer dropped");
                record.AddParameter(L"Address", address);
                record.AddParameter(L"Port", port);
                record.AddParameter(L"Waiting", GetWaitingAnswers());
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            return false;
        }
        // A place was free again, so the next time the queue fills is logged anew.
        m_bQueueFullLogged = false;
        unsigned int number;
        {
            CMutexProtection lock(m_meRegistry, WAIT_FOREVER);
            // Probes may be answered on several threads, and the lock gives each datagram its own
            // number. A number is used up even if the datagram is dropped below, so gaps can
            // occur.
            number = ++m_uMessageNumber;
        }
        // Identifiers made within one second differ only in 16 bits of the clock: the
        // datagrams of one answer never share one.
        std::wstring messageID;
        // Runs at least once, as the identifier starts empty. After eight tries the last one is
        // used even if it repeats, so a slow clock cannot hold the thread here.
        for (int attempt = 0; attempt < 8 && (messageID.empty() || usedIDs.count(messageID)); ++attempt)
            CreateMessageUUID(messageID);
        usedIDs.insert(messageID);
        CEasyXML document;
        CEasyXMLNode body = BuildAnswerEnvelope(document, reply, answerName, number, messageID, request.m_wstrMessageID);
        CEasyXMLNode answer = body.AppendChild(reply.m_wstrDisPrefix + answerName, reply.m_wstrDisURI.c_str());
        std::wstring xaddr;
        CreateDeviceURL(match.m_iDevice, local, xaddr);
        AppendMatch(answer, reply, matchName, match, xaddr);
        std::string text;
        document.GetXML(text);
        // 65,507 is 65,535 less 20 bytes of IP header and 8 of UDP header. Empty text means that
        // the document could not be written out.
        if (text.empty() || text.size() > MAX_DATAGRAM_BYTES)
        {
            SSendTextPacketTask::ReleasePlace(*m_spWaitingAnswers);
            if (Wants(m_pxlLogger, IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Discovery answer too large for a datagram");
                record.AddParameter(L"ID", match.m_iDevice);
                record.AddParameter(L"Size", static_cast<int>(text.size()));
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            // Only this match is lost; the others may still fit.
            continue;
        }
        // Charged only now, with the true size. The earlier HasRoom calls reserved nothing, so
        // other answers may have used up the room since, and this result is the one that counts.
        if (!m_dabAnswerBudget.Take(address, static_cast<long long>(text.size()), NowMs()))
        {
            SSendTextPacketTask::ReleasePlace(*m_spWaitingAnswers);
            LogDiscoveryRefusal(L"Discovery answers to this address are over their limit", address, port);
            return false;
        }
        // The task receives the shared counter along with the text, so the reserved place is its
        // concern from here and is not released in this method again.
        SSendTextPacketTask* task = new SSendTextPacketTask(listener, address, port, text, m_spWaitingAnswers);
        // A random remainder of 0 waits 50,000 us and one of 20,000 waits 170,000 us, which
        // spreads the answers of many devices and hosts over time.
        long long delay = ANSWER_MIN_DELAY_US +
                          ANSWER_DELAY_STEP_US * (CRandomizer::Get()->GetRandomNumber() % ANSWER_DELAY_STEPS);
        // A task the scheduler did not accept would never run, so it is ended here.
        if (!scheduler->Schedule(delay, "probe response", task, nullptr, nullptr, nullptr, 0))
            task->Abort(scheduler, nullptr, 0);
    }
    return true;
}

// Announces one device, but only if it has a video channel or a PTZ engine; others would not match
// a probe either. It is sent at once, outside the answer budget and the queue, because no asker
// causes it.
void CONVIFWebExtension::SendHello(const CCaptureDeviceConfiguration& config, const std::wstring& uuid)
{
    CFunctionSwitch fs("OWE::SH");
    bool transmitter = config.m_iNumVideoChannels > 0;
    bool ptz = !config.m_vPtzEngines.empty();
    if (!transmitter && !ptz)
        return;
    // Arrives with a reference of its own. The scope below takes over, so the reference is
    // released right away and the early returns need no clean-up.
    IPacketsSender* sender = TakeDiscoverySender();
    if (!sender)
        return;
    CStickyScope senderScope(sender);
    sender->Release();
    std::wstring local;
    if (!GetLocalAddress(local))
        return;
    CStickyScope hubScope;
    SSoapXMLContext context(GetMessagingProtocol<CMessagingProtocolManagement>(hubScope), m_pxlLogger);
    context.SetDefault(true);
    std::wstring messageID;
    CreateMessageUUID(messageID);
    CEasyXML document;
    CEasyXMLNode body = BuildAnnouncement(document, context, L"Hello", messageID);
    // Types below holds the device prefix inside its text, so the prefix must be declared on the
    // root. A Bye has no such text and does without this.
    document.GetRoot().SetNamespacePrefix(NoColon(context.m_wstrDevPrefix), context.m_wstrDevURI);
    const wchar_t* dis = context.m_wstrDisURI.c_str();
    const wchar_t* wsa = context.m_wstrWsaURI.c_str();
    CEasyXMLNode hello = body.AppendChild(context.m_wstrDisPrefix + L"Hello", dis);
    hello.AppendChild(context.m_wstrWsaPrefix + L"EndpointReference", wsa)
        .AppendChild(context.m_wstrWsaPrefix + L"Address", wsa)
        .SetTextValue(uuid);
    hello.AppendChild(context.m_wstrDisPrefix + L"Types", dis).SetTextValue(context.m_wstrDevPrefix + L"Device");
    std::wstring scopes;
    // Scopes are a list separated by white space, so a line break parts them as well as the blank
    // in AppendMatch does. A PTZ camera with video gets both lines.
    if (transmitter)
        scopes += std::wstring(SCOPE_TRANSMITTER) + L"\r\n";
    if (ptz)
        scopes += std::wstring(SCOPE_PTZ) + L"\r\n";
    hello.AppendChild(context.m_wstrDisPrefix + L"Scopes", dis).SetTextValue(scopes);
    std::wstring xaddr;
    CreateDeviceURL(config.m_iDeviceID, local, xaddr);
    hello.AppendChild(context.m_wstrDisPrefix + L"XAddrs", dis).SetTextValue(xaddr);
    std::string text;
    document.GetXML(text);
    sender->Send(text.data(), static_cast<int>(text.size()), nullptr, nullptr);
}

// Needs just the endpoint address, because a client drops the device by that alone; the device
// number is therefore unused.
void CONVIFWebExtension::SendBye(int, const std::wstring& uuid)
{
    CFunctionSwitch fs("OWE::SB");
    IPacketsSender* sender = TakeDiscoverySender();
    if (!sender)
        return;
    CStickyScope senderScope(sender);
    sender->Release();
    std::wstring local;
    // The address is not part of a Bye; the call only decides whether one is sent, under the same
    // condition as for a Hello.
    if (!GetLocalAddress(local))
        return;
    CStickyScope hubScope;
    SSoapXMLContext context(GetMessagingProtocol<CMessagingProtocolManagement>(hubScope), m_pxlLogger);
    context.SetDefault(true);
    std::wstring messageID;
    CreateMessageUUID(messageID);
    CEasyXML document;
    CEasyXMLNode body = BuildAnnouncement(document, context, L"Bye", messageID);
    const wchar_t* wsa = context.m_wstrWsaURI.c_str();
    body.AppendChild(context.m_wstrDisPrefix + L"Bye", context.m_wstrDisURI.c_str())
        .AppendChild(context.m_wstrWsaPrefix + L"EndpointReference", wsa)
        .AppendChild(context.m_wstrWsaPrefix + L"Address", wsa)
        .SetTextValue(uuid);
    std::string text;
    document.GetXML(text);
    sender->Send(text.data(), static_cast<int>(text.size()), nullptr, nullptr);
}

// Returns the multicast sender with one added reference, which the caller must release, or null
// when there is none. Adding it under the lock keeps the sender alive even if the member is
// cleared right afterwards.
IPacketsSender* CONVIFWebExtension::TakeDiscoverySender()
{
    CMutexProtection lock(m_meRegistry, WAIT_FOREVER);
    if (m_ppsDiscoverySender)
        m_ppsDiscoverySender->AddRef();
    return m_ppsDiscoverySender;
}
