/*
 * Finds the organisation and country behind an IP address by asking WHOIS servers, and keeps one
 * entry for each address asked. LookupAddress answers empty, loopback and some private addresses
 * itself; for others it finds or creates an entry, whose own thread starts at the root server,
 * follows referrals and parses the last answer. Connection callbacks fill the answer buffer under
 * m_meAnswer and wake that thread through events, while m_weDone tells the map that the result may
 * be read. Settings are copied into an entry when it is created, so later changes do not reach it.
 * Both the map and the running thread hold a reference to the entry.
 */
#include "Network/AddressInformationMap.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Network/NetworkInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

// Passed as the wait of each mutex lock below. The code after a lock does not check that the lock
// was obtained, so a wait that can run out would not do here.
const unsigned long kWaitForever = 0xFFFFFFFFUL;

// One row of the country table; both pointers refer to string literals, so they stay valid for the
// whole run.
struct SCountryName
{
    const char* m_szCode;
    const char* m_szName;
};

// Codes are upper case and names are UTF-8, with non-ASCII bytes written as escapes. A literal
// must be split where a hex escape is followed by a letter that is also a hex digit, as in the CW
// row: without the split, the "a" of "ao" would be read as part of the escape. Names are not
// unique, since CG and CD share one, so a name cannot be turned back into a code.
const SCountryName s_cnCountries[] = {
    {"AF", "Afghanistan"}, {"AX", "\xC3\x85land Islands"}, {"AL", "Albania"}, {"DZ", "Algeria"},
    {"AS", "American Samoa"}, {"AD", "Andorra"}, {"AO", "Angola"}, {"AI", "Anguilla"}, {"AQ", "Antarctica"},
    {"AG", "Antigua and Barbuda"}, {"AR", "Argentina"}, {"AM", "Armenia"}, {"AW", "Aruba"}, {"AU", "Australia"},
    {"AT", "Austria"}, {"AZ", "Azerbaijan"}, {"BS", "Bahamas"}, {"BH", "Bahrain"}, {"BD", "Bangladesh"},
    {"BB", "Barbados"}, {"BY", "Belarus"}, {"BE", "Belgium"}, {"BZ", "Belize"}, {"BJ", "Benin"}, {"BM", "Bermuda"},
    {"BT", "Bhutan"}, {"BO", "Bolivia"}, {"BQ", "Bonaire, Sint Eustatius and Saba"},
    {"BA", "Bosnia and Herzegovina"}, {"BW", "Botswana"}, {"BV", "Bouvet Island"}, {"BR", "Brazil"},
    {"IO", "British Indian Ocean Territory"}, {"BN", "Brunei Darussalam"}, {"BG", "Bulgaria"},
    {"BF", "Burkina Faso"}, {"BI", "Burundi"}, {"KH", "Cambodia"}, {"CM", "Cameroon"}, {"CA", "Canada"},
    {"CV", "Cape Verde"}, {"KY", "Cayman Islands"}, {"CF", "Central African Republic"}, {"TD", "Chad"},
    {"CL", "Chile"}, {"CN", "China"}, {"CX", "Christmas Island"}, {"CC", "Cocos (Keeling) Islands"},
    {"CO", "Colombia"}, {"KM", "Comoros"}, {"CG", "Congo"}, {"CD", "Congo"}, {"CK", "Cook Islands"},
    {"CR", "Costa Rica"}, {"CI", "C\xC3\xB4te d'Ivoire"}, {"HR", "Croatia"}, {"CU", "Cuba"},
    {"CW", "Cura\xC3\xA7" "ao"}, {"CY", "Cyprus"}, {"CZ", "Czech Republic"}, {"DK", "Denmark"}, {"DJ", "Djibouti"},
    {"DM", "Dominica"}, {"DO", "Dominican Republic"}, {"EC", "Ecuador"}, {"EG", "Egypt"}, {"SV", "El Salvador"},
    {"GQ", "Equatorial Guinea"}, {"ER", "Eritrea"}, {"EE", "Estonia"}, {"ET", "Ethiopia"},
    {"FK", "Falkland Islands (Malvinas)"}, {"FO", "Faroe Islands"}, {"FJ", "Fiji"}, {"FI", "Finland"},
    {"FR", "France"}, {"GF", "French Guiana"}, {"PF", "French Polynesia"}, {"TF", "French Southern Territories"},
    {"GA", "Gabon"}, {"GM", "Gambia"}, {"GE", "Georgia"}, {"DE", "Germany"}, {"GH", "Ghana"}, {"GI", "Gibraltar"},
    {"GR", "Greece"}, {"GL", "Greenland"}, {"GD", "Grenada"}, {"GP", "Guadeloupe"}, {"GU", "Guam"},
    {"GT", "Guatemala"}, {"GG", "Guernsey"}, {"GN", "Guinea"}, {"GW", "Guinea-Bissau"}, {"GY", "Guyana"},
    {"HT", "Haiti"}, {"HM", "Heard Island and McDonald Islands"}, {"VA", "Holy See (Vatican City State)"},
    {"HN", "Honduras"}, {"HK", "Hong Kong"}, {"HU", "Hungary"}, {"IS", "Iceland"}, {"IN", "India"},
    {"ID", "Indonesia"}, {"IR", "Iran"}, {"IQ", "Iraq"}, {"IE", "Ireland"}, {"IM", "Isle of Man"}, {"IL", "Israel"},
    {"IT", "Italy"}, {"JM", "Jamaica"}, {"JP", "Japan"}, {"JE", "Jersey"}, {"JO", "Jordan"}, {"KZ", "Kazakhstan"},
    {"KE", "Kenya"}, {"KI", "Kiribati"}, {"KP", "North Korea"}, {"KR", "South Korea"}, {"KW", "Kuwait"},
    {"KG", "Kyrgyzstan"}, {"LA", "Lao"}, {"LV", "Latvia"}, {"LB", "Lebanon"}, {"LS", "Lesotho"}, {"LR", "Liberia"},
    {"LY", "Libya"}, {"LI", "Liechtenstein"}, {"LT", "Lithuania"}, {"LU", "Luxembourg"}, {"MO", "Macao"},
    {"MK", "Macedonia"}, {"MG", "Madagascar"}, {"MW", "Malawi"}, {"MY", "Malaysia"}, {"MV", "Maldives"},
    {"ML", "Mali"}, {"MT", "Malta"}, {"MH", "Marshall Islands"}, {"MQ", "Martinique"}, {"MR", "Mauritania"},
    {"MU", "Mauritius"}, {"YT", "Mayotte"}, {"MX", "Mexico"}, {"FM", "Micronesia"}, {"MD", "Moldova"},
    {"MC", "Monaco"}, {"MN", "Mongolia"}, {"ME", "Montenegro"}, {"MS", "Montserrat"}, {"MA", "Morocco"},
    {"MZ", "Mozambique"}, {"MM", "Myanmar"}, {"NA", "Namibia"}, {"NR", "Nauru"}, {"NP", "Nepal"},
    {"NL", "Netherlands"}, {"NC", "New Caledonia"}, {"NZ", "New Zealand"}, {"NI", "Nicaragua"}, {"NE", "Niger"},
    {"NG", "Nigeria"}, {"NU", "Niue"}, {"NF", "Norfolk Island"}, {"MP", "Northern Mariana Islands"},
    {"NO", "Norway"}, {"OM", "Oman"}, {"PK", "Pakistan"}, {"PW", "Palau"}, {"PS", "Palestine"}, {"PA", "Panama"},
    {"PG", "Papua New Guinea"}, {"PY", "Paraguay"}, {"PE", "Peru"}, {"PH", "Philippines"}, {"PN", "Pitcairn"},
    {"PL", "Poland"}, {"PT", "Portugal"}, {"PR", "Puerto Rico"}, {"QA", "Qatar"}, {"RE", "R\xC3\xA9union"},
    {"RO", "Romania"}, {"RU", "Russian Federation"}, {"RW", "Rwanda"}, {"BL", "Saint Barth\xC3\xA9lemy"},
    {"SH", "Saint Helena, Ascension and Tristan da Cunha"}, {"KN", "Saint Kitts and Nevis"},
    {"LC", "Saint Lucia"}, {"MF", "Saint Martin (French part)"}, {"PM", "Saint Pierre and Miquelon"},
    {"VC", "Saint Vincent and the Grenadines"}, {"WS", "Samoa"}, {"SM", "San Marino"},
    {"ST", "Sao Tome and Principe"}, {"SA", "Saudi Arabia"}, {"SN", "Senegal"}, {"RS", "Serbia"},
    {"SC", "Seychelles"}, {"SL", "Sierra Leone"}, {"SG", "Singapore"}, {"SX", "Sint Maarten (Dutch part)"},
    {"SK", "Slovakia"}, {"SI", "Slovenia"}, {"SB", "Solomon Islands"}, {"SO", "Somalia"}, {"ZA", "South Africa"},
    {"GS", "South Georgia and the South Sandwich Islands"}, {"SS", "South Sudan"}, {"ES", "Spain"},
    {"LK", "Sri Lanka"}, {"SD", "Sudan"}, {"SR", "Suriname"}, {"SJ", "Svalbard and Jan Mayen"},
    {"SZ", "Swaziland"}, {"SE", "Sweden"}, {"CH", "Switzerland"}, {"SY", "Syria"}, {"TW", "Taiwan"},
    {"TJ", "Tajikistan"}, {"TZ", "Tanzania"}, {"TH", "Thailand"}, {"TL", "Timor-Leste"}, {"TG", "Togo"},
    {"TK", "Tokelau"}, {"TO", "Tonga"}, {"TT", "Trinidad and Tobago"}, {"TN", "Tunisia"}, {"TR", "Turkey"},
    {"TM", "Turkmenistan"}, {"TC", "Turks and Caicos Islands"}, {"TV", "Tuvalu"}, {"UG", "Uganda"},
    {"UA", "Ukraine"}, {"AE", "United Arab Emirates"}, {"GB", "United Kingdom"}, {"US", "United States"},
    {"UM", "United States Minor Outlying Islands"}, {"UY", "Uruguay"}, {"UZ", "Uzbekistan"}, {"VU", "Vanuatu"},
    {"VE", "Venezuela"}, {"VN", "Viet Nam"}, {"VG", "Virgin Islands, British"}, {"VI", "Virgin Islands, U.S."},
    {"WF", "Wallis and Futuna"}, {"EH", "Western Sahara"}, {"YE", "Yemen"}, {"ZM", "Zambia"},
    {"ZW", "Zimbabwe"},
};

// Catches a row lost or added by an edit. It only counts, so a repeated or mistyped code would
// still compile.
static_assert(sizeof(s_cnCountries) / sizeof(s_cnCountries[0]) == 249, "one row per country code");

// Compares with a fixed set, so the result does not depend on the locale, and bytes above 127,
// negative where char is signed, can be passed.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Loopback, private (RFC 1918), link-local or unspecified; false for anything not dotted IPv4.
bool IsInternalAddress(const std::string& text)
{
    in_addr address;
    // inet_pton takes only the full four-part decimal form, so host names and IPv6 text end here
    // with false.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    // Host byte order puts the first part of the address in the top eight bits. For 172.20.x.x the
    // shifts give first 172 and second 20, which lies within 16 to 31 and so counts as private;
    // 172.32.x.x does not.
    unsigned long value = ntohl(address.s_addr);
    unsigned first = (value >> 24) & 0xFF;
    unsigned second = (value >> 16) & 0xFF;
    return first == 0 || first == 127 || first == 10 || (first == 172 && second >= 16 && second <= 31) ||
           (first == 192 && second == 168) || (first == 169 && second == 254);
}

// Covers names as well as numbers: "localhost" and names ending in ".localhost" in any letter
// case, then the internal IPv4 ranges. Other names are not resolved, so a name that leads to an
// internal address gives false.
bool IsInternalHost(const std::string& host)
{
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char c : host)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The suffix is 10 characters long, and the size must be greater than that, so a bare
    // ".localhost" with nothing before the dot does not match.
    if (lower == "localhost" || (lower.size() > 10 && lower.compare(lower.size() - 10, 10, ".localhost") == 0))
        return true;
    return IsInternalAddress(host);
}

} // namespace

// ---------------------------------------------------------------------------------------------

CAddressInformationEntry::CAddressInformationEntry()
    : m_eState(EAIES_UNDEFINED), m_pncpNetworkProvider(nullptr), m_pAnswerBuffer(nullptr), m_iReceived(0),
      m_sRootServer(CAddressInformationMap::DEFAULT_ROOT_SERVER),
      m_dwAnswerWaitMs(CAddressInformationMap::DEFAULT_ANSWER_WAIT_MS)
{
    // The event must be unsignalled before the thread starts, or LookupAddress would read the
    // state while it is still EAIES_UNDEFINED.
    m_weDone.Reset();
}

// Set the provider, query, root server and answer wait before calling this, since the thread reads
// them without a lock.
bool CAddressInformationEntry::Start()
{
    CFunctionSwitch fs("AIE::Start");
    // This reference belongs to the thread and is given back at the end of ThreadMain, so the
    // entry outlives its removal from the map while a query runs.
    AddRef();
    if (StartThread("lookup address", nullptr, nullptr))
        return true;
    // With no thread to finish the entry, it is finished here: the failed state is stored and the
    // event signalled, so a waiting LookupAddress returns at once. The thread's reference is then
    // given back.
    m_eState = EAIES_FAILED;
    m_weDone.Signal();
    Release();
    return false;
}

// Asks one server after another, each named by the answer before it, until an answer has no usable
// referral. The state begins as failed, so a missing buffer, a query without an answer, or a chain
// still referring onward after MAX_QUERIES all end as EAIES_FAILED.
int CAddressInformationEntry::ThreadMain(void*)
{
    CFunctionSwitch fs("AIE::ThreadMain");
    EAddressInfoEntryState state = EAIES_FAILED;
    char* buffer = new (std::nothrow) char[ANSWER_BUFFER_SIZE];
    if (buffer != nullptr)
    {
        std::string server = m_sRootServer;
        for (int query = 0; query < MAX_QUERIES; ++query)
        {
            int length = QueryWhoIs(server.c_str(), buffer);
            if (length <= 0)
                break;
            std::string referral;
            // The field names are tried in this order and the first one present decides. If its
            // value is then refused by AcceptReferral, the remaining names are not tried and this
            // answer is parsed as the final one.
            bool referred = FindTextFieldValue(buffer, length, "ReferralServer", referral) ||
                            FindTextFieldValue(buffer, length, "refer", referral) ||
                            FindTextFieldValue(buffer, length, "whois", referral);
            std::string next;
            if (referred && AcceptReferral(referral, m_sRootServer, next))
            {
                server = next;
                continue;
            }
            // No referral, or one that may not be followed: this answer is the final one.
            ParseFinalAnswer(buffer, length);
            // Only the organisation decides success; an answer that gives just a country counts as
            // failed.
            state = m_sOrganisation.empty() ? EAIES_FAILED : EAIES_FOUND;
            break;
        }
        delete[] buffer;
    }
    // The order matters: the state is stored before the event is signalled, because waiters read
    // it right after the event. The release comes last, as the entry may be gone once the thread's
    // reference is given up.
    m_eState = state;
    m_weDone.Signal();
    Release();
    return 0;
}

void CAddressInformationEntry::ParseFinalAnswer(const char* text, int length)
{
    std::string organisation;
    if (FindTextFieldValue(text, length, "OrgName", organisation) ||
        FindCompanyNameFromEmailPattern(text, length, organisation) ||
        FindTextFieldValue(text, length, "NetName", organisation) ||
        FindTextFieldValue(text, length, "netname", organisation))
        m_sOrganisation = organisation;
    std::string country;
    if (FindTextFieldValue(text, length, "country", country) || FindTextFieldValue(text, length, "Country", country))
        m_sCountry = country;
}

bool CAddressInformationEntry::AcceptReferral(const std::string& referral, const std::string& rootServer,
                                              std::string& server)
{
    std::string value = referral;
    if (value.size() > 8 && value.compare(0, 8, "whois://") == 0)
        value.erase(0, 8);
    // Any other scheme (such as rwhois://) is another protocol.
    if (value.find("://") != std::string::npos)
        return false;
    // The first colon counts, so an IPv6 address is refused too: what follows its first colon is
    // not "43".
    size_t colon = value.find(':');
    if (colon != std::string::npos)
    {
        if (value.compare(colon + 1, std::string::npos, "43") != 0)
            return false;
        value.erase(colon);
    }
    if (value.empty() || value.find_first_of(" \t/") != std::string::npos)
        return false;
    // An outside server may not direct the query to a host on the internal network. If the root
    // server is itself internal, such referrals are allowed.
    if (IsInternalHost(value) && !IsInternalHost(rootServer))
        return false;
    server = value;
    return true;
}

// Sends the query to one server and collects the answer in buffer, which must hold
// ANSWER_BUFFER_SIZE bytes. Returns the number of bytes received, without a terminating zero;
// ThreadMain treats zero and negative results alike as no answer.
int CAddressInformationEntry::QueryWhoIs(const char* server, char* buffer)
{
    CFunctionSwitch fs("AIE::QWI");
    // The events are shared by successive queries, so signals left from the previous server must
    // be cleared before a new connection is started.
    m_weConnected.Reset();
    m_weEnded.Reset();
    {
        CMutexProtection lock(m_meAnswer, kWaitForever);
        m_iReceived = 0;
        m_pAnswerBuffer = buffer;
    }
    if (m_pncpNetworkProvider == nullptr)
        return -1;

    IInternetConnection* connection = nullptr;
    INetworkInterfaces* interfaces = m_pncpNetworkProvider->GetNetworkInterfaces();
    if (interfaces != nullptr)
    {
        int count = interfaces->GetNumInterfaces();
        if (count <= 0)
            return 0;
        // One attempt is started for each interface that has a name and an address, all running
        // side by side, because the server may be reachable through only some of them.
        std::vector<IInternetConnection*> started;
        for (int i = 0; i < count; ++i)
        {
            const wchar_t* name = interfaces->GetName(i);
            const char* address = interfaces->GetAddress(i);
            if (name == nullptr || address == nullptr)
                continue;
            std::wstring nameCopy(name);
            std::string addressCopy(address);
            IInternetConnection* attempt = m_pncpNetworkProvider->CreateConnectionObject();
            if (attempt == nullptr)
                continue;
            attempt->AddRef();
            attempt->SetInterfaceName(nameCopy.c_str());
            attempt->SetLocalAddress(addressCopy.c_str());
            if (attempt->Connect(server, true, WHOIS_PORT, this))
                started.push_back(attempt);
            else
                attempt->Release();
        }
        if (started.empty())
            return 0;
        WaitForConnection(started);
        // The first open attempt in interface order is kept together with its reference; the
        // others, including those still connecting, are disconnected and released.
        for (IInternetConnection* attempt : started)
        {
            if (connection == nullptr && attempt->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN)
                connection = attempt;
            else
            {
                attempt->Disconnect();
                attempt->Release();
            }
        }
        if (connection == nullptr)
            return -1;
    }
    else
    {
        connection = m_pncpNetworkProvider->CreateConnectionObject();
        if (connection == nullptr)
            return -1;
        connection->AddRef();
        if (!connection->Connect(server, true, WHOIS_PORT, this))
        {
            connection->Release();
            return -1;
        }
        // WaitForConnection returns nothing, so the status has to be checked to tell a connection
        // from a failure or a timeout.
        WaitForConnection(std::vector<IInternetConnection*>(1, connection));
        if (connection->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN)
        {
            connection->Disconnect();
            connection->Release();
            return -1;
        }
    }

    // WHOIS expects a single query line ended by CR LF.
    std::string line = m_sQuery + "\r\n";
    connection->Send(line.data(), static_cast<int>(line.size()), nullptr);
    // The server closes after its answer; a full buffer or a server that keeps silent past
    // the limit ends the answer too.
    m_weEnded.Wait(m_dwAnswerWaitMs);
    connection->Disconnect();
    connection->Release();
    // Read copies while holding this lock, so once the pointer is cleared a late callback cannot
    // write into a buffer that ThreadMain reuses or frees. After a timeout, the part received so
    // far is still returned.
    CMutexProtection lock(m_meAnswer, kWaitForever);
    m_pAnswerBuffer = nullptr;
    return m_iReceived;
}

// Waits in short steps because a failed attempt does not signal m_weConnected; it shows only in
// the connection's status, which is checked after each step.
void CAddressInformationEntry::WaitForConnection(const std::vector<IInternetConnection*>& attempts)
{
    // Until one connects, all have failed, or the limit has passed.
    for (int waited = 0; waited < CONNECT_WAIT_MS; waited += CONNECT_POLL_MS)
    {
        if (m_weConnected.Wait(CONNECT_POLL_MS))
            return;
        bool anyAlive = false;
        for (IInternetConnection* attempt : attempts)
            if (attempt->GetConnectionStatus() != IConnection::CS_CONNECTION_CLOSED)
                anyAlive = true;
        // Every attempt is closed, so waiting out the rest of CONNECT_WAIT_MS would gain nothing.
        if (!anyAlive)
            return;
    }
}

// Called by the connections that QueryWhoIs started with this entry as their handler. It only
// signals events or stores data, leaving decisions to the query thread.
void CAddressInformationEntry::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                        IInternetConnection* connection, EConversationExtent event,
                                                        INetworkConnectionsProvider*)
{
    switch (event)
    {
    case CE_START:
        m_weConnected.Signal();
        break;
    case CE_READ:
        Read(connection);
        break;
    case CE_END:
        m_weEnded.Signal();
        break;
    default:
        break;
    }
}

// Appends what has arrived to the answer buffer. An answer may come in several pieces, so
// m_iReceived is both the count so far and the offset of the next piece.
void CAddressInformationEntry::Read(IInternetConnection* connection)
{
    if (connection == nullptr)
        return;
    CMutexProtection lock(m_meAnswer, kWaitForever);
    if (m_pAnswerBuffer == nullptr || m_iReceived >= ANSWER_BUFFER_SIZE)
    {
        // Nobody takes more: end the answer so that the connection is closed.
        m_weEnded.Signal();
        return;
    }
    int available = connection->GetAvailableReadQueueLength();
    if (available <= 0)
        return;
    // With 100 bytes of room and 300 waiting, 100 are taken, the buffer is full and the wait for
    // the end is over; the rest of the answer is dropped.
    int room = ANSWER_BUFFER_SIZE - m_iReceived;
    int received = connection->Receive(m_pAnswerBuffer + m_iReceived, available < room ? available : room);
    if (received > 0)
        m_iReceived += received;
    if (m_iReceived >= ANSWER_BUFFER_SIZE)
        m_weEnded.Signal();
}

// Returns the first line that starts with the field name directly followed by a colon, trimmed of
// blanks: "OrgName:   Example Ltd" gives "Example Ltd". Case counts, an indented line does not
// match, and "country" does not match "country-code:". A field with nothing after its colon
// returns true with an empty value.
bool CAddressInformationEntry::FindTextFieldValue(const char* text, int length, const std::string& field,
                                                  std::string& value)
{
    if (text == nullptr || length <= 0 || field.empty())
        return false;
    size_t size = static_cast<size_t>(length);
    size_t fieldLength = field.size();
    for (size_t start = 0; start < size;)
    {
        // The length test comes first because the text has no terminating zero; it keeps both the
        // comparison and the colon within size.
        if (start + fieldLength < size && memcmp(text + start, field.data(), fieldLength) == 0 &&
            text[start + fieldLength] == ':')
        {
            size_t begin = start + fieldLength + 1;
            size_t end = begin;
            while (end < size && text[end] != '\r' && text[end] != '\n')
                ++end;
            while (begin < end && IsBlank(text[begin]))
                ++begin;
            while (end > begin && IsBlank(text[end - 1]))
                --end;
            value.assign(text + begin, end - begin);
            return true;
        }
        const void* newline = memchr(text + start, '\n', size - start);
        if (newline == nullptr)
            break;
        start = static_cast<size_t>(static_cast<const char*>(newline) - text) + 1;
    }
    return false;
}

bool CAddressInformationEntry::FindCompanyNameFromEmailPattern(const char* text, int length, std::string& value)
{
    if (text == nullptr || length <= 0)
        return false;
    int position = 0;
    while (position < length)
    {
        const void* at = memchr(text + position, '@', static_cast<size_t>(length - position));
        if (at == nullptr)
            return false;
        int begin = static_cast<int>(static_cast<const char*>(at) - text) + 1;
        int end = begin;
        while (end < length && strchr("@.\r\n '\"", text[end]) == nullptr && text[end] != '\0')
            ++end;
        if (end < length && text[end] == '.' && end > begin)
        {
            value.assign(text + begin, static_cast<size_t>(end - begin));
            return true;
        }
        position = end;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

const char* const CAddressInformationMap::DEFAULT_ROOT_SERVER = "whois.iana.org";

CAddressInformationMap::CAddressInformationMap()
    : m_pncpNetworkProvider(nullptr), m_sRootServer(DEFAULT_ROOT_SERVER), m_dwAnswerWaitMs(DEFAULT_ANSWER_WAIT_MS)
{
}

// Gives up the map's references but does not wait for running threads; their entries live on until
// those threads release them.
CAddressInformationMap::~CAddressInformationMap()
{
    Clear();
}

// The pointer is kept without taking a reference and is copied into new entries, so the provider
// must outlive the lookups that use it.
void CAddressInformationMap::SetNetworkProvider(INetworkConnectionsProvider* provider)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    m_pncpNetworkProvider = provider;
}

// Applies to addresses not yet in the map; existing entries keep the server they were created
// with.
void CAddressInformationMap::SetRootServer(const std::string& server)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    m_sRootServer = server;
}

void CAddressInformationMap::SetAnswerWaitTime(DWORD milliseconds)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    m_dwAnswerWaitMs = milliseconds;
}

// An exact, case-sensitive search, so callers must pass upper case. Returns null for an unknown
// code; a name found is static and must not be freed.
const char* CAddressInformationMap::FindCountryName(const std::string& code)
{
    for (const SCountryName& row : s_cnCountries)
        if (code == row.m_szCode)
            return row.m_szName;
    return nullptr;
}

// Waits up to waitMs for a result. EAIES_UNDEFINED means the query is still running, and a later
// call for the same address picks up its entry. The outputs are written only with EAIES_FOUND, and
// country is left as it was if the answer had none.
EAddressInfoEntryState CAddressInformationMap::LookupAddress(const std::string& address, DWORD waitMs,
                                                             std::string& organisation, std::string& country)
{
    CFunctionSwitch fs("AIM::LookupAddress");
    // Held through the wait as well, which keeps EraseAddress and Clear from releasing the entry
    // while it is being read here.
    CMutexProtection lock(m_meExclusion, kWaitForever);
    if (address.empty())
    {
        organisation = "None";
        country = "None";
        return EAIES_FOUND;
    }
    if (address == "127.0.0.1")
    {
        organisation = "Local Host";
        country = "Local";
        return EAIES_FOUND;
    }
    if ((address.size() > 3 && address.compare(0, 3, "10.") == 0) ||
        (address.size() >= 9 && address.compare(0, 8, "192.168.") == 0))
    {
        organisation = "Local";
        country = "Local";
        return EAIES_FOUND;
    }
    CAddressInformationEntry* entry = nullptr;
    iterator found = find(address);
    if (found != end())
        entry = found->second;
    else
    {
        entry = new (std::nothrow) AutoDeleteThreadObjectImpl<CAddressInformationEntry>();
        if (entry == nullptr)
            return EAIES_FAILED;
        // This is the map's own reference, given back by EraseAddress or Clear. Failed entries
        // stay in the map too, so an address is not queried again until it is erased.
        entry->AddRef();
        insert(value_type(address, entry));
        entry->m_pncpNetworkProvider = m_pncpNetworkProvider;
        entry->m_sQuery = address;
        entry->m_sRootServer = m_sRootServer;
        entry->m_dwAnswerWaitMs = m_dwAnswerWaitMs;
        // The result can be ignored: a failed start has already stored EAIES_FAILED and signalled
        // the event waited for below.
        entry->Start();
    }
    // The state is read only once the done event says the thread has stored it.
    if (!entry->m_weDone.Wait(waitMs))
        return EAIES_UNDEFINED;
    if (entry->m_eState != EAIES_FOUND)
        return entry->m_eState;
    organisation = entry->m_sOrganisation;
    if (!entry->m_sCountry.empty())
    {
        // Servers write the code in either case: "us" becomes "US" and gives "United States". Text
        // that is not in the table is returned as the server wrote it.
        std::string upper;
        for (char c : entry->m_sCountry)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const char* name = FindCountryName(upper);
        country = name != nullptr ? name : entry->m_sCountry;
    }
    return EAIES_FOUND;
}

// Lets the next LookupAddress for this address start a new query. Returns false if the address has
// no entry.
bool CAddressInformationMap::EraseAddress(const std::string& address)
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    iterator found = find(address);
    if (found == end())
        return false;
    // The pointer is taken out first because erase invalidates the iterator.
    CAddressInformationEntry* entry = found->second;
    erase(found);
    entry->Release();
    return true;
}

void CAddressInformationMap::Clear()
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    // The map holds plain pointers, so clear alone would drop them without giving back the
    // references.
    for (auto& item : *this)
        item.second->Release();
    clear();
}
