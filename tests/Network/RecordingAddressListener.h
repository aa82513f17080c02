/*
 * Test double that turns each gained or lost address into one text line, kept beside the provider
 * that announced it. Both handlers feed one private method, which appends to two vectors together,
 * so equal indexes mean the same announcement. No lock guards them.
 */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Network/NetworkAddressChangesListener.h"
#include "Runtime/CharacterEncodings.h"

// Writes every announcement as "new|loss <name> <type> <priority> <address>".
class CRecordingAddressListener : public INetworkAddressChangesListener
{
public:
    // Counting is inert: no release deletes the object, so its creator must keep it alive while it
    // is registered.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    void Disconnect() override {}

    void HandleNewNetworkAddress(INetworkConnectionsProvider* provider, const wchar_t* name,
                                 ENetworkInterfaceType type, int priority, const char* address) override
    {
        Record("new", provider, name, type, priority, address);
    }

    void HandleNetworkAddressLoss(INetworkConnectionsProvider* provider, const wchar_t* name,
                                  ENetworkInterfaceType type, int priority, const char* address) override
    {
        Record("loss", provider, name, type, priority, address);
    }

    std::vector<std::string> m_vsEvents;
    // Borrowed pointers, with no reference taken.
    std::vector<INetworkConnectionsProvider*> m_vpProviders;

private:
    void Record(const char* what, INetworkConnectionsProvider* provider, const wchar_t* name,
                ENetworkInterfaceType type, int priority, const char* address)
    {
        char line[200];
        // Text beyond 199 characters is cut, not overflowed; the type appears as its number.
        snprintf(line, sizeof(line), "%s %s %d %d %s", what, mu::WideStringToNarrow(name).c_str(),
                 static_cast<int>(type), priority, address);
        m_vsEvents.push_back(line);
        m_vpProviders.push_back(provider);
    }
};
