// Feeds arbitrary bytes as an events or locations history file. The line reader must give
// exactly the CR LF terminated lines within its limit, in order, whatever its buffer size; a
// line read as an entry must write back to a line that reads to the same entry; loading and
// searching the file end without fault.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Registry/EventsHistory.h"
#include "Registry/HistoryLineReader.h"
#include "Registry/LocationsHistory.h"
#include "Runtime/FileAccess.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

// One file per process, rewritten for every input.
const std::string& InputPath()
{
    // The path is made on the first call and kept, so later calls return the same string. mkstemp
    // replaces the X's with a unique name and creates the file, so fuzz processes running side by
    // side don't overwrite each other's input.
    static std::string path;
    if (path.empty())
    {
        // This must be a writable array, because mkstemp puts the chosen name into it.
        char pattern[] = "/tmp/vuz_history_fuzz_XXXXXX";
        int file = mkstemp(pattern);
        Check(file >= 0);
        // Only the name is needed from here on; the checks open the file again through
        // CFileAccess.
        close(file);
        path = pattern;
        // The handler calls InputPath again, which finds the path set and just returns it. It is
        // registered after the static string is constructed, so at exit it runs before that string
        // is destroyed.
        std::atexit([] { unlink(InputPath().c_str()); });
    }
    return path;
}

// What one ReadLine call must give. For a line over the limit only the result code is compared,
// not the text.
struct SExpectedLine
{
    std::string m_sText;
    bool m_bTooLong;
};

// The complete lines of the data, split by hand.
std::vector<SExpectedLine> SplitLines(const std::string& data, size_t limit)
{
    // Bytes after the last CR LF are not a line: "a\r\nb" gives only "a". Two CR LF in a row give
    // an empty line between them, and a lone CR or LF stays in the text.
    std::vector<SExpectedLine> lines;
    size_t start = 0;
    for (size_t at = data.find("\r\n"); at != std::string::npos; at = data.find("\r\n", start))
    {
        // The limit doesn't count the CR LF, so a line of exactly `limit` bytes still passes.
        lines.push_back({data.substr(start, at - start), at - start > limit});
        start = at + 2;
    }
    return lines;
}

// Reads the file with the given buffer size and compares every result with SplitLines. The file
// must already hold `data`.
void CheckReader(const std::wstring& path, const std::string& data, unsigned int buffer, size_t limit)
{
    CFileAccess file;
    Check(file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false));
    CHistoryLineReader reader(buffer);
    reader.Attach(&file);
    std::vector<SExpectedLine> expected = SplitLines(data, limit);
    std::string line;
    for (const SExpectedLine& want : expected)
    {
        // After a line that is too long the loop goes on to the next expected line, so the reader
        // must skip the whole long line and resume right behind its CR LF.
        CHistoryLineReader::EReadResult result = reader.ReadLine(line, limit);
        Check(result == (want.m_bTooLong ? CHistoryLineReader::HLR_TOO_LONG : CHistoryLineReader::HLR_LINE));
        if (!want.m_bTooLong)
            Check(line == want.m_sText);
    }
    // An unterminated tail must also end in HLR_END and not come out as a line.
    Check(reader.ReadLine(line, limit) == CHistoryLineReader::HLR_END);
}

// Compares two written forms rather than the input with its written form, since a line may be
// accepted in a form other than the one the writer uses.
void CheckEventLine(const std::string& line)
{
    SEventHistoricalEntry entry;
    if (!CEventsHistory::ParseLogEntryFromTextLine(line, entry))
        return;
    std::string written;
    CEventsHistory::EntryToTextLine(entry, written);
    Check(written.size() >= 22 && written.compare(written.size() - 2, 2, "\r\n") == 0);
    // The first CR LF must be the one at the end. One inside the text would split the entry in two
    // when the file is read back.
    Check(written.find("\r\n") == written.size() - 2);
    SEventHistoricalEntry again;
    // The parser takes a line without its CR LF, as the line reader delivers it.
    Check(CEventsHistory::ParseLogEntryFromTextLine(written.substr(0, written.size() - 2), again));
    std::string rewritten;
    CEventsHistory::EntryToTextLine(again, rewritten);
    Check(rewritten == written);
}

void CheckLocationLine(const std::string& line)
{
    SLocationHistoricalEntry entry;
    if (!CLocationsHistory::ParseLogEntryFromTextLine(line, entry))
        return;
    // A line without a valid position must be refused by the parser, so an accepted entry has this
    // flag set.
    Check(entry.m_lpFix.m_uiFlags & SLocationPacket::LF_POSITION_VALID);
    std::string written;
    CLocationsHistory::EntryToTextLine(entry, written);
    Check(written.find("\r\n") == written.size() - 2);
    SLocationHistoricalEntry again;
    Check(CLocationsHistory::ParseLogEntryFromTextLine(written.substr(0, written.size() - 2), again));
    // These fields are compared directly because equal texts alone would not show a value that is
    // lost in writing.
    Check(again.m_ullTime == entry.m_ullTime);
    Check(again.m_lpFix.m_uiDeviceID == entry.m_lpFix.m_uiDeviceID);
    Check(again.m_lpFix.m_uiFlags == entry.m_lpFix.m_uiFlags);
    Check(again.m_lpFix.m_uiGlobalTime == entry.m_lpFix.m_uiGlobalTime);
    std::string rewritten;
    CLocationsHistory::EntryToTextLine(again, rewritten);
    Check(rewritten == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string& narrow = InputPath();
    const std::wstring path(narrow.begin(), narrow.end());
    {
        // The block ends the writer's life before the readers open the same path.
        CFileAccess file;
        Check(file.Open(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
        // Empty input skips the write and leaves an empty file, which the readers must handle too.
        Check(size == 0 || file.Write(data, static_cast<int>(size)) == static_cast<int>(size));
    }

    // 131072 is twice the largest input, so the whole file fits in one buffer. With 16 bytes,
    // longer lines have to be pieced together from several fills. In the third call the buffer is
    // just as long as the longest line allowed, without room for its CR LF.
    CheckReader(path, text, 131072, CEventsHistory::MAX_LINE_LENGTH);
    CheckReader(path, text, 16, CEventsHistory::MAX_LINE_LENGTH);
    CheckReader(path, text, CLocationsHistory::SEARCH_LINE_LENGTH, CLocationsHistory::SEARCH_LINE_LENGTH);

    // Counts the lines within the limit. It is an upper bound for the entries loaded below, as
    // lines that don't parse add none.
    int lines = 0;
    for (const SExpectedLine& line : SplitLines(text, CEventsHistory::MAX_LINE_LENGTH))
    {
        if (line.m_bTooLong)
            continue;
        ++lines;
        CheckEventLine(line.m_sText);
        CheckLocationLine(line.m_sText);
    }

    CEventsHistory events;
    Check(events.ReadEventsLogFile(path.c_str()));
    Check(events.GetNumberOfEntries() <= lines);
    CLocationsHistory locations;
    Check(locations.ReadLocationsLogFile(path));
    Check(locations.GetNumberOfEntries() <= lines);

    // Searches forward, back and forward again for the devices the file names.
    CDeviceIDsSet devices;
    locations.GetDevices(devices);
    // Device 0 makes the search run at least once, even when no location was loaded.
    devices.insert(0);
    for (int device : devices)
    {
        // One object serves all the times for a device, so each search starts from the state the
        // previous one left. The order of the times matters: two steps forward, one back before
        // the first, then forward to the first again.
        CLocationsHistory search;
        Check(search.OpenLocationsLogFileForReading(path));
        SLocationHistoricalEntry found;
        for (unsigned long long time : {1700000000ULL, 1700003600ULL, 1800000000ULL, 1600000000ULL, 1700000000ULL})
        {
            int answer = search.FindByTime(device, time, found);
            Check(answer >= CLocationsHistory::FBT_NOT_FOUND && answer <= CLocationsHistory::FBT_NEW_FIX);
            // `found` is looked at only after a hit. A hit must belong to the device asked for and
            // be no later than the time asked for.
            if (answer != CLocationsHistory::FBT_NOT_FOUND)
                Check(static_cast<int>(found.m_lpFix.m_uiDeviceID) == device && found.m_ullTime <= time);
        }
    }
    return 0;
}
