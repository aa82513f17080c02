/*
 * Keeps the IPv4 interface list in step with the system and finds out what kind of link an
 * interface is. InternalUpdate filters the address records, hands the accepted ones to Set and
 * removes the entries no record confirmed. ClassifyByKind asks the kernel for link type and index,
 * and ClassifyLink turns them into type and priority. The two setters store a filter and call
 * Update, so their effect shows at once. GetMacAddress stands apart and shares no state with the
 * list.
 */
#include "Network/PosixNetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long kWaitForever = 0xFFFFFFFFUL;

class CSystemAddressSource : public CPosixNetworkInterfaces::IAddressSource
{
public:
    bool GetAddresses(ifaddrs** list) override { return getifaddrs(list) == 0; }
    void FreeAddresses(ifaddrs* list) override { freeifaddrs(list); }
};

// Static, so it outlives the lists that fall back to it.
CSystemAddressSource s_sasSystemSource;

// The dotted text of an IPv4 socket address; empty for a missing or non-IPv4 one.
void FormatAddress(const sockaddr* address, char* out, size_t size)
{
    // Emptied first, so that the early return leaves a valid string.
    out[0] = '\0';
    if (address == nullptr || address->sa_family != AF_INET)
        return;
    const sockaddr_in* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, out, static_cast<socklen_t>(size)) == nullptr)
        out[0] = '\0';
}

} // namespace

// The folder's default depends on the source argument, not on m_piasSource, which is never null
// once initialized. An empty folder makes ClassifyByKind return false.
CPosixNetworkInterfaces::CPosixNetworkInterfaces(INetworkConnectionsProvider* provider, IAddressSource* source,
                                                 const char* kernelFolder)
    : CNetworkInterfacesVector(provider),
      m_piasSource(source != nullptr ? source : &s_sasSystemSource),
      m_sKernelFolder(kernelFolder != nullptr ? kernelFolder : source == nullptr ? "/sys/class/net" : ""),
      m_bIncludeLocalHost(true)
{
}

void CPosixNetworkInterfaces::ClassifyLink(const std::string& kernelFolder, const std::string& name, int linkType,
                                           int index, ENetworkInterfaceType& type, int& priority)
{
    switch (linkType)
    {
    case 1:
    {
        // The fallback: each break below leaves the switch with this type, and the priority is
        // still set after it.
        type = ENIT_ETHERNET;
        // A name that could leave the folder is not an interface's.
        if (kernelFolder.empty() || name.empty() || name == "." || name == ".." ||
            name.find('/') != std::string::npos)
            break;
        const std::string folder = kernelFolder + "/" + name + "/";
        long shown = -1;
        if (FILE* file = fopen((folder + "ifindex").c_str(), "r"))
        {
            if (fscanf(file, "%ld", &shown) != 1)
                shown = -1;
            fclose(file);
        }
        // The folder counts only if its number matches: for index 3, a file saying 7 describes
        // another interface of the same name, and the type stays ethernet.
        if (shown != index)
            break;
        auto exists = [&](const char* entry) { return access((folder + entry).c_str(), F_OK) == 0; };
        if (exists("wireless") || exists("phy80211"))
            type = ENIT_WIFI;
        else if (exists("tun_flags"))
            type = ENIT_VPN;
        break;
    }
    case 772:
        type = ENIT_LOCALHOST;
        break;
    case 512:
    case 519:
        type = ENIT_CELLULAR;
        break;
    case 65534:
    case 768:
    case 769:
    case 776:
    case 778:
    case 823:
        type = ENIT_VPN;
        break;
    default:
        type = ENIT_UNKNOWN;
        break;
    }
    priority = PriorityOf(type);
}

// On false, type and priority are left untouched.
bool CPosixNetworkInterfaces::ClassifyByKind(const wchar_t* name, ENetworkInterfaceType& type, int& priority)
{
    if (name == nullptr || m_sKernelFolder.empty())
        return false;
    std::string narrow;
    mu::ConvertString(name, static_cast<int>(wcslen(name)), narrow);
    // The name must fit with its terminating zero: with IFNAMSIZ at 16, 15 characters pass and 16
    // are refused.
    if (narrow.empty() || narrow.size() >= IFNAMSIZ)
        return false;
    // Asked of a socket, so in the caller's network namespace (/sys may show another one).
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    ifreq request;
    memset(&request, 0, sizeof(request));
    memcpy(request.ifr_name, narrow.data(), narrow.size());
    bool known = ioctl(sock, SIOCGIFHWADDR, &request) == 0;
    const int linkType = known ? request.ifr_hwaddr.sa_family : -1;
    // The answers share a union in ifreq, so the link type is read out before the request is
    // cleared for the index.
    memset(&request, 0, sizeof(request));
    memcpy(request.ifr_name, narrow.data(), narrow.size());
    const int index = known && ioctl(sock, SIOCGIFINDEX, &request) == 0 ? request.ifr_ifindex : -1;
    close(sock);
    if (!known)
        return false;
    ClassifyLink(m_sKernelFolder, narrow, linkType, index, type, priority);
    return true;
}

void CPosixNetworkInterfaces::EnableLocalHost(bool include)
{
    m_bIncludeLocalHost.store(include);
    Update();
}

void CPosixNetworkInterfaces::SetSingleInterface(const char* name)
{
    {
        // InternalUpdate compares this string under the same mutex. The block ends before Update
        // so that the lock is not still held when InternalUpdate takes it.
        CMutexProtection lock(m_meExclusion, kWaitForever);
        m_sSingleInterface = name != nullptr ? name : "";
    }
    Update();
}

// Returns true when an entry was added, altered or removed. If the records cannot be read, the
// list stays as it was, so a passing failure does not drop every address.
bool CPosixNetworkInterfaces::InternalUpdate()
{
    CFunctionSwitch fs("PNI::IU");
    ifaddrs* records = nullptr;
    if (!m_piasSource->GetAddresses(&records))
        return false;

    CMutexProtection lock(m_meExclusion, kWaitForever);
    // With entries A and B and records for B and C, B is confirmed, C is added and A is removed by
    // RemoveNotSeen.
    ClearSeenFlags();
    // Loaded once, so that one pass applies one setting to all records.
    const bool includeLocalHost = m_bIncludeLocalHost.load();
    bool changed = false;
    std::wstring name;
    for (const ifaddrs* record = records; record != nullptr; record = record->ifa_next)
    {
        if ((record->ifa_flags & IFF_UP) == 0)
            continue;
        if ((record->ifa_flags & IFF_LOOPBACK) != 0 && !includeLocalHost)
            continue;
        if (record->ifa_name == nullptr || record->ifa_name[0] == '\0')
            continue;
        if (!m_sSingleInterface.empty() && m_sSingleInterface != record->ifa_name)
            continue;
        // A record may carry no address, and an interface has further records for other address
        // families.
        if (record->ifa_addr == nullptr || record->ifa_addr->sa_family != AF_INET)
            continue;
        // s_addr is in network byte order, hence the htonl on the constants.
        const in_addr_t value = reinterpret_cast<const sockaddr_in*>(record->ifa_addr)->sin_addr.s_addr;
        if (value == htonl(INADDR_ANY) || value == htonl(INADDR_BROADCAST))
            continue;

        char address[INET_ADDRSTRLEN];
        char mask[INET_ADDRSTRLEN];
        char broadcast[INET_ADDRSTRLEN];
        FormatAddress(record->ifa_addr, address, sizeof(address));
        FormatAddress(record->ifa_netmask, mask, sizeof(mask));
        // The broadcast and point-to-point destination addresses share one field.
        FormatAddress(record->ifa_broadaddr, broadcast, sizeof(broadcast));
        mu::ConvertString(record->ifa_name, static_cast<int>(strlen(record->ifa_name)), name);
        // Called for every accepted record, even when a change is already known: an entry skipped
        // here would be removed below as not seen.
        if (Set(name.c_str(), address, mask, broadcast))
            changed = true;
    }
    // Freed only now, because the walk reads names and addresses straight from the records.
    m_piasSource->FreeAddresses(records);
    // Entries the filters skipped go too, which is how switching loopback off removes its
    // addresses.
    if (RemoveNotSeen() > 0)
        changed = true;
    return changed;
}

namespace mu
{

// Tries eth0, then takes the first listed interface that answers. The buffer must hold six bytes;
// it is not written when the result is false.
bool GetMacAddress(unsigned char* mac)
{
    CFunctionSwitch fs("MU::GMA");
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return false;

    ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFHWADDR, &request) == 0)
    {
        memcpy(mac, request.ifr_hwaddr.sa_data, 6);
        close(sock);
        return true;
    }

    // Room for ten interface requests.
    ifreq listed[10];
    memset(listed, 0, sizeof(listed));
    ifconf configuration;
    memset(&configuration, 0, sizeof(configuration));
    // Holds the room in bytes before the call and the bytes filled after it: three interfaces give
    // three times sizeof(ifreq), so count is 3.
    configuration.ifc_len = static_cast<int>(sizeof(listed));
    configuration.ifc_req = listed;
    bool found = false;
    if (ioctl(sock, SIOCGIFCONF, &configuration) == 0)
    {
        int count = configuration.ifc_len / static_cast<int>(sizeof(ifreq));
        if (count > 10)
            count = 10;
        for (int i = 0; i < count && !found; ++i)
        {
            // A separate request, because the listed entry's union already holds that interface's
            // address.
            ifreq hardware;
            memset(&hardware, 0, sizeof(hardware));
            memcpy(hardware.ifr_name, listed[i].ifr_name, IFNAMSIZ);
            hardware.ifr_name[IFNAMSIZ - 1] = '\0';
            if (ioctl(sock, SIOCGIFHWADDR, &hardware) == 0)
            {
                memcpy(mac, hardware.ifr_hwaddr.sa_data, 6);
                found = true;
            }
        }
    }
    close(sock);
    return found;
}

} // namespace mu
