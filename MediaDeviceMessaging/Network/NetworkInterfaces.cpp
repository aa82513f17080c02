/*
 * Finds an interface's index in a provider's list by exact, case-sensitive name.
 */
#include "Network/NetworkInterfaces.h"

#include <cwchar>

#include "Network/ConnectionInterfaces.h"

namespace mu
{

int GetNetworkInterfaceIndexByName(INetworkConnectionsProvider* provider, const wchar_t* name)
{
    if (provider == nullptr || name == nullptr)
        return -1;
    INetworkInterfaces* interfaces = provider->GetNetworkInterfaces();
    if (interfaces == nullptr)
        return -1;
    const int count = interfaces->GetNumInterfaces();
    for (int index = 0; index < count; ++index)
    {
        const wchar_t* candidate = interfaces->GetName(index);
        // The name can be null when the list shrank after the count was read, since each call
        // locks the list only for itself.
        if (candidate != nullptr && wcscmp(candidate, name) == 0)
            return index;
    }
    return -1;
}

} // namespace mu
