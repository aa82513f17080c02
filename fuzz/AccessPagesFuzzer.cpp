// Feeds requests of a logged-in administrator to the access tables' pages of the
// administration site, over tables that hold a few rows of every kind (names with markup in
// them). The input is lines: the method ("GET" or "POST"), the request target, and the rest
// the POST body; "@TOKEN@" in the target or the body stands for the session's request token.
// The tables are set anew and the site made anew for every input. Checks: every answer is one
// HTTP reply; no page carries a script element but the site's own (names are escaped); no
// reply shows a stored password or its hash, nor the hash of a posted one, nor a posted
// password that is marked as one, unless the input brought that text elsewhere (a page shows
// the name it was asked for); the tables stay readable row by row.
#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "FuzzCheck.h"
#include "FuzzEcho.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

using fuzzsupport::Brought;
using fuzzsupport::Check;

namespace
{

std::string NextLine(const std::string& text, size_t& at)
{
    if (at >= text.size())
        return std::string();
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
        end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The hub (its tables), made once; the tables are set again and the site made anew for every
// input.
struct SAccessBench
{
    SAccessBench()
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        // The stored passwords and their hashes.
        for (const wchar_t* password : {L"alice secret", L"bob secret", L"device secret"})
        {
            const std::wstring hash = CAccessPermissionTables::HashPassword(password);
            m_vSecrets.push_back(std::string(password, password + std::wcslen(password)));
            m_vSecrets.push_back(std::string(hash.begin(), hash.end()));
        }
    }

    // A site of its own for the input, with a live session: an input that logs out or
    // changes the site's state leaves nothing to the next.
    void StartSite()
    {
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetProtocolManagement(m_pHub);
        m_pAdmin->SetAdminPassword("fuzz admin"); // not the default: the pages are reached
        m_pAdmin->GetSessionCookies()->CreateCookie(m_sCookie);
        CServerAdminSessionContext session;
        session.SetCookie(m_sCookie);
        m_sToken = CServerAdminWebExtension::GetRequestToken(&session);
    }

    void EndSite()
    {
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pAdmin = nullptr;
    }

    void ResetTables()
    {
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        tables->SetDefaultPermissions();
        tables->SetUserEntryByName(L"alice", L"alice secret", false);
        tables->SetUserEntryByName(L"<script>b&'\"", L"bob secret", true);
        tables->SetDeviceEntryByID(7, L"device secret");
        tables->SetDeviceEntryByID(12, L"");
        tables->AddDefaultDeviceAccessPermissionEntry(7, EDAL_LEVEL_AWARE);
        tables->AddDefaultUserAccessPermissionEntry(L"<script>b&'\"", EDAL_LEVEL_ACTIVE);
        tables->AddUserDeviceAccessPermissionEntry(L"alice", 7, EDAL_LEVEL_ACTIVE);
        tables->AddUserDeviceAccessPermissionEntry(L"<script>c", 9, EDAL_LEVEL_PASSIVE);
    }

    CMessagingProtocolManagement* m_pHub;
    CServerAdminWebExtension* m_pAdmin = nullptr;
    std::string m_sCookie;
    std::string m_sToken;
    std::vector<std::string> m_vSecrets;
};

SAccessBench& Bench()
{
    static SAccessBench* bench = new SAccessBench(); // lives for the process
    return *bench;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SAccessBench& bench = Bench();
    bench.ResetTables();
    bench.StartSite();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const std::string method = NextLine(input, at);
    std::string target = NextLine(input, at);
    std::string body = at < input.size() ? input.substr(at) : std::string();
    ReplaceAll(target, "@TOKEN@", bench.m_sToken);
    ReplaceAll(body, "@TOKEN@", bench.m_sToken);
    // The server holds the target up to its first NUL.
    target = target.c_str();

    CAdminContextDouble context;
    context.m_sCookies = "sid=" + bench.m_sCookie;
    if (method == "POST")
        bench.m_pAdmin->Post(&context, target.c_str(), body.data(), static_cast<int>(body.size()));
    else
        bench.m_pAdmin->Get(&context, target.c_str(), method != "HEAD");
    const std::string reply = context.Take();
    bench.m_pAdmin->ReleasePrivateData(context.m_pPrivateData);

    if (!reply.empty())
    {
        Check(reply.compare(0, 9, "HTTP/1.1 ") == 0);
        Check(Contains(reply, "\r\n\r\n"));
        Check(fuzzsupport::OnlyOwnScripts(reply));
        for (const std::string& secret : bench.m_vSecrets)
            Check(!Contains(reply, secret) || Brought(secret, {&target, &body}));
        // Nor the hash of a password the input posted, nor the password itself when it is
        // marked as one ("Secret-..."; a shorter text may be in a page by chance) and the
        // input did not bring it anywhere but in the password fields.
        CURLParamsMap form;
        form.FromBuffer(body.data(), static_cast<int>(body.size()));
        std::string password;
        if (form.GetParam("newpass1", password))
        {
            std::wstring wide;
            mu::ConvertString(password.data(), static_cast<int>(password.size()), wide);
            std::wstring wideHash = CAccessPermissionTables::HashPassword(wide);
            const std::string hash(wideHash.begin(), wideHash.end());
            Check(!Contains(reply, hash) || Brought(hash, {&target, &body}));
            if (password.compare(0, 7, "Secret-") == 0 && Contains(reply, password))
            {
                std::string others = body;
                for (const char* field : {"newpass1=", "newpass2="})
                    for (size_t at = others.find(field); at != std::string::npos; at = others.find(field, at + 1))
                        others.erase(at, std::min(others.find('&', at), others.size()) - at);
                Check(Brought(password, {&target, &others}));
            }
        }
    }
    CAccessPermissionTables* tables = bench.m_pHub->GetAccessPermissionTables();
    std::wstring name;
    int device;
    EDeviceAccessLevel level;
    for (int i = 0; i < tables->GetNumUserDeviceAccessPermissionEntries(); ++i)
        Check(tables->GetUserDeviceAccessPermissionEntry(i, name, device, level));
    for (int i = 0; i < tables->GetNumUserEntries(); ++i)
        Check(tables->GetUserEntry(i, name));
    bench.EndSite();
    return 0;
}
