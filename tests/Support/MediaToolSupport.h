#pragma once

// Helpers for tests that check media made by ffmpeg: a scratch folder for the files, the codec
// configuration ffprobe reports, and the NAL units of an H.264 Annex B stream.

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../Data/ExternalTools.h"

namespace mediatest
{
typedef std::vector<unsigned char> TBytes;

// A folder under /tmp, removed with what it holds.
class CTempDir
{
public:
    CTempDir()
    {
        char pattern[] = "/tmp/vuz_media_XXXXXX";
        if (mkdtemp(pattern))
            m_sPath = pattern;
    }
    ~CTempDir()
    {
        if (!m_sPath.empty())
            tooltest::Run("rm -rf " + tooltest::Quote(m_sPath));
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    std::string File(const std::string& name) const { return m_sPath + "/" + name; }
    std::wstring WFile(const std::string& name) const
    {
        std::string path = File(name);
        return std::wstring(path.begin(), path.end());
    }
    std::string m_sPath;
};

inline TBytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "extradata" hex dump of ffprobe -show_data for the file's first stream.
inline TBytes ProbeExtradata(const std::string& path)
{
    std::string output;
    if (tooltest::Run("ffprobe -v error -show_streams -show_data " + tooltest::Quote(path), &output) != 0)
        return TBytes();
    std::istringstream lines(output);
    std::string line;
    bool inside = false;
    TBytes bytes;
    while (std::getline(lines, line))
    {
        if (line == "extradata=")
        {
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        size_t colon = line.find(": ");
        if (line.empty() || colon == std::string::npos)
            break;
        std::string hex = line.substr(colon + 2, line.find("  ", colon + 2) - colon - 2);
        std::string digits;
        for (char c : hex)
            if (c != ' ')
                digits += c;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        if (!bytes.empty() && bytes.size() % 16 != 0)
            break;
    }
    return bytes;
}

// The NAL units of an Annex B stream (3- or 4-byte start codes), without their start codes.
inline std::vector<TBytes> SplitNalUnits(const TBytes& stream)
{
    std::vector<TBytes> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
    {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
        {
            if (start != std::string::npos)
            {
                size_t end = i;
                while (end > start && stream[end - 1] == 0)
                    --end;
                units.emplace_back(stream.begin() + static_cast<long>(start), stream.begin() + static_cast<long>(end));
            }
            start = i + 3;
            i += 2;
        }
    }
    if (start != std::string::npos && start < stream.size())
        units.emplace_back(stream.begin() + static_cast<long>(start), stream.end());
    return units;
}

// The NAL units of an Annex B stream with a 4-byte start code each, grouped by access unit:
// parameter sets and SEI go with the slice after them.
inline std::vector<std::vector<TBytes>> GroupAccessUnits(const TBytes& stream)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
        {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::vector<TBytes>> units;
    std::vector<TBytes> current;
    for (size_t n = 0; n < starts.size(); ++n)
    {
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        while (end > starts[n] && stream[end - 1] == 0)
            --end;
        TBytes unit = {0, 0, 0, 1};
        unit.insert(unit.end(), stream.begin() + static_cast<long>(starts[n]), stream.begin() + static_cast<long>(end));
        current.push_back(unit);
        int type = unit[4] & 0x1F;
        if (type == 1 || type == 5)
        {
            units.push_back(current);
            current.clear();
        }
    }
    return units;
}
} // namespace mediatest
