/*
 * Gives a test its own folder under /tmp, with helpers to fill and read it by relative name in
 * narrow or wide form, and deletes the whole tree when the object goes out of scope.
 */
#pragma once

// Test helpers for the file code: a scratch folder made for one test and removed with
// everything in it.

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace filetest
{
    inline std::wstring Widen(const std::string& text)
    {
        return std::wstring(text.begin(), text.end()); // ASCII test paths only
    }

    class CScratchFolder
    {
    public:
        CScratchFolder()
        {
            // mkdtemp writes the unique name over the six X characters, so this must be a writable
            // array. On failure m_sPath stays empty, which IsValid reports.
            char pattern[] = "/tmp/vuz_files_XXXXXX";
            if (mkdtemp(pattern) != nullptr)
                m_sPath = pattern;
        }

        ~CScratchFolder()
        {
            // FTW_DEPTH visits the contents before their folder, which remove needs empty.
            // FTW_PHYS keeps the walk from following links, so a link is removed and not its
            // target.
            if (!m_sPath.empty())
                nftw(m_sPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }

        bool IsValid() const { return !m_sPath.empty(); }
        const std::string& Path() const { return m_sPath; }
        std::string Path(const std::string& name) const { return m_sPath + "/" + name; }
        std::wstring WPath() const { return Widen(m_sPath); }
        std::wstring WPath(const std::string& name) const { return Widen(Path(name)); }

        bool WriteFile(const std::string& name, const std::string& bytes) const
        {
            FILE* file = fopen(Path(name).c_str(), "wb");
            if (file == nullptr)
                return false;
            // The result is kept so that the file is closed even after a short write; fclose can
            // still fail while flushing buffered bytes.
            bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
            return fclose(file) == 0 && ok;
        }

        std::string ReadFile(const std::string& name) const
        {
            std::string bytes;
            FILE* file = fopen(Path(name).c_str(), "rb");
            if (file == nullptr)
                return bytes;
            char buffer[4096];
            size_t count;
            while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0)
                bytes.append(buffer, count);
            fclose(file);
            return bytes;
        }

        bool MakeFolder(const std::string& name) const { return mkdir(Path(name).c_str(), 0777) == 0; }

    private:
        static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
        {
            remove(path);
            return 0;
        }

        std::string m_sPath;
    };
}
