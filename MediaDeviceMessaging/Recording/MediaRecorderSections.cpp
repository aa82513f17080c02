// Cutting the part of a recording that covers a requested time into a "Section_" recording
// beside it. Raw streams are cut by bytes; containers are rewritten through their writer so
// that the section is a whole file of its own.

#include "Recording/MediaRecorder.h"

#include <cstdio>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Recording/MediaFileRemuxer.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Connections/StreamSource.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"

namespace
{
// Record times in the index are in microseconds, while date arithmetic and the search run in whole
// seconds. This constant converts between the two.
const unsigned long long MICROSECONDS = 1000000ULL;
const long long DAY_SECONDS = 86400;
// Names tried for a section whose time was cut before, one second apart.
const int MAX_SECTION_NAME_ATTEMPTS = 10;
// Audio records listed before the first picture of a section that are taken along, at most.
const size_t MAX_AUDIO_BEFORE = 256;

// The format must hold exactly one %ls, because the text is passed on as a single wide string.
void Warn(const char* format, const std::wstring& text)
{
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, format, text.c_str());
}

// The section's media and index, written by bytes (raw streams) or through the writer.
class CSectionOutput
{
public:
    CSectionOutput(const std::wstring& base, const std::wstring& extension) : m_wsBase(base), m_wsExtension(extension)
    {
    }
    // Closing keeps the files on disk. A caller that gives up on a section has to call Discard
    // itself, or the partial files remain.
    ~CSectionOutput() { Close(); }

    // Picks one of two ways of writing. In a remuxed format everything goes to the writer.
    // Otherwise an index and a media file are opened here, and the source's leading header bytes
    // are copied in front of the frames.
    bool Open(CMediaFileSource& source, const std::wstring& key, unsigned long long headerBytes)
    {
        m_bRemux = CMediaFileRemuxOutput::IsRemuxedFormat(source.m_emffFormat);
        if (m_bRemux)
            return m_rmoOutput.Open(m_wsBase, source, source.m_bScrambled ? key : std::wstring());
        // The key stays empty for a plain source, which makes WriteMedia copy bytes unchanged. It
        // has to be set before the header is written below, since the header is scrambled too.
        if (source.m_bScrambled)
            mu::ConvertString(key.c_str(), static_cast<int>(key.size()), m_strKey);
        if (!m_faIndex.Open((m_wsBase + L".mif").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false) ||
            !m_faMedia.Open((m_wsBase + m_wsExtension).c_str(), CFileAccess::FM_CREATE_OVERWRITE, false))
            return false;
        SMediaFileIndexRecord version;
        // The section's index takes the version of the source index, and the same number goes into
        // each record written later, so the records match the version at the head of the file.
        version.m_iVersion = m_iVersion = source.m_iIndexVersion;
        if (!version.WriteVersion(m_faIndex))
            return false;
        std::vector<unsigned char> header;
        // Writing the header advances the length, so the first frame's offset equals headerBytes,
        // as in the source.
        return headerBytes == 0 || (source.ReadMedia(0, static_cast<unsigned int>(headerBytes), header) &&
                                    WriteMedia(header));
    }

    // The time is relative to the section's start, not to the source. In the byte-wise case
    // channel, size and flags are kept from the source record, while offset and time are replaced.
    bool Append(CMediaFileSource& source, const SMediaFileIndexRecord& record, const std::vector<unsigned char>& frame,
                unsigned long long time)
    {
        if (m_bRemux)
            return m_rmoOutput.AppendFrame(source, record, frame, time);
        SMediaFileIndexRecord out = record;
        out.m_iVersion = m_iVersion;
        // The current length is where this frame will begin, so it must be taken before WriteMedia
        // moves it on.
        out.m_ullOffset = m_ullLength;
        out.m_ullTime = time;
        m_ullLastTime = time;
        return out.WriteToFile(m_faIndex) && WriteMedia(frame);
    }

    void Close()
    {
        if (m_bRemux)
        {
            m_rmoOutput.Close();
            return;
        }
        // The end record is written only if both files were opened. It carries the total media
        // length as offset and the time of the last frame appended.
        if (m_faIndex.IsValid() && m_faMedia.IsValid())
        {
            SMediaFileIndexRecord end;
            end.m_iVersion = m_iVersion;
            end.m_iChannel = SCT_END_OF_STREAM;
            end.m_ullOffset = m_ullLength;
            end.m_ullTime = m_ullLastTime;
            end.WriteToFile(m_faIndex);
        }
        m_faIndex.Close();
        m_faMedia.Close();
    }

    // Removes what was created.
    void Discard()
    {
        // The files are closed before they are deleted. The end record this may write disappears
        // with them.
        Close();
        mu::DeleteFilePath((m_wsBase + L".mif").c_str());
        mu::DeleteFilePath((m_wsBase + m_wsExtension).c_str());
    }

private:
    // Scrambled at the section's own positions: the key follows the file offset.
    bool WriteMedia(const std::vector<unsigned char>& bytes)
    {
        if (bytes.empty())
            return true;
        std::vector<unsigned char> out(bytes);
        // The key index continues across calls from the bytes already written. With a 5-character
        // key and 12 bytes in the file, the next byte uses character 12 % 5 = 2.
        if (!m_strKey.empty())
            for (size_t i = 0; i < out.size(); ++i)
                out[i] ^= static_cast<unsigned char>(m_strKey[(m_ullLength + i) % m_strKey.size()]);
        int n = static_cast<int>(out.size());
        if (m_faMedia.Write(out.data(), n) != n)
            return false;
        // Advanced only after a complete write, since both the next frame's offset and its key
        // position are taken from it.
        m_ullLength += static_cast<unsigned long long>(n);
        return true;
    }

    std::wstring m_wsBase;
    std::wstring m_wsExtension;
    // Settled in Open. Append and Close depend on it to choose between the writer and the two
    // files held here.
    bool m_bRemux = false;
    CMediaFileRemuxOutput m_rmoOutput;
    CFileAccess m_faIndex;
    CFileAccess m_faMedia;
    std::string m_strKey;
    int m_iVersion = 2;
    unsigned long long m_ullLength = 0;
    unsigned long long m_ullLastTime = 0;
};

// The record nearest to U seconds by interpolation; the index left positioned at it.
unsigned long long InterpolationSearch(CMediaFileSource& source, unsigned long long lastIndex,
                                       unsigned long long lastSeconds, unsigned long long t0Seconds,
                                       unsigned long long U)
{
    // Keeps a low and a high record around U and guesses between them in proportion to time. With
    // records 0 to 1000 covering seconds 5 to 105 and U = 35, the first guess is 1000 * 30 / 100 =
    // 300. If record 300 lies at second 40 it becomes the high end, and the next guess is 300 * 30
    // / 35 = 257.
    unsigned long long lowIndex = 0, lowTime = t0Seconds, highIndex = lastIndex, highTime = lastSeconds;
    unsigned long long position = 0;
    SMediaFileIndexRecord record;
    // U below the low time would make the unsigned subtraction wrap, and equal times would divide
    // by zero, so both end the loop.
    while (highTime > lowTime && U >= lowTime)
    {
        unsigned long long guess =
            lowIndex + static_cast<unsigned long long>(static_cast<long double>(highIndex - lowIndex) *
                                                       static_cast<long double>(U - lowTime) /
                                                       static_cast<long double>(highTime - lowTime));
        // A guess on either end cannot narrow the range. Leaving here ensures that each further
        // pass shrinks it, so the loop terminates.
        if (guess >= highIndex || guess <= lowIndex)
            break;
        if (!source.SetRecordPosition(guess) || !source.ReadRecord(record))
            break;
        position = guess;
        unsigned long long seconds = record.m_ullTime / MICROSECONDS;
        if (seconds == U)
            break;
        if (seconds < U)
        {
            lowIndex = guess;
            lowTime = seconds;
        }
        else
        {
            highIndex = guess;
            highTime = seconds;
        }
    }
    // This is the last record read successfully, or 0 if none was. It may lie somewhat before or
    // after U, and the caller looks for a proper starting record from there.
    return position;
}
} // namespace

// Returns false when the request itself cannot be used, before the reply is filled in. Once the
// folder is known it returns true, and the reply's type tells whether a section was made. The
// first recording that yields a complete section ends the search; one that fails on the way is
// dropped and the next is tried.
bool CMediaRecorder::ExtractMediaSection(const SCaptureDeviceCommand& command,
                                         CMediaRecorderConfiguration* configuration, SMonitorMessage& reply)
{
    mu::STimeComponents R;
    // Either a readable time or a timestamp other than -1 is required. If both are present, the
    // time decides.
    bool timeGiven = mu::GetTimeComponentsFromString(command.m_wsTime, R);
    if (!timeGiven && command.m_llTimestamp == -1)
        return false;
    if (!configuration)
        return false;

    // The folder: the named directory under the category's root, never outside it.
    std::wstring folder, directory = command.m_wsDirectory;
    const std::wstring& root = configuration->GetRootDir(command.m_eftcStorageSource);
    if (!command.m_wsName.empty() && !mu::IsValidNonPathFileName(command.m_wsName))
    {
        Warn("Media section invalid file name: %ls", command.m_wsName);
        return false;
    }
    // A name without a directory means the root folder itself.
    if (!directory.empty() || !command.m_wsName.empty())
    {
        if (!mu::IsValidOneWayRelativeFolder(directory))
        {
            Warn("Media section invalid relative directory: %ls", directory);
            return false;
        }
        if (root.empty())
            return false;
        folder = root;
        mu::AddFolderSeparator(folder);
        folder += directory;
        // A folder that does not exist holds nothing (answered as not found below).
        std::string resolved = mu::ResolveRealPath(folder);
        // Both paths are compared after resolving, so what counts is where the folder really lies
        // and not how its path is spelled.
        if (!resolved.empty() && !mu::IsResolvedPathInsideOrEqual(mu::ResolveRealPath(root), resolved))
        {
            Warn("Media section directory outside the root: %ls", directory);
            return false;
        }
    }
    else
    {
        std::wstring full;
        // With neither directory nor name, the folder is derived from the time, so a timestamp
        // alone is not enough here.
        if (!timeGiven ||
            !configuration->GetDirectoryForTime(command.m_eftcStorageSource, R, command.m_iSourceDeviceID, directory,
                                                full))
            return false;
        folder = full;
    }
    // File names are appended directly to the folder from here on, so it has to end with a
    // separator.
    mu::AddFolderSeparator(folder);

    // The reply is prepared as a success and is switched to not found only if the loop ends
    // without a section.
    reply.m_emtType = SMonitorMessage::MT_NEW_MEDIA_SECTION;
    reply.m_wsMonitorsChain = command.m_wsMonitorsChain;
    reply.m_iDeviceID = command.m_iDeviceID;
    reply.m_iIndex = command.m_iIndex;
    reply.m_eftcStorageSource = command.m_eftcStorageSource;
    reply.m_eshtStorageHostType = command.GetStorageHostTypeByMachineRole();
    reply.m_wsDirectory = directory;

    const std::wstring key = configuration->m_feFileEncryption.m_bEnable ? configuration->m_feFileEncryption.m_wsKey
                                                                          : std::wstring();
    std::vector<std::wstring> names;
    mu::FindFiles(folder.c_str(), L".mfd", names);
    for (const std::wstring& name : names)
    {
        std::wstring base = name.substr(0, name.size() - 4);
        std::wstring B = folder + base;
        if (!command.m_wsName.empty() && base != command.m_wsName)
            continue;
        EMediaFileType type;
        std::wstring startText, endText, extension;
        int duration = 0, device = 0, video = -1, audio = -1;
        bool local = false;
        if (!GetMediaFileStatus(B, type, startText, endText, duration, extension, device, video, audio, local))
            continue;
        // A requested name selects the recording by itself, and the device is then taken from the
        // file. Without a name, device and channels must match, where a negative channel in the
        // command accepts whichever the file has.
        int sourceDevice = command.m_iSourceDeviceID;
        if (!command.m_wsName.empty())
            sourceDevice = device;
        else if (device != sourceDevice || (command.m_iVideoChannel >= 0 && command.m_iVideoChannel != video) ||
                 (command.m_iAudioChannel >= 0 && command.m_iAudioChannel != audio))
            continue;
        mu::STimeComponents start, end;
        if (!mu::GetTimeComponentsFromString(startText, start) || !mu::GetTimeComponentsFromString(endText, end))
            continue;
        long long startSeconds = start.GetStandardTimeValue();
        mu::STimeComponents requested = R;
        // Both bounds are exclusive: a recording from 10:00:00 to 11:00:00 does not match a
        // request for exactly 10:00:00.
        if (timeGiven &&
            !(startSeconds < requested.GetStandardTimeValue() && requested.GetStandardTimeValue() < end.GetStandardTimeValue()))
            continue;

        CMediaFileSource source;
        if (!source.Open(B, key) || !source.m_bHasIndex)
            continue;
        SMediaFileIndexRecord first;
        if (!source.ReadRecord(first))
            continue;
        // The first record's offset is also the number of bytes in front of the first frame, that
        // is the header. Its time is the zero point for converting between record times and clock
        // time.
        unsigned long long h = first.m_ullOffset, t0 = first.m_ullTime;
        if (!timeGiven)
        {
            // The timestamp is on the same scale as the record times. With t0 = 5000000 and a
            // timestamp of 35000000, the requested moment is 30 seconds after the recording's
            // start.
            long long offset = command.m_llTimestamp - static_cast<long long>(t0);
            if (offset < 0)
                continue;
            long long seconds = startSeconds + offset / static_cast<long long>(MICROSECONDS);
            // A moment past midnight is refused, because section names carry only the time of day.
            if (seconds / DAY_SECONDS != startSeconds / DAY_SECONDS)
                continue;
            requested.FromStandardTimeValue(seconds);
        }
        int channel = video >= 0 ? video : audio;
        // For 09:05:07, device 3 and channel 0 the name is Section_09_05_07_0003_1. The channel is
        // the video one if there is any, otherwise the audio one, counted from 1.
        auto nameFor = [&](const mu::STimeComponents& time) {
            wchar_t text[64];
            std::swprintf(text, 64, L"Section_%02d_%02d_%02d_%04d_%d", time.m_iHour, time.m_iMinute, time.m_iSecond,
                          sourceDevice, channel + 1);
            return std::wstring(text);
        };
        // A recording that already bears this name is itself a section for that time, so it is not
        // cut again.
        if (base == nameFor(requested))
            continue;
        // A name an earlier section holds (the same time cut again) is moved on by a second,
        // within the day; the description and the reply keep the requested time.
        std::wstring sectionName;
        mu::STimeComponents nameTime = requested;
        for (int attempt = 0; attempt < MAX_SECTION_NAME_ATTEMPTS; ++attempt)
        {
            std::wstring candidate = folder + nameFor(nameTime);
            // All three files of a section are checked, since a leftover of any one of them would
            // be overwritten or mixed with the new section.
            if (!mu::FileExists((candidate + L".mfd").c_str()) && !mu::FileExists((candidate + L".mif").c_str()) &&
                !mu::FileExists((candidate + source.m_wsExtension).c_str()))
            {
                sectionName = nameFor(nameTime);
                break;
            }
            // At 23:59:59 the next second would belong to another day, so the attempts end there.
            if (nameTime.GetNumDaySeconds() >= DAY_SECONDS - 1)
                break;
            nameTime.SetFromNumDaySeconds(nameTime.GetNumDaySeconds() + 1);
        }
        if (sectionName.empty())
        {
            Warn("Media section of %ls skipped: every name of its second is taken", B);
            continue;
        }
        std::wstring S = folder + sectionName;

        source.LoadCodecHeaders(h);
        bool remux = CMediaFileRemuxOutput::IsRemuxedFormat(source.m_emffFormat);
        // Checked before the output is opened, so a recording skipped for this reason leaves no
        // files behind.
        if (remux && !source.HasNeededCodecHeaders())
        {
            Warn("Media section of %ls skipped: no codec header (a file still being written)", B);
            continue;
        }
        CSectionOutput output(S, source.m_wsExtension);
        // The header bytes are copied only for raw streams. A remuxed section gets its container
        // structure from the writer.
        if (!output.Open(source, key, remux ? 0 : h))
        {
            output.Discard();
            continue;
        }

        // The record at the requested time.
        unsigned long long U = static_cast<unsigned long long>(requested.GetStandardTimeValue() - startSeconds) +
                               t0 / MICROSECONDS;
        unsigned long long count = source.GetRecordsCount();
        SMediaFileIndexRecord last;
        // The count is tested first because count - 1 would wrap on an empty index. A last record
        // earlier than U means the index does not reach the requested time.
        if (count == 0 || !source.SetRecordPosition(count - 1) || !source.ReadRecord(last) ||
            last.m_ullTime / MICROSECONDS < U)
        {
            output.Discard();
            continue;
        }
        unsigned long long position =
            InterpolationSearch(source, count - 1, last.m_ullTime / MICROSECONDS, t0 / MICROSECONDS, U);

        // Copy from the first record a player can start with.
        bool parameterSetsStart = video >= 0 && h == 0;
        bool previousHadSets = false;
        if (parameterSetsStart && position > 0)
        {
            SMediaFileIndexRecord before;
            // The search may land in the middle of a run of parameter sets. Knowing whether the
            // record before had them keeps the copy from starting with only the rest of the run;
            // it then waits for the next one.
            if (source.SetRecordPosition(position - 1) && source.ReadRecord(before))
                previousHadSets = (before.m_uiFlags & 2) != 0;
        }
        // The reads above moved the index, so it is set back to the record found.
        source.SetRecordPosition(position);
        bool started = false, keySeen = false, copied = false;
        unsigned long long firstTime = 0, limit = 0, lastCopied = 0;
        SMediaFileIndexRecord record;
        std::vector<unsigned char> frame;
        unsigned long long next = position;
        while (source.ReadRecord(record))
        {
            unsigned long long current = next++;
            if (record.m_iChannel == SCT_END_OF_STREAM)
                break;
            if (!started)
            {
                // Without video, the first record will do. With it, the start is either the first
                // record of a run of parameter sets or a video record marked as key.
                bool begin = video < 0 || (parameterSetsStart ? (record.m_uiFlags & 2) && !previousHadSets
                                                              : (record.m_uiFlags & 1) != 0 &&
                                                                    record.m_iChannel == SCT_VIDEO_STREAM);
                previousHadSets = (record.m_uiFlags & 2) != 0;
                if (!begin)
                    continue;
                started = true;
                firstTime = record.m_ullTime;
                // A requested length of zero or less leaves the limit at firstTime, so only
                // records of exactly that time are copied.
                limit = firstTime + static_cast<unsigned long long>(command.m_iTime > 0 ? command.m_iTime : 0) *
                                        MICROSECONDS;
                if (remux && video >= 0)
                {
                    // An MP4 lists a picture after the audio of its time: that audio goes with it.
                    std::vector<SMediaFileIndexRecord> before;
                    SMediaFileIndexRecord earlier;
                    for (unsigned long long at = current; at > 0 && before.size() < MAX_AUDIO_BEFORE; --at)
                    {
                        // Walks back from the picture until a record is not audio or is earlier
                        // than the picture. The time test also keeps the subtraction of firstTime
                        // below from wrapping.
                        if (!source.SetRecordPosition(at - 1) || !source.ReadRecord(earlier) ||
                            earlier.m_iChannel != SCT_AUDIO_STREAM || earlier.m_ullTime < firstTime)
                            break;
                        before.push_back(earlier);
                    }
                    // The list was collected backwards, so it is run in reverse to append the
                    // audio in file order.
                    for (auto it = before.rbegin(); it != before.rend(); ++it)
                        if (source.ReadMedia(it->m_ullOffset, it->m_uiSize, frame))
                            output.Append(source, *it, frame, it->m_ullTime - firstTime);
                    // The starting picture is already held in record and is copied below, so
                    // reading resumes with the one after it.
                    source.SetRecordPosition(current + 1);
                }
            }
            // Files list a frame after others of later times (an MP4 picture after the audio
            // of its time): past the limit, records are passed over for one more second.
            if (record.m_ullTime < firstTime)
                continue;
            if (record.m_ullTime > limit)
            {
                // With the limit at 45.2 s, a record at 45.9 s is passed over and reading goes on,
                // while one at 46.3 s ends the copy.
                if (record.m_ullTime > limit + MICROSECONDS)
                    break;
                continue;
            }
            if (!source.ReadMedia(record.m_ullOffset, record.m_uiSize, frame))
                break;
            if (!output.Append(source, record, frame, record.m_ullTime - firstTime))
                break;
            keySeen = keySeen || (record.m_uiFlags & 1) != 0;
            copied = true;
            lastCopied = record.m_ullTime;
        }
        // A stream started on parameter sets also needs a key picture among the copied records, as
        // the sets alone show nothing.
        if (!started || !copied || (parameterSetsStart && !keySeen))
        {
            // Nothing playable: no stray section files stay behind.
            output.Discard();
            continue;
        }

        CEasyXML document;
        CEasyXMLNode description = document.LoadFromFile((B + L".mfd").c_str());
        std::wstring requestedText;
        mu::GetTimeComponentsAsString(requested, requestedText);
        // Closed before the description is saved. Recordings are found by their .mfd file, so the
        // section can be listed only once its media and index are finished.
        output.Close();
        if (!description.IsValid())
        {
            output.Discard();
            continue;
        }
        // The section's description is the source's own with the starting time replaced; the rest
        // is carried over.
        description.SetChildValue(L"vuz:StartingTime", g_wszProductNamespaceURI, requestedText);
        if (!document.SaveToFile((S + L".mfd").c_str()))
        {
            output.Discard();
            mu::DeleteFilePath((S + L".mfd").c_str());
            continue;
        }
        mu::STimeComponents endTime;
        // The end is the requested time plus the whole seconds copied: 10:00:30 with 12.7 s of
        // media gives 10:00:42.
        endTime.FromStandardTimeValue(requested.GetStandardTimeValue() +
                                      static_cast<long long>((lastCopied - firstTime) / MICROSECONDS));
        unsigned long long endSeconds = 0;
        mu::SetTimeComponents(endSeconds, endTime);
        // Comes after the last write to the three files, since a later write would change their
        // times again.
        for (const std::wstring& suffix : {std::wstring(L".mif"), source.m_wsExtension, std::wstring(L".mfd")})
            mu::SetFileTimesByPath((S + suffix).c_str(), 0, endSeconds, endSeconds);

        reply.m_wsStartingTime = requestedText;
        reply.m_wsName = sectionName;
        reply.m_wsMediaFileExtension = source.m_wsExtension;
        return true;
    }
    reply.m_emtType = SMonitorMessage::MT_MEDIA_SECTION_NOT_FOUND;
    return true;
}
