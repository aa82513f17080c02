// The old files remover and the storage verdict on a real, small volume: a tmpfs of 4 MiB
// mounted in a private mount namespace of a child process, filled to the remover's low mark,
// then to the last byte. Skipped where the namespace or the mount is not permitted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/Sticky.h"
#include "Recording/OldFilesRemover.h"
#include "Support/KeepingLogger.h"
#include "StorageTestSupport.h"

namespace
{

using storagetest::CScratchFolder;
using storagetest::Exists;
using storagetest::Wide;
using storagetest::WriteFile;

const int SKIP_EXIT = 77;
const unsigned long long VOLUME = 4ULL << 20;
const size_t CHUNK = 64 * 1024;

// Runs body in a child with its own mount namespace and a tmpfs of VOLUME bytes at mountPoint.
// The body returns its failures as text. False when the mount was not permitted.
bool RunOnPrivateVolume(const std::string& mountPoint, const std::function<std::string()>& body,
                        std::string& failures)
{
    int channel[2];
    if (pipe(channel) != 0)
    {
        failures = "pipe";
        return true;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
    {
        close(channel[0]);
        std::string options = "size=" + std::to_string(VOLUME);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(SKIP_EXIT);
        std::string text = body();
        ssize_t ignored = write(channel[1], text.data(), text.size());
        (void)ignored;
        close(channel[1]);
        _exit(text.empty() ? 0 : 1);
    }
    close(channel[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof(buffer))) > 0)
        failures.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == SKIP_EXIT)
        return false;
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && failures.empty()))
        failures += "child ended abnormally";
    return true;
}

unsigned long long FreeBytes(const std::string& path)
{
    struct statvfs sv;
    if (statvfs(path.c_str(), &sv) != 0)
        return 0;
    return static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
}

// Writes until the volume refuses; the bytes written.
size_t FillUp(const std::string& path)
{
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (file < 0)
        return 0;
    std::string block(4096, 'u');
    size_t total = 0;
    ssize_t written;
    while ((written = write(file, block.data(), block.size())) > 0)
        total += static_cast<size_t>(written);
    close(file);
    return total;
}

std::string RecordingName(int i)
{
    char name[64];
    snprintf(name, sizeof(name), "%02d_%02d_00_0001_1.mp4", i / 60, i % 60);
    return name;
}

#define CHECK(condition)                                                                                 \
    do                                                                                                   \
    {                                                                                                    \
        if (!(condition))                                                                                \
            failures += std::string("line ") + std::to_string(__LINE__) + ": " #condition "\n";       \
    } while (0)

// Reports a full disk to the hub as its owner will.
class CHubHost : public IOldFilesRemoverHost
{
public:
    explicit CHubHost(CMessagingProtocolManagement* hub) : m_pHub(hub) {}
    bool IsFileBeingWritten(const std::wstring&) override { return false; }
    void HandleStorageFull() override { m_pHub->SetStorageFunctionalState(ESFS_FULL); }

private:
    CMessagingProtocolManagement* m_pHub;
};

std::string RunVolumeScenario(const std::string& volume)
{
    std::string failures;
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_STATUS);
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    hub->InitializeResources();
    hub->SetLogger(&logger);
    const std::string root = volume + "/Recordings";
    CMediaRecorderConfiguration* configuration = hub->GetLocalRecorderConfigPtr();
    configuration->SetRootDir(Wide(root));
    configuration->m_llFileSizeSplitThreshold = 0;
    WriteFile(root + "/placeholder", 0);

    hub->AnalyzeStorageFunctionalState();
    CHECK(hub->GetStorageFunctionalState() == ESFS_LIMITED);
    CHECK(!Exists(root + "/TestFile.tmp"));

    // Recordings of two roots, interleaved by name, down to the low mark of 5 %.
    unsigned long long low = 0;
    unsigned long long high = 0;
    COldFilesRemover::ComputeThresholds(VOLUME, 0, low, high);
    int files = 0;
    while (FreeBytes(volume) > low && files < 200)
    {
        std::string folder = files % 2 ? root + "/Device 3/2012/05 May/31/" : root + "/2012/05 May/31/";
        WriteFile(folder + RecordingName(files), CHUNK);
        ++files;
    }
    CHECK(files > 20);
    COldFilesRemover remover;
    CHubHost host(hub);
    remover.SetConfiguration(configuration);
    remover.SetLogger(&logger);
    remover.SetHost(&host);
    CHECK(remover.RemoveOldFiles());
    int deleted = remover.m_iNumFilesDeleted;
    unsigned long long free = FreeBytes(volume);
    CHECK(deleted > 0);
    CHECK(free >= high);
    CHECK(free < high + CHUNK);
    for (int i = 0; i < files; ++i)
    {
        std::string folder = i % 2 ? root + "/Device 3/2012/05 May/31/" : root + "/2012/05 May/31/";
        CHECK(Exists(folder + RecordingName(i)) == (i >= deleted));
    }
    CHECK(!remover.IsStorageFull());

    // The rest of the volume goes to files the remover must not touch, to the last byte.
    remover.RemoveAllFiles(L"", EFTC_RECORDING);
    CHECK(Exists(root));
    WriteFile(root + "/2012/05 May/31/00_00_00_0001_1.mp4", CHUNK);
    WriteFile(root + "/2012/05 May/31/00_01_00_0001_1.mp4", CHUNK);
    CHECK(FillUp(root + "/2012/05 May/31/Front Door.mp4") > 0);
    CHECK(FreeBytes(volume) < VOLUME / 256);
    hub->AnalyzeStorageFunctionalState();
    CHECK(hub->GetStorageFunctionalState() == ESFS_FULL);
    CHECK(!Exists(root + "/TestFile.tmp"));

    // Both recordings go; what is left is not enough: full, and a newer recording stays.
    hub->SetStorageFunctionalState(ESFS_OK);
    CHECK(remover.RemoveOldFiles());
    CHECK(!Exists(root + "/2012/05 May/31/00_01_00_0001_1.mp4"));
    CHECK(remover.IsStorageFull());
    CHECK(hub->GetStorageFunctionalState() == ESFS_FULL);
    WriteFile(root + "/2012/05 May/31/00_02_00_0001_1.mp4", CHUNK);
    CHECK(!remover.RemoveOldFiles());
    CHECK(Exists(root + "/2012/05 May/31/00_02_00_0001_1.mp4"));
    CHECK(Exists(root + "/2012/05 May/31/Front Door.mp4"));

    // A volume that cannot be written: "Read Only"; the remover only logs its failures.
    unlink((root + "/2012/05 May/31/Front Door.mp4").c_str());
    CHECK(mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    hub->AnalyzeStorageFunctionalState();
    CHECK(hub->GetStorageFunctionalState() == ESFS_READ_ONLY);

    hub->ReleaseAllResources();
    hub->Release();
    return failures;
}

TEST(StorageVolume, RemoverAndVerdictOnASmallTmpfs)
{
    CScratchFolder scratch;
    const std::string volume = scratch / "volume";
    ASSERT_TRUE(std::filesystem::create_directories(volume));
    std::string failures;
    if (!RunOnPrivateVolume(volume, [&] { return RunVolumeScenario(volume); }, failures))
        GTEST_SKIP() << "no private mount namespace with tmpfs here";
    EXPECT_EQ("", failures);
}

} // namespace
