/*
 * Holds two settings, reached through accessors or as XML, under a mutex lent by the owner;
 * without one the same code runs unlocked. An accessor locks for one value only, so a caller that
 * reads both may get one from before a change and one from after it. Reset and SyncXML take no
 * lock: ToXML and FromXML lock around SyncXML, and other callers must see to it themselves.
 */
#include "Storage/SoftwareUpdatesConfiguration.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/MutualExclusion.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// Holds the guard, when there is one, for its life.
class CGuardScope
{
public:
    // Keeps its own copy of the pointer, so the mutex that was locked is the one unlocked, even if
    // SetGuard is called in between.
    explicit CGuardScope(CMutualExclusion* guard) : m_pmeGuard(guard)
    {
        if (m_pmeGuard)
            m_pmeGuard->Lock(WAIT_FOREVER);
    }
    ~CGuardScope()
    {
        if (m_pmeGuard)
            m_pmeGuard->Unlock();
    }
    CGuardScope(const CGuardScope&) = delete;
    CGuardScope& operator=(const CGuardScope&) = delete;

private:
    CMutualExclusion* m_pmeGuard;
};

} // namespace

CSoftwareUpdatesConfiguration::CSoftwareUpdatesConfiguration()
{
    Reset();
}

CSoftwareUpdatesConfiguration::CSoftwareUpdatesConfiguration(const CSoftwareUpdatesConfiguration& other)
    : m_bEnableSoftwareUpdates(other.AreUpdatesEnabled()), m_wsRootDirectory(other.GetRootDirectory())
{
}

CSoftwareUpdatesConfiguration& CSoftwareUpdatesConfiguration::operator=(const CSoftwareUpdatesConfiguration& other)
{
    if (this == &other)
        return *this;
    // Both values are read before this record's lock is taken. The two locks are thus not held
    // together, and records assigned to each other on two threads cannot deadlock. The guard
    // itself is not assigned.
    bool enable = other.AreUpdatesEnabled();
    std::wstring folder = other.GetRootDirectory();
    CGuardScope guard(m_pmeGuard);
    m_bEnableSoftwareUpdates = enable;
    m_wsRootDirectory = folder;
    return *this;
}

std::wstring CSoftwareUpdatesConfiguration::GetRootDirectory() const
{
    CGuardScope guard(m_pmeGuard);
    // The returned copy is made before the guard unlocks, so the caller's string is unaffected by
    // later changes.
    return m_wsRootDirectory;
}

void CSoftwareUpdatesConfiguration::SetRootDirectory(const std::wstring& folder)
{
    CGuardScope guard(m_pmeGuard);
    m_wsRootDirectory = folder;
}

bool CSoftwareUpdatesConfiguration::AreUpdatesEnabled() const
{
    CGuardScope guard(m_pmeGuard);
    return m_bEnableSoftwareUpdates;
}

void CSoftwareUpdatesConfiguration::EnableUpdates(bool enable)
{
    CGuardScope guard(m_pmeGuard);
    m_bEnableSoftwareUpdates = enable;
}

void CSoftwareUpdatesConfiguration::Reset()
{
    m_bEnableSoftwareUpdates = false;
    m_wsRootDirectory.clear();
}

// One list of children serves both directions, so that what is written is also read back.
void CSoftwareUpdatesConfiguration::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncChildValue(node, L"vuz:RootDirectory", bSave, m_wsRootDirectory);
    SyncChildValue(node, L"vuz:EnableSoftwareUpdates", bSave, m_bEnableSoftwareUpdates);
}

void CSoftwareUpdatesConfiguration::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:SoftwareUpdatesConfig", g_wszProductNamespaceURI);
    CGuardScope guard(m_pmeGuard);
    SyncXML(element, true);
}

void CSoftwareUpdatesConfiguration::FromXML(CEasyXMLNode& element)
{
    CGuardScope guard(m_pmeGuard);
    SyncXML(element, false);
}

int CSoftwareUpdatesConfiguration::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int CSoftwareUpdatesConfiguration::GetXMLMessageType()
{
    return 11;
}
