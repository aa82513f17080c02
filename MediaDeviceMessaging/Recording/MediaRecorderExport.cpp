// Export of recordings, events and locations for a range of days, the joining of a stream's
// recordings of one day, and the lists of devices that have stored data.

#include "Recording/MediaRecorder.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "Recording/MediaFileIndexRecord.h"
#include "Recording/MediaFileRemuxer.h"
#include "Registry/EventsHistory.h"
#include "Registry/LocationsHistory.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/TextConversions.h"
#include "Connections/StreamSource.h"

namespace
{
std::string Utf8(const std::wstring& text)
{
    std::string out;
    mu::ConvertString(text.c_str(), static_cast<int>(text.size()), out);
    return out;
}

// With an empty name the result is the folder and its separator, the form the export code needs
// before AppendFileNameForTime adds a log file's name.
std::wstring Join(const std::wstring& folder, const std::wstring& name)
{
    std::wstring path = folder;
    mu::AddFolderSeparator(path);
    return path + name;
}

// Both ends of the range are included. The month limits count only in the first and last year, the
// day limits only in the first and last month. With a range from 30 December 2023 to 2 January
// 2024, 1 January 2024 passes because its later year lifts the lower month and day limits, while
// 29 December 2023 fails on the day.
bool IsDayVisited(const mu::STimeComponents& from, const mu::STimeComponents& to, int y, int m, int d)
{
    return from.m_iYear <= y && y <= to.m_iYear && (y > from.m_iYear || m >= from.m_iMonth) &&
           (y < to.m_iYear || m <= to.m_iMonth) &&
           (y > from.m_iYear || m > from.m_iMonth || d >= from.m_iDay) &&
           (y < to.m_iYear || m < to.m_iMonth || d <= to.m_iDay);
}

// Every day folder root/year/month/day of the range: its path, its path relative to the root
// and its date.
void WalkDays(const std::wstring& root, const mu::STimeComponents& from, const mu::STimeComponents& to, bool sorted,
              const std::function<void(const std::wstring&, const std::wstring&, const mu::STimeComponents&)>& visit)
{
    std::vector<std::wstring> years;
    mu::FindSubDirectories(root.c_str(), years);
    // The export asks for sorted folders so that days are handled and logged in name order;
    // measuring and collecting devices only add up results, so they pass false.
    if (sorted)
        mu::SortFileNames(years);
    for (const std::wstring& year : years)
    {
        int y = mu::StringToInt(year);
        // A year outside the range is dropped before its folders are listed. Months are not tested
        // by themselves: IsDayVisited decides on the whole date once the day is known.
        if (y < from.m_iYear || y > to.m_iYear)
            continue;
        std::wstring yearPath = Join(root, year);
        std::vector<std::wstring> months;
        mu::FindSubDirectories(yearPath.c_str(), months);
        if (sorted)
            mu::SortFileNames(months);
        for (const std::wstring& month : months)
        {
            // A month folder's name goes on with text after its number, so this relies on the
            // conversion taking the leading digits and ignoring the rest.
            int m = mu::StringToInt(month);
            std::wstring monthPath = Join(yearPath, month);
            std::vector<std::wstring> days;
            mu::FindSubDirectories(monthPath.c_str(), days);
            if (sorted)
                mu::SortFileNames(days);
            for (const std::wstring& day : days)
            {
                int d = mu::StringToInt(day);
                if (!IsDayVisited(from, to, y, m, d))
                    continue;
                mu::STimeComponents date;
                date.m_iYear = y;
                date.m_iMonth = m;
                date.m_iDay = d;
                // The relative path is put together from the folder names found on disk, not from
                // the numbers, so a target built from it repeats the source tree exactly.
                visit(Join(monthPath, day), Join(Join(year, month), day), date);
            }
        }
    }
}

// The separate declaration carries the format attribute, which GCC does not accept at this place
// on a definition. It lets the compiler check the arguments from the fourth on against the format
// string.
void Log(ITextLogger* logger, IBaseLogger::Severity severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void Log(ITextLogger* logger, IBaseLogger::Severity severity, const char* format, ...)
{
    if (!logger)
        return;
    va_list arguments;
    va_start(arguments, format);
    logger->LogMessageV(severity, format, arguments);
    va_end(arguments);
}

// Oldest status change first; sets changed within one second (the clock's step) keep the
// order of their names, which begin with the time they were recorded.
void SortByChangeTime(std::vector<std::wstring>& names, const std::wstring& folder)
{
    mu::SortFileNames(names);
    // The times are read once per file before sorting, so the comparison works on fixed values
    // even if a file's times change meanwhile. The stable sort then keeps the name order from
    // above among equal times.
    std::vector<std::pair<unsigned long long, std::wstring>> timed;
    for (const std::wstring& name : names)
    {
        unsigned long long change = 0, access = 0, modification = 0;
        mu::GetFileTimesByPath(Join(folder, name).c_str(), change, access, modification);
        timed.emplace_back(change, name);
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < names.size(); ++i)
        names[i] = timed[i].second;
}

// The ".mfd" names of the folder ordered by status-change time, oldest first.
std::vector<std::wstring> DescriptionsByTime(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    mu::FindFiles(folder.c_str(), L".mfd", names);
    SortByChangeTime(names, folder);
    return names;
}

// Copies the file when it exists; false only when it exists and could not be copied whole (a
// missing part of a set, such as the ".sig" of an unsigned recording, is skipped).
bool CopyLogged(const std::wstring& source, const std::wstring& target, ITextLogger* logger)
{
    if (!mu::CopyFileByPath(source.c_str(), target.c_str()))
    {
        // Existence is asked only after the copy has failed, so a file that vanished before it
        // could be copied also counts as a missing part and not as an error.
        if (!mu::FileExists(source.c_str()))
            return true;
        Log(logger, IBaseLogger::SEV_ERROR, "File \"%s\" could not be copied to \"%s\".", Utf8(source).c_str(),
            Utf8(target).c_str());
        return false;
    }
    Log(logger, IBaseLogger::SEV_WARNING, "File \"%s\" was copied to \"%s\".", Utf8(source).c_str(),
        Utf8(target).c_str());
    return true;
}

// False when a file of the set could not be copied whole.
bool CopyRecordingFiles(const std::wstring& S, const std::wstring& D, const std::wstring& base,
                        const std::wstring& extension, ITextLogger* logger)
{
    // In the loop the copy stands to the left of the &&, so the remaining files of the set are
    // still copied after one has failed. With the operands swapped, the first failure would skip
    // them.
    bool copied = true;
    for (const std::wstring& suffix : {std::wstring(L".mfd"), std::wstring(L".mif"), std::wstring(L".sig"), extension})
        copied = CopyLogged(Join(S, base + suffix), Join(D, base + suffix), logger) && copied;
    return copied;
}

// CIntegrationRun::Close takes a result of 0 to mean that no time is known and then leaves the
// times of the joined file as they are.
unsigned long long ModificationTime(const std::wstring& path)
{
    unsigned long long change = 0, access = 0, modification = 0;
    mu::GetFileTimesByPath(path.c_str(), change, access, modification);
    return modification;
}

// Appends the source from its current position to the end; the bytes appended. written turns
// false when the target refused bytes.
unsigned long long AppendRest(CFileAccess& source, CFileAccess& target, bool& written)
{
    std::vector<unsigned char> buffer(1 << 16);
    unsigned long long total = 0;
    for (;;)
    {
        int read = source.Read(buffer.data(), static_cast<int>(buffer.size()));
        // The end of the file and a read error both end the copy here without touching written:
        // data that cannot be read is left out and does not count as a failure.
        if (read <= 0)
            break;
        // The block that was cut short is not added to the total. written is only ever cleared
        // here, so the caller must set it to true beforehand.
        if (target.Write(buffer.data(), read) != read)
        {
            written = false;
            break;
        }
        total += static_cast<unsigned long long>(read);
    }
    return total;
}

// One output of a stream's recordings: a run of recordings of one extension (and, for the
// containers rewritten through their writer, of one codec set-up).
class CIntegrationRun
{
public:
    // Start opens an output, Append adds one recording at a time and Close finishes it, after
    // which Start may open the next one. The failure flag is not reset by Start, so HasFailed
    // speaks for every output of the object. The logger is not owned and may be null.
    explicit CIntegrationRun(ITextLogger* logger) : m_ptlLogger(logger) {}
    ~CIntegrationRun() { Close(); }

    bool IsOpen() const { return m_bOpen; }
    // A file of the run could not be written whole.
    bool HasFailed() const { return m_bFailed; }
    const std::wstring& GetExtension() const { return m_wsExtension; }
    bool Accepts(const CMediaFileSource& source) const
    {
        // A closed run accepts nothing, which makes the caller start an output for the first
        // recording of a group. The codec set-up is compared only for rewritten containers; for
        // the other formats an equal extension is enough.
        if (!m_bOpen || source.m_wsExtension != m_wsExtension)
            return false;
        return !m_bRemux || m_rmoOutput.Accepts(source);
    }

    bool Start(const std::wstring& S, const std::wstring& D, const std::wstring& base, CMediaFileSource& source,
               bool remux)
    {
        // The previous output must be finished before the paths below are replaced, because Close
        // uses them to set the file times.
        Close();
        m_bRemux = remux;
        m_wsExtension = source.m_wsExtension;
        // The joined set takes the base name and the description of its first recording; index and
        // media are written anew. A failed copy of the description marks the run as failed, but
        // the joining goes on.
        if (!CopyLogged(Join(S, base + L".mfd"), Join(D, base + L".mfd"), m_ptlLogger))
            m_bFailed = true;
        m_wsIndexPath = Join(D, base + L".mif");
        m_wsMediaPath = Join(D, base + source.m_wsExtension);
        if (remux)
        {
            if (!m_rmoOutput.Open(Join(D, base), source, std::wstring()))
                return false;
        }
        else
        {
            // Whether the joined set has an index, and in which version, is settled by the first
            // recording. Records of later recordings are written in that same version.
            if (source.m_bHasIndex)
            {
                if (!m_faIndex.Open(m_wsIndexPath.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false))
                    return false;
                SMediaFileIndexRecord version;
                version.m_iVersion = source.m_iIndexVersion;
                version.WriteVersion(m_faIndex);
                m_iIndexVersion = source.m_iIndexVersion;
            }
            if (!m_faMedia.Open(m_wsMediaPath.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false))
                return false;
        }
        // Set only once the outputs are open, so after a failed Start the run accepts nothing and
        // Close does nothing. The counters below begin anew for each output, since offsets and
        // times from an earlier one would shift the new frames.
        m_bOpen = true;
        m_bAnyFrame = false;
        m_ullLastTime = 0;
        m_ullMediaLength = 0;
        for (int c = 0; c < 2; ++c)
        {
            m_bChannelSeen[c] = false;
            m_ullChannelLast[c] = m_ullChannelStep[c] = 0;
        }
        return true;
    }

    // Joins the recording at the end of the run.
    void Append(const std::wstring& basePath, CMediaFileSource& source)
    {
        // Remembered for Close, which gives the joined files the modification times of the last
        // recording appended.
        m_wsLastIndexSource = basePath + L".mif";
        m_wsLastMediaSource = basePath + source.m_wsExtension;
        std::wstring sourceIndex = basePath + L".mif";
        // Where the appended recording's times begin: one frame step after the last frame.
        bool first = !m_bAnyFrame;
        unsigned long long T = 0, t0 = 0, o = 0;
        bool haveFirst = false;
        SMediaFileIndexRecord record;
        // For containers the caller has already read one record to find the codec headers, so
        // reading must go back to the beginning or the first frame would be lost.
        source.SetRecordPosition(0);
        int count = 0;
        unsigned long long bytes = 0;
        bool written = true;
        std::vector<unsigned char> frame;
        unsigned long long mediaSize = source.m_faMedia.GetSize();
        while (source.ReadRecord(record))
        {
            // The closing records of the sources are dropped; Close writes a single one for the
            // whole joined file.
            if (record.m_iChannel == SCT_END_OF_STREAM)
                continue;
            if (!haveFirst)
            {
                haveFirst = true;
                t0 = record.m_ullTime;
                o = record.m_ullOffset;
                // T is the shift added to every time of this recording, and being unsigned it may
                // wrap when the recording's own times begin later than the join. With NextStart()
                // at 5040 and t0 at 9000 it stands for -3960, and a frame at 9100 still comes out
                // at 5140 because the addition wraps back.
                T = first ? 0 : NextStart() - t0;
            }
            // A frame that reaches past the end of the media, as in a recording cut short, ends
            // the records taken over. The test against o also keeps the subtraction in the new
            // offset from going below zero.
            if (record.m_ullOffset < o || record.m_ullOffset + record.m_uiSize > mediaSize)
                break;
            unsigned long long time = record.m_ullTime + T;
            if (m_bRemux)
            {
                // A frame the writer refuses ends the run's input; its write failures show at Close.
                if (!source.ReadMedia(record.m_ullOffset, record.m_uiSize, frame) ||
                    !m_rmoOutput.AppendFrame(source, record, frame, time))
                    break;
                bytes += record.m_uiSize;
            }
            else
            {
                // Offsets move with the media: the frame's place in the joined file. The first
                // recording of a run keeps its bytes before the first frame.
                SMediaFileIndexRecord out = record;
                out.m_iVersion = m_iIndexVersion;
                // Suppose the first recording has 1000 bytes and the second has its first frames
                // at 40 and 240. The second one's records then get the offsets 1000 and 1200,
                // because its media is appended from byte 40 on.
                out.m_ullOffset = m_ullMediaLength + record.m_ullOffset - (first ? 0 : o);
                out.m_ullTime = time;
                if (!out.WriteToFile(m_faIndex))
                {
                    written = false;
                    break;
                }
            }
            int c = record.m_iChannel == SCT_AUDIO_STREAM ? 1 : 0;
            // The step changes only when the time rises, so frames with equal or falling times
            // keep the last useful step for NextStart.
            if (m_bChannelSeen[c] && time > m_ullChannelLast[c])
                m_ullChannelStep[c] = time - m_ullChannelLast[c];
            m_ullChannelLast[c] = time;
            m_bChannelSeen[c] = true;
            // Video and audio records are interleaved and one channel may lag behind the other, so
            // the latest time is a maximum and not simply the time of the last record.
            m_ullLastTime = std::max(m_ullLastTime, time);
            m_bAnyFrame = true;
            ++count;
        }
        if (count > 0)
            Log(m_ptlLogger, IBaseLogger::SEV_WARNING, "%d records from file \"%s\" were copied to \"%s\".", count,
                Utf8(sourceIndex).c_str(), Utf8(m_wsIndexPath).c_str());
        if (!m_bRemux)
        {
            // Without an index the whole file is appended.
            unsigned long long start = haveFirst && !first ? o : 0;
            // The start must agree with the offsets written above: these leave out o for every
            // recording but the first, so the bytes before the first frame must be left out of the
            // media in the same cases.
            if (source.m_faMedia.SetPosition(start))
                bytes = AppendRest(source.m_faMedia, m_faMedia, written);
            // The next recording's offsets are counted from this length, so it grows by the bytes
            // appended and not by the size of the source.
            m_ullMediaLength += bytes;
        }
        if (!written)
        {
            m_bFailed = true;
            Log(m_ptlLogger, IBaseLogger::SEV_ERROR, "Joined recording \"%s\" could not be written whole.",
                Utf8(m_wsMediaPath).c_str());
        }
        if (bytes > 0)
            Log(m_ptlLogger, IBaseLogger::SEV_WARNING, "File \"%s\" was copied to \"%s\" [%d bytes].",
                Utf8(m_wsLastMediaSource).c_str(), Utf8(m_wsMediaPath).c_str(), static_cast<int>(bytes));
    }

    // Does nothing on a run that is not open, so Start, the caller and the destructor can each
    // call it without writing a second closing record.
    void Close()
    {
        if (!m_bOpen)
            return;
        m_bOpen = false;
        if (m_bRemux)
        {
            // Append does not tell a frame the writer refused from a failed write, so the failure
            // of a rewritten container shows only here. HasFailed is therefore complete only after
            // Close.
            if (!m_rmoOutput.Close())
                m_bFailed = true;
        }
        else
        {
            // The index is open only when the first recording of the run had one.
            if (m_faIndex.IsValid())
            {
                // One closing record, at the end of the joined media.
                SMediaFileIndexRecord end;
                end.m_iVersion = m_iIndexVersion;
                end.m_iChannel = SCT_END_OF_STREAM;
                end.m_ullOffset = m_ullMediaLength;
                end.m_ullTime = m_ullLastTime;
                if (!end.WriteToFile(m_faIndex))
                    m_bFailed = true;
            }
            m_faIndex.Close();
            m_faMedia.Close();
        }
        // The times are set after the files are closed, since writing to them would move the
        // modification time again. The same value is used for access and modification.
        unsigned long long indexTime = ModificationTime(m_wsLastIndexSource);
        unsigned long long mediaTime = ModificationTime(m_wsLastMediaSource);
        if (indexTime && mu::FileExists(m_wsIndexPath.c_str()))
            mu::SetFileTimesByPath(m_wsIndexPath.c_str(), 0, indexTime, indexTime);
        if (mediaTime)
            mu::SetFileTimesByPath(m_wsMediaPath.c_str(), 0, mediaTime, mediaTime);
    }

private:
    ITextLogger* m_ptlLogger;
    bool m_bOpen = false;
    // Stays set across outputs until the object is destroyed.
    bool m_bFailed = false;
    bool m_bRemux = false;
    // While this is false, the next recording appended keeps its own times and offsets.
    bool m_bAnyFrame = false;
    std::wstring m_wsExtension;
    std::wstring m_wsIndexPath;
    std::wstring m_wsMediaPath;
    std::wstring m_wsLastIndexSource;
    std::wstring m_wsLastMediaSource;
    CFileAccess m_faIndex;
    CFileAccess m_faMedia;
    int m_iIndexVersion = 2;
    // Length of the joined media so far; not used for containers, whose writer places the frames
    // itself.
    unsigned long long m_ullMediaLength = 0;
    unsigned long long m_ullLastTime = 0;
    // Per channel (video, audio): the last frame time and the step before it.
    bool m_bChannelSeen[2] = {false, false};
    unsigned long long m_ullChannelLast[2] = {0, 0};
    unsigned long long m_ullChannelStep[2] = {0, 0};
    CMediaFileRemuxOutput m_rmoOutput;

    // Where an appended recording's first frame goes: one frame step after the last frame of
    // each channel, so that no channel's times fall or stand still at the join.
    unsigned long long NextStart() const
    {
        // With the last video frame at 5000 and a step of 40, and the last audio frame at 5010 and
        // a step of 20, the candidates are 5011, 5040 and 5030, so the next recording begins at
        // 5040. A channel that has shown no step yet counts with 1.
        unsigned long long next = m_ullLastTime + 1;
        for (int c = 0; c < 2; ++c)
            if (m_bChannelSeen[c])
                next = std::max(next, m_ullChannelLast[c] + (m_ullChannelStep[c] > 0 ? m_ullChannelStep[c] : 1));
        return next;
    }
};
} // namespace

bool CMediaRecorder::SRecStreamSources::operator<(const SRecStreamSources& other) const
{
    // Used as the map order when recordings are grouped for joining. Two keys are the same stream
    // only when all four fields are equal, so a field left out here would join recordings of
    // different streams.
    if (m_iDeviceID != other.m_iDeviceID)
        return m_iDeviceID < other.m_iDeviceID;
    if (m_iLocalDevice != other.m_iLocalDevice)
        return m_iLocalDevice < other.m_iLocalDevice;
    if (m_iVideoChannel != other.m_iVideoChannel)
        return m_iVideoChannel < other.m_iVideoChannel;
    return m_iAudioChannel < other.m_iAudioChannel;
}

bool CMediaRecorder::ExportFiles(const SExportFilesParameters& p)
{
    Log(p.m_ptlLogger, IBaseLogger::SEV_WARNING, "Starting file export.");
    bool whole = true;
    WalkDays(p.m_wsSourceRoot, p.m_tcFrom, p.m_tcTo, true,
             [&p, &whole](const std::wstring& S, const std::wstring& relative, const mu::STimeComponents& date) {
                 std::wstring D = Join(p.m_wsDestination, relative);
                 {
                     // Each history has its own block, so a day's events are released before its
                     // locations are read.
                     CEventsHistory events;
                     std::wstring source = Join(S, L""), target = Join(D, L"");
                     CEventsHistory::AppendFileNameForTime(date, 0, source);
                     CEventsHistory::AppendFileNameForTime(date, 0, target);
                     if (events.ReadEventsLogFile(source.c_str()))
                     {
                         int count = events.ExportSpecificDeviceEvents(target.c_str(), p.m_disDevices);
                         if (count > 0)
                             Log(p.m_ptlLogger, IBaseLogger::SEV_WARNING, "%d events exported to file %s", count,
                                 Utf8(target).c_str());
                     }
                 }
                 {
                     CLocationsHistory locations;
                     std::wstring source = Join(S, L""), target = Join(D, L"");
                     CLocationsHistory::AppendFileNameForTime(date, 0, source);
                     CLocationsHistory::AppendFileNameForTime(date, 0, target);
                     if (locations.ReadLocationsLogFile(source))
                     {
                         int count = locations.ExportSpecificDeviceLocations(target.c_str(), p.m_disDevices);
                         if (count > 0)
                             Log(p.m_ptlLogger, IBaseLogger::SEV_WARNING, "%d locations exported to file %s", count,
                                 Utf8(target).c_str());
                     }
                 }
                 // Joining works inside one day's folder, so recordings of a stream from two days
                 // are never put into one file.
                 bool copied = p.m_bIntegrate
                                   ? IntegrateDeviceMediaFilesFromFolder(S, D, p.m_disDevices, p.m_ptlLogger)
                                   : ExportDeviceMediaFilesFromFolder(S, D, p.m_disDevices, p.m_ptlLogger);
                 // A day that failed makes the final result false but does not stop the days after
                 // it.
                 whole = copied && whole;
             });
    Log(p.m_ptlLogger, IBaseLogger::SEV_WARNING, "File export done.");
    return whole;
}

unsigned long long CMediaRecorder::MeasureExportFiles(const SExportFilesParameters& p)
{
    unsigned long long total = 0;
    WalkDays(p.m_wsSourceRoot, p.m_tcFrom, p.m_tcTo, false,
             [&](const std::wstring& S, const std::wstring&, const mu::STimeComponents& date) {
                 std::wstring events = Join(S, L""), locations = Join(S, L"");
                 CEventsHistory::AppendFileNameForTime(date, 0, events);
                 CLocationsHistory::AppendFileNameForTime(date, 0, locations);
                 total += mu::GetFileSizeByPath(events.c_str()) + mu::GetFileSizeByPath(locations.c_str());
                 std::vector<std::wstring> names;
                 mu::FindFiles(S.c_str(), L".mfd", names);
                 for (const std::wstring& name : names)
                 {
                     // The four characters removed are ".mfd", the ending asked for above; what
                     // remains is the base path that the files of the set share.
                     std::wstring base = Join(S, name.substr(0, name.size() - 4));
                     EMediaFileType type;
                     std::wstring start, end, extension;
                     int duration = 0, device = 0, video = -1, audio = -1;
                     bool local = false;
                     // The same test as in the two export functions: a set whose description
                     // cannot be read or whose device is not chosen is not copied there and so
                     // must not be counted here. The call also supplies the extension of the media
                     // file.
                     if (!GetMediaFileStatus(base, type, start, end, duration, extension, device, video, audio,
                                             local) ||
                         !p.m_disDevices.Find(device))
                         continue;
                     for (const wchar_t* suffix : {L".mfd", L".mif", L".sig"})
                         total += mu::GetFileSizeByPath((base + suffix).c_str());
                     total += mu::GetFileSizeByPath((base + extension).c_str());
                 }
             });
    return total;
}

bool CMediaRecorder::ExportDeviceMediaFilesFromFolder(const std::wstring& S, const std::wstring& D,
                                                      const CDeviceIDsSet& devices, ITextLogger* logger)
{
    bool created = false;
    bool whole = true;
    for (const std::wstring& name : DescriptionsByTime(S))
    {
        std::wstring base = name.substr(0, name.size() - 4);
        EMediaFileType type;
        std::wstring start, end, extension;
        int duration = 0, device = 0, video = -1, audio = -1;
        bool local = false;
        if (!GetMediaFileStatus(Join(S, base), type, start, end, duration, extension, device, video, audio, local) ||
            !devices.Find(device))
            continue;
        // The folder is created at the first recording that matches, so a day without any gets no
        // empty folder from here. Without the folder nothing can be copied, which ends the whole
        // day.
        if (!created && !(created = mu::CreateDirectoriesPath(D)))
        {
            Log(logger, IBaseLogger::SEV_ERROR, "Folder \"%s\" could not be created.", Utf8(D).c_str());
            return false;
        }
        whole = CopyRecordingFiles(S, D, base, extension, logger) && whole;
    }
    return whole;
}

bool CMediaRecorder::IntegrateDeviceMediaFilesFromFolder(const std::wstring& S, const std::wstring& D,
                                                         const CDeviceIDsSet& devices, ITextLogger* logger)
{
    std::map<SRecStreamSources, std::vector<std::wstring>> groups;
    std::vector<std::wstring> names;
    mu::FindFiles(S.c_str(), L".mfd", names);
    for (const std::wstring& name : names)
    {
        EMediaFileType type;
        std::wstring start, end, extension;
        int duration = 0, device = 0, video = -1, audio = -1;
        bool local = false;
        if (!GetMediaFileStatus(Join(S, name.substr(0, name.size() - 4)), type, start, end, duration, extension,
                                device, video, audio, local) ||
            !devices.Find(device))
            continue;
        // Device 7 with video channel 0 and device 7 with video channel 1 are two groups and give
        // separate joined files. Recordings of the same video channel are also kept apart when
        // their audio channels differ.
        groups[SRecStreamSources{device, local ? 1 : 0, video, audio}].push_back(name);
    }
    if (groups.empty())
        return true;
    if (!mu::CreateDirectoriesPath(D))
    {
        Log(logger, IBaseLogger::SEV_ERROR, "Folder \"%s\" could not be created.", Utf8(D).c_str());
        return false;
    }
    bool whole = true;
    for (auto& group : groups)
    {
        // The recordings are appended in this order, so it decides both the sequence in the joined
        // file and which recording gives it its name.
        SortByChangeTime(group.second, S);
        CIntegrationRun run(logger);
        for (const std::wstring& name : group.second)
        {
            std::wstring base = name.substr(0, name.size() - 4);
            std::wstring basePath = Join(S, base);
            CMediaFileSource source;
            if (!source.Open(basePath, std::wstring()))
            {
                if (source.m_bScrambled)
                {
                    // Without the key its frames cannot be read: the set goes over as it is.
                    Log(logger, IBaseLogger::SEV_ERROR,
                        "Scrambled recording \"%s\" cannot be joined; its files are copied one by one.",
                        Utf8(basePath).c_str());
                    whole = CopyRecordingFiles(S, D, base, source.m_wsExtension, logger) && whole;
                }
                // A recording that cannot be opened for another reason is left out and does not
                // change the result, which reports only what could not be written.
                continue;
            }
            // These containers are rebuilt frame by frame through their writer; the other formats
            // are joined by appending their bytes and moving the index offsets.
            bool remux = CMediaFileRemuxOutput::IsRemuxedFormat(source.m_emffFormat);
            if (remux)
            {
                SMediaFileIndexRecord first;
                // The first record is needed for its media offset, from which the codec headers
                // are looked up. A set copied singly here or below leaves the open run as it is,
                // so a later recording may still be joined to the earlier ones.
                if (!source.ReadRecord(first))
                {
                    // Its frames are not known: joining it would corrupt the container.
                    Log(logger, IBaseLogger::SEV_ERROR,
                        "Recording \"%s\" has no index and cannot be joined; its files are copied one by one.",
                        Utf8(basePath).c_str());
                    whole = CopyRecordingFiles(S, D, base, source.m_wsExtension, logger) && whole;
                    continue;
                }
                // Must come before the run is asked below, because a container run only takes
                // recordings with the same codec set-up.
                source.LoadCodecHeaders(first.m_ullOffset);
                if (!source.HasNeededCodecHeaders())
                {
                    Log(logger, IBaseLogger::SEV_ERROR,
                        "Recording \"%s\" has no codec header and cannot be joined; its files are copied one by one.",
                        Utf8(basePath).c_str());
                    whole = CopyRecordingFiles(S, D, base, source.m_wsExtension, logger) && whole;
                    continue;
                }
            }
            // A recording that does not fit ends the current output and begins one under its own
            // name; earlier outputs are not taken up again. Four recordings with the extensions x,
            // x, y, x give three files: the first two joined, the third and the fourth.
            if (!run.Accepts(source))
            {
                run.Close();
                if (!run.Start(S, D, base, source, remux))
                {
                    Log(logger, IBaseLogger::SEV_ERROR, "Joined recording \"%s\" cannot be created.",
                        Utf8(Join(D, base + source.m_wsExtension)).c_str());
                    run.Close();
                    // Only this recording is given up: the run is not open now, so the next one
                    // tries to start an output of its own.
                    whole = false;
                    continue;
                }
            }
            run.Append(basePath, source);
        }
        // Must come before HasFailed, because the closing index record and the end of a container
        // are written here and can fail too.
        run.Close();
        whole = !run.HasFailed() && whole;
    }
    return whole;
}

void CMediaRecorder::CollectDeviceIDsFromFolder(const std::wstring& folder, CDeviceIDsSet& devices)
{
    std::vector<std::wstring> names;
    mu::FindFiles(folder.c_str(), L".mfd", names);
    for (const std::wstring& name : names)
    {
        EMediaFileType type;
        std::wstring start, end, extension;
        int duration = 0, device = 0, video = -1, audio = -1;
        bool local = false;
        // Descriptions with a device number of 0 or below are passed over, so only real device
        // numbers reach the set.
        if (GetMediaFileStatus(Join(folder, name.substr(0, name.size() - 4)), type, start, end, duration, extension,
                               device, video, audio, local) &&
            device > 0)
            devices.insert(device);
    }
}

void CMediaRecorder::CollectDeviceIDsFromPeriod(const std::wstring& root, const mu::STimeComponents& from,
                                                const mu::STimeComponents& to, CDeviceIDsSet& devices)
{
    // Events, locations and recordings are all searched, so a device that has only events or
    // locations in the period is listed as well. The order of the days does not matter when
    // filling a set.
    WalkDays(root, from, to, false,
             [&devices](const std::wstring& S, const std::wstring&, const mu::STimeComponents& date) {
                 {
                     CEventsHistory events;
                     std::wstring path = Join(S, L"");
                     CEventsHistory::AppendFileNameForTime(date, 0, path);
                     if (events.ReadEventsLogFile(path.c_str()))
                         events.GetDevices(devices);
                 }
                 {
                     CLocationsHistory locations;
                     std::wstring path = Join(S, L"");
                     CLocationsHistory::AppendFileNameForTime(date, 0, path);
                     if (locations.ReadLocationsLogFile(path))
                         locations.GetDevices(devices);
                 }
                 CollectDeviceIDsFromFolder(S, devices);
             });
}
