#pragma once

#include <string>

#include "Network/NetworkInterfacesVector.h"

struct ifaddrs;

// The interface list of Linux, read with getifaddrs: every IPv4 address of an interface that
// is up, optionally without loopback interfaces or limited to one interface by name.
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

    // The source (null: the system's) must outlive the list.
    explicit CPosixNetworkInterfaces(INetworkConnectionsProvider* provider, IAddressSource* source = nullptr);

    // Store the setting and refresh at once.
    void EnableLocalHost(bool include);
    // Null or empty lists every interface.
    void SetSingleInterface(const char* name);

protected:
    bool InternalUpdate() override;

private:
    IAddressSource* m_piasSource;
    std::string m_sSingleInterface;     // when not empty, only this interface is listed
    std::atomic<bool> m_bIncludeLocalHost;
};
