/*
 * Builds HTTP heads and bodies as text, hands them to the write calls of a web server context, and
 * makes HTML pieces that pages share. The content writers and the redirect page go through
 * FormatContentHead, which refuses bad arguments before a byte is written; the SOAP writers use a
 * fixed head of their own. WriteHttpContent compares the body with the free space of the write
 * queue to choose between one combined write and a head followed by an upload agent.
 */
#include "Connections/HTTPReplyWriters.h"

#include "Connections/URLParamsMap.h"
#include "Connections/WSMemBlockUploadAgent.h"
#include "Connections/WebServerExtContext.h"
#include "Data/EasyXML.h"
#include "Data/XMLEscapes.h"
#include "Runtime/TextConversions.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace mu
{
namespace
{
// Each header ends with its own CRLF, so the text can be put in or left out just before the blank
// line that closes a head.
const char* const NO_CACHE_HEADERS =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
const char* const SOAP_HEAD_FORMAT = "HTTP/1.1 200 OK\r\n"
                                     "Content-Type: application/soap+xml; charset=utf-8\r\n"
                                     "Content-Length: %d\r\n"
                                     "SOAPAction: \"http://www.w3.org/2003/05/soap-envelope\"\r\n"
                                     "\r\n";
const char* const XML_DECLARATION = "<?xml version='1.0' encoding='UTF-8'?>";
const int HEAD_BUFFER_SIZE = 200;

bool HasLineBreak(const char* text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Formats a response head of any length; false when it cannot be formatted.
bool FormatHead(std::string& head, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool FormatHead(std::string& head, const char* format, ...)
{
    char buffer[HEAD_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int length = VSNPrintF(buffer, HEAD_BUFFER_SIZE, format, args);
    va_end(args);
    if (length < 0)
        return false;
    // The length leaves out the terminating zero: 199 characters fit the buffer, 200 need the
    // second pass with 201 bytes.
    if (length < HEAD_BUFFER_SIZE)
    {
        head.assign(buffer, size_t(length));
        return true;
    }
    std::vector<char> large(size_t(length) + 1);
    // The first formatting has used up the argument list, so it must be started again before a
    // second pass.
    va_start(args, format);
    int again = VSNPrintF(large.data(), length + 1, format, args);
    va_end(args);
    if (again != length)
        return false;
    head.assign(large.data(), size_t(length));
    return true;
}

// The head of a reply with a content type and length; false for a null argument, a negative
// length or a CR or LF in the reason or the content type.
bool FormatContentHead(std::string& head, int status, const char* reason, const char* contentType, bool cacheable,
                       int contentLength)
{
    if (!reason || !contentType || contentLength < 0)
        return false;
    if (HasLineBreak(reason) || HasLineBreak(contentType))
        return false;
    // The last CRLF of the format is the blank line after the headers, and it is there whether or
    // not the no-cache headers are put in.
    return FormatHead(head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n", status, reason,
                      contentType, contentLength, cacheable ? "" : NO_CACHE_HEADERS);
}

// Appends the URL as the inside of a double-quoted JavaScript string literal.
void AppendJavaScriptString(std::string& out, const char* text)
{
    static const char s_acHex[] = "0123456789ABCDEF";
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
    {
        unsigned char c = *p;
        switch (c)
        {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\'': out += "\\'"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F)
        {
            // Two digits are written even for small values, so a digit that follows in the text is
            // not drawn into the escape: byte 0x01 before "2" gives \x012, which scripts read as
            // 0x01 and then "2".
            out += "\\x";
            out += s_acHex[c >> 4];
            out += s_acHex[c & 0x0F];
        }
        else if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))
        {
            // U+2028 and U+2029 end a line in older script engines.
            out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips the second byte and leaves the third to the loop's own step. The bytes are
            // tested in order, so a text that ends early stops the test at its terminating zero.
            p += 2;
        }
        else
            out += char(c);
    }
}

// One button of the paging bar: disabled, or going to the page URL, with "?from=" and the row
// number when withFrom is set.
void AppendPagingButton(std::string& html, const std::string& escapedUrl, bool enabled, bool withFrom,
                        long long from, const char* label)
{
    html += "<button type='button' ";
    if (!enabled)
        html += "disabled";
    else
    {
        html += "onclick='window.location=\"";
        html += escapedUrl;
        if (withFrom)
        {
            html += "?from=";
            html += std::to_string(from);
        }
        html += "\"'";
    }
    // The label starts with the ">" that closes the button tag opened above, so each caller must
    // pass it that way.
    html += label;
}
} // namespace

bool WriteHttpContentHeader(int status, const char* reason, const char* contentType, bool cacheable,
                            int contentLength, IWebServerExtContext* context)
{
    std::string head;
    if (!context || !FormatContentHead(head, status, reason, contentType, cacheable, contentLength))
        return false;
    return context->Write(head.data(), int(head.size()));
}

bool WriteHttpContent(int status, const char* reason, const char* contentType, bool cacheable,
                      const void* data, int length, IWebServerExtContext* context)
{
    std::string head;
    if (!context || !FormatContentHead(head, status, reason, contentType, cacheable, length))
        return false;
    // With null data the head still states the given length, although no body is written here.
    if (!data || length == 0)
        return context->Write(head.data(), int(head.size()));
    int space = context->GetAvailableWriteQueueLength();
    if (length > space)
    {
        // The head goes out by itself first, because the agent is given only the body.
        if (!context->Write(head.data(), int(head.size())))
            return false;
        // More than the write queue takes: what fits now, the rest as the queue drains.
        AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>* agent =
            new AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>();
        // Holds a reference on the agent until this function returns, so it stays valid through
        // the calls below whatever the context does with it.
        CStickyScope agentScope(agent);
        agent->SetBlock(static_cast<const unsigned char*>(data), length, true);
        if (context->SetReplyBody(agent))
        {
            // The agent has the context only while it writes the first block; it is taken away
            // again so that no pointer to it stays behind from here. The result is true however
            // much that block could write.
            agent->SetContext(context);
            agent->WriteBlock();
            agent->SetContext(nullptr);
            return true;
        }
        // The context did not take the agent. The head has already gone, so the whole body is
        // tried in one write and its result is returned.
        return context->Write(data, length);
    }
    return context->WriteReply(head.data(), int(head.size()), data, length);
}

bool WriteHttpContent(const char* contentType, bool cacheable, const void* data, int length,
                      IWebServerExtContext* context)
{
    return WriteHttpContent(200, "OK", contentType, cacheable, data, length, context);
}

bool WriteSoapReply(const std::string& body, IWebServerExtContext* context)
{
    // The content length is an int, so a longer body must be refused before the conversion below.
    if (!context || body.size() > size_t(INT_MAX))
        return false;
    int length = int(body.size());
    std::string head;
    if (!FormatHead(head, SOAP_HEAD_FORMAT, length))
        return false;
    return context->WriteReply(head.data(), int(head.size()), body.data(), length);
}

bool WriteSoapReply(CEasyXML& document, IWebServerExtContext* context)
{
    std::string xml;
    document.GetXML(xml);
    std::string body(XML_DECLARATION);
    body += xml;
    return WriteSoapReply(body, context);
}

bool WriteHTMLRedirectCode(IWebServerExtContext* context, int seconds, const char* url)
{
    if (!context || !url || HasLineBreak(url))
        return false;
    std::string escapedUrl(url);
    EscapeXML(escapedUrl);
    std::string page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
                       "<title>Redirect</title><meta http-equiv='refresh' content='";
    page += std::to_string(seconds);
    page += "; url=";
    page += escapedUrl;
    page += "'/></head><body><p>Redirecting</p></body></html>";
    if (page.size() > size_t(INT_MAX))
        return false;
    return WriteHttpContent(200, "OK", "text/html", false, page.data(), int(page.size()), context);
}

void ParseRequestObject(const char* target, std::string& path, CURLParamsMap& parameters)
{
    if (!target)
    {
        path.clear();
        return;
    }
    const char* question = std::strchr(target, '?');
    if (!question)
    {
        path = target;
        return;
    }
    // "/list?from=20" gives the path "/list" and the parameter text "from=20"; a second '?' stays
    // in the parameter text.
    path.assign(target, size_t(question - target));
    parameters.FromBuffer(question + 1, int(std::strlen(question + 1)));
}

void AddHTMLPagingBlock(std::string& html, const CURLParamsMap& parameters, const char* pageUrl,
                        int pageSize, int total, int& first, int& last)
{
    // The first row stays 0 when "from" is missing, negative or above total. A value equal to
    // total is taken and gives an empty range.
    first = 0;
    std::string from;
    if (parameters.GetParam("from", from))
    {
        int value = StringToInt(from);
        if (value >= 0 && value <= total)
            first = value;
    }
    if (pageSize <= 0)
    {
        // No pages to cut: every row, no bar.
        last = total;
        return;
    }
    // The sums are done in 64 bits because first plus the page size can exceed an int. The minimum
    // with the row count brings last back into range.
    const long long size = pageSize;
    const long long rows = total;
    last = int(std::min(rows, first + size));
    if (rows <= size)
        return;

    std::string jsUrl;
    // The order matters: a browser undoes the attribute escaping before it runs the script, so the
    // script escaping has to be the inner layer.
    AppendJavaScriptString(jsUrl, pageUrl ? pageUrl : "");
    EscapeXML(jsUrl);

    // The row count less one keeps a full last page from adding an empty one: with 20 a page, 45
    // rows give a last start of 40, and 40 rows give 20.
    const long long lastStart = size * ((rows - 1) / size);
    html += "<p>Page ";
    // "from" need not lie on a page boundary: row 30 with 20 a page is shown as page 2.
    html += std::to_string(first / size + 1);
    html += " of ";
    html += std::to_string((rows - 1) / size + 1);
    html += " ";
    AppendPagingButton(html, jsUrl, first > 0, false, 0, ">First Page</button>&nbsp;");
    // Needs a whole page before the first row. From row 10 with 20 a page this button is disabled,
    // and First Page leads back.
    AppendPagingButton(html, jsUrl, first >= size, true, first - size, ">Previous Page</button>&nbsp;");
    // Disabled once the range reaches the end: with 45 rows and 20 a page, row 20 can go on to 40,
    // but row 25 already shows the rest.
    AppendPagingButton(html, jsUrl, first < rows - size, true, first + size, ">Next Page</button>&nbsp;");
    AppendPagingButton(html, jsUrl, first != lastStart, true, lastStart, ">Last Page</button>");
    html += "</p>";
}
} // namespace mu
