// The hub's status queries and reports against its own server on 127.0.0.1 with real device
// and monitor connections.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionEntry.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/ConnectedUserEntry.h"
#include "Registry/UserDeviceCallEntry.h"
#include "Runtime/DeviceIDsSet.h"
#include "Storage/FileDownloadEntry.h"
#include "Storage/FileUploadEntry.h"
#include "Support/DeviceRecordMessages.h"
#include "Registry/LocalDeviceDouble.h"
#include "Support/HubTestSupport.h"
#include "Support/ServerFraming.h"
#include "Support/WaitUntil.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using devicetest::ConfigMessage;
using devicetest::StatusMessage;
using testsupport::WaitUntil;

// Gives the login of a monitor as unframed XML text, so that a test can join another message to it
// in one send.
std::string IdentificationMessage(const std::wstring& user, const std::wstring& password)
{
    CMonitorIdentification identification;
    identification.m_wsUserName = user;
    identification.m_wsPassword = password;
    std::string text;
    mu::CreateXMLMessageString(identification, text);
    return text;
}

// A client whose socket the test reads itself.
class CReadingClient : public hubtest::CClient
{
public:
    using hubtest::CClient::CClient;
    // Hands out the inherited descriptor, so that a test can call recv() on it without blocking.
    int Socket() const { return Fd(); }
};

// Runs each test against a serving hub that knows one user. What a client sends is handled on the
// hub's own threads, so a test waits with WaitUntil for a visible effect before it checks anything
// that depends on it.
class HubStatusTcp : public hubtest::CServingHubTest
{
protected:
    void SetUp() override
    {
        hubtest::CServingHubTest::SetUp();
        // A failed ASSERT in the base class only leaves that function, not this one. Without the
        // check the lines below would go on to use a hub that may not have started.
        if (HasFatalFailure())
            return;
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        // With unlisted users off, the logins below rest on the single row that follows. The
        // number of rows is set before row 0 is filled.
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(1);
        tables->SetUserEntry(0, L"alice", L"secret-a", true);
    }

    // An unknown device gives an empty name, so a waiting condition can compare with the expected
    // name from the start and simply stays false until the name arrives.
    std::wstring DeviceName(int device)
    {
        std::wstring name;
        return m_pHub->GetDeviceName(device, name) ? name : std::wstring();
    }

    long long ReceivedTotal()
    {
        long long bytes, messages;
        int lastBytes, lastMessages;
        m_pHub->GetReceivedSummary(bytes, messages, lastBytes, lastMessages);
        return bytes;
    }

    // The totals of both directions stay the same across the call.
    bool QuietSummary(long long& received, long long& sent)
    {
        long long messages;
        int lastBytes, lastMessages;
        // Reads both totals, sleeps 20 ms and reads them again, up to 50 times, so it gives up
        // after about a second (50 x 20 ms). On success the outputs hold the settled totals; on
        // failure they hold those of the last attempt.
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            long long sentAfter, receivedAfter;
            m_pHub->GetReceivedSummary(received, messages, lastBytes, lastMessages);
            m_pHub->GetSentSummary(sent, messages, lastBytes, lastMessages);
            usleep(20000);
            m_pHub->GetReceivedSummary(receivedAfter, messages, lastBytes, lastMessages);
            m_pHub->GetSentSummary(sentAfter, messages, lastBytes, lastMessages);
            if (receivedAfter == received && sentAfter == sent)
                return true;
        }
        return false;
    }

    std::wstring LastSummaryParameter(const wchar_t* name)
    {
        int found = -1;
        for (int at = m_logger.Find(L"Daily traffic summary"); at >= 0;
             at = m_logger.Find(L"Daily traffic summary", at + 1))
            found = at;
        return found < 0 ? std::wstring(L"<none>") : m_logger.Parameter(found, name);
    }
};

// Label "threads": HubStatusTcp.*
TEST_F(HubStatusTcp, ListsConnectedDevicesUsersAndConnections)
{
    hubtest::CClient device(m_tcpPort.Port());
    ASSERT_TRUE(device.Connected());
    // Two messages travel in one send. The name comes with the second, so once it is seen the
    // configuration before it has been handled too.
    ASSERT_TRUE(device.Send(ConfigMessage(17, L"pw17") + StatusMessage(17, L"Gate")));
    ASSERT_TRUE(WaitUntil([&]() { return DeviceName(17) == L"Gate"; }));
    hubtest::CClient monitor(m_tcpPort.Port());
    ASSERT_TRUE(monitor.Connected());
    ASSERT_TRUE(monitor.Send(IdentificationMessage(L"alice", L"secret-a")));
    SConnectedUserEntry users[4];
    // The condition fills the array as it polls, so when the wait ends users[0] already holds the
    // row checked next.
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetConnectedUsers(users, 4) == 1; }));
    EXPECT_EQ(L"alice", users[0].m_wsUserName);
    EXPECT_EQ("127.0.0.1", users[0].m_sRemoteAddress);

    SConnectedDeviceEntry devices[4];
    ASSERT_EQ(1, m_pHub->GetAllConnectedDevices(devices, 4));
    EXPECT_EQ(17u, devices[0].m_uiDeviceID);
    EXPECT_EQ(L"Gate", devices[0].m_wsDeviceName);
    EXPECT_EQ("127.0.0.1", devices[0].m_sRemoteAddress);
    CDeviceIDsSet wanted;
    wanted.insert(17);
    EXPECT_EQ(1, m_pHub->GetConnectedDevices(wanted, devices, 4));
    CDeviceIDsSet other;
    other.insert(18);
    EXPECT_EQ(0, m_pHub->GetConnectedDevices(other, devices, 4));
    EXPECT_EQ(1, m_pHub->SearchConnectedUsers(L"alice", users, 4));
    EXPECT_EQ(0, m_pHub->SearchConnectedUsers(L"bob", users, 4));

    SConnectionEntry connections[8];
    // A null array asks for the number of connections only. This differs from a real array with
    // room 0, which gets 0 further down.
    EXPECT_EQ(2, m_pHub->GetConnections(nullptr, 0));
    ASSERT_EQ(2, m_pHub->GetConnections(connections, 8));
    EXPECT_EQ(1, m_pHub->GetConnections(connections, 1));
    // The pages of the list: the second row alone, nothing past the end.
    SConnectionEntry page[2];
    ASSERT_EQ(1, m_pHub->GetConnections(1, page, 2));
    EXPECT_EQ(connections[1].m_sRemoteAddress, page[0].m_sRemoteAddress);
    EXPECT_EQ(connections[1].m_iRemotePort, page[0].m_iRemotePort);
    EXPECT_EQ(0, m_pHub->GetConnections(2, page, 2));
    EXPECT_EQ(0, m_pHub->GetConnections(0, page, 0));
    SUserDeviceCallEntry calls[2];
    EXPECT_EQ(0, m_pHub->GetUserDeviceCalls(calls, 2));
    EXPECT_EQ(0, m_pHub->GetUserDeviceCalls(0, calls, 2));
    SFileUploadEntry uploads[2];
    SFileDownloadEntry downloads[2];
    EXPECT_EQ(0, m_pHub->GetFileUploadsSummary(uploads, 2));
    EXPECT_EQ(0, m_pHub->GetFileDownloadsSummary(downloads, 2));

    // A caller's array without room gets nothing.
    EXPECT_EQ(0, m_pHub->GetAllConnectedDevices(devices, 0));
    EXPECT_EQ(0, m_pHub->GetConnectedDevices(wanted, devices, 0));
    EXPECT_EQ(0, m_pHub->GetConnectedUsers(users, 0));
    EXPECT_EQ(0, m_pHub->SearchConnectedUsers(L"alice", users, 0));
    EXPECT_EQ(0, m_pHub->GetConnections(connections, 0));
    // A negative room counts as no room.
    EXPECT_EQ(0, m_pHub->GetAllConnectedDevices(devices, -1));

    // The contexts by index: both are found with a reference, index 0 and unused ones are not.
    std::vector<int> found;
    for (int index = 0; index < 16; ++index)
    {
        // The scope is declared inside the loop, so what it holds for one index is not carried
        // over to the next lookup.
        CStickyScope scope;
        CMessagingConnnectionContext* context = m_pHub->GetContextByIndex(index, scope);
        if (context)
        {
            EXPECT_NE(nullptr, scope.m_p);
            EXPECT_EQ(index, context->GetIndex());
            found.push_back(index);
        }
    }
    ASSERT_EQ(2u, found.size());
    // The indexes were collected in ascending order, so checking the first one shows that neither
    // connection has index 0.
    EXPECT_GT(found[0], 0);

    // The device's context leaves with its connection and is not found any more.
    device.Close();
    // The hub notices the closed socket on its own threads, so the test waits for the count to
    // drop from 2 to 1 before it looks at the devices.
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetConnections(nullptr, 0) == 1; }));
    EXPECT_EQ(0, m_pHub->GetAllConnectedDevices(devices, 4));
    int left = 0;
    for (int index : found)
    {
        CStickyScope scope;
        if (m_pHub->GetContextByIndex(index, scope))
            ++left;
    }
    EXPECT_EQ(1, left);
}

TEST_F(HubStatusTcp, DailyTrafficSummaryCountsFromThePreviousOne)
{
    hubtest::CClient device(m_tcpPort.Port());
    ASSERT_TRUE(device.Connected());
    // Framed messages: the reads of the binary framing are counted.
    std::string config = servertest::Frame(ConfigMessage(21, L"pw21"));
    ASSERT_TRUE(device.Send(config));
    // Waits for the whole frame first. Otherwise QuietSummary could find two equal totals before
    // the first byte has arrived.
    ASSERT_TRUE(WaitUntil([&]() { return ReceivedTotal() >= static_cast<long long>(config.size()); }));

    long long received = 0, sent = 0;
    ASSERT_TRUE(QuietSummary(received, sent));
    m_pHub->LogDailyTraffic();
    // No summary came before this one, so it has to show the full totals since the start.
    EXPECT_EQ(std::to_wstring(received), LastSummaryParameter(L"Received"));
    EXPECT_EQ(std::to_wstring(sent), LastSummaryParameter(L"Sent"));
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(m_logger.Find(L"Daily traffic summary")));

    // Right after it: nothing new.
    long long receivedNow = 0, sentNow = 0;
    // The totals are read again instead of assuming a difference of 0, so bytes that arrived in
    // between are expected in the log as well. If they went from 500 to 500, the record has to say
    // 0.
    ASSERT_TRUE(QuietSummary(receivedNow, sentNow));
    m_pHub->LogFinalStatus();
    EXPECT_EQ(std::to_wstring(receivedNow - received), LastSummaryParameter(L"Received"));
    EXPECT_EQ(std::to_wstring(sentNow - sent), LastSummaryParameter(L"Sent"));
    // The total at the summary just logged becomes the base for the next comparison.
    received = receivedNow;

    // A summary the logger does not take still starts the next period.
    int records = m_logger.Count(L"Daily traffic summary");
    // The summary is a warning, so a lowest severity of error keeps it out of the log; the
    // unchanged record count confirms that.
    m_logger.SetLowest(IBaseLogger::SEV_ERROR);
    m_pHub->LogDailyTraffic();
    EXPECT_EQ(records, m_logger.Count(L"Daily traffic summary"));
    std::string status = servertest::Frame(StatusMessage(21, L"Yard"));
    ASSERT_TRUE(device.Send(status));
    ASSERT_TRUE(WaitUntil([&]() { return ReceivedTotal() >= received + static_cast<long long>(status.size()); }));
    ASSERT_TRUE(QuietSummary(receivedNow, sentNow));
    // Warnings have to be taken again before the callback runs, or its summary would not be
    // recorded.
    m_logger.SetLowest(IBaseLogger::SEV_STATUS);
    // The static callback finds the hub through its second argument and gets null as its first. It
    // has to write the same kind of record as LogDailyTraffic.
    CMessagingProtocolManagement::LogDailyTrafficCallback(nullptr, m_pHub);
    EXPECT_EQ(records + 1, m_logger.Count(L"Daily traffic summary"));
    EXPECT_EQ(std::to_wstring(receivedNow - received), LastSummaryParameter(L"Received"));
    // The equality above would also hold if both sides were 0; this shows that the bytes of the
    // status message were really counted.
    EXPECT_GE(receivedNow - received, static_cast<long long>(status.size()));
}

TEST_F(HubStatusTcp, StateReportAndInputWaitTime)
{
    hubtest::CClient device(m_tcpPort.Port());
    ASSERT_TRUE(device.Connected());
    ASSERT_TRUE(device.Send(ConfigMessage(23, L"pw23")));
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->HasDevice(23); }));

    // The buffer is filled with 'x', so strlen can match the returned length only if the report
    // writes its own terminator. The length does not include that terminator.
    std::vector<char> buffer(65536, 'x');
    int length = m_pHub->ReportConnectionsState(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_GT(length, 0);
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer.data()));
    // A connections report that does not fit is left out; the empty guest and stream reports
    // remain.
    std::vector<char> tiny(static_cast<size_t>(length) / 2, 'x');
    int small = m_pHub->ReportConnectionsState(tiny.data(), static_cast<int>(tiny.size()));
    // Strictly less than the size, because the terminator needs a place too.
    EXPECT_LT(small, static_cast<int>(tiny.size()));
    EXPECT_EQ(static_cast<size_t>(small), std::strlen(tiny.data()));
    EXPECT_EQ(0, m_pHub->ReportConnectionsState(nullptr, 100));

    long long wait = -1;
    // Polls until the call succeeds and gives a wait above 0, so neither the -1 set here nor a
    // second without waiting ends the loop.
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetLastSecondInputWaitTime(wait) && wait > 0; }));
    // Two input threads idle for most of a second each.
    EXPECT_LT(wait, 2100000);
    EXPECT_GT(m_pHub->GetUpTime(), 0);
}

// A local device is listed with the connected devices and introduced to a monitor that logs in.
TEST_F(HubStatusTcp, LocalDeviceIsListedAndIntroducedToAMonitor)
{
    // The test keeps its own reference to the local device until the Release at the end.
    localdevicetest::CLocalDevice* local = localdevicetest::NewLocalDevice(9, L"Boiler");
    m_pHub->RegisterCaptureDeviceHandler(local);
    hubtest::CClient device(m_tcpPort.Port());
    ASSERT_TRUE(device.Connected());
    ASSERT_TRUE(device.Send(ConfigMessage(17, L"pw17") + StatusMessage(17, L"Gate")));
    ASSERT_TRUE(WaitUntil([&]() { return DeviceName(17) == L"Gate"; }));

    SConnectedDeviceEntry devices[4];
    ASSERT_EQ(2, m_pHub->GetAllConnectedDevices(devices, 4));
    // This list puts the registered device before the local one although 17 is greater than 9. The
    // paged list in the next test goes by identifier instead.
    EXPECT_EQ(17u, devices[0].m_uiDeviceID);
    EXPECT_EQ(9u, devices[1].m_uiDeviceID);
    EXPECT_EQ(L"Boiler", devices[1].m_wsDeviceName);
    EXPECT_EQ(1, m_pHub->GetAllConnectedDevices(devices, 1));
    // With a null array the result is the number of devices, not the rows filled.
    EXPECT_EQ(2, m_pHub->GetAllConnectedDevices(nullptr, 0));

    CReadingClient monitor(m_tcpPort.Port());
    ASSERT_TRUE(monitor.Connected());
    SMaintenanceMessage ready;
    ready.m_emtType = SMaintenanceMessage::MMT_READY;
    std::string readyText;
    mu::CreateXMLMessageString(ready, readyText);
    // The ready message follows the login in the same send, so it reaches the hub after the login.
    ASSERT_TRUE(monitor.Send(IdentificationMessage(L"alice", L"secret-a") + readyText));
    std::string received;
    ASSERT_TRUE(WaitUntil([&]() {
        char buffer[4096];
        // MSG_DONTWAIT returns at once when nothing is there, which leaves the time limit to
        // WaitUntil. The pieces are joined because TCP may split the name between two reads.
        ssize_t n = recv(monitor.Socket(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        return received.find("Boiler") != std::string::npos;
    })) << received;
    // The hub lets go of the device before the test gives up its own reference.
    m_pHub->UnregisterCaptureDevices();
    local->Release();
}

// A page of the connected devices places the local devices among the registered ones by
// identifier and holds only the rows asked for, with the number of all of them.
TEST_F(HubStatusTcp, ConnectedDevicesPagePlacesLocalDevicesByIdentifier)
{
    localdevicetest::CLocalDevice* nine = localdevicetest::NewLocalDevice(9, L"Boiler");
    localdevicetest::CLocalDevice* twenty = localdevicetest::NewLocalDevice(20, L"Pump");
    // Registered in descending order, so the ascending identifiers expected below cannot come from
    // the order of registration.
    m_pHub->RegisterCaptureDeviceHandler(twenty);
    m_pHub->RegisterCaptureDeviceHandler(nine);
    hubtest::CClient three(m_tcpPort.Port());
    hubtest::CClient seventeen(m_tcpPort.Port());
    ASSERT_TRUE(three.Connected() && seventeen.Connected());
    ASSERT_TRUE(three.Send(ConfigMessage(3, L"pw3") + StatusMessage(3, L"Door")));
    ASSERT_TRUE(seventeen.Send(ConfigMessage(17, L"pw17") + StatusMessage(17, L"Gate")));
    ASSERT_TRUE(WaitUntil([&]() { return DeviceName(3) == L"Door" && DeviceName(17) == L"Gate"; }));

    // First row, room and expected identifiers, cut from the full list 3, 9, 17, 20. For example,
    // first 2 with room 2 skips 3 and 9 and gives 17 and 20; first 4 is already past the end.
    struct
    {
        int m_iFirst;
        int m_iRoom;
        std::vector<unsigned int> m_vIDs;
    } cases[] = {{0, 2, {3, 9}}, {1, 2, {9, 17}}, {2, 2, {17, 20}}, {3, 2, {20}},
                 {4, 2, {}},     {0, 9, {3, 9, 17, 20}}, {1, 1, {9}}, {0, 0, {}}};
    for (const auto& c : cases)
    {
        SConnectedDeviceEntry rows[9];
        int total = -1;
        int filled = m_pHub->GetAllConnectedDevicesPage(c.m_iFirst, rows, c.m_iRoom, total);
        // The total counts all devices, even when the page is empty or has no room.
        EXPECT_EQ(4, total) << c.m_iFirst;
        // An ASSERT, because the loop below reads that many rows.
        ASSERT_EQ(static_cast<int>(c.m_vIDs.size()), filled) << c.m_iFirst << " " << c.m_iRoom;
        for (int i = 0; i < filled; ++i)
            EXPECT_EQ(c.m_vIDs[static_cast<size_t>(i)], rows[i].m_uiDeviceID) << c.m_iFirst << " " << i;
    }
    SConnectedDeviceEntry row;
    int total = -1;
    ASSERT_EQ(1, m_pHub->GetAllConnectedDevicesPage(1, &row, 1, total));
    EXPECT_EQ(L"Boiler", row.m_wsDeviceName);
    // A null array gets no rows, whatever room is claimed for it.
    EXPECT_EQ(0, m_pHub->GetAllConnectedDevicesPage(0, nullptr, 4, total));
    EXPECT_EQ(4, total);
    m_pHub->UnregisterCaptureDevices();
    nine->Release();
    twenty->Release();
}

// Built on the plain hub fixture instead of the serving one, so no input threads run.
class HubStatusWithoutThreads : public hubtest::CHubTest
{
};

TEST_F(HubStatusWithoutThreads, InputWaitTimeNeedsInputThreads)
{
    // Starts at 5 to show that the call sets the output to 0 even when it returns false.
    long long wait = 5;
    EXPECT_FALSE(m_pHub->GetLastSecondInputWaitTime(wait));
    EXPECT_EQ(0, wait);
    // The first summary reports everything since start (nothing here).
    m_pHub->LogDailyTraffic();
    int record = m_logger.Find(L"Daily traffic summary");
    ASSERT_GE(record, 0);
    EXPECT_EQ(L"0", m_logger.Parameter(record, L"Received"));
    EXPECT_EQ(L"0", m_logger.Parameter(record, L"Sent"));
}

} // namespace
