/*
 * Keeps a table of push applications and a counted logger reference, with one mutex guarding both.
 * The destructor runs DisconnectAll while the logger is still held and then releases it by setting
 * null.
 */
#include "Connections/FCMConnections.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CFCMConnections::CFCMConnections() : m_pxlLogger(nullptr)
{
}

CFCMConnections::~CFCMConnections()
{
    DisconnectAll();
    SetXMLLogger(nullptr);
}

void CFCMConnections::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger);
}

void CFCMConnections::RegisterAppServerEntry(const std::string& name, long long senderId, const std::string& key)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_vEntries.push_back({name, senderId, key});
}

int CFCMConnections::GetNumAppServerEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Entries are counted, not distinct names: an application registered twice counts as two.
    return static_cast<int>(m_vEntries.size());
}

void CFCMConnections::DisconnectAll()
{
    CFunctionSwitch fs("FCMC::DA");
}
