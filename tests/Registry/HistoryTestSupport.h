#pragma once

// Folders, files and a settable clock for the tests of the events and locations histories.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Runtime/CalendarTime.h"
#include "Runtime/Clocks.h"

namespace historytest
{

// A fresh folder under the temporary files folder, removed with everything in it at the end.
class CTempFolder
{
public:
    CTempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vuz_history_XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            m_sPath = name.data();
    }
    ~CTempFolder()
    {
        std::error_code ignored;
        if (!m_sPath.empty())
            std::filesystem::remove_all(m_sPath, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    static std::wstring Widen(const std::string& path) { return std::wstring(path.begin(), path.end()); }
    const std::string& Path() const { return m_sPath; }
    std::wstring WPath() const { return std::wstring(m_sPath.begin(), m_sPath.end()); }
    // The folder with a separator at the end, as the playback finder takes it.
    std::wstring WFolder() const { return WPath() + L"/"; }
    std::string File(const std::string& name) const { return m_sPath + "/" + name; }
    std::wstring WFile(const std::string& name) const
    {
        std::string path = File(name);
        return std::wstring(path.begin(), path.end());
    }

private:
    std::string m_sPath;
};

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every file under the root (at any depth) whose name begins with the text.
inline std::vector<std::string> FilesNamed(const std::string& root, const std::string& name)
{
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_regular_file() && it->path().filename().string().compare(0, name.size(), name) == 0)
            found.push_back(it->path().string());
    return found;
}

inline bool AnyFileUnder(const std::string& root, const std::string& name) { return !FilesNamed(root, name).empty(); }

// CR LF terminated lines in those files.
inline int CountLines(const std::string& root, const std::string& name)
{
    int lines = 0;
    for (const auto& path : FilesNamed(root, name))
    {
        std::string text = ReadText(path);
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
            ++lines;
    }
    return lines;
}

// CR LF terminated lines of one file.
inline int LinesOf(const std::string& path)
{
    std::string text = ReadText(path);
    int lines = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++lines;
    return lines;
}

// Unix seconds of a local date and time.
inline unsigned long long LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    mu::STimeComponents time;
    time.m_iYear = year;
    time.m_iMonth = month;
    time.m_iDay = day;
    time.m_iHour = hour;
    time.m_iMinute = minute;
    time.m_iSecond = second;
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, time);
    return seconds;
}

} // namespace historytest
