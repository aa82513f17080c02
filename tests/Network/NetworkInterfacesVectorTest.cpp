/*
 * Tests the list of network interfaces that platform refreshes share: how names are classified,
 * how found addresses are merged into entries, and what a listener hears. A test fills m_vaFound
 * and calls Update, which reaches InternalUpdate unless updating is disabled. That override clears
 * the seen flags, merges each found address with Set and drops the entries not found again. The
 * recording listener keeps every announcement as text, in order, so the tests can compare whole
 * sequences.
 */
#include "Network/NetworkInterfacesVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingAddressListener.h"

namespace
{

// Only a mark to compare with: no object lives at this address, so nothing may call through the
// pointer.
INetworkConnectionsProvider* const kProvider = reinterpret_cast<INetworkConnectionsProvider*>(0x1234);

// The pointers are borrowed, so the texts must stay alive until the Update that reads them has
// returned.
struct SAddress
{
    const wchar_t* name;
    const char* address;
    const char* mask;
    const char* broadcast;
};

// A list refreshed from a scripted set of addresses, merged the way a platform refresh does.
class CScriptedInterfaces : public CNetworkInterfacesVector
{
public:
    CScriptedInterfaces() : CNetworkInterfacesVector(kProvider) {}

    std::vector<SAddress> m_vaFound;
    int m_iRefreshes = 0;
    // Holds the count of the latest refresh only. It separates an entry that was dropped from one
    // that merely got another address, which counts 0 here.
    int m_iRemoved = 0;

    // Calls Set with no refresh around it: flags are not cleared and no entry is removed, yet the
    // listener hears of the change at once.
    bool Merge(const wchar_t* name, const char* address, const char* mask = "", const char* broadcast = "")
    {
        return Set(name, address, mask, broadcast);
    }

protected:
    bool InternalUpdate() override
    {
        ++m_iRefreshes;
        // Has to come before the first Set. A flag left from the previous refresh would keep an
        // entry whose address is gone.
        ClearSeenFlags();
        bool changed = false;
        // Set stands left of the || so that it runs for every address. The other way round, the
        // first change would skip the remaining calls, and their entries would be removed as not
        // seen.
        for (const SAddress& found : m_vaFound)
            changed = Set(found.name, found.address, found.mask, found.broadcast) || changed;
        // Must wait until the whole set is merged, because an entry not seen yet may still be
        // matched or re-addressed by a later record.
        m_iRemoved = RemoveNotSeen();
        // A removal counts as a change even when no Set reported one, as when nothing is found any
        // more.
        return changed || m_iRemoved > 0;
    }
};

class NetworkInterfacesVectorTest : public ::testing::Test
{
protected:
    void SetUp() override { m_siList.SetChangesListener(&m_ralListener); }

    std::wstring Name(int index)
    {
        const wchar_t* name = m_siList.GetName(index);
        return name != nullptr ? name : L"(null)";
    }

    CScriptedInterfaces m_siList;
    CRecordingAddressListener m_ralListener;
};

TEST_F(NetworkInterfacesVectorTest, ClassifiesNewEntriesByName)
{
    // Prefixes count only at the start and with exact case, so "veth0" is unknown. "Loopback" and
    // "Local" win over a prefix such as "tun" or "ppp": "tunLoopback" is localhost with priority
    // 0, "pppLocal" is ethernet with priority 1.
    struct SCase
    {
        const wchar_t* name;
        ENetworkInterfaceType type;
        int priority;
    } cases[] = {
        {L"lo", ENIT_LOCALHOST, 0},          {L"Loopback Pseudo-Interface 1", ENIT_LOCALHOST, 0},
        {L"eth0", ENIT_ETHERNET, 1},         {L"Local Area Connection", ENIT_ETHERNET, 1},
        {L"wlan0", ENIT_WIFI, 2},            {L"ra0", ENIT_WIFI, 2},
        {L"en0", ENIT_WIFI, 2},              {L"enp3s0", ENIT_WIFI, 2},
        {L"ens33", ENIT_WIFI, 2},            {L"tun0", ENIT_VPN, 6},
        {L"tap1", ENIT_VPN, 6},              {L"ppp0", ENIT_CELLULAR, 7},
        {L"pdp_ip0", ENIT_CELLULAR, 7},      {L"usb0", ENIT_CELLULAR, 7},
        {L"rmnet0", ENIT_CELLULAR, 7},       {L"bond0", ENIT_UNKNOWN, 5},
        {L"veth0", ENIT_UNKNOWN, 5},         {L"l", ENIT_UNKNOWN, 5},
        // The first rule that holds decides: "lo" before "Local", "eth" before "en".
        {L"loLocal", ENIT_LOCALHOST, 0},     {L"enLocal", ENIT_ETHERNET, 1},
        {L"tunLoopback", ENIT_LOCALHOST, 0}, {L"pppLocal", ENIT_ETHERNET, 1},
    };
    int index = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(mu::WideStringToNarrow(c.name));
        // All cases share one address, so the name alone makes each entry new. New entries go to
        // the end, which is why index can simply count along.
        EXPECT_TRUE(m_siList.Merge(c.name, "10.0.0.1"));
        EXPECT_EQ(c.type, m_siList.GetType(index));
        EXPECT_EQ(c.priority, m_siList.GetPriority(index));
        ++index;
    }
    EXPECT_EQ(index, m_siList.GetNumInterfaces());
}

TEST_F(NetworkInterfacesVectorTest, ReadingOutOfRangeGivesNothing)
{
    ASSERT_TRUE(m_siList.Merge(L"eth0", "10.0.0.1", "255.0.0.0", "10.255.255.255"));
    // With one entry, 1 is the first index past the end and -1 the last one before the start.
    for (int index : {-1, 1, 1000})
    {
        EXPECT_EQ(nullptr, m_siList.GetName(index));
        EXPECT_EQ(nullptr, m_siList.GetAddress(index));
        EXPECT_EQ(nullptr, m_siList.GetMask(index));
        EXPECT_EQ(nullptr, m_siList.GetBroadAddr(index));
        EXPECT_EQ(-1, m_siList.GetPriority(index));
        // ENIT_UNKNOWN is also the type of real entries such as "bond0", whose priority is 5; the
        // priority of -1 is what marks a bad index.
        EXPECT_EQ(ENIT_UNKNOWN, m_siList.GetType(index));
    }
    EXPECT_STREQ(L"eth0", m_siList.GetName(0));
    EXPECT_STREQ("10.0.0.1", m_siList.GetAddress(0));
    EXPECT_STREQ("255.0.0.0", m_siList.GetMask(0));
    EXPECT_STREQ("10.255.255.255", m_siList.GetBroadAddr(0));
}

TEST_F(NetworkInterfacesVectorTest, SameAddressAgainChangesNothingEvenWithNewMask)
{
    m_siList.m_vaFound = {{L"lo", "127.0.0.1", "255.0.0.0", ""}, {L"eth0", "192.168.1.5", "255.255.255.0", "192.168.1.255"}};
    EXPECT_TRUE(m_siList.Update());
    // An event reads: kind, name, type as a number, priority, address. For "lo" that is type 1 and
    // priority 0.
    EXPECT_EQ((std::vector<std::string>{"new lo 1 0 127.0.0.1", "new eth0 2 1 192.168.1.5"}), m_ralListener.m_vsEvents);
    for (INetworkConnectionsProvider* provider : m_ralListener.m_vpProviders)
        EXPECT_EQ(kProvider, provider);

    m_ralListener.m_vsEvents.clear();
    // Name and address still match, so the entry counts as found and keeps its old mask and
    // broadcast address.
    m_siList.m_vaFound[1].mask = "255.255.0.0";
    m_siList.m_vaFound[1].broadcast = "192.168.255.255";
    EXPECT_FALSE(m_siList.Update());
    EXPECT_TRUE(m_ralListener.m_vsEvents.empty());
    EXPECT_STREQ("255.255.255.0", m_siList.GetMask(1));
    EXPECT_STREQ("192.168.1.255", m_siList.GetBroadAddr(1));
}

TEST_F(NetworkInterfacesVectorTest, NewAddressKeepsTheEntryAndTellsLossFirst)
{
    // Classified when created; a later re-address keeps type and priority.
    m_siList.m_vaFound = {{L"eth0", "10.1.1.1", "255.255.255.0", "10.1.1.255"}};
    ASSERT_TRUE(m_siList.Update());
    m_ralListener.m_vsEvents.clear();

    m_siList.m_vaFound = {{L"eth0", "10.2.2.2", "255.255.0.0", "10.2.255.255"}};
    EXPECT_TRUE(m_siList.Update());
    // The loss carries the old address and the new event the new one; both show the type and
    // priority kept in the entry.
    EXPECT_EQ((std::vector<std::string>{"loss eth0 2 1 10.1.1.1", "new eth0 2 1 10.2.2.2"}), m_ralListener.m_vsEvents);
    ASSERT_EQ(1, m_siList.GetNumInterfaces());
    EXPECT_STREQ("10.2.2.2", m_siList.GetAddress(0));
    EXPECT_STREQ("255.255.0.0", m_siList.GetMask(0));
    EXPECT_STREQ("10.2.255.255", m_siList.GetBroadAddr(0));
    // The loss was announced while merging, not by a removal, since the entry was reused.
    EXPECT_EQ(0, m_siList.m_iRemoved);
}

TEST_F(NetworkInterfacesVectorTest, SeveralAddressesOfOneInterfaceKeepOneEntryEach)
{
    m_siList.m_vaFound = {{L"eth0", "10.0.0.1", "", ""}, {L"eth0", "10.0.0.2", "", ""}, {L"wlan0", "10.9.0.1", "", ""}};
    ASSERT_TRUE(m_siList.Update());
    ASSERT_EQ(3, m_siList.GetNumInterfaces());

    // Found again in another order: every address finds its own entry.
    m_ralListener.m_vsEvents.clear();
    m_siList.m_vaFound = {{L"wlan0", "10.9.0.1", "", ""}, {L"eth0", "10.0.0.2", "", ""}, {L"eth0", "10.0.0.1", "", ""}};
    EXPECT_FALSE(m_siList.Update());
    EXPECT_TRUE(m_ralListener.m_vsEvents.empty());
    EXPECT_EQ(3, m_siList.GetNumInterfaces());

    // One address gone: its entry is removed, the other stays.
    m_siList.m_vaFound = {{L"eth0", "10.0.0.2", "", ""}, {L"wlan0", "10.9.0.1", "", ""}};
    EXPECT_TRUE(m_siList.Update());
    EXPECT_EQ((std::vector<std::string>{"loss eth0 2 1 10.0.0.1"}), m_ralListener.m_vsEvents);
    ASSERT_EQ(2, m_siList.GetNumInterfaces());
    // Entries behind a removed one move up, so an index read before an Update may mean another
    // interface afterwards.
    EXPECT_STREQ("10.0.0.2", m_siList.GetAddress(0));
    EXPECT_STREQ(L"wlan0", m_siList.GetName(1));
}

TEST_F(NetworkInterfacesVectorTest, ReAddressTakesTheLastUnseenEntryOfThatName)
{
    ASSERT_TRUE(m_siList.Merge(L"eth0", "10.0.0.1"));
    ASSERT_TRUE(m_siList.Merge(L"eth0", "10.0.0.2"));
    m_ralListener.m_vsEvents.clear();

    m_siList.m_vaFound = {{L"eth0", "10.0.0.1", "", ""}, {L"eth0", "10.0.0.3", "", ""}};
    EXPECT_TRUE(m_siList.Update());
    EXPECT_EQ((std::vector<std::string>{"loss eth0 2 1 10.0.0.2", "new eth0 2 1 10.0.0.3"}), m_ralListener.m_vsEvents);
    ASSERT_EQ(2, m_siList.GetNumInterfaces());
    EXPECT_STREQ("10.0.0.1", m_siList.GetAddress(0));
    EXPECT_STREQ("10.0.0.3", m_siList.GetAddress(1));
}

TEST_F(NetworkInterfacesVectorTest, NamesAreComparedExactly)
{
    ASSERT_TRUE(m_siList.Merge(L"eth0", "10.0.0.1"));
    m_siList.m_vaFound = {{L"ETH0", "10.0.0.1", "", ""}};
    EXPECT_TRUE(m_siList.Update());
    // The first event comes from Merge. A different name makes a separate entry, so here the new
    // address is told before the loss, which follows only when unseen entries are removed. "ETH0"
    // misses the "eth" rule and gets type 0, priority 5.
    EXPECT_EQ((std::vector<std::string>{"new eth0 2 1 10.0.0.1", "new ETH0 0 5 10.0.0.1", "loss eth0 2 1 10.0.0.1"}),
              m_ralListener.m_vsEvents);
    ASSERT_EQ(1, m_siList.GetNumInterfaces());
    EXPECT_STREQ(L"ETH0", m_siList.GetName(0));
}

TEST_F(NetworkInterfacesVectorTest, EverythingGoneEmptiesTheList)
{
    m_siList.m_vaFound = {{L"lo", "127.0.0.1", "", ""}, {L"ppp0", "10.64.0.7", "", "10.64.0.1"}};
    ASSERT_TRUE(m_siList.Update());
    m_ralListener.m_vsEvents.clear();
    m_siList.m_vaFound.clear();
    EXPECT_TRUE(m_siList.Update());
    EXPECT_EQ(2, m_siList.m_iRemoved);
    EXPECT_EQ(0, m_siList.GetNumInterfaces());
    EXPECT_EQ((std::vector<std::string>{"loss lo 1 0 127.0.0.1", "loss ppp0 4 7 10.64.0.7"}), m_ralListener.m_vsEvents);
    // The list is already empty, so nothing is removed and there is no change to report.
    EXPECT_FALSE(m_siList.Update());
}

TEST_F(NetworkInterfacesVectorTest, DisabledUpdateLeavesTheListAlone)
{
    m_siList.m_vaFound = {{L"eth0", "10.0.0.1", "", ""}};
    // EnableUpdate returns the previous setting: true here, false when it is switched on again
    // below.
    EXPECT_TRUE(m_siList.EnableUpdate(false));
    EXPECT_FALSE(m_siList.Update());
    EXPECT_EQ(0, m_siList.m_iRefreshes);
    EXPECT_EQ(0, m_siList.GetNumInterfaces());
    EXPECT_FALSE(m_siList.EnableUpdate(true));
    EXPECT_TRUE(m_siList.Update());
    EXPECT_EQ(1, m_siList.GetNumInterfaces());
}

TEST_F(NetworkInterfacesVectorTest, WithoutListenerChangesStillApply)
{
    // The three updates add, re-address and remove an entry, the cases that would each announce
    // something.
    m_siList.SetChangesListener(nullptr);
    m_siList.m_vaFound = {{L"eth0", "10.0.0.1", "", ""}};
    EXPECT_TRUE(m_siList.Update());
    m_siList.m_vaFound = {{L"eth0", "10.0.0.2", "", ""}};
    EXPECT_TRUE(m_siList.Update());
    m_siList.m_vaFound.clear();
    EXPECT_TRUE(m_siList.Update());
    EXPECT_TRUE(m_ralListener.m_vsEvents.empty());
    EXPECT_EQ(0, m_siList.GetNumInterfaces());
}

TEST_F(NetworkInterfacesVectorTest, OverlongTextsAreCutAndStillMatch)
{
    std::wstring longName(300, L'x');
    const char* longAddress = "123.123.123.123.123.123";  // 23 characters
    EXPECT_TRUE(m_siList.Merge(longName.c_str(), longAddress, longAddress, longAddress));
    ASSERT_EQ(1, m_siList.GetNumInterfaces());
    // 300 characters are cut to 255 for the name, and 23 to 19 for each address text.
    EXPECT_EQ(std::wstring(255, L'x'), m_siList.GetName(0));
    EXPECT_STREQ("123.123.123.123.123", m_siList.GetAddress(0));
    EXPECT_STREQ("123.123.123.123.123", m_siList.GetMask(0));
    EXPECT_STREQ("123.123.123.123.123", m_siList.GetBroadAddr(0));

    // The same overlong address found again is the same entry, not a new one each refresh.
    m_siList.m_vaFound = {{longName.c_str(), longAddress, "", ""}};
    // Holds only if the found texts are compared in their cut form; the full 23 characters would
    // never equal the stored 19. The empty mask changes nothing, as the address is the same.
    EXPECT_FALSE(m_siList.Update());
    EXPECT_EQ(1, m_siList.GetNumInterfaces());
}

TEST(NetworkInterfaceEntryTest, SetAddressesTreatsNullAsEmpty)
{
    SNetworkInterfaceEntry entry{};
    entry.SetAddresses("1.2.3.4", "255.255.255.0", "1.2.3.255");
    // Each argument is handled by itself: the nulls clear the texts set before, while the third
    // field still takes its new value.
    entry.SetAddresses(nullptr, nullptr, "9.9.9.9");
    EXPECT_STREQ("", entry.m_szAddress);
    EXPECT_STREQ("", entry.m_szMask);
    EXPECT_STREQ("9.9.9.9", entry.m_szBroadcast);
}

} // namespace
