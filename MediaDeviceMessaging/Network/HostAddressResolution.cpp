/*
 * Resolve tries the cheap sources first and returns true when one of them knows the address;
 * otherwise StartQuery builds one datagram and SendQuery sends it to the chosen servers or
 * broadcast addresses through a single receiver. ProcessPacket later gets the datagrams of that
 * receiver, lets ExamineAnswer judge them and, on the first usable address, stores it, closes the
 * receiver and calls the handler. Both sides share the query identifier, the kind of query, the
 * list of asked servers and the state, all under one lock. Receivers are closed and handlers
 * called only after that lock is released. The free functions at the top read and write the DNS
 * and NetBIOS wire formats.
 */
#include "Network/HostAddressResolution.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Network/NetworkInterfaces.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long INFINITE_LOCK_WAIT = 0xFFFFFFFFUL;
const int DNS_HEADER_SIZE = 12;
const int MIN_ANSWER_SIZE = 26;
const int MAX_NAME_TEXT = 255;
const int MAX_LABEL = 63;
const int RECORD_FIXED_SIZE = 10;
const unsigned short TYPE_A = 0x0001;
const unsigned short TYPE_NB = 0x0020;
const unsigned short CLASS_IN = 0x0001;

// Builds the value byte by byte, so the pointer needs no alignment and the host's byte order does
// not matter: 0x01 0x2C reads as 300. The caller checks that two bytes are there.
unsigned short ReadBE16(const unsigned char* p)
{
    return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

void WriteBE16(unsigned char* p, unsigned int value)
{
    p[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
    p[1] = static_cast<unsigned char>(value & 0xFF);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool IsDigitOrDot(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// Folds ASCII letters only, so the result does not depend on the locale.
char FoldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Host names are compared without regard to case, because a server may echo the question in a
// different case than it was asked.
bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

// The name as it goes into a DNS question: one trailing dot (the root) is dropped.
std::string QuestionName(const std::string& name)
{
    if (!name.empty() && name.back() == '.')
        return name.substr(0, name.size() - 1);
    return name;
}

// inet_pton takes only the full four-part decimal form, so a short form such as "127.1" is not an
// address here and goes on as a name. Null text gives false, which lets callers pass a sender
// address unchecked.
bool ParseDottedAddress(const char* text, in_addr& address)
{
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

std::string AddressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

// Reads a DNS name at the cursor into text, following compression pointers; the cursor ends
// behind the name (behind the first pointer when there is one). False when the name runs past
// the datagram, grows beyond 255 characters or its pointers loop.
bool ParseDNSName(const unsigned char* data, int length, int& cursor, std::string& text)
{
    // One flag for each byte of the datagram, set where a pointer has been followed. A pointer can
    // be followed only once, which bounds the walk even when pointers form a circle. The length
    // must not be negative.
    std::vector<bool> visited(static_cast<size_t>(length), false);
    int position = cursor;
    // Stays -1 until the first pointer is met; afterwards it holds the place where the caller's
    // reading continues.
    int end = -1;
    for (;;)
    {
        // Leading zero bytes, at the start and behind every pointer.
        while (position < length && data[position] == 0)
            ++position;
        if (position >= length)
            return false;
        for (;;)
        {
            if (position >= length)
                return false;
            unsigned int lengthByte = data[position];
            if (lengthByte == 0)
            {
                // Without a pointer the name ends behind its zero byte. With one, the bytes read
                // last lie elsewhere in the datagram, so the position saved at the first pointer
                // counts.
                ++position;
                cursor = end >= 0 ? end : position;
                return true;
            }
            if (lengthByte >= 192)
            {
                if (position + 1 >= length)
                    return false;
                // The lower 14 bits of the two bytes are an offset from the start of the datagram:
                // 0xC0 0x0C gives 12, the first byte behind the header.
                int target = static_cast<int>(((lengthByte & 0x3F) << 8) | data[position + 1]);
                if (target >= length || visited[static_cast<size_t>(position)])
                    return false;
                visited[static_cast<size_t>(position)] = true;
                // Only the first pointer sets the end, since later ones are met at places the
                // record does not occupy. A pointer takes two bytes and ends the name.
                if (end < 0)
                    end = position + 2;
                position = target;
                // Leaves only the inner loop; the outer one goes on reading at the target and
                // keeps the text gathered so far.
                break;
            }
            // A label may reach exactly to the end of the datagram here; the missing zero byte is
            // then caught at the top of the loop.
            if (position + 1 + static_cast<int>(lengthByte) > length)
                return false;
            // Every label but the first also costs a dot. The check comes before the append, so
            // the text does not grow past 255 characters.
            size_t grown = text.size() + lengthByte + (text.empty() ? 0 : 1);
            if (grown > static_cast<size_t>(MAX_NAME_TEXT))
                return false;
            if (!text.empty())
                text += '.';
            text.append(reinterpret_cast<const char*>(data + position + 1), lengthByte);
            position += 1 + static_cast<int>(lengthByte);
        }
    }
}

void LogRefusedAnswer(const char* senderAddress, int senderPort, const char* reason)
{
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Name resolution answer from %s:%d refused: %s",
                    senderAddress != nullptr ? senderAddress : "unknown", senderPort, reason);
}

} // namespace

namespace mu
{

void make_nmb_name(nmb_name* record, const char* name, int type)
{
    memset(record, 0, sizeof(*record));
    int i = 0;
    // Stops at 15 characters so that the terminator still fits into the 16-byte field. A null name
    // gives an empty one.
    for (; name != nullptr && name[i] != '\0' && i < 15; ++i)
    {
        char c = name[i];
        record->name[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    record->name[i] = '\0';
    record->name_type = static_cast<unsigned int>(type);
}

void put_name(char* destination, const char* name, int pad, unsigned int type)
{
    // At most 15 bytes are looked at, so a longer name is cut and the type keeps its fixed place
    // in byte 15.
    size_t length = name != nullptr ? strnlen(name, 15) : 0;
    memcpy(destination, name, length);
    memset(destination + length, pad, 15 - length);
    destination[15] = static_cast<char>(type & 0xFF);
}

// The offset is moved to the target while the occupied count stays with the original place, where
// a pointer takes two bytes however long the chain is. The flag tells the caller to stop counting.
bool handle_name_ptrs(const unsigned char* buffer, int* offset, int length, bool* gotPointer, int* occupied)
{
    int loops = 0;
    while (*offset < length && (buffer[*offset] & 0xC0) == 0xC0)
    {
        if (!*gotPointer)
            *occupied += 2;
        *gotPointer = true;
        if (*offset + 1 >= length)
            return false;
        *offset = ((buffer[*offset] & 0x3F) << 8) | buffer[*offset + 1];
        // The test passes for the first ten pointers and fails at the eleventh, which ends
        // circular chains. A target in the last byte is refused too, because a name needs at least
        // a length byte and one more.
        if (loops++ == 10 || *offset >= length - 1)
            return false;
    }
    return true;
}

int parse_nmb_name(const unsigned char* buffer, int offset, int length, nmb_name* record)
{
    memset(record, 0, sizeof(*record));
    int occupied = 0;
    bool gotPointer = false;
    if (offset < 0 || offset >= length)
        return 0;
    if (!handle_name_ptrs(buffer, &offset, length, &gotPointer, &occupied))
        return 0;
    // The offset is inside the buffer here, whether or not a pointer was followed.
    int labelLength = buffer[offset];
    // The first label holds the encoded name: letter pairs, with room for the byte behind it.
    if (labelLength == 0 || labelLength >= 64 || (labelLength & 1) != 0 || labelLength > 32 ||
        offset + labelLength + 2 > length)
        return 0;
    // Counts the length byte, the label and the closing zero byte: 34 for the usual label of 32
    // letters. Behind a pointer nothing is added, as the two bytes of the pointer are all the name
    // occupies.
    if (!gotPointer)
        occupied += labelLength + 2;
    ++offset;
    int count = 0;
    for (int i = 0; i < labelLength; i += 2)
    {
        // Each byte was split into two letters from 'A' to 'P', one for each half: "EI" gives 4
        // and 8, so 0x48, which is 'H'. Other letters make the name unreadable.
        int high = buffer[offset + i] - 'A';
        int low = buffer[offset + i + 1] - 'A';
        if (high < 0 || high > 15 || low < 0 || low > 15)
            return 0;
        record->name[count++] = static_cast<char>((high << 4) | low);
    }
    offset += labelLength;
    // A full name has 16 bytes, the last being the type. It is moved out to make room for the
    // terminator, and then the padding blanks are cut from the end. The unsigned cast keeps types
    // above 127 from turning into huge values.
    if (count == 16)
    {
        record->name_type = static_cast<unsigned char>(record->name[15]);
        record->name[15] = '\0';
        for (int i = 14; i >= 0 && record->name[i] == ' '; --i)
            record->name[i] = '\0';
    }
    else
    {
        record->name[count] = '\0';
    }
    // The scope: further labels, dot-separated.
    int scopeLength = 0;
    int loops = 0;
    // This byte can be read because the check on the first label asked for one byte behind it.
    // Zero means there is no scope.
    labelLength = buffer[offset];
    while (labelLength > 0 && loops++ < 10)
    {
        // The 2 leaves room for a dot and the terminator in the 64-byte field. A compression
        // pointer, whose first byte is at least 192, fails this check as well.
        if (scopeLength + labelLength + 2 > static_cast<int>(sizeof(record->scope)))
            return 0;
        // Covers the label and the length byte behind it, which is read at the end of this pass.
        if (offset + labelLength + 2 > length)
            return 0;
        // Adds only the length byte and the label, because the closing zero byte was counted with
        // the first label. A scope of "ab" turns 34 into 37.
        if (!gotPointer)
            occupied += labelLength + 1;
        if (scopeLength != 0)
            record->scope[scopeLength++] = '.';
        memcpy(record->scope + scopeLength, buffer + offset + 1, static_cast<size_t>(labelLength));
        scopeLength += labelLength;
        offset += labelLength + 1;
        labelLength = buffer[offset];
    }
    record->scope[scopeLength] = '\0';
    return occupied;
}

} // namespace mu

// Null strings become empty ones, which mean "any" when the socket is opened and the interfaces
// are filtered. The provider is kept as a plain pointer without a reference, so it must outlive
// the resolver.
CHostAddressResolution::CHostAddressResolution(INetworkConnectionsProvider* provider, const char* localAddress,
                                               const wchar_t* interfaceName)
    : m_sLocalAddress(localAddress != nullptr ? localAddress : ""),
      m_wsInterfaceName(interfaceName != nullptr ? interfaceName : L""),
      m_wsHostsFilePath(L"/etc/hosts"),
      m_pncpProvider(provider),
      m_pprReceiver(nullptr),
      m_parhHandler(nullptr),
      m_iQueryLength(0),
      m_iServiceType(0),
      m_iState(HARS_NOTHING_ASKED),
      m_iDNSPort(DNS_PORT),
      m_usQueryID(0),
      m_bNetBIOSQuery(false)
{
    m_iaAnswerAddress.s_addr = 0;
    memset(m_abQueryBuffer, 0, sizeof(m_abQueryBuffer));
}

CHostAddressResolution::~CHostAddressResolution()
{
    Disconnect();
}

void CHostAddressResolution::SetServiceType(int type)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    m_iServiceType = type;
}

bool CHostAddressResolution::GetHostsFilePath(std::wstring& path)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    path = m_wsHostsFilePath;
    return true;
}

// The path is used at the next lookup in the hosts file. An answer already kept for the last asked
// name still comes first.
void CHostAddressResolution::SetHostsFilePath(const wchar_t* path)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    m_wsHostsFilePath = path != nullptr ? path : L"";
}

// ExamineAnswer compares the sender's port with this value too, so after a change during a pending
// query, answers from the old port are refused.
void CHostAddressResolution::SetDNSServerPort(int port)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    m_iDNSPort = port;
}

void CHostAddressResolution::SetClockSource(CPreciseTimer::PFN_RawClock clock)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    m_ptQueryTimer.SetClockSource(clock);
}

// Returns a copy made under the lock, as ProcessPacket may replace the text from another thread.
std::string CHostAddressResolution::GetAnswerText()
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    return m_sAnswerText;
}

int CHostAddressResolution::GetState()
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    return m_iState;
}

// Clearing the pointer under the lock makes ProcessPacket ignore datagrams still under way, and
// lets only one caller get the receiver to release. The receiver itself is closed without the
// lock, so an input thread waiting for the lock in ProcessPacket cannot block the closing.
void CHostAddressResolution::Disconnect()
{
    IPacketsReceiver* receiver = nullptr;
    {
        CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
        receiver = m_pprReceiver;
        m_pprReceiver = nullptr;
    }
    if (receiver != nullptr)
    {
        receiver->Disconnect();
        receiver->Release();
    }
}

bool CHostAddressResolution::Resolve(const char* host, int /*port*/, in_addr* out,
                                     IAddressResolutionHandler* handler)
{
    CFunctionSwitch fs("HAR::Resolve");
    if (host == nullptr || *host == '\0')
        return false;
    in_addr dotted;
    // A dotted address needs no lock and leaves the state alone: the handler passed in is neither
    // kept nor called, and a pending query goes on.
    if (ParseDottedAddress(host, dotted))
    {
        if (out != nullptr)
            *out = dotted;
        return true;
    }

    IPacketsReceiver* closed = nullptr;
    bool known = false;
    {
        CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
        // There is one waiting handler; a new call replaces the previous one, even when no new
        // query is sent. The pointer is not counted, so the handler must stay valid while an
        // answer can still come.
        m_parhHandler = handler;
        bool sameName = m_sLastAskedName == host;
        // The answer for the last asked name is reused without an age limit, until a query for
        // another name starts. Names are compared exactly, so a different case counts as a new
        // name.
        if (sameName && m_iState == HARS_RESOLVED)
        {
            if (out != nullptr)
                *out = m_iaAnswerAddress;
            m_sAnswerText = AddressText(m_iaAnswerAddress);
            known = true;
        }
        else if (sameName && !m_ptQueryTimer.HasTimePassed(QUERY_REPEAT_TIME))
        {
            // Within three seconds of the last attempt the same name is not asked again. This also
            // holds when the attempt failed, since StartQuery starts the timer before it sends
            // anything.
            return false;
        }
        else
        {
            // A hosts-file answer leaves the answer kept for the last asked name alone.
            std::string entry;
            in_addr fromFile;
            // An entry that is not a dotted IPv4 address counts as not found, and a query is sent
            // instead.
            if (FindInHostsFile(host, entry) && ParseDottedAddress(entry.c_str(), fromFile))
            {
                if (out != nullptr)
                    *out = fromFile;
                m_sAnswerText = entry;
                known = true;
            }
            else
            {
                // The result code is not needed here: whether the query is pending or failed, the
                // caller gets false and can ask GetState.
                StartQuery(host, closed);
            }
        }
        // Answered now: nobody waits for a later answer.
        if (known)
            m_parhHandler = nullptr;
    }
    // The receiver of the previous query is closed outside the lock for the same reason as in
    // Disconnect.
    if (closed != nullptr)
    {
        closed->Disconnect();
        closed->Release();
    }
    return known;
}

bool CHostAddressResolution::FindInHostsFile(const char* name, std::string& answer)
{
    CMemBlockPtr block;
    int size = CFileAccess::ToBuffer(m_wsHostsFilePath.c_str(), block);
    // A file that cannot be read and an empty one both mean that the name is not listed.
    if (size <= 0 || block.GetData() == nullptr)
        return false;
    const char* text = reinterpret_cast<const char*>(block.GetData());
    size_t wantedLength = strlen(name);
    int position = 0;
    while (position < size)
    {
        // One line: [position, lineEnd); a comment ends it early.
        int lineEnd = position;
        while (lineEnd < size && !IsLineEnd(text[lineEnd]))
            ++lineEnd;
        int end = position;
        while (end < lineEnd && text[end] != '#')
            ++end;
        bool comment = end < lineEnd;

        int cursor = position;
        while (cursor < end && !IsDigitOrDot(text[cursor]))
            ++cursor;
        if (cursor < end)
        {
            int addressStart = cursor;
            while (cursor < end && !IsBlank(text[cursor]))
                ++cursor;
            std::string address(text + addressStart, static_cast<size_t>(cursor - addressStart));
            while (cursor < end)
            {
                while (cursor < end && (IsBlank(text[cursor]) || IsDigitOrDot(text[cursor])))
                    ++cursor;
                if (cursor >= end)
                    break;
                int nameStart = cursor;
                while (cursor < end && !IsBlank(text[cursor]))
                    ++cursor;
                // A name cut by the comment sign is dropped.
                if (cursor == end && comment)
                    break;
                size_t nameLength = static_cast<size_t>(cursor - nameStart);
                if (nameLength == wantedLength && memcmp(text + nameStart, name, nameLength) == 0)
                {
                    answer = address;
                    return true;
                }
            }
        }
        // Steps over one line-end character. A CR LF pair thus yields an extra empty line, which
        // holds no address and is passed over.
        position = lineEnd + 1;
    }
    return false;
}

// Must run under the lock. The steps depend on their order: the name and identifier must be set
// before the query is built, and the receiver cleared before SendQuery, which opens a new one only
// when there is none. The caller has to disconnect and release the receiver handed out in closed.
int CHostAddressResolution::StartQuery(const char* name, IPacketsReceiver*& closed)
{
    m_sLastAskedName = name;
    m_ptQueryTimer.StartTimer();
    // The state of the previous name must not stand for this one.
    m_iState = HARS_NOTHING_ASKED;
    // Every query gets a fresh socket (a new port chosen at random by the system) and a new
    // secret identifier; answers to earlier queries can no longer reach this resolver.
    closed = m_pprReceiver;
    m_pprReceiver = nullptr;
    m_vQueriedServers.clear();
    m_usQueryID = static_cast<unsigned short>(mu::GetSecureRandomNumber() & 0xFFFF);
    // Any dot selects DNS, even a trailing one: "host" is broadcast by NetBIOS, while "host." goes
    // to the name servers as the question "host".
    m_bNetBIOSQuery = strchr(name, '.') == nullptr;
    return m_bNetBIOSQuery ? SendNetBIOSQuery() : SendDNSQuery();
}

// Asks all servers at once through the same receiver, and the first usable answer wins. The result
// and the state are those of the last server tried; an answer from an earlier one is still
// accepted, since ProcessPacket only asks that the state is not yet resolved.
int CHostAddressResolution::SendDNSQuery()
{
    if (m_pncpProvider == nullptr)
        return HARS_NO_PROVIDER;
    CStringsVector servers;
    m_pncpProvider->GetDNSAddresses(m_wsInterfaceName.empty() ? nullptr : m_wsInterfaceName.c_str(),
                                    m_sLocalAddress.empty() ? nullptr : m_sLocalAddress.c_str(), servers);
    if (servers.empty())
        return HARS_NO_NAME_SERVER;
    if (!BuildDNSQuery(m_sLastAskedName.c_str()))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Host name \"%s\" cannot be asked: too long",
                        m_sLastAskedName.c_str());
        m_iState = HARS_QUERY_NOT_SENT;
        return HARS_QUERY_NOT_SENT;
    }
    int result = HARS_NO_NAME_SERVER;
    for (const std::string& server : servers)
    {
        result = SendQuery(server.c_str(), m_iDNSPort);
        in_addr address;
        // Only servers that were really sent the query may answer it. The address is added after
        // sending, but the lock is still held, so ProcessPacket cannot look at the list before it
        // is complete.
        if (result == HARS_QUERY_PENDING && ParseDottedAddress(server.c_str(), address))
            m_vQueriedServers.push_back(address.s_addr);
    }
    return result;
}

int CHostAddressResolution::SendNetBIOSQuery()
{
    if (m_pncpProvider == nullptr)
        return HARS_NO_PROVIDER;
    BuildNetBIOSQuery(m_sLastAskedName.c_str());
    CStringsVector targets;
    INetworkInterfaces* interfaces = m_pncpProvider->GetNetworkInterfaces();
    int count = interfaces != nullptr ? interfaces->GetNumInterfaces() : 0;
    for (int i = 0; i < count; ++i)
    {
        const wchar_t* name = interfaces->GetName(i);
        const char* address = interfaces->GetAddress(i);
        const char* broadcast = interfaces->GetBroadAddr(i);
        // An interface without a broadcast address cannot be asked this way.
        if (name == nullptr || address == nullptr || broadcast == nullptr || *broadcast == '\0')
            continue;
        // An empty interface name or local address matches every interface.
        if (!m_wsInterfaceName.empty() && m_wsInterfaceName != name)
            continue;
        if (!m_sLocalAddress.empty() && m_sLocalAddress != address)
            continue;
        targets.push_back(broadcast);
    }
    // The general broadcast address is added in any case, so there is a target even when no
    // interface matched.
    targets.push_back("255.255.255.255");
    int result = HARS_QUERY_PENDING;
    for (const std::string& target : targets)
        result = SendQuery(target.c_str(), NETBIOS_PORT);
    return result;
}

int CHostAddressResolution::SendQuery(const char* server, int port)
{
    CFunctionSwitch fs("HAR::SQ");
    in_addr address;
    // NetBIOS targets skip the check, as they come from the interface list or are the fixed
    // broadcast address.
    if (port != NETBIOS_PORT && !ParseDottedAddress(server, address))
        return HARS_SERVER_NOT_DOTTED;
    if (m_pncpProvider == nullptr)
        return HARS_NO_PROVIDER;
    // The first target of a query opens the receiver and the others share it, so all answers
    // arrive at one port. The reference taken here is given back by whoever clears the pointer:
    // Disconnect, Resolve or ProcessPacket.
    if (m_pprReceiver == nullptr)
    {
        int localPort = 0;
        m_pprReceiver = m_pncpProvider->AcceptPackets(
            m_wsInterfaceName.empty() ? nullptr : m_wsInterfaceName.c_str(),
            m_sLocalAddress.empty() ? nullptr : m_sLocalAddress.c_str(), &localPort, false, this);
        if (m_pprReceiver == nullptr)
            return HARS_NO_RECEIVER;
        m_pprReceiver->AddRef();
    }
    IPacketsSender* sender = m_pprReceiver->CreatePacketsSender();
    if (sender == nullptr)
        return HARS_NO_SENDER;
    sender->AddRef();
    sender->SetTarget(server, false, port == NETBIOS_PORT, port);
    m_iState = HARS_QUERY_PENDING;
    int sent = sender->Send(m_abQueryBuffer, m_iQueryLength, nullptr, nullptr);
    sender->Release();
    // A negative result and a partly sent datagram are both failures, since a cut query is of no
    // use to the server.
    if (sent < m_iQueryLength)
    {
        m_iState = HARS_QUERY_NOT_SENT;
        return HARS_QUERY_NOT_SENT;
    }
    return HARS_QUERY_PENDING;
}

// Writes each label behind its length byte. For "ab.cd" that is 2 a b 2 c d 0 in bytes 12 to 18,
// followed by type and class, which makes a query of 23 bytes. False leaves the query length as it
// was, so the buffer must not be sent then.
bool CHostAddressResolution::BuildDNSQuery(const char* name)
{
    std::string question = QuestionName(name);
    unsigned char* p = m_abQueryBuffer;
    memset(p, 0, sizeof(m_abQueryBuffer));
    WriteBE16(p, m_usQueryID);
    // The flags ask for recursion, so the server looks the name up itself; the next field says
    // that there is one question.
    WriteBE16(p + 2, 0x0100);
    WriteBE16(p + 4, 1);
    int position = DNS_HEADER_SIZE;
    // Labels of 1 to 63 characters, the whole name at most 255 bytes in its wire form.
    const int nameLimit = DNS_HEADER_SIZE + MAX_NAME_TEXT;
    size_t start = 0;
    // The comparison includes the end position, so a name that still ends in a dot gives an empty
    // last label and is refused, like "a..b".
    while (start <= question.size())
    {
        size_t dot = question.find('.', start);
        if (dot == std::string::npos)
            dot = question.size();
        size_t labelLength = dot - start;
        if (labelLength == 0 || labelLength > static_cast<size_t>(MAX_LABEL))
            return false;
        // Counts the length byte, the label and the closing zero. The name thus ends at byte 267
        // at the latest, and with type and class the query takes at most 271 of the 272 bytes.
        if (position + 1 + static_cast<int>(labelLength) + 1 > nameLimit)
            return false;
        p[position++] = static_cast<unsigned char>(labelLength);
        memcpy(p + position, question.data() + start, labelLength);
        position += static_cast<int>(labelLength);
        start = dot + 1;
    }
    p[position++] = 0;
    WriteBE16(p + position, TYPE_A);
    WriteBE16(p + position + 2, CLASS_IN);
    m_iQueryLength = position + 4;
    return true;
}

void CHostAddressResolution::BuildNetBIOSQuery(const char* name)
{
    unsigned char* p = m_abQueryBuffer;
    memset(p, 0, sizeof(m_abQueryBuffer));
    WriteBE16(p, m_usQueryID);
    WriteBE16(p + 2, 0x0110);
    WriteBE16(p + 4, 1);
    nmb_name record;
    mu::make_nmb_name(&record, name, 0x00);
    char raw[16];
    // The name "*" is padded with zeros, other names with blanks.
    mu::put_name(raw, record.name, strcmp(record.name, "*") == 0 ? 0 : ' ', record.name_type);
    int position = DNS_HEADER_SIZE;
    // The 16 bytes become one label of 32 letters, two for each byte, the reverse of
    // parse_nmb_name: 'H' (0x48) becomes "EI" and a blank (0x20) becomes "CA".
    p[position++] = 32;
    for (int i = 0; i < 16; ++i)
    {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        p[position++] = static_cast<unsigned char>('A' + (c >> 4));
        p[position++] = static_cast<unsigned char>('A' + (c & 0x0F));
    }
    p[position++] = 0;
    WriteBE16(p + position, TYPE_NB);
    WriteBE16(p + position + 2, CLASS_IN);
    position += 4;
    static const unsigned char trailer[5] = {0x00, 0x00, 0x01, 0x00, 0x01};
    memcpy(p + position, trailer, sizeof(trailer));
    // The whole buffer is sent; the bytes behind the trailer, from offset 55 on, are zero from the
    // memset above.
    m_iQueryLength = QUERY_BUFFER_SIZE;
}

IReturnablePacket* CHostAddressResolution::AllocatePacketBuffer(void** /*buffer*/, int* /*size*/)
{
    return nullptr;
}

// Runs on an input thread. What the handler and the log need is copied to locals under the lock,
// so both can be called without it and the handler may call Resolve again.
void CHostAddressResolution::ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* /*provider*/,
                                           const char* senderAddress, int senderPort, const void* data,
                                           int length, IReturnablePacket* packet)
{
    CFunctionSwitch fs("HAR::PP");
    IPacketsReceiver* closed = nullptr;
    IAddressResolutionHandler* handler = nullptr;
    std::string text;
    in_addr address;
    address.s_addr = 0;
    const char* refusal = nullptr;
    {
        CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
        // Answers on the socket of an earlier query, or after the answer came, are not looked at.
        if (receiver == m_pprReceiver && m_pprReceiver != nullptr && m_iState != HARS_RESOLVED)
        {
            m_iState = HARS_EXAMINING;
            int state = ExamineAnswer(senderAddress, senderPort, static_cast<const unsigned char*>(data), length,
                                      address, refusal);
            // The lock is held from the start of the examination to here, so GetState does not see
            // the examining state. After a refusal the receiver and the handler stay in place, and
            // a later datagram can still bring the answer.
            m_iState = state;
            if (state == HARS_RESOLVED)
            {
                m_iaAnswerAddress = address;
                m_sAnswerText = AddressText(address);
                text = m_sAnswerText;
                closed = m_pprReceiver;
                // Clearing the receiver and the handler together ends the query: later datagrams
                // are ignored and the handler is called only once.
                m_pprReceiver = nullptr;
                handler = m_parhHandler;
                m_parhHandler = nullptr;
            }
        }
    }
    if (refusal != nullptr)
        LogRefusedAnswer(senderAddress, senderPort, refusal);
    if (closed != nullptr)
    {
        closed->Disconnect();
        closed->Release();
    }
    if (handler != nullptr)
        handler->HandleAddressResolved(text.c_str(), &address);
    // Comes last, because the data and the sender's address may lie in the packet.
    if (packet != nullptr)
        packet->ReturnPacket();
}

// Checks who sent the datagram and whether it fits the query before reading any record. The
// refusal text is set for everything that should be logged, and the address is written only when
// the result is HARS_RESOLVED.
int CHostAddressResolution::ExamineAnswer(const char* senderAddress, int senderPort, const unsigned char* data,
                                          int length, in_addr& address, const char*& refusal)
{
    if (data == nullptr || length <= 0)
    {
        refusal = "empty datagram";
        return HARS_EMPTY_DATAGRAM;
    }
    // From here on the 12-byte header can be read without further checks.
    if (length < MIN_ANSWER_SIZE)
    {
        refusal = "datagram too short";
        return HARS_SHORT_DATAGRAM;
    }
    // Only the asked servers answer a DNS query; a NetBIOS answer comes from the NetBIOS port.
    if (m_bNetBIOSQuery)
    {
        if (senderPort != NETBIOS_PORT)
        {
            refusal = "not from the NetBIOS port";
            return HARS_NOT_AN_ANSWER;
        }
    }
    else
    {
        in_addr sender;
        // The order matters: the sender's address is filled in by the second test and used by the
        // third.
        if (senderPort != m_iDNSPort || !ParseDottedAddress(senderAddress, sender) ||
            std::find(m_vQueriedServers.begin(), m_vQueriedServers.end(), sender.s_addr) ==
                m_vQueriedServers.end())
        {
            refusal = "not from an asked name server";
            return HARS_NOT_AN_ANSWER;
        }
    }
    if (ReadBE16(data) != m_usQueryID)
    {
        refusal = "identifier does not match the query";
        return HARS_NOT_AN_ANSWER;
    }
    int questions = ReadBE16(data + 4);
    // The top bit of the third byte marks a response. A DNS server repeats the one question, while
    // a NetBIOS answer may come without it.
    if ((data[2] & 0x80) == 0 || (!m_bNetBIOSQuery && questions != 1))
    {
        refusal = "not a response to the query";
        return HARS_NOT_AN_ANSWER;
    }
    int answers = ReadBE16(data + 6);
    // This is a proper reply without a result, so no refusal is set and nothing is logged. Another
    // server may still know the name.
    if (answers == 0)
        return HARS_NO_ANSWER_RECORDS;

    int cursor = DNS_HEADER_SIZE;
    if (questions == 1)
    {
        std::string name;
        // The 4 bytes are the type and class behind the name; checking them here covers the two
        // reads below.
        if (!ParseDNSName(data, length, cursor, name) || cursor + 4 > length)
        {
            refusal = "question cannot be read";
            return HARS_BAD_RESPONSE;
        }
        if (!m_bNetBIOSQuery && (!EqualNoCase(name, QuestionName(m_sLastAskedName)) ||
                                 ReadBE16(data + cursor) != TYPE_A || ReadBE16(data + cursor + 2) != CLASS_IN))
        {
            refusal = "question does not match the query";
            return HARS_NOT_AN_ANSWER;
        }
        cursor += 4;
    }

    // Takes the first address record and steps over the others. For an alias the address stands
    // behind the alias record and under another name, so the record's name is read only to find
    // its end.
    for (int i = 0; i < answers; ++i)
    {
        if (m_bNetBIOSQuery)
        {
            nmb_name record;
            int occupied = mu::parse_nmb_name(data, cursor, length, &record);
            if (occupied == 0)
            {
                refusal = "answer name cannot be read";
                return HARS_BAD_RESPONSE;
            }
            cursor += occupied;
        }
        else
        {
            std::string name;
            if (!ParseDNSName(data, length, cursor, name))
            {
                refusal = "answer name cannot be read";
                return HARS_BAD_RESPONSE;
            }
        }
        // The fixed part is type (2), class (2), time to live (4) and data length (2), which puts
        // the data length at offset 8. The time to live is not used.
        if (cursor + RECORD_FIXED_SIZE > length)
        {
            refusal = "answer record cut short";
            return HARS_BAD_RESPONSE;
        }
        unsigned short type = ReadBE16(data + cursor);
        unsigned short klass = ReadBE16(data + cursor + 2);
        int dataLength = ReadBE16(data + cursor + 8);
        const unsigned char* recordData = data + cursor + RECORD_FIXED_SIZE;
        if (cursor + RECORD_FIXED_SIZE + dataLength > length)
        {
            refusal = "answer record cut short";
            return HARS_BAD_RESPONSE;
        }
        if (type == TYPE_A && klass == CLASS_IN && dataLength == 4)
        {
            // The bytes are already in network order, as in_addr wants them, so they are copied
            // without conversion.
            memcpy(&address.s_addr, recordData, 4);
            return HARS_RESOLVED;
        }
        if (type == TYPE_NB && klass == CLASS_IN && dataLength == 6)
        {
            // The first two of the six bytes are flags; the address follows them.
            memcpy(&address.s_addr, recordData + 2, 4);
            return HARS_RESOLVED;
        }
        cursor += RECORD_FIXED_SIZE + dataLength;
        // The datagram ends here without an address record, even if the header announced more
        // records. When the announced records run out before the datagram does, the loop ends and
        // the result below applies.
        if (cursor >= length)
        {
            refusal = "no address record";
            return HARS_BAD_RESPONSE;
        }
    }
    refusal = "no address record";
    return HARS_NOT_AN_ANSWER;
}
