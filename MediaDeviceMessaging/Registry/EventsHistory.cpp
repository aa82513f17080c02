#include "Registry/EventsHistory.h"

#include <cstdio>

#include "Runtime/CalendarTime.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
}

CEventsHistory::CEventsHistory()
    : m_llWritten(0), m_pmrcConfiguration(nullptr), m_phldsStatusSource(nullptr), m_bPerDevice(false), m_iDeviceID(0)
{
}

void CEventsHistory::AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path)
{
    wchar_t name[64];
    if (device > 0)
        std::swprintf(name, sizeof(name) / sizeof(name[0]), L"DeviceEvents_%d.txt", device);
    else
        std::swprintf(name, sizeof(name) / sizeof(name[0]), L"EventsLog_%04d_%02d_%02d.txt", time.m_iYear, time.m_iMonth,
                      time.m_iDay);
    path += name;
}

void CEventsHistory::LogEvent(const SCaptureDeviceEvent& event, bool writeNow)
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_dqEntries.size() >= MAX_MEMORY_ENTRIES)
            m_dqEntries.pop_front();
        m_dqEntries.push_back(event);
    }
    if (writeNow)
        WriteMemoryEntriesToFiles();
}

int CEventsHistory::WriteMemoryEntriesToFiles()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // No day file yet: the entries are taken and dropped.
    int count = static_cast<int>(m_dqEntries.size());
    m_dqEntries.clear();
    m_llWritten += count;
    return count;
}

int CEventsHistory::GetNumMemoryEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_dqEntries.size());
}

long long CEventsHistory::GetNumWrittenEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_llWritten;
}

bool CEventsHistory::ReadEventsLogFile(const std::wstring&)
{
    // Day files are not read yet.
    return false;
}

int CEventsHistory::ExportSpecificDeviceEvents(const std::wstring&, const std::set<int>&)
{
    // Nothing is loaded from files yet: nothing to export.
    return 0;
}

void CEventsHistory::GetDevices(std::set<int>&)
{
    // Nothing is loaded from files yet.
}

void CEventsHistory::HandleConfigurationChange()
{
    // No file is kept open yet.
}

void CEventsHistory::CloseFiles()
{
    // No file is kept open yet.
}

void CEventsHistory::FlushFiles()
{
    // No file is kept open yet.
}
