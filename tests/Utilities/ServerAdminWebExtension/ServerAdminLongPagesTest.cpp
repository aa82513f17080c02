// The administration pages that list a whole fleet in one body (the device forms' selects of
// the connected devices, the file transfers, the search) with 10,000 entries, through a
// connection whose write queue holds 256 KiB: the body goes out as the queue drains and is read
// whole, its length the header's and its last entry in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Connections/WSMemBlockUploadAgent.h"
#include "Data/LogRecorder.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "Storage/FileDownloadEntry.h"
#include "Storage/FileUploadEntry.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

namespace
{

const int FLEET = 10000;
const int FIRST_DEVICE = 100000;
const int QUEUE = 256 * 1024;

// A hub with a fleet of connected sleepable devices, each fetching and sending a file.
class CFleetHub : public CMessagingProtocolManagement
{
public:
    int GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries) override
    {
        if (!entries)
            return FLEET;
        int filled = std::min(maxEntries, FLEET);
        for (int i = 0; i < filled; ++i)
        {
            entries[i] = SConnectedDeviceEntry();
            entries[i].m_uiDeviceID = static_cast<unsigned int>(FIRST_DEVICE + i);
            entries[i].m_wsDeviceName = L"Unit " + std::to_wstring(i);
            entries[i].m_sRemoteAddress = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            entries[i].m_bCanSleep = true;
        }
        return filled;
    }
    int GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries) override
    {
        if (!entries)
            return FLEET;
        int filled = std::min(maxEntries, FLEET);
        for (int i = 0; i < filled; ++i)
        {
            entries[i] = SFileUploadEntry();
            entries[i].m_sRemoteAddress = "10.2.0.1";
            entries[i].m_wsPath = L"Recordings/Unit " + std::to_wstring(i) + L"/2030_06_15.mp4";
            entries[i].m_sState = "Sending";
        }
        return filled;
    }
    int GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries) override
    {
        if (!entries)
            return FLEET;
        int filled = std::min(maxEntries, FLEET);
        for (int i = 0; i < filled; ++i)
        {
            entries[i] = SFileDownloadEntry();
            entries[i].m_iDeviceID = FIRST_DEVICE + i;
            entries[i].m_wsPath = L"Downloads/Unit " + std::to_wstring(i) + L"/2030_06_15.mp4";
        }
        return filled;
    }
};

// A connection whose write queue holds QUEUE bytes and is emptied only when the test drains
// it; a body handed over to go on later is driven on each drain, as the server drives it on
// each write-space event.
class CNarrowConnection : public CAdminContextDouble
{
public:
    CNarrowConnection() { m_iAvailableWriteQueue = QUEUE; }
    ~CNarrowConnection()
    {
        if (m_pBody)
            m_pBody->Release();
    }
    bool Write(const void* data, int length) override
    {
        if (length > m_iAvailableWriteQueue)
            return false;
        m_sQueued.append(static_cast<const char*>(data), size_t(length));
        m_iAvailableWriteQueue -= length;
        return true;
    }
    bool SetReplyBody(CWSMemBlockUploadAgent* agent) override
    {
        agent->AddRef();
        if (m_pBody)
            m_pBody->Release();
        m_pBody = agent;
        return true;
    }
    // The peer reads until the queue stays empty; everything it read.
    std::string ReadAll()
    {
        std::string read;
        for (int events = 0; events < 1000; ++events)
        {
            read += m_sQueued;
            m_sQueued.clear();
            m_iAvailableWriteQueue = QUEUE;
            if (!m_pBody)
                break;
            m_pBody->SetContext(this);
            while (!m_pBody->IsDone() && m_pBody->WriteBlock())
            {
            }
            m_pBody->SetContext(nullptr);
            if (m_pBody->IsDone())
            {
                m_pBody->Release();
                m_pBody = nullptr;
            }
        }
        return read;
    }

private:
    std::string m_sQueued;
    CWSMemBlockUploadAgent* m_pBody = nullptr;
};

class LongPages : public ::testing::Test
{
protected:
    LongPages()
    {
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pHub = new AutoDeleteThreadObjectImpl<CFleetHub>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(m_pRecorder);
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
        if (m_folder.IsValid())
            m_pAdmin->InitFromDataFolder(m_folder.WPath() + L"/");
        m_pAdmin->SetAdminPassword("admin pw");
        std::string cookie;
        m_pAdmin->GetSessionCookies()->CreateCookie(cookie);
        m_context.m_sCookies = "sid=" + cookie;
    }
    ~LongPages() override
    {
        m_pAdmin->ReleasePrivateData(m_context.m_pPrivateData);
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    // The answer as the peer reads it: header and body apart, the body whole.
    void Get(const std::string& url, std::string& header, std::string& body)
    {
        m_pAdmin->Get(&m_context, url.c_str(), true);
        std::string answer = m_context.ReadAll();
        size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << url;
        header = answer.substr(0, end + 2);
        body = answer.substr(end + 4);
    }

    filetest::CScratchFolder m_folder;
    CLogRecorder* m_pRecorder;
    CFleetHub* m_pHub;
    CServerAdminWebExtension* m_pAdmin;
    CNarrowConnection m_context;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// Each page at 10,000 entries: longer than the queue, read whole and valid.
TEST_F(LongPages, AFleetsPagesAreReadWholeThroughANarrowWriteQueue)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    for (int i = 0; i < FLEET; ++i)
        tables->SetUserEntryByName(L"driver " + std::to_wstring(i), L"pw", false);
    const std::string last = std::to_string(FIRST_DEVICE + FLEET - 1);
    struct SCase
    {
        const char* m_pszPage;
        std::string m_sLastEntry;
    };
    const SCase cases[] = {
        {"edit_device", "value='" + last + "'"},
        {"edit_device_backup", "value='" + last + "'"},
        {"edit_device_sleep", "value='" + last + "'"},
        {"file_uploads", "Unit " + std::to_string(FLEET - 1) + "/2030_06_15.mp4"},
        {"file_downloads", "Unit " + std::to_string(FLEET - 1) + "/2030_06_15.mp4"},
        {"search?text=driver", "driver " + std::to_string(FLEET - 1)},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszPage);
        std::string header, body;
        Get(std::string("/admin/") + c.m_pszPage, header, body);
        ASSERT_TRUE(Has(header, "HTTP/1.1 200 OK\r\n")) << header;
        EXPECT_GT(body.size(), static_cast<size_t>(QUEUE));
        EXPECT_TRUE(Has(header, "Content-Length: " + std::to_string(body.size()) + "\r\n")) << header;
        EXPECT_EQ("</html>", body.substr(body.size() - std::min<size_t>(body.size(), 7)));
        EXPECT_TRUE(Has(body, c.m_sLastEntry));
    }
}
