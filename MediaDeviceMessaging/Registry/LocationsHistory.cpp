#include "Registry/LocationsHistory.h"

#include <cstdio>

#include "Runtime/CalendarTime.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
}

CLocationsHistory::CLocationsHistory()
    : m_llWritten(0), m_pmrcConfiguration(nullptr), m_bPerDevice(false), m_iDeviceID(0)
{
}

void CLocationsHistory::AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path)
{
    wchar_t name[64];
    if (device > 0)
        std::swprintf(name, sizeof(name) / sizeof(name[0]), L"DeviceLocations_%d.txt", device);
    else
        std::swprintf(name, sizeof(name) / sizeof(name[0]), L"LocationsLog_%04d_%02d_%02d.txt", time.m_iYear,
                      time.m_iMonth, time.m_iDay);
    path += name;
}

int CLocationsHistory::LogLocation(const SLocationPacket& fix, bool writeNow)
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_dqFixes.size() >= MAX_MEMORY_FIXES)
            m_dqFixes.pop_front();
        m_dqFixes.push_back(fix);
    }
    if (writeNow)
        WriteMemoryLocationsToFiles(true);
    return GetNumMemoryLocations();
}

int CLocationsHistory::WriteMemoryLocationsToFiles(bool erase)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // No day file yet: the fixes are taken and dropped.
    int count = static_cast<int>(m_dqFixes.size());
    m_llWritten += count;
    if (erase)
        m_dqFixes.clear();
    return count;
}

int CLocationsHistory::GetNumMemoryLocations()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_dqFixes.size());
}

long long CLocationsHistory::GetNumWrittenLocations()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_llWritten;
}

bool CLocationsHistory::ReadLocationsLogFile(const std::wstring&)
{
    // Day files are not read yet.
    return false;
}

int CLocationsHistory::ExportSpecificDeviceLocations(const std::wstring&, const std::set<int>&)
{
    // Nothing is loaded from files yet: nothing to export.
    return 0;
}

void CLocationsHistory::GetDevices(std::set<int>&)
{
    // Nothing is loaded from files yet.
}

void CLocationsHistory::HandleConfigurationChange()
{
    // No file is kept open yet.
}

void CLocationsHistory::CloseFiles()
{
    // No file is kept open yet.
}

void CLocationsHistory::FlushFiles()
{
    // No file is kept open yet.
}
