#pragma once

#include <atomic>
#include <vector>

#include "Network/NetworkInterfaces.h"
#include "Runtime/MutualExclusion.h"

class INetworkConnectionsProvider;

// One interface address. Texts are NUL-terminated and cut to fit.
struct SNetworkInterfaceEntry
{
    enum
    {
        NAME_SIZE = 256,
        ADDRESS_SIZE = 20
    };

    wchar_t m_wszName[NAME_SIZE];
    char m_szAddress[ADDRESS_SIZE];
    char m_szMask[ADDRESS_SIZE];
    char m_szBroadcast[ADDRESS_SIZE];  // for a point-to-point interface the peer's address
    int m_iPriority;                   // 0 is the most preferred
    ENetworkInterfaceType m_enitType;
    bool m_bSeen;                      // found again by the refresh under way

    // Copies the three texts (null gives an empty text).
    void SetAddresses(const char* address, const char* mask, const char* broadcast);
};

// The interface list kept as entries in the order first seen. A platform class supplies the
// refresh (InternalUpdate), which merges what it finds with Set and then drops the entries
// not found again; the changes listener hears of each change while the list's lock is held.
class CNetworkInterfacesVector : public INetworkInterfaces, private std::vector<SNetworkInterfaceEntry>
{
public:
    explicit CNetworkInterfacesVector(INetworkConnectionsProvider* provider);

    CNetworkInterfacesVector(const CNetworkInterfacesVector&) = delete;
    CNetworkInterfacesVector& operator=(const CNetworkInterfacesVector&) = delete;

    int GetNumInterfaces() override;
    const wchar_t* GetName(int index) override;
    const char* GetAddress(int index) override;
    const char* GetMask(int index) override;
    const char* GetBroadAddr(int index) override;
    int GetPriority(int index) override;
    ENetworkInterfaceType GetType(int index) override;
    void SetChangesListener(INetworkAddressChangesListener* listener) override;
    bool Update() override;
    bool EnableUpdate(bool enable) override;

protected:
    // The platform's refresh; true when anything changed.
    virtual bool InternalUpdate() = 0;
    // The type and priority of a new interface as the system reports its kind; false leaves
    // them to the name rules. Called with the list's lock held.
    virtual bool ClassifyByKind(const wchar_t* name, ENetworkInterfaceType& type, int& priority);
    // The priority that goes with a type.
    static int PriorityOf(ENetworkInterfaceType type);

public:
    virtual ~CNetworkInterfacesVector();

protected:
    // Merges one interface address found by a refresh; true when the list changed. Called with
    // the list's lock held.
    bool Set(const wchar_t* name, const char* address, const char* mask, const char* broadcast);
    void ClearSeenFlags();
    // Removes the entries not seen by this refresh, telling the listener of each; returns how
    // many were removed.
    int RemoveNotSeen();

    CMutualExclusion m_meExclusion;  // guards the entries

private:
    const SNetworkInterfaceEntry* EntryAt(int index) const;

    INetworkConnectionsProvider* m_pncpProvider;
    std::atomic<INetworkAddressChangesListener*> m_pnaclListener;
    std::atomic<bool> m_bUpdateEnabled;
};
