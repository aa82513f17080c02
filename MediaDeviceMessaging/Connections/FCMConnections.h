#pragma once

// The push-messaging connections of the server: the table of registered push applications
// with their credentials and one client per application that has been connected. The hub
// owns the pool. The server keys are credentials: they are never logged.

#include <string>
#include <vector>

#include "Runtime/MutualExclusion.h"

class IXMLLogger;

class CFCMConnections
{
public:
    CFCMConnections();
    ~CFCMConnections();

    CFCMConnections(const CFCMConnections&) = delete;
    CFCMConnections& operator=(const CFCMConnections&) = delete;

    // Counted; given to every client.
    void SetXMLLogger(IXMLLogger* logger);
    // Appends an application to the table (duplicates are not checked).
    void RegisterAppServerEntry(const std::string& name, long long senderId, const std::string& key);
    int GetNumAppServerEntries();
    // Closes and deletes every client.
    void DisconnectAll();

private:
    struct SAppServerEntry
    {
        std::string m_sName;
        long long m_llSenderId;
        std::string m_sKey;
    };

    CMutualExclusion m_meExclusion;
    std::vector<SAppServerEntry> m_vEntries;
    IXMLLogger* m_pxlLogger;
};
