#pragma once

// The administration site's own settings record, element "vuz:ServerAdminSettings" of the
// server parameters file: administrator password hash, TLS certificate and key, packet
// pools, connection switches, users folder, input threads, the time server and the
// push-messaging account.
// Reading leaves every field whose element or attribute is missing as it was.
//
// The password hash, the logout password, the private key, the push server key and the recordings' signature pass
// phrase are secrets: they go to the settings file (created 0600) and nowhere else.

#include <string>

class CEasyXMLNode;

class CServerAdminSettings
{
public:
    // The ranges the server works with; the administration extension brings a stored value
    // outside its range back into it.
    static const int MIN_INPUT_THREADS = 1;
    static const int MAX_INPUT_THREADS = 64;
    static const int MIN_BINARY_PACKETS_POOL_SIZE = 256;
    static const int MAX_BINARY_PACKETS_POOL_SIZE = 65536;
    static const int MIN_CONNECTION_PACKETS_POOL_SIZE = 16;
    static const int MAX_CONNECTION_PACKETS_POOL_SIZE = 4096;
    // Playback agents at once: per monitor and in all.
    static const int DEFAULT_MAX_PLAYBACKS_PER_MONITOR = 8;
    static const int DEFAULT_MAX_PLAYBACKS = 64;
    static const int MAX_PLAYBACKS = 4096;
    // File transfers at once, each way: per connection and in all.
    static const int DEFAULT_MAX_TRANSFERS_PER_CONNECTION = 8;
    static const int DEFAULT_MAX_TRANSFERS = 64;
    static const int MAX_TRANSFERS = 4096;
    // Connections peers may hold on the TCP port (0: no limit): per source address, and in all
    // and per source address while their peer has not identified itself; and the seconds a
    // peer has to identify itself (or make a complete request).
    static const int DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 256;
    static const int DEFAULT_MAX_UNIDENTIFIED_CONNECTIONS = 1024;
    static const int DEFAULT_MAX_UNIDENTIFIED_PER_ADDRESS = 128;
    static const int DEFAULT_IDENTIFICATION_SECONDS = 30;
    static const int MAX_CONNECTIONS_LIMIT = 1000000;
    static const int MAX_IDENTIFICATION_SECONDS = 3600;
    // The local UDP ports the RTP of RTSP players leaves from, first and last of the range
    // (pairs of an even RTP port and the RTCP port after it). The unicast players of one
    // stream's track share a pair; a multicast player has one of its own.
    static const int DEFAULT_FIRST_RTP_PORT = 5432;
    static const int DEFAULT_LAST_RTP_PORT = 15431;
    static const int MIN_RTP_PORT = 1024;
    static const int MAX_RTP_PORT = 65535;
    // How long repeated failed logins and device identifications refuse their address, or the
    // user or device from it, in seconds.
    static const int DEFAULT_LOGIN_BLOCK_SECONDS = 60;
    static const int MAX_LOGIN_BLOCK_SECONDS = 86400;
    // The largest recordings export of the user area, in MiB.
    static const int DEFAULT_MAX_EXPORT_MEGABYTES = 4096;
    static const int MAX_EXPORT_MEGABYTES = 1048576;

    // The administrator password while none was set (the stored hash is empty), and the
    // password of the monitors' logout pseudo-identity unless the settings hold another.
    static const char DEFAULT_ADMIN_PASSWORD[];
    static const wchar_t DEFAULT_LOGOUT_PASSWORD[];

    CServerAdminSettings();

    // The defaults: no password, certificate or key, both connection kinds allowed, pools of
    // 10000 and 512 packets, one input thread, no push account (the public push service's
    // server).
    void Reset();
    void SyncXML(CEasyXMLNode& node, bool bSave);
    // Appends "vuz:ServerAdminSettings" to parent and writes into it.
    void ToXML(CEasyXMLNode& parent);
    // Reads from the element itself.
    void FromXML(CEasyXMLNode& element);

    const std::wstring& GetAdminPasswordHash() const { return m_wstrAdminPasswordHash; }
    void SetAdminPasswordHash(const std::wstring& hash) { m_wstrAdminPasswordHash = hash; }
    // The upper-case MD5 hex of the password's UTF-8 bytes, the form the hash is kept in.
    static std::wstring HashAdminPassword(const std::string& password);
    // True when the password is the administrator's: the stored hash, or the default password
    // while no hash is stored (compared in constant time).
    bool CheckAdminPassword(const std::string& password) const;
    // No password was set, or the one set is the default.
    bool IsAdminPasswordDefault() const;
    const std::wstring& GetLogoutPassword() const { return m_wstrLogoutPassword; }
    void SetLogoutPassword(const std::wstring& password) { m_wstrLogoutPassword = password; }
    // The script address of the hub's map page ("vuz:MapScriptAddress"): the map service's
    // host, path and key.
    const std::wstring& GetMapScriptAddress() const { return m_wstrMapScriptAddress; }
    void SetMapScriptAddress(const std::wstring& address) { m_wstrMapScriptAddress = address; }
    bool IsP2P() const { return m_bConnectPeers; }
    void EnableP2P(bool enable) { m_bConnectPeers = enable; }
    bool AreInsecureConnectionsAllowed() const { return m_bAllowInsecureConnections; }
    void AllowInsecureConnections(bool allow) { m_bAllowInsecureConnections = allow; }
    bool AreSecureConnectionsAllowed() const { return m_bAllowSecureConnections; }
    void AllowSecureConnections(bool allow) { m_bAllowSecureConnections = allow; }
    int GetBinaryPacketsPoolSize() const { return m_iBinaryPacketsPoolSize; }
    void SetBinaryPacketsPoolSize(int size) { m_iBinaryPacketsPoolSize = size; }
    int GetConnectionPacketsPoolSize() const { return m_iConnectionPacketsPoolSize; }
    void SetConnectionPacketsPoolSize(int size) { m_iConnectionPacketsPoolSize = size; }
    int GetNumInputThreads() const { return m_iNumInputThreads; }
    void SetNumInputThreads(int count) { m_iNumInputThreads = count; }
    // The SNTP server the time client asks (a name or a dotted address).
    const std::wstring& GetTimeServerHost() const { return m_wstrTimeServerHost; }
    void SetTimeServerHost(const std::wstring& host) { m_wstrTimeServerHost = host; }
    const std::wstring& GetUsersFolder() const { return m_wstrUsersFolder; }
    void SetUsersFolder(const std::wstring& folder) { m_wstrUsersFolder = folder; }
    // The bound of a user's recordings export ("vuz:Users" attribute "vuz:MaxExportMegabytes").
    int GetMaxExportMegabytes() const { return m_iMaxExportMegabytes; }
    void SetMaxExportMegabytes(int megabytes) { m_iMaxExportMegabytes = megabytes; }
    // Copy the text out and return the enable flag.
    bool GetCertificate(std::wstring& pem) const;
    bool GetPrivateKey(std::wstring& pem) const;
    void SetCertificate(bool enable, const std::wstring& pem);
    void SetPrivateKey(bool enable, const std::wstring& pem);
    // The push-messaging account: the sender number (0: none) and the server key (empty:
    // none), as UTF-8.
    long long GetPushSenderID() const { return m_llPushSenderID; }
    void GetPushServerKey(std::string& key) const;
    void SetPushAccount(long long senderId, const std::wstring& key);
    bool HasPushAccount() const { return m_llPushSenderID != 0 && !m_wstrPushServerKey.empty(); }
    // ---- The push connection server ("vuz:PushMessaging") ----
    // The application name the account is registered under, the server's host and TLS port,
    // the name its certificate must carry (empty: the host), the service domain of the stream
    // and of the authentication identity, and a PEM file of certificate authorities trusted
    // besides the system's (empty: none).
    static const int DEFAULT_PUSH_SERVER_PORT = 5235;
    const std::wstring& GetPushApplicationName() const { return m_wstrPushApplicationName; }
    const std::wstring& GetPushServerHost() const { return m_wstrPushServerHost; }
    int GetPushServerPort() const { return m_iPushServerPort; }
    const std::wstring& GetPushVerifyHost() const { return m_wstrPushVerifyHost; }
    const std::wstring& GetPushServiceDomain() const { return m_wstrPushServiceDomain; }
    const std::wstring& GetPushTrustedCAFile() const { return m_wstrPushTrustedCAFile; }
    void SetPushServer(const std::wstring& application, const std::wstring& host, int port,
                       const std::wstring& verifyHost, const std::wstring& serviceDomain,
                       const std::wstring& trustedCAFile)
    {
        m_wstrPushApplicationName = application;
        m_wstrPushServerHost = host;
        m_iPushServerPort = port;
        m_wstrPushVerifyHost = verifyHost;
        m_wstrPushServiceDomain = serviceDomain;
        m_wstrPushTrustedCAFile = trustedCAFile;
    }
    // ---- end of the push connection server ----
    // ---- Playback limits ("vuz:Playback") ----
    int GetMaxPlaybacksPerMonitor() const { return m_iMaxPlaybacksPerMonitor; }
    void SetMaxPlaybacksPerMonitor(int count) { m_iMaxPlaybacksPerMonitor = count; }
    int GetMaxPlaybacks() const { return m_iMaxPlaybacks; }
    void SetMaxPlaybacks(int count) { m_iMaxPlaybacks = count; }
    // ---- end of playback limits ----
    // ---- File transfer limits ("vuz:FileTransfers") ----
    int GetMaxUploadsPerConnection() const { return m_iMaxUploadsPerConnection; }
    void SetMaxUploadsPerConnection(int count) { m_iMaxUploadsPerConnection = count; }
    int GetMaxUploads() const { return m_iMaxUploads; }
    void SetMaxUploads(int count) { m_iMaxUploads = count; }
    int GetMaxDownloadsPerConnection() const { return m_iMaxDownloadsPerConnection; }
    void SetMaxDownloadsPerConnection(int count) { m_iMaxDownloadsPerConnection = count; }
    int GetMaxDownloads() const { return m_iMaxDownloads; }
    void SetMaxDownloads(int count) { m_iMaxDownloads = count; }
    // ---- end of file transfer limits ----
    // ---- Connection limits ("vuz:ConnectionLimits") ----
    int GetMaxConnectionsPerAddress() const { return m_iMaxConnectionsPerAddress; }
    void SetMaxConnectionsPerAddress(int count) { m_iMaxConnectionsPerAddress = count; }
    int GetMaxUnidentifiedConnections() const { return m_iMaxUnidentifiedConnections; }
    void SetMaxUnidentifiedConnections(int count) { m_iMaxUnidentifiedConnections = count; }
    int GetMaxUnidentifiedPerAddress() const { return m_iMaxUnidentifiedPerAddress; }
    void SetMaxUnidentifiedPerAddress(int count) { m_iMaxUnidentifiedPerAddress = count; }
    int GetIdentificationSeconds() const { return m_iIdentificationSeconds; }
    void SetIdentificationSeconds(int seconds) { m_iIdentificationSeconds = seconds; }
    // ---- end of connection limits ----
    // ---- The map of the user area's monitor page ("vuz:MonitorPageMap") ----
    // The address of the map library's script, and the tile addresses ("${z}", "${x}" and
    // "${y}" stand for the zoom level and the tile) of the street layer and the cycle layer
    // (empty: no cycle layer).
    const std::wstring& GetMonitorMapLibrary() const { return m_wstrMonitorMapLibrary; }
    const std::wstring& GetMonitorMapTiles() const { return m_wstrMonitorMapTiles; }
    const std::wstring& GetMonitorMapCycleTiles() const { return m_wstrMonitorMapCycleTiles; }
    void SetMonitorMap(const std::wstring& library, const std::wstring& tiles, const std::wstring& cycleTiles)
    {
        m_wstrMonitorMapLibrary = library;
        m_wstrMonitorMapTiles = tiles;
        m_wstrMonitorMapCycleTiles = cycleTiles;
    }
    // ---- end of the monitor page's map ----
    // ---- RTP ports ("vuz:RtpPorts") ----
    int GetFirstRtpPort() const { return m_iFirstRtpPort; }
    int GetLastRtpPort() const { return m_iLastRtpPort; }
    void SetRtpPorts(int first, int last)
    {
        m_iFirstRtpPort = first;
        m_iLastRtpPort = last;
    }
    // ---- Login limits ("vuz:LoginLimits") ----
    int GetLoginBlockSeconds() const { return m_iLoginBlockSeconds; }
    void SetLoginBlockSeconds(int seconds) { m_iLoginBlockSeconds = seconds; }
    // The pass phrase that recordings are signed with (empty: none yet), as UTF-8.
    void GetSignaturePassPhrase(std::string& passPhrase) const;
    void SetSignaturePassPhrase(const std::string& passPhrase);

private:
    bool m_bConnectPeers;
    bool m_bHasCertificate;
    bool m_bHasPrivateKey;
    bool m_bAllowInsecureConnections;
    bool m_bAllowSecureConnections;
    std::wstring m_wstrAdminPasswordHash;
    std::wstring m_wstrLogoutPassword;
    std::wstring m_wstrMapScriptAddress;
    std::wstring m_wstrCertificate;
    std::wstring m_wstrPrivateKey;
    std::wstring m_wstrUsersFolder;
    int m_iMaxExportMegabytes;
    std::wstring m_wstrTimeServerHost;
    int m_iBinaryPacketsPoolSize;
    int m_iConnectionPacketsPoolSize;
    int m_iNumInputThreads;
    long long m_llPushSenderID;
    std::wstring m_wstrPushServerKey;
    std::wstring m_wstrPushApplicationName;
    std::wstring m_wstrPushServerHost;
    int m_iPushServerPort;
    std::wstring m_wstrPushVerifyHost;
    std::wstring m_wstrPushServiceDomain;
    std::wstring m_wstrPushTrustedCAFile;
    std::wstring m_wstrSignaturePassPhrase;
    int m_iMaxPlaybacksPerMonitor;
    int m_iMaxPlaybacks;
    int m_iMaxUploadsPerConnection;
    int m_iMaxUploads;
    int m_iMaxDownloadsPerConnection;
    int m_iMaxDownloads;
    int m_iMaxConnectionsPerAddress;
    int m_iMaxUnidentifiedConnections;
    int m_iMaxUnidentifiedPerAddress;
    int m_iIdentificationSeconds;
    std::wstring m_wstrMonitorMapLibrary;
    std::wstring m_wstrMonitorMapTiles;
    std::wstring m_wstrMonitorMapCycleTiles;
    int m_iFirstRtpPort;
    int m_iLastRtpPort;
    int m_iLoginBlockSeconds;
};
