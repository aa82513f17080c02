/*
 * Checks how an interface name is turned into its index in the list that a connections provider
 * hands out. A fixed list of names sits behind a stub provider, and the lookup is given only the
 * provider, so it has to fetch the list from there. The other overrides return neutral values,
 * needed only to make the two classes concrete. One test covers exact, repeated, partial and
 * absent names, then a null and an empty list.
 */
#include "Network/NetworkInterfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Network/ConnectionInterfaces.h"

namespace
{

class CNamesList : public INetworkInterfaces
{
public:
    explicit CNamesList(std::vector<std::wstring> names) : m_vwsNames(std::move(names)) {}

    int GetNumInterfaces() override { return static_cast<int>(m_vwsNames.size()); }
    const wchar_t* GetName(int index) override
    {
        // An index below 0 or past the last name gives null instead of reading outside the vector.
        return index >= 0 && index < GetNumInterfaces() ? m_vwsNames[static_cast<size_t>(index)].c_str() : nullptr;
    }
    const char* GetAddress(int) override { return nullptr; }
    const char* GetMask(int) override { return nullptr; }
    const char* GetBroadAddr(int) override { return nullptr; }
    int GetPriority(int) override { return -1; }
    ENetworkInterfaceType GetType(int) override { return ENIT_UNKNOWN; }
    void SetChangesListener(INetworkAddressChangesListener*) override {}
    bool Update() override { return false; }
    bool EnableUpdate(bool) override { return true; }

private:
    std::vector<std::wstring> m_vwsNames;
};

class CListProvider : public INetworkConnectionsProvider
{
public:
    explicit CListProvider(INetworkInterfaces* list) : m_pniList(list) {}

    IInternetConnection* CreateConnectionObject() override { return nullptr; }
    IConnectionsListener* AcceptConnections(const char*, int*, IConnectionProtocolManagement*) override { return nullptr; }
    IPacketsReceiver* AcceptPackets(const wchar_t*, const char*, int*, bool, IPacketParser*) override { return nullptr; }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetTextLogger(ITextLogger*) override {}
    int ReconnectNetwork() override { return 0; }
    bool IsNetworkActive() override { return true; }
    int GetExternalBufferingRequirements() override { return 0; }
    int UpdateLocalIPAddresses() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return m_pniList; }
    void GetDNSAddresses(const wchar_t*, const char*, CStringsVector&) override {}
    int GetInterfaceType() override { return 0; }

private:
    // Not owned, so the list must outlive the provider; null stands for a provider that has no
    // list.
    INetworkInterfaces* m_pniList;
};

TEST(GetNetworkInterfaceIndexByNameTest, FindsTheFirstExactName)
{
    // "eth1" stands at 2 and at 3, and the expected 2 shows that the lowest index wins.
    CNamesList names({L"lo", L"eth0", L"eth1", L"eth1"});
    CListProvider provider(&names);
    EXPECT_EQ(2, mu::GetNetworkInterfaceIndexByName(&provider, L"eth1"));
    EXPECT_EQ(0, mu::GetNetworkInterfaceIndexByName(&provider, L"lo"));
    EXPECT_EQ(-1, mu::GetNetworkInterfaceIndexByName(&provider, L"ETH1"));
    // The beginning of a name is not a match, although two different names start with "eth".
    EXPECT_EQ(-1, mu::GetNetworkInterfaceIndexByName(&provider, L"eth"));
    EXPECT_EQ(-1, mu::GetNetworkInterfaceIndexByName(&provider, L""));

    // A missing list gives the same -1 as an unknown name, so the result alone does not tell a
    // caller which it was.
    CListProvider noList(nullptr);
    EXPECT_EQ(-1, mu::GetNetworkInterfaceIndexByName(&noList, L"eth1"));
    CNamesList empty({});
    CListProvider emptyList(&empty);
    EXPECT_EQ(-1, mu::GetNetworkInterfaceIndexByName(&emptyList, L"eth1"));
}

} // namespace
