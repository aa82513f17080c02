// What the hub admits of the TCP connections peers open: connections per source address,
// connections whose peer has not identified itself, the time such a peer has to identify
// itself, and the disconnection time a peer announces before it has.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/AdmissionTicket.h"
#include "Connections/ConnectionAdmission.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/MessagingContextsVector.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"
#include "Wire/MaintenanceMessage.h"

namespace
{

using testsupport::WaitUntil;

TEST(ConnectionAdmission, LimitsPerAddressAndForUnidentifiedPeers)
{
    using A = CConnectionAdmission;
    struct SStep
    {
        const char* m_szAddress;
        A::EVerdict m_eVerdict;
        // The address whose oldest unidentified connection gave way, "" for none.
        const char* m_szEnded = "";
    };
    struct SCase
    {
        const char* m_szName;
        int m_iPerAddress;
        int m_iUnidentified;
        int m_iUnidentifiedPerAddress;
        std::vector<SStep> m_vSteps;
    };
    const SCase cases[] = {
        {"two per address",
         2,
         0,
         0,
         {{"10.0.0.1", A::AV_ADMITTED},
          {"10.0.0.1", A::AV_ADMITTED},
          {"10.0.0.1", A::AV_ADDRESS_FULL},
          {"10.0.0.2", A::AV_ADMITTED}}},
        {"two unidentified per address",
         0,
         0,
         2,
         {{"10.0.0.1", A::AV_ADMITTED},
          {"10.0.0.1", A::AV_ADMITTED},
          {"10.0.0.1", A::AV_ADDRESS_UNIDENTIFIED_FULL},
          {"10.0.0.2", A::AV_ADMITTED}}},
        {"three unidentified: the newcomer's address holds as many as any other",
         0,
         3,
         0,
         {{"10.0.0.1", A::AV_ADMITTED},
          {"10.0.0.2", A::AV_ADMITTED},
          {"10.0.0.3", A::AV_ADMITTED},
          {"10.0.0.2", A::AV_UNIDENTIFIED_FULL}}},
        {"three unidentified: a newcomer from another address takes a place",
         0,
         3,
         0,
         {{"10.0.0.1", A::AV_ADMITTED},
          {"10.0.0.1", A::AV_ADMITTED},
          {"10.0.0.2", A::AV_ADMITTED},
          {"10.0.0.3", A::AV_ADMITTED, "10.0.0.1"},
          // Three addresses hold one each: the one whose connection is the oldest gives way.
          {"10.0.0.4", A::AV_ADMITTED, "10.0.0.1"},
          {"10.0.0.5", A::AV_ADMITTED, "10.0.0.2"},
          {"10.0.0.6", A::AV_ADMITTED, "10.0.0.3"},
          {"10.0.0.6", A::AV_UNIDENTIFIED_FULL}}},
        {"the address is told first", 1, 1, 1, {{"10.0.0.1", A::AV_ADMITTED}, {"10.0.0.1", A::AV_ADDRESS_FULL}}},
        {"its unidentified before all", 0, 1, 1,
         {{"10.0.0.1", A::AV_ADMITTED}, {"10.0.0.1", A::AV_ADDRESS_UNIDENTIFIED_FULL}}},
        {"no limits", 0, 0, 0, std::vector<SStep>(300, SStep{"10.0.0.1", A::AV_ADMITTED})},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CConnectionAdmission admission;
        admission.SetLimits(c.m_iPerAddress, c.m_iUnidentified, c.m_iUnidentifiedPerAddress);
        std::vector<std::shared_ptr<CAdmissionTicket>> tickets;
        for (const SStep& step : c.m_vSteps)
        {
            std::shared_ptr<CAdmissionTicket> ticket;
            std::string ended = "left over";
            EXPECT_EQ(step.m_eVerdict, admission.Admit(step.m_szAddress, ticket, &ended)) << step.m_szAddress;
            EXPECT_EQ(step.m_szEnded, ended) << step.m_szAddress;
            EXPECT_EQ(step.m_eVerdict == A::AV_ADMITTED, ticket != nullptr);
            if (ticket)
                tickets.push_back(ticket);
        }
        // Every ticket given back leaves nothing counted.
        tickets.clear();
        EXPECT_EQ(0, admission.GetUnidentifiedCount());
        EXPECT_EQ(0, admission.GetNumAddresses());
    }
}

// The connection that gives way is its address's oldest that is still unidentified; it keeps
// its address's place until it goes, and nothing it does afterwards counts twice.
TEST(ConnectionAdmission, ANewcomerEndsTheOldestUnidentifiedConnectionOfTheAddressThatHoldsTheMost)
{
    using A = CConnectionAdmission;
    CConnectionAdmission admission;
    admission.SetLimits(0, 4, 0);
    std::shared_ptr<CAdmissionTicket> a1, a2, a3, b1, c0, c1, c2, d1, e1, e2;
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.1", a1));
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.1", a2));
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.1", a3));
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.2", b1));
    a1->MarkIdentified();
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.3", c0));
    // 10.0.0.1 holds the most; its oldest still unidentified gives way.
    std::string ended;
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.3", c1, &ended));
    EXPECT_EQ("10.0.0.1", ended);
    EXPECT_FALSE(a1->IsEnded());
    EXPECT_TRUE(a2->IsEnded());
    EXPECT_FALSE(a3->IsEnded());
    EXPECT_EQ(4, admission.GetUnidentifiedCount());
    EXPECT_EQ(3, admission.GetAddressCount("10.0.0.1"));
    EXPECT_EQ(1, admission.GetUnidentifiedCount("10.0.0.1"));
    // Now 10.0.0.3 holds the most.
    EXPECT_EQ(A::AV_UNIDENTIFIED_FULL, admission.Admit("10.0.0.3", c2, &ended));
    EXPECT_EQ("", ended);
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.4", d1, &ended));
    EXPECT_EQ("10.0.0.3", ended);
    EXPECT_TRUE(c0->IsEnded());
    // Four addresses hold one each: the oldest connection of them gives way.
    ASSERT_EQ(A::AV_ADMITTED, admission.Admit("10.0.0.5", e1, &ended));
    EXPECT_EQ("10.0.0.1", ended);
    EXPECT_TRUE(a3->IsEnded());
    EXPECT_EQ(A::AV_UNIDENTIFIED_FULL, admission.Admit("10.0.0.5", e2, &ended));
    EXPECT_FALSE(b1->IsEnded() || c1->IsEnded() || d1->IsEnded() || e1->IsEnded());
    // An ended connection that identifies, or goes, gives back only its address's place.
    a2->MarkIdentified();
    c0.reset();
    EXPECT_EQ(4, admission.GetUnidentifiedCount());
    EXPECT_EQ(1, admission.GetAddressCount("10.0.0.3"));
    a2.reset();
    EXPECT_EQ(2, admission.GetAddressCount("10.0.0.1"));
    EXPECT_EQ(0, admission.GetUnidentifiedCount("10.0.0.1"));
    EXPECT_EQ(4, admission.GetUnidentifiedCount());
    for (std::shared_ptr<CAdmissionTicket>* ticket : {&a1, &a3, &b1, &c1, &d1, &e1})
        ticket->reset();
    EXPECT_EQ(0, admission.GetUnidentifiedCount());
    EXPECT_EQ(0, admission.GetNumAddresses());
}

TEST(ConnectionAdmission, IdentifiedPeersLeaveRoomForUnidentifiedOnesButNotOnTheirAddress)
{
    CConnectionAdmission admission;
    admission.SetLimits(3, 2, 0);
    std::shared_ptr<CAdmissionTicket> first, second, third, fourth;
    ASSERT_EQ(CConnectionAdmission::AV_ADMITTED, admission.Admit("10.0.0.1", first));
    ASSERT_EQ(CConnectionAdmission::AV_ADMITTED, admission.Admit("10.0.0.1", second));
    EXPECT_EQ(CConnectionAdmission::AV_UNIDENTIFIED_FULL, admission.Admit("10.0.0.1", third));
    first->MarkIdentified();
    first->MarkIdentified();
    EXPECT_EQ(1, admission.GetUnidentifiedCount());
    ASSERT_EQ(CConnectionAdmission::AV_ADMITTED, admission.Admit("10.0.0.1", third));
    EXPECT_EQ(CConnectionAdmission::AV_ADDRESS_FULL, admission.Admit("10.0.0.1", fourth));
    EXPECT_EQ(3, admission.GetAddressCount("10.0.0.1"));
    // An identified connection that goes gives back its address's place only.
    first.reset();
    EXPECT_EQ(2, admission.GetAddressCount("10.0.0.1"));
    EXPECT_EQ(2, admission.GetUnidentifiedCount());
    second.reset();
    third.reset();
    EXPECT_EQ(0, admission.GetAddressCount("10.0.0.1"));
    EXPECT_EQ(0, admission.GetUnidentifiedCount());
}

int ConnectFrom(const char* source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// The server closed the connection: end of input or reset within the time.
bool SeesEnd(int fd, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) == 1)
        {
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
        }
    }
    return false;
}

bool SendAll(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string NodeAttributes(int disconnectionTime)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    attributes.m_iDisconnectionTime = disconnectionTime;
    std::string text;
    mu::CreateXMLMessageString(attributes, text);
    return text;
}

class ConnectionAdmissionTcp : public hubtest::CServingHubTest
{
protected:
    ~ConnectionAdmissionTcp() override
    {
        for (int fd : m_viFds)
            close(fd);
    }

    int Open(const char* source)
    {
        int fd = ConnectFrom(source, m_tcpPort.Port());
        if (fd >= 0)
            m_viFds.push_back(fd);
        return fd;
    }

    // The accepted contexts alive now.
    std::vector<CMessagingConnnectionContext*> Accepted(CMessagingContextsVector& snapshot)
    {
        std::vector<CMessagingConnnectionContext*> contexts;
        for (IMessagingConnectionContext* member : snapshot.Contexts())
        {
            CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(member);
            if (context && context->IsAccepted() && context->IsAlive())
                contexts.push_back(context);
        }
        return contexts;
    }
    int CountAccepted()
    {
        CMessagingContextsVector snapshot(m_pHub->GetConnectionsSet(), nullptr);
        return static_cast<int>(Accepted(snapshot).size());
    }

    std::vector<int> m_viFds;
};

// Past a limit a new connection is closed at once; the refusals of an episode are logged once
// at its start, and once when a second has gone by without one.
TEST_F(ConnectionAdmissionTcp, ConnectionsPastTheLimitsAreClosedAtOnceAndLoggedOncePerEpisode)
{
    m_pHub->SetConnectionLimits(2, 3, 0, 0);
    std::vector<int> kept = {Open("127.0.0.2"), Open("127.0.0.2")};
    ASSERT_TRUE(WaitUntil([&]() { return CountAccepted() == 2; }));
    // A third from the same address, several times over: one episode.
    for (int i = 0; i < 3; ++i)
    {
        int refused = Open("127.0.0.2");
        ASSERT_GE(refused, 0);
        EXPECT_TRUE(SeesEnd(refused, 10000));
    }
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Connections refused: too many from one address")));
    for (int fd : kept)
        EXPECT_FALSE(SeesEnd(fd, 50));
    // A device that registers leaves the unidentified but keeps its address's place.
    ASSERT_TRUE(SendAll(kept[0], devicetest::ConfigMessage(41)));
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetConnectionAdmission().GetUnidentifiedCount() == 1; }));
    // Two other addresses take the last unidentified places; then every address holds one, and
    // a fourth unidentified is refused.
    ASSERT_GE(Open("127.0.0.3"), 0);
    ASSERT_GE(Open("127.0.0.4"), 0);
    ASSERT_TRUE(WaitUntil([&]() { return CountAccepted() == 4; }));
    int fourth = Open("127.0.0.4");
    EXPECT_TRUE(SeesEnd(fourth, 10000));
    EXPECT_EQ(4, CountAccepted());
    EXPECT_EQ(4, m_pHub->GetRefusedConnectionsCount());
    // Another device registers: its place goes to a new peer.
    ASSERT_TRUE(SendAll(kept[1], devicetest::ConfigMessage(42)));
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetConnectionAdmission().GetUnidentifiedCount() == 2; }));
    int fifth = Open("127.0.0.4");
    ASSERT_GE(fifth, 0);
    EXPECT_TRUE(WaitUntil([&]() { return CountAccepted() == 5; }));
    EXPECT_FALSE(SeesEnd(fifth, 50));
    EXPECT_EQ(0, m_pHub->GetEndedForNewcomersCount());
    // An episode ends after a quiet second and tells how many it refused. (The fourth refusal
    // may have come after a quiet second, in an episode of its own.)
    const std::wstring started = L"Connections refused: too many";
    const std::wstring ended = L"Connections admitted again";
    EXPECT_TRUE(WaitUntil([&]() { return m_logger.Count(ended) == m_logger.Count(started); }));
    int refused = 0;
    for (int at = m_logger.Find(ended); at >= 0; at = m_logger.Find(ended, at + 1))
        refused += std::stoi(m_logger.Parameter(static_cast<size_t>(at), L"Refused"));
    EXPECT_EQ(4, refused);
    EXPECT_LE(m_logger.Count(started), 2);
    // Connections that go give their places back.
    for (int fd : m_viFds)
        close(fd);
    m_viFds.clear();
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetConnectionAdmission().GetNumAddresses() == 0; }));
    EXPECT_EQ(0, m_pHub->GetConnectionAdmission().GetUnidentifiedCount());
}

// A few addresses holding every unidentified place: a newcomer from another address ends the
// oldest connection of the address that holds the most and is served; the ends are logged at a
// bounded rate.
TEST_F(ConnectionAdmissionTcp, ANewcomerEndsTheOldestUnidentifiedConnectionOfTheAddressThatHoldsTheMost)
{
    m_pHub->SetConnectionLimits(0, 4, 3, 0);
    std::vector<int> flood;
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"})
    {
        flood.push_back(Open(source));
        ASSERT_TRUE(WaitUntil([&]() { return CountAccepted() == static_cast<int>(flood.size()); }));
    }
    // The address holds its number of unidentified connections.
    EXPECT_TRUE(SeesEnd(Open("127.0.0.2"), 10000));
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Connections refused: too many unidentified peers from one address")));
    // A newcomer: the first of 127.0.0.2 gives way.
    int newcomer = Open("127.0.0.4");
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(SeesEnd(flood[0], 10000));
    for (size_t i = 1; i < flood.size(); ++i)
        EXPECT_FALSE(SeesEnd(flood[i], 50)) << i;
    // Another newcomer: 127.0.0.2 still holds the most.
    int second = Open("127.0.0.5");
    EXPECT_TRUE(SeesEnd(flood[1], 10000));
    EXPECT_FALSE(SeesEnd(second, 50));
    EXPECT_FALSE(SeesEnd(flood[2], 50));
    // Now every address holds one: one more from any of them is refused.
    EXPECT_TRUE(SeesEnd(Open("127.0.0.2"), 10000));
    EXPECT_EQ(2, m_pHub->GetEndedForNewcomersCount());
    EXPECT_EQ(2, m_pHub->GetRefusedConnectionsCount());
    EXPECT_EQ(4, m_pHub->GetConnectionAdmission().GetUnidentifiedCount());
    // The newcomer is served.
    ASSERT_TRUE(SendAll(newcomer, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(WaitUntil([&]() {
        char buffer[4096];
        ssize_t n = recv(newcomer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            answer.append(buffer, static_cast<size_t>(n));
        return answer.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_EQ(0u, answer.find("HTTP/1.1 ")) << answer;
    // One record for the two, naming the address that gave way first.
    const std::wstring text = L"Unidentified connection ended for a newcomer";
    ASSERT_EQ(1, m_logger.Count(text));
    size_t record = static_cast<size_t>(m_logger.Find(text));
    EXPECT_EQ(L"127.0.0.2", m_logger.Parameter(record, L"Remote Address"));
    EXPECT_EQ(L"127.0.0.4", m_logger.Parameter(record, L"Newcomer Address"));
    EXPECT_EQ(L"1", m_logger.Parameter(record, L"Ended"));
}

// Peers that talk but never identify themselves, however slowly or however long a time they
// ask for, are ended after the identification time; a complete request or a registration ends
// the wait, and only then is an announced disconnection time taken.
TEST_F(ConnectionAdmissionTcp, PeersThatNeverIdentifyAreEndedAfterTheIdentificationTime)
{
    const int identification = 2;
    m_pHub->SetConnectionLimits(0, 0, 0, identification);
    int slowHeader = Open("127.0.0.5");
    int hourAsker = Open("127.0.0.5");
    int request = Open("127.0.0.5");
    int device = Open("127.0.0.5");
    ASSERT_TRUE(SendAll(slowHeader, "GET / HT"));
    ASSERT_TRUE(SendAll(hourAsker, NodeAttributes(3600)));
    ASSERT_TRUE(SendAll(request, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(SendAll(device, NodeAttributes(3600) + devicetest::ConfigMessage(42)));
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->HasDevice(42); }));
    auto start = std::chrono::steady_clock::now();
    // The slow peers keep talking.
    bool slowEnded = false, hourEnded = false;
    for (int i = 0; i < 100 && !(slowEnded && hourEnded); ++i)
    {
        if (!slowEnded)
        {
            SendAll(slowHeader, "T");
            slowEnded = SeesEnd(slowHeader, 100);
        }
        if (!hourEnded)
        {
            SendAll(hourAsker, contexttest::Message("<vuz:MaintenanceMessage vuz:Type=\"Alive\"/>"));
            hourEnded = SeesEnd(hourAsker, 100);
        }
    }
    EXPECT_TRUE(slowEnded);
    EXPECT_TRUE(hourEnded);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(2, m_logger.Count(std::wstring(L"Unidentified connection timeout")));
    // The registered device took the hour it asked for once registered; the other peer's
    // request ended its wait.
    EXPECT_FALSE(SeesEnd(device, 1500));
    EXPECT_FALSE(SeesEnd(request, 50));
    CMessagingContextsVector snapshot(m_pHub->GetConnectionsSet(), nullptr);
    std::vector<int> times;
    for (CMessagingConnnectionContext* context : Accepted(snapshot))
        times.push_back(context->GetDisconnectionTime());
    std::sort(times.begin(), times.end());
    EXPECT_EQ((std::vector<int>{60, 3600}), times);
}

} // namespace
