// Feeds arbitrary bytes to the hub from a monitor connection, as the commands on the server's
// recordings arrive: listing a folder, deleting a folder, deleting and renaming a recording and
// the section request, each with its folder, names, machine role and storage source from the
// peer. The recordings root is a scratch folder, built again for every input, that holds
// recordings, logs, a device's folder and a link to a folder beside the root. The first input
// byte picks the monitor's user (an administrator, an operator or nobody identified) and the
// read sizes; the rest is what the peer sends. Nothing beside the root may change, the root
// itself stays, and a context that ended has closed its connection.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

#include "FuzzHubFixture.h"

namespace
{
using fuzzsupport::Check;
namespace fs = std::filesystem;

const int DEVICE = 9;
const int OTHER_DEVICE = 5;

std::string Description(int device)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vuz:MediaFileDescription "
           "xmlns:vuz=\"http://www.zededer.com/vuz\" vuz:LocalDevice=\"False\"><vuz:MediaFileExtension>.mp4"
           "</vuz:MediaFileExtension><vuz:DeviceID>" +
           std::to_string(device) +
           "</vuz:DeviceID><vuz:StartingTime>2026/12/15 10:00:00</vuz:StartingTime>"
           "<vuz:VideoChannel vuz:Index=\"0\"/><vuz:MediaFileType>Video File</vuz:MediaFileType>"
           "</vuz:MediaFileDescription>";
}

void Write(const fs::path& path, const std::string& text)
{
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream(path, std::ios::binary) << text;
}

void WriteSet(const fs::path& folder, const std::string& base, int device)
{
    Write(folder / (base + ".mfd"), Description(device));
    Write(folder / (base + ".mp4"), "media");
    Write(folder / (base + ".mif"), "index");
}

// Every path under a folder with its size (links not followed).
std::set<std::pair<std::string, uintmax_t>> Tree(const fs::path& folder)
{
    std::set<std::pair<std::string, uintmax_t>> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
    {
        std::error_code sizeError;
        uintmax_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
        paths.insert({fs::relative(it->path(), folder).string(), size});
    }
    return paths;
}

std::string Text(IXMLAble& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

struct SFixture : fuzzsupport::SHubFixture
{
    SFixture() : m_device(m_pHub, &m_logger)
    {
        char pattern[] = "/tmp/vuz_fuzz_storage_XXXXXX";
        m_Top = mkdtemp(pattern);
        m_Root = m_Top / "root";
        m_Outside = m_Top / "outside";
        WriteSet(m_Outside, "secret", DEVICE);
        Write(m_Outside / "EventsLog_2026_12_15_0009.txt", "event");
        m_OutsideTree = Tree(m_Outside);
        BuildRoot();
        std::string root = m_Root.string();
        CMediaRecorderConfiguration* configuration = m_pHub->GetLocalRecorderConfigPtr();
        configuration->SetRootDir(std::wstring(root.begin(), root.end()));
        configuration->m_bRecordEvents = false;
        configuration->m_bRecordLocations = false;
        m_pHub->GetMediaRecordersCollection()->HandleConfigurationChange();

        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"admin", L"pw", true);
        tables->SetUserEntry(1, L"operator", L"pw", true);
        tables->SetNumDefaultUserAccessPermissionEntries(2);
        tables->SetDefaultUserAccessPermissionEntry(0, L"admin", EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetDefaultUserAccessPermissionEntry(1, L"operator", EDAL_LEVEL_ACTIVE);
        tables->SetNumUserDeviceAccessPermissionEntries(2);
        tables->SetUserDeviceAccessPermissionEntry(0, L"admin", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetUserDeviceAccessPermissionEntry(1, L"operator", OTHER_DEVICE, EDAL_LEVEL_SEARCHABLE);

        CCaptureDeviceConfiguration configurationRecord;
        configurationRecord.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        m_device.Feed(Text(configurationRecord) + Text(status));
        m_device.Connection()->TakeSent();
    }
    ~SFixture()
    {
        std::error_code error;
        fs::remove_all(m_Top, error);
    }

    void BuildRoot()
    {
        std::error_code error;
        fs::remove_all(m_Root, error);
        fs::create_directories(m_Root, error);
        WriteSet(m_Root / "day", "12_00_00_0009_1", DEVICE);
        WriteSet(m_Root / "day", "12_30_00_0005_1", OTHER_DEVICE);
        Write(m_Root / "day" / "EventsLog_2026_12_15_0009.txt", "event");
        Write(m_Root / "day" / "a" / "b" / "keep.txt", "keep");
        WriteSet(m_Root / "Device 9" / "2026", "clip", DEVICE);
        fs::create_symlink(m_Outside, m_Root / "out", error);
        fs::create_symlink(m_Outside / "secret.mfd", m_Root / "day" / "linked.mfd", error);
    }

    contexttest::CContextHarness m_device;
    fs::path m_Top;
    fs::path m_Root;
    fs::path m_Outside;
    std::set<std::pair<std::string, uintmax_t>> m_OutsideTree;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1 || size > (1 << 16))
        return 0;
    fixture.BuildRoot();
    const uint8_t control = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        contexttest::CContextHarness monitor(fixture.m_pHub, &fixture.m_logger);
        // The first message settles the connection's format.
        bool alive = monitor.Feed(contexttest::Message(""));
        static const wchar_t* const USERS[] = {L"admin", L"operator", nullptr};
        if (const wchar_t* user = USERS[(control & 0x03) % 3])
        {
            CMonitorIdentification identification;
            identification.m_wsUserName = user;
            identification.m_wsPassword = L"pw";
            fixture.m_pHub->HandleMonitorIdentification(*monitor.Context(), identification, false);
        }
        size_t step = 1 + (control >> 2);
        size_t at = 0;
        for (int read = 0; at < stream.size() && alive; ++read)
        {
            size_t length = 1 + (step * static_cast<size_t>(read + 1)) % 509;
            alive = monitor.Feed(stream.substr(at, length));
            at += length;
        }
        if (alive)
        {
            monitor.Connection()->Disconnect();
            monitor->Conversation();
        }
        if (!monitor->IsActive())
            Check(monitor.Connection()->Disconnects() >= 1);
    }
    Check(fs::is_directory(fixture.m_Root));
    Check(Tree(fixture.m_Outside) == fixture.m_OutsideTree);
    return 0;
}
