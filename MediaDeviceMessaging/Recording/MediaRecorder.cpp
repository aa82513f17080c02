/*
 * Records the packets of one device's audio and video channels into file sets: a media file, a
 * ".mif" index and an ".mfd" XML description. HandleMediaPacket drives it: it decides whether the
 * current set must end, has CreateFile start the next one, and passes video through the stitcher
 * and audio straight to the writer. Lengths noted after each good packet let a failed write be cut
 * back, and names copied under a mutex tell other threads what is being written. The static
 * functions read, repair, rename and delete stored sets, the last two only inside configured
 * roots.
 */
#include "Recording/MediaRecorder.h"
#include "Recording/RecordingSigner.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Recording/AVIFileFormatWriter.h"
#include "Recording/FLVFileFormatWriter.h"
#include "Recording/FileFormatStreamWriter.h"
#include "Recording/FileFormatWriterFactory.h"
#include "Recording/IMediaRecorderManagement.h"
#include "Recording/MP4FileFormatWriter.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Recording/OldFilesRemover.h"
#include "Streaming/MediaPacketsStitcher.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Recording/RawFileFormatWriter.h"
#include "Recording/RecordingStorageInterfaces.h"
#include "Recording/WAVFileFormatWriter.h"
#include "Runtime/BytePacking.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/TextSearch.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MediaPacket.h"

// Guards s_vRoots; rename and delete copy the list under it and do their file work after letting
// go.
std::mutex CMediaRecorder::s_mRoots;
std::vector<std::wstring> CMediaRecorder::s_vRoots;

namespace
{
// The last second of a day, 23 * 3600 + 59 * 60 + 59. It bounds both the names CreateFile may move
// on to and the durations accepted for a stored file.
const int MAX_DAY_SECONDS = 86399;
// Below this much free space a failed write counts as a full volume.
const unsigned long long FULL_VOLUME_BYTES = 1024 * 1024;
// A description larger than this is no description.
const long MAX_DESCRIPTION_BYTES = 1024 * 1024;
// Times a base name taken by an earlier set is moved on by a second.
const int MAX_NAME_ATTEMPTS = 10;
// Index records looked at for the latest time.
const unsigned long long LAST_RECORDS_EXAMINED = 64;

// Gives null for a type without a named row; CreateMediaFileDescription then stores an empty type
// text, which MediaFileTypeFromName accepts only if a row has an empty name.
const wchar_t* MediaFileTypeName(EMediaFileType type)
{
    for (const auto& row : g_MediaFileTypeEnumerations)
        if (row.m_eValue == type && row.m_szName)
            return row.m_szName;
    return nullptr;
}

// The match is exact, case included, and type keeps its old value when no row matches.
bool MediaFileTypeFromName(const std::wstring& name, EMediaFileType& type)
{
    for (const auto& row : g_MediaFileTypeEnumerations)
        if (row.m_szName && name == row.m_szName)
        {
            type = row.m_eValue;
            return true;
        }
    return false;
}

std::string Utf8(const std::wstring& text)
{
    std::string out;
    mu::ConvertString(text.c_str(), static_cast<int>(text.size()), out);
    return out;
}

// Changes A to Z only, whatever the locale. The text must not be null, which is why FormatName
// gives an empty string for a format it does not find.
std::wstring LowerAscii(const wchar_t* text)
{
    std::wstring out = text;
    for (wchar_t& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

const wchar_t* FormatName(EMediaFileFormat format)
{
    for (const auto& row : g_MediaFileFormatEnums)
        if (row.m_eValue == format && row.m_szName)
            return row.m_szName;
    return L"";
}

void LocalTimeText(unsigned long long seconds, std::wstring& text)
{
    mu::STimeComponents time;
    mu::GetLocalTimeComponents(seconds, time);
    mu::GetTimeComponentsAsString(time, text);
}

// Wall-clock text plus seconds, counted on the calendar fields themselves.
bool AddSecondsToTimeText(const std::wstring& start, long long seconds, std::wstring& out)
{
    mu::STimeComponents time;
    // The month is checked before the conversion, so a text that parses but names no real month
    // yields no end time.
    if (!mu::GetTimeComponentsFromString(start, time) || time.m_iMonth < 1 || time.m_iMonth > 12)
        return false;
    time.FromStandardTimeValue(time.GetStandardTimeValue() + seconds);
    mu::GetTimeComponentsAsString(time, out);
    return true;
}

// The largest time among the last records of a version 1 or 2 index, in microseconds.
bool ReadLatestIndexTime(const std::wstring& path, unsigned long long& time)
{
    CFileAccess file;
    if (!file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    SMediaFileIndexRecord record;
    // GetRecordsCount and GetRecordFilePosition depend on the version, so it is read first; other
    // versions are turned down here and the caller falls back to file times.
    if (!record.ReadVersion(file) || record.m_iVersion < 1 || record.m_iVersion > 2)
        return false;
    unsigned long long count = SMediaFileIndexRecord::GetRecordsCount(record.m_iVersion, file.GetSize());
    if (count == 0)
        return false;
    // With 1000 records reading starts at record 936, with 64 or fewer at record 0. Looking at
    // several records and keeping the largest time means that the last record need not hold the
    // latest time.
    unsigned long long first = count > LAST_RECORDS_EXAMINED ? count - LAST_RECORDS_EXAMINED : 0;
    if (!file.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(record.m_iVersion, first)))
        return false;
    bool found = false;
    time = 0;
    // A record that cannot be read ends the loop, and the times read before it still count.
    for (unsigned long long i = first; i < count && record.ReadFromFile(file); ++i)
    {
        found = true;
        if (record.m_ullTime > time)
            time = record.m_ullTime;
    }
    return found;
}

// ---- file sets inside the roots ----

// A plain name of the folder itself: no separator, no "..", no control characters.
bool IsPlainBaseName(const std::wstring& base)
{
    return mu::IsValidNonPathFileName(base) && base.find(L"..") == std::wstring::npos &&
           base.find(L'\\') == std::wstring::npos && base.find(L'/') == std::wstring::npos;
}

bool RealPath(const std::wstring& path, std::string& resolved)
{
    // realpath needs an existing path and resolves symbolic links and ".." parts, so the
    // comparison with the roots is made on real locations and not on the spelling of the path.
    char buffer[PATH_MAX];
    if (!realpath(Utf8(path).c_str(), buffer))
        return false;
    resolved = buffer;
    return true;
}

// The folder of a file set, opened after it was resolved inside one of the roots.
class CSetFolder
{
public:
    CSetFolder() = default;
    ~CSetFolder()
    {
        if (m_iFd >= 0)
            close(m_iFd);
    }
    CSetFolder(const CSetFolder&) = delete;
    CSetFolder& operator=(const CSetFolder&) = delete;

    // Both the folder and each root are resolved before they are compared. The first root that
    // holds the folder decides the result; with no roots, or only empty ones, every folder is
    // refused.
    bool Open(const std::wstring& folder, const std::vector<std::wstring>& roots)
    {
        if (!RealPath(folder, m_sPath))
            return false;
        for (const std::wstring& root : roots)
        {
            std::string resolvedRoot;
            if (!root.empty() && RealPath(root, resolvedRoot) && mu::IsResolvedPathInsideOrEqual(resolvedRoot, m_sPath))
            {
                // The path is already resolved, so O_NOFOLLOW makes the open fail if its last part
                // has become a symbolic link since. The later calls work relative to this
                // descriptor and stay with the opened folder even if its path is changed.
                m_iFd = open(m_sPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                return m_iFd >= 0;
            }
        }
        return false;
    }

    // The text of the description of base, read without following a symbolic link.
    bool ReadExtension(const std::wstring& base, std::wstring& extension) const
    {
        int fd = openat(m_iFd, Utf8(base + L".mfd").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat info;
        std::string text;
        // Only a regular file of at most MAX_DESCRIPTION_BYTES is read. Otherwise the text stays
        // empty and the function returns false below, after the descriptor has been closed.
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= MAX_DESCRIPTION_BYTES)
        {
            text.resize(static_cast<size_t>(info.st_size));
            ssize_t read = pread(fd, &text[0], text.size(), 0);
            // Cuts the text to the bytes really read; a failed read leaves it empty.
            text.resize(read > 0 ? static_cast<size_t>(read) : 0);
        }
        close(fd);
        // Descriptions are saved behind a UTF-8 byte-order mark.
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            text.erase(0, 3);
        if (text.empty())
            return false;
        CEasyXML document;
        CEasyXMLNode root = document.LoadFromText(text.c_str(), static_cast<int>(text.size()));
        if (!root.IsValid() || !root.GetChildValue(L"vuz:MediaFileExtension", extension))
            return false;
        return true;
    }

    // A missing file counts as deleted.
    bool Delete(const std::wstring& name) const
    {
        std::string utf8 = Utf8(name);
        if (unlinkat(m_iFd, utf8.c_str(), 0) == 0 || errno == ENOENT)
            return true;
        // errno is saved at once, because the logging calls could change it before it is printed.
        int error = errno;
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to delete file \"%s/%s\": (%d) %s",
                        m_sPath.c_str(), utf8.c_str(), error, strerror(error));
        return false;
    }

    // Never over an existing file.
    bool Rename(const std::wstring& from, const std::wstring& to) const
    {
        std::string utf8From = Utf8(from);
        std::string utf8To = Utf8(to);
        // The kernel checks for the target and renames in one step, so an existing file of the new
        // name makes the call fail.
        if (renameat2(m_iFd, utf8From.c_str(), m_iFd, utf8To.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        int error = errno;
        if (error == EINVAL)
        {
            // A file system without the no-replace rename.
            struct stat info;
            // The target is looked up without following links, so even a symbolic link that leads
            // nowhere counts as a taken name.
            if (fstatat(m_iFd, utf8To.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                renameat(m_iFd, utf8From.c_str(), m_iFd, utf8To.c_str()) == 0)
                return true;
            error = errno;
        }
        // A missing source is not logged: RenameMediaFiles tries names such as ".index" and
        // ".header" that a set need not have.
        if (error != ENOENT)
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                            "Failed to rename file \"%s/%s\" to \"%s\": (%d) %s", m_sPath.c_str(), utf8From.c_str(),
                            utf8To.c_str(), error, strerror(error));
        return false;
    }

private:
    // Owned by this object: set by Open, used by the calls relative to the folder, closed in the
    // destructor. It stays -1 when the folder was refused.
    int m_iFd = -1;
    std::string m_sPath;
};

// The operation is only the verb for the log line, "rename" or "delete".
bool OpenSetFolder(const std::wstring& folder, const std::vector<std::wstring>& roots, CSetFolder& set,
                   const char* operation)
{
    if (set.Open(folder, roots))
        return true;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Refused to %s media files in %ls: not a recordings folder",
                    operation, folder.c_str());
    return false;
}
} // namespace

// ---- the recorder ----

CMediaRecorder::CMediaRecorder()
    : m_uiVideoFlags(0), m_uiRecordingReasons(0), m_iIdentifier(-1), m_iDeviceID(-1), m_iAudioChannel(-1),
      m_iVideoChannel(-1), m_iChannelCount(0), m_bOnline(false), m_bRecorded(false), m_bCreateFailed(false),
      m_bClosePending(false), m_bLocalDevice(false), m_emffMediaFileFormat(EMFF_ANY), m_ullMediaFilePosition(0),
      m_pWriter(nullptr), m_pStitcher(nullptr), m_pConfiguration(nullptr), m_pHub(nullptr),
      m_ullGoodMediaLength(0), m_ullIndexFilePosition(0), m_ullCreateFailedAt(0),
      m_uiCreateRetryIntervalMS(DEFAULT_CREATE_RETRY_INTERVAL_MS), m_esfsReportedState(ESFS_UNKNOWN),
      m_pStorageListener(nullptr), m_bCreateFailureLogged(false)
{
}

CMediaRecorder::~CMediaRecorder()
{
    // Files are closed while the writer, hub and signer are still referenced. The stitcher goes
    // next and gives back its own writer reference, then the recorder releases the ones it took.
    Close();
    delete m_pStitcher;
    if (m_pWriter)
        m_pWriter->Release();
    if (m_pHub)
        m_pHub->Release();
    if (m_pSigner)
        m_pSigner->Release();
}

void CMediaRecorder::SetSigner(CRecordingSigner* signer)
{
    if (signer == m_pSigner)
        return;
    // The new signer is retained before the old one is released. The writer of an open file is not
    // told here; it is given the signer when CreateFile starts the next file.
    if (signer)
        signer->AddRef();
    if (m_pSigner)
        m_pSigner->Release();
    m_pSigner = signer;
}

bool CMediaRecorder::SetRecordingReasons(unsigned reasons)
{
    unsigned before = m_uiRecordingReasons;
    m_uiRecordingReasons |= reasons;
    // True only when a new bit was added: with 1 already set, adding 1 gives false and adding 3
    // gives true.
    return m_uiRecordingReasons != before;
}

bool CMediaRecorder::UnsetRecordingReasons(unsigned reasons)
{
    // True when at least one of the given bits was set, even if others remain: with 3 set,
    // clearing 2 gives true and leaves 1.
    bool wasSet = (m_uiRecordingReasons & reasons) != 0;
    m_uiRecordingReasons &= ~reasons;
    return wasSet;
}

void CMediaRecorder::SetProtocolManagement(IMediaRecorderManagement* hub)
{
    if (hub == m_pHub)
        return;
    if (hub)
        hub->AddRef();
    if (m_pHub)
        m_pHub->Release();
    m_pHub = hub;
}

bool CMediaRecorder::IsPacketForThisRecorder(const SMediaPacket& packet) const
{
    // The same device and channel test that HandleMediaPacket makes, but without changing the
    // recorder. A channel of -1 means that the recorder does not take that type.
    if (packet.m_iDeviceID != m_iDeviceID)
        return false;
    if (packet.m_sctChannelType == SCT_VIDEO_STREAM)
        return m_iVideoChannel >= 0 && packet.m_iChannelIndex == m_iVideoChannel;
    if (packet.m_sctChannelType == SCT_AUDIO_STREAM)
        return m_iAudioChannel >= 0 && packet.m_iChannelIndex == m_iAudioChannel;
    return false;
}

bool CMediaRecorder::IsPrevFileCloseRecommended(const SMediaPacket& packet) const
{
    // Until a video packet has carried parameter sets, there is no better point to wait for and
    // any packet may start a new file. Once they have been seen, only a video packet carrying them
    // may, so that the next file begins with what a decoder needs. Audio packets then go on into
    // the old file.
    if ((m_uiVideoFlags & FLAG_PARAMETER_SETS) == 0)
        return true;
    return packet.m_sctChannelType == SCT_VIDEO_STREAM && (packet.m_uiFlags & FLAG_PARAMETER_SETS) != 0;
}

// Returns the number of bytes by which the media file position grew, 0 when the packet was ignored
// or wrote nothing yet, and -1 when a file could not be created or a write failed.
int CMediaRecorder::HandleMediaPacket(const SMediaPacket& packet)
{
    if (m_bCreateFailed && !m_bClosePending)
    {
        // Space may have come back: one packet in a while tries again.
        unsigned long long now = mu::GetTimestamp();
        // Timestamps are in microseconds and the interval in milliseconds: an interval of 5000 is
        // compared as 5,000,000. A pending close skips this wait.
        if (now - m_ullCreateFailedAt < static_cast<unsigned long long>(m_uiCreateRetryIntervalMS) * 1000ULL)
            return 0;
        m_ullCreateFailedAt = now;
    }
    if (packet.m_iDeviceID != m_iDeviceID)
        return 0;
    if (packet.m_sctChannelType == SCT_VIDEO_STREAM)
    {
        if (m_iVideoChannel < 0 || packet.m_iChannelIndex != m_iVideoChannel)
            return 0;
        // Gathered before the split decision below, because IsPrevFileCloseRecommended asks
        // whether this stream has ever carried parameter sets.
        m_uiVideoFlags |= packet.m_uiFlags;
    }
    else if (packet.m_sctChannelType == SCT_AUDIO_STREAM)
    {
        if (m_iAudioChannel < 0 || packet.m_iChannelIndex != m_iAudioChannel)
            return 0;
    }
    else
        return 0;

    bool open = m_pWriter && m_pWriter->IsValid();
    if (open && m_pConfiguration)
    {
        bool end = m_bClosePending;
        long long sizeLimit = m_pConfiguration->m_llFileSizeSplitThreshold;
        // A position of 0 means that nothing has been counted for this file yet, so a limit
        // smaller than one frame cannot close files that are still empty.
        if (!end && sizeLimit > 0 && m_ullMediaFilePosition != 0)
        {
            unsigned long long pending = m_pStitcher ? static_cast<unsigned long long>(m_pStitcher->GetPendingFrameLength()) : 0;
            unsigned long long length = packet.m_iPayloadLength > 0 ? static_cast<unsigned long long>(packet.m_iPayloadLength) : 0;
            // Counts the bytes the stitcher still holds for an unfinished frame as well. With a
            // limit of 1,000,000, a position of 990,000, a payload of 8,000 and 4,000 pending, the
            // sum is 1,002,000 and the file should end.
            end = m_ullMediaFilePosition + length + pending > static_cast<unsigned long long>(sizeLimit);
        }
        int timeLimit = m_pConfiguration->m_iFileTimeSplitThreshold;
        unsigned long long first = m_pWriter->GetFirstTimestamp();
        // Whole seconds are compared, so a limit of 60 is passed when 61 full seconds lie between
        // the first timestamp and this one; 60.9 seconds count as 60. The test on the order keeps
        // the unsigned subtraction from wrapping when a packet is older than the first.
        if (!end && timeLimit > 0 && first != 0 && packet.m_ullTimestamp > first)
            end = (packet.m_ullTimestamp - first) / 1000000ULL > static_cast<unsigned long long>(timeLimit);
        // Passing a limit is only a wish to split. The file grows beyond it until a packet arrives
        // that is a good start for the next one, and the limits are worked out again for each
        // packet until then.
        if (end && IsPrevFileCloseRecommended(packet))
        {
            CloseInternalFiles();
            open = false;
        }
    }
    else if (m_bClosePending && IsPrevFileCloseRecommended(packet))
        m_bClosePending = false;

    bool accepted = false;
    // The first pass uses the open file, or a new one. The second runs only when the writer ended
    // its file without taking the packet, and offers the packet to a fresh file. Two passes bound
    // the work if that file ends at once too.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (!open && !CreateFile())
            return -1;
        // Write receives only bytes and a length, so the channel, time and flags must be set on
        // the writer before any byte reaches it, directly or through the stitcher.
        m_pWriter->m_esctCurrentChannel = packet.m_sctChannelType;
        m_pWriter->m_ullCurrentTimestamp = packet.m_ullTimestamp;
        m_pWriter->m_uiCurrentFlags = packet.m_uiFlags;
        if (packet.m_sctChannelType == SCT_VIDEO_STREAM)
            accepted = m_pStitcher->HandleMediaPacket(packet);
        else
            accepted = packet.m_iPayloadLength > 0 && packet.m_pPayload &&
                       m_pWriter->Write(packet.m_pPayload, packet.m_iPayloadLength) > 0;
        // Checked before IsValid, so that a failed write goes through the roll back and the retry
        // delay instead of passing for a file the writer finished by itself.
        if (m_pWriter->GetWriteErrors() > 0)
        {
            CloseAfterWriteError();
            return -1;
        }
        if (m_pWriter->IsValid())
            break;
        // The writer ended the file itself (a WAV at its size limit, a changed SPS); a packet
        // it left goes into the next file.
        CloseInternalFiles();
        m_ullMediaFilePosition = 0;
        if (accepted)
            return 0;
        open = false;
    }
    // Reached when the second file has been ended by its writer too; the packet is then given up.
    if (!m_pWriter->IsValid())
        return 0;
    unsigned long long position = m_pWriter->GetLastMediaFilePosition();
    // The media and index lengths are noted together after each packet without a write error.
    // CloseAfterWriteError cuts both files back to this pair, so the index does not point past the
    // media that is kept.
    m_ullGoodMediaLength = position;
    m_ullIndexFilePosition = m_pWriter->GetIndexFilePosition();
    if (!accepted)
        return 0;
    m_bRecorded = true;
    if (position == m_ullMediaFilePosition)
        return 0;
    unsigned long long previous = m_ullMediaFilePosition;
    m_ullMediaFilePosition = position;
    // For the first packet of a file the earlier position is 0, so the result also includes the
    // header. A position that moved backwards is reported as 0, not as a huge unsigned difference.
    return position > previous ? static_cast<int>(position - previous) : 0;
}

void CMediaRecorder::HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status)
{
    // Without a writer there are no attributes to compare with; CreateFile fetches the latest
    // status from the hub itself.
    if (status.m_iDeviceID != m_iDeviceID || !m_pWriter)
        return;
    m_cdsStatus = status;
    if (m_iVideoChannel >= 0)
    {
        int destination = m_bLocalDevice && !status.IsSingleVideoChannelEncoder(m_iVideoChannel) ? EMSD_RECORDING
                                                                                                 : EMSD_BROADCAST;
        int width = 0, height = 0;
        // A size the status cannot give is no change. Only a real difference from the attributes
        // the current file was described with asks for a new file.
        if (status.GetVideoImageSize(m_iVideoChannel, destination, width, height) &&
            (width != m_pWriter->m_vcaVideoAttributes.m_visImageSize.m_iWidth ||
             height != m_pWriter->m_vcaVideoAttributes.m_visImageSize.m_iHeight))
        {
            m_bClosePending = true;
            // The new values replace the compared ones, so a repeated status with the same size
            // does not ask for another close. The file itself ends later, in HandleMediaPacket, at
            // a packet suited to start the next.
            status.GetVideoChannelAttributes(m_iVideoChannel, destination, m_pWriter->m_vcaVideoAttributes);
        }
    }
    if (m_iAudioChannel >= 0)
    {
        if (status.GetAudioChannelSampleRate(m_iAudioChannel) != m_pWriter->m_acaAudioAttributes.m_iSampleRate ||
            status.GetNumberOfAudioSubChannels(m_iAudioChannel) != m_pWriter->m_acaAudioAttributes.m_iNumberOfChannels)
        {
            m_bClosePending = true;
            if (status.GetAudioChannelAttributes(m_iAudioChannel, m_pWriter->m_acaAudioAttributes))
                m_pWriter->m_acaAudioAttributes.m_iIndex = m_iAudioChannel;
        }
    }
}

void CMediaRecorder::HandleConfigurationChange()
{
    // The next packet opens a file under the new settings. Clearing the failure flag as well lets
    // it do so without waiting for the retry interval.
    CloseInternalFiles();
    m_bCreateFailed = false;
}

void CMediaRecorder::ClearCreateFailed()
{
    m_bCreateFailed = false;
}

void CMediaRecorder::CloseInternalFiles()
{
    // The writer object is kept after closing, and CreateFile uses it again when the format is
    // unchanged. m_wsFullFolder is kept too, since callers still report it after this call.
    if (m_pWriter)
        m_pWriter->Close();
    m_bClosePending = false;
    m_wsBasePath.clear();
    m_wsRelativeFolder.clear();
    m_wsExtension.clear();
    m_wsMediaFileName.clear();
    m_wsIndexFileName.clear();
    // Published last, after the writer has closed, so IsWritingFile goes on protecting the names
    // until the files are finished.
    PublishWrittenNames();
}

void CMediaRecorder::PublishWrittenNames()
{
    // The m_wsWritten names are copies for readers on other threads. The recorder works on its own
    // names without the lock, so every change of those must be followed by this call.
    std::lock_guard<std::mutex> lock(m_mtxWrittenNames);
    m_wsWrittenBasePath = m_wsBasePath;
    m_wsWrittenRelativeFolder = m_wsRelativeFolder;
    m_wsWrittenMediaFileName = m_wsMediaFileName;
    m_wsWrittenIndexFileName = m_wsIndexFileName;
}

std::wstring CMediaRecorder::GetWrittenBasePath() const
{
    std::lock_guard<std::mutex> lock(m_mtxWrittenNames);
    return m_wsWrittenBasePath;
}

void CMediaRecorder::Close()
{
    CloseInternalFiles();
    // The files are closed first; the stitcher then passes the end of stream to the writer and
    // forgets its partly gathered frame, which must not run into the next recording.
    if (m_pStitcher)
        m_pStitcher->SetEndOfStream();
}

void CMediaRecorder::HandleDeviceDisconnection()
{
    m_bOnline = false;
    Close();
}

bool CMediaRecorder::FlushFiles()
{
    if (m_pWriter && m_pWriter->IsValid())
        return m_pWriter->Flush();
    // Having no open file is a success, as there is nothing to flush.
    return true;
}

bool CMediaRecorder::IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) const
{
    std::lock_guard<std::mutex> lock(m_mtxWrittenNames);
    // An empty name is turned away first, because the published names are empty too while nothing
    // is being written and would match it.
    if (fileName.empty() || (fileName != m_wsWrittenMediaFileName && fileName != m_wsWrittenIndexFileName))
        return false;
    return mu::CompareDirectoryPaths(relativeFolder.c_str(), m_wsWrittenRelativeFolder.c_str()) == 0;
}

int CMediaRecorder::ReportState(char* buffer, int size) const
{
    if (!buffer || size <= 0)
        return 0;
    int length = std::snprintf(buffer, static_cast<size_t>(size),
                               "Recorder dev=%d vid=%d aud=%d online=%d create-failed=%d rec1=%d closef=%d dropped=%llu "
                               "write-failures=%llu\r\n",
                               m_iDeviceID, m_iVideoChannel, m_iAudioChannel, m_bOnline ? 1 : 0,
                               m_bCreateFailed ? 1 : 0, m_bRecorded ? 1 : 0, m_bClosePending ? 1 : 0,
                               GetDroppedPackets(), GetWriteFailures());
    // snprintf returns the length the text would have needed. A line that did not fit is counted
    // as 0, and the writer's report then starts at the beginning of the buffer.
    if (length < 0 || length >= size)
        length = 0;
    if (m_pWriter && length < size)
        length += m_pWriter->ReportState(buffer + length, size - length);
    return length;
}

void CMediaRecorder::CloseAfterWriteError()
{
    // The names are copied first because CloseInternalFiles clears the base path, which the log
    // lines below still need.
    std::wstring folder = m_wsFullFolder;
    std::wstring base = m_wsBasePath;
    // Runs while the files are still open, with the lengths noted after the last good packet, or
    // after the header if none followed it.
    if (!m_pWriter->RollBackAfterWriteError(m_ullGoodMediaLength, m_ullIndexFilePosition))
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Recording %ls could not be cut back after a write error",
                        base.c_str());
    CloseInternalFiles();
    unsigned long long total = 0, available = 0;
    EStorageFunctionalState state = ESFS_FAULTY;
    // The volume counts as full only when its free space could be read and is under 1 MiB. If it
    // cannot be read, the state stays faulty.
    if (mu::GetDiskSpaceAvailable(folder.c_str(), total, available) && available < FULL_VOLUME_BYTES)
        state = ESFS_FULL;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                    "Recording write error: %ls closed at %llu bytes (%llu bytes free)", base.c_str(),
                    m_ullGoodMediaLength, available);
    m_ullMediaFilePosition = 0;
    m_ullWriteFailures.fetch_add(1, std::memory_order_relaxed);
    // The next file is tried after the retry interval, as after a failed creation, unless
    // the owner clears the flag (space was freed).
    m_bCreateFailed = true;
    // The retry interval counts from this moment, so the packets that follow do not each try a new
    // file on the failing volume.
    m_ullCreateFailedAt = mu::GetTimestamp();
    ReportStorageState(state, folder);
}

void CMediaRecorder::ReportStorageState(EStorageFunctionalState state, const std::wstring& folder)
{
    // Only changes are passed on. From unknown to OK is silent, OK to full is reported, a second
    // full is silent, and full to OK is reported again.
    if (state == m_esfsReportedState)
        return;
    // OK is news only after a failure.
    bool news = state != ESFS_OK || m_esfsReportedState != ESFS_UNKNOWN;
    m_esfsReportedState = state;
    if (news && m_pStorageListener)
        m_pStorageListener->HandleRecordingStorageState(m_iDeviceID, state, folder);
}

void CMediaRecorder::DiscardFailedSet(const std::wstring& folder, const std::wstring& base)
{
    std::wstring path = folder;
    mu::AddFolderSeparator(path);
    path += base;
    // Uses m_wsExtension, so it must run before CloseInternalFiles clears it. Names that were
    // never created simply fail to unlink, and that is ignored.
    const std::wstring names[] = {path + m_wsExtension, path + L".mif", path + L".mfd", path + L".sig"};
    for (const std::wstring& name : names)
        unlink(Utf8(name).c_str());
}

CFileFormatStreamWriter* CMediaRecorder::CreateFileFormatWriterObject(EMediaFileFormat format)
{
    return CFileFormatWriterFactory::CreateWriter(format);
}

void CMediaRecorder::GetTargetFileExtension()
{
    const bool audio = m_iAudioChannel >= 0;
    const bool video = m_iVideoChannel >= 0;
    EMediaFileFormat format;
    std::wstring codec;
    // Equal means both channels are recorded, or neither; CreateFile refuses the second case
    // afterwards. Two channels need a container, so an unset or raw choice becomes FLV and WAV,
    // which holds audio only, becomes AVI.
    if (audio == video)
    {
        format = m_pConfiguration->m_eAudioVideoFileFormat;
        if (format == EMFF_ANY || format == EMFF_RAW)
            format = EMFF_FLV;
        else if (format == EMFF_WAV)
            format = EMFF_AVI;
    }
    else if (audio)
    {
        format = m_pConfiguration->m_eAudioFileFormat;
        if (format == EMFF_ANY || format == EMFF_RAW || format == EMFF_WAV)
        {
            // PCM gets a WAV file, which can describe its samples. Other codecs are stored as a
            // raw stream, with the codec name as the extension, even when WAV was configured.
            if (m_cdsStatus.GetAudioCodec(m_iAudioChannel) == EMC_PCM_AUDIO)
            {
                m_emffMediaFileFormat = EMFF_WAV;
                m_wsExtension = L".WAV";
                return;
            }
            format = EMFF_RAW;
            m_cdsStatus.GetAudioCodecName(m_iAudioChannel, codec);
            m_emffMediaFileFormat = format;
            m_wsExtension = L"." + codec;
            return;
        }
    }
    else
    {
        // A configured container is used as it is; an unset or raw choice stores the bare stream
        // under the name of its codec.
        format = m_pConfiguration->m_eVideoFileFormat;
        if (format == EMFF_ANY || format == EMFF_RAW)
        {
            m_cdsStatus.GetVideoCodecName(m_iVideoChannel, codec);
            m_emffMediaFileFormat = EMFF_RAW;
            m_wsExtension = L"." + codec;
            return;
        }
        if (format == EMFF_WAV)
        {
            m_emffMediaFileFormat = EMFF_WAV;
            m_wsExtension.clear();
            return;
        }
    }
    m_emffMediaFileFormat = format;
    // Gives the lower-case name from the format table behind a dot, unlike the fixed upper-case
    // ".WAV" above.
    m_wsExtension = L"." + LowerAscii(FormatName(format));
}

bool CMediaRecorder::CreateFile()
{
    // Logs only the first failure in a row, as every retry ends here again. A file created
    // successfully arms the message anew.
    auto fail = [this](const char* reason) {
        if (!m_bCreateFailureLogged)
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "Recorder of device %d failed to create a media file: %s", m_iDeviceID, reason);
        m_bCreateFailureLogged = true;
        return false;
    };
    mu::STimeComponents now;
    mu::GetCurrentLocalTimeComponents(now);
    // The time becomes the file name and the start time in the description, so no recording starts
    // on a clock that was never set.
    if (!mu::IsCurrentTimeSane(now))
        return fail("the local clock is not set");
    if (!m_pHub || !m_pConfiguration)
        return fail("no hub or configuration");
    // The stored status supplies the codec, the channel names and the attributes below, so it is
    // refreshed for each file, and a change made since the last one is described correctly.
    if (!m_pHub->GetLastDeviceConfig(m_iDeviceID, m_cdcConfiguration) ||
        !m_pHub->GetLastDeviceStatus(m_iDeviceID, m_cdsStatus))
        return fail("no device records");
    m_pHub->GetDeviceRules(m_iDeviceID, m_cdrRules);

    // Set in advance, so that every failure from here on starts the retry delay; only the end of
    // this function clears it. The failures above do not set it, and the next packet may try again
    // at once.
    m_bCreateFailed = true;
    m_ullCreateFailedAt = mu::GetTimestamp();
    if (!m_pConfiguration->CreateDirectoryForNewFile(EFTC_RECORDING, now, m_iDeviceID, m_wsRelativeFolder,
                                                     m_wsFullFolder))
    {
        ReportStorageState(ESFS_FAULTY, m_wsFullFolder);
        return fail("the folder cannot be created");
    }
    GetTargetFileExtension();
    int channel = m_iVideoChannel >= 0 ? m_iVideoChannel : m_iAudioChannel;
    if (channel < 0)
        return fail("no channel");

    // A name an earlier set of the same second holds is moved on by a second, within the day.
    std::wstring base;
    std::wstring folder = m_wsFullFolder;
    mu::AddFolderSeparator(folder);
    mu::STimeComponents nameTime = now;
    // Each pass builds a name from nameTime and takes the first one for which no description,
    // media file or index exists. The two digit hour, minute and second come first in both name
    // forms.
    for (int attempt = 0;; ++attempt)
    {
        base.clear();
        if (m_pConfiguration->m_bUseNamesInFiles)
        {
            std::wstring deviceText = m_cdsStatus.m_wsDeviceName;
            mu::ReplaceCharsForFileName(deviceText);
            if (deviceText.empty())
                deviceText = std::to_wstring(m_iDeviceID);
            std::wstring channelText;
            if (m_iVideoChannel >= 0)
                m_cdsStatus.GetVideoChannelName(m_iVideoChannel, channelText);
            else
                m_cdsStatus.GetAudioChannelName(m_iAudioChannel, channelText);
            // Characters that do not suit a file name are replaced; when nothing is left, the
            // one-based channel number is used, as the device number is above.
            mu::ReplaceCharsForFileName(channelText);
            if (channelText.empty())
                channelText = std::to_wstring(channel + 1);
            wchar_t named[120];
            int length = std::swprintf(named, 120, L"%02d_%02d_%02d_%ls_%ls", nameTime.m_iHour, nameTime.m_iMinute,
                                       nameTime.m_iSecond, deviceText.c_str(), channelText.c_str());
            // swprintf gives a negative value when the text does not fit, and 119 characters plus
            // the terminator fill the buffer. A name that is too long is dropped for the numeric
            // form below.
            if (length >= 1 && length <= 119)
                base = named;
        }
        if (base.empty())
        {
            wchar_t numeric[64];
            // Device 12 and channel 2 at 14:05:09 give "14_05_09_0012_3".
            // GetMediaInformationFromBaseFileName reads this form back, so the two must change
            // together.
            std::swprintf(numeric, 64, L"%02d_%02d_%02d_%04d_%d", nameTime.m_iHour, nameTime.m_iMinute,
                          nameTime.m_iSecond, m_iDeviceID, channel + 1);
            base = numeric;
        }
        std::wstring candidate = folder + base;
        if (!mu::FileExists((candidate + L".mfd").c_str()) && !mu::FileExists((candidate + m_wsExtension).c_str()) &&
            !mu::FileExists((candidate + L".mif").c_str()))
            break;
        // Ten names are tried in all, the first one included. At 23:59:59 the search stops
        // earlier, because the folder was chosen from the real time and a name past midnight would
        // no longer match it.
        if (attempt + 1 >= MAX_NAME_ATTEMPTS || nameTime.GetNumDaySeconds() >= MAX_DAY_SECONDS)
            return fail("every name of this second is taken");
        nameTime.SetFromNumDaySeconds(nameTime.GetNumDaySeconds() + 1);
    }

    // A changed format gets a writer of its own: a file holds what its extension names.
    if (m_pWriter && m_pWriter->m_iFileFormat != 0 && m_pWriter->m_iFileFormat != m_emffMediaFileFormat)
    {
        // The stitcher holds a reference of its own, so it has to let go of the old writer as well
        // before the release below can be the last.
        if (m_pStitcher)
            m_pStitcher->SetStreamWriter(nullptr);
        m_pWriter->Release();
        m_pWriter = nullptr;
    }
    if (!m_pWriter)
    {
        m_pWriter = CreateFileFormatWriterObject(m_emffMediaFileFormat);
        if (!m_pWriter)
            return fail("no writer for the file format");
        // The recorder's own reference, given back in the destructor or when the format changes.
        m_pWriter->AddRef();
    }
    if (!m_pStitcher)
        m_pStitcher = new CMediaPacketsStitcher();
    m_pStitcher->SetStreamWriter(m_pWriter);

    m_wsBasePath = folder + base;
    m_wsMediaFileName = base + m_wsExtension;
    m_wsIndexFileName = base + L".mif";
    // Known as being written before the files exist.
    PublishWrittenNames();
    if (!m_pWriter->Create(m_wsBasePath, m_wsExtension, L".mif"))
    {
        // Signing is switched off first so that closing does not sign a set about to be deleted.
        // The files are then closed, unlinked and, last, their names cleared; the unlinking still
        // needs the extension.
        m_pWriter->SetSignFile(false);
        m_pWriter->Close();
        DiscardFailedSet(m_wsFullFolder, base);
        CloseInternalFiles();
        ReportStorageState(ESFS_FAULTY, m_wsFullFolder);
        return fail("the media or index file cannot be opened");
    }
    // Remembered on the writer for the comparison at the next file, which decides whether this
    // object can be used again.
    m_pWriter->m_iFileFormat = m_emffMediaFileFormat;
    m_pWriter->SetProtocolManagement(m_pHub);
    m_pWriter->SetChannels(m_iDeviceID, m_iAudioChannel, m_iVideoChannel);
    m_pWriter->SetSignFile(m_pConfiguration->m_bSignFiles);
    m_pWriter->SetSignaturePassPhrase(m_pConfiguration->GetSignaturePassPhrase());
    m_pWriter->SetSigner(m_pSigner);
    // Must be set before WriteFileHeader below, the first write to the media file here.
    m_pWriter->EncryptFile(m_pConfiguration->m_feFileEncryption.m_bEnable, m_pConfiguration->m_feFileEncryption.m_wsKey);
    m_ullMediaFilePosition = 0;
    m_iChannelCount = (m_iAudioChannel >= 0 ? 1 : 0) + (m_iVideoChannel >= 0 ? 1 : 0);

    // A base name moved on past a taken one still describes the set's real start.
    bool described = CreateMediaFileDescription(m_wsBasePath + L".mfd", m_wsExtension, now);
    bool headed = false;
    if (described)
    {
        m_pWriter->Prepare();
        headed = m_pWriter->WriteFileHeader() && m_pWriter->GetWriteErrors() == 0;
    }
    if (!headed)
    {
        // Nothing of the set is worth keeping: no media was written to it.
        m_pWriter->SetSignFile(false);
        m_pWriter->Close();
        DiscardFailedSet(m_wsFullFolder, base);
        std::wstring full = m_wsFullFolder;
        CloseInternalFiles();
        unsigned long long total = 0, available = 0;
        // Measured after the failed set has been removed; a volume still under the limit is
        // reported as full, anything else as faulty.
        bool full_ = mu::GetDiskSpaceAvailable(full.c_str(), total, available) && available < FULL_VOLUME_BYTES;
        ReportStorageState(full_ ? ESFS_FULL : ESFS_FAULTY, full);
        return fail(described ? "the file header cannot be written" : "the description cannot be written");
    }
    // From here a write error on the very first packet can be cut back to a file with just its
    // header.
    m_ullGoodMediaLength = m_pWriter->GetLastMediaFilePosition();
    m_ullIndexFilePosition = m_pWriter->GetIndexFilePosition();
    m_bCreateFailed = false;
    m_bCreateFailureLogged = false;
    ReportStorageState(ESFS_OK, m_wsFullFolder);
    return true;
}

bool CMediaRecorder::CreateMediaFileDescription(const std::wstring& path, const std::wstring& extension)
{
    mu::STimeComponents now;
    mu::GetCurrentLocalTimeComponents(now);
    return CreateMediaFileDescription(path, extension, now);
}

bool CMediaRecorder::CreateMediaFileDescription(const std::wstring& path, const std::wstring& extension,
                                                const mu::STimeComponents& startTime)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:MediaFileDescription", g_wszProductNamespaceURI);
    root.SetChildValue(L"vuz:MediaFileExtension", g_wszProductNamespaceURI, extension);
    root.SetChildValue(L"vuz:DeviceID", g_wszProductNamespaceURI, m_iDeviceID);
    std::wstring start;
    mu::GetTimeComponentsAsString(startTime, start);
    root.SetChildValue(L"vuz:StartingTime", g_wszProductNamespaceURI, start);
    // The hub knows the device best; the recorder's own flag serves only when there is no hub.
    bool local = m_pHub ? m_pHub->IsLocalDevice(m_iDeviceID) : m_bLocalDevice;
    root.SetAttributeValue(L"vuz:LocalDevice", g_wszProductNamespaceURI, local ? L"True" : L"False");
    // Written only when encryption is on and there is a key. The key itself is not stored, just
    // the mark that one is needed.
    if (m_pConfiguration && m_pConfiguration->m_feFileEncryption.m_bEnable &&
        !m_pConfiguration->m_feFileEncryption.m_wsKey.empty())
    {
        CEasyXMLNode encryption = root.AppendChild(L"vuz:Encryption", g_wszProductNamespaceURI);
        encryption.SetAttributeValue(L"vuz:Enable", g_wszProductNamespaceURI, L"True");
    }
    EMediaFileType type = MFT_UNDEFINED;
    if (m_iAudioChannel >= 0)
    {
        // A reference into the writer: reading the status here also sets what the writer will use
        // for its file. The writer must therefore exist before this function runs with a channel.
        SAudioChannelAttributes& audio = m_pWriter->m_acaAudioAttributes;
        if (!m_cdsStatus.GetAudioChannelAttributes(m_iAudioChannel, audio))
            return false;
        audio.m_iIndex = m_iAudioChannel;
        audio.ToXML(root);
        type = MFT_AUDIO_FILE;
    }
    if (m_iVideoChannel >= 0)
    {
        // A local device with separate encodings is recorded from its recording stream; in all
        // other cases the broadcast stream is the one described.
        int destination =
            local && !m_cdsStatus.IsSingleVideoChannelEncoder(m_iVideoChannel) ? EMSD_RECORDING : EMSD_BROADCAST;
        SVideoChannelAttributes& video = m_pWriter->m_vcaVideoAttributes;
        if (!m_cdsStatus.GetVideoChannelAttributes(m_iVideoChannel, destination, video))
            return false;
        // When only viewers rotate the picture, the stored frames are not turned, so the angle
        // from the device rules is written for players to apply.
        if (m_cdcConfiguration.m_evfrsVideoRotation == EVFRS_VIEWER_ONLY)
            video.m_iRotation = m_cdrRules.GetVideoFrameRotation(m_iVideoChannel);
        video.ToXML(root);
        // Audio was handled first, so a set with both channels ends up as mixed here.
        type = m_iAudioChannel >= 0 ? MFT_MIXED_FILE : MFT_VIDEO_FILE;
    }
    const wchar_t* typeName = MediaFileTypeName(type);
    root.SetChildValue(L"vuz:MediaFileType", g_wszProductNamespaceURI, std::wstring(typeName ? typeName : L""));
    return document.SaveToFile(path.c_str());
}

// ---- file sets ----

void CMediaRecorder::SetMediaFilesRoots(const std::vector<std::wstring>& roots)
{
    // The roots replace the earlier list as a whole. Until some are set, RenameMediaFiles and
    // DeleteMediaFiles refuse every folder.
    std::lock_guard<std::mutex> lock(s_mRoots);
    s_vRoots = roots;
}

bool CMediaRecorder::IsValidMediaFileExtension(const std::wstring& extension)
{
    // The length includes the dot. ".mp4" passes, while "mp4", a lone "." and ".tar.gz" do not.
    // With letters and digits only, the text can be added to a base name without leading into
    // another folder.
    if (extension.size() < 2 || extension.size() > 16 || extension[0] != L'.')
        return false;
    for (size_t i = 1; i < extension.size(); ++i)
    {
        wchar_t c = extension[i];
        bool alnum = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
        if (!alnum)
            return false;
    }
    return true;
}

bool CMediaRecorder::GetMediaFileExtension(const std::wstring& basePath, std::wstring& extension)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile((basePath + L".mfd").c_str());
    std::wstring text;
    if (!root.IsValid() || !root.GetChildValue(L"vuz:MediaFileExtension", text))
        return false;
    // An empty extension is valid and means that the media file bears the base name alone. The
    // caller's value is changed only on success.
    if (!text.empty() && !IsValidMediaFileExtension(text))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Invalid media file extension in %ls.mfd",
                        basePath.c_str());
        return false;
    }
    extension = text;
    return true;
}

bool CMediaRecorder::GetMediaFileStatus(const std::wstring& basePath, EMediaFileType& type, std::wstring& startTime,
                                        std::wstring& endTime, int& durationSeconds, std::wstring& extension,
                                        int& device, int& videoChannel, int& audioChannel, bool& localDevice)
{
    // Only these four outputs get a starting value. The texts, the duration and localDevice keep
    // what the caller passed in when the set does not supply them.
    type = MFT_UNDEFINED;
    device = 0;
    videoChannel = -1;
    audioChannel = -1;
    std::wstring descriptionPath = basePath + L".mfd";
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile(descriptionPath.c_str());
    if (!root.IsValid())
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Invalid XML description file: %ls",
                        descriptionPath.c_str());
        return false;
    }
    std::wstring typeName;
    if (!root.GetChildValue(L"vuz:MediaFileType", typeName) || !MediaFileTypeFromName(typeName, type))
    {
        type = MFT_UNDEFINED;
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Missing valid media file type information");
        return false;
    }
    root.GetChildValue(L"vuz:DeviceID", device);
    if (device <= 0)
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Missing or invalid media file device ID: %d",
                        device);
    root.GetChildValue(L"vuz:StartingTime", startTime);
    std::wstring text;
    if (root.GetChildValue(L"vuz:MediaFileExtension", text))
    {
        if (!text.empty() && !IsValidMediaFileExtension(text))
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Invalid media file extension in %ls",
                            descriptionPath.c_str());
            return false;
        }
        extension = text;
    }
    std::wstring local;
    if (root.GetAttributeValue(L"vuz:LocalDevice", local))
        localDevice = local == L"True" || local == L"true";

    // The end: the latest index time after the start; the modification time of the index
    // (or of the media file) where no index times can be read.
    unsigned long long latest = 0;
    bool indexed = ReadLatestIndexTime(basePath + L".mif", latest);
    if (indexed)
    {
        // Microseconds are rounded to the nearest second: 1,499,999 gives 1 and 1,500,000 gives 2.
        unsigned long long seconds = (latest + 500000ULL) / 1000000ULL;
        std::wstring end;
        // An index that claims more than a day, or a start time that cannot be read, is not
        // believed; the file times below are used instead.
        if (seconds <= static_cast<unsigned long long>(MAX_DAY_SECONDS) &&
            AddSecondsToTimeText(startTime, static_cast<long long>(seconds), end))
        {
            durationSeconds = static_cast<int>(seconds);
            endTime = end;
        }
        else
            indexed = false;
    }
    if (!indexed)
    {
        unsigned long long changed = 0, accessed = 0, modified = 0;
        // The first file found supplies the time: the index, then one with the ".index" name, then
        // the media file. The last write to any of these is taken as the end of the recording.
        bool timed = mu::GetFileTimesByPath((basePath + L".mif").c_str(), changed, accessed, modified) ||
                     mu::GetFileTimesByPath((basePath + L".index").c_str(), changed, accessed, modified) ||
                     mu::GetFileTimesByPath((basePath + extension).c_str(), changed, accessed, modified);
        if (timed)
        {
            LocalTimeText(modified, endTime);
            mu::STimeComponents start;
            durationSeconds = 0;
            if (mu::GetTimeComponentsFromString(startTime, start))
            {
                unsigned long long startSeconds = 0;
                mu::SetLocalTimeComponents(startSeconds, start);
                long long d = static_cast<long long>(modified) - static_cast<long long>(startSeconds);
                // A difference that is negative or longer than a day, as after copying a file or
                // changing the clock, leaves the duration at 0, while the end time still shows the
                // modification time.
                if (d >= 0 && d <= MAX_DAY_SECONDS)
                    durationSeconds = static_cast<int>(d);
            }
        }
    }

    CEasyXMLNode audio = root.GetChildByName(L"vuz:AudioChannel");
    if (audio.IsValid())
        audio.GetAttributeValue(L"vuz:Index", audioChannel);
    CEasyXMLNode video = root.GetChildByName(L"vuz:VideoChannel");
    if (video.IsValid())
        video.GetAttributeValue(L"vuz:Index", videoChannel);

    // Older or incomplete descriptions may lack the device, but the numeric base name holds it.
    if (device == 0)
    {
        std::wstring folder = basePath;
        std::wstring name;
        mu::RemoveLastFolderNameSection(folder, name);
        int hour, minute, second, fileDevice, channel;
        if (GetMediaInformationFromBaseFileName(name, hour, minute, second, fileDevice, channel))
        {
            device = fileDevice;
            if (type == MFT_VIDEO_FILE)
                videoChannel = channel;
            else if (type == MFT_MIXED_FILE)
            {
                // The name has room for one channel only. CreateFile puts the video channel there
                // when there is one, so the audio channel of a mixed set is taken to be 0.
                videoChannel = channel;
                audioChannel = 0;
            }
            else if (type == MFT_AUDIO_FILE)
                audioChannel = channel;
        }
    }
    return true;
}

bool CMediaRecorder::RepairInterruptedRecording(const std::wstring& basePath)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile((basePath + L".mfd").c_str());
    std::wstring extension;
    // Compared in lower case, since the recorder itself writes ".WAV".
    if (!root.IsValid() || !root.GetChildValue(L"vuz:MediaFileExtension", extension) ||
        LowerAscii(extension.c_str()) != L".wav")
        return false;
    if (root.GetChildByName(L"vuz:Encryption").IsValid())
        return false;
    SAudioChannelAttributes audio;
    // All three values must be positive: the first two are multiplied into the divisor used below,
    // and all of them go into the header.
    if (!audio.TryFromXML(root) || audio.m_iNumberOfChannels <= 0 || audio.m_iChannelSampleSize <= 0 ||
        audio.m_iSampleRate <= 0)
        return false;
    CFileAccess media;
    if (!media.Open((basePath + extension).c_str(), CFileAccess::FM_RW, false))
        return false;
    unsigned char header[mu::WAVE_HEADER_SIZE];
    unsigned long long size = media.GetSize();
    if (size < static_cast<unsigned long long>(mu::WAVE_HEADER_SIZE) ||
        media.Read(header, mu::WAVE_HEADER_SIZE) != mu::WAVE_HEADER_SIZE)
        return false;
    // A header of zeros marks a file that was never finished. Any other byte means there is a
    // header already, so a finished file, or one repaired before, is left as it is.
    for (unsigned char byte : header)
        if (byte != 0)
            return false;
    unsigned long long frame = static_cast<unsigned long long>(audio.m_iNumberOfChannels) *
                               static_cast<unsigned long long>(audio.m_iChannelSampleSize);
    unsigned long long data = size - mu::WAVE_HEADER_SIZE;
    // Drops a last sample frame that was only partly written. With 2 channels and a sample size of
    // 2 a frame has 4 bytes, so 1003 data bytes are counted as 1000.
    data -= data % frame;
    // The header states the size in 32 bits, so it is held to the writer's own limit, again
    // rounded down to whole frames. Bytes beyond it stay in the file, as only the header is
    // rewritten.
    if (data > CWAVFileFormatWriter::MAX_DATA_SIZE)
        data = CWAVFileFormatWriter::MAX_DATA_SIZE - CWAVFileFormatWriter::MAX_DATA_SIZE % frame;
    mu::SetWaveHeader(header, audio.m_iNumberOfChannels, audio.m_iChannelSampleSize, audio.m_iSampleRate,
                      static_cast<unsigned int>(data));
    bool written = media.WriteBlock(0, mu::WAVE_HEADER_SIZE, header);
    if (written)
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Interrupted recording %ls%ls given its WAV header (%llu data bytes)", basePath.c_str(),
                        extension.c_str(), data);
    return written;
}

bool CMediaRecorder::GetMediaInformationFromBaseFileName(const std::wstring& name, int& hour, int& minute,
                                                         int& second, int& device, int& channel)
{
    size_t underscores[4];
    int count = 0;
    for (size_t i = 0; i < name.size(); ++i)
    {
        // Accepts digits and underscores alone, so names built from device and channel texts are
        // normally turned down here. A fifth underscore ends the scan before the array could
        // overflow.
        wchar_t c = name[i];
        if (c == L'_')
        {
            if (count == 4)
                return false;
            underscores[count++] = i;
        }
        else if (c < L'0' || c > L'9')
            return false;
    }
    // Hour, minute and second must take two digits each, which puts the first three underscores at
    // 2, 5 and 8. The ranges are not checked, so an hour of 99 would pass.
    if (count != 4 || underscores[0] != 2 || underscores[1] != 5 || underscores[2] != 8)
        return false;
    // The device starts at position 9. In "14_05_09_0012_3" the last underscore is at 13, giving 4
    // device digits and 1 channel digit.
    size_t deviceDigits = underscores[3] - 9;
    size_t channelDigits = name.size() - underscores[3] - 1;
    if (deviceDigits < 1 || deviceDigits > 9 || channelDigits < 1 || channelDigits > 9)
        return false;
    // At most nine digits reach stoi, so the number fits an int and stoi does not throw.
    auto number = [&name](size_t from, size_t length) { return std::stoi(name.substr(from, length)); };
    hour = number(0, 2);
    minute = number(3, 2);
    second = number(6, 2);
    device = number(9, deviceDigits);
    // Names count channels from one and the code from zero: the 3 in the example becomes channel
    // 2.
    channel = number(underscores[3] + 1, channelDigits) - 1;
    return true;
}

bool CMediaRecorder::GetFileAssociatedDeviceAndFeatures(const std::wstring& path, int& device, EDeviceFeature& feature)
{
    size_t separator = path.find_last_of(L"/\\");
    size_t dot = path.find_last_of(L'.');
    // A dot counts only after the last separator, so a folder such as "cam.1/clip" gives its file
    // no extension.
    bool hasExtension = dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator);
    std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
    if (hasExtension)
    {
        std::wstring extension = path.substr(dot);
        // Logs, transfer lists and still images are known by the old-files remover's names.
        if (extension == L".txt")
        {
            // Each test reads the device from the name, and the first that matches decides the
            // feature. A text file that none of them knows belongs to no device, and a description
            // is not looked for.
            if (COldFilesRemover::IsLocationsLogFile(name, device))
                feature = EDF_VIEW_LOCATION;
            else if (COldFilesRemover::IsEventsLogFile(name, device))
                feature = EDF_VIEW_EVENTS;
            else if (COldFilesRemover::IsDebugLogFile(name, device))
                feature = EDF_VIEW_LOG;
            else if (COldFilesRemover::IsTransfersListFile(name, device))
                feature = EDF_VIEW_FILE_TRANSFERS;
            else
                return false;
            return true;
        }
        if (extension == L".jpg")
        {
            if (!COldFilesRemover::IsAutoImageFile(name, device))
                return false;
            feature = EDF_WATCH_VIDEO;
            return true;
        }
    }
    std::wstring base = hasExtension ? path.substr(0, dot) : path;
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile((base + L".mfd").c_str());
    if (!root.IsValid())
        return false;
    // A description without a device ID still succeeds, with device 0; callers must be ready for
    // that value.
    device = 0;
    root.GetChildValue(L"vuz:DeviceID", device);
    feature = EDF_PLAYBACK;
    return true;
}

bool CMediaRecorder::RenameMediaFiles(const std::wstring& folder, const std::wstring& oldBase,
                                      const std::wstring& newBase)
{
    if (!IsPlainBaseName(oldBase) || !IsPlainBaseName(newBase))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Refused to rename media files %ls to %ls: not a plain name",
                        oldBase.c_str(), newBase.c_str());
        return false;
    }
    std::vector<std::wstring> roots;
    {
        // The list is copied so that the lock is not held during the file work below.
        std::lock_guard<std::mutex> lock(s_mRoots);
        roots = s_vRoots;
    }
    CSetFolder set;
    if (!OpenSetFolder(folder, roots, set, "rename"))
        return false;
    std::wstring extension;
    if (!set.ReadExtension(oldBase, extension))
        return false;
    // The extension comes from the description and becomes part of the names to rename, so it is
    // checked before anything is moved.
    if (!extension.empty() && !IsValidMediaFileExtension(extension))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Refused to rename media files %ls: invalid extension",
                        oldBase.c_str());
        return false;
    }
    bool description = set.Rename(oldBase + L".mfd", newBase + L".mfd");
    bool oldIndex = set.Rename(oldBase + L".index", newBase + L".index");
    bool index = set.Rename(oldBase + L".mif", newBase + L".mif");
    bool media = set.Rename(oldBase + extension, newBase + extension);
    set.Rename(oldBase + L".header", newBase + L".header");
    set.Rename(oldBase + L".sig", newBase + L".sig");
    // With ".WAV" as the extension, the media rename above has already moved this file.
    if (extension != L".WAV")
        set.Rename(oldBase + L".WAV", newBase + L".WAV");
    // The description, the media file and one of the two index forms must have moved. The header,
    // signature and extra WAV file are optional and do not affect the result.
    return description && media && (index || oldIndex);
}

bool CMediaRecorder::DeleteMediaFiles(const std::wstring& folder, const std::wstring& base)
{
    if (!IsPlainBaseName(base))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Refused to delete media files %ls: not a plain name",
                        base.c_str());
        return false;
    }
    std::vector<std::wstring> roots;
    {
        std::lock_guard<std::mutex> lock(s_mRoots);
        roots = s_vRoots;
    }
    CSetFolder set;
    if (!OpenSetFolder(folder, roots, set, "delete"))
        return false;
    std::wstring extension;
    // Without a readable description no extension is known, so only the one file called exactly
    // base is deleted.
    if (!set.ReadExtension(base, extension))
        return set.Delete(base);
    if (!extension.empty() && !IsValidMediaFileExtension(extension))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Refused to delete media files %ls: invalid extension",
                        base.c_str());
        return false;
    }
    // The result tells of the description alone, and a missing one counts as deleted. Failures on
    // the other files are logged by Delete but do not change it.
    bool result = set.Delete(base + L".mfd");
    set.Delete(base + L".index");
    set.Delete(base + L".mif");
    // The names ending in ".partial" go together with their finished counterparts, so an
    // incomplete copy does not outlive the set.
    set.Delete(base + L".mif.partial");
    set.Delete(base + extension);
    set.Delete(base + extension + L".partial");
    set.Delete(base + L".header");
    set.Delete(base + L".sig");
    set.Delete(base + L".WAV");
    return result;
}
