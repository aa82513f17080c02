// Reads arbitrary bytes as the server parameters file (or, when the first input byte has bit
// 0 set, as its backup, the file itself not parsing), into the administration settings, the
// guest devices, the access permission tables, the recorder configuration, the software
// updates settings and the logging parameters. A file that loads is written again; that text,
// read into new objects and written once more, gives the same text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Data/LoggingParameters.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"
#include "Storage/SoftwareUpdatesConfiguration.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

// The settings objects a storage reads into.
struct SSettings
{
    SSettings()
    {
        m_storage.SetAccessPermissionTables(&m_tables);
        m_storage.SetRecorderConfiguration(&m_recorder);
        m_storage.SetSoftwareUpdatesConfiguration(&m_updates);
        m_storage.SetLoggingParameters(&m_logging);
    }
    std::string Saved()
    {
        CEasyXML document;
        m_storage.Save(document);
        std::string text;
        document.GetXML(text);
        return text;
    }
    CAccessPermissionTables m_tables;
    CMediaRecorderConfiguration m_recorder;
    CSoftwareUpdatesConfiguration m_updates;
    SLoggingParameters m_logging;
    CServerParamsStorage m_storage;
};

void WriteFile(const std::string& path, const void* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
}

// A folder of its own for the file and its backup, removed at exit.
struct SScratch
{
    SScratch()
    {
        char pattern[] = "/tmp/vuz_fuzz_params_XXXXXX";
        if (mkdtemp(pattern))
            m_sFolder = pattern;
    }
    ~SScratch()
    {
        std::error_code error;
        if (!m_sFolder.empty())
            std::filesystem::remove_all(m_sFolder, error);
    }
    std::string m_sFolder;
};

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SScratch scratch;
    const std::string& folder = scratch.m_sFolder;
    if (size < 1 || size > (1 << 20) || folder.empty())
        return 0;
    const std::string file = folder + "/ServerParameters.xml";
    const std::string backup = folder + "/ServerParameters.bak";
    if ((data[0] & 1) != 0)
    {
        WriteFile(file, "<vuz:ServerParameters", 21);
        WriteFile(backup, data + 1, size - 1);
    }
    else
    {
        WriteFile(file, data + 1, size - 1);
        std::remove(backup.c_str());
    }

    std::string first;
    {
        SSettings settings;
        settings.m_storage.SetFilePaths(Wide(file), Wide(backup));
        if (!settings.m_storage.Load())
            return 0;
        settings.m_storage.GetServerAdminSettings();
        first = settings.Saved();
    }
    SSettings again;
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(first.data(), static_cast<int>(first.size()));
    Check(root.IsValid() && again.m_storage.Load(root));
    Check(again.Saved() == first);
    return 0;
}
