#pragma once

// Test helpers for the digests: the host's md5sum and sha1sum as the reference, and
// reproducible pseudo-random test data.

#include <stdio.h>

#include <cctype>
#include <string>

namespace digesttest
{
    // The lower-case hex digest that `tool` (md5sum, sha1sum) prints for the file; empty
    // when the tool cannot be run.
    inline std::string RunDigestTool(const char* tool, const std::string& path)
    {
        std::string command = std::string(tool) + " '" + path + "' 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return std::string();
        std::string output;
        char buffer[256];
        size_t count;
        while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, count);
        if (pclose(pipe) != 0)
            return std::string();
        size_t end = 0;
        while (end < output.size() && std::isxdigit(static_cast<unsigned char>(output[end])))
            end++;
        return output.substr(0, end);
    }

    // Bytes from a fixed linear congruential sequence.
    inline std::string PseudoRandomBytes(size_t size, unsigned int seed)
    {
        std::string bytes(size, '\0');
        unsigned int state = seed;
        for (size_t i = 0; i < size; i++)
        {
            state = state * 1103515245u + 12345u;
            bytes[i] = static_cast<char>(state >> 23);
        }
        return bytes;
    }

    inline std::string ToLower(std::string text)
    {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
}
