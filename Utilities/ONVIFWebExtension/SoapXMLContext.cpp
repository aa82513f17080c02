/*
 * Reads a SOAP 1.2 request into its parts, decides whether its credentials hold, and starts the
 * envelope of an answer. FromXML takes over the client's namespace prefixes, then finds the
 * operation, the addressing fields and the user. SetDefault fills in prefixes and URIs that are
 * still missing, and Create builds its element names from them. The two AcceptUser methods, one
 * for a WS-Security token and one for an HTTP Authorization header, ask the login failure limiter
 * before they check a password. Both record digest answers in m_pwnmNonces, so that memory must be
 * set before a digest login can succeed.
 */
#include "ONVIFWebExtension/SoapXMLContext.h"

#include <cstring>
#include <cwctype>
#include <vector>

#include "Connections/HttpAuthorization.h"
#include "Data/LogRateLimiter.h"
#include "Data/XMLLogMessage.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/LoginFailureLimiter.h"
#include "Hub/MessagingProtocolManagement.h"
#include "ONVIFWebExtension/WsseNonceMemory.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/SHA1Hash.h"
#include "Runtime/SecretText.h"

const wchar_t SSoapXMLContext::WSA_URI[] = L"http://www.w3.org/2005/08/addressing";
const wchar_t SSoapXMLContext::DIS_URI[] = L"http://schemas.xmlsoap.org/ws/2005/04/discovery";
// FromXML compares the root's namespace with this text exactly, while most other namespaces are
// recognised by a part of their URI.
const wchar_t SSoapXMLContext::ENV_URI[] = L"http://www.w3.org/2003/05/soap-envelope";
const wchar_t SSoapXMLContext::DEV_URI[] = L"http://www.onvif.org/ver10/device/wsdl";
const wchar_t SSoapXMLContext::MEDI_URI[] = L"http://www.onvif.org/ver10/media/wsdl";
const wchar_t SSoapXMLContext::PTZ_URI[] = L"http://www.onvif.org/ver20/ptz/wsdl";
const wchar_t SSoapXMLContext::DIO_URI[] = L"http://www.onvif.org/ver10/deviceIO/wsdl";
const wchar_t SSoapXMLContext::WSSE_URI[] =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const wchar_t SSoapXMLContext::WSE_URI[] =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const wchar_t SSoapXMLContext::SCH_URI[] = L"http://www.onvif.org/ver10/schema";
const wchar_t SSoapXMLContext::NET_URI[] = L"http://www.onvif.org/ver10/network/wsdl";
const wchar_t SSoapXMLContext::REC_URI[] = L"http://www.onvif.org/ver10/recording/wsdl";
const wchar_t SSoapXMLContext::TER_URI[] = L"http://www.onvif.org/ver10/error";
const wchar_t SSoapXMLContext::PASSWORD_TEXT_TYPE[] =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
const wchar_t SSoapXMLContext::PASSWORD_DIGEST_TYPE[] =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

namespace
{
// A nonce longer than this (in Base64 characters) is not a token's nonce.
const size_t MAX_NONCE_TEXT = 1024;

bool Contains(const std::wstring& text, const wchar_t* part)
{
    return text.find(part) != std::wstring::npos;
}

// Digests are computed and compared on UTF-8 bytes, so wide texts from the XML or the user tables
// pass through here first.
std::string ToUTF8(const std::wstring& text)
{
    std::string out;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), out);
    return out;
}

std::wstring FromUTF8(const std::string& text)
{
    std::wstring out;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), out);
    return out;
}

// Equal texts, in a time that depends on the lengths only.
bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // A differing bit stays set in difference to the end, so only a zero after the last character
    // means equal.
    for (size_t i = 0; i < a.size(); i++)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The first child with that local name whose namespace URI contains part.
CEasyXMLNode FindChild(const CEasyXMLNode& parent, const wchar_t* localName, const wchar_t* part)
{
    // Matching a part of the URI lets different versions of a namespace through, such as an older
    // WS-Addressing one. The result is an invalid node when nothing fits.
    std::wstring local;
    std::wstring uri;
    for (CEasyXMLNode child = parent.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (child.GetName(local, uri) && local == localName && Contains(uri, part))
            return child;
    }
    return CEasyXMLNode();
}

// The colon is kept, so the result can be put straight before a local name: "s:Envelope" gives
// "s:", and a plain "Envelope" gives an empty text.
std::wstring PrefixOf(const CEasyXMLNode& node)
{
    std::wstring name;
    node.GetName(name);
    size_t colon = name.find(L':');
    return colon == std::wstring::npos ? std::wstring() : name.substr(0, colon + 1);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long DaysFromCivil(long long year, unsigned month, unsigned day)
{
    // January and February count as months of the year before, which puts the leap day at the very
    // end of a year that starts in March.
    year -= month <= 2;
    // Rounds down for negative years too: January of year 0 becomes year -1, and (-1 - 399) / 400
    // gives era -1, where plain division would give 0 and a negative yearOfEra.
    long long era = (year >= 0 ? year : year - 399) / 400;
    unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // Days since 1 March, with March as month 0: April gives (153 + 2) / 5 = 31 and May (306 + 2)
    // / 5 = 61, the lengths of the months before them.
    unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 moves the zero to 1970. For 1970-01-01 the
    // year is 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080; 584388 + 135080 -
    // 719468 is 0.
    return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

// Reads exactly count digits. The position moves only on success, but value may already be changed
// when a later character turns out not to be a digit.
bool ReadDigits(const std::wstring& text, size_t& position, size_t count, int& value)
{
    if (position + count > text.size())
        return false;
    value = 0;
    for (size_t i = 0; i < count; i++)
    {
        wchar_t c = text[position + i];
        if (c < L'0' || c > L'9')
            return false;
        value = value * 10 + (c - L'0');
    }
    position += count;
    return true;
}

// Steps over c only when it stands at the position, so calls can be chained with || and the first
// mismatch ends the parse.
bool Expect(const std::wstring& text, size_t& position, wchar_t c)
{
    if (position >= text.size() || text[position] != c)
        return false;
    position++;
    return true;
}
} // namespace

SSoapXMLContext::SSoapXMLContext(CMessagingProtocolManagement* pmpmProtocol, IXMLLogger* pxlLogger)
    : m_pmpmProtocol(pmpmProtocol), m_pxlLogger(pxlLogger), m_bUserAccepted(false), m_bXMLHeader(false),
      m_bHasUsernameToken(false), m_pwnmNonces(nullptr)
{
}

// False without a logger, so callers that test this first may use m_pxlLogger without a check of
// their own.
bool SSoapXMLContext::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

void SSoapXMLContext::LogUser(const wchar_t* text, const std::wstring& user) const
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Username", user);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// For texts a client chose: the user name and Created go through PeerText before they are logged,
// and the address is added. With limited set, the protocol's rate limit may drop the record;
// suppressed then carries its count into the next record that is let through.
void SSoapXMLContext::LogPeerUser(const wchar_t* text, const std::wstring& user, bool limited,
                                  const std::wstring* created) const
{
    // Tested before the rate limit, so a record the logger would not take is never put to
    // TakesPeerRecord.
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    unsigned int suppressed = 0;
    if (limited && m_pmpmProtocol &&
        !m_pmpmProtocol->TakesPeerRecord(IBaseLogger::SEV_WARNING, m_sRemoteAddress, suppressed))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Username", FromUTF8(CLogRateLimiter::PeerText(ToUTF8(user))));
    if (created)
        record.AddParameter(L"Created", FromUTF8(CLogRateLimiter::PeerText(ToUTF8(*created))));
    record.AddParameter(L"Address", FromUTF8(m_sRemoteAddress));
    CMessagingProtocolManagement::AddSuppressedParameter(record, suppressed);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

CLoginFailureLimiter* SSoapXMLContext::GetLoginFailureLimiter() const
{
    return m_pmpmProtocol ? m_pmpmProtocol->GetLoginFailureLimiter() : nullptr;
}

// Logs the refusal itself, so a caller only has to turn the login down. Without a limiter nobody
// is held.
bool SSoapXMLContext::IsHeld(CLoginFailureLimiter* limiter, const std::wstring& user, unsigned long long now) const
{
    if (!limiter || !limiter->IsBlocked(m_sRemoteAddress, user, now))
        return false;
    LogPeerUser(L"User rejected after too many failed logins", user);
    return true;
}

// Reports a lock only when this failure brought the limiter to return one. These records pass
// limited as false, so the rate limit cannot swallow the news that a user or address was locked.
void SSoapXMLContext::CountFailure(CLoginFailureLimiter* limiter, const std::wstring& user,
                                   unsigned long long now) const
{
    if (!limiter)
        return;
    switch (limiter->RecordFailure(m_sRemoteAddress, user, now))
    {
    case CLoginFailureLimiter::LB_USER: LogPeerUser(L"Too many failed logins", user, false); break;
    case CLoginFailureLimiter::LB_ADDRESS: LogPeerUser(L"Too many failed logins from the address", user, false); break;
    default: break;
    }
}

bool SSoapXMLContext::RememberToken(const std::wstring& user, const std::string& key, long long expiry, long long now,
                                    const wchar_t* replayText, const std::wstring* created) const
{
    // Without a memory a repeated token cannot be told from a first use, so the digest login is
    // refused, under the same log text as a replay.
    if (!m_pwnmNonces)
    {
        LogPeerUser(replayText, user, true, created);
        return false;
    }
    // Only NM_TAKEN lets the login through. A full memory refuses too, because a token that cannot
    // be remembered could be used again.
    switch (m_pwnmNonces->Remember(user, key, m_sRemoteAddress, expiry, now))
    {
    case CWsseNonceMemory::NM_TAKEN: return true;
    case CWsseNonceMemory::NM_REPLAYED: LogPeerUser(replayText, user, true, created); return false;
    case CWsseNonceMemory::NM_FULL: LogPeerUser(L"User rejected with too many recent credentials", user); return false;
    }
    return false;
}

// With bReset every pair goes back to its default; without it, what the client declared stays.
// After a request that binds "s:" to the envelope namespace and names no PTZ one, "s:" is kept and
// "ptz:" with PTZ_URI is filled in. A known URI with an empty prefix, from a default namespace,
// keeps its URI and gets the usual prefix.
void SSoapXMLContext::SetDefault(bool bReset)
{
    struct SPair
    {
        std::wstring* m_pPrefix;
        std::wstring* m_pURI;
        const wchar_t* m_wszPrefix;
        const wchar_t* m_wszURI;
    };
    const SPair pairs[] = {
        {&m_wstrWsaPrefix, &m_wstrWsaURI, L"wsa:", WSA_URI},    {&m_wstrDisPrefix, &m_wstrDisURI, L"dis:", DIS_URI},
        {&m_wstrEnvPrefix, &m_wstrEnvURI, L"env:", ENV_URI},    {&m_wstrDevPrefix, &m_wstrDevURI, L"dev:", DEV_URI},
        {&m_wstrMediPrefix, &m_wstrMediURI, L"medi:", MEDI_URI}, {&m_wstrPtzPrefix, &m_wstrPtzURI, L"ptz:", PTZ_URI},
        {&m_wstrDioPrefix, &m_wstrDioURI, L"dio:", DIO_URI},    {&m_wstrWssePrefix, &m_wstrWsseURI, L"wsse:", WSSE_URI},
        {&m_wstrWsePrefix, &m_wstrWseURI, L"wse:", WSE_URI},    {&m_wstrSchPrefix, &m_wstrSchURI, L"sch:", SCH_URI},
        {&m_wstrNetPrefix, &m_wstrNetURI, L"net:", NET_URI},    {&m_wstrRecPrefix, &m_wstrRecURI, L"rec:", REC_URI},
    };
    for (const SPair& pair : pairs)
    {
        if (bReset || pair.m_pURI->empty())
        {
            *pair.m_pPrefix = pair.m_wszPrefix;
            *pair.m_pURI = pair.m_wszURI;
        }
        else if (pair.m_pPrefix->empty())
            *pair.m_pPrefix = pair.m_wszPrefix;
    }
    m_wstrResponsePrefix = L"par:";
}

void SSoapXMLContext::UpdatePrefixes(CEasyXML& document)
{
    CNamespacesPrefixesMap declarations;
    document.GetNamespacePrefixes(declarations);
    for (const auto& declaration : declarations)
    {
        std::wstring prefix = declaration.first;
        // A default namespace has an empty prefix and gets no colon, so names built with it come
        // out unprefixed.
        if (!prefix.empty())
            prefix += L':';
        const std::wstring& uri = declaration.second;
        // Device IO in either spelling; answers use the standard one.
        if (IsDevIOURI(uri))
        {
            m_wstrDioPrefix = prefix;
            m_wstrDioURI = DIO_URI;
            continue;
        }
        // The first test the URI passes decides.
        const struct
        {
            const wchar_t* m_wszPart;
            std::wstring* m_pPrefix;
            std::wstring* m_pURI;
        } tests[] = {
            {L"/addressing", &m_wstrWsaPrefix, &m_wstrWsaURI},   {L"/discovery", &m_wstrDisPrefix, &m_wstrDisURI},
            {L"/device/", &m_wstrDevPrefix, &m_wstrDevURI},      {L"/network/", &m_wstrNetPrefix, &m_wstrNetURI},
            {L"/media/", &m_wstrMediPrefix, &m_wstrMediURI},     {L"/ptz/", &m_wstrPtzPrefix, &m_wstrPtzURI},
            {L"envelope", &m_wstrEnvPrefix, &m_wstrEnvURI},
            {L"wssecurity-secext", &m_wstrWssePrefix, &m_wstrWsseURI},
            {L"wssecurity-utility", &m_wstrWsePrefix, &m_wstrWseURI},
            {L"/schema", &m_wstrSchPrefix, &m_wstrSchURI},       {L"/recording/", &m_wstrRecPrefix, &m_wstrRecURI},
        };
        // The order matters: the WS-Discovery URI starts with a host named "schemas", so it also
        // contains "/schema". It must meet the "/discovery" test first or it would be taken for
        // the ONVIF schema.
        for (const auto& test : tests)
        {
            if (Contains(uri, test.m_wszPart))
            {
                *test.m_pPrefix = prefix;
                *test.m_pURI = uri;
                break;
            }
        }
    }
}

// True means that the message can be handled, not that its user was accepted: a refused or absent
// login still gives true, and m_bUserAccepted holds the verdict.
bool SSoapXMLContext::FromXML(CEasyXML& document)
{
    m_bXMLHeader = document.IsXMLHeaderTagEnabled();
    CEasyXMLNode root = document.GetRoot();
    if (!root.IsValid())
        return false;
    UpdatePrefixes(document);

    // Only a SOAP 1.2 envelope: its namespace decides, not the prefix the client chose.
    std::wstring local;
    std::wstring uri;
    root.GetName(local, uri);
    if (local != L"Envelope" || uri != ENV_URI)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            std::wstring name;
            root.GetName(name);
            CXMLLogMessage record(L"XML not SOAP");
            record.AddParameter(L"Soap-Prefix", m_wstrEnvPrefix);
            record.AddParameter(L"Root", name);
            record.AddParameter(L"Namespace", uri);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // UpdatePrefixes may have picked another declaration whose URI contains "envelope", so the
    // prefix the root really uses replaces it.
    m_wstrEnvPrefix = PrefixOf(root);
    m_wstrEnvURI = ENV_URI;

    CEasyXMLNode header = root.GetChildByName(std::wstring(L"Header"), uri);
    m_xnBody = root.GetChildByName(std::wstring(L"Body"), uri);
    if (!m_xnBody.IsValid())
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Missing soap body section");
            record.AddParameter(L"Soap-Prefix", m_wstrEnvPrefix);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // An empty Body is allowed here and leaves the operation empty.
    m_xnRequest = m_xnBody.GetFirstChild();
    m_wstrOperation.clear();
    m_wstrOperationNS.clear();
    if (m_xnRequest.IsValid())
    {
        m_xnRequest.GetName(m_wstrOperation, m_wstrOperationNS);
        // "GetProfilesRequest" has 18 characters and is cut to the 11 of "GetProfiles". The size
        // test is strict, so an element named just "Request" keeps its name.
        const size_t suffix = 7; // "Request"
        if (m_wstrOperation.size() > suffix &&
            m_wstrOperation.compare(m_wstrOperation.size() - suffix, suffix, L"Request") == 0)
            m_wstrOperation.resize(m_wstrOperation.size() - suffix);
    }

    if (header.IsValid())
    {
        CEasyXMLNode messageID = FindChild(header, L"MessageID", L"/addressing");
        CEasyXMLNode action = FindChild(header, L"Action", L"/addressing");
        // Cleared before reading, so that values from an earlier message cannot remain.
        m_wstrMessageID.clear();
        m_wstrAction.clear();
        messageID.GetTextValue(m_wstrMessageID);
        action.GetTextValue(m_wstrAction);
        CEasyXMLNode security = FindChild(header, L"Security", L"wssecurity-secext");
        if (security.IsValid())
            m_bUserAccepted = AcceptUser(security, m_wstrUser);
        return true;
    }

    // Without a header the action is put together from the request element: a namespace ending in
    // "/device/wsdl" with GetCapabilities gives ".../device/wsdl/GetCapabilities". No credentials
    // are read on this path, and with no action at all the message is refused.
    if (!m_wstrOperation.empty())
        m_wstrAction = m_wstrOperationNS + L"/" + m_wstrOperation;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Missing soap header section");
        record.AddParameter(L"Soap-Prefix", m_wstrEnvPrefix);
        record.AddParameter(L"Assumed-Action", m_wstrAction);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return !m_wstrAction.empty();
}

// Needs the envelope prefix and URI to be filled already. It points m_xnBody at the new answer, so
// afterwards the request is reached through m_xnRequest and no longer through the body.
void SSoapXMLContext::Create(CEasyXML& document)
{
    CEasyXMLNode root = document.AddRoot((m_wstrEnvPrefix + L"Envelope").c_str(), m_wstrEnvURI.c_str());
    root.AppendChild(m_wstrEnvPrefix + L"Header", m_wstrEnvURI.c_str());
    m_xnBody = root.AppendChild(m_wstrEnvPrefix + L"Body", m_wstrEnvURI.c_str());
}

// Checks a UsernameToken in clear or digest form. user is set before any check, so it may name
// somebody who was refused; only the return value tells. A path that ends after the password was
// read wipes it first, and a new early return must do the same.
bool SSoapXMLContext::AcceptUser(CEasyXMLNode& security, std::wstring& user)
{
    std::wstring securityLocal;
    std::wstring secext;
    // FindChild matched Security by a part of its URI, so its children are looked up in the exact
    // namespace this element carries.
    security.GetName(securityLocal, secext);
    CEasyXMLNode token = security.GetChildByName(std::wstring(L"UsernameToken"), secext);
    if (!token.IsValid())
        return false;
    user.clear();
    token.GetChildByName(std::wstring(L"Username"), secext).GetTextValue(user);
    // A token without a user name is no credentials: clients without a login configured
    // (onvif-util) send one.
    if (user.empty())
        return false;
    m_bHasUsernameToken = true;
    CEasyXMLNode passwordNode = token.GetChildByName(std::wstring(L"Password"), secext);
    std::wstring type;
    std::wstring password;
    if (passwordNode.IsValid())
    {
        passwordNode.GetAttributeValue(L"Type", type);
        passwordNode.GetTextValue(password);
    }
    CAccessPermissionTables* tables = m_pmpmProtocol ? m_pmpmProtocol->GetAccessPermissionTables() : nullptr;
    CLoginFailureLimiter* limiter = GetLoginFailureLimiter();
    // One reading of the clock serves both the test for a lock and the recording of a failure, so
    // the two judge the attempt at the same instant.
    const unsigned long long attempt = limiter ? limiter->Now() : 0;
    if (IsHeld(limiter, user, attempt))
    {
        mu::WipeText(password);
        return false;
    }

    // A Password without a Type counts as clear text. Other unknown types are refused further down
    // without being counted as failures.
    if (type.empty() || type == PASSWORD_TEXT_TYPE)
    {
        bool accepted = tables && tables->AcceptUser(user, password);
        mu::WipeText(password);
        if (!accepted)
        {
            LogPeerUser(L"User not accepted with clear password", user);
            CountFailure(limiter, user, attempt);
            return false;
        }
        if (limiter)
            limiter->RecordSuccess(m_sRemoteAddress, user);
        LogUser(L"User accepted with clear password", user);
        return true;
    }
    if (type != PASSWORD_DIGEST_TYPE)
    {
        mu::WipeText(password);
        return false;
    }

    CEasyXMLNode nonceNode = token.GetChildByName(std::wstring(L"Nonce"), secext);
    CEasyXMLNode createdNode = FindChild(token, L"Created", L"wssecurity-utility");
    if (!nonceNode.IsValid() || !createdNode.IsValid())
    {
        mu::WipeText(password);
        LogPeerUser(L"Missing password digest parameters", user);
        return false;
    }
    std::wstring nonceText;
    std::wstring created;
    nonceNode.GetTextValue(nonceText);
    createdNode.GetTextValue(created);

    // The token counts only near the server's time: a captured token is good for minutes.
    long long createdTime = 0;
    // Times are in seconds, and both ends of the window still count. A text that does not parse is
    // refused before createdTime is compared.
    long long now = mu::GetCurrentUTCTime();
    if (!ParseDateTime(created, createdTime) || createdTime > now + CWsseNonceMemory::CREATED_WINDOW ||
        createdTime < now - CWsseNonceMemory::CREATED_WINDOW)
    {
        LogPeerUser(L"User rejected with stale password digest", user, true, &created);
        mu::WipeText(password);
        return false;
    }

    std::string nonceBase64 = ToUTF8(nonceText);
    // Base64 turns 4 characters into at most 3 bytes, so a buffer longer than the text is enough:
    // 24 characters give at most 18 bytes, with room for 28. The extra 4 also keep the buffer from
    // being empty.
    std::vector<unsigned char> nonce(nonceBase64.size() + 4);
    unsigned nonceLength = 0;
    if (!nonceBase64.empty() && nonceBase64.size() <= MAX_NONCE_TEXT)
        nonceLength = mu::base64_decode(nonceBase64.data(), static_cast<unsigned>(nonceBase64.size()), nonce.data(),
                                        static_cast<unsigned>(nonce.size()));
    // Zero stands for an empty nonce, one over the length limit and one that yields no bytes
    // alike.
    if (nonceLength == 0)
    {
        mu::WipeText(password);
        LogPeerUser(L"Missing password digest parameters", user);
        return false;
    }
    nonce.resize(nonceLength);

    std::wstring stored;
    // The digest covers the password itself, so the stored password must be available in clear. A
    // user without one counts as a failed login, just like a wrong digest.
    if (!tables || !tables->GetUserPassword(user, stored))
    {
        mu::WipeText(password);
        LogPeerUser(L"Missing username or clear text password", user);
        CountFailure(limiter, user, attempt);
        return false;
    }

    // The client hashed the decoded nonce, Created and the password in this order. Created goes in
    // as it was sent, not as the parsed time, since another spelling of the same moment gives
    // another hash.
    std::string hashed(nonce.begin(), nonce.end());
    hashed += ToUTF8(created);
    std::string storedText = ToUTF8(stored);
    hashed += storedText;
    mu::WipeText(stored);
    mu::WipeText(storedText);
    unsigned char digest[20];
    mu::GetSha1Hash(hashed.data(), static_cast<unsigned>(hashed.size()), digest);
    mu::WipeText(hashed);
    char encoded[40] = {};
    // The 20 bytes become 28 Base64 characters, which fit in encoded; the returned length sets the
    // end of the text that is compared.
    unsigned encodedLength = mu::base64_encode(digest, sizeof(digest), encoded, sizeof(encoded));
    std::string supplied = ToUTF8(password);
    bool matches = SameSecret(supplied, std::string(encoded, encodedLength));
    mu::WipeText(supplied);
    mu::WipeText(password);
    std::memset(encoded, 0, sizeof(encoded));
    if (!matches)
    {
        LogPeerUser(L"User rejected with digested password", user);
        CountFailure(limiter, user, attempt);
        return false;
    }
    // A token is taken once: known by its digest (its nonce and Created time), it is remembered
    // for as long as its Created time passes. A client may use one nonce with fresh times.
    if (!RememberToken(user, std::string(reinterpret_cast<const char*>(digest), sizeof(digest)),
                       createdTime + CWsseNonceMemory::CREATED_WINDOW, now,
                       L"User rejected with replayed password digest", &created))
        return false;
    // Reached only after the token was remembered as new, so a replayed token does not count as a
    // successful login.
    if (limiter)
        limiter->RecordSuccess(m_sRemoteAddress, user);
    LogUser(L"User accepted with digested password", user);
    return true;
}

// Handles Basic and Digest; any other scheme is refused and leaves user as it was. method, host
// and target must be those of the request that carried the header, because a digest is checked
// against them.
bool SSoapXMLContext::AcceptUser(const char* authorization, const char* method, const char* host,
                                 const char* target, std::wstring& user)
{
    if (!authorization || !*authorization)
        return false;
    SHttpAuthorization parsed;
    parsed.Parse(authorization);
    CAccessPermissionTables* tables = m_pmpmProtocol ? m_pmpmProtocol->GetAccessPermissionTables() : nullptr;
    CLoginFailureLimiter* limiter = GetLoginFailureLimiter();
    const unsigned long long attempt = limiter ? limiter->Now() : 0;
    bool accepted = false;
    if (parsed.m_ehatType == EHAT_BASIC)
    {
        user = FromUTF8(parsed.m_sUserName);
        // A held user is refused before the tables are asked, so even the right password does not
        // help during the lock.
        if (!IsHeld(limiter, user, attempt))
        {
            std::wstring password = FromUTF8(parsed.m_sResponse);
            accepted = tables && tables->FindUserEntry(user, password) >= 0;
            mu::WipeText(password);
        }
    }
    else if (parsed.m_ehatType == EHAT_DIGEST)
    {
        user = FromUTF8(parsed.m_sUserName);
        std::wstring stored;
        // A user who is held or has no stored password leaves accepted false, and nothing is
        // remembered for that answer.
        if (!IsHeld(limiter, user, attempt) && tables && tables->GetUserPassword(user, stored))
        {
            std::string password = ToUTF8(stored);
            // The answer counts only for the challenge of this host and this request.
            accepted = parsed.MatchesRequest(mu::MakeAuthenticationRealm(host), target ? target : "") &&
                       parsed.CheckPasswordDigest(method ? method : "", password);
            mu::WipeText(password);
        }
        mu::WipeText(stored);
        if (accepted)
        {
            // qop "auth" leaves the body unsigned: each answer (the nonce with its count and
            // client nonce; the nonce alone in the short form) is taken once while the nonce is
            // fresh, so a captured header cannot carry another body.
            std::string answer = parsed.m_sNonce + ":" + parsed.m_sNc + ":" + parsed.m_sCNonce;
            // The leading 'H' makes this key 21 bytes long, while a WS-Security token is
            // remembered by its bare 20-byte digest. The two kinds share one memory and so can
            // never be taken for each other.
            unsigned char key[21];
            key[0] = 'H';
            mu::GetSha1Hash(answer.data(), static_cast<unsigned>(answer.size()), key + 1);
            // With nonce "abc" and client nonce "xyz", counts 00000001 and 00000002 give different
            // keys, so a client may go on using one nonce as long as its count changes. The
            // division turns microseconds into whole seconds, and the added 1 makes up for the cut
            // fraction: a lifetime of 2.5 seconds would be kept for 3.
            long long now = mu::GetCurrentUTCTime();
            accepted = RememberToken(user, std::string(reinterpret_cast<const char*>(key), sizeof(key)),
                                     now + static_cast<long long>(SHttpAuthorization::NONCE_LIFETIME / 1000000ULL) + 1,
                                     now, L"User rejected with a replayed HTTP digest");
        }
    }
    if (accepted && limiter)
        limiter->RecordSuccess(m_sRemoteAddress, user);
    mu::WipeText(parsed.m_sResponse);
    return accepted;
}

// Each namespace is logged as prefix and URI. An empty prefix appears as "Default", as a parameter
// needs a name, and a pair with no URI is left out.
void SSoapXMLContext::AppendStateToLog(CXMLLogMessage& record) const
{
    const std::wstring* pairs[][2] = {
        {&m_wstrWsaPrefix, &m_wstrWsaURI},   {&m_wstrDisPrefix, &m_wstrDisURI}, {&m_wstrEnvPrefix, &m_wstrEnvURI},
        {&m_wstrDevPrefix, &m_wstrDevURI},   {&m_wstrMediPrefix, &m_wstrMediURI}, {&m_wstrPtzPrefix, &m_wstrPtzURI},
        {&m_wstrDioPrefix, &m_wstrDioURI},   {&m_wstrWssePrefix, &m_wstrWsseURI}, {&m_wstrWsePrefix, &m_wstrWseURI},
        {&m_wstrSchPrefix, &m_wstrSchURI},
    };
    for (const auto& pair : pairs)
    {
        if (pair[1]->empty())
            continue;
        record.AddParameter(pair[0]->empty() ? L"Default" : pair[0]->c_str(), *pair[1]);
    }
}

bool SSoapXMLContext::IsDiscoveryURI(const std::wstring& uri)
{
    return Contains(uri, L"/discovery");
}

// The closing slash keeps "/deviceIO/" out, which has its own test.
bool SSoapXMLContext::IsDeviceURI(const std::wstring& uri)
{
    return Contains(uri, L"/device/");
}

// The version stands before this part, so "/ver10/media/" and "/ver20/media/" both pass.
bool SSoapXMLContext::IsMediaURI(const std::wstring& uri)
{
    return Contains(uri, L"/media/");
}

bool SSoapXMLContext::IsPTZURI(const std::wstring& uri)
{
    return Contains(uri, L"/ptz/");
}

std::wstring SSoapXMLContext::AnswerURI(const std::wstring& uri)
{
    return IsDevIOURI(uri) ? std::wstring(DIO_URI) : uri;
}

bool SSoapXMLContext::IsDevIOURI(const std::wstring& uri)
{
    // The standard "/deviceIO/" and the lower-case spelling some clients send.
    const std::wstring part = L"/deviceio/";
    // Tries a match at each slash while a whole part still fits, which keeps uri[at + i] inside
    // the text. In "/ver10/deviceIO/wsdl" the slash at 0 fails on 'v', and the one at 6 matches
    // all 10 characters.
    for (size_t at = uri.find(L'/'); at != std::wstring::npos && at + part.size() <= uri.size();
         at = uri.find(L'/', at + 1))
    {
        size_t i = 0;
        while (i < part.size() && static_cast<wchar_t>(towlower(static_cast<wint_t>(uri[at + i]))) == part[i])
            ++i;
        if (i == part.size())
            return true;
    }
    return false;
}

// Parses an XML Schema dateTime into seconds since 1970 in UTC. seconds is written only on
// success.
bool SSoapXMLContext::ParseDateTime(const std::wstring& input, long long& seconds)
{
    // Surrounding blanks are allowed by the schema type.
    size_t first = input.find_first_not_of(L" \t\r\n");
    size_t last = input.find_last_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return false;
    std::wstring text = input.substr(first, last - first + 1);
    size_t p = 0;
    int year, month, day, hour, minute, second;
    // The fields have fixed widths, so "2024-5-1T..." is refused, as are signed years and years of
    // more than four digits.
    if (!ReadDigits(text, p, 4, year) || !Expect(text, p, L'-') || !ReadDigits(text, p, 2, month) ||
        !Expect(text, p, L'-') || !ReadDigits(text, p, 2, day) || !Expect(text, p, L'T') ||
        !ReadDigits(text, p, 2, hour) || !Expect(text, p, L':') || !ReadDigits(text, p, 2, minute) ||
        !Expect(text, p, L':') || !ReadDigits(text, p, 2, second))
        return false;
    // Hour 24 and second 60 pass, and the sum at the end carries them into the next day or minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
        return false;
    // The fraction is checked but dropped: "12:00:05.999" counts as 12:00:05. A dot without a
    // digit after it is refused.
    if (p < text.size() && text[p] == L'.')
    {
        p++;
        size_t digits = p;
        while (p < text.size() && text[p] >= L'0' && text[p] <= L'9')
            p++;
        if (p == digits)
            return false;
    }
    // A time without a zone is read as UTC.
    long long offset = 0;
    if (p < text.size())
    {
        if (text[p] == L'Z')
            p++;
        else if (text[p] == L'+' || text[p] == L'-')
        {
            int sign = text[p] == L'-' ? -1 : 1;
            p++;
            int offsetHours, offsetMinutes;
            if (!ReadDigits(text, p, 2, offsetHours) || !Expect(text, p, L':') ||
                !ReadDigits(text, p, 2, offsetMinutes) || offsetHours > 14 || offsetMinutes > 59)
                return false;
            offset = sign * (offsetHours * 3600LL + offsetMinutes * 60LL);
        }
        else
            return false;
    }
    // Anything left after the zone makes the whole text invalid.
    if (p != text.size())
        return false;
    // The offset is subtracted because local time runs ahead of UTC by it: 12:00:00+02:00 is 43200
    // - 7200 = 36000 seconds into the day, which is 10:00:00 UTC.
    seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
              hour * 3600LL + minute * 60LL + second - offset;
    return true;
}
