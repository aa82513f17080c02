/*
 * Keeps the recorder's settings, exchanges them with an XML element and builds the dated folders
 * that recordings and downloads go to. SyncXML serves both directions, chosen by its write flag,
 * so each element name stands in one place; ToXML and FromXML only wrap it. Most single settings
 * are atomics, while the two root paths are strings guarded by m_meRoots and handed out as copies.
 * Folder paths are put together from root, optional device prefix and date, and
 * CreateDirectoryForNewFile also creates them.
 */
#include "Registry/MediaRecorderConfiguration.h"

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/TextConversions.h"

namespace
{

// Holds the roots' lock for a scope.
class CRootsLock
{
public:
    explicit CRootsLock(CMutualExclusion& lock) : m_lock(lock) { m_lock.Lock(0xFFFFFFFFUL); }
    ~CRootsLock() { m_lock.Unlock(); }
    // A copy would release the same lock a second time.
    CRootsLock(const CRootsLock&) = delete;
    CRootsLock& operator=(const CRootsLock&) = delete;

private:
    CMutualExclusion& m_lock;
};

// Binds an atomic field through a plain copy: written from its value, read into it only when
// the document has it.
template <class T, class FSync> void SyncAtomic(std::atomic<T>& field, bool write, FSync sync)
{
    // The sync functions need a plain reference to work on, which an atomic can't provide.
    T value = field.load();
    if (sync(value) && !write)
        field.store(value);
}

} // namespace

void SRemoteFileSystem::Reset()
{
    m_eType = ERFST_NONE;
    m_wsAddress.clear();
    m_wsUserName.clear();
    m_wsPassword.clear();
}

void SFileEncryption::Reset()
{
    m_bEnable = false;
    m_wsKey.clear();
}


CMediaRecorderConfiguration::CMediaRecorderConfiguration()
{
    // Keeps the defaults in one place, shared with later resets.
    Reset();
}

void CMediaRecorderConfiguration::Reset()
{
    {
        // Covers only the two strings; the inner block releases it before the other settings are
        // assigned.
        CRootsLock lock(m_meRoots);
        m_wsRootDirectory.clear();
        m_wsDownloadsRoot.clear();
    }
    m_llFileSizeSplitThreshold = 0;
    m_iRecordingEventTime = 60;
    m_iBufferSize = 0;
    m_iFileTimeSplitThreshold = 0;
    m_bEnableFileSystemOptimizations = false;
    m_bVerifyWrites = false;
    m_bRecordIfMotionDetected = true;
    m_bDeleteOldFiles = true;
    m_bSignFiles = false;
    m_bRecordLocations = true;
    m_bRecordVideoOnAlarm = false;
    m_bRecordAudioOnAlarm = false;
    m_bRecordEvents = true;
    m_bUseNamesInFiles = false;
    m_bRecordMediaTraffic = false;
    m_bSeparateDeviceFolders = false;
    m_bSeparateDownloadsDeviceFolders = false;
    m_eAudioFileFormat = EMFF_RAW;
    m_eVideoFileFormat = EMFF_RAW;
    m_eAudioVideoFileFormat = EMFF_FLV;
    m_rfsRemoteFileSystem.Reset();
    m_feFileEncryption.Reset();
}

void CMediaRecorderConfiguration::SyncXML(CEasyXMLNode& node, bool write)
{
    const wchar_t* const ns = g_wszProductNamespaceURI;
    {
        // Works on a copy, as the member may be touched only under its lock. The sync call stands
        // first in the condition because it must run in both directions, while the setter is for
        // reading only.
        std::wstring root = GetRootDir(EFTC_RECORDING);
        if (SyncChildValue(node, L"vuz:RootDirectory", write, root) && !write)
            SetRootDir(root);
    }
    // Makes the function that SyncAtomic expects for one child element. The name is captured by
    // value because the parameter is gone when the inner lambda runs; node outlives both.
    auto child = [&node, write](const wchar_t* name) {
        return [&node, write, name](auto& value) { return SyncChildValue(node, name, write, value); };
    };
    // The same for file formats, which are translated through the table of format names.
    auto childEnum = [&node, ns, write](const wchar_t* name) {
        return [&node, ns, write, name](EMediaFileFormat& value) {
            return SyncXMLChildEnum(node, name, ns, g_MediaFileFormatEnums, write, value);
        };
    };
    SyncAtomic(m_llFileSizeSplitThreshold, write, child(L"vuz:FileSizeSplitThreshold"));
    SyncAtomic(m_iFileTimeSplitThreshold, write, child(L"vuz:FileTimeSplitThreshold"));
    SyncAtomic(m_iBufferSize, write, child(L"vuz:BufferSize"));
    SyncAtomic(m_bEnableFileSystemOptimizations, write, child(L"vuz:EnableFileSystemOptimizations"));
    SyncAtomic(m_bVerifyWrites, write, child(L"vuz:VerifyWrites"));
    SyncAtomic(m_bRecordIfMotionDetected, write, child(L"vuz:RecordIfMotionDetected"));
    SyncAtomic(m_bDeleteOldFiles, write, child(L"vuz:DeleteOldFiles"));
    SyncAtomic(m_bSignFiles, write, child(L"vuz:SignFiles"));
    SyncAtomic(m_bRecordLocations, write, child(L"vuz:RecordLocations"));
    SyncAtomic(m_bRecordEvents, write, child(L"vuz:RecordEvents"));
    SyncAtomic(m_bRecordVideoOnAlarm, write, child(L"vuz:RecordVideoOnAlarm"));
    SyncAtomic(m_bRecordAudioOnAlarm, write, child(L"vuz:RecordAudioOnAlarm"));
    SyncAtomic(m_iRecordingEventTime, write, child(L"vuz:RecordingEventTime"));
    SyncAtomic(m_bUseNamesInFiles, write, child(L"vuz:UseNamesInFiles"));
    SyncAtomic(m_bRecordMediaTraffic, write, child(L"vuz:RecordMediaTraffic"));
    SyncAtomic(m_eAudioFileFormat, write, childEnum(L"vuz:AudioFileFormat"));
    SyncAtomic(m_eVideoFileFormat, write, childEnum(L"vuz:VideoFileFormat"));
    SyncAtomic(m_eAudioVideoFileFormat, write, childEnum(L"vuz:AudioVideoFileFormat"));

    CEasyXMLNode encryption = node.SyncChild(L"vuz:Encryption", ns, write);
    if (encryption.IsValid())
    {
        // A local, so the held setting changes only when the attribute was found.
        bool enable = m_feFileEncryption.m_bEnable;
        if (SyncAttribute(encryption, L"vuz:Enable", write, enable))
            m_feFileEncryption.m_bEnable = enable;
        // The key only while encryption is on; reading takes it only with an enable just read
        // as true.
        if (write ? m_feFileEncryption.m_bEnable : enable)
            SyncAttribute(encryption, L"vuz:Key", write, m_feFileEncryption.m_wsKey);
    }

    CEasyXMLNode remote = node.SyncChild(L"vuz:RemoteFileSystem", ns, write);
    if (remote.IsValid())
    {
        SyncXMLChildEnum(remote, L"vuz:RemoteFileSystemType", ns, g_RemoteFileSystemsEnumeration, write,
                         m_rfsRemoteFileSystem.m_eType);
        // The type is exchanged first because it decides about the rest. When ERFST_NONE is read,
        // an address, user name and password held from before stay as they are.
        if (m_rfsRemoteFileSystem.m_eType != ERFST_NONE)
        {
            SyncChildValue(remote, L"vuz:Address", write, m_rfsRemoteFileSystem.m_wsAddress);
            SyncChildValue(remote, L"vuz:UserName", write, m_rfsRemoteFileSystem.m_wsUserName);
            SyncChildValue(remote, L"vuz:Password", write, m_rfsRemoteFileSystem.m_wsPassword);
        }
    }

    // An attribute of the node itself, unlike the child elements above, so the child helper
    // doesn't fit.
    SyncAtomic(m_bSeparateDeviceFolders, write,
               [&node, write](bool& value) { return SyncAttribute(node, L"vuz:SeparateDeviceFolders", write, value); });
    CEasyXMLNode downloads = node.SyncChild(L"vuz:Downloads", ns, write);
    if (downloads.IsValid())
    {
        // Taken without the fallback of GetRootDir; otherwise the recordings root would be written
        // out as if it had been set for downloads.
        std::wstring root = GetDownloadsRoot();
        if (SyncAttribute(downloads, L"vuz:RootDirectory", write, root) && !write)
            SetDownloadsRoot(root);
        SyncAtomic(m_bSeparateDownloadsDeviceFolders, write, [&downloads, write](bool& value) {
            return SyncAttribute(downloads, L"vuz:SeparateDeviceFolders", write, value);
        });
    }
}

void CMediaRecorderConfiguration::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:MediaRecorderConfig", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void CMediaRecorderConfiguration::FromXML(CEasyXMLNode& element)
{
    // There is no Reset beforehand: an atomic setting that the element lacks keeps its present
    // value.
    SyncXML(element, false);
}

int CMediaRecorderConfiguration::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int CMediaRecorderConfiguration::GetXMLMessageType()
{
    return 8;
}

void CMediaRecorderConfiguration::SetRootDir(const std::wstring& root)
{
    std::wstring copy = root; // made before the lock: the old text is replaced under it only
    CRootsLock lock(m_meRoots);
    // The old text moves into copy, which was declared before the lock and so is freed after the
    // lock is released.
    m_wsRootDirectory.swap(copy);
}

void CMediaRecorderConfiguration::SetDownloadsRoot(const std::wstring& root)
{
    std::wstring copy = root;
    CRootsLock lock(m_meRoots);
    // Same order as in SetRootDir: copy first, swap under the lock, free afterwards.
    m_wsDownloadsRoot.swap(copy);
}

std::wstring CMediaRecorderConfiguration::GetRootDir(const EFileTransferCategory& category) const
{
    CRootsLock lock(m_meRoots);
    // Downloads without a root of their own share the recordings root.
    if (category == EFTC_DOWNLOADS && !m_wsDownloadsRoot.empty())
        return m_wsDownloadsRoot;
    return m_wsRootDirectory;
}

std::wstring CMediaRecorderConfiguration::GetDownloadsRoot() const
{
    CRootsLock lock(m_meRoots);
    // Empty when none was set. The returned copy is made before the lock is released.
    return m_wsDownloadsRoot;
}

bool CMediaRecorderConfiguration::HasSeparateDownloadsDirectory() const
{
    CRootsLock lock(m_meRoots);
    // Both paths are compared under one lock, so they belong together. The comparison is by text:
    // the same folder with and without a final separator counts as two.
    return !m_wsDownloadsRoot.empty() && m_wsDownloadsRoot != m_wsRootDirectory;
}

void CMediaRecorderConfiguration::GetDevicePrefixFolder(int device, std::wstring& out) const
{
    out.clear();
    // Zero and negative numbers get no folder of their own, so their files go directly below the
    // root.
    if (device <= 0)
        return;
    // The longest result, "Device 2147483647" and a separator, takes 18 characters plus the
    // terminator.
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
    // Any other category leaves out as it was, so callers clear it first.
    if (category == EFTC_RECORDING)
        GetDeviceRecordingsPrefixFolder(device, out);
    else if (category == EFTC_DOWNLOADS)
        GetDeviceDownloadsPrefixFolder(device, out);
}

bool CMediaRecorderConfiguration::GetDirectoryForTime(EFileTransferCategory category, const mu::STimeComponents& time,
                                                      int device, std::wstring& relative, std::wstring& full) const
{
    full = GetRootDir(category);
    // Without a root there is no path; relative is left untouched.
    if (full.empty())
        return false;
    // Needed because the relative part is appended directly to the root.
    mu::AddFolderSeparator(full);
    // Required for categories that GetDevicePrefixFolder passes over; the date would otherwise be
    // added to the caller's old text.
    relative.clear();
    GetDevicePrefixFolder(device, category, relative);

    wint_t separator = static_cast<wint_t>(mu::GetFolderSeparator());
    wchar_t dated[96];
    // For 7 March 2024, device 5, separate folders and '/' as separator, relative becomes "Device
    // 5/2024/03 March/07" if GetMonthName gives "March". No separator follows the day.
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
    // Both paths are already filled in when creating the folders fails, so only the result tells.
    return mu::CreateDirectoriesPath(full);
}

bool CMediaRecorderConfiguration::CreateDailyLogFolder(const mu::STimeComponents& day, std::wstring& relative,
                                                       std::wstring& full) const
{
    // Device 0 has no prefix whatever the folder settings, so the daily logs of all devices share
    // one folder.
    return CreateDirectoryForNewFile(EFTC_RECORDING, day, 0, relative, full);
}
