#pragma once

// The server's picture of the host's IPv4 interfaces: one entry per usable interface address
// with its name, addresses, a type and a priority derived from the name.

class INetworkAddressChangesListener;
class INetworkConnectionsProvider;

// Kinds of interface; the smaller priority number is the preferred path, whatever the type.
enum ENetworkInterfaceType : int
{
    ENIT_UNKNOWN = 0,
    ENIT_LOCALHOST = 1,
    ENIT_ETHERNET = 2,
    ENIT_WIFI = 3,
    ENIT_CELLULAR = 4,
    ENIT_VPN = 5,
    ENIT_USB = 6,
    ENIT_BT = 7,
    NUM_NETWORK_INTERFACE_TYPES = 8
};

// The interface list of one network connections provider. Each reading operation holds the
// list's lock for its own duration; returned texts point into the list and are valid until
// the next refresh, so callers copy them at once.
class INetworkInterfaces
{
public:
    virtual int GetNumInterfaces() = 0;
    // Null when the index is out of range.
    virtual const wchar_t* GetName(int index) = 0;
    virtual const char* GetAddress(int index) = 0;
    virtual const char* GetMask(int index) = 0;
    // The broadcast address, or the peer's address for a point-to-point interface.
    virtual const char* GetBroadAddr(int index) = 0;
    // -1 when the index is out of range.
    virtual int GetPriority(int index) = 0;
    // ENIT_UNKNOWN when the index is out of range.
    virtual ENetworkInterfaceType GetType(int index) = 0;
    // Replaces the listener told of added, re-addressed and removed entries; null removes it.
    // No reference is held.
    virtual void SetChangesListener(INetworkAddressChangesListener* listener) = 0;
    // Refreshes the list when updating is enabled; true when anything changed.
    virtual bool Update() = 0;
    // Returns the previous setting.
    virtual bool EnableUpdate(bool enable) = 0;

protected:
    ~INetworkInterfaces() = default;
};

namespace mu
{

// A 6-byte hardware address of this host: that of "eth0", else of the first listed interface
// that answers (a loopback interface answers with six zero bytes). False, with mac unchanged,
// when none can be read.
bool GetMacAddress(unsigned char* mac);

// The index of the first interface in the provider's list whose name equals name exactly;
// -1 when there is no list or no such interface.
int GetNetworkInterfaceIndexByName(INetworkConnectionsProvider* provider, const wchar_t* name);

} // namespace mu
