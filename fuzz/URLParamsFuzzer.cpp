// Feeds peer text to the request helpers of the web pages: the request target through
// ParseRequestObject (text up to the first NUL, as the server holds it), the whole input as
// a form body through CURLParamsMap::FromBuffer, URL decoding and encoding, and the "from"
// parameter through AddHTMLPagingBlock for a few page sizes and row counts; the whole input
// as a Cookie header through FromCookieHeader, checked against a plain reading of the rule,
// with its "usid" value through the session cookies map.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Runtime/URLCoding.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "URL parameter check failed: %s\n", what);
        std::abort();
    }
}

size_t Count(const std::string& text, const char* what)
{
    size_t count = 0;
    const size_t length = std::strlen(what);
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + length))
        count++;
    return count;
}

void CheckPaging(const CURLParamsMap& parameters, const std::string& pageUrl)
{
    struct SPage
    {
        int m_iPageSize;
        int m_iTotal;
    };
    static const SPage pages[] = {{10, 0},       {10, 95},         {25, 25},      {1, INT_MAX},
                                  {INT_MAX, INT_MAX}, {0, 5},      {-3, 7},       {7, 1000}};
    for (const SPage& page : pages)
    {
        std::string html;
        int first = -1;
        int last = -1;
        mu::AddHTMLPagingBlock(html, parameters, pageUrl.c_str(), page.m_iPageSize, page.m_iTotal, first, last);
        Check(first >= 0 && first <= page.m_iTotal, "first row outside the rows");
        Check(last >= first && last <= page.m_iTotal, "last row outside the rows");
        if (page.m_iPageSize > 0)
            Check(last - first <= page.m_iPageSize, "more rows than a page");
        if (html.empty())
            continue;
        // Four buttons in one paragraph: the URL adds no markup and leaves no attribute.
        Check(Count(html, "<") == 10 && Count(html, ">") == 10, "the page URL adds markup");
        size_t enabled = Count(html, "<button type='button' onclick='");
        Check(enabled + Count(html, "<button type='button' disabled>") == 4, "not four buttons");
        Check(Count(html, "'") == 8 + 2 * enabled, "the page URL ends an attribute");
        Check(Count(html, "\"") == 2 * enabled, "the page URL ends a script string");
    }
}

// The pairs a map holds.
class CCookies : public CBasicStringsMap
{
public:
    const std::map<std::string, std::string>& Pairs() const { return m_mapStrings; }
};

class CParameters : public CURLParamsMap
{
public:
    const std::map<std::string, std::string>& Pairs() const { return m_mapStrings; }
};

// The Cookie header rule read plainly: pairs split on ';', leading spaces dropped, name and
// value split at the first '=', pairs without '=' or name skipped, the first of a name kept.
std::map<std::string, std::string> CookiePairs(const std::string& header)
{
    std::map<std::string, std::string> pairs;
    size_t start = 0;
    for (;;)
    {
        size_t end = header.find(';', start);
        std::string segment = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t first = segment.find_first_not_of(' ');
        segment.erase(0, first == std::string::npos ? segment.size() : first);
        size_t equals = segment.find('=');
        if (equals != std::string::npos && equals > 0)
            pairs.emplace(segment.substr(0, equals), segment.substr(equals + 1));
        if (end == std::string::npos)
            return pairs;
        start = end + 1;
    }
}

void CheckCookies(const std::string& header)
{
    static CUserSessionCookiesMap sessions;
    static std::string known;
    if (known.empty())
        sessions.CreateCookie(known, L"alice");

    CCookies cookies;
    cookies.FromCookieHeader(header.data(), int(header.size()));
    Check(cookies.Pairs() == CookiePairs(header), "the cookies differ from the header's pairs");
    std::string value;
    if (!cookies.GetParam("usid", value))
        return;
    std::wstring user;
    bool known_cookie = value == known;
    Check(sessions.RevalidateCookie(value, user) == known_cookie, "an unknown session cookie was taken");
    Check(!known_cookie || user == L"alice", "a session cookie gave another user");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    const char* text = reinterpret_cast<const char*>(data);

    // The request target.
    std::string target(text, strnlen(text, size));
    std::string path;
    CURLParamsMap query;
    mu::ParseRequestObject(target.c_str(), path, query);
    Check(path.size() <= target.size() && target.compare(0, path.size(), path) == 0,
          "the path is not the start of the target");
    CheckPaging(query, path);

    // The form body, in a buffer of exactly its size.
    std::string body(text, size);
    CURLParamsMap form;
    form.FromBuffer(body.data(), int(body.size()));
    CheckPaging(form, body);

    // What the map writes, it reads back the same.
    CParameters parsed;
    parsed.FromBuffer(body.data(), int(body.size()));
    std::string written;
    parsed.ToString(written);
    CParameters reread;
    reread.FromBuffer(written.data(), int(written.size()));
    Check(reread.Pairs() == parsed.Pairs(), "the written parameters read back differently");

    CheckCookies(body);

    std::string decoded(body);
    mu::DecodeURL(decoded);
    Check(decoded.size() <= body.size(), "decoding made the text longer");
    std::string encoded(body);
    mu::EncodeURL(encoded);
    std::string again(encoded);
    mu::DecodeURL(again);
    Check(again == body, "encoded text does not decode to itself");
    return 0;
}
