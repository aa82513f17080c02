#pragma once

// HTTP/1.1 and SOAP replies written to one web connection, the shared HTML pieces of the web
// pages (timed redirect page, paging bar) and the split of a request target. No state.
//
// Header values (reason texts, content types) that hold a CR or LF are refused: nothing is
// written and the writer returns false, so that no peer text can add a header line.

#include <string>

class CEasyXML;
class CURLParamsMap;
class IWebServerExtContext;

namespace mu
{
// "HTTP/1.1 <status> <reason>", Content-Type, Content-Length and, unless cacheable, the
// no-cache headers, written in one call. The result of the write; false without writing for a
// null argument, a negative length or a CR or LF in the reason or the content type.
bool WriteHttpContentHeader(int status, const char* reason, const char* contentType, bool cacheable,
                            int contentLength, IWebServerExtContext* context);
// The head with length as the content length and the body, in one write where the context can
// (IWebServerExtContext::WriteReply); a body longer than the write queue takes follows the head
// as the queue drains. False when the head is refused; true when there is no body (null data or
// length 0) and the head went; else the body's write.
bool WriteHttpContent(int status, const char* reason, const char* contentType, bool cacheable,
                      const void* data, int length, IWebServerExtContext* context);
// The same with 200 "OK".
bool WriteHttpContent(const char* contentType, bool cacheable, const void* data, int length,
                      IWebServerExtContext* context);

// A SOAP 1.2 reply: 200 "OK", "application/soap+xml; charset=utf-8" and the SOAPAction header.
bool WriteSoapReply(const std::string& body, IWebServerExtContext* context);
// The document's compact UTF-8 text behind an XML declaration.
bool WriteSoapReply(CEasyXML& document, IWebServerExtContext* context);

// A small HTML page that moves the browser to url after the given seconds. The URL is escaped
// for the HTML attribute; a URL with a CR or LF is refused (false, nothing written).
bool WriteHTMLRedirectCode(IWebServerExtContext* context, int seconds, const char* url);

// Splits a request target at its first '?': the path before it, the rest parsed into the
// parameters. Without '?' the path is the whole target and the parameters stay as they were.
void ParseRequestObject(const char* target, std::string& path, CURLParamsMap& parameters);

// Chooses the rows [first, last) of the page given by the "from" parameter and, when total
// exceeds pageSize, appends a paragraph with the page number and First/Previous/Next/Last
// buttons. The page URL is escaped for the JavaScript string and the HTML attribute.
void AddHTMLPagingBlock(std::string& html, const CURLParamsMap& parameters, const char* pageUrl,
                        int pageSize, int total, int& first, int& last);
} // namespace mu
