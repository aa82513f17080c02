/*
 * Keeps a numbered list of device events in memory and writes them as text lines to files that
 * change with the local date. LogEvent appends to the list; WritePendingEntries carries the
 * unwritten tail to the file, and InitCurrentLog or ReadEventsLogFile fill the list from one.
 * m_iEntriesInFile divides the list: entries before it are in the file, those from it on still
 * wait. m_meFileExclusion guards the file and is taken before m_meExclusion, which guards the list
 * and is released while a line is written. GetEventEntry turns an entry into display texts, with
 * names from an optional status source.
 */
#include "Registry/EventsHistory.h"

#include <cstdio>

#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "Registry/HistoryLineReader.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clock.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

bool SameDate(const mu::STimeComponents& a, const mu::STimeComponents& b)
{
    return a.m_iYear == b.m_iYear && a.m_iMonth == b.m_iMonth && a.m_iDay == b.m_iDay;
}

// CR and LF inside values would end the line: written as character references.
void EscapeLineBreaks(std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
    {
        if (c == L'\r')
            out += L"&#13;";
        else if (c == L'\n')
            out += L"&#10;";
        else
            out += c;
    }
    text.swap(out);
}

void UnescapeLineBreaks(std::wstring& text)
{
    if (text.find(L"&#1") == std::wstring::npos)
        return;
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        // compare shortens the range at the end of the text, so a cut reference such as "&#1" does
        // not match and is copied as it stands.
        if (text.compare(i, 5, L"&#13;") == 0)
        {
            out += L'\r';
            // Four here and one by the loop step over the five characters of the reference.
            i += 4;
        }
        else if (text.compare(i, 5, L"&#10;") == 0)
        {
            out += L'\n';
            i += 4;
        }
        else
            out += text[i];
    }
    text.swap(out);
}

void FormatLocalTime(unsigned long long seconds, std::wstring& out)
{
    mu::STimeComponents local;
    mu::GetLocalTimeComponents(seconds, local);
    mu::GetTimeComponentsAsString(local, out);
}

bool InRange(int type, int low, int high) { return type >= low && type <= high; }

bool IsOneOf(int type, std::initializer_list<int> types)
{
    for (int t : types)
        if (t == type)
            return true;
    return false;
}

// "name (n)"
void AddNameToIndex(const std::wstring& name, std::wstring& text)
{
    // Without a name the text stays a bare number; "3" and the name "Gate" give "Gate (3)".
    if (name.empty())
        return;
    text = name + L" (" + text + L")";
}

// The result points into channels and is valid only while that list lives unchanged; null means
// there is no such index. The sign is tested first because a negative index cast to size_t would
// become a huge number.
template <class TChannels> const std::wstring* ChannelName(const TChannels& channels, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= channels.size())
        return nullptr;
    return &channels[static_cast<size_t>(index)].m_wsName;
}

void NameByChannel(const std::wstring* name, std::wstring& text)
{
    if (name)
        AddNameToIndex(*name, text);
}

} // namespace

void CEventsHistoryContainer::GetDevices(CDeviceIDsSet& devices) const
{
    for (const auto& entry : *this)
        devices.insert(entry.m_cdeEvent.m_iDeviceID);
}

CEventsHistory::CEventsHistory()
    : TDailyHistory(MAX_MEMORY_ENTRIES), m_phldsStatusSource(nullptr), m_iEntriesInFile(0)
{
}

CEventsHistory::~CEventsHistory() { CloseFiles(); }

void CEventsHistory::AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path)
{
    AppendDayFileName(time, device, L"DeviceEvents_", L"EventsLog_", path);
}

// ---- Lines ----

void CEventsHistory::EntryToTextLine(const SEventHistoricalEntry& entry, std::string& line)
{
    std::wstring text;
    FormatLocalTime(entry.m_ullTime, text);
    text += L' ';
    std::wstring attributes;
    SCaptureDeviceEvent event = entry.m_cdeEvent;
    event.ToAttributesText(attributes);
    // Escaped before the line's own CR LF is added, which must stay as it is.
    EscapeLineBreaks(attributes);
    text += attributes;
    text += L"\r\n";
    mu::ConvertString(text.c_str(), static_cast<int>(text.size()), line);
}

bool CEventsHistory::ParseLogEntryFromTextLine(const std::string& line, SEventHistoricalEntry& entry)
{
    // Nineteen characters of time and one space come before the attributes. The size is tested
    // again after the conversion because several UTF-8 bytes may become one character, and
    // substr(20) throws on a shorter text.
    if (line.size() < 20)
        return false;
    std::wstring text;
    mu::ConvertString(line.c_str(), static_cast<int>(line.size()), text);
    mu::STimeComponents time;
    if (text.size() < 20 || !mu::GetTimeComponentsFromString(text, time))
        return false;
    std::wstring attributes = text.substr(20);
    UnescapeLineBreaks(attributes);
    // Whatever attributes the text holds are taken; the rest keep their defaults.
    SCaptureDeviceEvent event;
    event.FromAttributesText(attributes);
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, time);
    entry.m_ullTime = seconds;
    entry.m_cdeEvent = event;
    return true;
}

// ---- Files ----

bool CEventsHistory::OpenEventsLogFile()
{
    // Both callers set m_tcFileDate first. The position goes back to the start so that LoadLines
    // can read the whole file.
    std::wstring path;
    if (!OpenDayFile(path))
        return false;
    m_faFile.SetPosition(0);
    return true;
}

bool CEventsHistory::InitCurrentLog()
{
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    m_faFile.Close();
    mu::STimeComponents today;
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(m_pClock->GetUTCTime()), today);
    m_tcFileDate = today;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Set before loading, so that LogEvent no longer refuses events at the entry limit while
        // the file is read.
        m_bFileBacked = true;
    }
    bool opened = OpenEventsLogFile();
    CEventsHistoryContainer loaded;
    if (opened)
        LoadLines(m_faFile, loaded);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The file's lines come first; what was not written yet follows them.
    m_vEntries.erase(m_vEntries.begin(), m_vEntries.begin() + m_iEntriesInFile);
    // With 3 written and 2 waiting entries and 3 lines in the file, the 3 are replaced by the
    // loaded ones, the 2 follow, and numbers run from 1 to 5. When the file did not open, only the
    // waiting entries remain and m_iEntriesInFile becomes 0.
    m_vEntries.insert(m_vEntries.begin(), loaded.begin(), loaded.end());
    m_iEntriesInFile = static_cast<int>(loaded.size());
    m_iLastNumber = 0;
    for (auto& entry : m_vEntries)
        entry.m_iNumber = ++m_iLastNumber;
    return opened;
}

// Called with the file lock held and the list lock released. newDate reports that a day file was
// opened, which also happens for an unchanged date when the file had been closed.
bool CEventsHistory::WriteLogEntryToFile(const SEventHistoricalEntry& entry, bool& newDate)
{
    newDate = false;
    if (m_bWriteSuppressed)
        return false;
    if (m_bDailyMode)
    {
        mu::STimeComponents local;
        mu::GetLocalTimeComponents(entry.m_ullTime, local);
        // The date comes from the entry's own time, not from the clock, so an event logged before
        // midnight and written after it still goes to its own day.
        if (!m_faFile.IsValid() || !SameDate(local, m_tcFileDate))
        {
            m_tcFileDate = local;
            m_faFile.Close();
            if (!OpenEventsLogFile())
                return false;
            newDate = true;
        }
    }
    if (!m_faFile.IsValid())
        return false;
    std::string line;
    EntryToTextLine(entry, line);
    // Appended at the end, wherever reading left the position.
    if (!m_faFile.SetPosition(m_faFile.GetSize()))
        return false;
    // A short write counts as failed, and the caller keeps the entry waiting.
    return m_faFile.Write(line.data(), static_cast<int>(line.size())) == static_cast<int>(line.size());
}

void CEventsHistory::WritePendingEntries(bool& newDate)
{
    newDate = false;
    // One writer at a time, so that lines go out in list order.
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The size is read anew on each round, so entries logged while the lock was released go out in
    // the same run.
    while (m_iEntriesInFile < static_cast<int>(m_vEntries.size()))
    {
        int index = m_iEntriesInFile;
        // A copy, because LogEvent may append and move the list's storage while the lock is
        // released.
        SEventHistoricalEntry entry = m_vEntries[static_cast<size_t>(index)];
        ++m_iEntriesInFile;
        lock.Unlock();
        bool opened = false;
        bool written = WriteLogEntryToFile(entry, opened);
        CEventsHistoryContainer loaded;
        // A file-backed history holds the lines of the day file it opened.
        if (opened && m_bFileBacked)
        {
            // Read through the open file from its start; writes seek to the end themselves.
            m_faFile.SetPosition(0);
            LoadLines(m_faFile, loaded);
            // The line just written is in the file already.
            if (written && !loaded.empty())
                loaded.pop_back();
        }
        lock.Lock(WAIT_FOREVER);
        if (!written)
        {
            // Counted back as unwritten. The run stops, since going on would put later entries
            // into the file ahead of this one.
            --m_iEntriesInFile;
            break;
        }
        if (opened)
        {
            // A new day: the entries before it belong to the previous file.
            newDate = true;
            if (index > 0 && index <= static_cast<int>(m_vEntries.size()))
                m_vEntries.erase(m_vEntries.begin(), m_vEntries.begin() + index);
            m_vEntries.insert(m_vEntries.begin(), loaded.begin(), loaded.end());
            // The 1 is the entry just written. If entries 0 to 4 were written earlier and entry 5
            // opened a file that held 2 lines, the 5 are dropped, the 2 go in front and the count
            // becomes 3, so the loop goes on after entry 5.
            m_iEntriesInFile = static_cast<int>(loaded.size()) + 1;
            m_iLastNumber = 0;
            for (auto& held : m_vEntries)
                held.m_iNumber = ++m_iLastNumber;
        }
    }
    if (m_bFileBacked)
        return;
    // Written entries leave a history that is not file-backed; the others wait for the next
    // run, so that no entry is lost between memory and file.
    m_vEntries.erase(m_vEntries.begin(), m_vEntries.begin() + m_iEntriesInFile);
    m_iEntriesInFile = 0;
}

int CEventsHistory::LogEvent(const SCaptureDeviceEvent& event, bool writeNow, bool* newDate)
{
    if (newDate)
        *newDate = false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Only a history that is not file-backed is limited: its written entries leave the list, so
    // reaching the limit means that writing has not kept up.
    if (!m_bFileBacked && static_cast<int>(m_vEntries.size()) >= m_iMaxEntries)
        return -1;
    unsigned long long now = static_cast<unsigned long long>(m_pClock->GetUTCTime());
    // Only the newest entry is compared. The same event twice within one second is dropped, but
    // kept when another event came between or the second has changed.
    if (!m_vEntries.empty() && m_vEntries.back().m_cdeEvent == event)
    {
        mu::STimeComponents last;
        mu::STimeComponents current;
        mu::GetLocalTimeComponents(m_vEntries.back().m_ullTime, last);
        mu::GetLocalTimeComponents(now, current);
        if (last == current)
            return -1;
    }
    SEventHistoricalEntry entry;
    entry.m_iNumber = ++m_iLastNumber;
    entry.m_ullTime = now;
    entry.m_cdeEvent = event;
    m_vEntries.push_back(entry);
    int position = static_cast<int>(m_vEntries.size()) - 1;
    if (!writeNow)
        return position;
    // WritePendingEntries takes the file lock first; holding the list lock here would reverse that
    // order and could deadlock.
    lock.Unlock();
    bool opened = false;
    WritePendingEntries(opened);
    if (newDate)
        *newDate = opened;
    return opened ? 0 : position;
}

void CEventsHistory::WriteMemoryEntriesToFiles()
{
    bool opened = false;
    WritePendingEntries(opened);
}

void CEventsHistory::CloseFiles()
{
    // Nothing held is left behind when the file closes.
    WriteMemoryEntriesToFiles();
    // Taken only now because the write above takes the same lock itself. In daily mode a later
    // write opens the day file again.
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    m_faFile.Close();
}

// ---- Reading and export ----

bool CEventsHistory::ReadEventsLogFile(const wchar_t* path)
{
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    // Closed before the path is looked at, so a failed call also leaves the history without an
    // open file.
    m_faFile.Close();
    if (!path || !m_faFile.Open(path, CFileAccess::FM_READ_EXISTING, false))
        return false;
    CEventsHistoryContainer loaded;
    LoadLines(m_faFile, loaded);
    m_faFile.Close();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_vEntries.swap(loaded);
    m_iLastNumber = 0;
    for (auto& entry : m_vEntries)
        entry.m_iNumber = ++m_iLastNumber;
    // What was just read counts as written, so that later runs do not send it to a file again.
    m_iEntriesInFile = static_cast<int>(m_vEntries.size());
    m_bFileBacked = true;
    return true;
}

int CEventsHistory::ExportSpecificDeviceEvents(const wchar_t* path, const CDeviceIDsSet& devices)
{
    return ExportDeviceEntries(path, devices,
                               [](const SEventHistoricalEntry& entry) { return entry.m_cdeEvent.m_iDeviceID; });
}

// ---- Display ----

bool CEventsHistory::GetEventEntry(int position, int& number, std::wstring& time, std::wstring& device,
                                   std::wstring& type, std::wstring& element, std::wstring& value,
                                   std::wstring& comment)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (position < 0 || static_cast<size_t>(position) >= m_vEntries.size())
        return false;
    const SEventHistoricalEntry& entry = m_vEntries[static_cast<size_t>(position)];
    const SCaptureDeviceEvent& event = entry.m_cdeEvent;
    const int t = static_cast<int>(event.m_eetType);
    number = entry.m_iNumber;
    FormatLocalTime(entry.m_ullTime, time);
    const wchar_t* typeName = event.GetEventTypeText();
    type = typeName && t > 0 && t <= 84 ? typeName : L"Unknown";
    comment = event.m_wsComment;

    CCaptureDeviceStatus status;
    // Read once, so that the test and the later calls use the same source even when another is set
    // meanwhile.
    IHasLastDeviceStatus* source = m_phldsStatusSource.load();
    bool known = source && source->GetLastDeviceStatus(event.m_iDeviceID, status);
    device = known && !status.m_wsDeviceName.empty() ? status.m_wsDeviceName : std::to_wstring(event.m_iDeviceID);

    // The index counts from 0 and is shown from 1: index 2 gives "3", or "Gate (3)" once a name is
    // found. For an unknown device the plain number stays, even for types whose element is cleared
    // below.
    element = std::to_wstring(event.m_iIndex + 1);
    if (known)
    {
        const int i = event.m_iIndex;
        if (InRange(t, 2, 7) || t == 9 || t == 11)
            NameByChannel(ChannelName(status.m_vAudioChannels, i), element);
        else if (t == 10 || InRange(t, 65, 71) || InRange(t, 74, 78))
            NameByChannel(ChannelName(status.m_vVideoChannels, i), element);
        else if (InRange(t, 12, 19))
            NameByChannel(ChannelName(status.m_vAudioOutChannels, i), element);
        else if (t == 34 || t == 35)
            NameByChannel(ChannelName(status.m_vInputPorts, i), element);
        else if (t == 79 || t == 80)
            NameByChannel(ChannelName(status.m_vOutputPorts, i), element);
        else if (InRange(t, 51, 54))
            NameByChannel(ChannelName(status.m_vSerialPorts, i), element);
        else if (t == 82 || t == 83)
        {
            // Zone names are asked from the source, not taken from the status; source is not null
            // here because known is true.
            std::wstring zone;
            if (source->GetLastDeviceZoneName(event.m_iDeviceID, i, zone))
                AddNameToIndex(zone, element);
        }
        else if (InRange(t, 41, 46))
            element = event.m_wsName;
        else if (t == 1 || InRange(t, 20, 33) || t == 36 || t == 37 || t == 39 || t == 40 || InRange(t, 48, 50) ||
                 InRange(t, 55, 63) || t == 84)
            element.clear();
    }

    if (IsOneOf(t, {1, 32, 33, 49, 74}) || InRange(t, 56, 62))
        value = event.m_iValue != 0 ? L"Yes" : L"No";
    else if (IsOneOf(t, {3, 13, 48, 51, 65, 75}))
        value = event.m_iValue != 0 ? L"Enable" : L"Disable";
    else if (IsOneOf(t, {5, 15, 52, 67}))
        value = event.m_iValue != 0 ? L"Open" : L"Close";
    else if (IsOneOf(t, {4, 14, 23, 24, 34, 47, 50, 53, 66, 72, 79, 84}) || InRange(t, 28, 30))
        value = event.m_wsName;
    else if (t == 20 || t == 22)
    {
        // The real value is a fraction: 0.256 becomes "25.6%".
        wchar_t percent[64];
        std::swprintf(percent, sizeof(percent) / sizeof(percent[0]), L"%.1f%%", event.m_dRealValue * 100);
        value = percent;
    }
    else if (t == 10)
    {
        // Here the value is itself a channel index: the element names the video channel, the value
        // the audio channel, so 0 gives "1" or "Name (1)".
        value = std::to_wstring(event.m_iValue + 1);
        if (known)
            NameByChannel(ChannelName(status.m_vAudioChannels, event.m_iValue), value);
    }
    else if (IsOneOf(t, {6, 11, 16, 19, 21, 31, 42, 44, 64, 68, 76, 82, 83}) || InRange(t, 25, 27) ||
             InRange(t, 36, 39))
        value.clear();
    else
        value = std::to_wstring(event.m_iValue);
    return true;
}
