#include "Storage/SoftwareUpdatesMap.h"

#include <sys/stat.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <vector>

#include "Data/GZFile.h"
#include "Data/TAR.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileInterfaces.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextSearch.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// The record inside a ".ldr" package: token (little-endian 0xA5382F01), version
// (big-endian), application type and platform (little-endian).
const unsigned char LOADER_TOKEN[4] = {0x01, 0x2F, 0x38, 0xA5};
const int LOADER_RECORD_SIZE = 16;
const int LOADER_BUFFER_SIZE = 1024;
// Kept from one window to the next, so that a record across the boundary is found.
const int LOADER_OVERLAP = LOADER_RECORD_SIZE - 1;
// Values above these are out of the tables and read as 0.
const unsigned int LAST_KEPT_APPLICATION_TYPE = 13;
const unsigned int LAST_KEPT_PLATFORM = 24;

const char VERSION_FILE_NAME[] = "partitions.txt";

typedef std::map<SSoftwareUpdatesMapKey, SSoftwareUpdatesMapData> CSoftwareUpdatesEntries;

// A package file as found in the folder: a regular file (no link, folder, pipe or device).
bool IsPackageFile(const std::wstring& path)
{
    struct stat info;
    return lstat(mu::WideStringToNarrow(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The archive reader given to the tar search: it refuses to go past a number of bytes and of
// repositionings (one per member header), so that no archive keeps it reading.
class CBoundedArchiveReader : public IFileReader
{
public:
    explicit CBoundedArchiveReader(IFileReader& reader) : m_rReader(reader) {}

    int Read(void* buffer, int size) override
    {
        unsigned long long position = m_rReader.GetPosition();
        if (size < 0 || position >= CSoftwareUpdatesMap::MAX_ARCHIVE_BYTES)
            return -1;
        unsigned long long left = CSoftwareUpdatesMap::MAX_ARCHIVE_BYTES - position;
        if (static_cast<unsigned long long>(size) > left)
            size = static_cast<int>(left);
        return m_rReader.Read(buffer, size);
    }
    bool SetPosition(unsigned long long position) override
    {
        if (position > CSoftwareUpdatesMap::MAX_ARCHIVE_BYTES || ++m_iRepositionings > MAX_REPOSITIONINGS)
            return false;
        return m_rReader.SetPosition(position);
    }
    unsigned long long GetPosition() override { return m_rReader.GetPosition(); }

private:
    // The search repositions once at its start, once per member passed and once at a match.
    static const int MAX_REPOSITIONINGS = CSoftwareUpdatesMap::MAX_ARCHIVE_HEADERS + 2;

    IFileReader& m_rReader;
    int m_iRepositionings = 0;
};

unsigned int LittleEndian32(const unsigned char* bytes)
{
    return static_cast<unsigned int>(bytes[0]) | (static_cast<unsigned int>(bytes[1]) << 8) |
           (static_cast<unsigned int>(bytes[2]) << 16) | (static_cast<unsigned int>(bytes[3]) << 24);
}

unsigned int BigEndian32(const unsigned char* bytes)
{
    return (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
           (static_cast<unsigned int>(bytes[2]) << 8) | static_cast<unsigned int>(bytes[3]);
}

// The first record of the file, searched through a 1,024-byte window that keeps the last 15
// bytes of the previous one; a tail of 15 bytes or less is not read.
bool ReadLoaderRecord(const std::wstring& path, SSoftwareUpdatesMapKey& key, int& version, unsigned long long& size)
{
    CFileAccess file;
    if (!file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    size = file.GetSize();
    if (size < static_cast<unsigned long long>(LOADER_RECORD_SIZE))
        return false;
    unsigned char buffer[LOADER_BUFFER_SIZE];
    int wanted = size < static_cast<unsigned long long>(LOADER_BUFFER_SIZE) ? static_cast<int>(size)
                                                                               : LOADER_BUFFER_SIZE;
    int held = 0;
    unsigned long long unread = size;
    for (;;)
    {
        if (file.Read(buffer + held, wanted) != wanted)
            return false;
        held += wanted;
        unread -= static_cast<unsigned long long>(wanted);
        // A token counts only where the whole record lies in the bytes held.
        int at = mu::FindTokenInBuffer(buffer, held - (LOADER_RECORD_SIZE - 4), LOADER_TOKEN, 4);
        if (at >= 0)
        {
            const unsigned char* record = buffer + at;
            version = static_cast<int>(BigEndian32(record + 4));
            unsigned int application = LittleEndian32(record + 8);
            unsigned int platform = LittleEndian32(record + 12);
            key.m_ezelaptApplicationType =
                static_cast<EZELApplicationType>(application > LAST_KEPT_APPLICATION_TYPE ? 0u : application);
            key.m_ehwswptPlatform = static_cast<EHWSWPlatformType>(platform > LAST_KEPT_PLATFORM ? 0u : platform);
            return true;
        }
        if (unread <= static_cast<unsigned long long>(LOADER_OVERLAP))
            return false;
        memmove(buffer, buffer + held - LOADER_OVERLAP, LOADER_OVERLAP);
        held = LOADER_OVERLAP;
        const int room = LOADER_BUFFER_SIZE - LOADER_OVERLAP;
        wanted = unread < static_cast<unsigned long long>(room) ? static_cast<int>(unread) : room;
    }
}

// A name of the table, with '_' standing for a space.
template <typename TRow, size_t N>
bool FindNamedValue(const TRow (&table)[N], const std::string& text, int& value)
{
    std::wstring name;
    for (char c : text)
        name += c == '_' ? L' ' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    for (const TRow& row : table)
    {
        if (row.m_szName && name == row.m_szName)
        {
            value = static_cast<int>(row.m_eValue);
            return true;
        }
    }
    return false;
}

// "version application platform " at the start of the version file.
bool ParseVersionText(const char* text, int length, SSoftwareUpdatesMapKey& key, int& version)
{
    std::string fields[3];
    int start = 0;
    for (std::string& field : fields)
    {
        const void* space = memchr(text + start, ' ', static_cast<size_t>(length - start));
        if (!space)
            return false;
        int end = static_cast<int>(static_cast<const char*>(space) - text);
        if (end == start)
            return false;
        field.assign(text + start, static_cast<size_t>(end - start));
        start = end + 1;
    }
    version = mu::VersionFromString(fields[0].data(), static_cast<int>(fields[0].size()), '.');
    // Not four numbers: a malformed package.
    if (version == -1)
        return false;
    int application = 0;
    int platform = 0;
    if (!FindNamedValue(g_VUZApplicationTypesEnumeration, fields[1], application) ||
        !FindNamedValue(g_HWSWPlatformTypesEnumeration, fields[2], platform))
        return false;
    key.m_ezelaptApplicationType = static_cast<EZELApplicationType>(application);
    key.m_ehwswptPlatform = static_cast<EHWSWPlatformType>(platform);
    return true;
}

// The version file of a gzip-compressed tar archive, found among a bounded number of members.
bool ReadArchiveRecord(const std::wstring& path, SSoftwareUpdatesMapKey& key, int& version)
{
    CGZFile archive;
    if (!archive.Open(path.c_str(), CGZFile::FM_READ_EXISTING, false))
        return false;
    CBoundedArchiveReader bounded(archive);
    CTAR tar;
    tar.m_ptlLogger = nullptr;
    tar.OpenForReading(&bounded);
    unsigned long long memberSize = 0;
    if (!tar.SeekToFile(VERSION_FILE_NAME, memberSize))
        return false;
    char text[CSoftwareUpdatesMap::MAX_VERSION_TEXT];
    int wanted = memberSize < sizeof(text) ? static_cast<int>(memberSize) : static_cast<int>(sizeof(text));
    int held = 0;
    while (held < wanted)
    {
        int count = tar.Read(text + held, wanted - held);
        if (count <= 0)
            break;
        held += count;
    }
    tar.Close();
    archive.Close();
    return ParseVersionText(text, held, key, version);
}

} // namespace

class CSoftwareUpdatesMap::CInternalSoftwareUpdatesMap
{
public:
    CSoftwareUpdatesEntries m_mapEntries;
    CSoftwareUpdatesConfiguration m_sucConfiguration;
};

namespace
{

// A new key goes in; a known key takes the package only with a higher version (signed), so
// that on equal versions the package met first stays.
void AddPackage(CSoftwareUpdatesEntries& entries, const SSoftwareUpdatesMapKey& key, int version,
                const std::wstring& name, unsigned long long size)
{
    SSoftwareUpdatesMapData data;
    data.m_iVersion = version;
    data.m_wsFileName = name;
    data.m_iSize = static_cast<int>(static_cast<unsigned int>(size & 0xFFFFFFFFull));
    auto found = entries.find(key);
    if (found == entries.end())
        entries.emplace(key, data);
    else if (found->second.m_iVersion < version)
        found->second = data;
}

void ScanPackages(const std::wstring& root, CSoftwareUpdatesEntries& entries)
{
    std::vector<std::wstring> names;
    mu::FindFiles(root.c_str(), L".ldr", names);
    for (const std::wstring& name : names)
    {
        std::wstring path = root + name;
        SSoftwareUpdatesMapKey key;
        int version = 0;
        unsigned long long size = 0;
        if (IsPackageFile(path) && ReadLoaderRecord(path, key, version, size) && version > 0)
            AddPackage(entries, key, version, name, size);
    }
    names.clear();
    mu::FindFiles(root.c_str(), L".tgz", names);
    for (const std::wstring& name : names)
    {
        std::wstring path = root + name;
        SSoftwareUpdatesMapKey key;
        int version = 0;
        if (IsPackageFile(path) && ReadArchiveRecord(path, key, version))
            AddPackage(entries, key, version, name, mu::GetFileSizeByPath(path.c_str()));
    }
}

} // namespace

CSoftwareUpdatesMap::CSoftwareUpdatesMap() : m_upMap(new CInternalSoftwareUpdatesMap())
{
    m_upMap->m_sucConfiguration.SetGuard(&m_meExclusion);
}

CSoftwareUpdatesMap::~CSoftwareUpdatesMap()
{
}

CSoftwareUpdatesConfiguration* CSoftwareUpdatesMap::GetConfigPtr()
{
    return &m_upMap->m_sucConfiguration;
}

bool CSoftwareUpdatesMap::IsPackage(const std::wstring& path, const std::wstring& name)
{
    auto endsWith = [&name](const wchar_t* extension) {
        size_t length = std::wcslen(extension);
        return name.size() > length && name.compare(name.size() - length, length, extension) == 0;
    };
    SSoftwareUpdatesMapKey key;
    int version = 0;
    unsigned long long size = 0;
    if (endsWith(L".ldr"))
        return IsPackageFile(path) && ReadLoaderRecord(path, key, version, size) && version > 0;
    if (endsWith(L".tgz"))
        return IsPackageFile(path) && ReadArchiveRecord(path, key, version);
    return false;
}

bool CSoftwareUpdatesMap::Rebuild()
{
    CFunctionSwitch fs("SUM::Rebuild");
    // One rebuild at a time; the readers wait only while the new catalogue replaces the old.
    CMutexProtection rebuilding(m_meRebuild, WAIT_FOREVER);
    std::wstring root;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        root = m_upMap->m_sucConfiguration.m_wsRootDirectory;
    }
    CSoftwareUpdatesEntries entries;
    if (!root.empty())
    {
        mu::AddFolderSeparator(root);
        ScanPackages(root, entries);
    }
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_upMap->m_mapEntries.swap(entries);
    return !root.empty();
}

int CSoftwareUpdatesMap::GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* entries, int length)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!entries)
        return static_cast<int>(m_upMap->m_mapEntries.size());
    int count = 0;
    for (const auto& item : m_upMap->m_mapEntries)
    {
        if (count >= length)
            break;
        SSoftwareUpdateFileEntry& entry = entries[count++];
        entry.m_ezelaptApplicationType = item.first.m_ezelaptApplicationType;
        entry.m_ehwswptPlatform = item.first.m_ehwswptPlatform;
        entry.m_iVersion = item.second.m_iVersion;
        entry.m_wsFileName = item.second.m_wsFileName;
        entry.m_iSize = item.second.m_iSize;
    }
    return count;
}

bool CSoftwareUpdatesMap::FindUpdate(EZELApplicationType application, EHWSWPlatformType platform, int version,
                                     std::wstring& directory, std::wstring& file, int& size)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_upMap->m_sucConfiguration.m_bEnableSoftwareUpdates)
        return false;
    SSoftwareUpdatesMapKey key;
    key.m_ezelaptApplicationType = application;
    key.m_ehwswptPlatform = platform;
    auto found = m_upMap->m_mapEntries.find(key);
    if (found == m_upMap->m_mapEntries.end() || version >= found->second.m_iVersion)
        return false;
    directory.clear();
    file = found->second.m_wsFileName;
    size = found->second.m_iSize;
    return true;
}
