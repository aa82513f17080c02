#pragma once

// The user web area under "/user": a web site for the server's ordinary users. Requests are
// routed through the area's GET, POST and embedded-file tables (UserAreaRoutes.cpp); a
// connection's state is a CUserAreaSessionContext in its private-data slot. A user is
// recognised on a connection by the hub's identification of it (HTTP credentials, the "usid"
// cookie or a login), read through IUserAreaHub; pages that need a user send a browser
// without one to the hub's login form, and a POST without one gets the hub's delayed
// authentication challenge.
//
// Created and deleted by the program entry (not reference counted), wired before the server
// starts; it holds a reference on the hub from SetProtocolManagement until it is deleted.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Connections/WebServerExtension.h"
#include "UserAreaWebExtension/UserAreaManagement.h"

class CMediaRecorderConfiguration;
class CMessagingProtocolManagement;
class CTextLogBuffersMap;
class CURLParamsMap;
class CUserAreaSessionContext;
class CUserDeviceImageStore;
class IHasLastDeviceStatus;
class ISaveable;
class ISleepManagementWebInterface;
class IUserAreaHub;
class CUserAreaHubAccess;
class IRecordingsExportHub;
class CRecordingsExportHubAccess;

class CUserAreaWebExtension : public IWebServerExtension, public IUserAreaManagement
{
public:
    // The site's prefix.
    static const char URL_PREFIX[];
    // The largest body of the one upload the area takes.
    static const int MAX_DEVICE_IMAGE_FILE_LENGTH = 1048576;

    CUserAreaWebExtension();
    virtual ~CUserAreaWebExtension();

    CUserAreaWebExtension(const CUserAreaWebExtension&) = delete;
    CUserAreaWebExtension& operator=(const CUserAreaWebExtension&) = delete;

    // ---- Set-up, in this order ----
    // Counted. The hub's own last device status is the device-status provider until
    // SetDeviceStatusRetriever gives another.
    void SetProtocolManagement(CMessagingProtocolManagement* hub);
    // Where the area's settings changes are saved; not owned.
    void SetSaveble(ISaveable* saveable) { m_psSaveable = saveable; }
    // The data folder (ending with a separator).
    void InitFromDataFolder(const std::wstring& dataFolder);
    // Not owned.
    void SetDeviceStatusRetriever(IHasLastDeviceStatus* retriever) { m_phldsDeviceStatus = retriever; }
    void SetSleepManagementWebInterface(ISleepManagementWebInterface* pages) { m_psmwiSleepPages = pages; }
    // The map sources of the monitor page: the map library's script address and the tile
    // addresses of its street and cycle layers (empty: none), placed into the page as it is
    // served.
    void SetMonitorPageMap(const std::wstring& library, const std::wstring& tiles, const std::wstring& cycleTiles);
    // What the area asks the hub about connections; SetProtocolManagement sets the hub's.
    // Not owned.
    void SetUserAreaHub(IUserAreaHub* hub) { m_puahHub = hub; }
    // What the recordings export asks of the hub; SetProtocolManagement sets the hub's. Not
    // owned.
    void SetRecordingsExportHub(IRecordingsExportHub* hub) { m_prehExportHub = hub; }

    // ---- IWebServerExtension ----
    bool Get(IWebServerExtContext* context, const char* url, bool withBody) override;
    bool Post(IWebServerExtContext* context, const char* url, const void* body, int length) override;
    // Only the device image file upload, up to 1 MiB.
    bool AcceptLargePostContent(IWebServerExtContext* context, const char* url, int length) override;
    void ReleasePrivateData(void* data) override;
    void ContinueWriteReliableBuffer(IWebServerExtContext* context) override;

    // ---- IUserAreaManagement ----
    // Stored without a trailing separator and created.
    void SetUsersFolder(const std::wstring& folder) override;
    void SetMaxExportSize(unsigned long long bytes) override { m_ullMaxExportSize = bytes; }
    unsigned long long GetMaxExportSize() const { return m_ullMaxExportSize; }
    std::wstring GetUsersFolder();
    // The users folder, a separator and the user name.
    std::wstring GetUserFolder(const std::wstring& user);

    // The URL is the prefix alone or the prefix and "/"...: the path after the prefix and the
    // query's parameters; false for any other URL.
    static bool ParseRequestObject(const char* url, std::string& path, CURLParamsMap& parameters);
    // The user of the request, without answering anything: the one a login of this request
    // named, else the one the hub recognised by this request's own credentials (its session
    // cookie, its Authorization header). Kept on the session until the request ends. Empty:
    // nobody.
    const std::wstring& IdentifyUser(CUserAreaSessionContext* session, IWebServerExtContext* context);
    // True when the request has a user (IdentifyUser). Without one a GET (url given) is answered
    // with a redirect to the hub's login form and a POST (url null) with the hub's challenge a
    // second later.
    bool AuthenticateUser(CUserAreaSessionContext* session, IWebServerExtContext* context, const char* url);
    // False when no saver was set or the file could not be written.
    bool SaveSettings();

    CMessagingProtocolManagement* GetProtocolManagement() { return m_pmpmHub; }
    // Null before the hub's resources exist.
    CMediaRecorderConfiguration* GetMediaRecorderConfigPtr();
    IHasLastDeviceStatus* GetDeviceStatusRetriever() { return m_phldsDeviceStatus; }
    ISleepManagementWebInterface* GetSleepManagementWebInterface() { return m_psmwiSleepPages; }
    CTextLogBuffersMap* GetExportLogBuffers() { return m_uptlbmExportLogs.get(); }
    // A user runs one export at a time: false when the user's export still runs.
    bool BeginUserExport(const std::wstring& user)
    {
        std::lock_guard<std::mutex> lock(m_mExports);
        return m_setExportingUsers.insert(user).second;
    }
    void EndUserExport(const std::wstring& user)
    {
        std::lock_guard<std::mutex> lock(m_mExports);
        m_setExportingUsers.erase(user);
    }
    const std::wstring& GetDataFolder() const { return m_wsDataFolder; }
    IUserAreaHub* GetUserAreaHub() { return m_puahHub; }
    IRecordingsExportHub* GetRecordingsExportHub() { return m_prehExportHub; }
    CUserDeviceImageStore* GetUserDeviceImageStore() { return m_upImageStore.get(); }

    // The token that the area's pages which change something need from the request's user: an
    // HMAC of the user and the request's "usid" cookie (the new one of a login it made) under
    // the process's key, carried in the forms and links the area's pages build: a token of one
    // user's page never serves another user or a visitor. Empty without a user.
    static std::string GetRequestToken(const CUserAreaSessionContext* session, IWebServerExtContext* context);
    static bool IsRequestTokenValid(const CUserAreaSessionContext* session, IWebServerExtContext* context,
                                    const std::string& token);
    // The request comes from the site's own pages and its token is the session's; else the
    // refusal is answered (403) and logged.
    bool CheckRequestToken(const CUserAreaSessionContext* session, IWebServerExtContext* context,
                           const std::string& path, const std::string& token);

private:
    // The connection's session, made on first use; null when the connection has no slot.
    static CUserAreaSessionContext* GetSession(IWebServerExtContext* context);
    // An embedded file as the session's current paced answer.
    bool SendStaticResponse(CUserAreaSessionContext* session, IWebServerExtContext* context,
                            const std::string& path, const unsigned char* data, int size, bool cacheable,
                            bool withBody);

    // The monitor page with the map sources in place.
    std::string FillMonitorPage(const unsigned char* data, int size);

    CMessagingProtocolManagement* m_pmpmHub;
    std::unique_ptr<CUserAreaHubAccess> m_upHubAccess; // over m_pmpmHub
    IUserAreaHub* m_puahHub;
    std::unique_ptr<CRecordingsExportHubAccess> m_upExportHubAccess; // over m_pmpmHub
    IRecordingsExportHub* m_prehExportHub;
    std::atomic<unsigned long long> m_ullMaxExportSize;
    ISaveable* m_psSaveable;
    IHasLastDeviceStatus* m_phldsDeviceStatus;
    ISleepManagementWebInterface* m_psmwiSleepPages;
    std::unique_ptr<CTextLogBuffersMap> m_uptlbmExportLogs;
    std::unique_ptr<CUserDeviceImageStore> m_upImageStore;
    std::wstring m_wsDataFolder;
    std::mutex m_mUsersFolder; // the administration site sets the folder while pages read it
    std::wstring m_wsUsersFolder;
    std::mutex m_mExports;
    std::set<std::wstring> m_setExportingUsers;
    std::mutex m_mMonitorPageMap;
    std::string m_sMapLibrary; // UTF-8
    std::string m_sMapTiles;
    std::string m_sMapCycleTiles;
};
