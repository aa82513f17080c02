/*
 * Relays browser requests to a device's own web interface and brings the device's answer back to
 * the same connection. A request is split into device, interface and path, checked against the
 * device's configuration and the user's access level, recorded as a relay under the connection's
 * index, and only then sent as a command with that index as receive token. Pieces coming back find
 * the relay by that token, run through its filter and go out until the answer is whole, refused or
 * cut off by a disconnection. Several threads use the relay map, so decisions are taken under its
 * mutex and carried out after it is released.
 */
#include "UserAreaWebExtension/DeviceInterfaceWebExtension.h"

#include <climits>
#include <cstring>
#include <vector>

#include "Connections/FileTransferHub.h"
#include "Connections/WebServerExtContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Hub/IUserAuthentication.h"
#include "Registry/IDeviceInformationManagement.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Sticky.h"
#include "UserAreaWebExtension/DeviceInterfaceHubAccess.h"
#include "UserAreaWebExtension/DeviceInterfaceSessionContext.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"

const char CDeviceInterfaceWebExtension::URL_PREFIX[] = "/DeviceInterface/";
const char CDeviceInterfaceWebExtension::NOT_FOUND_ANSWER[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 86\r\n"
    "\r\n"
    "<html><head><title>Not Found</title></head><body><h1>Page Not Found</h1></body></html>";

// ParseRequestObject steps over the prefix by the constant, so a changed string with an unchanged
// constant must not build. The 1 taken off is the terminating NUL that sizeof counts: 18 - 1 = 17.
static_assert(sizeof(CDeviceInterfaceWebExtension::URL_PREFIX) - 1 == CDeviceInterfaceWebExtension::URL_PREFIX_LENGTH,
              "prefix length");
// The 132 bytes are 46 of head and 86 of body. Only the total is checked here; the 86 in the
// Content-Length line has to be kept in step by hand.
static_assert(sizeof(CDeviceInterfaceWebExtension::NOT_FOUND_ANSWER) - 1 ==
                  CDeviceInterfaceWebExtension::NOT_FOUND_ANSWER_LENGTH,
              "fixed answer length");

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

const char BAD_REQUEST_ANSWER[] = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
                                  "Bad Request\r\n";
const char BAD_GATEWAY_ANSWER[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
                                  "Connection: close\r\n\r\nBad Gateway\r\n";

// Reads decimal digits at text; the count read. A value beyond int is held at INT_MAX.
int ReadNumber(const char* text, int& value)
{
    long long number = 0;
    int count = 0;
    while (text[count] >= '0' && text[count] <= '9')
    {
        // Growth stops once the value has passed INT_MAX, so the long long cannot overflow however
        // many digits follow, yet the digits are still counted and the caller steps over all of
        // them. "4294967297" gives a count of 10 and the value INT_MAX, where a plain cast to a
        // 32-bit int would have wrapped to 1 and named another device.
        if (number <= INT_MAX)
            number = number * 10 + (text[count] - '0');
        ++count;
    }
    value = number > INT_MAX ? INT_MAX : static_cast<int>(number);
    return count;
}

// Whole UTF-8 text without NUL as wide text; false when a byte would be lost on the way.
bool ToWideText(const char* text, size_t length, std::wstring& wide)
{
    if (length == 0)
    {
        wide.clear();
        return true;
    }
    if (std::memchr(text, 0, length))
        return false;
    // The conversion itself reports no loss here, so the text is converted back and compared byte
    // for byte. Malformed UTF-8 that does not come back the same is refused instead of reaching
    // the device altered.
    mu::ConvertString(text, static_cast<int>(length), wide);
    std::string back;
    mu::ConvertString(wide.data(), static_cast<int>(wide.size()), back);
    return back.size() == length && back.compare(0, length, text, length) == 0;
}

// The fixed answer, or its head alone for a HEAD request.
bool WriteFixed(IWebServerExtContext* context, const char* answer, bool withBody)
{
    const char* end = std::strstr(answer, "\r\n\r\n");
    // The 4 keeps the blank line that closes the head. For NOT_FOUND_ANSWER a HEAD request gets 46
    // of the 132 bytes, with Content-Length still naming the body a GET would have received.
    size_t length = withBody || !end ? std::strlen(answer) : static_cast<size_t>(end + 4 - answer);
    return context->Write(answer, static_cast<int>(length));
}

const wchar_t* FailureText(CDeviceAnswerFilter::EFailure failure)
{
    switch (failure)
    {
    case CDeviceAnswerFilter::AF_HEADER_TOO_LARGE: return L"header block too large";
    case CDeviceAnswerFilter::AF_AFTER_END: return L"data after the end of the answer";
    case CDeviceAnswerFilter::AF_BAD_CHUNK: return L"malformed chunk";
    case CDeviceAnswerFilter::AF_UNASKED_UPGRADE: return L"protocol switch not asked for";
    case CDeviceAnswerFilter::AF_CUT_SHORT: return L"answer ended before its end";
    default: return L"not an HTTP answer";
    }
}

} // namespace

CDeviceInterfaceWebExtension::CDeviceInterfaceWebExtension() : m_pdihHub(nullptr) {}

CDeviceInterfaceWebExtension::~CDeviceInterfaceWebExtension() {}

template <class F>
bool CDeviceInterfaceWebExtension::WithHub(F f)
{
    // A hub set through SetDeviceInterfaceHub takes precedence. Otherwise a view is built on the
    // stack for this one call, so f must not keep the reference it is given.
    if (m_pdihHub)
        return f(*m_pdihHub);
    CStickyScope scope;
    IDeviceCommandSender* hub = GetMessagingProtocol(scope);
    IFileTransferHub* connections = dynamic_cast<IFileTransferHub*>(hub);
    IUserAuthentication* authentication = dynamic_cast<IUserAuthentication*>(hub);
    IDeviceInformationManagement* devices = dynamic_cast<IDeviceInformationManagement*>(hub);
    // A null hub also ends here, since dynamic_cast of a null pointer gives null. The view needs
    // all three interfaces, and f does not run at all if one is missing.
    if (!connections || !authentication || !devices)
        return false;
    CDeviceInterfaceHubAccess access(connections, authentication, devices);
    return f(access);
}

void CDeviceInterfaceWebExtension::ReleaseResources()
{
    CMonitorBehaviorBase::ReleaseResources();
    // The mutex is taken only after the base class has finished, so it is not held while the hub
    // is released. Pieces that arrive after the clearing find no relay and are dropped.
    CMutexProtection lock(m_meRelays, WAIT_FOREVER);
    m_mapRelays.clear();
}

// ---- Requests ----

bool CDeviceInterfaceWebExtension::ParseRequestObject(const char* url, int& deviceId, int& interfaceIndex,
                                                      std::string& path)
{
    if (!url || std::strncmp(url, URL_PREFIX, URL_PREFIX_LENGTH) != 0)
        return false;
    const char* at = url + URL_PREFIX_LENGTH;
    // Without digits deviceId becomes 0 and the position stays put; HandleRequest later turns such
    // a URL down.
    at += ReadNumber(at, deviceId);
    if (*at != '/')
    {
        // From the prefix's last "/" on.
        path = url + URL_PREFIX_LENGTH - 1;
        return true;
    }
    ++at;
    int number = 0;
    // The second segment is read as a number first, and only one that does not begin with a digit
    // is looked up as a name. "2cam/" therefore fails at the slash test below, without a lookup.
    int digits = ReadNumber(at, number);
    if (digits == 0)
    {
        const char* slash = std::strchr(at, '/');
        if (!slash)
            return false;
        std::wstring name;
        if (!ToWideText(at, static_cast<size_t>(slash - at), name))
            return false;
        int device = deviceId;
        int index = -1;
        // The lookup needs the device's current configuration, so a name can be resolved only
        // while the device is connected. Without a hub WithHub gives false, which also ends the
        // parse.
        if (!WithHub([&](IDeviceInterfaceHub& hub) {
                CCaptureDeviceConfiguration configuration;
                if (!hub.GetDeviceConfig(device, configuration))
                    return false;
                index = configuration.GetWebInterfaceIndexByName(name);
                return index >= 0;
            }))
            return false;
        // Written only after the lookup has succeeded, so on failure the caller's -1 stands.
        interfaceIndex = index;
        path = slash;
        return true;
    }
    at += digits;
    if (*at != '/')
        return false;
    // URLs count interfaces from 1, the configuration and the commands from 0.
    // "/DeviceInterface/12/1/index.html?x=2" gives device 12, index 0 and path "/index.html?x=2";
    // the slash stays part of the path.
    interfaceIndex = number - 1;
    path = at;
    return true;
}

bool CDeviceInterfaceWebExtension::Get(IWebServerExtContext* context, const char* url, bool withBody)
{
    return HandleRequest(context, url, withBody, nullptr, 0, false);
}

bool CDeviceInterfaceWebExtension::Post(IWebServerExtContext* context, const char* url, const void* body, int length)
{
    // A null body counts as empty whatever length says, so the conversion in HandleRequest never
    // reads through it.
    return HandleRequest(context, url, true, static_cast<const char*>(body), body ? length : 0, true);
}

bool CDeviceInterfaceWebExtension::HandleRequest(IWebServerExtContext* context, const char* url, bool withBody,
                                                 const char* body, int length, bool post)
{
    int device = 0;
    int interfaceIndex = -1;
    std::string path;
    if (!context || !ParseRequestObject(url, device, interfaceIndex, path))
        return false;
    void** slot = context->GetPrivateDataPtr();
    if (!slot)
        return false;
    // The session is made once per connection and reused by its later requests. The slot owns it
    // from here, also when this request is turned down below, and ReleasePrivateData deletes it.
    if (!*slot)
        *slot = new CDeviceInterfaceSessionContext(context->GetContextID());
    CDeviceInterfaceSessionContext* session = static_cast<CDeviceInterfaceSessionContext*>(*slot);
    if (device <= 0)
        return false;
    int contextIndex = context->GetContextID();
    bool handled = false;
    // The result of WithHub is not used: handled carries the outcome. It stays false when there is
    // no hub or the connection has gone, which tells the caller that this request was not taken.
    WithHub([&](IDeviceInterfaceHub& hub) {
        CCaptureDeviceConfiguration configuration;
        EDeviceAccessLevel level = EDAL_LEVEL_UNDEFINED;
        // An unknown device and an unknown interface get the same 404, before any access check.
        // The level asked for below is the one the configuration sets for this particular
        // interface.
        if (!hub.GetDeviceConfig(device, configuration) ||
            !configuration.GetWebInterfaceRequiredAccessLevel(interfaceIndex, level))
        {
            handled = WriteFixed(context, NOT_FOUND_ANSWER, withBody);
            return true;
        }
        IDeviceInterfaceHub::EConnectionAccess access = hub.CheckConnectionAccess(contextIndex, device, level);
        if (access == IDeviceInterfaceHub::CA_GONE)
            return false;
        if (access != IDeviceInterfaceHub::CA_SUFFICIENT)
        {
            // Nothing is written now, as the challenge follows later. If it could not be
            // scheduled, the request counts as not handled.
            handled = hub.ScheduleUserAuthentication(contextIndex);
            return true;
        }
        // Only a request that may reach the interface points the connection's answer at it.
        session->m_iDeviceID = device;
        session->m_iInterfaceIndex = interfaceIndex;
        SCaptureDeviceCommand command;
        command.m_ectType = post ? SCaptureDeviceCommand::CT_WEB_SERVICE_POST : SCaptureDeviceCommand::CT_WEB_SERVICE_GET;
        command.m_iDeviceID = device;
        command.m_iIndex = interfaceIndex;
        // The device's pieces come back under this token, which serves both as the key into
        // m_mapRelays and as the index of the connection to write to.
        command.m_iReceiveToken = contextIndex;
        // The device gets the path, its query and the body: nothing else of the request.
        if (!ToWideText(path.data(), path.size(), command.m_wsName) ||
            (post && length > 0 && !ToWideText(body, static_cast<size_t>(length), command.m_wsText)))
        {
            LogText(hub, post ? L"Device web request refused: path or body not UTF-8 text"
                              : L"Device web request refused: path not UTF-8 text",
                    device, contextIndex);
            handled = WriteFixed(context, BAD_REQUEST_ANSWER, withBody);
            return true;
        }
        if (!post)
        {
            command.m_bSendData = withBody;
            unsigned long long first = 0;
            unsigned long long count = 0;
            if (context->GetHTTPRange(first, count))
            {
                // Range values are unsigned but the command's fields are signed. Anything above
                // LLONG_MAX is held there, as a plain cast could turn a huge offset or count
                // negative.
                command.m_llPosition = first > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                                                          : static_cast<long long>(first);
                command.m_llSize = count > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                                                      : static_cast<long long>(count);
            }
        }
        {
            // A new answer is expected on the connection, from this device.
            CMutexProtection lock(m_meRelays, WAIT_FOREVER);
            // The relay must be in the map before the command goes out: the answer comes on
            // another thread, and a piece that finds no relay is dropped. An entry left by an
            // earlier request on this connection is reused, so every field is set again.
            SRelay& relay = m_mapRelays[contextIndex];
            relay.m_iDeviceID = device;
            relay.m_iInterfaceIndex = interfaceIndex;
            // The filter is told whether a body will follow, because the answer to a HEAD request
            // may announce a Content-Length and still end with its header block.
            relay.m_dafFilter.Reset(withBody);
            relay.m_bWhole = false;
        }
        // The answer comes later, in pieces: a connection that ends after it waits for it, and
        // reads nothing more before it is whole.
        context->SetReplyContinues(true);
        // Both marks are set before the command is sent, so that even a very quick answer finds
        // the connection ready to be framed by the relay.
        hub.BeginRelayedAnswer(contextIndex);
        SendCommandToDevice(command, true);
        handled = true;
        return true;
    });
    return handled;
}

void CDeviceInterfaceWebExtension::ReleasePrivateData(void* data)
{
    CDeviceInterfaceSessionContext* session = static_cast<CDeviceInterfaceSessionContext*>(data);
    if (!session)
        return;
    {
        CMutexProtection lock(m_meRelays, WAIT_FOREVER);
        // The relay goes before the session that holds its key. A piece still on its way for this
        // index then finds nothing and is dropped.
        m_mapRelays.erase(session->m_iContextIndex);
    }
    delete session;
}

void CDeviceInterfaceWebExtension::ContinueWriteReliableBuffer(IWebServerExtContext* context)
{
    void** slot = context ? context->GetPrivateDataPtr() : nullptr;
    CDeviceInterfaceSessionContext* session =
        slot ? static_cast<CDeviceInterfaceSessionContext*>(*slot) : nullptr;
    // Device 0 means that no request on this connection got as far as the access check's approval,
    // so there is no answer to continue.
    if (!session || session->m_iDeviceID <= 0)
        return;
    int contextIndex = context->GetContextID();
    {
        // Nothing more is asked for an answer that was refused.
        CMutexProtection lock(m_meRelays, WAIT_FOREVER);
        // The entry is missing too when RelayWebContent removed it after a failed send. In these
        // three cases another command would only fetch data that nobody passes on.
        auto found = m_mapRelays.find(contextIndex);
        if (found == m_mapRelays.end() || found->second.m_bWhole ||
            found->second.m_dafFilter.GetState() == CDeviceAnswerFilter::AS_FAILED)
            return;
    }
    AskForNextPiece(session->m_iDeviceID, session->m_iInterfaceIndex, contextIndex);
}

void CDeviceInterfaceWebExtension::AskForNextPiece(int device, int interfaceIndex, int contextIndex)
{
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE;
    command.m_iDeviceID = device;
    command.m_iIndex = interfaceIndex;
    // The token is the one the request was sent with, so the next piece reaches the same relay and
    // its filter carries on where it stopped.
    command.m_iReceiveToken = contextIndex;
    SendCommandToDevice(command, true);
}

// ---- The device's answer ----

void CDeviceInterfaceWebExtension::HandleMonitorMessage(const SMonitorMessage& message)
{
    if (message.m_emtType != SMonitorMessage::MT_WEB_CONTENT)
    {
        CMonitorBehaviorBase::HandleMonitorMessage(message);
        return;
    }
    // A message without a device is nobody's answer.
    if (message.m_iDeviceID <= 0)
        return;
    // Raw bytes take precedence over text, which has to be converted to UTF-8 first. A message
    // with neither ends up as length 0, which RelayWebContent takes as the end of the answer.
    if (message.m_iExtraDataSize > 0 && message.m_pExtraData)
    {
        RelayWebContent(message.m_iDeviceID, message.m_iReceiveToken, message.m_pExtraData, message.m_iExtraDataSize);
        return;
    }
    std::string text;
    mu::ConvertString(message.m_wsText.data(), static_cast<int>(message.m_wsText.size()), text);
    RelayWebContent(message.m_iDeviceID, message.m_iReceiveToken, text.data(), static_cast<int>(text.size()));
}

void CDeviceInterfaceWebExtension::HandleWebContent(int receiveToken, const void* data, int length)
{
    // This call names no device, so 0 switches off the comparison with the device the request went
    // to; the token alone decides.
    RelayWebContent(0, receiveToken, data, length);
}

void CDeviceInterfaceWebExtension::RelayWebContent(int device, int receiveToken, const void* data, int length)
{
    if (length < 0 || (length > 0 && !data))
        return;
    // A piece without bytes: the device's answer has ended.
    const bool ended = length == 0;
    std::string out;
    bool refused = false;
    bool headerPassed = false;
    bool otherDevice = false;
    bool late = false;
    // A piece that ended inside the header block: nothing was written, so no drained output
    // will ask for the next one.
    bool withheld = false;
    bool complete = false;
    bool untilClose = false;
    bool withBody = true;
    int relayDevice = 0;
    int relayInterface = 0;
    CDeviceAnswerFilter::EFailure failure = CDeviceAnswerFilter::AF_NONE;
    {
        // The relay is examined and changed inside this block, and what has to follow is copied
        // into the locals above. Sending, logging and asking for more happen after it, because the
        // relay may change or vanish once the mutex is free.
        CMutexProtection lock(m_meRelays, WAIT_FOREVER);
        auto found = m_mapRelays.find(receiveToken);
        // No request relayed on that connection (or it has gone): dropped.
        if (found == m_mapRelays.end())
            return;
        SRelay& relay = found->second;
        relayDevice = relay.m_iDeviceID;
        relayInterface = relay.m_iInterfaceIndex;
        withBody = relay.m_dafFilter.IsBodyExpected();
        // The token alone is not enough when the device is known: another device sending the same
        // token must not write into this answer. Its piece leaves the relay untouched.
        if (device != 0 && device != relay.m_iDeviceID)
            otherDevice = true;
        else if (relay.m_dafFilter.GetState() == CDeviceAnswerFilter::AS_FAILED)
            return;
        else if (relay.m_bWhole)
        {
            // The connection may be on its next request by now: nothing is passed or ended.
            if (ended)
                return;
            late = true;
        }
        else if (ended)
        {
            // Noted before EndAnswer is called, so that it describes the answer as it stood when
            // the device ended it. It decides whether the connection ends along with the answer.
            untilClose = relay.m_dafFilter.LastsUntilClose();
            if (relay.m_dafFilter.EndAnswer())
                complete = relay.m_bWhole = true;
            else
            {
                refused = true;
                failure = relay.m_dafFilter.GetFailure();
                headerPassed = relay.m_dafFilter.HasHeaderPassed();
            }
        }
        else if (!relay.m_dafFilter.Feed(static_cast<const char*>(data), static_cast<size_t>(length), out))
        {
            refused = true;
            failure = relay.m_dafFilter.GetFailure();
            headerPassed = relay.m_dafFilter.HasHeaderPassed();
        }
        else
        {
            // Example: a first piece "HTTP/1.1 200 OK\r\nContent-Ty" stops inside a header line,
            // so the filter gives out nothing. ContinueWriteReliableBuffer depends on output that
            // drains, so without the request made below the relay would stand still.
            withheld = out.empty() && relay.m_dafFilter.GetState() == CDeviceAnswerFilter::AS_HEADER;
            // Marked whole before the last bytes are sent, so that no continuation is requested
            // for them once they drain. The connection is told only after the send, further down.
            complete = relay.m_bWhole = relay.m_dafFilter.IsComplete();
        }
    }
    if (withheld)
    {
        AskForNextPiece(relayDevice, relayInterface, receiveToken);
        return;
    }
    WithHub([&](IDeviceInterfaceHub& hub) {
        if (otherDevice)
        {
            LogText(hub, L"Device web content from a device the request did not go to dropped", device,
                    receiveToken);
            return true;
        }
        if (late)
        {
            LogText(hub, L"Device web content after the end of its answer dropped", relayDevice, receiveToken);
            return true;
        }
        if (refused)
        {
            // What passed before the failure goes; then the connection ends.
            if (!out.empty())
                hub.SendToConnection(receiveToken, out.data(), static_cast<int>(out.size()));
            // Bytes that the filter gave out before it failed have been sent by now, and
            // headerPassed tells whether the browser already has a status line.
            RefuseAnswer(hub, receiveToken, relayDevice, failure, headerPassed, withBody);
            return true;
        }
        if (!out.empty() && !hub.SendToConnection(receiveToken, out.data(), static_cast<int>(out.size())))
        {
            // A piece that did not go would leave the browser a broken answer: the connection
            // ends and the rest of the answer is dropped.
            {
                CMutexProtection lock(m_meRelays, WAIT_FOREVER);
                // With the relay gone, later pieces are dropped and ContinueWriteReliableBuffer
                // asks for nothing more. It is removed before the connection is ended, and under
                // the mutex again, since that was released after the filter ran.
                m_mapRelays.erase(receiveToken);
            }
            hub.EndConnection(receiveToken);
            return true;
        }
        // Once its last byte is with the connection: the next request may be read then.
        if (complete)
            hub.EndOfAnswer(receiveToken, untilClose);
        return true;
    });
}

void CDeviceInterfaceWebExtension::HandleDeviceDisconnection(int device)
{
    // A copy of what is needed from each relay, so that the hub can be called without the mutex
    // and without pointers into the map.
    struct SEnded
    {
        int m_iToken;
        bool m_bUntilClose;
        bool m_bHeaderPassed;
        bool m_bWithBody;
    };
    std::vector<SEnded> ended;
    {
        CMutexProtection lock(m_meRelays, WAIT_FOREVER);
        for (auto& entry : m_mapRelays)
        {
            SRelay& relay = entry.second;
            // Answers that are already whole or refused have had their ending, and a second one
            // could hit the connection's next request.
            if (relay.m_iDeviceID != device || relay.m_bWhole ||
                relay.m_dafFilter.GetState() == CDeviceAnswerFilter::AS_FAILED)
                continue;
            bool untilClose = relay.m_dafFilter.LastsUntilClose();
            // The relay stays in the map, as the connection is still there; ReleasePrivateData
            // removes it, or the next request resets it.
            relay.m_bWhole = relay.m_dafFilter.EndAnswer();
            ended.push_back({entry.first, untilClose, relay.m_dafFilter.HasHeaderPassed(),
                             relay.m_dafFilter.IsBodyExpected()});
        }
    }
    if (ended.empty())
        return;
    WithHub([&](IDeviceInterfaceHub& hub) {
        for (const SEnded& end : ended)
        {
            // A body that lasts until the device closes is complete at this point. With
            // Content-Length 1000 and only 400 bytes received it is not: the connection is ended
            // without further bytes if the header block has passed, and with a 502 if it has not.
            if (end.m_bUntilClose)
                hub.EndOfAnswer(end.m_iToken, true);
            else
                RefuseAnswer(hub, end.m_iToken, device, CDeviceAnswerFilter::AF_CUT_SHORT, end.m_bHeaderPassed,
                             end.m_bWithBody);
        }
        return true;
    });
}

void CDeviceInterfaceWebExtension::RefuseAnswer(IDeviceInterfaceHub& hub, int receiveToken, int device,
                                                CDeviceAnswerFilter::EFailure failure, bool headerPassed,
                                                bool withBody)
{
    IXMLLogger* logger = hub.GetLogger();
    if (LoggerWants(logger, IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Device web answer refused");
        record.AddParameter(L"Device", device);
        record.AddParameter(L"Connection", receiveToken);
        record.AddParameter(L"Reason", FailureText(failure));
        record.Send(logger, IBaseLogger::SEV_WARNING);
    }
    // Before the answer's header block has gone, the browser gets an answer of its own.
    if (!headerPassed)
    {
        // A HEAD request gets the head alone.
        const char* end = std::strstr(BAD_GATEWAY_ANSWER, "\r\n\r\n");
        // For a HEAD request 93 of the 106 bytes go out, up to and including the blank line. Once
        // the device's own header block has passed, this answer is left out, since a second status
        // line would be read as part of the body.
        size_t length = withBody ? sizeof(BAD_GATEWAY_ANSWER) - 1 : static_cast<size_t>(end + 4 - BAD_GATEWAY_ANSWER);
        hub.SendToConnection(receiveToken, BAD_GATEWAY_ANSWER, static_cast<int>(length));
    }
    // Comes last because the connection ends only after what was queued on it has left, the 502
    // included.
    hub.EndConnection(receiveToken);
}

void CDeviceInterfaceWebExtension::LogText(IDeviceInterfaceHub& hub, const wchar_t* text, int device, int contextIndex)
{
    IXMLLogger* logger = hub.GetLogger();
    // The record is built only if the logger wants warnings, which spares the work on a path that
    // unwanted pieces can take repeatedly.
    if (!LoggerWants(logger, IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Device", device);
    record.AddParameter(L"Connection", contextIndex);
    record.Send(logger, IBaseLogger::SEV_WARNING);
}
