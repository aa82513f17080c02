/*
 * Opens the locations files of one recording folder and merges their answers into a single fix per
 * requested time. Prepare sets the device and collects the files; FindNewLocation then asks every
 * history and picks one answer. Each history keeps its own search state between calls, so the
 * files stay open until Close or destruction.
 */
#include "Registry/LocationsHistoryResources.h"

#include <cwchar>

#include "Registry/LocationsHistory.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"

namespace
{
const wchar_t* const SERVER_LOCATIONS_FILE = L"ServerLocations.txt";
const wchar_t* const SHARED_LOCATIONS_PREFIX = L"LocationsLog_";
} // namespace

CLocationsHistoryResources::CLocationsHistoryResources() : m_iDeviceID(0) {}

CLocationsHistoryResources::~CLocationsHistoryResources() { Close(); }

bool CLocationsHistoryResources::AddLocationsFile(const std::wstring& path)
{
    std::unique_ptr<CLocationsHistory> history(new CLocationsHistory());
    if (!history->OpenLocationsLogFileForReading(path))
        return false;
    m_vHistories.push_back(std::move(history));
    return true;
}

void CLocationsHistoryResources::Prepare(int device, const std::wstring& folder)
{
    m_iDeviceID = device;
    m_wsFolder = folder;
    std::wstring path = folder + SERVER_LOCATIONS_FILE;
    if (mu::FileExists(path.c_str()))
        AddLocationsFile(path);
    path = folder + L"DeviceLocations_" + std::to_wstring(device) + L".txt";
    if (mu::FileExists(path.c_str()))
        AddLocationsFile(path);
    std::vector<std::wstring> names;
    mu::FindFiles(folder.c_str(), L".txt", names);
    mu::SortFileNames(names);
    // The listing covers every .txt name in the folder; the prefix test also keeps the two files
    // added above from being opened twice.
    for (const auto& name : names)
        if (name.compare(0, std::wcslen(SHARED_LOCATIONS_PREFIX), SHARED_LOCATIONS_PREFIX) == 0)
            AddLocationsFile(folder + name);
}

bool CLocationsHistoryResources::FindNewLocation(unsigned long long time, SLocationPacket& fix)
{
    // The fix valid at the time is the latest one at or before it: a file whose lines end
    // before the time answers with its last fix, and a later file may know a newer one. On
    // equal times the file asked first wins.
    int best = CLocationsHistory::FBT_NOT_FOUND;
    SLocationHistoricalEntry bestEntry;
    // Every file is asked, even after a hit, so each search moves along with the time.
    for (auto& history : m_vHistories)
    {
        SLocationHistoricalEntry entry;
        int answer = history->FindByTime(m_iDeviceID, time, entry);
        if (answer != CLocationsHistory::FBT_NEW_FIX && answer != CLocationsHistory::FBT_SAME_FIX)
            continue;
        // Answers at 100 and 120 leave the one at 120.
        if (best == CLocationsHistory::FBT_NOT_FOUND || entry.m_ullTime > bestEntry.m_ullTime)
        {
            best = answer;
            bestEntry = entry;
        }
    }
    // If the latest fix is one its file had already reported, an older fix new in another file
    // doesn't replace it.
    if (best != CLocationsHistory::FBT_NEW_FIX)
        return false;
    fix = bestEntry.m_lpFix;
    return true;
}

void CLocationsHistoryResources::Close()
{
    for (auto& history : m_vHistories)
        history->Close();
}

void CLocationsHistoryResources::GetFilePaths(std::vector<std::wstring>& paths) const
{
    for (const auto& history : m_vHistories)
        paths.push_back(history->GetFilePath());
}
