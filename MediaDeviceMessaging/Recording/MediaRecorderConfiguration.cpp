/*
 * Builds the folder paths for stored recordings and downloads from two root settings and two
 * per-device switches. GetDirectoryForTime picks the root by category, adds the device folder
 * where the switch asks for one and appends the dated folders. CreateDirectoryForNewFile takes
 * that path and makes its folders on disk, and CreateDailyLogFolder is the same call for the
 * recordings root without a device.
 */
#include "Recording/MediaRecorderConfiguration.h"

#include "Data/EasyXML.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/TextConversions.h"

// ---- CMediaRecorderConfiguration ----

CMediaRecorderConfiguration::CMediaRecorderConfiguration()
{
    Reset();
}

void CMediaRecorderConfiguration::Reset()
{
    m_wsRootDirectory.clear();
    m_wsDownloadsRoot.clear();
    m_bSeparateDeviceFolders = false;
    m_bSeparateDownloadsDeviceFolders = false;
}

void CMediaRecorderConfiguration::SetRootDir(const std::wstring& root)
{
    m_wsRootDirectory = root;
}

void CMediaRecorderConfiguration::SetDownloadsRoot(const std::wstring& root)
{
    m_wsDownloadsRoot = root;
}

const std::wstring& CMediaRecorderConfiguration::GetRootDir(const EFileTransferCategory& category) const
{
    if (category == EFTC_DOWNLOADS && !m_wsDownloadsRoot.empty())
        return m_wsDownloadsRoot;
    return m_wsRootDirectory;
}

void CMediaRecorderConfiguration::GetDevicePrefixFolder(int device, std::wstring& out) const
{
    out.clear();
    // CreateDailyLogFolder passes 0 and relies on this early return to get no device level even
    // while the switch is on.
    if (device <= 0)
        return;
    wchar_t prefix[32];
    mu::SWPrintF(prefix, 32, L"Device %d%lc", device, static_cast<wint_t>(mu::GetFolderSeparator()));
    out = prefix;
}

void CMediaRecorderConfiguration::GetDeviceRecordingsPrefixFolder(int device, std::wstring& out) const
{
    if (m_bSeparateDeviceFolders)
        GetDevicePrefixFolder(device, out);
    else
        out.clear();
}

void CMediaRecorderConfiguration::GetDeviceDownloadsPrefixFolder(int device, std::wstring& out) const
{
    if (m_bSeparateDownloadsDeviceFolders)
        GetDevicePrefixFolder(device, out);
    else
        out.clear();
}

void CMediaRecorderConfiguration::GetDevicePrefixFolder(int device, EFileTransferCategory category,
                                                        std::wstring& out) const
{
    if (category == EFTC_RECORDING)
        GetDeviceRecordingsPrefixFolder(device, out);
    else if (category == EFTC_DOWNLOADS)
        GetDeviceDownloadsPrefixFolder(device, out);
}

bool CMediaRecorderConfiguration::GetDirectoryForTime(EFileTransferCategory category, const mu::STimeComponents& time,
                                                      int device, std::wstring& relative, std::wstring& full) const
{
    full = GetRootDir(category);
    // On this return full is empty and relative still holds whatever the caller had in it.
    if (full.empty())
        return false;
    mu::AddFolderSeparator(full);
    // The prefix lookup below leaves its output untouched for categories other than recordings and
    // downloads, so without this an old value of the caller's string would end up in the path.
    relative.clear();
    GetDevicePrefixFolder(device, category, relative);

    wint_t separator = static_cast<wint_t>(mu::GetFolderSeparator());
    wchar_t dated[96];
    // For 7 March 2024 this gives the year folder "2024", a month folder beginning with "03 " and
    // the day folder "07". The export reads year, month and day back from these names, so each
    // must keep its number first.
    mu::SWPrintF(dated, 96, L"%04d%lc%02d %ls%lc%02d", time.m_iYear, separator, time.m_iMonth,
                 mu::GetMonthName(time.m_iMonth), separator, time.m_iDay);
    relative += dated;
    full += relative;
    return true;
}

bool CMediaRecorderConfiguration::CreateDirectoryForNewFile(EFileTransferCategory category,
                                                            const mu::STimeComponents& time, int device,
                                                            std::wstring& relative, std::wstring& full) const
{
    if (!GetDirectoryForTime(category, time, device, relative, full))
        return false;
    return mu::CreateDirectoriesPath(full);
}

bool CMediaRecorderConfiguration::CreateDailyLogFolder(const mu::STimeComponents& day, std::wstring& relative,
                                                       std::wstring& full) const
{
    return CreateDirectoryForNewFile(EFTC_RECORDING, day, 0, relative, full);
}
