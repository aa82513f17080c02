/*
 * Ties the files of a test to the life of one object. CScratchFolder makes a uniquely named
 * folder, tests build paths below it with operator/, and the free functions write, look up and
 * measure files there. The functions share no state; Wide serves the interfaces that take wide
 * paths.
 */
#pragma once

// A scratch folder per test and small file helpers for the storage tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Runtime/CharacterEncodings.h"

namespace storagetest
{

class CScratchFolder
{
public:
    CScratchFolder()
    {
        char pattern[] = "/tmp/vuz_storage_XXXXXX";
        // mkdtemp fills in the X characters in place. On failure the path stays empty and the
        // destructor removes nothing.
        if (mkdtemp(pattern))
            m_path = pattern;
    }
    ~CScratchFolder()
    {
        std::error_code error;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, error);
    }
    // A copy's destructor would delete the folder under the other owner.
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

inline std::wstring Wide(const std::string& text)
{
    // Widens char by char without decoding, so it suits ASCII paths.
    return std::wstring(text.begin(), text.end());
}

// Writes a file of size bytes, making its folders.
inline void WriteFile(const std::string& path, size_t size = 1)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

inline bool Exists(const std::string& path)
{
    std::error_code error;
    // The link itself is examined, so a dangling link exists too.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Bytes of the regular files under a folder.
inline unsigned long long TreeBytes(const std::string& folder)
{
    unsigned long long bytes = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error))
            bytes += it->file_size(error);
    return bytes;
}

} // namespace storagetest
