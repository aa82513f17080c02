// The hub's software updates catalogue: its settings, its rebuild and its entries, and the
// test of a requested file against the package a connection was offered.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Storage/SoftwareUpdatesMap.h"

// Keeps the software updates catalogue behind one owning pointer, m_upSoftwareUpdates, and answers
// for it when there is none: null settings, a failed rebuild, zero entries, no offer. Settings,
// rebuild and entries are forwarded to the catalogue, while the offer test combines it with what
// the connection reports about its remote side.
void CMessagingProtocolManagement::SSoftwareUpdatesMapDeleter::operator()(CSoftwareUpdatesMap* map) const
{
    // Deleting needs the complete type, which this file includes; with a mere forward declaration
    // the destructor would not run.
    delete map;
}

CSoftwareUpdatesMap* CMessagingProtocolManagement::NewSoftwareUpdatesMap()
{
    return new CSoftwareUpdatesMap();
}

CSoftwareUpdatesConfiguration* CMessagingProtocolManagement::GetSoftwareUpdatesConfigPtr()
{
    return m_upSoftwareUpdates ? m_upSoftwareUpdates->GetConfigPtr() : nullptr;
}

bool CMessagingProtocolManagement::RebuildSoftwareUpdatesMap()
{
    return m_upSoftwareUpdates && m_upSoftwareUpdates->Rebuild();
}

int CMessagingProtocolManagement::GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* entries, int length)
{
    return m_upSoftwareUpdates ? m_upSoftwareUpdates->GetSoftwareUpdateFileEntries(entries, length) : 0;
}

bool CMessagingProtocolManagement::IsOfferedSoftwareUpdate(CMessagingConnnectionContext* context,
                                                           const std::wstring& directory, const std::wstring& name)
{
    // Only a bare file name can match, so a request naming a directory is refused before the
    // lookup.
    if (!context || !m_upSoftwareUpdates || !context->CanRemoteUpgradeSoftware() || !directory.empty())
        return false;
    std::wstring offeredDirectory;
    std::wstring offeredName;
    int size = 0;
    // The name is compared only after a successful lookup; the offered directory and size are not
    // looked at.
    return m_upSoftwareUpdates->FindUpdate(context->GetRemoteApplicationType(), context->GetRemotePlatform(),
                                           context->GetRemoteVersionNumber(), offeredDirectory, offeredName, size) &&
           offeredName == name;
}
