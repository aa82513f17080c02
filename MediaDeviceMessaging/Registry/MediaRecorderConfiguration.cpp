#include "Registry/MediaRecorderConfiguration.h"

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/TextConversions.h"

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
    Reset();
}

void CMediaRecorderConfiguration::Reset()
{
    m_wsRootDirectory.clear();
    m_wsDownloadsRoot.clear();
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
    SyncChildValue(node, L"vuz:RootDirectory", write, m_wsRootDirectory);
    SyncChildValue(node, L"vuz:FileSizeSplitThreshold", write, m_llFileSizeSplitThreshold);
    SyncChildValue(node, L"vuz:FileTimeSplitThreshold", write, m_iFileTimeSplitThreshold);
    SyncChildValue(node, L"vuz:BufferSize", write, m_iBufferSize);
    SyncChildValue(node, L"vuz:EnableFileSystemOptimizations", write, m_bEnableFileSystemOptimizations);
    SyncChildValue(node, L"vuz:VerifyWrites", write, m_bVerifyWrites);
    SyncChildValue(node, L"vuz:RecordIfMotionDetected", write, m_bRecordIfMotionDetected);
    SyncChildValue(node, L"vuz:DeleteOldFiles", write, m_bDeleteOldFiles);
    SyncChildValue(node, L"vuz:SignFiles", write, m_bSignFiles);
    SyncChildValue(node, L"vuz:RecordLocations", write, m_bRecordLocations);
    SyncChildValue(node, L"vuz:RecordEvents", write, m_bRecordEvents);
    SyncChildValue(node, L"vuz:RecordVideoOnAlarm", write, m_bRecordVideoOnAlarm);
    SyncChildValue(node, L"vuz:RecordAudioOnAlarm", write, m_bRecordAudioOnAlarm);
    SyncChildValue(node, L"vuz:RecordingEventTime", write, m_iRecordingEventTime);
    SyncChildValue(node, L"vuz:UseNamesInFiles", write, m_bUseNamesInFiles);
    SyncChildValue(node, L"vuz:RecordMediaTraffic", write, m_bRecordMediaTraffic);
    SyncXMLChildEnum(node, L"vuz:AudioFileFormat", ns, g_MediaFileFormatEnums, write, m_eAudioFileFormat);
    SyncXMLChildEnum(node, L"vuz:VideoFileFormat", ns, g_MediaFileFormatEnums, write, m_eVideoFileFormat);
    SyncXMLChildEnum(node, L"vuz:AudioVideoFileFormat", ns, g_MediaFileFormatEnums, write,
                     m_eAudioVideoFileFormat);

    CEasyXMLNode encryption = node.SyncChild(L"vuz:Encryption", ns, write);
    if (encryption.IsValid())
    {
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
        if (m_rfsRemoteFileSystem.m_eType != ERFST_NONE)
        {
            SyncChildValue(remote, L"vuz:Address", write, m_rfsRemoteFileSystem.m_wsAddress);
            SyncChildValue(remote, L"vuz:UserName", write, m_rfsRemoteFileSystem.m_wsUserName);
            SyncChildValue(remote, L"vuz:Password", write, m_rfsRemoteFileSystem.m_wsPassword);
        }
    }

    SyncAttribute(node, L"vuz:SeparateDeviceFolders", write, m_bSeparateDeviceFolders);
    CEasyXMLNode downloads = node.SyncChild(L"vuz:Downloads", ns, write);
    if (downloads.IsValid())
    {
        SyncAttribute(downloads, L"vuz:RootDirectory", write, m_wsDownloadsRoot);
        SyncAttribute(downloads, L"vuz:SeparateDeviceFolders", write, m_bSeparateDownloadsDeviceFolders);
    }
}

void CMediaRecorderConfiguration::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:MediaRecorderConfig", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void CMediaRecorderConfiguration::FromXML(CEasyXMLNode& element)
{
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

bool CMediaRecorderConfiguration::HasSeparateDownloadsDirectory() const
{
    return !m_wsDownloadsRoot.empty() && m_wsDownloadsRoot != m_wsRootDirectory;
}

void CMediaRecorderConfiguration::GetDevicePrefixFolder(int device, std::wstring& out) const
{
    out.clear();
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
    if (full.empty())
        return false;
    mu::AddFolderSeparator(full);
    relative.clear();
    GetDevicePrefixFolder(device, category, relative);

    wint_t separator = static_cast<wint_t>(mu::GetFolderSeparator());
    wchar_t dated[96];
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
