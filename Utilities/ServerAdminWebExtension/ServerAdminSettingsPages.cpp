#include "ServerAdminWebExtension/ServerAdminSettingsPages.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/GZFile.h"
#include "Data/HTMLEscapes.h"
#include "Data/LogRecorder.h"
#include "Data/LoggingParameters.h"
#include "Data/MultipartFormParser.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MiscLinuxSystemUsage.h"
#include "Runtime/SecretText.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminSettings.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "ServerAdminWebExtension/SetNumInputThreadsTask.h"
#include "ServerAdminWebExtension/SettingLimits.h"

namespace
{

const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const size_t MAX_PLAIN_PARAMETERS = 65536;
const unsigned long long BYTES_PER_PACKET = 1600;
const int FIRST_POOL_OPTION = 1000;
const int MIN_POOL_OPTIONS_LIMIT = 20000;
const char SAVE_FAILED[] = "Settings could not be saved";
const char CERTIFICATE_PLACEHOLDER[] = "-----BEGIN CERTIFICATE-----&#10;...&#10;-----END CERTIFICATE-----";
const char KEY_PLACEHOLDER[] = "-----BEGIN RSA PRIVATE KEY-----&#10;...&#10;-----END RSA PRIVATE KEY-----";

std::string PageStart(const char* title)
{
    return std::string(HTML_HEAD) + "<title>" + title + "</title></head><body><h1>" + title +
           "</h1><a href='main_menu'>Main Menu</a><br/>";
}

std::string TokenField(CServerAdminSessionContext* session)
{
    return "<input type='hidden' name='token' value='" +
           mu::HTMLText(CServerAdminWebExtension::GetRequestToken(session)) + "'/>";
}

std::string TokenQuery(CServerAdminSessionContext* session)
{
    return "token=" + mu::URLComponent(CServerAdminWebExtension::GetRequestToken(session));
}

CURLParamsMap FormOf(const void* body, int length)
{
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    return form;
}

bool IsChecked(const CURLParamsMap& form, const char* name)
{
    std::string value;
    return form.GetParam(name, value) && value == "on";
}

std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// The error page of a refused request, logged with the request's address.
bool Refuse(CServerAdminWebExtension* extension, IWebServerExtContext* context, const std::string& path,
            const char* message)
{
    extension->LogPeerRequest(Wide(message).c_str(), extension->GetRemoteAddress(context), path);
    return WriteHTMLTextError(context, message);
}

std::string Megabytes(unsigned long long packets)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", double(packets * BYTES_PER_PACKET) / 1048576.0);
    return text;
}

std::string Checked(bool checked)
{
    return checked ? " checked='checked'" : "";
}

// The settings file holds secrets: it is saved by the browser, never shown, and kept in no cache.
bool WriteDownload(IWebServerExtContext* context, const char* contentType, const char* fileName, const void* data,
                   int length)
{
    std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + contentType +
                       "\r\nContent-Disposition: attachment; filename=\"" + fileName +
                       "\"\r\nContent-Length: " + std::to_string(length) +
                       "\r\nCache-Control: no-store\r\nPragma: no-cache\r\nX-Content-Type-Options: nosniff\r\n\r\n";
    if (!context->Write(head.data(), static_cast<int>(head.size())))
        return false;
    return length == 0 || context->Write(data, length);
}

} // namespace

bool ServerParameters(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                      const std::string&, const CURLParamsMap&, bool)
{
    std::string text;
    extension->GetParamsXML(text);
    if (text.size() > MAX_PLAIN_PARAMETERS)
        return WriteHTMLTextError(context, "Parameters too big - use compressed parameters instead.");
    return WriteDownload(context, "text/xml", "server_parameters.xml", text.data(), static_cast<int>(text.size()));
}

bool ServerParametersCompressed(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    std::string text;
    extension->GetParamsXML(text);
    CMemBlockPtr block;
    bool packed;
    {
        CGZFile gzip;
        packed = gzip.SetWriter(&block) &&
                 gzip.Write(text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
        packed = gzip.Close() && packed;
    }
    if (!packed)
        return WriteHTMLTextError(context, "Parameters could not be compressed");
    return WriteDownload(context, "application/x-gzip", "server_parameters.xml.gz", block.GetData(),
                         static_cast<int>(block.GetPos()));
}

bool BackupSettings(CServerAdminWebExtension*, CServerAdminSessionContext* session, IWebServerExtContext* context,
                    const std::string&, const CURLParamsMap&, bool)
{
    std::string html = PageStart("Backup Settings") +
                       "<p>To backup all settings, click and save file:</p>"
                       "<button type='button' id='download_xml' onclick='window.location=\"server_parameters.xml\"'>"
                       "Server Parameters</button> "
                       "<button type='button' id='download_gz' "
                       "onclick='window.location=\"server_parameters.xml.gz\"'>Server Parameters (Compressed)</button>"
                       "<form enctype='multipart/form-data' action='upload_settings_file?" +
                       mu::HTMLText(TokenQuery(session)) +
                       "' method='post'><p>To restore settings, upload settings file:</p>"
                       "<input type='file' name='file' size='40'/> <input type='submit' value='Upload'/></form>"
                       "</body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool SettingsFileContent(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                         const void* body, int length)
{
    const char* boundary = context->GetContentBoundary();
    if (!boundary || !*boundary)
        return Refuse(extension, context, path, "Invalid upload protocol");
    CMultipartFormParser parser;
    if (!body || length <= 0 || !parser.FromBuffer(body, length, boundary))
        return Refuse(extension, context, path, "Failed to parse uploaded content");
    const SFormPart* part = parser.FindPartByName("file");
    if (!part)
        return Refuse(extension, context, path, "Failed to find file in uploaded content");
    // The whole document is read before any setting changes: a refused file changes nothing.
    std::string text(part->m_pData ? part->m_pData : "", static_cast<size_t>(part->m_iDataLength));
    std::wstring hash;
    extension->AccessSettings([&hash](CServerAdminSettings& settings) { hash = settings.GetAdminPasswordHash(); });
    if (!extension->SetParamsXML(text))
        return Refuse(extension, context, path, "Invalid settings file");
    bool passwordChanged = false;
    extension->AccessSettings([&](CServerAdminSettings& settings) {
        passwordChanged = settings.GetAdminPasswordHash() != hash;
    });
    // A restored administrator password ends every other administrator session.
    if (passwordChanged)
        extension->GetSessionCookies()->ExpireOtherCookies(session ? session->GetCookie() : std::string());
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, SAVE_FAILED);
    extension->LogRequest(IBaseLogger::SEV_STATUS, L"Settings restored from an uploaded file",
                          extension->GetRemoteAddress(context), path);
    std::string html = std::string(HTML_HEAD) +
                       "<title>Parameters Saved</title><meta http-equiv='refresh' content='1;url=main_menu'/>"
                       "</head><body><h1>Parameters Saved</h1></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool ServerAuthentication(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                          IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    std::wstring certificate;
    bool hasCertificate = false;
    bool hasKey = false;
    bool keyStored = false;
    extension->AccessSettings([&](CServerAdminSettings& settings) {
        hasCertificate = settings.GetCertificate(certificate);
        std::wstring key;
        hasKey = settings.GetPrivateKey(key);
        keyStored = !key.empty();
        mu::WipeText(key);
    });
    const char* toggle = "document.getElementById(\"%s\").disabled=!this.checked;";
    char certificateToggle[96];
    char keyToggle[96];
    std::snprintf(certificateToggle, sizeof(certificateToggle), toggle, "certificate");
    std::snprintf(keyToggle, sizeof(keyToggle), toggle, "priv_key");
    // The stored key never leaves the server: its area is empty and shows only the form of a key.
    std::string html = PageStart("Server Authentication") +
                       "<form name='input' action='set_server_authentication' method='post'>" + TokenField(session) +
                       "<table><tr><td><input type='checkbox' name='has_certificate' id='has_certificate'" +
                       Checked(hasCertificate) + " onclick='" + certificateToggle +
                       "'/>Certificate</td><td><textarea name='certificate' id='certificate' cols='70' rows='18'"
                       " placeholder='" +
                       CERTIFICATE_PLACEHOLDER + "'" + (hasCertificate ? "" : " disabled='disabled'") + ">" +
                       mu::HTMLText(certificate) +
                       "</textarea></td></tr>"
                       "<tr><td><input type='checkbox' name='has_key' id='has_key'" +
                       Checked(hasKey) + " onclick='" + keyToggle +
                       "'/>Private Key</td><td><textarea name='priv_key' id='priv_key' cols='70' rows='18'"
                       " placeholder='" +
                       KEY_PLACEHOLDER + "'" + (hasKey ? "" : " disabled='disabled'") + "></textarea>" +
                       (keyStored ? "<br/>A private key is stored: leave the field empty to keep it." : "") +
                       "</td></tr></table><input type='submit' value='Submit'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool SetServerAuthentication(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                             const void* body, int length)
{
    CURLParamsMap form = FormOf(body, length);
    bool hasCertificate = IsChecked(form, "has_certificate");
    bool hasKey = IsChecked(form, "has_key");
    std::string text;
    form.GetParam("certificate", text);
    std::wstring certificate = Wide(text);
    text.clear();
    form.GetParam("priv_key", text);
    std::wstring key = Wide(text);
    mu::WipeText(text);
    // An empty key field keeps the stored key (the page never shows it).
    if (hasKey && key.empty())
        extension->AccessSettings([&](CServerAdminSettings& settings) { settings.GetPrivateKey(key); });

    std::string cleanCertificate, cleanKey;
    CServerAdminWebExtension::CleanFromPEM(certificate, cleanCertificate);
    CServerAdminWebExtension::CleanFromPEM(key, cleanKey);
    bool pairGiven = hasCertificate && hasKey && !cleanCertificate.empty() && !cleanKey.empty();
    mu::WipeText(cleanKey);
    if (pairGiven && !CServerAdminWebExtension::IsMatchingTLSPair(certificate, key))
    {
        mu::WipeText(key);
        return Refuse(extension, context, path, "The private key does not belong to the certificate");
    }
    extension->AccessSettings([&](CServerAdminSettings& settings) {
        settings.SetCertificate(hasCertificate, certificate);
        settings.SetPrivateKey(hasKey, key);
    });
    mu::WipeText(key);
    extension->SaveSettings();
    extension->ApplyEncryptionParameters();
    return WriteHTMLRedirectCode(context, 0, "main_menu");
}

bool ConfigureUserArea(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    std::string html = std::string(HTML_HEAD) +
                       "<title>Users Area</title></head><body><h1>Users Area</h1><a href='main_menu'>Main Menu</a>"
                       "<form action='configure_user_area' method='post'>" +
                       TokenField(session) +
                       "Users Folder: <input type='text' name='users_dir' id='users_dir' size='70' value='" +
                       mu::HTMLText(extension->GetUsersFolder()) +
                       "'/> <input type='submit' value='Submit'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool ConfigureUserArea(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                       const void* body, int length)
{
    CURLParamsMap form = FormOf(body, length);
    std::string folder;
    if (!form.GetParam("users_dir", folder) || folder.empty())
        return Refuse(extension, context, path, "Users directory may not be empty!");
    std::wstring wide = Wide(folder);
    extension->AccessSettings([&](CServerAdminSettings& settings) { settings.SetUsersFolder(wide); });
    extension->ApplyUserAreaParameters();
    extension->SaveSettings();
    return WriteHTMLRedirectCode(context, 0, "main_menu");
}

bool ConfigureLogging(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CLogRecorder* recorder = extension->GetLogRecorder();
    if (!recorder)
        return WriteHTMLTextError(context, "No log recorder");
    int current = static_cast<int>(recorder->m_eLogSeverity.load());
    const wchar_t* currentName = SLoggingParameters::GetLogSeverityName(current);
    std::string options;
    for (int index = 0; const wchar_t* name = SLoggingParameters::GetLogSeverityName(index); ++index)
    {
        std::string text = mu::HTMLText(std::wstring(name));
        options += "<option value='" + text + "'" + (index == current ? " selected='selected'" : "") + ">" + text +
                   "</option>";
    }
    std::string html =
        PageStart("Configure Logging") + "<form action='set_logging_params' method='post'>" + TokenField(session) +
        "<input type='hidden' name='severity' id='severity' value='" +
        mu::HTMLText(std::wstring(currentName ? currentName : L"")) +
        "'/><table><tr><td>Maximal number of messages:</td><td><input type='text' name='msgnum' id='msgnum' value='" +
        std::to_string(recorder->m_iMaxNumberOfLogMessages.load()) +
        "'/></td></tr><tr><td>Minimal Log Severity:</td><td><select id='sel_severity' "
        "onchange='document.getElementById(\"severity\").value=this.value;'>" +
        options + "</select></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool SetLoggingParams(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                      const std::string& path, const CURLParamsMap&, const void* body, int length)
{
    CLogRecorder* recorder = extension->GetLogRecorder();
    if (!recorder)
        return WriteHTMLTextError(context, "No log recorder");
    CURLParamsMap form = FormOf(body, length);
    std::string number, severity;
    if (!form.GetParam("msgnum", number))
        return Refuse(extension, context, path, "Missing number of messages");
    if (!form.GetParam("severity", severity))
        return Refuse(extension, context, path, "Missing severity");
    long count = std::strtol(number.c_str(), nullptr, 10);
    if (count < 1 || count > settinglimits::MaxLogMessages())
        return Refuse(extension, context, path, "Invalid number of messages");
    int index = SLoggingParameters::GetLogSeverityIndex(Wide(severity).c_str());
    if (index < 0)
        return Refuse(extension, context, path, "Invalid severity value");
    recorder->m_eLogSeverity = static_cast<IBaseLogger::Severity>(index);
    recorder->m_iMaxNumberOfLogMessages = static_cast<int>(count);
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, SAVE_FAILED);
    return WriteHTMLRedirectCode(context, 0, "main_menu");
}

bool SetClientOptions(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                      const std::string&, const CURLParamsMap&, const void* body, int length)
{
    CURLParamsMap form = FormOf(body, length);
    bool peers = IsChecked(form, "p2p");
    bool insecure = IsChecked(form, "allow_insecure");
    bool secure = IsChecked(form, "allow_secure");
    extension->AccessSettings([&](CServerAdminSettings& settings) {
        settings.EnableP2P(peers);
        settings.AllowInsecureConnections(insecure);
        settings.AllowSecureConnections(secure);
    });
    if (CMessagingProtocolManagement* hub = extension->GetProtocolManagement())
    {
        hub->AllowInsecureConnections(insecure);
        hub->AllowSecureConnections(secure);
    }
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, SAVE_FAILED);
    return WriteHTMLRedirectCode(context, 0, "main_menu");
}

bool SetPacketsPoolSize(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters, bool)
{
    int size = parameters.GetParamInt("size", 0);
    if (size < CServerAdminSettings::MIN_BINARY_PACKETS_POOL_SIZE ||
        size > CServerAdminSettings::MAX_BINARY_PACKETS_POOL_SIZE)
        return Refuse(extension, context, path, "Invalid packets pool size");
    extension->AccessSettings([&](CServerAdminSettings& settings) { settings.SetBinaryPacketsPoolSize(size); });
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, SAVE_FAILED);
    bool written = WriteHTMLRedirectCode(context, 0, "resource_limits");
    if (CMessagingProtocolManagement* hub = extension->GetProtocolManagement())
        hub->SetBinaryPacketsPoolSize(size);
    return written;
}

bool SetConnectionPoolSize(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                           IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                           bool)
{
    int size = parameters.GetParamInt("size", 0);
    if (size < CServerAdminSettings::MIN_CONNECTION_PACKETS_POOL_SIZE ||
        size > CServerAdminSettings::MAX_CONNECTION_PACKETS_POOL_SIZE)
        return Refuse(extension, context, path, "Invalid connection packets pool size");
    if (CMessagingProtocolManagement* hub = extension->GetProtocolManagement())
        hub->SetConnectionPacketsPoolSize(size);
    extension->AccessSettings([&](CServerAdminSettings& settings) { settings.SetConnectionPacketsPoolSize(size); });
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, SAVE_FAILED);
    return WriteHTMLRedirectCode(context, 0, "resource_limits");
}

bool SetNumInputThreads(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        bool withBody)
{
    int count = parameters.GetParamInt("num", 0);
    if (count < CServerAdminSettings::MIN_INPUT_THREADS || count > CServerAdminSettings::MAX_INPUT_THREADS)
        return Refuse(extension, context, path, "Invalid number of input threads");
    // A HEAD request changes nothing (its view of the connection ends with the request).
    if (!withBody)
        return WriteHTMLRedirectCode(context, 0, "resource_limits");
    extension->AccessSettings([&](CServerAdminSettings& settings) { settings.SetNumInputThreads(count); });
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, SAVE_FAILED);
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    int index = -1;
    IScheduler* scheduler = hub ? hub->GetSendingScheduler(index) : nullptr;
    if (scheduler)
    {
        SSetNumInputThreadsTask* task = new SSetNumInputThreadsTask(hub, context, count);
        if (scheduler->Schedule(0, "set number of input threads", task, nullptr, nullptr, nullptr, 0))
            return true;
        task->Abort(nullptr, nullptr, 0);
    }
    return WriteHTMLTextError(context, "problem: scheduler not found");
}

bool Clients(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
             const std::string&, const CURLParamsMap&, bool)
{
    bool peers = false, insecure = false, secure = false;
    extension->AccessSettings([&](CServerAdminSettings& settings) {
        peers = settings.IsP2P();
        insecure = settings.AreInsecureConnectionsAllowed();
        secure = settings.AreSecureConnectionsAllowed();
    });
    const std::string token = mu::HTMLText(TokenQuery(session));
    std::string html =
        PageStart("Clients Management") + "<form action='set_client_options' method='post'>" + TokenField(session) +
        "<input type='checkbox' name='p2p' id='p2p'" + Checked(peers) +
        "/>Connect monitors with devices peer to peer.<br/>"
        "<input type='checkbox' name='allow_insecure' id='allow_insecure'" +
        Checked(insecure) +
        "/>Allow insecure connections.<br/>"
        "<input type='checkbox' name='allow_secure' id='allow_secure'" +
        Checked(secure) +
        "/>Allow secure connections.<br/><input type='submit' value='Apply'/></form>"
        "<div style='border: 1px solid black; padding: 4px; margin-top: 8px'>"
        "<button type='button' onclick='window.location=\"disconnect_remote_clients?" +
        token +
        "\"'>Disconnect Remote Clients</button> "
        "<button type='button' onclick='window.location=\"disconnect_recover_packets?" +
        token + "\"'>Disconnect Clients and Recover Lost Packets</button></div></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool ResourceLimits(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                    IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    int poolSize = 0, connectionLimit = 0, inputThreads = 0;
    extension->AccessSettings([&](CServerAdminSettings& settings) {
        poolSize = settings.GetBinaryPacketsPoolSize();
        connectionLimit = settings.GetConnectionPacketsPoolSize();
        inputThreads = settings.GetNumInputThreads();
    });
    int current = 0, used = 0, peak = 0;
    if (hub)
    {
        poolSize = hub->GetBinaryPacketsPoolSize();
        connectionLimit = hub->GetConnectionPacketsPoolSize();
        int running = hub->GetNumInputThreads();
        if (running > 0)
            inputThreads = running;
        current = hub->GetCurrentBinaryPacketsPoolSize();
        used = hub->GetBinaryPacketsUsedPoolSize();
        peak = hub->GetBinaryPacketsPeakUsageCount();
    }
    // The token is plain URL text; the script joins it to the targets.
    const std::string token = TokenQuery(session);
    std::string html =
        std::string(HTML_HEAD) +
        "<title>Resource Limits</title><script>"
        "function SetPacketsPoolSize(){window.location='set_packets_pool_size?size='+"
        "document.getElementById('sel_packets_pool_size').value+'&" +
        token +
        "';}"
        "function SetConnectionPoolSize(){window.location='set_connection_pool_size?size='+"
        "document.getElementById('connection_pool_size').value+'&" +
        token +
        "';}"
        "function SetInputThreadsCount(){window.location='set_num_input_threads?num='+"
        "document.getElementById('sel_input_threads_count').value+'&" +
        token + "';}</script></head><body><h1>Resource Limits</h1><a href='main_menu'>Main Menu</a><ul>";

    html += "<li>Packets pool size<table><tr><th></th><th>#Packets</th><th>RAM Size (MBs)</th></tr>";
    const struct
    {
        const char* label;
        int count;
    } rows[] = {{"Current Limit:", current}, {"Currently Used:", used}, {"Max Used:", peak}};
    for (const auto& row : rows)
        html += std::string("<tr><td>") + row.label + "</td><td>" + std::to_string(row.count) + "</td><td>" +
                Megabytes(static_cast<unsigned long long>(row.count < 0 ? 0 : row.count)) + "</td></tr>";

    // 1,000, 2,000, 5,000, 10,000, ... up to the memory's room, never beyond the settings' bound.
    unsigned long long memoryLimit = mu::GetPhysicalMemorySize() / BYTES_PER_PACKET;
    unsigned long long limit = memoryLimit > MIN_POOL_OPTIONS_LIMIT ? memoryLimit : MIN_POOL_OPTIONS_LIMIT;
    if (limit > static_cast<unsigned long long>(CServerAdminSettings::MAX_BINARY_PACKETS_POOL_SIZE))
        limit = CServerAdminSettings::MAX_BINARY_PACKETS_POOL_SIZE;
    const double factors[] = {2.0, 2.5, 2.0};
    std::string options;
    double value = FIRST_POOL_OPTION;
    for (int step = 0; static_cast<unsigned long long>(value) <= limit; ++step)
    {
        int option = static_cast<int>(value);
        std::string bytes;
        mu::GetByteCountString(static_cast<unsigned long long>(option) * BYTES_PER_PACKET, bytes);
        char text[96];
        std::snprintf(text, sizeof(text), "%d - %s", option, bytes.c_str());
        options += "<option value='" + std::to_string(option) + "'" +
                   (option == poolSize ? " selected='selected'" : "") + ">" + mu::HTMLText(std::string(text)) +
                   "</option>";
        value = static_cast<double>(static_cast<long long>(value * factors[step % 3]));
    }
    html += "<tr><td>New Limit:</td><td><select id='sel_packets_pool_size'>" + options +
            "</select> <button type='button' onclick='SetPacketsPoolSize()'>Set</button></td><td>" +
            Megabytes(static_cast<unsigned long long>(poolSize < 0 ? 0 : poolSize)) + "</td></tr></table></li>";

    html += "<li>Single connection packets pool limit: <input type='number' id='connection_pool_size' value='" +
            std::to_string(connectionLimit) +
            "'/> <button type='button' onclick='SetConnectionPoolSize()'>Set</button></li>";

    int processors = mu::GetNumProcessors();
    if (processors > CServerAdminSettings::MAX_INPUT_THREADS)
        processors = CServerAdminSettings::MAX_INPUT_THREADS;
    std::string threads;
    for (int count = 1; count <= processors || count == 1; ++count)
        threads += "<option value='" + std::to_string(count) + "'" +
                   (count == inputThreads ? " selected='selected'" : "") + ">" + std::to_string(count) + "</option>";
    html += "<li>Threads<br/>Input: <select id='sel_input_threads_count'>" + threads +
            "</select> <button type='button' onclick='SetInputThreadsCount()'>Set</button></li></ul></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}
