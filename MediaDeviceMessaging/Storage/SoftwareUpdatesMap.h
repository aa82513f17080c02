#pragma once

// The catalogue of software update packages: the ".ldr" files and ".tgz" archives of the
// software updates folder, the newest package kept for each (application type, platform).
// It answers whether a connecting application of a type, platform and version is offered
// one. Packages are only read: names and versions come from inside them.
//
// One lock keeps Rebuild apart from the readers (FindUpdate, GetSoftwareUpdateFileEntries):
// Rebuild reads the folder without it and holds it while the new catalogue replaces the old,
// so that a connection being set up never waits for a folder scan.
// The configuration is guarded by the same lock: its accessors take it, so that the
// administration may change the folder or the switch while connections read them.

#include <memory>
#include <string>

#include "Runtime/MutualExclusion.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Wire/MessagingEnumerations.h"

struct SSoftwareUpdatesMapKey
{
    EZELApplicationType m_ezelaptApplicationType = EZELAPPT_UNDEFINED;
    EHWSWPlatformType m_ehwswptPlatform = EHWSWPT_UNDEFINED;

    // By application type, then platform.
    bool operator<(const SSoftwareUpdatesMapKey& other) const
    {
        if (m_ezelaptApplicationType != other.m_ezelaptApplicationType)
            return static_cast<int>(m_ezelaptApplicationType) < static_cast<int>(other.m_ezelaptApplicationType);
        return static_cast<int>(m_ehwswptPlatform) < static_cast<int>(other.m_ehwswptPlatform);
    }
};

struct SSoftwareUpdatesMapData
{
    // Byte 3 is the major number, byte 0 the last ("%d.%d.%d.%d").
    int m_iVersion = 0;
    // The name inside the updates folder.
    std::wstring m_wsFileName;
    // The low 32 bits of the file size.
    int m_iSize = 0;
};

// One catalogue entry as handed out.
struct SSoftwareUpdateFileEntry
{
    EZELApplicationType m_ezelaptApplicationType = EZELAPPT_UNDEFINED;
    EHWSWPlatformType m_ehwswptPlatform = EHWSWPT_UNDEFINED;
    int m_iVersion = 0;
    std::wstring m_wsFileName;
    int m_iSize = 0;
};

class CSoftwareUpdatesMap
{
public:
    // Bounds of the search for the version file of one ".tgz" archive: the headers looked
    // at and the bytes of the archive (uncompressed) gone through.
    static const int MAX_ARCHIVE_HEADERS = 4096;
    static const unsigned long long MAX_ARCHIVE_BYTES = 1ull << 30;
    // The version file's bytes that are read.
    static const int MAX_VERSION_TEXT = 100;

    CSoftwareUpdatesMap();
    ~CSoftwareUpdatesMap();

    CSoftwareUpdatesMap(const CSoftwareUpdatesMap&) = delete;
    CSoftwareUpdatesMap& operator=(const CSoftwareUpdatesMap&) = delete;

    CSoftwareUpdatesConfiguration* GetConfigPtr();
    // Whether the file at path is a package the catalogue takes under the name given: a ".ldr"
    // file with its version record or a ".tgz" archive with its version file.
    static bool IsPackage(const std::wstring& path, const std::wstring& name);

    // Scans the configuration's folder anew: the ".ldr" packages, then the ".tgz" ones. False
    // (and an empty catalogue) without a folder; whether updates are enabled does not matter.
    bool Rebuild();
    // With a null array the number of entries; else copies up to length entries in key order
    // and returns how many.
    int GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* entries, int length);
    // True, with an empty directory, the package's name and size, when updates are enabled
    // and the catalogue holds a newer package (signed comparison) for the pair.
    bool FindUpdate(EZELApplicationType application, EHWSWPlatformType platform, int version,
                    std::wstring& directory, std::wstring& file, int& size);

private:
    class CInternalSoftwareUpdatesMap;

    // Held by the readers and while a rebuilt catalogue replaces the old one.
    CMutualExclusion m_meExclusion;
    // Held through a whole rebuild, so that rebuilds do not overlap.
    CMutualExclusion m_meRebuild;
    std::unique_ptr<CInternalSoftwareUpdatesMap> m_upMap;
};
