/*
 * Checks the registry that finds device channels by identifier, first as a map alone and then as
 * the hub's own map. Channels are offered together with a connection context: the first offer for
 * an identifier is stored, and a later one hands its configuration and context to the channel
 * already there. Connections then end or devices are let go, and the tests follow which devices
 * are lost, whose streams are requested again and whether the context references return to 1. The
 * last tests read the map out, as pages, snapshots and summaries, and check which devices are
 * introduced to a monitor's connection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Wire/DevicesSummaryMessage.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannelsVector.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Runtime/DeviceIDsSet.h"
#include "Support/ConnectionContextSupport.h"
#include "RegistryTestSupport.h"

using registrytest::CTestContext;

namespace
{

// Notes each stream request and whether the map was locked at the time.
class CObservedMap : public CCaptureDeviceChannelsMap
{
public:
    explicit CObservedMap(CMessagingProtocolManagement* hub) : CCaptureDeviceChannelsMap(hub) {}

    std::vector<int> m_vRequested;
    // Once set it stays set, so a single request made under the lock shows even after later ones
    // made without it.
    bool m_bRequestedUnderLock = false;

protected:
    // Replaces the request of the base class without calling it, so the tests see which device was
    // chosen and no stream is really asked for.
    void RequestDeviceStreams(CCaptureDeviceChannel* channel) override
    {
        m_vRequested.push_back(channel->GetDeviceID());
        m_bRequestedUnderLock = m_bRequestedUnderLock || m_meExclusion.IsLocked();
    }
};

class CaptureDeviceChannelsMapTest : public ::testing::Test
{
protected:
    // The map under test is a separate object from the one the hub holds; the hub only serves it
    // and the contexts as their owner pointer. The logger and the hub are declared first because
    // the others are built from them.
    CaptureDeviceChannelsMapTest()
        : m_Hub(m_Logger), m_Map(m_Hub.Get()), m_A(m_Hub.Get(), &m_Logger), m_B(m_Hub.Get(), &m_Logger)
    {
    }

    // A channel offered as the hub offers it; the map's verdict. The offered reference goes.
    bool Offer(int device, CMessagingConnnectionContext* context, bool& contextIsNew, bool& deviceIsNew,
               CMessagingConnnectionContext* carried = nullptr)
    {
        // The channel can be built with one context and offered with another. That lets a case
        // offer a null context to the map while the channel itself was made with a valid one.
        CCaptureDeviceChannel* channel = registrytest::NewChannel(device, carried ? carried : context);
        bool accepted = m_Map.AcceptNewCaptureDeviceChannel(channel, context, contextIsNew, deviceIsNew);
        // The reference goes whatever the verdict was, so a channel found in the map later lives
        // on a reference the map took itself.
        channel->Release();
        return accepted;
    }
    void Register(int device, CMessagingConnnectionContext* context)
    {
        bool contextIsNew, deviceIsNew;
        // A failed ASSERT leaves this helper but not the test that called it, so the test would
        // run on without the device.
        ASSERT_TRUE(Offer(device, context, contextIsNew, deviceIsNew));
    }
    int ContextsOf(int device)
    {
        CStickyScope scope;
        CCaptureDeviceChannel* channel = m_Map.FindDevice(device, scope);
        // -1 stands for a device that is not registered, which keeps it apart from a registered
        // device with 0 contexts.
        return channel ? channel->GetNumContexts() : -1;
    }

    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    contexttest::CHubHolder m_Hub;
    CObservedMap m_Map;
    CTestContext m_A;
    CTestContext m_B;
};

TEST_F(CaptureDeviceChannelsMapTest, RegistersByIdentifierAndFinds)
{
    CStickyScope scope;
    EXPECT_FALSE(m_Map.HasDevice(5));
    EXPECT_EQ(nullptr, m_Map.FindDevice(5, scope));

    bool contextIsNew = false, deviceIsNew = false;
    EXPECT_TRUE(Offer(5, m_A.Get(), contextIsNew, deviceIsNew));
    EXPECT_TRUE(contextIsNew);
    EXPECT_TRUE(deviceIsNew);

    CCaptureDeviceChannel* channel = m_Map.FindDevice(5, scope);
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(channel, scope.m_p);
    EXPECT_EQ(5, channel->GetDeviceID());
    // No test code sets the usage: accepting the channel is what puts it in use.
    EXPECT_TRUE(channel->IsInUse());
    EXPECT_TRUE(channel->IsDeviceContext(m_A.Get()));
    EXPECT_TRUE(m_Map.HasDevice(5));
    // A miss leaves the scope as it was.
    EXPECT_EQ(nullptr, m_Map.FindDevice(6, scope));
    EXPECT_EQ(channel, scope.m_p);
}

TEST_F(CaptureDeviceChannelsMapTest, RegisteredDeviceTakesTheNewConfigurationAndContext)
{
    Register(5, m_A.Get());
    CStickyScope scope;
    // Looked up before the loop so that the later comparisons by pointer prove that the stored
    // channel was never replaced.
    CCaptureDeviceChannel* registered = m_Map.FindDevice(5, scope);
    ASSERT_NE(nullptr, registered);

    struct SCase
    {
        // The rows build on each other, so their order matters: contexts is the running total
        // after each offer, going 1, 1, 2, 2.
        CMessagingConnnectionContext* context;
        bool accepted;
        bool contextIsNew;
        int contexts;
    };
    const SCase cases[] = {
        {m_A.Get(), true, false, 1}, // the same connection again
        {nullptr, false, true, 1},   // no connection
        {m_B.Get(), true, true, 2},  // a second connection
        {m_B.Get(), true, false, 2},
    };
    for (const SCase& c : cases)
    {
        // deviceIsNew starts as true so that the false expected below must have been written by
        // the call. In the null case contextIsNew comes back true although the offer is refused,
        // so a caller has to look at the verdict first.
        bool contextIsNew = false, deviceIsNew = true;
        EXPECT_EQ(c.accepted, Offer(5, c.context, contextIsNew, deviceIsNew, m_A.Get())) << (&c - cases);
        EXPECT_FALSE(deviceIsNew);
        EXPECT_EQ(c.contextIsNew, contextIsNew) << (&c - cases);
        EXPECT_EQ(c.contexts, registered->GetNumContexts()) << (&c - cases);
        // The registered channel stays; the offered one is not stored.
        CStickyScope again;
        EXPECT_EQ(registered, m_Map.FindDevice(5, again));
    }
    EXPECT_EQ(1, m_Map.GetNumDevices());
}

TEST_F(CaptureDeviceChannelsMapTest, ReRegistrationKeepsTheDevicePassword)
{
    CCaptureDeviceChannel* first = registrytest::NewChannel(5, m_A.Get(), L"first");
    bool contextIsNew, deviceIsNew;
    ASSERT_TRUE(m_Map.AcceptNewCaptureDeviceChannel(first, m_A.Get(), contextIsNew, deviceIsNew));
    first->Release();
    CCaptureDeviceChannel* second = registrytest::NewChannel(5, m_B.Get(), L"second");
    ASSERT_TRUE(m_Map.AcceptNewCaptureDeviceChannel(second, m_B.Get(), contextIsNew, deviceIsNew));
    second->Release();

    CStickyScope scope;
    CCaptureDeviceChannel* channel = m_Map.FindDevice(5, scope);
    // The record follows the latest offer, while the password held beside it stays the one from
    // the first registration. Connecting again with another password therefore does not change
    // what GetDevicePassword answers.
    EXPECT_EQ(L"second", channel->GetDeviceConfig()->m_wsPassword);
    EXPECT_EQ(L"first", channel->GetDevicePassword());
}

TEST_F(CaptureDeviceChannelsMapTest, LastConnectionGoneLosesTheDevice)
{
    Register(5, m_A.Get());
    Register(6, m_A.Get());
    Register(7, m_B.Get());
    // Holds channel 5 across the loss, so that it can still be read once the map has dropped it.
    CStickyScope held;
    CCaptureDeviceChannel* channel = m_Map.FindDevice(5, held);

    // The leftover 99 shows that the list is replaced and not appended to.
    std::vector<int> lost{99};
    m_Map.LoseBrokenConnectionDevices(m_A.Get(), lost);
    EXPECT_EQ((std::vector<int>{5, 6}), lost);
    EXPECT_FALSE(m_Map.HasDevice(5));
    EXPECT_FALSE(m_Map.HasDevice(6));
    EXPECT_TRUE(m_Map.HasDevice(7));
    // The channel outlives its registration while held, out of use and without contexts.
    EXPECT_FALSE(channel->IsInUse());
    EXPECT_EQ(0, channel->GetNumContexts());
    // The contexts are given back when the device is lost, not when the channel is finally
    // destroyed: the channel is still held here and A is already down to its own reference.
    EXPECT_EQ(1, m_A.References());
    // Neither device has a connection left that could be asked for streams.
    EXPECT_TRUE(m_Map.m_vRequested.empty());

    // Ending the same connection again finds no devices and empties the list of the previous call.
    m_Map.LoseBrokenConnectionDevices(m_A.Get(), lost);
    EXPECT_TRUE(lost.empty());
}

TEST_F(CaptureDeviceChannelsMapTest, DefaultConnectionGoneRequestsTheStreamsAgain)
{
    // The order of the two registrations decides the roles: A comes first and is the default, B is
    // the later one.
    Register(5, m_A.Get());
    Register(5, m_B.Get());
    std::vector<int> lost;

    // The later connection: nothing happens to the device.
    m_Map.LoseBrokenConnectionDevices(m_B.Get(), lost);
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(m_Map.m_vRequested.empty());
    EXPECT_EQ(1, ContextsOf(5));

    // The default: the other one takes over and the streams are asked for, unlocked.
    Register(5, m_B.Get());
    // B was added again behind A, so A is still the default when it ends.
    m_Map.LoseBrokenConnectionDevices(m_A.Get(), lost);
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(std::vector<int>{5}, m_Map.m_vRequested);
    EXPECT_FALSE(m_Map.m_bRequestedUnderLock);
    CStickyScope scope, context;
    EXPECT_EQ(m_B.Get(), m_Map.FindDevice(5, scope)->GetDefaultConnectionContext(context));
}

// A connection's end looks only at the devices bound to it; whatever binds and unbinds a
// device, the end of each connection afterwards drops exactly the devices whose last
// connection it was (ascending) and asks again for the streams of those it was the default of.
TEST_F(CaptureDeviceChannelsMapTest, TheDevicesOfAConnectionFollowBindsAndUnbinds)
{
    // This context is local to the test and is destroyed before the fixture's map, so no
    // registered channel may still refer to it when the test ends.
    CTestContext c(m_Hub.Get(), &m_Logger);
    CMessagingConnnectionContext* const A = m_A.Get();
    CMessagingConnnectionContext* const B = m_B.Get();
    CMessagingConnnectionContext* const C = c.Get();
    enum EOp
    {
        REGISTER, // the device's configuration arrives on the connection
        TRACKER,  // a tracker report joins the registered device through the connection
        LOSE_ONE, // the device's disconnection message on the connection
        LOSE_ALL, // every device let go at once
        END       // the connection ends
    };
    struct SStep
    {
        // The two lists default to empty so that steps other than END can leave them out; they are
        // compared for END alone.
        SStep(EOp op, CMessagingConnnectionContext* context, int device, std::vector<int> lost = {},
              std::vector<int> requested = {})
            : m_eOp(op), m_pContext(context), m_iDevice(device), m_vLost(std::move(lost)),
              m_vRequested(std::move(requested))
        {
        }
        EOp m_eOp;
        CMessagingConnnectionContext* m_pContext;
        int m_iDevice;
        std::vector<int> m_vLost;      // END: the devices dropped
        std::vector<int> m_vRequested; // END: the devices whose streams are asked for again
    };
    struct SCase
    {
        const char* m_szName;
        std::vector<SStep> m_vSteps;
    };
    // The rows are played in order against one map. In the first case device 7 is registered
    // before 5, yet the loss reads 5, 7, because lost devices are listed ascending. In the case
    // with three connections A ends and B takes over, then B ends and C takes over, with one
    // request for 5 each time; the end of C finally loses the device.
    const SCase cases[] = {
        {"each connection drops its own devices",
         {{REGISTER, A, 7}, {REGISTER, A, 5}, {REGISTER, B, 6}, {END, C, 0, {}, {}}, {END, A, 0, {5, 7}, {}},
          {END, B, 0, {6}, {}}}},
        {"a device that moved to a second connection stays with it",
         {{REGISTER, A, 5}, {REGISTER, B, 5}, {END, A, 0, {}, {5}}, {END, A, 0, {}, {}}, {END, B, 0, {5}, {}}}},
        {"the later connection ends first",
         {{REGISTER, A, 5}, {REGISTER, B, 5}, {REGISTER, B, 6}, {END, B, 0, {6}, {}}, {END, A, 0, {5}, {}}}},
        {"three connections, the default ends each time",
         {{REGISTER, A, 5}, {REGISTER, B, 5}, {REGISTER, C, 5}, {END, A, 0, {}, {5}}, {END, B, 0, {}, {5}},
          {END, C, 0, {5}, {}}}},
        {"a tracker report joins the device",
         {{REGISTER, A, 5}, {TRACKER, B, 5}, {TRACKER, B, 9}, {END, A, 0, {}, {5}}, {END, B, 0, {5}, {}}}},
        {"the device leaves one connection by its message",
         {{REGISTER, A, 5}, {REGISTER, A, 6}, {LOSE_ONE, A, 5}, {END, A, 0, {6}, {}}}},
        {"a device that left a connection by its message comes back on another",
         {{REGISTER, A, 5}, {REGISTER, B, 5}, {LOSE_ONE, B, 5}, {LOSE_ONE, A, 5}, {REGISTER, B, 5},
          {END, A, 0, {}, {}}, {END, B, 0, {5}, {}}}},
        {"a device dropped with its connection registers again on it",
         {{REGISTER, A, 5}, {END, A, 0, {5}, {}}, {REGISTER, A, 5}, {REGISTER, B, 6}, {END, A, 0, {5}, {}},
          {END, B, 0, {6}, {}}}},
        {"after every device was let go nothing is left to drop",
         {{REGISTER, A, 5}, {REGISTER, B, 6}, {LOSE_ALL, nullptr, 0}, {END, A, 0, {}, {}}, {REGISTER, A, 6},
          {END, B, 0, {}, {}}, {END, A, 0, {6}, {}}}},
    };
    // The cases share the map and the contexts, which works because each one is written to end
    // with nothing registered.
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        for (const SStep& step : test.m_vSteps)
        {
            size_t index = &step - test.m_vSteps.data();
            switch (step.m_eOp)
            {
            case REGISTER:
                Register(step.m_iDevice, step.m_pContext);
                break;
            case TRACKER:
                // Joining succeeds exactly when the device is registered. Device 9 is not, and the
                // report does not create it: the end of B later loses 5 alone.
                EXPECT_EQ(m_Map.HasDevice(step.m_iDevice),
                          m_Map.AddDeviceConnectionContext(step.m_iDevice, step.m_pContext))
                    << index;
                break;
            case LOSE_ONE:
                // The device must also leave the connection's own list of devices here. Otherwise
                // the end of A, after 5 has come back on B, would still find 5 under A.
                m_Map.LoseDeviceFromConnection(step.m_pContext, step.m_iDevice);
                break;
            case LOSE_ALL:
                m_Map.LoseAllDevices();
                break;
            case END:
            {
                // Cleared at each END, since earlier steps may have asked for streams too and the
                // expectation covers this step alone.
                m_Map.m_vRequested.clear();
                std::vector<int> lost;
                m_Map.LoseBrokenConnectionDevices(step.m_pContext, lost);
                EXPECT_EQ(step.m_vLost, lost) << index;
                EXPECT_EQ(step.m_vRequested, m_Map.m_vRequested) << index;
                for (int device : lost)
                    EXPECT_FALSE(m_Map.HasDevice(device)) << index;
                break;
            }
            }
        }
        // Every case ends with no device registered and every connection let go.
        EXPECT_EQ(0, m_Map.GetNumDevices());
        // The one reference left is the test context's own, so no dropped channel has kept a hold
        // on its connection.
        EXPECT_EQ(1, m_A.References());
        EXPECT_EQ(1, m_B.References());
        EXPECT_EQ(1, c.References());
        // A failed expectation does not stop the loop, so the map is emptied here to keep one
        // failing case from disturbing the next.
        m_Map.LoseAllDevices();
    }
}

TEST_F(CaptureDeviceChannelsMapTest, LoseDeviceFromConnection)
{
    Register(5, m_A.Get());
    Register(5, m_B.Get());
    EXPECT_FALSE(m_Map.LoseDeviceFromConnection(m_A.Get(), 6));  // unknown device
    EXPECT_FALSE(m_Map.LoseDeviceFromConnection(m_B.Get(), 5));  // not the default
    // The false above does not mean that nothing happened: B was taken off device 5, which now has
    // A alone. True is kept for the call that loses the device itself.
    EXPECT_EQ(1, ContextsOf(5));
    // B joins again behind A, which makes A the default with another connection to fall back on.
    Register(5, m_B.Get());
    EXPECT_FALSE(m_Map.LoseDeviceFromConnection(m_A.Get(), 5));  // the default, another remains
    EXPECT_EQ(std::vector<int>{5}, m_Map.m_vRequested);
    EXPECT_FALSE(m_Map.m_bRequestedUnderLock);
    // B took over as the default in the step before and is now the last connection, so the device
    // goes with it.
    EXPECT_TRUE(m_Map.LoseDeviceFromConnection(m_B.Get(), 5));   // the last one
    EXPECT_FALSE(m_Map.HasDevice(5));
}

TEST_F(CaptureDeviceChannelsMapTest, RecordsApplyOnlyFromTheDevicesOwnConnection)
{
    Register(5, m_A.Get());
    Register(6, m_B.Get());
    CStickyScope scope;
    const CCaptureDeviceStatus* status = nullptr;

    // A status without a device identifier cannot be matched to a channel and is refused.
    registrytest::CRecordXML noID = registrytest::CRecordXML(
        [](CEasyXMLNode& parent) { parent.AppendChild(L"vuz:CaptureDeviceStatus", g_wszProductNamespaceURI); });
    EXPECT_FALSE(m_Map.AcceptCaptureDeviceStatus(m_A.Get(), noID.Element(), scope, &status));

    // Device 9 was never registered, and a status record does not register it.
    registrytest::CRecordXML unknown = registrytest::StatusXML(9, L"Nine");
    EXPECT_FALSE(m_Map.AcceptCaptureDeviceStatus(m_A.Get(), unknown.Element(), scope, &status));

    // Device 6 exists but belongs to B. A status for it that arrives over A must be refused, or
    // one connection could rename the devices of another.
    registrytest::CRecordXML other = registrytest::StatusXML(6, L"Forged");
    EXPECT_FALSE(m_Map.AcceptCaptureDeviceStatus(m_A.Get(), other.Element(), scope, &status));
    // Three refusals have passed by now, and none of them has touched the output pointer or the
    // scope.
    EXPECT_EQ(nullptr, status);
    EXPECT_EQ(nullptr, scope.m_p);
    CStickyScope six;
    EXPECT_EQ(L"", m_Map.FindDevice(6, six)->GetDeviceStatus()->m_wsDeviceName);

    registrytest::CRecordXML own = registrytest::StatusXML(5, L"Five");
    // On success the scope and the status pointer are filled together, and the scope holds the
    // same channel that a lookup of 5 finds.
    EXPECT_TRUE(m_Map.AcceptCaptureDeviceStatus(m_A.Get(), own.Element(), scope, &status));
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(L"Five", status->m_wsDeviceName);
    CStickyScope five;
    EXPECT_EQ(scope.m_p, m_Map.FindDevice(5, five));
}

TEST_F(CaptureDeviceChannelsMapTest, ConnectedDevicesQueries)
{
    Register(7, m_A.Get());
    Register(3, m_A.Get());
    Register(5, m_B.Get());
    SConnectedDeviceEntry entries[4];

    // A null array or a size of 0 asks for the number of devices. With both given, the answer is
    // the number of rows filled.
    EXPECT_EQ(3, m_Map.GetAllConnectedDevices(nullptr, 4));
    EXPECT_EQ(3, m_Map.GetAllConnectedDevices(entries, 0));
    // Room for two of the three devices yields the two lowest identifiers, 3 and 5, although 7 was
    // registered first.
    EXPECT_EQ(2, m_Map.GetAllConnectedDevices(entries, 2));
    EXPECT_EQ(3u, entries[0].m_uiDeviceID);
    EXPECT_EQ(5u, entries[1].m_uiDeviceID);

    CDeviceIDsSet ids;
    // An empty set selects no device; it is not read as "no filter".
    EXPECT_EQ(0, m_Map.GetConnectedDevices(ids, entries, 0));
    ids.insert(7);
    ids.insert(5);
    // Device 9 is not connected, so the three identifiers asked for can match two devices at most.
    ids.insert(9);
    struct SCase
    {
        int max;
        int expected;
    };
    // A maximum of 0 means no limit here and gives both matches, 1 cuts the result to one, and a
    // negative maximum gives none. The count is the same with or without an array to fill.
    const SCase cases[] = {{0, 2}, {1, 1}, {4, 2}, {-1, 0}};
    for (const SCase& c : cases)
    {
        EXPECT_EQ(c.expected, m_Map.GetConnectedDevices(ids, nullptr, c.max)) << c.max;
        // With a maximum of 0 the rows are still written, so the array needs room for every match.
        // Two are written here and four fit.
        SConnectedDeviceEntry rows[4];
        EXPECT_EQ(c.expected, m_Map.GetConnectedDevices(ids, rows, c.max)) << c.max;
        if (c.expected > 0)
        {
            EXPECT_EQ(5u, rows[0].m_uiDeviceID);
        }
        if (c.expected > 1)
        {
            EXPECT_EQ(7u, rows[1].m_uiDeviceID);
        }
    }
}

// One page of the registered devices: the rows numbered first on in ascending identifier,
// with the total, and nothing from past the end.
TEST_F(CaptureDeviceChannelsMapTest, ConnectedDevicesPageCopiesOnlyItsRows)
{
    // Registered out of order; ascending they are 2, 5, 9, 11, 14, which is the order the pages
    // below are cut from.
    for (int device : {9, 2, 14, 5, 11})
        Register(device, m_A.Get());
    // The first number is a row index and not an identifier: from row 2 with room for 2 come rows
    // 2 and 3, which are 9 and 11. From row 4 just 14 is left, a start past the end gives nothing,
    // and -3 counts from the first row.
    struct
    {
        int m_iFirst;
        int m_iRoom;
        std::vector<unsigned int> m_vIDs;
    } cases[] = {
        {0, 2, {2, 5}}, {2, 2, {9, 11}}, {4, 2, {14}}, {3, 10, {11, 14}},
        {5, 2, {}},     {9, 2, {}},      {0, 0, {}},   {-3, 1, {2}},
    };
    for (const auto& c : cases)
    {
        // Ten rows match the largest room in the table above.
        SConnectedDeviceEntry rows[10];
        // Starts at a value that cannot be a count, to show that the total is written even when
        // the page is empty.
        int total = -1;
        int filled = m_Map.GetConnectedDevicesPage(c.m_iFirst, rows, c.m_iRoom, total);
        EXPECT_EQ(5, total) << c.m_iFirst;
        // Stops the test on a wrong count, because the loop below indexes the expected list with
        // it.
        ASSERT_EQ(static_cast<int>(c.m_vIDs.size()), filled) << c.m_iFirst << " " << c.m_iRoom;
        for (int i = 0; i < filled; ++i)
            EXPECT_EQ(c.m_vIDs[static_cast<size_t>(i)], rows[i].m_uiDeviceID) << c.m_iFirst;
    }
    int total = -1;
    // Without an array no row is filled, but the total is still reported, so a caller can ask for
    // the size first.
    EXPECT_EQ(0, m_Map.GetConnectedDevicesPage(0, nullptr, 5, total));
    EXPECT_EQ(5, total);
    EXPECT_EQ(0, m_Map.CountDevicesBelow(1));
    // The comparison is strict: below 9 there are 2 and 5, and from 10 on the 9 itself counts as
    // well. The result is also the row index at which an identifier stands or would stand.
    EXPECT_EQ(2, m_Map.CountDevicesBelow(9));
    EXPECT_EQ(3, m_Map.CountDevicesBelow(10));
    EXPECT_EQ(5, m_Map.CountDevicesBelow(100));
}

TEST_F(CaptureDeviceChannelsMapTest, SnapshotHoldsItsChannelsAfterTheMapLetsGo)
{
    // Built from the hub alone, the vector starts without channels; the snapshot below is filled
    // from the map it is given.
    CCaptureDeviceChannelsVector empty(m_Hub.Get());
    EXPECT_EQ(0u, empty.Size());
    for (int device = 1; device <= 7; ++device)
        Register(device, m_A.Get());
    // The snapshot takes its own references, which is what lets the channels be read after the map
    // has been emptied.
    CCaptureDeviceChannelsVector snapshot(m_Map, m_Hub.Get());
    ASSERT_EQ(7u, snapshot.Size());
    m_Map.LoseAllDevices();
    EXPECT_EQ(0, m_Map.GetNumDevices());
    // The identifiers 1 to 7 were registered in ascending order and are copied that way, so
    // position i holds device i + 1.
    for (size_t i = 0; i < snapshot.Size(); ++i)
        EXPECT_EQ(static_cast<int>(i + 1), snapshot.Channels()[i]->GetDeviceID());
    // LoseAllDevices changes no usage and the channels keep their contexts until they go.
    EXPECT_TRUE(snapshot.Channels()[0]->IsInUse());
    // These were the last references to the channels. They are destroyed here and give A back,
    // which the count of 1 below confirms.
    snapshot.ReleaseAll();
    EXPECT_EQ(0u, snapshot.Size());
    EXPECT_EQ(1, m_A.References());
}

// ---- Through the hub ----

class HubDeviceChannelsTest : public ::testing::Test
{
protected:
    HubDeviceChannelsTest() : m_Hub(m_Logger), m_A(m_Hub.Get(), &m_Logger), m_B(m_Hub.Get(), &m_Logger) {}

    void Register(int device, CMessagingConnnectionContext* context)
    {
        CCaptureDeviceChannel* channel = registrytest::NewChannel(device, context);
        bool contextIsNew, deviceIsNew;
        // The channel goes to the hub's own map, so the hub calls in these tests and the
        // registrations work on the same data.
        m_Hub->GetCaptureDeviceChannelsMap()->AcceptNewCaptureDeviceChannel(channel, context, contextIsNew,
                                                                            deviceIsNew);
        channel->Release();
    }

    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    contexttest::CHubHolder m_Hub;
    CTestContext m_A;
    CTestContext m_B;
};

TEST_F(HubDeviceChannelsTest, ContextIsVerifiedThroughTheMap)
{
    ASSERT_NE(nullptr, m_Hub->GetCaptureDeviceChannelsMap());
    EXPECT_FALSE(m_Hub->VerifyContextForDevice(5, m_A.Get()));
    Register(5, m_A.Get());
    EXPECT_TRUE(m_Hub->VerifyContextForDevice(5, m_A.Get()));
    // Being registered is not enough: the context asked about must be one of the device's own. An
    // unknown device and a null context are refused as well.
    EXPECT_FALSE(m_Hub->VerifyContextForDevice(5, m_B.Get()));
    EXPECT_FALSE(m_Hub->VerifyContextForDevice(6, m_A.Get()));
    EXPECT_FALSE(m_Hub->VerifyContextForDevice(5, nullptr));
    CStickyScope scope;
    // This overload answers with the channel instead of a bool and leaves it in the scope, so the
    // caller can go on using it.
    CCaptureDeviceChannel* channel = m_Hub->VerifyContextForDevice(5, m_A.Get(), scope);
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(channel, scope.m_p);
}

TEST_F(HubDeviceChannelsTest, ConnectionTerminationDropsTheDevicesOfItsLastConnection)
{
    Register(5, m_A.Get());
    Register(6, m_A.Get());
    Register(6, m_B.Get());
    // Device 5 had A alone and goes with it. Device 6 was bound to A and B, so it stays and is
    // reached through B from now on.
    EXPECT_TRUE(m_Hub->HandleConnectionTermination(*m_A.Get()));
    CCaptureDeviceChannelsMap* map = m_Hub->GetCaptureDeviceChannelsMap();
    EXPECT_FALSE(map->HasDevice(5));
    EXPECT_TRUE(map->HasDevice(6));
    EXPECT_TRUE(m_Hub->VerifyContextForDevice(6, m_B.Get()));
    EXPECT_FALSE(m_Hub->VerifyContextForDevice(6, m_A.Get()));
    EXPECT_EQ(1, m_A.References());
}

TEST_F(HubDeviceChannelsTest, ReleasingTheHubResourcesEmptiesTheMap)
{
    Register(5, m_A.Get());
    // The map object itself still answers afterwards; its devices and their context references are
    // what has gone.
    m_Hub->ReleaseAllResources();
    EXPECT_FALSE(m_Hub->GetCaptureDeviceChannelsMap()->HasDevice(5));
    EXPECT_EQ(1, m_A.References());
}

} // namespace

namespace
{

// A hub whose monitors may see the even devices and find the devices below 100 searchable.
class CIntroducingHub : public CMessagingProtocolManagement
{
public:
    bool BuildDeviceConnectionMessagesForMonitor(int device, CStringsVector* texts,
                                                 CMessagingConnnectionContext*) override
    {
        // A null list means that the caller wants to know whether the device may be seen and needs
        // no messages. When a list is passed the answer is false.
        return texts == nullptr && device % 2 == 0;
    }
    EDeviceAccessLevel GetDeviceAccessLevel(int device, CMessagingConnnectionContext*) override
    {
        // Identifiers from 100 on are reported at "Aware", so a test picks the level simply by
        // choosing the number.
        return device < 100 ? EDAL_LEVEL_SEARCHABLE : EDAL_LEVEL_AWARE;
    }
};

class DeviceIntroductionsTest : public ::testing::Test
{
protected:
    // The hub is built by hand because it is a derived type. The contexts are held by pointers so
    // that they can be created after the hub's resources are initialised and dropped before the
    // hub is released.
    DeviceIntroductionsTest() : m_pHub(new AutoDeleteThreadObjectImpl<CIntroducingHub>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pA.reset(new CTestContext(m_pHub, &m_Logger));
        m_pMonitor.reset(new CTestContext(m_pHub, &m_Logger));
    }
    ~DeviceIntroductionsTest() override
    {
        // The contexts go first, while the hub they were built on still exists.
        m_pA.reset();
        m_pMonitor.reset();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }

    void Register(int device, CMessagingConnnectionContext* context, const std::wstring& name)
    {
        CCaptureDeviceChannel* channel = registrytest::NewChannel(device, context);
        registrytest::CRecordXML status = registrytest::StatusXML(device, name);
        // The status is set before the channel is offered, so the device already has its name when
        // it becomes findable in the map.
        channel->SetStatus(status.Element());
        bool contextIsNew, deviceIsNew;
        m_pHub->GetCaptureDeviceChannelsMap()->AcceptNewCaptureDeviceChannel(channel, context, contextIsNew,
                                                                             deviceIsNew);
        channel->Release();
    }
    // Whether the device was queued on the monitor already (queuing it again answers 3).
    bool WasQueued(int device) { return m_pMonitor->Get()->QueueDeviceToSend(device) == 3; }

    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    CMessagingProtocolManagement* m_pHub;
    std::unique_ptr<CTestContext> m_pA;
    std::unique_ptr<CTestContext> m_pMonitor;
};

TEST_F(DeviceIntroductionsTest, VisibleDevicesOfOtherConnectionsAreQueued)
{
    Register(2, m_pA->Get(), L"Two");
    Register(3, m_pA->Get(), L"Three");
    Register(4, m_pMonitor->Get(), L"Four"); // reached through the monitor's own connection
    m_pHub->GetCaptureDeviceChannelsMap()->FillDevicesToSend(m_pMonitor->Get());
    // Asking queues the device as a side effect, so each device can be asked about once per test;
    // a second question would always be answered with true.
    EXPECT_TRUE(WasQueued(2));
    // 3 is odd, so this hub does not let the monitor see it. 4 is even and visible, but it is left
    // out because the monitor's own connection already carries it.
    EXPECT_FALSE(WasQueued(3));
    EXPECT_FALSE(WasQueued(4));
}

TEST_F(DeviceIntroductionsTest, SearchQueuesSearchableDevicesWhoseNameMatches)
{
    Register(5, m_pA->Get(), L"Harbour crane");
    Register(7, m_pA->Get(), L"Delivery van");
    Register(105, m_pA->Get(), L"Harbour crane");       // seen at a higher level
    Register(9, m_pMonitor->Get(), L"Harbour crane");   // the monitor's own device
    // The search text is in lower case and is part of the name, so the match ignores case and does
    // not need the whole name.
    m_pHub->GetCaptureDeviceChannelsMap()->SearchAndFillDevicesToSend(m_pMonitor->Get(), L"harbour");
    EXPECT_TRUE(WasQueued(5));
    // Each device left out fails on a different ground: 7 by its name, 105 by its level and 9
    // because it belongs to the monitor's own connection.
    EXPECT_FALSE(WasQueued(7));
    EXPECT_FALSE(WasQueued(105));
    EXPECT_FALSE(WasQueued(9));
}

// The summaries of the devices seen at level "Aware": by the public tables without a context,
// and never of a device reached through the asking connection itself.
TEST_F(DeviceIntroductionsTest, SummariesListTheDevicesVisibleAtLevelAware)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    // Devices without an entry fall back to this level, and the old entries are removed so that
    // the four set below are the whole table.
    tables->SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables->RemoveAllDefaultDeviceAccessPermissionEntries();
    const std::pair<int, EDeviceAccessLevel> levels[] = {
        {2, EDAL_LEVEL_AWARE}, {3, EDAL_LEVEL_SEARCHABLE}, {4, EDAL_LEVEL_ACTIVE}, {6, EDAL_LEVEL_ACTIVE}};
    // The number of entries is set first, since the loop then writes each one by its index.
    tables->SetNumDefaultDeviceAccessPermissionEntries(4);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(tables->SetDefaultDeviceAccessPermissionEntry(i, levels[i].first, levels[i].second));
    Register(2, m_pA->Get(), L"Two");
    Register(3, m_pA->Get(), L"Three");
    Register(4, m_pMonitor->Get(), L"Four");
    Register(5, m_pA->Get(), L"Five"); // no entry: the default, forbidden
    Register(6, m_pA->Get(), L"Six");

    // Puts identifier and name into one string, so that a single comparison covers the content,
    // the number and the order of the rows.
    auto names = [](const SDevicesSummaryMessage& message) {
        std::vector<std::wstring> listed;
        for (const auto& device : message.m_vDevices)
            listed.push_back(std::to_wstring(device.m_iDeviceID) + L" " + device.m_wsName);
        return listed;
    };
    CCaptureDeviceChannelsMap* map = m_pHub->GetCaptureDeviceChannelsMap();
    SDevicesSummaryMessage publicView;
    // Without a context no device counts as the asker's own, so 4 is listed although the monitor
    // carries it. "Active" ranks above "Aware" and passes, while "Searchable" for 3 and the
    // forbidden default for 5 do not.
    map->AddDevicesSummary(publicView, nullptr, tables);
    EXPECT_EQ((std::vector<std::wstring>{L"2 Two", L"4 Four", L"6 Six"}), names(publicView));

    // A connection without a user sees what the public sees when unlisted users are allowed;
    // its own device is not summarised to it.
    tables->AllowUnlistedUsers(true);
    SDevicesSummaryMessage connectionView;
    // Here the context is given and the tables are null. The result still follows the entries set
    // above and not the hub's GetDeviceAccessLevel, which would call 2 and 6 merely searchable and
    // leave the list empty.
    map->AddDevicesSummary(connectionView, m_pMonitor->Get(), nullptr);
    EXPECT_EQ((std::vector<std::wstring>{L"2 Two", L"6 Six"}), names(connectionView));
}

} // namespace
