#pragma once

// Test helpers for the digests: the host's md5sum and sha1sum as the reference, and
// reproducible pseudo-random test data.

#include <cctype>
#include <string>

#include "Data/ExternalTools.h"

namespace digesttest
{
    // The lower-case hex digest that `tool` (md5sum, sha1sum) prints for the file; empty
    // when the tool cannot be run.
    inline std::string RunDigestTool(const char* tool, const std::string& path)
    {
        std::string output;
        if (tooltest::Run(std::string(tool) + " " + tooltest::Quote(path), &output) != 0)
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
