#pragma once

// Reading what the server recorded, as the end-to-end tests check it: a file that the
// server writes on a thread of its own, and the frames ffmpeg decodes from a recording.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/ExternalTools.h"

namespace servertest
{

// Waits until the file exists (a signature is written on the signer's own thread once its
// set is closed); false after the seconds.
inline bool FileAppears(const std::string& path, int seconds = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (access(path.c_str(), F_OK) != 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The MD5 of every frame of one kind of stream ("v" or "a") that ffmpeg decodes, in order.
inline std::vector<std::string> FrameHashes(const std::string& path, const char* kind)
{
    std::string output;
    tooltest::Run("ffmpeg -v error -nostdin -i " + tooltest::Quote(path) + " -map 0:" + kind + " -f framemd5 -",
                  &output);
    std::vector<std::string> hashes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        size_t comma = line.rfind(',');
        hashes.push_back(comma == std::string::npos ? "?" + line : line.substr(comma + 1));
    }
    return hashes;
}

// The identifier of the one recording in the last "Media Recording Status" message of a
// monitor's text after the mark; -1 while there is none, -2 once the list is empty again.
inline int LastRecording(const std::string& text, size_t from)
{
    size_t at = text.rfind("Media Recording Status");
    if (at == std::string::npos || at < from)
        return -1;
    size_t end = text.find("</vuz:Message>", at);
    std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t id = message.find("vuz:Identifier=\"");
    return id == std::string::npos ? -2 : std::atoi(message.c_str() + id + 16);
}

} // namespace servertest
