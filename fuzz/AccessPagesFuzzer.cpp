// Feeds requests of a logged-in administrator to the access tables' pages of the
// administration site, over tables that hold a few rows of every kind (names with markup in
// them). The input is lines: the method ("GET" or "POST"), the request target, and the rest
// the POST body; "@TOKEN@" in the target or the body stands for the session's request token.
// The tables are set anew and the site made anew for every input. Checks: every answer is one
// HTTP reply; no page carries a script element but the site's own (names are escaped); no
// reply shows a stored password or its hash, nor the hash of a posted one, nor a posted
// password that is marked as one, in any form a page can carry it (HTML-escaped, URL-encoded,
// in a script string), unless the input brought that text elsewhere (a page shows the name it
// was asked for, HTML-escaped without its control characters); the tables stay readable row
// by row.
#include <algorithm>
#include <cctype>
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

// The stored passwords: one with a space only, one with every character that HTML escapes.
const wchar_t ALICE_PASSWORD[] = L"alice secret";
const wchar_t BOB_PASSWORD[] = L"bob's <secret> & \"more\"";
const wchar_t DEVICE_PASSWORD[] = L"device secret";

// The hub (its tables), made once; the tables are set again and the site made anew for every
// input.
struct SAccessBench
{
    SAccessBench()
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        // The stored passwords and their hashes (in either case), each with the forms a page
        // can carry it in.
        for (const wchar_t* password : {ALICE_PASSWORD, BOB_PASSWORD, DEVICE_PASSWORD})
        {
            const std::wstring hash = CAccessPermissionTables::HashPassword(password);
            std::string lower(hash.begin(), hash.end());
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (const std::string& secret : {std::string(password, password + std::wcslen(password)),
                                              std::string(hash.begin(), hash.end()), lower})
                m_vSecrets.push_back({secret, fuzzsupport::SecretForms(secret)});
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
        tables->SetUserEntryByName(L"alice", ALICE_PASSWORD, false);
        tables->SetUserEntryByName(L"<script>b&'\"", BOB_PASSWORD, true);
        tables->SetDeviceEntryByID(7, DEVICE_PASSWORD);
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
    struct SSecret
    {
        std::string m_sText;
        std::vector<std::string> m_vForms;
    };
    std::vector<SSecret> m_vSecrets;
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
        // A form the input wrote itself may be echoed as it is, also where it is part of a
        // longer escape ("\x3device\x2Bsecret" shows "device\x2Bsecret").
        for (const SAccessBench::SSecret& secret : bench.m_vSecrets)
            for (const std::string& form : secret.m_vForms)
                Check(!Contains(reply, form) || Brought(secret.m_sText, {&target, &body}) ||
                      Brought(form, {&target, &body}));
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
            if (password.compare(0, 7, "Secret-") == 0 && fuzzsupport::ShowsSecret(reply, password))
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
