/*
 * Checks the IPv4 interface list and the hardware address lookup at two levels. The fixture tests
 * feed scripted records through a fake source, call Update, and then compare both the list's rows
 * and the events its listener recorded. The namespace tests configure real links with ip commands
 * and read them back from within that namespace, so the kernel supplies the records. One further
 * test calls the link classifier directly against a folder tree it builds under /tmp. Rows and
 * events are compared as flat strings, so an entry's type and priority show up as bare numbers at
 * the end of a row.
 */
#include "Network/PosixNetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "FakeAddressSource.h"
#include "NetworkNamespace.h"
#include "RecordingAddressListener.h"

namespace
{

// A marker value, not the address of an object: it may be stored, passed on and compared, but not
// dereferenced. The first test checks that the listener gets it back unchanged.
INetworkConnectionsProvider* const kProvider = reinterpret_cast<INetworkConnectionsProvider*>(0x5678);

// "name address mask broadcast type priority" of every entry, in list order.
std::vector<std::string> Describe(INetworkInterfaces& list)
{
    std::vector<std::string> lines;
    for (int i = 0; i < list.GetNumInterfaces(); ++i)
    {
        lines.push_back(mu::WideStringToNarrow(list.GetName(i)) + " " + list.GetAddress(i) + " " + list.GetMask(i) +
                        " " + list.GetBroadAddr(i) + " " + std::to_string(list.GetType(i)) + " " +
                        std::to_string(list.GetPriority(i)));
    }
    return lines;
}

class PosixNetworkInterfacesTest : public ::testing::Test
{
protected:
    // The list is given the source's address during initialisation, while the listener is attached
    // in the body, when all members, including the later declared m_ralListener, have been
    // constructed.
    PosixNetworkInterfacesTest() : m_pniList(kProvider, &m_fasSource) { m_pniList.SetChangesListener(&m_ralListener); }

    // Declared before the list that holds a pointer to it, so it is built first and destroyed
    // after the list. Keep this order.
    CFakeAddressSource m_fasSource;
    CPosixNetworkInterfaces m_pniList;
    CRecordingAddressListener m_ralListener;
};

TEST_F(PosixNetworkInterfacesTest, ListsUsableIPv4AddressesWithTheirTexts)
{
    m_fasSource.m_vfrRecords = {
        Record("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
        Record("eth0", kUp | IFF_BROADCAST, "192.168.10.20", "255.255.255.0", "192.168.10.255"),
        Record("eth0", kUp | IFF_BROADCAST, "fe80::1", "", "", AF_INET6),
        Record("wlan0", kUp | IFF_BROADCAST, "10.20.30.40", "255.255.0.0", "10.20.255.255"),
        Record("ppp0", kUp | IFF_POINTOPOINT, "100.64.1.2", "255.255.255.255", "10.64.64.64"),
    };
    EXPECT_TRUE(m_pniList.Update());
    EXPECT_EQ((std::vector<std::string>{
                  "lo 127.0.0.1 255.0.0.0  1 0",
                  "eth0 192.168.10.20 255.255.255.0 192.168.10.255 2 1",
                  "wlan0 10.20.30.40 255.255.0.0 10.20.255.255 3 2",
                  "ppp0 100.64.1.2 255.255.255.255 10.64.64.64 4 7",
              }),
              Describe(m_pniList));
    // Additions are announced in list order. An event reads kind, name, type, priority, address,
    // which differs from the column order of Describe.
    EXPECT_EQ((std::vector<std::string>{"new lo 1 0 127.0.0.1", "new eth0 2 1 192.168.10.20",
                                        "new wlan0 3 2 10.20.30.40", "new ppp0 4 7 100.64.1.2"}),
              m_ralListener.m_vsEvents);
    for (INetworkConnectionsProvider* provider : m_ralListener.m_vpProviders)
        EXPECT_EQ(kProvider, provider);
    // Every successful read must be released exactly once. The count reaches 2 after the second
    // Update below, so the release also happens when nothing has changed.
    EXPECT_EQ(1, m_fasSource.m_iFrees);

    // The same records again: nothing changed, nothing announced.
    m_ralListener.m_vsEvents.clear();
    EXPECT_FALSE(m_pniList.Update());
    EXPECT_TRUE(m_ralListener.m_vsEvents.empty());
    EXPECT_EQ(2, m_fasSource.m_iFrees);
}

// Each record but the last breaks one condition for being listed, so a filter that stops working
// adds a row to the result. The last one shows that a missing mask and broadcast do not disqualify
// an interface.
TEST_F(PosixNetworkInterfacesTest, SkipsRecordsThatAreNotUsable)
{
    m_fasSource.m_vfrRecords = {
        Record("eth1", IFF_BROADCAST, "10.0.0.1", "255.0.0.0"),            // down
        Record("eth2", kUp, "0.0.0.0", "255.0.0.0"),                       // no address yet
        Record("eth3", kUp, "255.255.255.255"),                            // not an address
        Record("eth4", kUp, ""),                                           // no address record
        Record("eth5", kUp, "fe80::2", "", "", AF_INET6),                  // not IPv4
        Record("eth6", kUp, "10.0.0.6", "", "", AF_PACKET),                // not IPv4
        Record("", kUp, "10.0.0.7"),                                       // no name
        Record("eth8", kUp, "10.0.0.8"),                                   // usable, no mask or broadcast
    };
    EXPECT_TRUE(m_pniList.Update());
    EXPECT_EQ((std::vector<std::string>{"eth8 10.0.0.8   2 1"}), Describe(m_pniList));
}

// An entry is identified by its address as well as its name, so a new address on eth0 counts as
// one loss plus one gain. Mask and broadcast are carried along with the entry but take no part in
// the comparison.
TEST_F(PosixNetworkInterfacesTest, AddressChangeIsOneEntryAndBroadcastFollows)
{
    m_fasSource.m_vfrRecords = {Record("eth0", kUp, "192.168.1.10", "255.255.255.0", "192.168.1.255")};
    ASSERT_TRUE(m_pniList.Update());
    // Drops the announcement of the first address, leaving only the events of the next Update to
    // compare.
    m_ralListener.m_vsEvents.clear();

    m_fasSource.m_vfrRecords = {Record("eth0", kUp, "172.16.5.9", "255.255.0.0", "172.16.255.255")};
    EXPECT_TRUE(m_pniList.Update());
    EXPECT_EQ((std::vector<std::string>{"loss eth0 2 1 192.168.1.10", "new eth0 2 1 172.16.5.9"}),
              m_ralListener.m_vsEvents);
    EXPECT_EQ((std::vector<std::string>{"eth0 172.16.5.9 255.255.0.0 172.16.255.255 2 1"}), Describe(m_pniList));

    // Only the netmask and broadcast change: not a change, the stored texts stay.
    m_ralListener.m_vsEvents.clear();
    m_fasSource.m_vfrRecords = {Record("eth0", kUp, "172.16.5.9", "255.255.255.0", "172.16.5.255")};
    EXPECT_FALSE(m_pniList.Update());
    EXPECT_TRUE(m_ralListener.m_vsEvents.empty());
    EXPECT_EQ((std::vector<std::string>{"eth0 172.16.5.9 255.255.0.0 172.16.255.255 2 1"}), Describe(m_pniList));
}

// An interface can vanish in two ways while its record is still delivered: it keeps its address
// but loses the up flag, or it stays up with address 0.0.0.0. Both must end in the same single
// loss event.
TEST_F(PosixNetworkInterfacesTest, InterfaceGoingDownOrLosingItsAddressIsRemoved)
{
    struct SCase
    {
        const char* what;
        SFakeRecord later;
    } cases[] = {
        {"down", Record("wlan0", IFF_BROADCAST, "10.1.0.5", "255.255.0.0", "10.1.255.255")},
        {"zero address", Record("wlan0", kUp, "0.0.0.0", "255.255.0.0", "10.1.255.255")},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets its own source, listener and list instead of the fixture's, so entries
        // and events of one case cannot leak into the next. The source again precedes the list
        // that points to it.
        CFakeAddressSource source;
        CRecordingAddressListener listener;
        CPosixNetworkInterfaces list(kProvider, &source);
        list.SetChangesListener(&listener);
        source.m_vfrRecords = {Record("eth0", kUp, "10.0.0.1"), Record("wlan0", kUp, "10.1.0.5", "255.255.0.0")};
        ASSERT_TRUE(list.Update());
        listener.m_vsEvents.clear();

        // eth0 is repeated unchanged, so the expected events also prove that an untouched
        // neighbour is neither dropped nor announced again.
        source.m_vfrRecords = {Record("eth0", kUp, "10.0.0.1"), c.later};
        EXPECT_TRUE(list.Update());
        EXPECT_EQ((std::vector<std::string>{"loss wlan0 3 2 10.1.0.5"}), listener.m_vsEvents);
        EXPECT_EQ((std::vector<std::string>{"eth0 10.0.0.1   2 1"}), Describe(list));
    }
}

// A failed read must not be taken for a host without interfaces, which would remove every entry.
TEST_F(PosixNetworkInterfacesTest, FailedReadLeavesTheListAsItWas)
{
    m_fasSource.m_vfrRecords = {Record("eth0", kUp, "10.0.0.1")};
    ASSERT_TRUE(m_pniList.Update());
    m_fasSource.m_bFail = true;
    // With the records emptied too, an Update that ignored the failure would leave 0 entries
    // instead of 1.
    m_fasSource.m_vfrRecords.clear();
    EXPECT_FALSE(m_pniList.Update());
    EXPECT_EQ(1, m_pniList.GetNumInterfaces());
    // Still 1, from the successful first read: a failed read hands out nothing to release.
    EXPECT_EQ(1, m_fasSource.m_iFrees);
}

// While updating is enabled, changing either setting alters the visible list without a call to
// Update. The two filters combine, so an entry has to pass both.
TEST_F(PosixNetworkInterfacesTest, LocalHostAndSingleInterfaceSettingsApplyAtOnce)
{
    m_fasSource.m_vfrRecords = {
        Record("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
        Record("eth0", kUp, "10.0.0.1"),
        Record("ppp0", kUp | IFF_POINTOPOINT, "10.64.0.2", "", "10.64.0.1"),
    };
    ASSERT_TRUE(m_pniList.Update());
    ASSERT_EQ(3, m_pniList.GetNumInterfaces());

    m_pniList.EnableLocalHost(false);
    EXPECT_EQ((std::vector<std::string>{"eth0 10.0.0.1   2 1", "ppp0 10.64.0.2  10.64.0.1 4 7"}), Describe(m_pniList));

    m_pniList.SetSingleInterface("ppp0");
    EXPECT_EQ((std::vector<std::string>{"ppp0 10.64.0.2  10.64.0.1 4 7"}), Describe(m_pniList));

    // The single interface may be the loopback only while local host is included.
    m_pniList.SetSingleInterface("lo");
    // The name filter admits only lo while the local host filter excludes it, so nothing is left.
    // Enabling local host on the next line brings the entry back with the name filter still set.
    EXPECT_EQ(0, m_pniList.GetNumInterfaces());
    m_pniList.EnableLocalHost(true);
    EXPECT_EQ((std::vector<std::string>{"lo 127.0.0.1 255.0.0.0  1 0"}), Describe(m_pniList));

    // A null name removes the single interface filter. All three entries return in record order,
    // with lo first again.
    m_pniList.SetSingleInterface(nullptr);
    EXPECT_EQ(3, m_pniList.GetNumInterfaces());
    EXPECT_STREQ(L"lo", m_pniList.GetName(0));

    // A setting made while updating is disabled waits for the next enabled refresh.
    m_pniList.EnableUpdate(false);
    m_pniList.SetSingleInterface("eth0");
    EXPECT_EQ(3, m_pniList.GetNumInterfaces());
    // Enabling updates does not apply the waiting setting by itself; the Update that follows does.
    // It returns true although the records are the same, because the visible list shrinks from
    // three entries to one.
    m_pniList.EnableUpdate(true);
    EXPECT_TRUE(m_pniList.Update());
    EXPECT_EQ((std::vector<std::string>{"eth0 10.0.0.1   2 1"}), Describe(m_pniList));
}

// ---- The real system, inside namespaces of the test's own ----

std::map<std::string, std::string> DescribeByName(INetworkInterfaces& list)
{
    // Keyed by name because the order in which the kernel lists interfaces is not part of what is
    // tested. Should an interface have several addresses, the last one listed would overwrite the
    // others.
    std::map<std::string, std::string> byName;
    for (int i = 0; i < list.GetNumInterfaces(); ++i)
    {
        byName[mu::WideStringToNarrow(list.GetName(i))] = std::string(list.GetAddress(i)) + " " + list.GetMask(i) +
                                                          " " + list.GetBroadAddr(i) + " " +
                                                          std::to_string(list.GetType(i)) + " " +
                                                          std::to_string(list.GetPriority(i));
    }
    return byName;
}

// Every interface here is a veth, an ethernet link whatever its name: the kernel decides.
TEST(PosixNetworkInterfacesSystemTest, FollowsTheInterfacesOfTheHost)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    // Both names are ends of one veth pair. wlan0 is therefore expected as "2 1", ethernet, and
    // not as the "3 2" that the scripted wlan0 gets.
    ASSERT_TRUE(ns.Ip("link add eth0 type veth peer name wlan0"));
    ASSERT_TRUE(ns.Ip("addr add 10.77.1.1/24 brd + dev eth0"));
    ASSERT_TRUE(ns.Ip("addr add 10.77.2.1/16 brd + dev wlan0"));
    ASSERT_TRUE(ns.Ip("link set eth0 up"));
    ASSERT_TRUE(ns.Ip("link set wlan0 up"));
    // A second veth pair that stays down.
    ASSERT_TRUE(ns.Ip("link add tun5 type veth peer name tun6"));
    // Has an address but is down, so the first Update must leave it out. It is added without
    // "brd", which is why its broadcast column later repeats 10.77.3.1.
    ASSERT_TRUE(ns.Ip("addr add 10.77.3.1/24 dev tun5"));

    // Where no broadcast address is configured, the system reports the interface's own
    // address in its place.
    CRecordingAddressListener listener;
    CPosixNetworkInterfaces list(kProvider);
    list.SetChangesListener(&listener);
    // Update has to run inside the namespace, because the system reports the interfaces of the
    // caller's network namespace. The list and listener are captured by reference and keep their
    // state between the two runs.
    ASSERT_TRUE(ns.RunInside([&]() {
        EXPECT_TRUE(list.Update());
        EXPECT_EQ((std::map<std::string, std::string>{
                      {"lo", "127.0.0.1 255.0.0.0 127.0.0.1 1 0"},
                      {"eth0", "10.77.1.1 255.255.255.0 10.77.1.255 2 1"},
                      {"wlan0", "10.77.2.1 255.255.0.0 10.77.255.255 2 1"},
                  }),
                  DescribeByName(list));
        EXPECT_FALSE(list.Update());
    }));

    ASSERT_TRUE(ns.Ip("addr del 10.77.1.1/24 dev eth0"));
    ASSERT_TRUE(ns.Ip("addr add 10.77.1.9/24 brd + dev eth0"));
    // This takes the carrier from eth0, its peer, and tun5 comes up below while its own peer stays
    // down. Both are still expected in the list, so being set up is what counts, not having a
    // working link.
    ASSERT_TRUE(ns.Ip("link set wlan0 down"));
    ASSERT_TRUE(ns.Ip("link set tun5 up"));
    listener.m_vsEvents.clear();
    ASSERT_TRUE(ns.RunInside([&]() {
        EXPECT_TRUE(list.Update());
        EXPECT_EQ((std::map<std::string, std::string>{
                      {"lo", "127.0.0.1 255.0.0.0 127.0.0.1 1 0"},
                      {"eth0", "10.77.1.9 255.255.255.0 10.77.1.255 2 1"},
                      {"tun5", "10.77.3.1 255.255.255.0 10.77.3.1 2 1"},
                  }),
                  DescribeByName(list));
    }));
    // Sorted as a copy, since the order between different interfaces depends on the kernel. The
    // listener's own record keeps the real order for the check of eth0 below.
    std::vector<std::string> events = listener.m_vsEvents;
    std::sort(events.begin(), events.end());
    EXPECT_EQ((std::vector<std::string>{"loss eth0 2 1 10.77.1.1", "loss wlan0 2 1 10.77.2.1", "new eth0 2 1 10.77.1.9",
                                        "new tun5 2 1 10.77.3.1"}),
              events);
    // The old address of eth0 is announced gone before the new one.
    auto loss = std::find(listener.m_vsEvents.begin(), listener.m_vsEvents.end(), "loss eth0 2 1 10.77.1.1");
    auto gain = std::find(listener.m_vsEvents.begin(), listener.m_vsEvents.end(), "new eth0 2 1 10.77.1.9");
    EXPECT_LT(loss, gain);
}

// The names of an ordinary host's cards are ethernet like eth0 when the kernel says so; a tun
// device is a VPN and the loopback the local host, whatever they are called.
TEST(PosixNetworkInterfacesSystemTest, TypesComeFromTheKernelNotTheName)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    ASSERT_TRUE(ns.Ip("link add enp0s3 type veth peer name eno1"));
    // A tun device carries no ethernet header and reports a link type of its own, so it comes out
    // as "5 6" despite a name typical of an ethernet card.
    ASSERT_TRUE(ns.Ip("tuntap add dev ens33 mode tun"));
    ASSERT_TRUE(ns.Ip("addr add 10.79.1.1/24 dev enp0s3"));
    ASSERT_TRUE(ns.Ip("addr add 10.79.2.1/24 dev eno1"));
    ASSERT_TRUE(ns.Ip("addr add 10.79.3.1/24 dev ens33"));
    for (const char* name : {"enp0s3", "eno1", "ens33"})
        ASSERT_TRUE(ns.Ip(std::string("link set ") + name + " up"));
    CPosixNetworkInterfaces list(kProvider);
    ASSERT_TRUE(ns.RunInside([&]() {
        EXPECT_TRUE(list.Update());
        std::map<std::string, std::string> types;
        for (int i = 0; i < list.GetNumInterfaces(); ++i)
            types[mu::WideStringToNarrow(list.GetName(i))] =
                std::to_string(list.GetType(i)) + " " + std::to_string(list.GetPriority(i));
        EXPECT_EQ((std::map<std::string, std::string>{
                      {"lo", "1 0"}, {"enp0s3", "2 1"}, {"eno1", "2 1"}, {"ens33", "5 6"}}),
                  types);
    }));
}

// An ethernet link is wireless or a tap by its kernel folder, read only when the folder is the
// interface's own (same index).
TEST(PosixNetworkInterfacesKernelTest, EthernetLinksAreSplitByTheirKernelFolder)
{
    // A writable array is needed, because mkdtemp replaces the X characters in place with the name
    // it creates.
    char folder[] = "/tmp/vuz-sysnet-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string root = folder;
    // Imitates one interface folder of the kernel: an ifindex file with the index, plus an
    // optional entry whose mere presence marks the kind of link. A null entry leaves a plain
    // ethernet card.
    auto make = [&](const std::string& name, int index, const char* entry) {
        std::string path = root + "/" + name;
        mkdir(path.c_str(), 0700);
        FILE* file = fopen((path + "/ifindex").c_str(), "w");
        ASSERT_NE(nullptr, file);
        fprintf(file, "%d\n", index);
        fclose(file);
        if (entry)
            mkdir((path + "/" + entry).c_str(), 0700);
    };
    make("wlp2s0", 3, "wireless");
    make("wlx0", 4, "phy80211");
    make("tap0", 5, "tun_flags");
    make("enp0s3", 6, nullptr);
    // linkType holds the kernel's ARPHRD values, 1 being ethernet. Only those rows depend on the
    // folder: wlp2s0 with index 3 matches its ifindex file and becomes wifi with priority 2, while
    // the same name with index 9 stays ethernet with priority 1. Rows with another link type have
    // no folder here and are decided by that number alone.
    struct SCase
    {
        const char* name;
        int linkType;
        int index;
        ENetworkInterfaceType type;
        int priority;
    } cases[] = {
        {"wlp2s0", 1, 3, ENIT_WIFI, 2},      {"wlx0", 1, 4, ENIT_WIFI, 2},
        {"tap0", 1, 5, ENIT_VPN, 6},         {"enp0s3", 1, 6, ENIT_ETHERNET, 1},
        {"wlp2s0", 1, 9, ENIT_ETHERNET, 1},  // another namespace's folder: not read
        {"eth9", 1, 2, ENIT_ETHERNET, 1},    // no folder
        {"../wlp2s0", 1, 3, ENIT_ETHERNET, 1}, {"lo", 772, 1, ENIT_LOCALHOST, 0},
        {"ppp0", 512, 7, ENIT_CELLULAR, 7},  {"rmnet0", 519, 8, ENIT_CELLULAR, 7},
        {"wg0", 65534, 9, ENIT_VPN, 6},      {"gre1", 778, 10, ENIT_VPN, 6},
        {"can0", 280, 11, ENIT_UNKNOWN, 5},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Neither starting value is expected by any case, so a path that fails to write one of the
        // outputs is caught.
        ENetworkInterfaceType type = ENIT_BT;
        int priority = -1;
        CPosixNetworkInterfaces::ClassifyLink(root, c.name, c.linkType, c.index, type, priority);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.priority, priority);
    }
    std::system(("rm -rf '" + root + "'").c_str());
}

// ---- Hardware address ----

std::string MacText(const unsigned char* mac)
{
    // Six pairs of hex digits, five colons and the terminating zero make 18 characters.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// eth0 wins although it has no address and is never brought up, while vx0 has both. Preferring
// eth0 therefore cannot depend on it being among the interfaces with addresses.
TEST(GetMacAddressTest, TakesEth0First)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    ASSERT_TRUE(ns.Ip("link add vx0 address 02:00:00:00:aa:01 type veth peer name eth0 address 02:00:00:00:aa:02"));
    ASSERT_TRUE(ns.Ip("addr add 10.78.0.1/24 dev vx0"));
    ASSERT_TRUE(ns.Ip("link set vx0 up"));
    ASSERT_TRUE(ns.RunInside([]() {
        unsigned char mac[6] = {};
        EXPECT_TRUE(mu::GetMacAddress(mac));
        EXPECT_EQ("02:00:00:00:aa:02", MacText(mac));
    }));
}

TEST(GetMacAddressTest, WithoutEth0TakesTheFirstListedInterface)
{
    struct SCase
    {
        const char* what;
        bool loopbackUp;
        const char* expected;
    } cases[] = {
        {"only the veth has an address", false, "02:00:00:00:bb:01"},
        {"the loopback is listed first", true, "00:00:00:00:00:00"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A fresh namespace for each case lets the name vx0 be used again and starts lo in the
        // down state.
        CTestNetworkNamespace ns;
        SKIP_WITHOUT_NAMESPACE(ns);
        if (c.loopbackUp)
        {
            ASSERT_TRUE(ns.Ip("link set lo up"));
        }
        ASSERT_TRUE(ns.Ip("link add vx0 address 02:00:00:00:bb:01 type veth peer name vx1"));
        ASSERT_TRUE(ns.Ip("addr add 10.79.0.1/24 dev vx0"));
        ASSERT_TRUE(ns.Ip("link set vx0 up"));
        ASSERT_TRUE(ns.RunInside([&]() {
            // Filled with ones so that the all-zero result of the loopback case must have been
            // written by the call.
            unsigned char mac[6] = {1, 1, 1, 1, 1, 1};
            EXPECT_TRUE(mu::GetMacAddress(mac));
            EXPECT_EQ(c.expected, MacText(mac));
        }));
    }
}

// A new namespace holds only a lo that is down and has no address, so there is nothing to choose
// from. The call must return false and leave the caller's bytes untouched, which the distinct
// values 9 to 4 make visible.
TEST(GetMacAddressTest, NoListedInterfaceLeavesTheBufferAlone)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.RunInside([]() {
        unsigned char mac[6] = {9, 8, 7, 6, 5, 4};
        EXPECT_FALSE(mu::GetMacAddress(mac));
        EXPECT_EQ("09:08:07:06:05:04", MacText(mac));
    }));
}

TEST(GetMacAddressTest, ManyInterfacesAreReadWithoutOverrun)
{
    // More interfaces with addresses than the list has room for; lo is down, so a veth answers.
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    // Seven pairs with an address on both ends make 14 candidates. None is brought up, so having
    // an address is enough to be considered.
    for (int i = 0; i < 7; ++i)
    {
        std::string a = "va" + std::to_string(i), b = "vb" + std::to_string(i);
        ASSERT_TRUE(ns.Ip("link add " + a + " type veth peer name " + b));
        ASSERT_TRUE(ns.Ip("addr add 10.80." + std::to_string(i) + ".1/24 dev " + a));
        ASSERT_TRUE(ns.Ip("addr add 10.81." + std::to_string(i) + ".1/24 dev " + b));
    }
    ASSERT_TRUE(ns.RunInside([]() {
        unsigned char mac[6] = {};
        EXPECT_TRUE(mu::GetMacAddress(mac));
        // The kernel picks the veth addresses at random, so no exact value can be expected. The
        // buffer starts as zeros, and a non-zero result shows that a real address was copied.
        EXPECT_NE("00:00:00:00:00:00", MacText(mac));
    }));
}

} // namespace
