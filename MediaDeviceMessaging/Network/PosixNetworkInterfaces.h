#pragma once

#include <string>

#include "Network/NetworkInterfacesVector.h"

struct ifaddrs;

// The interface list of Linux, read with getifaddrs: every IPv4 address of an interface that
// is up, optionally without loopback interfaces or limited to one interface by name. An
// interface's type comes from the kernel: its link type (asked of a socket, so in the caller's
// network namespace) and, for an ethernet link, whether the kernel's folder of it says wireless
// or tap. Only an interface the kernel does not describe is typed by its name.
class CPosixNetworkInterfaces : public CNetworkInterfacesVector
{
public:
    // Where the address records come from; getifaddrs and freeifaddrs unless replaced.
    class IAddressSource
    {
    public:
        // False when the records cannot be read.
        virtual bool GetAddresses(ifaddrs** list) = 0;
        virtual void FreeAddresses(ifaddrs* list) = 0;

    protected:
        ~IAddressSource() = default;
    };

    // The source (null: the system's) must outlive the list. The kernel's interface folder
    // defaults to "/sys/class/net" with the system's source; with another source and no folder
    // the names decide.
    explicit CPosixNetworkInterfaces(INetworkConnectionsProvider* provider, IAddressSource* source = nullptr,
                                     const char* kernelFolder = nullptr);

    // The type and priority of an interface of the given link type (ARPHRD_*) and index: link
    // type 1 (ethernet) is wireless when its kernel folder (kernelFolder/name, read only when
    // its "ifindex" is the interface's: /sys may show another namespace) has a "wireless" or
    // "phy80211" entry, a tap with "tun_flags", else ethernet; 772 is loopback; 512 (PPP) and
    // 519 (raw IP) cellular; the tunnels (65534, 768, 769, 776, 778, 823) VPN; any other
    // unknown.
    static void ClassifyLink(const std::string& kernelFolder, const std::string& name, int linkType, int index,
                             ENetworkInterfaceType& type, int& priority);

    // Store the setting and refresh at once.
    void EnableLocalHost(bool include);
    // Null or empty lists every interface.
    void SetSingleInterface(const char* name);

protected:
    bool InternalUpdate() override;
    bool ClassifyByKind(const wchar_t* name, ENetworkInterfaceType& type, int& priority) override;

private:
    IAddressSource* m_piasSource;
    std::string m_sSingleInterface;     // when not empty, only this interface is listed
    const std::string m_sKernelFolder;  // empty: types by the names
    std::atomic<bool> m_bIncludeLocalHost;
};
