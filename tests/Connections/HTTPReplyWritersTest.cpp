/*
 * Pins the exact bytes that the reply writers in mu hand to a web server context: plain HTTP heads
 * and bodies, SOAP replies, redirect pages and paging bars, plus the splitting of a request target
 * into path and parameters. The writer tests pass a CWebContextRecorder and compare its m_vWrites
 * as a list, so the division into writes counts as much as the text. Failures are staged through
 * m_setRefused, which holds zero-based write indexes; a refused write still shows up in m_vWrites.
 * The last test works backwards: it decodes the generated buttons as a browser would and compares
 * the result with the URL put in.
 */
#include "Connections/HTTPReplyWriters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Data/EasyXML.h"
#include "Data/XMLEscapes.h"
#include "Connections/WebContextRecorder.h"

namespace
{
// Ends with the line break of its last header but not with the blank line that closes a head, so
// the expected heads append one more "\r\n". It stands after Content-Length, and only in heads
// written with the cacheable flag false.
const std::string NO_CACHE =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
// Stops right after "Content-Length: " so that a test can put the decimal byte count between this
// and SOAP_HEAD_END.
const std::string SOAP_HEAD_START = "HTTP/1.1 200 OK\r\n"
                                    "Content-Type: application/soap+xml; charset=utf-8\r\n"
                                    "Content-Length: ";
// The leading line break ends the Content-Length line and the double one at the end closes the
// head. SOAP heads carry no cache headers.
const std::string SOAP_HEAD_END = "\r\nSOAPAction: \"http://www.w3.org/2003/05/soap-envelope\"\r\n\r\n";

// Checks the head on its own: one write, with status, reason, type, length and cache lines in a
// fixed order.
TEST(HTTPReplyWriters, ResponseHeads)
{
    struct SCase
    {
        int m_iStatus;
        const char* m_pszReason;
        std::string m_sContentType;
        bool m_bCacheable;
        // Only announced in Content-Length, as no body is passed here. INT_MAX shows that the
        // largest int is printed in full, as 2147483647.
        int m_iLength;
        std::string m_sHead;
    };
    // 312 characters in total: 12 for "application/" and 300 for the filler.
    const std::string longType = "application/" + std::string(300, 'x');
    const SCase cases[] = {
        {200, "OK", "text/plain", false, 2,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" + NO_CACHE + "\r\n"},
        {200, "OK", "text/plain", true, 2, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n"},
        {404, "Not Found", "text/html", false, 0,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n" + NO_CACHE + "\r\n"},
        {206, "Partial Content", "video/mp4", true, INT_MAX,
         "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 2147483647\r\n\r\n"},
        // Longer than the usual head buffer: sent whole, in one write.
        {200, "OK", longType, false, 7,
         "HTTP/1.1 200 OK\r\nContent-Type: " + longType + "\r\nContent-Length: 7\r\n" + NO_CACHE + "\r\n"},
    };
    for (const SCase& c : cases)
    {
        CWebContextRecorder context;
        EXPECT_TRUE(mu::WriteHttpContentHeader(c.m_iStatus, c.m_pszReason, c.m_sContentType.c_str(), c.m_bCacheable,
                                               c.m_iLength, &context));
        // ASSERT rather than EXPECT, because the next line indexes the first write. A failure here
        // leaves the whole test, so the remaining cases are not run.
        ASSERT_EQ(1u, context.m_vWrites.size()) << c.m_pszReason;
        EXPECT_EQ(c.m_sHead, context.m_vWrites[0]);

        // The head is write 0, so refusing that index must turn the result into false.
        CWebContextRecorder refusing;
        refusing.m_setRefused = {0};
        EXPECT_FALSE(mu::WriteHttpContentHeader(c.m_iStatus, c.m_pszReason, c.m_sContentType.c_str(), c.m_bCacheable,
                                                c.m_iLength, &refusing));
    }
}

// Checks how head and body combine: the head is write 0, the body write 1, and the body is tried
// only after the head was accepted.
TEST(HTTPReplyWriters, HeadAndBody)
{
    const std::string plainHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
    struct SCase
    {
        const char* m_pszName;
        const char* m_pData;
        int m_iLength;
        // Indexes of the writes to refuse: 0 is the head, 1 the body.
        std::set<int> m_setRefused;
        bool m_bResult;
        std::vector<std::string> m_vWrites;
    };
    // Null data and zero length both leave out the second write but differ in the head: null with
    // length 5 announces 5 bytes, "hi" with length 0 announces none. A negative length fails
    // before the head, so no write is expected at all.
    const SCase cases[] = {
        {"body", "hi", 2, {}, true, {plainHead + "2\r\n" + NO_CACHE + "\r\n", "hi"}},
        {"null body keeps its length", nullptr, 5, {}, true, {plainHead + "5\r\n" + NO_CACHE + "\r\n"}},
        {"null body, head refused", nullptr, 5, {0}, false, {plainHead + "5\r\n" + NO_CACHE + "\r\n"}},
        {"empty body", "hi", 0, {}, true, {plainHead + "0\r\n" + NO_CACHE + "\r\n"}},
        {"head refused: no body", "hi", 2, {0}, false, {plainHead + "2\r\n" + NO_CACHE + "\r\n"}},
        {"body refused", "hi", 2, {1}, false, {plainHead + "2\r\n" + NO_CACHE + "\r\n", "hi"}},
        {"negative length", "hi", -1, {}, false, {}},
    };
    for (const SCase& c : cases)
    {
        CWebContextRecorder context;
        context.m_setRefused = c.m_setRefused;
        EXPECT_EQ(c.m_bResult, mu::WriteHttpContent("text/plain", false, c.m_pData, c.m_iLength, &context))
            << c.m_pszName;
        EXPECT_EQ(c.m_vWrites, context.m_vWrites) << c.m_pszName;
        // The recorder's own flag must stay clear even for the null, empty and negative bodies.
        EXPECT_FALSE(context.m_bBadWrite) << c.m_pszName;
    }

    CWebContextRecorder context;
    // The overload that takes a status and reason. "<p>x</p>" is 8 bytes, and the cacheable flag
    // is true, so the blank line directly follows Content-Length.
    EXPECT_TRUE(mu::WriteHttpContent(503, "Service Unavailable", "text/html", true, "<p>x</p>", 8, &context));
    EXPECT_EQ((std::vector<std::string>{
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n", "<p>x</p>"}),
              context.m_vWrites);
}

// No text of a peer may end a header line: such heads are refused before anything is written.
TEST(HTTPReplyWriters, LineBreaksInHeaderValuesAreRefused)
{
    struct SCase
    {
        const char* m_pszReason;
        const char* m_pszContentType;
    };
    // CR and LF are each enough for a refusal, alone or as a pair, at the end of a value or as the
    // whole of it. A null reason or content type is refused too.
    const SCase cases[] = {
        {"OK\r\nSet-Cookie: usid=x", "text/html"},
        {"OK", "text/html\r\nSet-Cookie: usid=x"},
        {"OK", "text/html\nX-Injected: 1"},
        {"OK\r", "text/html"},
        {"OK", "\n"},
        {nullptr, "text/html"},
        {"OK", nullptr},
    };
    for (const SCase& c : cases)
    {
        CWebContextRecorder context;
        EXPECT_FALSE(mu::WriteHttpContentHeader(200, c.m_pszReason, c.m_pszContentType, false, 2, &context));
        EXPECT_FALSE(mu::WriteHttpContent(200, c.m_pszReason, c.m_pszContentType, false, "hi", 2, &context));
        // Both calls above share this recorder, so an empty list shows that neither of them sent
        // even a partial head.
        EXPECT_TRUE(context.m_vWrites.empty()) << (c.m_pszReason ? c.m_pszReason : "(null)");
    }
    // A content type made from a hostile file extension is refused the same way.
    CWebContextRecorder context;
    EXPECT_FALSE(mu::WriteHttpContent("application/x\r\nLocation: http://evil/", true, "hi", 2, &context));
    EXPECT_TRUE(context.m_vWrites.empty());
    // A null context gives false instead of being dereferenced.
    EXPECT_FALSE(mu::WriteHttpContentHeader(200, "OK", "text/plain", false, 2, nullptr));
}

// Checks that a SOAP body given as text goes out unchanged as write 1, after a head that states
// its size.
TEST(HTTPReplyWriters, SoapReplyFromText)
{
    struct SCase
    {
        std::string m_sBody;
        std::set<int> m_setRefused;
        bool m_bResult;
        std::vector<std::string> m_vWrites;
    };
    const std::string envelope = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>";
    // The literal is split because a hex escape takes in as many hex digits as follow, and "e" is
    // one: "\x9Fe" would be a single escape. The text has 12 characters but 14 bytes, as two of
    // its letters take two bytes each.
    const std::string utf8 = "<b>Gr\xC3\xBC\xC3\x9F" "e</b>";
    // The envelope is 63 bytes long. An empty body succeeds with the head alone and length 0, so
    // its result depends on write 0 only.
    const SCase cases[] = {
        {envelope, {}, true, {SOAP_HEAD_START + "63" + SOAP_HEAD_END, envelope}},
        // The length counts bytes, not characters.
        {utf8, {}, true, {SOAP_HEAD_START + "14" + SOAP_HEAD_END, utf8}},
        {"", {}, true, {SOAP_HEAD_START + "0" + SOAP_HEAD_END}},
        {"", {0}, false, {SOAP_HEAD_START + "0" + SOAP_HEAD_END}},
        {envelope, {0}, false, {SOAP_HEAD_START + "63" + SOAP_HEAD_END}},
        {envelope, {1}, false, {SOAP_HEAD_START + "63" + SOAP_HEAD_END, envelope}},
    };
    for (const SCase& c : cases)
    {
        CWebContextRecorder context;
        context.m_setRefused = c.m_setRefused;
        EXPECT_EQ(c.m_bResult, mu::WriteSoapReply(c.m_sBody, &context)) << c.m_sBody;
        EXPECT_EQ(c.m_vWrites, context.m_vWrites) << c.m_sBody;
    }
    EXPECT_FALSE(mu::WriteSoapReply(envelope, nullptr));
}

// Checks the overload that serializes a document: wide text must come out as UTF-8 with its markup
// characters escaped, and the length must be taken from that final text.
TEST(HTTPReplyWriters, SoapReplyFromDocument)
{
    CEasyXML document;
    CEasyXMLNode envelope = document.AddRoot(L"s:Envelope", L"http://www.w3.org/2003/05/soap-envelope");
    // Mixes letters outside ASCII with "&", "<" and ">", so that the encoding and the escaping are
    // both exercised in one value.
    envelope.AppendChild(L"s:Body", nullptr).SetTextValue(std::wstring(L"Gr\u00fc\u00dfe & <Co>"));

    CWebContextRecorder context;
    EXPECT_TRUE(mu::WriteSoapReply(document, &context));
    // The serialized form is compact: the declaration uses single quotes, and there is no line
    // break or indentation between elements.
    const std::string body = "<?xml version='1.0' encoding='UTF-8'?>"
                             "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                             "<s:Body>Gr\xC3\xBC\xC3\x9F" "e &amp; &lt;Co&gt;</s:Body></s:Envelope>";
    ASSERT_EQ(2u, context.m_vWrites.size());
    EXPECT_EQ(SOAP_HEAD_START + std::to_string(body.size()) + SOAP_HEAD_END, context.m_vWrites[0]);
    EXPECT_EQ(body, context.m_vWrites[1]);

    // An empty document still sends the declaration.
    CEasyXML empty;
    CWebContextRecorder emptyContext;
    EXPECT_TRUE(mu::WriteSoapReply(empty, &emptyContext));
    // The declaration alone is 38 bytes. This differs from an empty string body, which sends
    // length 0 and no second write.
    EXPECT_EQ((std::vector<std::string>{SOAP_HEAD_START + "38" + SOAP_HEAD_END,
                                        "<?xml version='1.0' encoding='UTF-8'?>"}),
              emptyContext.m_vWrites);
}

// Builds the expected page around a refresh value that must already be escaped. The value sits in
// a single-quoted attribute, which is why an apostrophe in a URL has to become an entity.
std::string RedirectPage(const std::string& content)
{
    return "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
           "<title>Redirect</title><meta http-equiv='refresh' content='" +
           content + "'/></head><body><p>Redirecting</p></body></html>";
}

// Checks the page byte for byte, then the refusals, which must come before the first write.
TEST(HTTPReplyWriters, RedirectPage)
{
    struct SCase
    {
        int m_iSeconds;
        const char* m_pszUrl;
        std::string m_sContent;
    };
    // The delay is printed as given, even -1, and an empty URL is accepted. Percent escapes and
    // UTF-8 bytes pass unchanged, while "&", quotes and angle brackets become entities.
    const SCase cases[] = {
        {3, "/admin/", "3; url=/admin/"},
        {0, "/user/login?redirect=%2Fuser%2F&x=1", "0; url=/user/login?redirect=%2Fuser%2F&amp;x=1"},
        {-1, "", "-1; url="},
        // Hostile URLs stay inside the attribute.
        {1, "/x'/><script>alert(1)</script>", "1; url=/x&apos;/&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {1, "/x\" onload=\"y", "1; url=/x&quot; onload=&quot;y"},
        {1, "/a&b", "1; url=/a&amp;b"},
        {1, "http://h/\xC3\xBC", "1; url=http://h/\xC3\xBC"},
    };
    for (const SCase& c : cases)
    {
        CWebContextRecorder context;
        EXPECT_TRUE(mu::WriteHTMLRedirectCode(&context, c.m_iSeconds, c.m_pszUrl)) << c.m_pszUrl;
        // The expected length comes from the page after escaping: "/a&b" adds 8 bytes to it, not
        // 4.
        const std::string page = RedirectPage(c.m_sContent);
        EXPECT_EQ((std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                                std::to_string(page.size()) + "\r\n" + NO_CACHE + "\r\n",
                                            page}),
                  context.m_vWrites);
    }

    // Line breaks in the target are refused.
    for (const char* url : {"/x\r\nSet-Cookie: a=b", "/x\n", "\r/x"})
    {
        CWebContextRecorder context;
        EXPECT_FALSE(mu::WriteHTMLRedirectCode(&context, 1, url));
        EXPECT_TRUE(context.m_vWrites.empty());
    }
    CWebContextRecorder context;
    EXPECT_FALSE(mu::WriteHTMLRedirectCode(&context, 1, nullptr));
    EXPECT_TRUE(context.m_vWrites.empty());
    EXPECT_FALSE(mu::WriteHTMLRedirectCode(nullptr, 1, "/"));

    CWebContextRecorder refusing;
    // Index 1 is the page itself: the head has gone out by then, yet the call must still report
    // failure.
    refusing.m_setRefused = {1};
    EXPECT_FALSE(mu::WriteHTMLRedirectCode(&refusing, 1, "/"));
}

// Checks that a target is cut at its first "?" and that its parameters are added to a map that may
// already hold some.
TEST(HTTPReplyWriters, ParseRequestObject)
{
    struct SCase
    {
        const char* m_pszTarget;
        std::string m_sPath;
        std::vector<std::pair<std::string, std::string>> m_vParameters; // present afterwards
        std::vector<std::string> m_vAbsent;
    };
    // In "/p?q=a?b&r" the second "?" stays in the value of q, and r is not stored because it has
    // no "=". In "/p?kept=2" the value already in the map wins, so kept stays "1". "+" decodes to
    // a space and "%21" to "!".
    const SCase cases[] = {
        {"/admin/page?id=5&name=a+b%21", "/admin/page", {{"id", "5"}, {"name", "a b!"}, {"kept", "1"}}, {}},
        {"/admin/page", "/admin/page", {{"kept", "1"}}, {"id"}},
        {"/p?", "/p", {{"kept", "1"}}, {""}},
        {"?a=1", "", {{"a", "1"}}, {}},
        {"/p?q=a?b&r", "/p", {{"q", "a?b"}}, {"r"}},
        {"/p?kept=2", "/p", {{"kept", "1"}}, {}},
        {"", "", {{"kept", "1"}}, {}},
    };
    for (const SCase& c : cases)
    {
        CURLParamsMap parameters;
        // Seeds one parameter, so the cases can show that parsing neither clears the map nor
        // overwrites a name it holds.
        parameters.FromBuffer("kept=1", 6);
        // A leftover value, so a target with an empty path must overwrite it rather than leave it
        // alone.
        std::string path = "previous";
        mu::ParseRequestObject(c.m_pszTarget, path, parameters);
        EXPECT_EQ(c.m_sPath, path) << c.m_pszTarget;
        for (const auto& p : c.m_vParameters)
        {
            std::string value;
            EXPECT_TRUE(parameters.GetParam(p.first.c_str(), value)) << c.m_pszTarget << " " << p.first;
            EXPECT_EQ(p.second, value) << c.m_pszTarget << " " << p.first;
        }
        for (const std::string& name : c.m_vAbsent)
        {
            std::string value;
            EXPECT_FALSE(parameters.GetParam(name.c_str(), value)) << c.m_pszTarget << " " << name;
        }
    }
}

// Expected markup of one button; an empty target means a disabled button without a click handler.
// The target goes in unescaped, so this suits only URLs such as "/x?from=20" that need no
// escaping.
std::string Button(const std::string& target, const char* label)
{
    if (target.empty())
        return std::string("<button type='button' disabled>") + label + "</button>";
    return "<button type='button' onclick='window.location=\"" + target + "\"'>" + label + "</button>";
}

std::string PagingBar(const std::string& counts, const std::string& first, const std::string& previous,
                      const std::string& next, const std::string& last)
{
    return "<p>Page " + counts + " " + Button(first, "First Page") + "&nbsp;" + Button(previous, "Previous Page") +
           "&nbsp;" + Button(next, "Next Page") + "&nbsp;" + Button(last, "Last Page") + "</p>";
}

// Checks the row range returned to the caller together with the bar appended to the page.
TEST(HTTPReplyWriters, PagingBlock)
{
    struct SCase
    {
        const char* m_pszQuery; // null: no parameters
        int m_iPageSize;
        int m_iTotal;
        // First and last form a half-open range: 30 and 35 mean rows 30 to 34.
        int m_iFirst;
        int m_iLast;
        std::string m_sAppended;
    };
    // For from=10, size 10 and total 35 there are 4 pages, the last starting at 30; the start lies
    // in page 10 / 10 + 1 = 2, with neighbours at 0 and 20. A start that is negative, beyond the
    // total or not a number falls back to 0, but one equal to the total is kept and gives an empty
    // range. Previous is disabled when it would fall below 0, Next when it would reach the total.
    // No bar appears when the rows fit one page.
    const SCase cases[] = {
        {"from=10", 10, 35, 10, 20, PagingBar("2 of 4", "/x", "/x?from=0", "/x?from=20", "/x?from=30")},
        {"from=30", 10, 35, 30, 35, PagingBar("4 of 4", "/x", "/x?from=20", "", "")},
        {nullptr, 10, 35, 0, 10, PagingBar("1 of 4", "", "", "/x?from=10", "/x?from=30")},
        {"from=-5", 10, 35, 0, 10, PagingBar("1 of 4", "", "", "/x?from=10", "/x?from=30")},
        {"from=36", 10, 35, 0, 10, PagingBar("1 of 4", "", "", "/x?from=10", "/x?from=30")},
        {"from=abc", 10, 35, 0, 10, PagingBar("1 of 4", "", "", "/x?from=10", "/x?from=30")},
        {"from=%2335", 10, 35, 0, 10, PagingBar("1 of 4", "", "", "/x?from=10", "/x?from=30")}, // "#35" is not hex
        // A start inside a page is numbered by the page it lies in.
        {"from=15", 10, 35, 15, 25, PagingBar("2 of 4", "/x", "/x?from=5", "/x?from=25", "/x?from=30")},
        {"from=5", 10, 35, 5, 15, PagingBar("1 of 4", "/x", "", "/x?from=15", "/x?from=30")},
        {"from=35", 10, 35, 35, 35, PagingBar("4 of 4", "/x", "/x?from=25", "", "/x?from=30")},
        {"from=20", 10, 30, 20, 30, PagingBar("3 of 3", "/x", "/x?from=10", "", "")},
        {"from=10", 10, 11, 10, 11, PagingBar("2 of 2", "/x", "/x?from=0", "", "")},
        {nullptr, 10, 10, 0, 10, ""},
        {"from=5", 10, 10, 5, 10, ""},
        {nullptr, 10, 0, 0, 0, ""},
        // No page size: every row from the start, no bar (and no division by zero).
        {"from=5", 0, 35, 5, 35, ""},
        // Sums near the int range.
        {"from=2147483640", 2147483600, 2147483647, 2147483640, 2147483647,
         PagingBar("2 of 2", "/x", "/x?from=40", "", "/x?from=2147483600")},
    };
    for (const SCase& c : cases)
    {
        CURLParamsMap parameters;
        if (c.m_pszQuery)
            parameters.FromBuffer(c.m_pszQuery, int(std::strlen(c.m_pszQuery)));
        // Existing content shows that the block is appended and does not replace what the page
        // already holds.
        std::string html = "<table/>";
        // No case expects -99, so an output left unset fails the comparison.
        int first = -99, last = -99;
        mu::AddHTMLPagingBlock(html, parameters, "/x", c.m_iPageSize, c.m_iTotal, first, last);
        const char* query = c.m_pszQuery ? c.m_pszQuery : "(none)";
        EXPECT_EQ(c.m_iFirst, first) << query << " of " << c.m_iTotal;
        EXPECT_EQ(c.m_iLast, last) << query << " of " << c.m_iTotal;
        EXPECT_EQ("<table/>" + c.m_sAppended, html) << query << " of " << c.m_iTotal;
    }
}

// Reads a double-quoted JavaScript string literal at text[pos] (as the script engine would);
// false when it is not one.
bool ReadJavaScriptString(const std::string& text, size_t& pos, std::string& value)
{
    if (pos >= text.size() || text[pos] != '"')
        return false;
    value.clear();
    // Starts by stepping over the opening quote.
    for (++pos; pos < text.size(); ++pos)
    {
        char c = text[pos];
        if (c == '"')
        {
            // Leaves pos just behind the closing quote, so the caller can tell whether more script
            // follows the string.
            ++pos;
            return true;
        }
        // A raw line break may not stand inside a JavaScript string literal, so the script would
        // not parse.
        if (c == '\r' || c == '\n')
            return false;
        if (c != '\\')
        {
            value += c;
            continue;
        }
        if (++pos >= text.size())
            return false;
        switch (text[pos])
        {
        case 'r': value += '\r'; break;
        case 'n': value += '\n'; break;
        // Needs two more characters after the "x": "\x0A" gives the byte 10.
        case 'x':
            if (pos + 2 >= text.size())
                return false;
            value += char(std::stoi(text.substr(pos + 1, 2), nullptr, 16));
            // Stops on the last digit; the loop's own increment then moves past it.
            pos += 2;
            break;
        case 'u':
            if (pos + 4 >= text.size())
                return false;
            // Only the two Unicode line separators are accepted in this form, and they are turned
            // back into their three UTF-8 bytes. Another code counts as a failure to read.
            if (text.substr(pos + 1, 4) == "2028")
                value += "\xE2\x80\xA8";
            else if (text.substr(pos + 1, 4) == "2029")
                value += "\xE2\x80\xA9";
            else
                return false;
            pos += 4;
            break;
        // Another escaped character stands for itself, which covers the quote and the backslash.
        default: value += text[pos]; break;
        }
    }
    // The text ran out before a closing quote.
    return false;
}

// The page URLs of the enabled buttons, read back as a browser would: the single-quoted
// attribute up to its closing quote, its entities decoded, then the script's string literal.
std::vector<std::string> NavigationTargets(const std::string& html)
{
    std::vector<std::string> targets;
    const std::string marker = "onclick='";
    // Disabled buttons have no onclick, so they add no entry and the result holds the enabled ones
    // in page order.
    for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1))
    {
        size_t start = at + marker.size();
        // The first raw apostrophe ends the attribute, just as in a browser. One let through from
        // a URL would cut the script short here, and the checks below would fail.
        size_t end = html.find('\'', start);
        if (end == std::string::npos)
            break;
        std::string script = html.substr(start, end - start);
        EXPECT_EQ(std::string::npos, script.find_first_of("<>\r\n")) << script;
        // If the quote is the last character, the index equals the string's size and yields its
        // null terminator, so the check fails without reading past the end.
        EXPECT_EQ('>', html[end + 1]) << "the attribute must end where the button tag ends";
        // Entities are decoded before the script is read, the order a browser follows. Reversing
        // the steps would hide a quote that turns up only after decoding.
        mu::UnEscapeXML(script);
        const std::string assignment = "window.location=";
        EXPECT_EQ(0u, script.find(assignment)) << script;
        size_t pos = assignment.size();
        std::string value;
        EXPECT_TRUE(ReadJavaScriptString(script, pos, value)) << script;
        // Anything behind the literal would run as script of its own.
        EXPECT_EQ(script.size(), pos) << "nothing may follow the string: " << script;
        targets.push_back(value);
    }
    return targets;
}

// Checks that a URL comes back unchanged after both layers of escaping, the script string inside
// and the HTML attribute around it.
TEST(HTTPReplyWriters, PagingBlockEscapesThePageURL)
{
    // The cases try to leave the attribute, the string literal or the tag. "&amp;" must return as
    // those five characters, not as "&", and a backslash before a quote must not cancel the
    // quote's own escape.
    const char* urls[] = {
        "/x'onmouseover='alert(1)",
        "/x\";alert(1);\"",
        "/x</button><script>alert(1)</script>",
        "/x?a=1&amp;b=2",
        "/x\r\nalert(1)//",
        "/x\\\";alert(1)//",
        "/x\x01\x7F",
        "/x\xE2\x80\xA8\xE2\x80\xA9",
        "/\xC3\xBC",
    };
    for (const char* url : urls)
    {
        CURLParamsMap parameters;
        // Start 10 of 35 rows with 10 per page lies between the first and last page, so the four
        // buttons are enabled and four targets are expected.
        parameters.FromBuffer("from=10", 7);
        std::string html;
        int first = 0, last = 0;
        mu::AddHTMLPagingBlock(html, parameters, url, 10, 35, first, last);
        const std::string u(url);
        EXPECT_EQ((std::vector<std::string>{u, u + "?from=0", u + "?from=20", u + "?from=30"}),
                  NavigationTargets(html))
            << html;
        // "<p>", four buttons opened and closed, "</p>": no tag of the URL's own.
        EXPECT_EQ(10, std::count(html.begin(), html.end(), '<')) << html;
    }
}
} // namespace
