/*
 * Writes position fixes as text lines to a day file, parses such lines back, and finds the fix of
 * a device that held at a given time. Logging runs from LogLocation through
 * WriteLocationEntryToFile to the file; held entries can be written later by
 * WriteMemoryLocationsToFiles. The list is guarded by m_meExclusion and the file by
 * m_meFileExclusion, taken in that order when both are needed. Searching needs a file opened for
 * reading first, and FindByTime then leaves its read position and last fixes for the next call.
 */
#include "Registry/LocationsHistory.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "Registry/HistoryLineReader.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clock.h"
#include "Runtime/Clocks.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const unsigned long long SECONDS_PER_DAY = 86400;
// Within this many seconds after the current fix a search reads on line by line.
const unsigned long long NEAR_SECONDS = 60;
// Signed, because the midpoints computed from it in FindByTime can fall below zero before they are
// clamped.
const long long SEARCH_SPAN = CLocationsHistory::SEARCH_LINE_LENGTH;

// Compares the date alone; WriteLocationEntryToFile uses it to decide whether an entry needs
// another day file.
bool SameDate(const mu::STimeComponents& a, const mu::STimeComponents& b)
{
    return a.m_iYear == b.m_iYear && a.m_iMonth == b.m_iMonth && a.m_iDay == b.m_iDay;
}

// count decimal digits at text; false when any is not a digit.
bool ReadDigits(const wchar_t* text, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i)
    {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        // "07" gives 0, then 0 * 10 + 7 = 7. On a later non-digit value keeps what was read so
        // far, so callers use it only after true.
        value = value * 10 + (text[i] - L'0');
    }
    return true;
}

// The text after the first occurrence of key, or null.
const wchar_t* FindValue(const std::wstring& text, const wchar_t* key, size_t& left)
{
    // A plain substring search. The result points into text and is valid only while text is
    // unchanged; left counts the characters up to the end of text, not up to the next space.
    size_t position = text.find(key);
    if (position == std::wstring::npos)
        return nullptr;
    position += std::wcslen(key);
    left = text.size() - position;
    return text.c_str() + position;
}

bool ReadNumber(const std::wstring& text, const wchar_t* key, double& value)
{
    size_t left = 0;
    const wchar_t* start = FindValue(text, key, left);
    if (!start)
        return false;
    wchar_t* end = nullptr;
    // wcstod stops at the first character that can't belong to the number, such as the space
    // before the next key. If end has not moved there was no number at all, and value is then 0.
    value = std::wcstod(start, &end);
    return end != start;
}

typedef std::vector<SLocationHistoricalEntry> TLoadedEntries;

} // namespace

void CLocationsHistoryContainer::GetDevices(CDeviceIDsSet& devices) const
{
    // Adds to what devices already holds; the set is not cleared first.
    for (const auto& entry : *this)
        devices.insert(static_cast<int>(entry.m_lpFix.m_uiDeviceID));
}

CLocationsHistory::CLocationsHistory() : TDailyHistory(MAX_MEMORY_ENTRIES)
{
}

CLocationsHistory::~CLocationsHistory() { CloseFiles(); }

void CLocationsHistory::AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path)
{
    AppendDayFileName(time, device, L"DeviceLocations_", L"LocationsLog_", path);
}

// ---- Lines ----

void CLocationsHistory::LocationPacketToString(const SLocationPacket& fix, std::wstring& text)
{
    // Room for the widest doubles that %f writes.
    std::vector<wchar_t> buffer(1024);
    // The ID is written signed and read back through int, so 4294967295 is stored as -1 and
    // returns unchanged. Coordinates keep six decimals: 52.5 becomes 52.500000.
    std::swprintf(buffer.data(), buffer.size(), L"vuz:DeviceID=%d vuz:Latitude=%3.6f vuz:Longitude=%3.6f",
                  static_cast<int>(fix.m_uiDeviceID), fix.m_dLatitude, fix.m_dLongitude);
    text += buffer.data();
    if (fix.m_uiFlags & SLocationPacket::LF_HEIGHT_VALID)
    {
        std::swprintf(buffer.data(), buffer.size(), L" vuz:Height=%g", fix.m_dHeight);
        text += buffer.data();
    }
    if (fix.m_uiFlags & SLocationPacket::LF_GLOBAL_TIME_VALID)
    {
        // From 86400 on the value carries a date; below that it is only a time of day and no date
        // is written. 3725 becomes "010205", which the parser turns back into 1 * 3600 + 2 * 60 +
        // 5 = 3725.
        if (fix.m_uiGlobalTime >= SECONDS_PER_DAY)
        {
            mu::STimeComponents utc;
            utc.FromStandardTimeValue(static_cast<long long>(fix.m_uiGlobalTime));
            std::swprintf(buffer.data(), buffer.size(), L" vuz:GlobalDate=%04d%02d%02d vuz:GlobalTime=%02d%02d%02d",
                          utc.m_iYear, utc.m_iMonth, utc.m_iDay, utc.m_iHour, utc.m_iMinute, utc.m_iSecond);
        }
        else
        {
            unsigned int seconds = fix.m_uiGlobalTime;
            std::swprintf(buffer.data(), buffer.size(), L" vuz:GlobalTime=%02u%02u%02u", seconds / 3600,
                          seconds / 60 % 60, seconds % 60);
        }
        text += buffer.data();
    }
}

bool CLocationsHistory::LocationPacketFromString(const std::wstring& text, SLocationPacket& fix)
{
    // Filled separately and copied to fix at the very end, so every false return leaves the
    // caller's fix untouched.
    SLocationPacket read;
    size_t left = 0;
    const wchar_t* device = FindValue(text, L"vuz:DeviceID=", left);
    if (!device)
        return false;
    wchar_t* end = nullptr;
    long id = std::wcstol(device, &end, 10);
    // Rejects a key without digits, and numbers beyond int on platforms where long is wider.
    if (end == device || id < INT_MIN || id > INT_MAX)
        return false;
    read.m_uiDeviceID = static_cast<unsigned int>(static_cast<int>(id));
    if (!ReadNumber(text, L"vuz:Latitude=", read.m_dLatitude) ||
        !ReadNumber(text, L"vuz:Longitude=", read.m_dLongitude))
        return false;
    // Both coordinates are mandatory, so the position flag is certain here. Flags other than
    // position, height and global time are not in the text and don't survive a round trip.
    read.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
    // The height is optional: without a readable one the flag stays off, the value is 0 and the
    // line still counts.
    if (ReadNumber(text, L"vuz:Height=", read.m_dHeight))
        read.m_uiFlags |= SLocationPacket::LF_HEIGHT_VALID;
    else
        read.m_dHeight = 0;

    mu::STimeComponents date;
    bool hasDate = false;
    const wchar_t* value = FindValue(text, L"vuz:GlobalDate=", left);
    // Eight digits, YYYYMMDD, must be left before they are read at fixed offsets. A bad date only
    // leaves hasDate false.
    if (value && left >= 8)
        hasDate = ReadDigits(value, 4, date.m_iYear) && ReadDigits(value + 4, 2, date.m_iMonth) &&
                  ReadDigits(value + 6, 2, date.m_iDay);
    value = FindValue(text, L"vuz:GlobalTime=", left);
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (value && left >= 6 && ReadDigits(value, 2, hours) && ReadDigits(value + 2, 2, minutes) &&
        ReadDigits(value + 4, 2, seconds))
    {
        long long global = static_cast<long long>(hours) * 3600 + minutes * 60 + seconds;
        if (hasDate)
        {
            date.m_iHour = hours;
            date.m_iMinute = minutes;
            date.m_iSecond = seconds;
            global = date.GetStandardTimeValue();
        }
        // A result that doesn't fit the unsigned int field is dropped and its flag stays off; the
        // rest of the fix is still accepted.
        if (global >= 0 && global <= static_cast<long long>(UINT_MAX))
        {
            read.m_uiGlobalTime = static_cast<unsigned int>(global);
            read.m_uiFlags |= SLocationPacket::LF_GLOBAL_TIME_VALID;
        }
    }
    fix = read;
    return true;
}

void CLocationsHistory::EntryToTextLine(const SLocationHistoricalEntry& entry, std::string& line)
{
    mu::STimeComponents local;
    mu::GetLocalTimeComponents(entry.m_ullTime, local);
    std::wstring text;
    mu::GetTimeComponentsAsString(local, text);
    // The time text takes 19 characters, so with this space the fix starts at index 20, exactly
    // where ParseLogEntryFromTextLine cuts.
    text += L' ';
    LocationPacketToString(entry.m_lpFix, text);
    text += L"\r\n";
    mu::ConvertString(text.c_str(), static_cast<int>(text.size()), line);
}

bool CLocationsHistory::ParseLogEntryFromTextLine(const std::string& line, SLocationHistoricalEntry& entry)
{
    if (line.size() < 20)
        return false;
    std::wstring text;
    mu::ConvertString(line.c_str(), static_cast<int>(line.size()), text);
    mu::STimeComponents time;
    // Checked again after the conversion, because several UTF-8 bytes can become one wide
    // character and substr(20) throws on a shorter text. Exactly 20 characters pass and then fail
    // for want of a device ID.
    if (text.size() < 20 || !mu::GetTimeComponentsFromString(text, time))
        return false;
    SLocationPacket fix;
    if (!LocationPacketFromString(text.substr(20), fix))
        return false;
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, time);
    // The running number is not part of the line; AddEntriesFromFile assigns it.
    entry.m_ullTime = seconds;
    entry.m_lpFix = fix;
    return true;
}

// ---- Files ----

bool CLocationsHistory::OpenLocationsLogFile()
{
    std::wstring path;
    bool opened = OpenDayFile(path);
    // Kept even when opening failed, provided OpenDayFile got as far as naming the file.
    if (!path.empty())
        m_wsFilePath = path;
    if (!opened)
        return false;
    // A file-backed history is about to load the lines and starts at 0; otherwise writing goes on
    // at the end.
    m_faFile.SetPosition(m_bFileBacked ? 0 : m_faFile.GetSize());
    return true;
}

int CLocationsHistory::AddEntriesFromFile()
{
    // Callers hold both locks, since the file is read and the list grows. Numbers continue from
    // m_iLastNumber: after 3, two loaded lines become 4 and 5.
    TLoadedEntries loaded;
    LoadLines(m_faFile, loaded);
    for (auto& entry : loaded)
    {
        entry.m_iNumber = ++m_iLastNumber;
        m_vEntries.push_back(entry);
    }
    return static_cast<int>(loaded.size());
}

bool CLocationsHistory::WriteLocationEntryToFile(const SLocationHistoricalEntry& entry, bool& switched)
{
    // Set when a day file was opened here, even if the write after it fails, so LogLocation tests
    // the result as well.
    switched = false;
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    if (m_bWriteSuppressed)
        return false;
    mu::STimeComponents local;
    mu::GetLocalTimeComponents(entry.m_ullTime, local);
    // An entry whose time fails the sanity check is refused before it can select or create a day
    // file.
    if (!mu::IsCurrentTimeSane(local))
        return false;
    if (m_bDailyMode)
    {
        // The entry's own local date picks the file, not the present moment: one logged at
        // 23:59:59 and written after midnight still goes to its own day. If opening fails, the
        // file stays invalid and the next entry tries again.
        bool needed = !m_faFile.IsValid() || !SameDate(local, m_tcFileDate);
        m_tcFileDate = local;
        if (needed)
        {
            m_faFile.Close();
            if (!OpenLocationsLogFile())
                return false;
            switched = true;
        }
    }
    if (!m_faFile.IsValid())
        return false;
    std::string line;
    EntryToTextLine(entry, line);
    // Appended at the end, wherever a search or a load left the position.
    if (!m_faFile.SetPosition(m_faFile.GetSize()))
        return false;
    // A partial write counts as a failure.
    return m_faFile.Write(line.data(), static_cast<int>(line.size())) == static_cast<int>(line.size());
}

int CLocationsHistory::LogLocation(const SLocationPacket& fix, bool writeNow)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto& entries = m_vEntries;
    // Tested before a number is drawn, so a refused fix leaves no gap in the numbering.
    if (!m_bFileBacked && static_cast<int>(entries.size()) >= m_iMaxEntries)
        return -1;
    SLocationHistoricalEntry entry;
    entry.m_iNumber = ++m_iLastNumber;
    entry.m_ullTime = static_cast<unsigned long long>(m_pClock->GetUTCTime());
    entry.m_lpFix = fix;
    bool switched = false;
    // Here the entry goes straight to the file and is not held. The returned size tells how many
    // entries are held, not whether the write succeeded.
    if (!m_bFileBacked && writeNow)
    {
        WriteLocationEntryToFile(entry, switched);
        return static_cast<int>(entries.size());
    }
    // Added before writing so that, if the day file switches, the new entry is the last one and
    // can be told from those of the old day.
    entries.push_back(entry);
    // Example: A and B are held from yesterday, C is the new entry, and today's file already has X
    // and Y. The list goes from A B C to C, then C X Y C after loading, and ends as X Y C.
    if (writeNow && WriteLocationEntryToFile(entry, switched) && switched)
    {
        // A new day file: the file's own lines, then the entry just written.
        entries.erase(entries.begin(), entries.end() - 1);
        size_t before = entries.size();
        // WriteLocationEntryToFile released this lock when it returned. Taking it again here,
        // under the list lock, keeps the locking order.
        CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
        m_faFile.SetPosition(0);
        AddEntriesFromFile();
        if (entries.size() > before)
        {
            // The loaded lines go before the entry; the last of them is the entry itself.
            SLocationHistoricalEntry written = entries.front();
            // The logged entry is kept in place of its parsed twin, because the text rounds the
            // coordinates and drops some flags.
            entries.erase(entries.begin());
            entries.pop_back();
            entries.push_back(written);
        }
        // Loading went on counting from the old day, so the whole list is numbered again from 1.
        m_iLastNumber = 0;
        for (auto& held : entries)
            held.m_iNumber = ++m_iLastNumber;
    }
    return static_cast<int>(entries.size());
}

int CLocationsHistory::WriteMemoryLocationsToFiles(bool remove)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto& entries = m_vEntries;
    // Fixed at the start: entries logged while the lock is released lie behind this count and are
    // left for a later call.
    const int pending = static_cast<int>(entries.size());
    if (pending == 0)
        return 0;
    for (int i = 0; i < pending; ++i)
    {
        // The list may have become shorter while the lock was released.
        if (static_cast<size_t>(i) >= entries.size())
            break;
        // Copied, because a reference into the list could dangle once other threads may change it.
        SLocationHistoricalEntry entry = entries[static_cast<size_t>(i)];
        // Released during the file write so that logging from other threads doesn't wait for the
        // disk.
        lock.Unlock();
        bool switched = false;
        bool written = WriteLocationEntryToFile(entry, switched);
        lock.Lock(WAIT_FOREVER);
        if (!written)
            break;
    }
    if (remove)
        entries.erase(entries.begin(), entries.begin() + std::min(static_cast<size_t>(pending), entries.size()));
    return pending;
}

void CLocationsHistory::CloseFiles()
{
    // Nothing held is left behind when the file closes; a file-backed history holds the
    // lines of its file, not lines to write.
    if (!m_bFileBacked)
        WriteMemoryLocationsToFiles(true);
    // Taken only now: WriteMemoryLocationsToFiles takes the list lock first, and holding this one
    // around it would reverse the order.
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    m_faFile.Close();
}

// ---- Reading, search and export ----

bool CLocationsHistory::ReadLocationsLogFile(const std::wstring& path)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    if (!m_faFile.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    m_wsFilePath = path;
    ResetSearch();
    // Lifts the entry limit in LogLocation and keeps CloseFiles from writing the loaded lines into
    // the file a second time.
    m_bFileBacked = true;
    AddEntriesFromFile();
    return true;
}

bool CLocationsHistory::OpenLocationsLogFileForReading(const std::wstring& path)
{
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    // A file of a recordings folder: neither a link nor a FIFO is read.
    if (!m_faFile.OpenRegular(path.c_str(), CFileAccess::FM_READ_EXISTING))
        return false;
    m_wsFilePath = path;
    // Nothing is loaded into the list; FindByTime reads lines from the file as it needs them.
    m_bFileBacked = false;
    ResetSearch();
    return true;
}

void CLocationsHistory::ResetSearch()
{
    // These must not outlive a change of file, since FindByTime may answer from them without
    // reading anything.
    m_lheCurrent = SLocationHistoricalEntry();
    m_lheNext = SLocationHistoricalEntry();
    m_lheFirst = SLocationHistoricalEntry();
    if (!m_upReader)
        m_upReader.reset(new CHistoryLineReader(SEARCH_LINE_LENGTH));
    m_upReader->Attach(&m_faFile);
    // While m_lheFirst is empty, FindByTime takes the first line it reads for the first line of
    // the file, so reading has to start at 0.
    m_upReader->Seek(0);
}

// A position other than 0 usually falls inside a line, so callers then set ignoreLine to discard
// the remainder of it.
void CLocationsHistory::JumpTo(unsigned long long position) { m_upReader->Seek(position); }

// Expects line times that don't decrease through the file, and one device per history, as the
// remembered current fix is not compared with device. Short steps forward read on line by line;
// longer ones and steps back jump by byte position and narrow the range between low and high.
// FBT_NEW_FIX means this call moved to the fix, FBT_SAME_FIX that an earlier call had already left
// it as current.
int CLocationsHistory::FindByTime(int device, unsigned long long time, SLocationHistoricalEntry& found)
{
    SLocationHistoricalEntry& current = m_lheCurrent;
    SLocationHistoricalEntry& next = m_lheNext;
    SLocationHistoricalEntry& first = m_lheFirst;
    bool isNew = false;

    // Answers from what the last search left.
    if (time != 0 && !current.IsEmpty() &&
        (time == current.m_ullTime || (time > current.m_ullTime && !next.IsEmpty() && time < next.m_ullTime)))
    {
        // With current at 100 and next at 130, times 100 to 129 end here without reading the file.
        found = current;
        return FBT_SAME_FIX;
    }
    if (!next.IsEmpty() && time >= next.m_ullTime && static_cast<int>(next.m_lpFix.m_uiDeviceID) == device)
    {
        // The remembered line has come due. With next at 130, time 130 is answered at once, while
        // 140 has to read on, as later lines may apply too; isNew remembers the move until then.
        current = next;
        next = SLocationHistoricalEntry();
        isNew = true;
        if (time == current.m_ullTime)
        {
            found = current;
            return FBT_NEW_FIX;
        }
    }
    // No line is earlier than the first one, so no device can have a fix yet.
    if (!first.IsEmpty() && time < first.m_ullTime)
        return FBT_NOT_FOUND;
    if (!next.IsEmpty() && time > next.m_ullTime)
        next = SLocationHistoricalEntry();
    if (!m_faFile.IsValid())
        return FBT_NOT_FOUND;
    if (!m_upReader)
    {
        m_upReader.reset(new CHistoryLineReader(SEARCH_LINE_LENGTH));
        m_upReader->Attach(&m_faFile);
        m_upReader->Seek(0);
    }

    const unsigned long long size = m_faFile.GetSize();
    if (size == 0)
    {
        if (current.IsEmpty())
            return FBT_NOT_FOUND;
        found = current;
        return isNew ? FBT_NEW_FIX : FBT_SAME_FIX;
    }
    // A line that parses has at least 20 bytes, so 2000 bytes hold at most 100 of them. More reads
    // than that mean the jumps are going round in circles.
    const unsigned long long limit = size / 20;
    const unsigned long long position = m_upReader->GetPosition();
    unsigned long long low = 0;
    unsigned long long high = size;
    bool bisection = false;
    bool ignoreLine = false;
    if (!current.IsEmpty() && current.m_ullTime > time)
    {
        // A step back: estimated between the first line (at 0) and the current fix (here).
        double span = static_cast<double>(current.m_ullTime) - static_cast<double>(first.m_ullTime);
        // Interpolates by time, then backs off half a span. With first at 1000, current at 2000,
        // time 1500 and position 100000: 100000 * 500 / 1000 - 256 = 49744. A zero span leaves 0,
        // which reads from the start.
        long long estimate = 0;
        if (span > 0)
            estimate = static_cast<long long>(static_cast<double>(position) *
                                                  (static_cast<double>(time) - static_cast<double>(first.m_ullTime)) /
                                                  span -
                                              SEARCH_SPAN / 2);
        // The old current lies after the time; if it were kept, a search that finds nothing
        // earlier would answer with it.
        current = SLocationHistoricalEntry();
        next = SLocationHistoricalEntry();
        high = position;
        if (estimate <= 0)
            JumpTo(0);
        else
        {
            JumpTo(static_cast<unsigned long long>(estimate));
            bisection = true;
            ignoreLine = true;
        }
    }
    else if (!current.IsEmpty())
    {
        // A step forward.
        if (size <= position)
        {
            // Nothing after the last line read: its fix still holds.
                found = current;
            return isNew ? FBT_NEW_FIX : FBT_SAME_FIX;
        }
        low = position;
        if (time > current.m_ullTime + NEAR_SECONDS)
        {
            // Halfway through the rest, less half a span: size 100000 and position 20000 give
            // 59744. Near the end the result can fall behind the position (20400 and 20000 give
            // 19944), and reading simply goes on.
            long long middle = (static_cast<long long>(size) - SEARCH_SPAN + static_cast<long long>(position)) / 2;
            if (middle > static_cast<long long>(position))
            {
                JumpTo(static_cast<unsigned long long>(middle));
                bisection = true;
                ignoreLine = true;
            }
        }
    }

    std::string line;
    unsigned long long iterations = 0;
    for (;;)
    {
        if (++iterations > limit)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "Number of iterations to find location exceeds history file (%ls) size (%lld)",
                            m_wsFilePath.c_str(), static_cast<long long>(size));
            return FBT_NOT_FOUND;
        }
        CHistoryLineReader::EReadResult result = m_upReader->ReadLine(line, SEARCH_LINE_LENGTH);
        // The end of the data: the last fix read holds.
        if (result == CHistoryLineReader::HLR_END)
            break;
        if (result != CHistoryLineReader::HLR_LINE)
            return FBT_NOT_FOUND;
        // The remainder of the line that the last jump landed in.
        if (ignoreLine)
        {
            ignoreLine = false;
            continue;
        }
        SLocationHistoricalEntry entry;
        if (!ParseLogEntryFromTextLine(line, entry))
            return FBT_NOT_FOUND;
        const unsigned long long lineTime = entry.m_ullTime;
        const unsigned long long after = m_upReader->GetPosition();
        if (first.IsEmpty())
        {
            first = entry;
            // Jumping pays only when more than one span lies between the bounds.
            bisection = low + SEARCH_SPAN < high;
            if (lineTime > time)
            {
                // Kept as the line after the time, so that a later search still sees it.
                next = entry;
                return FBT_NOT_FOUND;
            }
        }
        const bool ofDevice = static_cast<int>(entry.m_lpFix.m_uiDeviceID) == device;
        if (ofDevice && lineTime <= time)
        {
            // Overwritten by each later match, so the last fix at or before the time remains. On
            // an exact time the search stops, so the first line read with that second wins.
            current = entry;
            isNew = true;
            if (lineTime == time)
            {
                found = current;
                return FBT_NEW_FIX;
            }
        }
        else if (!ofDevice && lineTime == time)
            continue;
        if (lineTime < time)
        {
            if (bisection && lineTime + NEAR_SECONDS < time && after + SEARCH_SPAN < high)
            {
                // after 300 and high 10300 give (10300 - 512 + 300) / 2 = 5044. The test above
                // ensures high exceeds the span, so the unsigned subtraction can't wrap.
                unsigned long long target = (high - SEARCH_SPAN + after) / 2;
                if (target > after)
                {
                    JumpTo(target);
                    ignoreLine = true;
                }
            }
            else
                bisection = false;
            low = after;
            continue;
        }
        // A line after the time.
        if (low > after)
            low = after;
        if (!bisection)
        {
            // Kept so that later calls up to this time are answered from memory.
            next = entry;
            break;
        }
        long long back = (static_cast<long long>(after) - SEARCH_SPAN + static_cast<long long>(low)) / 2;
        // A line close to the start gives a negative middle: after 200 and low 0 give -156.
        if (back < 0)
            back = 0;
        JumpTo(static_cast<unsigned long long>(back));
        // Position 0 is the start of a whole line, so nothing is discarded there.
        ignoreLine = back != 0;
        high = after;
        // With at most one span left, back lies at or before low (low 4000 and after 4400 give
        // 3944), so reading line by line from there covers the gap.
        if (low + SEARCH_SPAN >= after)
            bisection = false;
    }
    // No line of this device at or before the time was read.
    if (current.IsEmpty())
        return FBT_NOT_FOUND;
    found = current;
    return isNew ? FBT_NEW_FIX : FBT_SAME_FIX;
}

int CLocationsHistory::ExportSpecificDeviceLocations(const wchar_t* path, const CDeviceIDsSet& devices)
{
    return ExportDeviceEntries(path, devices, [](const SLocationHistoricalEntry& entry) {
        return static_cast<int>(entry.m_lpFix.m_uiDeviceID);
    });
}

