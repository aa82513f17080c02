#pragma once

// One local IPv4 address of a network connections provider, identified by the pair
// (address, interface name), with the UDP listener bound to it when there is one. Created as
// AutoDeleteThreadObjectImpl<SNetworkAddressEntry>.

#include "Network/ConnectionInterfaces.h"
#include "Network/NetworkInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class IXMLLogger;

struct SNetworkAddressEntry : public virtual ISticky
{
    SNetworkAddressEntry();
    virtual ~SNetworkAddressEntry();

    SNetworkAddressEntry(const SNetworkAddressEntry&) = delete;
    SNetworkAddressEntry& operator=(const SNetworkAddressEntry&) = delete;

    // Copies the address, name, priority and type of interface index of the list.
    void FromNetworkIntefaceIndex(INetworkInterfaces* list, int index);
    // Opens a listener bound to this address and interface (a listener it had is closed
    // first); port is the one asked for and is written back. True when a listener exists.
    bool StartDatagramsListener(int& port, IPacketParser* parser);
    // Closes the listener when port is 0 or the entry's own.
    void StopDatagramsListener(int port);
    // Closes the listener (logged); the port is left as it was.
    void DisconnectPacketsReceiver();

    bool HasReceiver();
    // The listener with a reference in the scope, or null.
    IPacketsReceiver* GetReceiver(CStickyScope& scope);
    int GetPort();
    bool Matches(const char* address, const wchar_t* name) const;

    char m_szAddress[20];
    wchar_t m_wszInterfaceName[32];
    int m_iPriority;
    int m_iPort;
    ENetworkInterfaceType m_enitType;
    bool m_bSeen;
    INetworkConnectionsProvider* m_pncpProvider; // no reference
    IPacketsReceiver* m_pprReceiver;             // one reference
    IXMLLogger* m_pxlLogger;                     // no reference; the list's, which outlives it
    CMutualExclusion m_meReceiver;               // guards the receiver and the port

private:
    // Takes the receiver out; the caller disconnects and releases it.
    IPacketsReceiver* TakeReceiver();
    static void CloseReceiver(IPacketsReceiver* receiver);
};
