/*
 * Drives a CHostAddressResolution against real UDP sockets on the loopback address and checks the
 * query bytes it sends, the answers it takes or refuses, and what it remembers. A DNS test usually
 * calls Resolve, reads the query from the fake name server, builds a reply from that query and
 * sends it back, while CInputThreads drives the shared traffic listener that delivers it. A query
 * must be received before it is answered, since its identifier and return port are only known
 * then. Dotless names are tested as NetBIOS broadcasts inside a private network namespace, and the
 * NetBIOS name coding is also tested by itself.
 */
#include "Network/HostAddressResolution.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

#include "Support/DatagramTestSupport.h"
#include "Support/ProcessKeepingLogger.h"
#include "Support/ReservedPort.h"
#include "FakeNameServer.h"
#include "NetworkNamespace.h"
#include "Support/ManualClock.h"

// Handed to posix_spawn below, so that the spawned name server inherits the environment of the
// test process.
extern char** environ;

using namespace datagram_test;
using testsupport::CProcessKeepingLogger;

namespace
{

// As its owners do, a resolver is disconnected before its last release: its datagram
// listener may be calling into it until then.
class CHeldResolver : public CHeld<CHostAddressResolution>
{
public:
    using CHeld<CHostAddressResolution>::CHeld;
    // Runs Reset of this class before the base class is destroyed, so the resolver is disconnected
    // even when a failed ASSERT leaves the test early.
    ~CHeldResolver() { Reset(); }
    void Reset()
    {
        // An empty holder has no resolver to disconnect; the base Reset is still called for it.
        if (Get() != nullptr)
            Get()->Disconnect();
        CHeld<CHostAddressResolution>::Reset();
    }
};

std::string Dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// The 32 letters of a NetBIOS name: each byte as 'A' plus its high and 'A' plus its low nibble.
std::vector<unsigned char> EncodeNetBIOS(const std::string& sixteen)
{
    std::vector<unsigned char> out;
    // The loop variable is unsigned so that the shift gives 0 to 15 for bytes above 0x7F too. 'F'
    // is 0x46 and becomes 'E' (4) and 'G' (6); a space, 0x20, becomes "CA". The length is not
    // checked: only 16 input bytes give the 32 letters a name needs.
    for (unsigned char c : sixteen)
    {
        out.push_back(static_cast<unsigned char>('A' + (c >> 4)));
        out.push_back(static_cast<unsigned char>('A' + (c & 0x0F)));
    }
    return out;
}

// A NetBIOS name as it stands in a packet: length 32, the letters, the scope labels, zero.
std::vector<unsigned char> NetBIOSName(const std::string& name, unsigned char type, const std::string& scope = "")
{
    std::string sixteen = name;
    // Both pads and cuts: "FRED" gets 11 spaces, a longer name loses what follows its 15th
    // character. The type then always lands in the 16th byte.
    sixteen.resize(15, ' ');
    sixteen += static_cast<char>(type);
    std::vector<unsigned char> out{32};
    std::vector<unsigned char> letters = EncodeNetBIOS(sixteen);
    out.insert(out.end(), letters.begin(), letters.end());
    // With a scope, PutName writes the labels and also ends the name, so no zero is added here.
    // Without one the name is 34 bytes: the length, 32 letters and the zero.
    if (!scope.empty())
    {
        PutName(out, scope);
        return out;
    }
    out.push_back(0);
    return out;
}

// Gives each test its own traffic listener, provider, fake name server and hosts file. Tests hold
// their resolvers in local variables, so these are disconnected and released before the listener
// and the provider they use are destroyed.
class HostAddressResolutionTest : public ::testing::Test
{
protected:
    HostAddressResolutionTest() : m_tpProvider(&m_stlTraffic)
    {
        m_tpProvider.m_vNameServers = {"127.0.0.1"};
        // The process id keeps test processes that run at the same time from overwriting each
        // other's hosts file.
        m_sHostsPath = ::testing::TempDir() + "vuz_hosts_" + std::to_string(getpid());
        WriteHosts("10.0.0.5 alpha beta\n");
    }
    ~HostAddressResolutionTest() override { unlink(m_sHostsPath.c_str()); }

    void WriteHosts(const std::string& content)
    {
        // Replaces the whole file. The stream is closed when the method returns, so the content is
        // on disk before a resolver made afterwards reads it. Binary mode keeps the carriage
        // returns that the file rule test relies on.
        std::ofstream file(m_sHostsPath, std::ios::binary | std::ios::trunc);
        file << content;
    }

    // A resolver that asks the fake server (or the given port) and reads the test's hosts file.
    CHostAddressResolution* MakeResolver(int dnsPort = -1, const wchar_t* interfaceName = nullptr)
    {
        // The caller owns the result; the tests put it straight into a CHeldResolver, which
        // disconnects it before the release.
        CHostAddressResolution* resolver =
            new AutoDeleteThreadObjectImpl<CHostAddressResolution>(&m_tpProvider, nullptr, interfaceName);
        // A negative port selects the fake server. The name servers of the provider are plain
        // addresses, so the port has to be set on the resolver.
        resolver->SetDNSServerPort(dnsPort >= 0 ? dnsPort : m_fnsServer.GetPort());
        // Widens byte by byte, which is right only for an ASCII path.
        std::wstring path(m_sHostsPath.begin(), m_sHostsPath.end());
        resolver->SetHostsFilePath(path.c_str());
        return resolver;
    }

    // Waits until the resolver has looked at a datagram after its query was sent.
    static int WaitExamined(CHostAddressResolution* resolver)
    {
        // The result of the wait is not used: after a timeout the state is still pending or
        // examining, and the comparison in the caller fails. Something must be driving the
        // listener meanwhile, normally CInputThreads. A state left by an earlier datagram ends the
        // wait at once, so this cannot be used to wait for a second refusal.
        WaitFor([&] {
            int state = resolver->GetState();
            return state != CHostAddressResolution::HARS_QUERY_PENDING &&
                   state != CHostAddressResolution::HARS_EXAMINING;
        });
        return resolver->GetState();
    }

    // Must stay before the provider, which is given its address in the constructor; members are
    // built in this order and destroyed in reverse.
    CSocketTrafficListener m_stlTraffic;
    CTestProvider m_tpProvider;
    CFakeNameServer m_fnsServer;
    std::string m_sHostsPath;
};

TEST(NetBIOSNameTest, NameIsUpperCasedAndCutTo15Characters)
{
    nmb_name record;
    // Fills the record with bytes that are not zero, so the string comparisons below succeed only
    // if make_nmb_name writes the terminators itself, for the empty scope too.
    memset(&record, 0x55, sizeof(record));
    mu::make_nmb_name(&record, "abcdefghijklmnopqrst", 0x20);
    EXPECT_STREQ("ABCDEFGHIJKLMNO", record.name);
    EXPECT_STREQ("", record.scope);
    EXPECT_EQ(0x20u, record.name_type);

    char raw[16];
    mu::put_name(raw, "WORK", ' ', 0x1B);
    // The field is 16 bytes without a terminator, so both sides are compared with an explicit
    // length. "WORK" is followed by 11 fill characters and then the type byte. The "*" case needs
    // the length as well, since its fill and its type are zero.
    EXPECT_EQ(std::string("WORK           \x1B", 16), std::string(raw, 16));
    mu::put_name(raw, "*", 0, 0);
    EXPECT_EQ(std::string("*\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), std::string(raw, 16));
}

TEST(NetBIOSNameTest, ParsesNamesScopesAndPointers)
{
    // Twelve bytes stand in for the packet header, which puts the first name at offset 12, where
    // the pointer 0xC0 0x0C built below leads.
    std::vector<unsigned char> packet(12, 0);
    std::vector<unsigned char> fred = NetBIOSName("FRED", 0x20);
    packet.insert(packet.end(), fred.begin(), fred.end());
    size_t scoped = packet.size();
    std::vector<unsigned char> withScope = NetBIOSName("HOST", 0x00, "vuz.test");
    packet.insert(packet.end(), withScope.begin(), withScope.end());
    size_t pointer = packet.size();
    packet.push_back(0xC0);
    packet.push_back(12);
    packet.push_back(0);

    nmb_name record;
    // The result is the number of bytes the name takes at its start offset: 1 for the length, 32
    // letters and 1 for the closing zero.
    EXPECT_EQ(34, mu::parse_nmb_name(packet.data(), 12, static_cast<int>(packet.size()), &record));
    EXPECT_STREQ("FRED", record.name);
    EXPECT_EQ(0x20u, record.name_type);

    // The scope adds 9 bytes to the 34 of a plain name: 1 + 3 for "vuz" and 1 + 4 for "test".
    EXPECT_EQ(34 + 9, mu::parse_nmb_name(packet.data(), static_cast<int>(scoped), static_cast<int>(packet.size()),
                                         &record));
    EXPECT_STREQ("HOST", record.name);
    EXPECT_EQ(0u, record.name_type);
    EXPECT_STREQ("vuz.test", record.scope);

    // Only the two pointer bytes count here, although the name they lead to takes 34. A caller
    // adds the result to its position in the packet, so counting the target would skip too far.
    EXPECT_EQ(2, mu::parse_nmb_name(packet.data(), static_cast<int>(pointer), static_cast<int>(packet.size()),
                                    &record));
    EXPECT_STREQ("FRED", record.name);
}

TEST(NetBIOSNameTest, RefusesMalformedNames)
{
    struct SCase
    {
        const char* m_pszWhat;
        std::vector<unsigned char> m_vBytes;
    };
    std::vector<unsigned char> good = NetBIOSName("FRED", 0x20);
    std::vector<unsigned char> badLetter = good;
    // Index 0 is the length, so this changes the fifth letter. Nibbles 0 to 15 are written as 'A'
    // to 'P'; 'Q' would stand for 16.
    badLetter[5] = 'Q';
    std::vector<unsigned char> longLabel{40};
    // More bytes follow than the label claims, so the packet's end is no reason to refuse it; what
    // is left is the length, which is not 32.
    longLabel.insert(longLabel.end(), 41, 'A');
    // Two letters make one byte, so a label of three leaves a letter without its partner.
    std::vector<unsigned char> oddLabel{3, 'A', 'A', 'A', 0};
    // The length byte still promises 32 letters, but only 19 follow before the packet ends.
    std::vector<unsigned char> cut(good.begin(), good.begin() + 20);
    // The pointer stands at offset 12 and leads to offset 12, so a parser that followed it without
    // a limit would never return.
    std::vector<unsigned char> loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0};
    // The pointer leads to offset 14, the last of the 15 bytes, which leaves no room for a name
    // there.
    std::vector<unsigned char> toLastByte{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0};
    SCase cases[] = {{"letter beyond P", badLetter}, {"label of 40", longLabel}, {"odd label", oddLabel},
                     {"cut short", cut},           {"pointer loop", loop},     {"pointer to the last byte", toLastByte}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszWhat);
        nmb_name record;
        // The two pointer cases carry 12 header bytes and are read from offset 12; the others
        // start with the name. The size is tested first because the odd label has only 5 bytes.
        int start = c.m_vBytes.size() > 12 && c.m_vBytes[12] == 0xC0 ? 12 : 0;
        EXPECT_EQ(0, mu::parse_nmb_name(c.m_vBytes.data(), start, static_cast<int>(c.m_vBytes.size()), &record));
    }
}

// Label "threads": HostAddressResolutionTest.*
TEST_F(HostAddressResolutionTest, DottedHostIsAnsweredWithoutHostsFileOrQuery)
{
    CHeldResolver resolver(MakeResolver());
    CWaitingHandler handler;
    in_addr out{};
    EXPECT_TRUE(resolver->Resolve("10.1.2.3", 80, &out, &handler));
    EXPECT_EQ("10.1.2.3", Dotted(out));
    EXPECT_EQ(CHostAddressResolution::HARS_NOTHING_ASKED, resolver->GetState());
    // Neither the name servers nor a socket may be requested for an address that is already in
    // dotted form. The handler stays uncalled as well, because Resolve has returned the address
    // itself.
    EXPECT_EQ(0, m_tpProvider.m_iDNSCalls.load());
    EXPECT_EQ(0, m_tpProvider.m_iAcceptCalls.load());
    EXPECT_TRUE(m_fnsServer.ReceivesNothingWithin(100));
    EXPECT_TRUE(handler.Texts().empty());

    std::wstring path;
    // Made without MakeResolver, so no path has been set and the default one is reported.
    CHeldResolver plain(new AutoDeleteThreadObjectImpl<CHostAddressResolution>(nullptr, nullptr, nullptr));
    EXPECT_TRUE(plain->GetHostsFilePath(path));
    EXPECT_EQ(L"/etc/hosts", path);
}

TEST_F(HostAddressResolutionTest, HostsFileNamesFollowTheFileRules)
{
    WriteHosts("# 10.0.0.1 commented\n"
               "10.0.0.5 alpha beta # gamma\n"
               "\t10.0.0.6\tdelta#epsilon\r"
               "10.0.0.7 zeta\r\n"
               "::1 six\n"
               "  name-first 10.0.0.9 eta\n"
               "10.0.0.8 last");
    struct SCase
    {
        const char* m_pszName;
        const char* m_pszAddress;  // null: not in the file
    } cases[] = {{"alpha", "10.0.0.5"}, {"beta", "10.0.0.5"},  {"gamma", nullptr},  {"Alpha", nullptr},
                 {"delta", nullptr},    {"epsilon", nullptr},  {"zeta", "10.0.0.7"}, {"six", nullptr},
                 {"eta", "10.0.0.9"},   {"last", "10.0.0.8"},  {"commented", nullptr}};
    m_tpProvider.m_vNameServers.clear();  // a miss asks nobody
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        // A new resolver for each name, so that nothing kept from the previous case can answer
        // this one.
        CHeldResolver resolver(MakeResolver());
        in_addr out{};
        bool found = resolver->Resolve(c.m_pszName, 0, &out, nullptr);
        EXPECT_EQ(c.m_pszAddress != nullptr, found);
        if (c.m_pszAddress != nullptr)
        {
            EXPECT_EQ(c.m_pszAddress, Dotted(out));
            EXPECT_EQ(c.m_pszAddress, resolver->GetAnswerText());
            EXPECT_EQ(CHostAddressResolution::HARS_NOTHING_ASKED, resolver->GetState());
        }
    }

    // Without the file a name that was found before is simply a miss. The fixture's destructor
    // unlinks the path again, and that failure is ignored.
    unlink(m_sHostsPath.c_str());
    CHeldResolver resolver(MakeResolver());
    EXPECT_FALSE(resolver->Resolve("alpha", 0, nullptr, nullptr));
}

TEST_F(HostAddressResolutionTest, DnsQueryBytesAndAFreshIdentifierAndPortPerQuery)
{
    CHeldResolver resolver(MakeResolver());
    std::set<unsigned short> identifiers;
    std::set<int> ports;
    // The names differ because a pending name is not asked again until the repeat time has passed;
    // a new name is asked at once.
    const char* names[] = {"alpha.vuz.test", "b.vuz.test", "c.vuz.test", "d.vuz.test"};
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(resolver->Resolve(name, 0, nullptr, nullptr));
        EXPECT_EQ(CHostAddressResolution::HARS_QUERY_PENDING, resolver->GetState());
        SDnsQuery query;
        ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
        EXPECT_EQ(name, query.m_sName);
        // The whole datagram is compared, with the identifier taken from the query itself since it
        // cannot be foreseen. Flags 0x0100 ask for recursion; after the name come type 1 (address)
        // and class 1 (Internet).
        std::vector<unsigned char> expected = Header(query.m_usID, 0x0100, 1, 0);
        PutName(expected, name);
        PutBE16(expected, 1);
        PutBE16(expected, 1);
        EXPECT_EQ(expected, query.m_vBytes);
        identifiers.insert(query.m_usID);
        ports.insert(ntohs(query.m_saFrom.sin_port));
    }
    // Asks for more than one distinct value, not for four, because values picked at random may
    // coincide by chance.
    EXPECT_GT(identifiers.size(), 1u);
    EXPECT_GT(ports.size(), 1u);
    EXPECT_EQ(4, m_tpProvider.m_iAcceptCalls.load());
}

TEST_F(HostAddressResolutionTest, EveryListedServerIsAskedFromOnePort)
{
    // The entry in the middle is a name, not an address, and is passed over. The address listed
    // twice is asked twice, so exactly two datagrams are expected.
    m_tpProvider.m_vNameServers = {"127.0.0.1", "dns.vuz.test", "127.0.0.1"};
    CHeldResolver resolver(MakeResolver());
    EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, nullptr));
    SDnsQuery first, second;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(first));
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(second));
    EXPECT_TRUE(m_fnsServer.ReceivesNothingWithin(100));
    EXPECT_EQ(first.m_vBytes, second.m_vBytes);
    EXPECT_EQ(first.m_saFrom.sin_port, second.m_saFrom.sin_port);
    // One socket serves the whole list, which is why both datagrams show the same source port.
    EXPECT_EQ(1, m_tpProvider.m_iAcceptCalls.load());
}

TEST_F(HostAddressResolutionTest, OverlongNamesAreNotAsked)
{
    std::string label63(63, 'a');
    std::string label64(64, 'a');
    std::string total;
    // Adds 10 characters at a time and stops at 250 after 25 rounds. In a packet a name takes two
    // bytes more than its text, so the 254 characters become 256, one above the DNS limit of 255,
    // while every single label is short enough.
    while (total.size() < 250)
        total += "abcdefghi.";
    total += "test";  // 254 characters
    struct SCase
    {
        std::string m_sName;
        bool m_bAsked;
    } cases[] = {{label63 + ".vuz.test", true}, {label64 + ".vuz.test", false}, {"a..vuz.test", false},
                 {total, false},                {"alpha.vuz.test.", true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sName);
        CHeldResolver resolver(MakeResolver());
        EXPECT_FALSE(resolver->Resolve(c.m_sName.c_str(), 0, nullptr, nullptr));
        SDnsQuery query;
        // Waits long for a query that must come and briefly for one that must not, since silence
        // can only be shown by letting the time pass.
        EXPECT_EQ(c.m_bAsked, m_fnsServer.ReceiveQuery(query, c.m_bAsked ? 3000 : 200));
        EXPECT_EQ(c.m_bAsked ? CHostAddressResolution::HARS_QUERY_PENDING : CHostAddressResolution::HARS_QUERY_NOT_SENT,
                  resolver->GetState());
        if (c.m_bAsked)
        {
            // A closing dot only marks the root and adds no label, so the name arrives at the
            // server without it.
            EXPECT_EQ(c.m_sName.back() == '.' ? c.m_sName.substr(0, c.m_sName.size() - 1) : c.m_sName,
                      query.m_sName);
        }
    }
}

TEST_F(HostAddressResolutionTest, AnswerIsHandedToTheWaitingHandlerOnceAndKept)
{
    CInputThreads threads(&m_stlTraffic);
    CHeldResolver resolver(MakeResolver());
    CWaitingHandler handler;
    EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, &handler));
    SDnsQuery query;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
    // The name is matched without regard to letter case.
    std::vector<unsigned char> answer = Header(query.m_usID, 0x8180, 1, 1);
    PutName(answer, "ALPHA.Vuz.Test");
    PutBE16(answer, 1);
    PutBE16(answer, 1);
    // 0xC0 0x0C points to offset 12, the first byte after the header, where the question's name
    // stands. The record therefore belongs to the name in the question.
    PutRecord(answer, {0xC0, 0x0C}, 1, 1, AddressBytes("127.0.0.77"));
    ASSERT_TRUE(m_fnsServer.Reply(query, answer));
    // The same answer is sent twice on purpose: the handler must be called for the first one only.
    ASSERT_TRUE(m_fnsServer.Reply(query, answer));
    ASSERT_TRUE(handler.WaitCalled());
    EXPECT_EQ(CHostAddressResolution::HARS_RESOLVED, resolver->GetState());
    ASSERT_TRUE(threads.WaitForWholeCycles()); // the second answer had its chance
    EXPECT_EQ((std::vector<std::string>{"127.0.0.77"}), handler.Texts());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.77"}), handler.Addresses());
    EXPECT_EQ("127.0.0.77", resolver->GetAnswerText());

    // Asked again: the kept answer, without a query; no expiry.
    in_addr out{};
    // The address now comes back directly, so the handler passed along is not called; its count
    // stays at one below.
    EXPECT_TRUE(resolver->Resolve("alpha.vuz.test", 0, &out, &handler));
    EXPECT_EQ("127.0.0.77", Dotted(out));
    EXPECT_TRUE(m_fnsServer.ReceivesNothingWithin(100));
    EXPECT_EQ(1u, handler.Texts().size());
}

TEST_F(HostAddressResolutionTest, CnameThenAddressResolvesToTheAddress)
{
    CInputThreads threads(&m_stlTraffic);
    CHeldResolver resolver(MakeResolver());
    CWaitingHandler handler;
    EXPECT_FALSE(resolver->Resolve("www.vuz.test", 0, nullptr, &handler));
    SDnsQuery query;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
    std::vector<unsigned char> answer = Header(query.m_usID, 0x8180, 1, 2);
    answer.insert(answer.end(), query.m_vQuestion.begin(), query.m_vQuestion.end());
    std::vector<unsigned char> canonical;
    PutName(canonical, "host.vuz.test");
    size_t canonicalAt = answer.size() + 12;
    PutRecord(answer, {0xC0, 0x0C}, 5, 1, canonical);
    PutRecord(answer, {0xC0, static_cast<unsigned char>(canonicalAt)}, 1, 1, AddressBytes("127.0.0.78"));
    ASSERT_TRUE(m_fnsServer.Reply(query, answer));
    ASSERT_TRUE(handler.WaitCalled());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.78"}), handler.Texts());
}

// Each bad datagram is refused with its state and leaves the query waiting for a good answer.
TEST_F(HostAddressResolutionTest, BadAnswersAreRefusedAndTheQueryStillWaits)
{
    CProcessKeepingLogger logger;
    CInputThreads threads(&m_stlTraffic);
    CUdpSocket otherPort;
    // Uses the same port number as the fake server on another loopback address, so that the
    // address alone makes the sender wrong. The other socket covers the opposite case.
    CUdpSocket otherAddress("127.0.0.2", m_fnsServer.GetPort());
    ASSERT_TRUE(otherAddress.IsBound());

    // The replies are built by functions because they repeat the identifier and question of a
    // query that has not been sent yet when the table is filled.
    typedef std::function<std::vector<unsigned char>(const SDnsQuery&)> FBuild;
    struct SCase
    {
        const char* m_pszWhat;
        FBuild m_fBuild;
        CUdpSocket* m_pusFrom;  // null: the server itself
        int m_iState;
        const char* m_pszLog;   // part of the refusal line, null for none
    };
    auto withQuestion = [](const SDnsQuery& q, unsigned int id, unsigned int flags, unsigned int questions,
                           unsigned int answers) {
        // The counts are written as given, whatever follows, which lets a case announce more or
        // fewer parts than it contains.
        std::vector<unsigned char> out = Header(id, flags, questions, answers);
        out.insert(out.end(), q.m_vQuestion.begin(), q.m_vQuestion.end());
        return out;
    };
    std::vector<SCase> cases = {
        {"25 bytes",
         [](const SDnsQuery& q) {
             std::vector<unsigned char> out = AnswerA(q, "127.0.0.9");
             // One byte less than the 26 that the case without answer records treats as the
             // smallest size.
             out.resize(25);
             return out;
         },
         nullptr, CHostAddressResolution::HARS_SHORT_DATAGRAM, "datagram too short"},
        {"other identifier",
         [](const SDnsQuery& q) {
             SDnsQuery other = q;
             // XOR with a value that is not zero changes every identifier, so the two can never be
             // equal by chance.
             other.m_usID = static_cast<unsigned short>(q.m_usID ^ 0x5A5A);
             return AnswerA(other, "127.0.0.9");
         },
         nullptr, CHostAddressResolution::HARS_NOT_AN_ANSWER, "identifier does not match"},
        {"other port", [](const SDnsQuery& q) { return AnswerA(q, "127.0.0.9"); }, &otherPort,
         CHostAddressResolution::HARS_NOT_AN_ANSWER, "not from an asked name server"},
        {"other address", [](const SDnsQuery& q) { return AnswerA(q, "127.0.0.9"); }, &otherAddress,
         CHostAddressResolution::HARS_NOT_AN_ANSWER, "not from an asked name server"},
        {"not a response",
         [&](const SDnsQuery& q) {
             std::vector<unsigned char> out = withQuestion(q, q.m_usID, 0x0100, 1, 1);
             PutRecord(out, {0xC0, 0x0C}, 1, 1, AddressBytes("127.0.0.9"));
             return out;
         },
         nullptr, CHostAddressResolution::HARS_NOT_AN_ANSWER, "not a response"},
        {"two questions",
         [&](const SDnsQuery& q) {
             std::vector<unsigned char> out = withQuestion(q, q.m_usID, 0x8180, 2, 1);
             // The second question is really present, so the reply is well formed and is refused
             // for its count alone.
             out.insert(out.end(), q.m_vQuestion.begin(), q.m_vQuestion.end());
             PutRecord(out, {0xC0, 0x0C}, 1, 1, AddressBytes("127.0.0.9"));
             return out;
         },
         nullptr, CHostAddressResolution::HARS_NOT_AN_ANSWER, "not a response"},
        {"other name",
         [](const SDnsQuery& q) {
             std::vector<unsigned char> out = Header(q.m_usID, 0x8180, 1, 1);
             PutName(out, "other.vuz.test");
             PutBE16(out, 1);
             PutBE16(out, 1);
             PutRecord(out, {0xC0, 0x0C}, 1, 1, AddressBytes("127.0.0.9"));
             return out;
         },
         nullptr, CHostAddressResolution::HARS_NOT_AN_ANSWER, "question does not match"},
        {"other type",
         [](const SDnsQuery& q) {
             std::vector<unsigned char> out = Header(q.m_usID, 0x8180, 1, 1);
             PutName(out, q.m_sName);
             // Type 28 asks for an IPv6 address; the name still matches, so the type is the only
             // difference.
             PutBE16(out, 28);
             PutBE16(out, 1);
             PutRecord(out, {0xC0, 0x0C}, 1, 1, AddressBytes("127.0.0.9"));
             return out;
         },
         nullptr, CHostAddressResolution::HARS_NOT_AN_ANSWER, "question does not match"},
        {"no answer records",
         [&](const SDnsQuery& q) {
             // The flags carry response code 3, the reply for a name that does not exist. It has a
             // state of its own and no refusal line is expected.
             std::vector<unsigned char> out = withQuestion(q, q.m_usID, 0x8183, 1, 0);
             // For "alpha.vuz.test" the reply already has 32 bytes (12 + 16 + 4) and stays as it
             // is. The floor matters for a shorter name, whose reply could otherwise count as too
             // short.
             out.resize(std::max<size_t>(out.size(), 26), 0);
             return out;
         },
         nullptr, CHostAddressResolution::HARS_NO_ANSWER_RECORDS, nullptr},
        {"answer name points at itself",
         [&](const SDnsQuery& q) {
             std::vector<unsigned char> out = withQuestion(q, q.m_usID, 0x8180, 1, 1);
             // The owner name of the record starts at this offset, here 32, so the pointer written
             // there leads to itself.
             unsigned char self = static_cast<unsigned char>(out.size());
             PutRecord(out, {0xC0, self}, 1, 1, AddressBytes("127.0.0.9"));
             return out;
         },
         nullptr, CHostAddressResolution::HARS_BAD_RESPONSE, "answer name cannot be read"},
        {"question pointers loop",
         [](const SDnsQuery& q) {
             std::vector<unsigned char> out = Header(q.m_usID, 0x8180, 1, 1);
             // The pointer at offset 12 leads to 14 and the one at 14 leads back to 12. The
             // question can never be read to an end, so following pointers must be limited.
             out.insert(out.end(), {0xC0, 14, 0xC0, 12});
             PutBE16(out, 1);
             PutBE16(out, 1);
             PutRecord(out, {0xC0, 0x0C}, 1, 1, AddressBytes("127.0.0.9"));
             return out;
         },
         nullptr, CHostAddressResolution::HARS_BAD_RESPONSE, "question cannot be read"},
        {"address cut short",
         [](const SDnsQuery& q) {
             std::vector<unsigned char> out = AnswerA(q, "127.0.0.9");
             // Removes the last two bytes of the datagram without changing any count or length
             // inside it.
             out.resize(out.size() - 2);
             return out;
         },
         nullptr, CHostAddressResolution::HARS_BAD_RESPONSE, "answer record cut short"},
        {"only an alias",
         [&](const SDnsQuery& q) {
             std::vector<unsigned char> out = withQuestion(q, q.m_usID, 0x8180, 1, 1);
             std::vector<unsigned char> canonical;
             PutName(canonical, "host.vuz.test");
             // Type 5 is an alias. The reply ends with it and holds no address for the name it
             // leads to.
             PutRecord(out, {0xC0, 0x0C}, 5, 1, canonical);
             return out;
         },
         nullptr, CHostAddressResolution::HARS_BAD_RESPONSE, "no address record"},
        {"address of another length, then more",
         [&](const SDnsQuery& q) {
             std::vector<unsigned char> out = withQuestion(q, q.m_usID, 0x8180, 1, 1);
             // An address record of five bytes is skipped, not cut to four. The log text equals
             // that of the alias case, but the state differs; this datagram goes on after its
             // counted record, while the alias one ends there.
             PutRecord(out, {0xC0, 0x0C}, 1, 1, {127, 0, 0, 9, 9});
             out.insert(out.end(), 4, 0);  // an additional part that is not read
             return out;
         },
         nullptr, CHostAddressResolution::HARS_NOT_AN_ANSWER, "no address record"},
    };

    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszWhat);
        // Each case starts with its own resolver and query, so a state left by one case cannot
        // satisfy the next.
        CHeldResolver resolver(MakeResolver());
        CWaitingHandler handler;
        EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, &handler));
        SDnsQuery query;
        ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
        std::vector<unsigned char> bad = c.m_fBuild(query);
        if (c.m_pusFrom != nullptr)
            ASSERT_TRUE(c.m_pusFrom->SendTo(bad, query.m_saFrom));
        else
            ASSERT_TRUE(m_fnsServer.Reply(query, bad));
        EXPECT_EQ(c.m_iState, WaitExamined(resolver.Get()));
        // The refused datagram must not have become an answer: the name is still unresolved, and
        // the handler goes on waiting.
        EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, &handler));
        if (c.m_pszLog != nullptr)
        {
            char line[200];
            snprintf(line, sizeof(line), "Name resolution answer from %s:%d refused: %s",
                     c.m_pusFrom == &otherAddress ? "127.0.0.2" : "127.0.0.1",
                     c.m_pusFrom == &otherPort ? otherPort.GetPort() : m_fnsServer.GetPort(), c.m_pszLog);
            // Polled, because nothing here guarantees that the line is already in the log when the
            // new state becomes visible.
            EXPECT_TRUE(WaitFor([&] { return logger.Has(line); })) << line;
        }

        // Answers the original query, so it also proves that the refusal left its socket open and
        // its identifier valid.
        ASSERT_TRUE(m_fnsServer.Reply(query, AnswerA(query, "127.0.0.79")));
        ASSERT_TRUE(handler.WaitCalled());
        EXPECT_EQ((std::vector<std::string>{"127.0.0.79"}), handler.Texts());
    }
}

TEST_F(HostAddressResolutionTest, PendingNameIsAskedAgainOnlyAfterThreeSeconds)
{
    CHeldResolver resolver(MakeResolver());
    // With a clock that moves only when told to, the repeat time can be tested to the unit without
    // waiting for it. No input threads run yet, so no answer interferes.
    resolver->SetClockSource(&CManualClock::Read);
    EXPECT_FALSE(resolver->Resolve("slow.vuz.test", 0, nullptr, nullptr));
    SDnsQuery first;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(first));
    EXPECT_FALSE(resolver->Resolve("slow.vuz.test", 0, nullptr, nullptr));
    EXPECT_TRUE(m_fnsServer.ReceivesNothingWithin(200));
    // One unit short of the repeat time: the name must still not be asked again.
    CManualClock::Advance(CHostAddressResolution::QUERY_REPEAT_TIME - 1);
    EXPECT_FALSE(resolver->Resolve("slow.vuz.test", 0, nullptr, nullptr));
    EXPECT_TRUE(m_fnsServer.ReceivesNothingWithin(200));

    // The elapsed time now equals QUERY_REPEAT_TIME exactly, and that is enough for a new query.
    CManualClock::Advance(1);
    EXPECT_FALSE(resolver->Resolve("slow.vuz.test", 0, nullptr, nullptr));
    SDnsQuery second;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(second));
    EXPECT_EQ("slow.vuz.test", second.m_sName);
    EXPECT_EQ(2, m_tpProvider.m_iAcceptCalls.load());

    // The first query's socket is closed: its answer can no longer be taken.
    CInputThreads threads(&m_stlTraffic);
    ASSERT_TRUE(m_fnsServer.Reply(first, AnswerA(first, "127.0.0.80")));
    ASSERT_TRUE(threads.WaitForWholeCycles());
    // The state belongs to the second query, which the late answer to the first must not touch.
    EXPECT_EQ(CHostAddressResolution::HARS_QUERY_PENDING, resolver->GetState());
    ASSERT_TRUE(m_fnsServer.Reply(second, AnswerA(second, "127.0.0.81")));
    EXPECT_EQ(CHostAddressResolution::HARS_RESOLVED, WaitExamined(resolver.Get()));
    EXPECT_EQ("127.0.0.81", resolver->GetAnswerText());
}

TEST_F(HostAddressResolutionTest, HostsFileAnswerKeepsTheAnswerOfTheLastAskedName)
{
    CInputThreads threads(&m_stlTraffic);
    CHeldResolver resolver(MakeResolver());
    EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, nullptr));
    SDnsQuery query;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
    ASSERT_TRUE(m_fnsServer.Reply(query, AnswerA(query, "127.0.0.82")));
    ASSERT_EQ(CHostAddressResolution::HARS_RESOLVED, WaitExamined(resolver.Get()));

    in_addr out{};
    // "beta" comes from the hosts file. It changes the answer text, but the name last asked and
    // its address must survive, as the next Resolve shows: it returns the DNS address at once.
    EXPECT_TRUE(resolver->Resolve("beta", 0, &out, nullptr));
    EXPECT_EQ("10.0.0.5", Dotted(out));
    EXPECT_EQ("10.0.0.5", resolver->GetAnswerText());
    EXPECT_TRUE(resolver->Resolve("alpha.vuz.test", 0, &out, nullptr));
    EXPECT_EQ("127.0.0.82", Dotted(out));
    EXPECT_EQ("127.0.0.82", resolver->GetAnswerText());
}

TEST_F(HostAddressResolutionTest, NewNameNeverTakesTheAnswerOfThePreviousOne)
{
    CInputThreads threads(&m_stlTraffic);
    CHeldResolver resolver(MakeResolver());
    EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, nullptr));
    SDnsQuery query;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
    ASSERT_TRUE(m_fnsServer.Reply(query, AnswerA(query, "127.0.0.83")));
    ASSERT_EQ(CHostAddressResolution::HARS_RESOLVED, WaitExamined(resolver.Get()));

    // No name server any more: the new name cannot be asked.
    m_tpProvider.m_vNameServers.clear();
    in_addr out{};
    EXPECT_FALSE(resolver->Resolve("other.vuz.test", 0, &out, nullptr));
    // Asked twice on purpose. If the first call had noted the new name while the old address was
    // still marked as resolved, the second would return the address of the other name.
    EXPECT_FALSE(resolver->Resolve("other.vuz.test", 0, &out, nullptr));
    EXPECT_NE(CHostAddressResolution::HARS_RESOLVED, resolver->GetState());
}

TEST_F(HostAddressResolutionTest, HandlerOfAnAnswerGivenAtOnceIsNotCalledLater)
{
    CInputThreads threads(&m_stlTraffic);
    CHeldResolver resolver(MakeResolver());
    CWaitingHandler handler;
    EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, &handler));
    SDnsQuery query;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
    // The same handler is waiting for the DNS answer. Since this call returns the address
    // directly, the handler must also be dropped from the earlier wait.
    EXPECT_TRUE(resolver->Resolve("beta", 0, nullptr, &handler));
    ASSERT_TRUE(m_fnsServer.Reply(query, AnswerA(query, "127.0.0.84")));
    // The query itself goes on and its answer is taken; only the handler is no longer told.
    ASSERT_EQ(CHostAddressResolution::HARS_RESOLVED, WaitExamined(resolver.Get()));
    EXPECT_FALSE(handler.WaitCalled(200));
}

TEST_F(HostAddressResolutionTest, NoAnswerArrivesAfterDisconnect)
{
    CInputThreads threads(&m_stlTraffic);
    CHeldResolver resolver(MakeResolver());
    CWaitingHandler handler;
    EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, &handler));
    SDnsQuery query;
    ASSERT_TRUE(m_fnsServer.ReceiveQuery(query));
    // Comes after the query was received and before the reply is sent, so the reply finds the
    // resolver already detached.
    resolver->Disconnect();
    ASSERT_TRUE(m_fnsServer.Reply(query, AnswerA(query, "127.0.0.85")));
    EXPECT_FALSE(handler.WaitCalled(300));
    // The state is the one from before the disconnect, which shows that the reply was not even
    // examined.
    EXPECT_EQ(CHostAddressResolution::HARS_QUERY_PENDING, resolver->GetState());
    // A zero wait finds the listener's lock busy while an input thread polls: they stop first.
    threads.Stop();
    // The listener has no socket left, so the disconnect has also taken the resolver's socket out
    // of it.
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlTraffic.Wait(0));
}

TEST_F(HostAddressResolutionTest, MissingProviderOrServersLeaveTheNameUnasked)
{
    CHeldResolver orphan(new AutoDeleteThreadObjectImpl<CHostAddressResolution>(nullptr, nullptr, nullptr));
    EXPECT_FALSE(orphan->Resolve("alpha.vuz.test", 0, nullptr, nullptr));
    // A dotless name would be broadcast and needs the provider too, so both kinds of name must
    // fail quietly without one.
    EXPECT_FALSE(orphan->Resolve("nodot", 0, nullptr, nullptr));
    EXPECT_EQ(CHostAddressResolution::HARS_NOTHING_ASKED, orphan->GetState());

    // The only server is given by name and is passed over, so nothing is asked and no socket is
    // opened. This differs from an overlong name, which ends in HARS_QUERY_NOT_SENT.
    m_tpProvider.m_vNameServers = {"dns.vuz.test"};
    CHeldResolver resolver(MakeResolver());
    EXPECT_FALSE(resolver->Resolve("alpha.vuz.test", 0, nullptr, nullptr));
    EXPECT_EQ(CHostAddressResolution::HARS_NOTHING_ASKED, resolver->GetState());
    EXPECT_EQ(0, m_tpProvider.m_iAcceptCalls.load());
    EXPECT_TRUE(m_fnsServer.ReceivesNothingWithin(100));
}

// dnsmasq on 127.0.0.1 with names of the test domain only; it asks nobody else.
class CDnsmasq
{
public:
    explicit CDnsmasq(int port)
    {
        const char* program = "/usr/sbin/dnsmasq";
        struct stat info;
        // Without the program m_pid stays -1, and the test is skipped instead of failing.
        if (stat(program, &info) != 0)
            return;
        std::vector<std::string> arguments = {program,
                                              "--keep-in-foreground",
                                              "--conf-file=/dev/null",
                                              "--no-resolv",
                                              "--no-hosts",
                                              "--bind-interfaces",
                                              "--listen-address=127.0.0.1",
                                              "--port=" + std::to_string(port),
                                              "--pid-file=",
                                              "--user=root",
                                              "--log-facility=/dev/null",
                                              "--address=/alpha.vuz.test/127.0.0.66",
                                              "--host-record=beta.vuz.test,127.0.0.67",
                                              "--cname=www.vuz.test,beta.vuz.test"};
        // posix_spawn takes an array of pointers ended by null. They point into the strings of the
        // vector above, which must not be changed any more from here on.
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        // posix_spawn returns an error number, not -1, and the process id is not reliable after a
        // failure, so it is set back to -1.
        if (posix_spawn(&m_pid, program, nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~CDnsmasq()
    {
        // The check matters for more than tidiness: kill with -1 would signal every process the
        // caller may signal. Waiting afterwards collects the child, so none is left behind when
        // the test ends.
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    // Says only that the process was started. It may not be listening yet, so the test asks it a
    // question until it replies.
    bool IsRunning() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

TEST_F(HostAddressResolutionTest, RealNameServerAnswers)
{
    // Declared before the name server, so it is destroyed after that process has been stopped.
    testsupport::CReservedPort reserved;
    int port = reserved.Port();
    ASSERT_NE(0, port);
    CDnsmasq dnsmasq(port);
    if (!dnsmasq.IsRunning())
        GTEST_SKIP() << "dnsmasq (package dnsmasq-base) is not installed";
    // Ready once it answers at all.
    ASSERT_TRUE(WaitFor(
        [&] {
            // A new socket for each try, with 100 ms for a reply and 10 seconds for all tries
            // together. Any datagram that comes back will do; its content is not looked at.
            CUdpSocket client;
            std::vector<unsigned char> question = Header(7, 0x0100, 1, 0);
            PutName(question, "alpha.vuz.test");
            PutBE16(question, 1);
            PutBE16(question, 1);
            client.SendTo(question.data(), question.size(), "127.0.0.1", port);
            std::vector<unsigned char> data;
            sockaddr_in from{};
            return client.Receive(data, from, 100);
        },
        10000));

    CInputThreads threads(&m_stlTraffic);
    struct SCase
    {
        const char* m_pszName;
        const char* m_pszAddress;  // null: no address
    } cases[] = {{"alpha.vuz.test", "127.0.0.66"}, {"www.vuz.test", "127.0.0.67"}, {"nothere.vuz.test", nullptr}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CHeldResolver resolver(MakeResolver(port));
        CWaitingHandler handler;
        EXPECT_FALSE(resolver->Resolve(c.m_pszName, 0, nullptr, &handler));
        if (c.m_pszAddress != nullptr)
        {
            ASSERT_TRUE(handler.WaitCalled());
            EXPECT_EQ((std::vector<std::string>{c.m_pszAddress}), handler.Texts());
            in_addr out{};
            // The handler already has the address; this second call must return it directly from
            // the kept answer.
            EXPECT_TRUE(resolver->Resolve(c.m_pszName, 0, &out, nullptr));
            EXPECT_EQ(c.m_pszAddress, Dotted(out));
        }
        else
        {
            // The name is outside the configured records, so the server replies without an
            // address. The state tells that apart from silence, and the handler is not called.
            EXPECT_EQ(CHostAddressResolution::HARS_NO_ANSWER_RECORDS, WaitExamined(resolver.Get()));
            EXPECT_TRUE(handler.Texts().empty());
        }
    }
}

// NetBIOS broadcasts stay inside a network namespace of the test: lo, and two veth pairs
// whose first ends carry 10.9.9.1/24 and 10.9.8.1/24 (and the default route).
class NetBIOSResolutionTest : public HostAddressResolutionTest
{
protected:
    bool SetUpNamespace()
    {
        // The chain stops at the first command that fails. The order matters: the pairs must exist
        // before they get addresses, and v0 must be up before the route can use it. The second
        // ends are brought up too, since a veth end has no carrier while its peer is down.
        return m_ns.IsCreated() && m_ns.Ip("link set lo up") && m_ns.Ip("link add v0 type veth peer name v1") &&
               m_ns.Ip("link add v2 type veth peer name v3") &&
               m_ns.Ip("addr add 10.9.9.1/24 brd 10.9.9.255 dev v0") &&
               m_ns.Ip("addr add 10.9.8.1/24 brd 10.9.8.255 dev v2") && m_ns.Ip("link set v0 up") &&
               m_ns.Ip("link set v1 up") && m_ns.Ip("link set v2 up") && m_ns.Ip("link set v3 up") &&
               m_ns.Ip("route add default dev v0");
    }

    void SetUp() override
    {
        m_tpProvider.m_bHasInterfaces = true;
        // Must agree with the addresses given in SetUpNamespace, because the resolver learns its
        // interfaces from this table. The loopback entry has no broadcast address and gets no
        // datagram of its own.
        m_tpProvider.m_fiInterfaces.m_vEntries = {{L"lo", "127.0.0.1", "", ENIT_LOCALHOST},
                                                  {L"v0", "10.9.9.1", "10.9.9.255", ENIT_ETHERNET},
                                                  {L"v2", "10.9.8.1", "10.9.8.255", ENIT_ETHERNET}};
    }

    struct SCaught
    {
        std::vector<unsigned char> m_vBytes;
        sockaddr_in m_saFrom;
        // The address the datagram was sent to. It tells the broadcasts apart, as their bytes are
        // the same.
        std::string m_sDestination;
    };

    // Everything that reaches port 137 within a short time.
    static std::vector<SCaught> CatchAll(CUdpSocket& catcher, size_t wanted)
    {
        std::vector<SCaught> caught;
        // Tries to read one datagram more than wanted, with a short wait, so that the size checks
        // in the callers notice an extra one. Fewer come back when a wait of 3 seconds runs out.
        while (caught.size() < wanted + 1)
        {
            SCaught one;
            in_addr destination{};
            if (!catcher.Receive(one.m_vBytes, one.m_saFrom, caught.size() < wanted ? 3000 : 300, &destination))
                break;
            one.m_sDestination = Dotted(destination);
            caught.push_back(one);
        }
        return caught;
    }

    CTestNetworkNamespace m_ns;
};

// Label "threads": NetBIOSResolutionTest.*
TEST_F(NetBIOSResolutionTest, NameWithoutDotIsBroadcastToEachInterfaceAndAnswered)
{
    SKIP_WITHOUT_NAMESPACE(m_ns);
    ASSERT_TRUE(SetUpNamespace());
    // Started outside the namespace, yet able to serve the query: a socket stays in the namespace
    // where it was created, whichever thread reads it.
    CInputThreads threads(&m_stlTraffic);
    // A failed ASSERT in the function only leaves the function; the value returned by RunInside is
    // checked separately at the end.
    bool entered = m_ns.RunInside([&]() {
        CUdpSocket catcher("0.0.0.0", 137);
        ASSERT_TRUE(catcher.IsBound());
        // The catcher is bound to every address, so the kernel has to be asked to deliver the
        // destination with each datagram.
        int on = 1;
        setsockopt(catcher.GetSocket(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));

        CHeldResolver resolver(MakeResolver());
        CWaitingHandler handler;
        // Has no dot and is not in the hosts file, so it goes out as a broadcast. Its 20 letters
        // are also cut to 15 and put in upper case, as the expected bytes below show.
        EXPECT_FALSE(resolver->Resolve("abcdefghijklmnopqrst", 0, nullptr, &handler));
        std::vector<SCaught> caught = CatchAll(catcher, 3);
        ASSERT_EQ(3u, caught.size());
        std::set<std::string> destinations;
        for (const SCaught& c : caught)
        {
            destinations.insert(c.m_sDestination);
            EXPECT_EQ(caught[0].m_saFrom.sin_port, c.m_saFrom.sin_port);
            EXPECT_EQ(caught[0].m_vBytes, c.m_vBytes);
        }
        // One broadcast for each of the two Ethernet interfaces and one to 255.255.255.255.
        EXPECT_EQ((std::set<std::string>{"10.9.8.255", "10.9.9.255", "255.255.255.255"}), destinations);

        const std::vector<unsigned char>& query = caught[0].m_vBytes;
        ASSERT_EQ(272u, query.size());
        unsigned short id = static_cast<unsigned short>((query[0] << 8) | query[1]);
        std::vector<unsigned char> expected = Header(id, 0x0110, 1, 0);
        std::vector<unsigned char> name = NetBIOSName("ABCDEFGHIJKLMNO", 0x00);
        expected.insert(expected.end(), name.begin(), name.end());
        PutBE16(expected, 0x20);
        PutBE16(expected, 1);
        expected.insert(expected.end(), {0, 0, 1, 0, 1});
        // The described part is 55 bytes: 12 for the header, 34 for the name, 4 for type and
        // class, and the 5 above. The other 217 must be zero.
        expected.resize(272, 0);
        EXPECT_EQ(expected, query);

        // Refused: another port, then another identifier. Taken: the right answer from port 137.
        auto answer = [&](unsigned int answerID) {
            // Announces one record and no question, unlike a DNS reply, so a NetBIOS answer has to
            // be recognised by its identifier and its sender.
            std::vector<unsigned char> out = Header(answerID, 0x8500, 0, 1);
            std::vector<unsigned char> owner = NetBIOSName("ABCDEFGHIJKLMNO", 0x00);
            // Two bytes stand before the address in the record data, which makes it six bytes long
            // instead of the four in DNS.
            std::vector<unsigned char> data{0x00, 0x00};
            std::vector<unsigned char> address = AddressBytes("127.0.0.88");
            data.insert(data.end(), address.begin(), address.end());
            PutRecord(out, owner, 0x20, 1, data);
            return out;
        };
        CUdpSocket otherPort("0.0.0.0", 0);
        ASSERT_TRUE(otherPort.SendTo(answer(id), caught[0].m_saFrom));
        EXPECT_EQ(CHostAddressResolution::HARS_NOT_AN_ANSWER, WaitExamined(resolver.Get()));
        ASSERT_TRUE(catcher.SendTo(answer(id ^ 0x1111u), caught[0].m_saFrom));
        // The state is already HARS_NOT_AN_ANSWER from the first refusal, so WaitExamined would
        // return at once. Whole cycles of the input threads make sure that this datagram has had
        // its turn.
        ASSERT_TRUE(threads.WaitForWholeCycles());
        EXPECT_FALSE(handler.WaitCalled(100));
        ASSERT_TRUE(catcher.SendTo(answer(id), caught[0].m_saFrom));
        ASSERT_TRUE(handler.WaitCalled());
        EXPECT_EQ((std::vector<std::string>{"127.0.0.88"}), handler.Texts());
    });
    EXPECT_TRUE(entered);
}

TEST_F(NetBIOSResolutionTest, InterfaceNameLimitsTheBroadcastsAndTheWildcardIsPaddedWithZeros)
{
    SKIP_WITHOUT_NAMESPACE(m_ns);
    ASSERT_TRUE(SetUpNamespace());
    bool entered = m_ns.RunInside([&]() {
        CUdpSocket catcher("0.0.0.0", 137);
        ASSERT_TRUE(catcher.IsBound());
        int on = 1;
        setsockopt(catcher.GetSocket(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));

        CHeldResolver resolver(MakeResolver(-1, L"v2"));
        EXPECT_FALSE(resolver->Resolve("*", 0, nullptr, nullptr));
        std::vector<SCaught> caught = CatchAll(catcher, 2);
        ASSERT_EQ(2u, caught.size());
        std::set<std::string> destinations;
        for (const SCaught& c : caught)
            destinations.insert(c.m_sDestination);
        EXPECT_EQ((std::set<std::string>{"10.9.8.255", "255.255.255.255"}), destinations);
        // '*' is 0x2A and becomes "CK"; each of the 15 zero bytes becomes "AA". An ordinary name
        // is filled with spaces instead, which would give "CA".
        std::vector<unsigned char> wildcard = EncodeNetBIOS(std::string("*\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
        ASSERT_EQ(272u, caught[0].m_vBytes.size());
        EXPECT_EQ(32, caught[0].m_vBytes[12]);
        // The letters follow the 12 header bytes and the length byte, so they take offsets 13 to
        // 44.
        EXPECT_TRUE(std::equal(wildcard.begin(), wildcard.end(), caught[0].m_vBytes.begin() + 13));
    });
    EXPECT_TRUE(entered);
}

} // namespace
