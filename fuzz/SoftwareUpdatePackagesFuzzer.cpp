// Feeds update packages, as an administrator's upload or a copied file puts them in the
// software updates folder, to the catalogue that reads names and versions out of them. The
// first byte picks the package: 0 mod 3 a ".ldr" file (the rest as it is), 1 a ".tgz" file
// whose tar bytes are the rest (compressed here), 2 a ".tgz" file that is the rest as it is.
// Every input meets an empty folder of its own. Checks: a ".ldr" package is in the catalogue
// exactly when its first whole loader record, in the bytes read (a tail of 15 bytes or less
// behind a 1,024-byte window is not read), carries a version above 0, with that record's
// version, application type and platform (out of the tables: 0); an entry names the file with
// its size; an update is offered to older versions of the pair only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Storage/SoftwareUpdatesMap.h"

using fuzzsupport::Check;

namespace
{

// A scratch folder for the run; emptied before each input.
struct SFolder
{
    SFolder()
    {
        char pattern[] = "/tmp/vuz-fuzz-updates-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        m_sPath = pattern;
    }
    void Empty()
    {
        DIR* dir = opendir(m_sPath.c_str());
        Check(dir != nullptr);
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                unlink((m_sPath + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    std::string m_sPath;
};

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

unsigned int Little32(const std::string& bytes, size_t at)
{
    return static_cast<unsigned int>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

unsigned int Big32(const std::string& bytes, size_t at)
{
    return static_cast<unsigned int>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 3]));
}

// How many bytes of the file the loader search reads: a first window of up to 1,024 bytes,
// then windows of 1,009 new bytes while more than 15 are left.
size_t LoaderBytesRead(size_t size)
{
    size_t read = size < 1024 ? size : 1024;
    while (size - read > 15)
        read += size - read < 1009 ? size - read : 1009;
    return read;
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return whole;
}

bool WriteGzipFile(const std::string& path, const std::string& bytes)
{
    gzFile file = gzopen(path.c_str(), "wb1");
    if (!file)
        return false;
    bool whole = bytes.empty() || gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                      static_cast<int>(bytes.size());
    return gzclose(file) == Z_OK && whole;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFolder folder;
    folder.Empty();
    fuzzsupport::CInput input(data, size);
    const int kind = input.Byte() % 3;
    const std::string bytes = input.Bytes(size);
    const std::string name = kind == 0 ? "package.ldr" : "package.tgz";
    const std::string path = folder.m_sPath + "/" + name;
    Check(kind == 1 ? WriteGzipFile(path, bytes) : WriteFile(path, bytes));
    struct stat info;
    Check(stat(path.c_str(), &info) == 0);

    CSoftwareUpdatesMap map;
    map.GetConfigPtr()->SetRootDirectory(Wide(folder.m_sPath));
    map.GetConfigPtr()->EnableUpdates(true);
    Check(map.Rebuild());
    const int count = map.GetSoftwareUpdateFileEntries(nullptr, 0);
    Check(count == 0 || count == 1);
    SSoftwareUpdateFileEntry entry;
    if (count == 1)
    {
        Check(map.GetSoftwareUpdateFileEntries(&entry, 1) == 1);
        Check(entry.m_wsFileName == Wide(name));
        Check(static_cast<unsigned int>(entry.m_iSize) == static_cast<unsigned int>(info.st_size & 0xFFFFFFFF));
        std::wstring directory, file;
        int offered = 0;
        Check(!map.FindUpdate(entry.m_ezelaptApplicationType, entry.m_ehwswptPlatform, entry.m_iVersion, directory,
                              file, offered));
        if (entry.m_iVersion > 0)
        {
            Check(map.FindUpdate(entry.m_ezelaptApplicationType, entry.m_ehwswptPlatform, entry.m_iVersion - 1,
                                 directory, file, offered));
            Check(file == entry.m_wsFileName && offered == entry.m_iSize);
        }
    }
    if (kind == 0)
    {
        // The first loader record whose 16 bytes lie in what is read.
        static const char TOKEN[] = "\x01\x2F\x38\xA5";
        const size_t read = LoaderBytesRead(bytes.size());
        size_t at = bytes.find(std::string(TOKEN, 4));
        const bool found = at != std::string::npos && at + 16 <= read;
        const int version = found ? static_cast<int>(Big32(bytes, at + 4)) : 0;
        Check(count == (found && version > 0 ? 1 : 0));
        if (count == 1)
        {
            const unsigned int application = Little32(bytes, at + 8);
            const unsigned int platform = Little32(bytes, at + 12);
            Check(entry.m_iVersion == version);
            Check(static_cast<unsigned int>(entry.m_ezelaptApplicationType) == (application > 13 ? 0u : application));
            Check(static_cast<unsigned int>(entry.m_ehwswptPlatform) == (platform > 24 ? 0u : platform));
        }
    }
    return 0;
}
