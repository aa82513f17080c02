/*
 * Builds, parses and cleans the text of XML messages, with optional binary data behind the text.
 * On the way out, PrepareXMLMessage serialises a record and hands back either the text itself or a
 * block that joins text, zero byte and data. On the way in, ParseXMLMessage yields the root,
 * GetDispatchedXMLMessageType classifies a child element, and FindXMLMessageExtraData with
 * ReadXMLMessageExtraData fetch the bytes behind the text once the record has been read.
 * LogXMLMessageNotHandled runs its copy of a message through BlankXMLSecrets before logging it.
 * Nothing is kept between calls: documents, strings and blocks belong to the caller.
 */
#include "Wire/XMLMessageEnvelope.h"

#include <climits>
#include <cstring>

#include "Data/SyncXML.h"
#include "Data/XMLLogMessage.h"

const wchar_t g_wszXMLMessageRootName[] = L"vuz:Message";
const char g_szXMLMessageTerminator[] = "</vuz:Message>";

// Types 6, 8, 11 and 12 have no row, so their elements are not dispatched. Two names share the
// status type, so the type alone does not tell which element arrived.
const SXMLMessageElementEnumeration g_XMLMessageDispatchedElements[10] = {
    {XMT_CAPTURE_DEVICE_CONFIG, L"vuz:CaptureDeviceConfig"},
    {XMT_CAPTURE_DEVICE_STATUS, L"vuz:CaptureDeviceStatus"},
    {XMT_CAPTURE_DEVICE_STATUS, L"vuz:CaptureDeviceStatusUpdate"},
    {XMT_CAPTURE_DEVICE_RULES, L"vuz:CaptureDeviceRules"},
    {XMT_CAPTURE_DEVICE_EVENT, L"vuz:CaptureDeviceEvent"},
    {XMT_MONITOR_IDENTIFICATION, L"vuz:MonitorIdentification"},
    {XMT_CAPTURE_DEVICE_COMMAND, L"vuz:CaptureDeviceCommand"},
    {XMT_MONITOR_MESSAGE, L"vuz:MonitorCommand"},
    {XMT_MAINTENANCE_MESSAGE, L"vuz:MaintenanceMessage"},
    {XMT_CAPTURE_DEVICE_STATUS_EXTENSION, L"vuz:CaptureDeviceStatusExtension"},
};

namespace
{
// A null logger takes nothing, which lets callers pass null and skip building a record nobody
// would receive.
bool LoggerTakes(IXMLLogger* logger, IBaseLogger::Severity severity)
{
    return logger && severity >= logger->GetLowestLoggerServerity();
}

// The size is a long long so that negative sizes and totals above INT_MAX are logged with their
// real value.
void LogSize(IXMLLogger* logger, IBaseLogger::Severity severity, const wchar_t* text, long long size)
{
    if (!LoggerTakes(logger, severity))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Size", size);
    record.Send(logger, severity);
}

// Works without the locale; bytes of multi-byte UTF-8 characters pass through unchanged.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the text is lowered, so word must be given in lower case.
bool ContainsNoCase(const char* text, size_t length, const char* word)
{
    size_t wordLength = std::strlen(word);
    // Written as a sum because length - wordLength would wrap around for a text shorter than the
    // word.
    for (size_t start = 0; start + wordLength <= length; ++start)
    {
        size_t i = 0;
        while (i < wordLength && LowerAscii(text[start + i]) == word[i])
            ++i;
        if (i == wordLength)
            return true;
    }
    return false;
}

// The SIM codes of the connection settings, by local name.
bool IsSIMCodeName(const char* name, size_t length)
{
    // Drops the namespace prefix: "vuz:PIN" with length 7 has its colon at 3 and leaves "PIN" with
    // length 3.
    const char* colon = static_cast<const char*>(std::memchr(name, ':', length));
    if (colon)
    {
        // The length has to be reduced first, as the calculation still needs the old start of the
        // name.
        length -= static_cast<size_t>(colon + 1 - name);
        name = colon + 1;
    }
    static const char* const codes[] = {"pin", "pin2", "phpin", "puk", "puk2", "phpuk"};
    // With equal lengths, containing the code means being equal to it, so "Mapping" is not taken
    // for "pin".
    for (const char* code : codes)
        if (std::strlen(code) == length && ContainsNoCase(name, length, code))
            return true;
    return false;
}

// The first three words may stand anywhere in the name, so a prefix or an addition such as
// "NewPassword" still matches; the short SIM codes must match as a whole.
bool IsSecretName(const char* name, size_t length)
{
    return ContainsNoCase(name, length, "password") || ContainsNoCase(name, length, "passphrase") ||
           ContainsNoCase(name, length, "smscommandauthcode") || IsSIMCodeName(name, length);
}

bool IsNameEnd(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Blanks secret attribute values of a start tag from position (just after its name). Returns
// where the scan for the next markup goes on and whether element content follows the tag.
size_t BlankTagAttributes(std::string& text, size_t position, bool& contentFollows)
{
    // Stays false on every exit except a plain '>', so a self-closed, broken or cut tag never has
    // content erased after it.
    contentFollows = false;
    while (position < text.size())
    {
        char c = text[position];
        if (c == '>')
        {
            contentFollows = true;
            return position + 1;
        }
        if (c == '/' && position + 1 < text.size() && text[position + 1] == '>')
            return position + 2;
        // Returns the position of the '<' itself, so that the caller's search finds it again as
        // the next tag.
        if (c == '<')
            return position; // a broken tag: the next markup starts here
        size_t nameStart = position;
        while (position < text.size() && !IsNameEnd(text[position]) && text[position] != '<' &&
               text[position] != '"' && text[position] != '\'')
            ++position;
        if (position == nameStart)
        {
            // At least one character must be consumed here, or the loop would never end.
            ++position; // blank, stray '/', '=' or quote
            continue;
        }
        bool secret = IsSecretName(text.data() + nameStart, position - nameStart);
        while (position < text.size() && IsBlank(text[position]))
            ++position;
        // An attribute without a value; the scan resumes at the current character, which may be
        // the closing '>'.
        if (position >= text.size() || text[position] != '=')
            continue;
        ++position;
        while (position < text.size() && IsBlank(text[position]))
            ++position;
        if (position >= text.size())
            break;
        char quote = text[position];
        bool quoted = quote == '"' || quote == '\'';
        size_t valueStart = quoted ? position + 1 : position;
        size_t valueEnd = valueStart;
        if (quoted)
        {
            // A '>' or '<' inside quotes belongs to the value. Without a closing quote the value
            // runs to the end of the text, so a secret in a cut message is removed too.
            valueEnd = text.find(quote, valueStart);
            if (valueEnd == std::string::npos)
                valueEnd = text.size();
        }
        else
        {
            while (valueEnd < text.size() && !IsBlank(text[valueEnd]) && text[valueEnd] != '>' &&
                   text[valueEnd] != '<')
                ++valueEnd;
        }
        if (secret)
        {
            // The quotes stay: PIN="1234" becomes PIN="". The end is then moved back to the start
            // because the text has become shorter.
            text.erase(valueStart, valueEnd - valueStart);
            valueEnd = valueStart;
        }
        // Steps over the closing quote, which would otherwise be read as the start of something
        // new.
        position = (quoted && valueEnd < text.size()) ? valueEnd + 1 : valueEnd;
    }
    return text.size();
}
} // namespace

namespace mu
{
CEasyXMLNode CreateXMLMessage(CEasyXML& document)
{
    return document.AddRoot(g_wszXMLMessageRootName, g_wszProductNamespaceURI);
}

void CreateXMLMessageString(IXMLAble& record, std::string& text)
{
    // The document lives only for this call; the text is what remains of it.
    CEasyXML document;
    CEasyXMLNode root = CreateXMLMessage(document);
    record.ToXML(root);
    text.clear();
    document.GetXML(text);
}

bool PrepareXMLMessage(IXMLAble& record, std::string& text, CMemBlockPtr& block, const char** data, int* length,
                       IXMLLogger* logger)
{
    // When there is no extra data, the returned pointer leads into text, so the caller must keep
    // text unchanged until the bytes are sent.
    CreateXMLMessageString(record, text);
    void** extraData = nullptr;
    int extraSize = record.GetExtraBinaryData(&extraData);
    // The record hands out the address of its data pointer. If either level is null the message
    // goes out as text only, whatever size was announced.
    const void* extra = extraData ? *extraData : nullptr;
    if (!extra || extraSize == 0)
    {
        if (text.size() > static_cast<size_t>(INT_MAX))
        {
            LogSize(logger, IBaseLogger::SEV_ERROR, L"Failed to allocate memory for message",
                    static_cast<long long>(text.size()));
            return false;
        }
        *data = text.data();
        *length = static_cast<int>(text.size());
        return true;
    }
    if (extraSize < 0)
    {
        LogSize(logger, IBaseLogger::SEV_ERROR, L"Invalid message data size", extraSize);
        return false;
    }
    // Added in 64 bits so that the sum cannot overflow before it is compared with INT_MAX. A text
    // of 100 bytes with 20 bytes of data gives 121.
    long long total = static_cast<long long>(text.size()) + 1 + extraSize;
    // A total that is too large skips the allocation and shares the error path of a failed one.
    unsigned char* bytes = total <= INT_MAX ? block.ResizeIfNeeded(static_cast<unsigned>(total)) : nullptr;
    if (!bytes)
    {
        LogSize(logger, IBaseLogger::SEV_ERROR, L"Failed to allocate memory for message", total);
        return false;
    }
    std::memcpy(bytes, text.data(), text.size());
    // In the example the zero byte lands at index 100 and the data starts at 101; the receiver
    // finds the data by this zero.
    bytes[text.size()] = 0;
    std::memcpy(bytes + text.size() + 1, extra, static_cast<size_t>(extraSize));
    *data = reinterpret_cast<const char*>(bytes);
    *length = static_cast<int>(total);
    return true;
}

bool ParseXMLMessage(CEasyXML& document, const char* text, int length, IXMLLogger* logger, CEasyXMLNode& root)
{
    // Null or empty text is not given to the parser; the invalid node leads to the same failure as
    // text that does not parse.
    root = (text && length > 0) ? document.LoadFromText(text, length) : CEasyXMLNode();
    if (!root.IsValid())
    {
        if (LoggerTakes(logger, IBaseLogger::SEV_STATUS))
            CXMLLogMessage::SendText(logger, IBaseLogger::SEV_STATUS, L"Invalid message (1)");
        return false;
    }
    std::wstring name;
    root.GetName(name);
    if (name != g_wszXMLMessageRootName)
    {
        if (LoggerTakes(logger, IBaseLogger::SEV_STATUS))
            CXMLLogMessage::SendText(logger, IBaseLogger::SEV_STATUS, L"Invalid message (2)");
        // Keeps a caller from working on a foreign root after a failure.
        root.Invalidate();
        return false;
    }
    return true;
}

EXMLMessageType GetDispatchedXMLMessageType(const CEasyXMLNode& element)
{
    std::wstring name;
    if (!element.GetName(name))
        return XMT_UNDEFINED;
    EXMLMessageType type = XMT_UNDEFINED;
    GetEnumFromString(g_XMLMessageDispatchedElements, name.c_str(), type);
    return type;
}

int FindXMLMessageExtraData(const char* frame, int frameLength, int textEnd, const char** data)
{
    *data = nullptr;
    // A textEnd equal to frameLength means that nothing follows the text.
    if (!frame || textEnd < 0 || textEnd >= frameLength)
        return 0;
    // The search is limited to the frame. With textEnd 100, a zero at 100 and a frame of 121
    // bytes, the data starts at 101 and 20 is returned. A zero in the last byte returns 0 with
    // data not null.
    const void* zero = std::memchr(frame + textEnd, 0, static_cast<size_t>(frameLength - textEnd));
    if (!zero)
        return 0;
    const char* start = static_cast<const char*>(zero) + 1;
    *data = start;
    return static_cast<int>(frame + frameLength - start);
}

bool IsExtraDataSizeAcceptable(long long size, long long bytesLeft)
{
    return size >= 0 && size <= bytesLeft;
}

bool ReadXMLMessageExtraData(IXMLAble& record, const char* data, int available, CMemBlockPtr& block,
                             IXMLLogger* logger)
{
    void** extraData = nullptr;
    // The size comes from the record as the sender announced it, so the record must have been read
    // from its XML before this call.
    int size = record.GetExtraBinaryData(&extraData);
    if (size == 0)
        return true;
    // Null data counts as 0 bytes available, so any announced size other than 0 fails. Surplus
    // bytes are accepted: 20 announced with 25 available copies 20.
    if (!extraData || !IsExtraDataSizeAcceptable(size, data ? available : 0))
    {
        if (LoggerTakes(logger, IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage log(L"Invalid message data size");
            log.AddParameter(L"Size", size);
            log.AddParameter(L"Available", data ? available : 0);
            log.Send(logger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // The record will point into this block without owning it, so the block must stay alive and
    // unresized while the record's data is in use.
    unsigned char* bytes = block.Resize(static_cast<unsigned>(size));
    if (!bytes)
    {
        LogSize(logger, IBaseLogger::SEV_ERROR, L"Failed to allocate memory for message", size);
        return false;
    }
    std::memcpy(bytes, data, static_cast<size_t>(size));
    *extraData = bytes;
    return true;
}

// Edits the text in one forward pass without parsing it: "<vuz:PIN>1234</vuz:PIN>" becomes
// "<vuz:PIN></vuz:PIN>". Attributes are checked in every start tag, content only under secret
// element names.
void BlankXMLSecrets(std::string& text)
{
    size_t position = 0;
    while ((position = text.find('<', position)) != std::string::npos)
    {
        char next = position + 1 < text.size() ? text[position + 1] : '\0';
        if (next == '/' || next == '!' || next == '?')
        {
            // End tags hold no values; comments, sections and instructions are scanned
            // through, so that nothing inside them escapes.
            ++position;
            continue;
        }
        size_t nameStart = position + 1;
        size_t nameEnd = nameStart;
        while (nameEnd < text.size() && !IsNameEnd(text[nameEnd]) && text[nameEnd] != '<')
            ++nameEnd;
        if (nameEnd == nameStart)
        {
            // A '<' with no name behind it is no tag; the scan goes on after it.
            position = nameStart;
            continue;
        }
        // Copied with its prefix, since the matching end tag is searched for after the text has
        // been edited.
        std::string name = text.substr(nameStart, nameEnd - nameStart);
        bool contentFollows = false;
        position = BlankTagAttributes(text, nameEnd, contentFollows);
        if (!contentFollows || !IsSecretName(name.data(), name.size()))
            continue;
        // Everything up to the element's end tag (or the end of a cut text) is the secret.
        size_t close = text.find("</" + name, position);
        // The position now stands at the end tag, where the scan continues. Child elements inside
        // the secret go with it.
        text.erase(position, (close == std::string::npos ? text.size() : close) - position);
    }
}

void LogXMLMessageNotHandled(IXMLLogger* logger, const char* text, int length)
{
    // Checked first, so that no message is copied and scanned for a logger that would drop it.
    if (!LoggerTakes(logger, IBaseLogger::SEV_WARNING))
        return;
    // The blanking works on a copy, leaving the caller's buffer as it was; text needs no
    // terminating zero because length bounds it.
    std::string message = (text && length > 0) ? std::string(text, static_cast<size_t>(length)) : std::string();
    BlankXMLSecrets(message);
    CXMLLogMessage record(L"Message not handled.");
    record.AddParameter(L"Message", message);
    record.Send(logger, IBaseLogger::SEV_WARNING);
}
} // namespace mu
