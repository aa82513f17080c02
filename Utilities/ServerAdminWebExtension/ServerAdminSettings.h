#pragma once

// The administration site's own settings record, element "vuz:ServerAdminSettings" of the
// server parameters file: administrator password hash, TLS certificate and key, packet
// pools, connection switches, users folder, input threads, the time server and the
// push-messaging account.
// Reading leaves every field whose element or attribute is missing as it was.
//
// The password hash, the private key, the push server key and the recordings' signature pass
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

    CServerAdminSettings();

    // The defaults: no password, certificate or key, both connection kinds allowed, pools of
    // 10000 and 512 packets, one input thread, no push account.
    void Reset();
    void SyncXML(CEasyXMLNode& node, bool bSave);
    // Appends "vuz:ServerAdminSettings" to parent and writes into it.
    void ToXML(CEasyXMLNode& parent);
    // Reads from the element itself.
    void FromXML(CEasyXMLNode& element);

    const std::wstring& GetAdminPasswordHash() const { return m_wstrAdminPasswordHash; }
    void SetAdminPasswordHash(const std::wstring& hash) { m_wstrAdminPasswordHash = hash; }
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
    std::wstring m_wstrCertificate;
    std::wstring m_wstrPrivateKey;
    std::wstring m_wstrUsersFolder;
    std::wstring m_wstrTimeServerHost;
    int m_iBinaryPacketsPoolSize;
    int m_iConnectionPacketsPoolSize;
    int m_iNumInputThreads;
    long long m_llPushSenderID;
    std::wstring m_wstrPushServerKey;
    std::wstring m_wstrSignaturePassPhrase;
    int m_iMaxPlaybacksPerMonitor;
    int m_iMaxPlaybacks;
    int m_iMaxUploadsPerConnection;
    int m_iMaxUploads;
    int m_iMaxDownloadsPerConnection;
    int m_iMaxDownloads;
};
