// Recordings fetched by the media download agent from a device written in the test over a
// real TCP connection: the whole set arrives under its final names in the downloads tree,
// missing companions are skipped, present files are not fetched (a present set is complete
// at once), a split downloads tree files the set into the device's folder, a failed media
// transfer leaves its ".partial" file for the next attempt to rewrite, the recording's times
// go onto the files only when both parse, and names from the peer that leave the root, links
// and bad descriptions end the set without touching anything outside.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/DeviceTransferTestSupport.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/LockScope.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/FileDownloadAgent.h"
#include "Storage/MediaDownloadAgent.h"
#include "Support/WaitUntil.h"

namespace
{

using namespace downloadtest;
using storagetest::Exists;
using testsupport::WaitUntil;

const int DEVICE = 17;
const char BASE[] = "14_03_22_0017_1";
const char START[] = "2024/05/07 14:03:22";
const char END[] = "2024/05/07 15:03:22";

// The agent's owner: the ends and the progress it is told.
class COwner : public IFileDownloadProgressInterface
{
public:
    void HandleTransferEnd(EFileTransferEndReason reason) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vEnds.push_back(reason);
    }
    void HandleTransportProgress(const wchar_t*, unsigned long long, unsigned long long, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_iProgress;
    }
    std::vector<EFileTransferEndReason> Ends()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vEnds;
    }
    bool Ended() { return !Ends().empty(); }
    int Progress()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iProgress;
    }

private:
    std::mutex m_mutex;
    std::vector<EFileTransferEndReason> m_vEnds;
    int m_iProgress = 0;
};

std::string Description(const std::string& extension, int device)
{
    return "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\" vuz:LocalDevice=\"True\">"
           "<vuz:MediaFileExtension>" +
           extension + "</vuz:MediaFileExtension><vuz:DeviceID>" + std::to_string(device) +
           "</vuz:DeviceID><vuz:StartingTime>" + START +
           "</vuz:StartingTime><vuz:MediaFileType>Video File</vuz:MediaFileType></vuz:MediaFileDescription>";
}

void Write(const std::string& path, const std::string& bytes)
{
    storagetest::WriteFile(path, 0);
    std::ofstream(path, std::ios::binary) << bytes;
}

time_t LocalSeconds(const char* text)
{
    tm fields{};
    sscanf(text, "%d/%d/%d %d:%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday, &fields.tm_hour,
           &fields.tm_min, &fields.tm_sec);
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    fields.tm_isdst = -1;
    return mktime(&fields);
}

time_t ModificationTime(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

class MediaDownloadTcp : public CDownloadHubTest
{
protected:
    void SetUp() override
    {
        CDownloadHubTest::SetUp();
        if (HasFatalFailure())
            return;
        m_sRemote = m_scratch / "device";
        m_sDownloads = m_scratch / "downloads";
        ASSERT_EQ(0, mkdir(m_sDownloads.c_str(), 0700));
        Configuration()->SetDownloadsRoot(storagetest::Wide(m_sDownloads));
        m_pDevice.reset(new CDeviceClient(m_tcpPort.Port()));
        ASSERT_TRUE(m_pDevice->Connected());
        ASSERT_TRUE(m_pDevice->Register(m_pHub, DEVICE, L"pw17"));
        m_pServer.reset(new CDeviceFileServer(*m_pDevice, m_sRemote, DEVICE));
    }
    void TearDown() override
    {
        m_pAgent.reset();
        m_pServer.reset();
        m_pDevice.reset();
        CDownloadHubTest::TearDown();
    }

    CMediaRecorderConfiguration* Configuration() { return m_pHub->GetLocalRecorderConfigPtr(); }
    CDownloadAgentsCollection* Agents() { return m_pHub->GetDownloadAgentsCollection(); }

    // The device's recording in the remote folder: the description, the companions named
    // and the media file.
    void MakeRecording(const std::string& directory, const std::string& base, const std::string& media,
                       const std::vector<std::string>& companions, int describedDevice = DEVICE,
                       const std::string& extension = ".flv")
    {
        std::string path = m_sRemote + "/" + directory + "/" + base;
        Write(path + ".mfd", Description(extension, describedDevice));
        unsigned int seed = 100;
        for (const std::string& companion : companions)
        {
            ++seed;
            Write(path + companion, RandomBytes(1500 + seed, seed));
        }
        Write(path + extension, media);
    }

    // A new agent for the recording, owned by m_owner.
    CMediaDownloadAgent* NewAgent(const std::string& directory, const std::string& base,
                                  EStorageHostType host = ESHT_DEVICE)
    {
        m_pAgent.reset();
        m_owner.reset(new COwner());
        m_pAgent.reset(m_pHub->CreateMediaDownloadAgent());
        if (!m_pAgent)
            return nullptr;
        m_pAgent->SetProgressInterface(m_owner.get());
        m_pAgent->SetDownloadRequestParams(DEVICE, host, EFTC_RECORDING, storagetest::Wide(directory),
                                           storagetest::Wide(base));
        return m_pAgent.get();
    }

    // Serves the device's files until the owner is told the end; a failure tells what the
    // owner, the agents and the device saw.
    ::testing::AssertionResult ServeToEnd()
    {
        if (m_pServer->Serve([&]() { return m_owner->Ended() && Agents()->GetAgentsCount() == 0; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << State();
    }

    // The owner's ends, the set's state and its running transfer, the agents and the device.
    std::string State()
    {
        std::ostringstream text;
        text << "owner's ends:";
        for (EFileTransferEndReason reason : m_owner->Ends())
            text << " " << static_cast<int>(reason);
        text << "; set state " << (m_pAgent ? static_cast<int>(m_pAgent->GetState()) : -1);
        int running = m_pAgent ? m_pAgent->GetRunningAgentID() : 0;
        text << ", running transfer #" << running;
        text << "; agents " << Agents()->GetAgentsCount();
        if (running != 0)
        {
            CLockScope scope;
            if (CFileDownloadAgent* file = Agents()->GetDownloadAgent(running, scope))
                text << " (running one: active " << file->IsActive() << ", size known " << file->IsSizeKnown()
                     << ", size " << file->GetDownloadSize() << ", received " << file->GetBytesReceived()
                     << ", complete " << file->IsComplete() << ")";
            else
                text << " (running one not in the collection)";
        }
        text << "; device: " << m_pServer->Describe();
        // The hub's latest warnings and errors.
        std::vector<std::wstring> warnings;
        for (const testsupport::SLogRecord& record : m_logger.Records())
            if (record.m_bXML && record.m_eSeverity >= IBaseLogger::SEV_WARNING)
                warnings.push_back(record.m_wsXML);
        size_t first = warnings.size() > 5 ? warnings.size() - 5 : 0;
        for (size_t i = first; i < warnings.size(); ++i)
            text << "\nhub: " << mu::WideStringToNarrow(warnings[i]);
        return text.str();
    }

    std::string Local(const std::string& directory, const std::string& base, const std::string& extension)
    {
        return m_sDownloads + "/" + directory + "/" + base + "_Device" + extension;
    }
    std::string Remote(const std::string& directory, const std::string& base, const std::string& extension)
    {
        return m_sRemote + "/" + directory + "/" + base + extension;
    }

    std::string m_sRemote;
    std::string m_sDownloads;
    std::unique_ptr<CDeviceClient> m_pDevice;
    std::unique_ptr<CDeviceFileServer> m_pServer;
    std::unique_ptr<COwner> m_owner;
    std::unique_ptr<CMediaDownloadAgent> m_pAgent;
};

// Label "threads": MediaDownloadTcp.*
// The whole set, one file after the other, under the downloads root (not the recordings
// root); the media file needs a chunk request beyond the first request's 131,072 bytes.
TEST_F(MediaDownloadTcp, AWholeSetArrivesUnderItsFinalNamesWithTheRecordingsTimes)
{
    const std::string directory = "2024/05 May/07";
    std::string media = RandomBytes(250001, 7);
    MakeRecording(directory, BASE, media, {".index", ".mif", ".sig"});
    CMediaDownloadAgent* agent = NewAgent(directory, BASE);
    ASSERT_NE(nullptr, agent);
    agent->SetMediaFileTimes(storagetest::Wide(START), storagetest::Wide(END));
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    ASSERT_TRUE(ServeToEnd());
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
    EXPECT_EQ(CMediaDownloadAgent::MDS_COMPLETE, agent->GetState());
    std::vector<std::string> order = {std::string(BASE) + ".mfd", std::string(BASE) + ".index",
                                      std::string(BASE) + ".mif", std::string(BASE) + ".sig",
                                      std::string(BASE) + ".flv"};
    EXPECT_EQ(order, m_pServer->Requested());
    for (const char* extension : {".mfd", ".index", ".mif", ".sig", ".flv"})
    {
        SCOPED_TRACE(extension);
        EXPECT_TRUE(Contents(Local(directory, BASE, extension)) == Contents(Remote(directory, BASE, extension)));
        EXPECT_FALSE(Exists(Local(directory, BASE, extension) + ".partial"));
    }
    EXPECT_FALSE(Exists(m_sRoot + "/" + directory));
    EXPECT_GT(m_owner->Progress(), 250);
    // The index files and the media file carry the recording's end time.
    for (const char* extension : {".index", ".mif", ".flv"})
        EXPECT_EQ(LocalSeconds(END), ModificationTime(Local(directory, BASE, extension))) << extension;
}

// A missing ".index" goes on with the ".mif"; without both the ".sig" and the media file
// still follow; a missing ".sig" only skips itself.
TEST_F(MediaDownloadTcp, MissingCompanionsAreSkipped)
{
    struct SCase
    {
        const char* m_szName;
        std::vector<std::string> m_vCompanions;
    };
    const SCase cases[] = {
        {"no .index", {".mif", ".sig"}},
        {"no .index and no .mif", {".sig"}},
        {"no .sig", {".index", ".mif"}},
        {"no companion", {}},
    };
    int n = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        std::string directory = "set" + std::to_string(++n);
        std::string media = RandomBytes(5000, static_cast<unsigned int>(n));
        MakeRecording(directory, BASE, media, c.m_vCompanions);
        size_t before = m_pServer->Requested().size();
        CMediaDownloadAgent* agent = NewAgent(directory, BASE);
        ASSERT_NE(nullptr, agent);
        ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
        ASSERT_TRUE(ServeToEnd());
        EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
        // Every file of the set was asked for, in order.
        std::vector<std::string> asked(m_pServer->Requested().begin() + static_cast<long>(before),
                                       m_pServer->Requested().end());
        std::vector<std::string> order;
        for (const char* extension : {".mfd", ".index", ".mif", ".sig", ".flv"})
            order.push_back(BASE + std::string(extension));
        EXPECT_EQ(order, asked);
        EXPECT_TRUE(Contents(Local(directory, BASE, ".flv")) == media);
        for (const char* extension : {".index", ".mif", ".sig"})
        {
            bool present = std::find(c.m_vCompanions.begin(), c.m_vCompanions.end(), extension) != c.m_vCompanions.end();
            EXPECT_EQ(present, Exists(Local(directory, BASE, extension))) << extension;
            EXPECT_FALSE(Exists(Local(directory, BASE, extension) + ".partial")) << extension;
        }
    }
}

// Files present locally are not fetched: a present set is complete during the call, a
// present description and media file fetch nothing (the companions included), a present
// description alone fetches the rest.
TEST_F(MediaDownloadTcp, PresentFilesAreNotFetched)
{
    struct SCase
    {
        const char* m_szName;
        std::vector<std::string> m_vPresent;
        int m_iResult;
        std::vector<std::string> m_vFetched;
    };
    const SCase cases[] = {
        {"all present", {".mfd", ".index", ".mif", ".sig", ".flv"}, CMediaDownloadAgent::MDR_NOTHING_TO_FETCH, {}},
        {"description and media", {".mfd", ".flv"}, CMediaDownloadAgent::MDR_NOTHING_TO_FETCH, {}},
        {"description only", {".mfd"}, CMediaDownloadAgent::MDR_UNDER_WAY, {".index", ".mif", ".sig", ".flv"}},
    };
    int n = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        std::string directory = "present" + std::to_string(++n);
        MakeRecording(directory, BASE, RandomBytes(3000, 3), {".index", ".mif", ".sig"});
        for (const std::string& extension : c.m_vPresent)
            Write(Local(directory, BASE, extension),
                  extension == ".mfd" ? Description(".flv", DEVICE) : std::string("local"));
        size_t before = m_pServer->Requested().size();
        CMediaDownloadAgent* agent = NewAgent(directory, BASE);
        ASSERT_NE(nullptr, agent);
        ASSERT_EQ(c.m_iResult, agent->StartDownload());
        if (c.m_iResult == CMediaDownloadAgent::MDR_NOTHING_TO_FETCH)
        {
            // Told during the call.
            EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
            EXPECT_EQ(0, Agents()->GetAgentsCount());
            // Nothing is asked for afterwards: a request would come within this time.
            m_pServer->Serve([]() { return false; }, 300);
        }
        else
            ASSERT_TRUE(ServeToEnd());
        EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
        std::vector<std::string> asked(m_pServer->Requested().begin() + static_cast<long>(before),
                                       m_pServer->Requested().end());
        std::vector<std::string> expected;
        for (const std::string& extension : c.m_vFetched)
            expected.push_back(BASE + extension);
        EXPECT_EQ(expected, asked);
        for (const std::string& extension : c.m_vPresent)
            EXPECT_EQ(extension == ".mfd" ? Description(".flv", DEVICE) : std::string("local"),
                      Contents(Local(directory, BASE, extension)));
        if (c.m_vFetched.empty())
        {
            for (const char* extension : {".index", ".mif", ".sig"})
                if (std::find(c.m_vPresent.begin(), c.m_vPresent.end(), extension) == c.m_vPresent.end())
                {
                    EXPECT_FALSE(Exists(Local(directory, BASE, extension))) << extension;
                }
        }
    }
}

// With the downloads tree split per device, a device's recording goes into the device's
// folder, although the remote folder lacks it.
TEST_F(MediaDownloadTcp, SplitPerDeviceFilesADevicesSetIntoItsFolder)
{
    Configuration()->m_bSeparateDownloadsDeviceFolders = true;
    const std::string directory = "2024/05 May/07";
    std::string media = RandomBytes(9000, 11);
    MakeRecording(directory, BASE, media, {".mif", ".sig"});
    CMediaDownloadAgent* agent = NewAgent(directory, BASE);
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    ASSERT_TRUE(ServeToEnd());
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
    EXPECT_EQ(L"Device 17/2024/05 May/07", agent->GetLocalRelativeDirectory());
    EXPECT_EQ(DEVICE, agent->GetTargetDevice());
    EXPECT_TRUE(Contents(Local("Device 17/" + directory, BASE, ".flv")) == media);
    for (const char* extension : {".mfd", ".mif", ".sig"})
        EXPECT_TRUE(Contents(Local("Device 17/" + directory, BASE, extension)) ==
                    Contents(Remote(directory, BASE, extension)))
            << extension;
    EXPECT_FALSE(Exists(m_sDownloads + "/2024"));
}

// Another host's recording goes into the folder of the device its description names: the
// description moves there after it arrived and the rest of the set follows, unless the
// remote folder already begins with the device's folder. The file download agents are
// driven here as the hub drives them (blocks written, then closed with their end).
TEST_F(MediaDownloadTcp, SplitPerDeviceFilesAnotherHostsSetIntoTheDescribedDevicesFolder)
{
    Configuration()->m_bSeparateDownloadsDeviceFolders = true;
    struct SCase
    {
        std::string m_sRemoteDirectory;
        std::string m_sLocalDirectory;
    };
    const SCase cases[] = {
        {"kept/07", "Device 42/kept/07"},
        {"Device 42/07", "Device 42/07"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sRemoteDirectory);
        CMediaDownloadAgent* agent = NewAgent(c.m_sRemoteDirectory, BASE, ESHT_MONITOR);
        ASSERT_NE(nullptr, agent);
        ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
        auto deliver = [&](const std::string& bytes) {
            int id = agent->GetRunningAgentID();
            ASSERT_NE(0, id);
            for (size_t at = 0; at < bytes.size(); at += 1000)
            {
                std::string block = bytes.substr(at, 1000);
                ASSERT_TRUE(agent->WriteBlock(at, static_cast<unsigned int>(block.size()), block.data()));
                agent->HandleTransportProgress(L"", at + block.size(), bytes.size(), 0);
            }
            Agents()->CloseDownloadAgent(id, EFTER_COMPLETE);
        };
        auto miss = [&]() { Agents()->CloseDownloadAgent(agent->GetRunningAgentID(), EFTER_FILE_NOT_FOUND); };
        std::string description = Description(".flv", 42);
        std::string mif = RandomBytes(2500, 1);
        std::string media = RandomBytes(4200, 2);
        deliver(description);
        EXPECT_EQ(CMediaDownloadAgent::MDS_INDEX, agent->GetState());
        EXPECT_EQ(42, agent->GetTargetDevice());
        miss();
        deliver(mif);
        miss();
        EXPECT_EQ(CMediaDownloadAgent::MDS_MEDIA, agent->GetState());
        deliver(media);
        EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
        EXPECT_EQ(storagetest::Wide(c.m_sLocalDirectory), agent->GetLocalRelativeDirectory());
        std::string local = m_sDownloads + "/" + c.m_sLocalDirectory + "/" + BASE + "_Monitor";
        EXPECT_EQ(description, Contents(local + ".mfd"));
        EXPECT_TRUE(Contents(local + ".mif") == mif);
        EXPECT_TRUE(Contents(local + ".flv") == media);
        if (c.m_sLocalDirectory != c.m_sRemoteDirectory)
        {
            EXPECT_FALSE(Exists(m_sDownloads + "/" + c.m_sRemoteDirectory + "/" + BASE + "_Monitor.mfd"));
        }
    }
}

// A media transfer cut by the device leaves its ".partial" file and reports the failure; the
// next attempt fetches only what is missing and truncates and rewrites the ".partial" file.
TEST_F(MediaDownloadTcp, AFailedMediaTransferLeavesItsPartialFileForTheNextAttempt)
{
    const std::string directory = "cut";
    std::string media = RandomBytes(20000, 21);
    MakeRecording(directory, BASE, media, {".mif"});
    std::string partial = Local(directory, BASE, ".flv") + ".partial";
    m_pServer->FailAfter(directory + "/" + BASE + ".flv", 5000, [&]() { return Contents(partial).size() == 5000; });
    CMediaDownloadAgent* agent = NewAgent(directory, BASE);
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    ASSERT_TRUE(ServeToEnd());
    // Some bytes had arrived: "File not found" becomes "File read error".
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_FILE_READ_ERROR}, m_owner->Ends());
    EXPECT_EQ(CMediaDownloadAgent::MDS_ENDED, agent->GetState());
    EXPECT_FALSE(Exists(Local(directory, BASE, ".flv")));
    ASSERT_TRUE(Exists(partial));
    EXPECT_EQ(media.substr(0, 5000), Contents(partial));
    EXPECT_TRUE(Exists(Local(directory, BASE, ".mif")));

    // Longer than the file: only a truncated rewrite gives the file its size.
    std::ofstream(partial, std::ios::binary | std::ios::app) << std::string(30000, 'J');
    m_pServer.reset(new CDeviceFileServer(*m_pDevice, m_sRemote, DEVICE));
    agent = NewAgent(directory, BASE);
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    ASSERT_TRUE(ServeToEnd());
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
    EXPECT_EQ((std::vector<std::string>{BASE + std::string(".index"), BASE + std::string(".sig"),
                                        BASE + std::string(".flv")}),
              m_pServer->Requested());
    EXPECT_TRUE(Contents(Local(directory, BASE, ".flv")) == media);
    EXPECT_FALSE(Exists(partial));
}

// The end time goes onto the files only when both time texts parse; otherwise the files
// keep the time they were written at.
TEST_F(MediaDownloadTcp, TheRecordingsTimesAreSetOnlyWhenBothParse)
{
    struct SCase
    {
        const char* m_szStart;
        const char* m_szEnd;
        bool m_bSet;
    };
    const SCase cases[] = {
        {START, END, true},
        {"", END, false},
        {START, "", false},
        {"yesterday", END, false},
        {START, "2024/13/07 15:03:22", false},
        {START, "2024/05/07 25:03:22", false},
        {START, "2024-05-07 15:03:22", false},
    };
    int n = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_szStart) + " - " + c.m_szEnd);
        std::string directory = "times" + std::to_string(++n);
        MakeRecording(directory, BASE, RandomBytes(2000, 5), {".mif"});
        CMediaDownloadAgent* agent = NewAgent(directory, BASE);
        ASSERT_NE(nullptr, agent);
        agent->SetMediaFileTimes(storagetest::Wide(c.m_szStart), storagetest::Wide(c.m_szEnd));
        time_t before = time(nullptr);
        ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
        ASSERT_TRUE(ServeToEnd());
        EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
        for (const char* extension : {".mif", ".flv"})
        {
            time_t modified = ModificationTime(Local(directory, BASE, extension));
            if (c.m_bSet)
                EXPECT_EQ(LocalSeconds(END), modified) << extension;
            else
                EXPECT_GE(modified, before - 1) << extension;
        }
    }

    // An agent used again for a recording without times does not keep the last one's.
    MakeRecording("first", BASE, RandomBytes(2000, 6), {});
    MakeRecording("second", BASE, RandomBytes(2000, 8), {});
    CMediaDownloadAgent* agent = NewAgent("first", BASE);
    ASSERT_NE(nullptr, agent);
    agent->SetMediaFileTimes(storagetest::Wide(START), storagetest::Wide(END));
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    ASSERT_TRUE(ServeToEnd());
    EXPECT_EQ(LocalSeconds(END), ModificationTime(Local("first", BASE, ".flv")));
    m_owner.reset(new COwner());
    agent->SetProgressInterface(m_owner.get());
    agent->SetDownloadRequestParams(DEVICE, ESHT_DEVICE, EFTC_RECORDING, L"second", storagetest::Wide(BASE));
    time_t before = time(nullptr);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    ASSERT_TRUE(ServeToEnd());
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_COMPLETE}, m_owner->Ends());
    EXPECT_GE(ModificationTime(Local("second", BASE, ".flv")), before - 1);
}

// Names from the recordings list that leave the root, a link in the downloads tree, a
// description naming a media file with a path, and a link at a ".partial" name end the set
// without anything outside the root being touched.
TEST_F(MediaDownloadTcp, NamesThatLeaveTheRootLinksAndBadDescriptionsEndTheSet)
{
    std::string outside = m_scratch / "outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    std::string victim = outside + "/victim";
    Write(victim, "keep");
    ASSERT_EQ(0, symlink(outside.c_str(), (m_sDownloads + "/linked").c_str()));
    struct SName
    {
        const char* m_szDirectory;
        const char* m_szBase;
    };
    const SName refused[] = {
        {"../outside", BASE}, {"/abs", BASE},  {"in/../../outside", BASE}, {"in//x", BASE},
        {"in", "../victim"},  {"in", "a/b"},   {"in", ""},                 {"linked", BASE},
        {"linked/deeper", BASE},
    };
    for (const SName& name : refused)
    {
        SCOPED_TRACE(std::string(name.m_szDirectory) + " " + name.m_szBase);
        CMediaDownloadAgent* agent = NewAgent(name.m_szDirectory, name.m_szBase);
        ASSERT_NE(nullptr, agent);
        EXPECT_EQ(CMediaDownloadAgent::MDR_FAILED, agent->StartDownload());
        EXPECT_TRUE(m_owner->Ends().empty());
    }
    // Nothing is asked for: a request would come within this time.
    m_pServer->Serve([]() { return false; }, 300);
    EXPECT_TRUE(m_pServer->Requested().empty());
    EXPECT_EQ(0, Agents()->GetAgentsCount());
    EXPECT_FALSE(Exists(outside + "/deeper"));
    EXPECT_FALSE(Exists(m_scratch / "abs"));

    // The description names a media file outside the folder: nothing more is fetched.
    MakeRecording("bad", BASE, "media", {}, DEVICE, ".flv");
    Write(Remote("bad", BASE, ".mfd"), Description("/../../../outside/evil", DEVICE));
    CMediaDownloadAgent* agent = NewAgent("bad", BASE);
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    ASSERT_TRUE(ServeToEnd());
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_FILE_READ_ERROR}, m_owner->Ends());
    EXPECT_EQ(std::vector<std::string>{BASE + std::string(".mfd")}, m_pServer->Requested());

    // A link at a ".partial" name (a companion's or the media file's): the file is not
    // created through it and the set ends.
    for (const char* extension : {".mif", ".flv"})
    {
        SCOPED_TRACE(extension);
        std::string directory = std::string("trap") + extension;
        MakeRecording(directory, BASE, RandomBytes(3000, 9), {".mif"});
        ASSERT_EQ(0, mkdir((m_sDownloads + "/" + directory).c_str(), 0700));
        ASSERT_EQ(0, symlink(victim.c_str(), (Local(directory, BASE, extension) + ".partial").c_str()));
        agent = NewAgent(directory, BASE);
        ASSERT_NE(nullptr, agent);
        ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
        ASSERT_TRUE(ServeToEnd());
        EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_FILE_CREATION_ERROR}, m_owner->Ends());
        EXPECT_FALSE(Exists(Local(directory, BASE, extension)));
        EXPECT_FALSE(Exists(Local(directory, BASE, ".flv")));
        EXPECT_EQ("keep", Contents(victim));
    }
}

// A transfer that cannot start after the description arrived ends the set: the owner,
// waiting for the end, is told.
TEST_F(MediaDownloadTcp, ATransferThatCannotStartLaterEndsTheSet)
{
    MakeRecording("full", BASE, RandomBytes(3000, 4), {});
    CMediaDownloadAgent* agent = NewAgent("full", BASE);
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    // Another download holds the only place left once the description's agent is gone.
    CLockScope scope;
    CFileDownloadAgent* other = Agents()->CreateDownloadAgent(scope);
    ASSERT_NE(nullptr, other);
    int otherID = other->GetToken();
    scope.Assign(nullptr);
    Agents()->SetMaxAgents(1);
    ASSERT_TRUE(m_pServer->Serve([&]() { return m_owner->Ended(); })) << State();
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_UNKNOWN}, m_owner->Ends());
    EXPECT_EQ(CMediaDownloadAgent::MDS_ENDED, agent->GetState());
    EXPECT_EQ(std::vector<std::string>{BASE + std::string(".mfd")}, m_pServer->Requested());
    EXPECT_TRUE(Exists(Local("full", BASE, ".mfd")));
    Agents()->CloseDownloadAgent(otherID, EFTER_USER_ABORT);
}

// Stopping a running set closes its transfer and tells the owner the reason; destroying a
// running agent tells "Unknown".
TEST_F(MediaDownloadTcp, StoppingARunningSetTellsTheOwner)
{
    MakeRecording("stop", BASE, RandomBytes(3000, 4), {});
    CMediaDownloadAgent* agent = NewAgent("stop", BASE);
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    EXPECT_EQ(1, Agents()->GetAgentsCount());
    agent->StopDownload(EFTER_USER_ABORT);
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_USER_ABORT}, m_owner->Ends());
    EXPECT_EQ(CMediaDownloadAgent::MDS_ENDED, agent->GetState());
    EXPECT_EQ(0, Agents()->GetAgentsCount());

    agent = NewAgent("stop", BASE);
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    COwner* owner = m_owner.get();
    m_pAgent.reset();
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_UNKNOWN}, owner->Ends());
    EXPECT_EQ(0, Agents()->GetAgentsCount());
}

// A node is reached only over a connection of its own, which the agent has not got: the set
// is refused at once, nothing is asked for and nothing is written.
TEST_F(MediaDownloadTcp, ASetFromANodeIsRefusedAtOnce)
{
    MakeRecording("node", BASE, RandomBytes(3000, 4), {});
    CMediaDownloadAgent* agent = NewAgent("node", BASE, ESHT_NODE);
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(CMediaDownloadAgent::MDR_FAILED, agent->StartDownload());
    EXPECT_EQ(CMediaDownloadAgent::MDS_ENDED, agent->GetState());
    EXPECT_EQ(0, Agents()->GetAgentsCount());
    EXPECT_FALSE(Exists(m_sDownloads + "/node"));
}

// A device that goes away in the middle of a transfer frees its place among the download
// agents at once, and the owner is told the end.
TEST_F(MediaDownloadTcp, ADeviceThatGoesAwayFreesItsDownloadPlace)
{
    MakeRecording("gone", BASE, RandomBytes(3000, 4), {});
    CMediaDownloadAgent* agent = NewAgent("gone", BASE);
    ASSERT_NE(nullptr, agent);
    // The device takes the request but sends nothing.
    ASSERT_EQ(CMediaDownloadAgent::MDR_UNDER_WAY, agent->StartDownload());
    EXPECT_EQ(1, Agents()->GetAgentsCount());
    m_pServer.reset();
    m_pDevice.reset();
    EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 0 && m_owner->Ended(); }));
    EXPECT_EQ(std::vector<EFileTransferEndReason>{EFTER_UNKNOWN}, m_owner->Ends());
    EXPECT_EQ(CMediaDownloadAgent::MDS_ENDED, agent->GetState());
}

} // namespace
