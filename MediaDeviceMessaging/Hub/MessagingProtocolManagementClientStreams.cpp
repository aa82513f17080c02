// The client stream pages: a device's media output streams as plain HTML pages, changed by
// sending the device the commands "Set Media Output Stream", "Delete Media Output Stream"
// and "Delete all media output streams". The device applies a change and reports its rules.
//
// Every page and every change needs the administrative level for the device. A change also
// needs the request token of the asker's session (see MakeClientStreamToken), so that a page
// of another site cannot make a logged-in browser change streams.

#include "Hub/MessagingProtocolManagement.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Data/XMLEscapes.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/BasicStringsMap.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Randomizer.h"
#include "Runtime/SecretText.h"
#include "Runtime/StateReport.h"
#include "Security/RequestTokens.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

// Builds the stream pages as strings and turns a submitted change into a device command. A GET
// path is routed to a page method; pages that only show streams pass OpenViewedDevice, while
// changes pass CheckClientStreamChange and end in SendClientStreamCommand. The two halves are tied
// by the token: the list and edit pages write it into their links and form, and the change methods
// check it against the asker's identity, worked out again. Refusals go out as plain text, so a
// method's result tells about the sending of the answer and not whether the change was accepted.
const char TEXT_PLAIN[] = "text/plain";
const char TEXT_HTML[] = "text/html";
const char INVALID_DEVICE[] = "Invalid device identifier";
const char NOT_ALLOWED[] = "Not allowed";
const char DEVICE_NOT_FOUND[] = "device not found";
const char DEVICE_OFFLINE[] = "Device offline";
const char INVALID_STREAM_INDEX[] = "Invalid stream index";
const char INVALID_MEDIA_STREAM_INDEX[] = "Invalid media stream index";
const char TOKEN_FIELD[] = "token";

bool SendText(CMessagingConnnectionContext& context, const char* text, bool withBody)
{
    return context.SendHTTPContent(TEXT_PLAIN, false, text, static_cast<int>(std::strlen(text)), withBody);
}

// The device a view page shows, with its rules and status; the refusal text otherwise.
// Names and addresses of pushes may carry stream keys: only the device's administrators see them.
const char* OpenViewedDevice(CMessagingProtocolManagement& hub, CMessagingConnnectionContext& context, int device,
                             CCaptureDeviceRules& rules, CCaptureDeviceStatus& status)
{
    // The order matters: a missing or malformed id arrives as -1 and stops here, and the access
    // level is tested before rules and status are fetched, so an asker without the level gets the
    // same refusal whether or not they exist.
    if (device < 1)
        return INVALID_DEVICE;
    if (!hub.IsDeviceAccessSufficient(device, &context, EDAL_LEVEL_ADMINISTRATIVE))
        return NOT_ALLOWED;
    if (!hub.GetDeviceRules(device, rules) || !hub.GetDeviceStatus(device, status))
        return DEVICE_NOT_FOUND;
    // Null is the success value: rules and status are both filled only then, and callers send any
    // other result as the answer.
    return nullptr;
}

// A whole decimal integer (an optional '-' and digits) within the int range; anything else
// gives the default.
int StrictNumber(const CBasicStringsMap& parameters, const char* name, int defaultValue)
{
    std::string text;
    if (!parameters.GetParam(name, text))
        return defaultValue;
    // The sign is skipped for the digit loop by starting at 1. For "-12", at is 1, value grows 1,
    // 12 and is negated to -12. A lone "-" or an empty text leaves no digits and gives the
    // default, and "+5" fails in the loop.
    size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    // Ten digits are enough for the int range and keep the sum far inside long long, so the loop
    // cannot overflow. Leading zeros count too: "00000000001" has eleven digits and gives the
    // default.
    if (at >= text.size() || text.size() - at > 10)
        return defaultValue;
    long long value = 0;
    for (size_t i = at; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return defaultValue;
        value = value * 10 + (text[i] - '0');
    }
    if (at)
        value = -value;
    // Ten digits can still exceed an int: "2147483648" gets this far and gives the default, while
    // "-2147483648" is accepted.
    if (value < INT32_MIN || value > INT32_MAX)
        return defaultValue;
    return static_cast<int>(value);
}

// Does not report whether the field was found; the caller gets just the text. A caller that must
// tell a missing field from an empty one has to use GetParam itself.
std::string FormText(const CBasicStringsMap& parameters, const char* name)
{
    std::string value;
    parameters.GetParam(name, value);
    return value;
}

std::wstring FromUTF8(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// Page text: UTF-8, escaped so that no value becomes markup or leaves an attribute.
std::string HtmlText(const std::wstring& text)
{
    std::string narrow = mu::WideStringToNarrow(text);
    mu::EscapeXML(narrow);
    return narrow;
}

// Existing streams have the indexes 0 to this count minus 1. The count itself is used as the index
// of a stream still to be added: with 3 streams, 0 to 2 exist and 3 means a new one.
int NumOutputStreams(const CCaptureDeviceRules& rules)
{
    return static_cast<int>(rules.m_msrMediaStreamRules.m_vOutputStreams.size());
}

// One media output stream as the rules give it.
struct SClientStream
{
    bool m_bEnable = false;
    std::wstring m_wsName;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    // Here and in m_iAudioChannel, -1 means no channel; channels are counted from 0, though the
    // page labels them from 1.
    int m_iVideoChannel = -1;
    int m_iAudioChannel = -1;
    ETransportLayerProtocol m_etlpTransport = ETLP_ANY;

    // Clears this copy of the password on every way out of the function that holds the stream,
    // early returns included. A copy taken from the field elsewhere has to be wiped by its holder.
    ~SClientStream() { mu::WipeText(m_wsPassword); }

    // Fills all the fields from the rules at that position. Callers must heed a false result: the
    // list ends its table, the edit page refuses, and the form handler leaves the password empty.
    bool Read(const CCaptureDeviceRules& rules, int index)
    {
        return rules.GetMediaOutputStreamParams(index, m_bEnable, m_wsName, m_wsAddress, m_wsUserName, m_wsPassword,
                                                m_iVideoChannel, m_iAudioChannel, m_etlpTransport);
    }
};

// A select whose options write back into the hidden field: the first option ("None") when
// offset is 1 stands for -1.
void AppendSelect(std::string& page, const char* field, int offset, const char* none, const char* label,
                  int count, int current)
{
    // The select has no name, so the browser does not submit it; only the hidden field with this
    // id is sent. The script copies the choice there. With offset 1 and the options None, Camera 1
    // and Camera 2, the positions 0, 1 and 2 are stored as -1, 0 and 1.
    page += "<select onchange='document.getElementById(\"";
    page += field;
    page += "\").value=this.selectedIndex";
    if (offset)
        page += "-" + std::to_string(offset);
    page += ";'>";
    if (none)
    {
        page += current == -1 ? "<option selected='true'" : "<option";
        page += ">";
        page += none;
        page += "</option>";
    }
    // If current is at or above count, no option is marked as selected. The hidden field then
    // keeps its number until the user picks something, since only a change of the select writes to
    // it.
    for (int i = 0; i < count; ++i)
    {
        page += current == i ? "<option selected='true'" : "<option";
        page += ">";
        page += label;
        page += std::to_string(i + 1);
        page += "</option>";
    }
    page += "</select>";
}

void AppendRow(std::string& page, const char* label, const std::string& control)
{
    page += "<tr><th>";
    page += label;
    page += "</th><td>";
    page += control;
    page += "</td></tr>";
}

// The value is written as it stands, so text from a user or a device would have to go through
// HtmlText first; present callers pass numbers and the request token. An id is needed only for the
// fields that a select's script writes to.
std::string HiddenInput(const char* name, const std::string& value, bool withId)
{
    std::string input = "<input type='hidden' ";
    if (withId)
        input += std::string("id='") + name + "' ";
    input += std::string("name='") + name + "' value='" + value + "'/>";
    return input;
}

} // namespace

// Paths must match exactly, with the query already split off. False for an unknown path tells the
// caller that no page here answered; for a known path the result is the page method's own.
bool CMessagingProtocolManagement::HandleClientStreamGetRoute(CMessagingConnnectionContext& context,
                                                              const std::string& path, const std::string& query,
                                                              bool withBody)
{
    if (path == "/client_streams")
        return SendClientStreamsPage(context, query, withBody);
    if (path == "/edit_client_stream")
        return EditClientStreamPage(context, query, withBody);
    if (path == "/delete_client_stream")
        return DeleteClientStreamPage(context, query, withBody);
    if (path == "/delete_all_client_streams")
        return DeleteAllClientStreamsPage(context, query, withBody);
    return false;
}

// Tries three sources from the strongest to the weakest and takes the first that answers. The
// prefix keeps them apart: a cookie "abc" and a user "abc" become "session:abc" and "user:abc".
// Making and checking a token both come through here, so if the source changes between the two,
// for example because the cookie has expired, the token is checked against another identity than
// the one it was made for.
bool CMessagingProtocolManagement::GetClientStreamSessionIdentity(CMessagingConnnectionContext& context,
                                                                  std::string& identity)
{
    // The login session of the browser when its cookie is valid.
    const char* header = context.GetCookies();
    if (header && *header && m_puscmSessionCookies)
    {
        CBasicStringsMap cookies;
        cookies.FromCookieHeader(header, static_cast<int>(std::strlen(header)));
        std::string cookie;
        std::wstring user;
        // The cookie counts only if it is present, not empty and still accepted by the session
        // map. Otherwise the search goes on below and does not fail. The user name is filled in
        // but not used, since the cookie itself marks the session.
        if (cookies.GetParam("usid", cookie) && !cookie.empty() && m_puscmSessionCookies->RevalidateCookie(cookie, user))
        {
            identity = "session:" + cookie;
            // The local copy of the cookie is wiped on both paths. The identity now contains the
            // cookie as well, so whoever called must wipe that after use.
            mu::WipeText(cookie);
            return true;
        }
        mu::WipeText(cookie);
    }
    // A user identified by every request (Authorization header or credentials in the query).
    CStickyScope scope;
    if (CMonitorChannel* monitor = context.GetMonitorChannel(scope))
    {
        std::wstring user;
        if (monitor->GetAnyUserName(user) && !user.empty())
        {
            identity = "user:" + mu::WideStringToNarrow(user);
            return true;
        }
    }
    // Nobody identified: the public level applies to whoever asks from that address.
    std::string address;
    // Without even an address there is no identity: no token can be made and none is accepted, so
    // a change is refused.
    if (!context.GetAnyRemoteAddress(address))
        return false;
    identity = "address:" + address;
    return true;
}

// Returns an empty string when nobody can be identified. The page is still shown then, but its
// links and form carry an empty token, which IsClientStreamTokenValid turns down.
std::string CMessagingProtocolManagement::MakeClientStreamToken(CMessagingConnnectionContext& context)
{
    std::string identity;
    if (!GetClientStreamSessionIdentity(context, identity))
        return std::string();
    std::string token = CRequestTokens::Make(identity);
    mu::WipeText(identity);
    return token;
}

// Takes the parameters of a query or of a posted form alike, as both carry the token under the
// same field name. A missing or empty token is refused before the identity is worked out.
bool CMessagingProtocolManagement::IsClientStreamTokenValid(CMessagingConnnectionContext& context,
                                                            const CBasicStringsMap& parameters)
{
    std::string token;
    if (!parameters.GetParam(TOKEN_FIELD, token) || token.empty())
        return false;
    std::string identity;
    if (!GetClientStreamSessionIdentity(context, identity))
        return false;
    bool valid = CRequestTokens::Check(token, identity);
    // The identity may hold the session cookie, so the result is kept in a local and the text
    // wiped before returning.
    mu::WipeText(identity);
    return valid;
}

bool CMessagingProtocolManagement::SendClientStreamsPage(CMessagingConnnectionContext& context,
                                                         const std::string& query, bool withBody)
{
    CFunctionSwitch fs("MPM::SCSP");
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    int device = StrictNumber(parameters, "device_id", -1);
    CCaptureDeviceRules rules;
    CCaptureDeviceStatus status;
    if (const char* refusal = OpenViewedDevice(*this, context, device, rules, status))
        return SendText(context, refusal, withBody);

    const std::string id = std::to_string(device);
    // One token serves all the links of this page, because it depends on the asker and not on the
    // stream or the action.
    const std::string token = MakeClientStreamToken(context);
    const std::string title = HtmlText(status.m_wsDeviceName + L": Client Streams");
    const int count = NumOutputStreams(rules);
    std::string page = "<html><head><title>" + title +
                       "</title><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/></head><body><h1><u>" +
                       title + "</u></h1><br/><br/><p><a href='";
    page += GetStreamsListPageName(context.HasRemoteIdentification());
    page += "'>Main Menu</a></p><p><button type='button' onclick='window.location.reload();'>Refresh</button></p>";
    if (count == 0)
        page += "<P>No client streams found.</P>";
    else
    {
        page += "<table border='1'><tr><th>Enable</th><th>Name</th><th>Address</th><th>Change</th><th>Delete</th></tr>";
        for (int i = 0; i < count; ++i)
        {
            SClientStream stream;
            // The first stream that cannot be read ends the table, so later ones are not listed
            // either, while the link for adding still uses the full count.
            if (!stream.Read(rules, i))
                break;
            const std::string index = std::to_string(i);
            page += "<tr><td>";
            page += stream.m_bEnable ? "True" : "False";
            page += "</td><td>" + HtmlText(stream.m_wsName) + "</td><td>" + HtmlText(stream.m_wsAddress);
            // The index is the stream's position in the rules as they were when this page was
            // built. This link carries no token because it only opens the form; the delete links
            // below change something and need it.
            page += "</td><td><button type='button' onclick='window.location=\"edit_client_stream?device_id=" + id +
                    "&index=" + index + "\"'>Change</button></td>";
            page += "<td><button type='button' onclick='window.location=\"delete_client_stream?device_id=" + id +
                    "&index=" + index + "&token=" + token + "\"'>Delete</button></td></tr>";
        }
        page += "</table><br/><br/><p><a href='delete_all_client_streams?device_id=" + id + "&token=" + token +
                "'>Delete all</a></p>";
    }
    // Passing the count as index asks the edit page for a new stream: with 2 streams the link says
    // index=2, which is one past the last.
    page += "<p><a href='edit_client_stream?device_id=" + id + "&index=" + std::to_string(count) +
            "'>Add stream</a></p></body></html>";
    return context.SendHTTPContent(TEXT_HTML, false, page.data(), static_cast<int>(page.size()), withBody);
}

bool CMessagingProtocolManagement::EditClientStreamPage(CMessagingConnnectionContext& context,
                                                        const std::string& query, bool withBody)
{
    CFunctionSwitch fs("MPM::ECSP");
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    int device = StrictNumber(parameters, "device_id", -1);
    int index = StrictNumber(parameters, "index", -1);
    CCaptureDeviceRules rules;
    CCaptureDeviceStatus status;
    if (const char* refusal = OpenViewedDevice(*this, context, device, rules, status))
        return SendText(context, refusal, withBody);

    const int count = NumOutputStreams(rules);
    SClientStream stream;
    // One past the last index means adding, so the form starts with defaults: with 2 streams,
    // index 2 gives "Stream 3" on the first camera and first microphone. A missing index is -1,
    // never equals the count, and is refused below.
    if (index == count)
    {
        stream.m_bEnable = true;
        stream.m_wsName = L"Stream " + std::to_wstring(index + 1);
        stream.m_wsAddress = L"rtsp://";
        stream.m_iVideoChannel = 0;
        stream.m_iAudioChannel = 0;
        stream.m_etlpTransport = ETLP_ANY;
    }
    else if (index < 0 || index >= count || !stream.Read(rules, index))
        return SendText(context, INVALID_STREAM_INDEX, withBody);

    const std::string title = HtmlText(status.m_wsDeviceName + L": " + stream.m_wsName);
    std::string page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" +
                       title + "</title></head><body><H1><u>" + title +
                       "</u></H1><br/><form name='input' action='set_client_stream' method='post'>";
    page += HiddenInput("device_id", std::to_string(device), false);
    page += HiddenInput("stream_index", std::to_string(index), false);
    // These three fields start with the stream's present values, so a form sent without touching
    // the selects returns them unchanged. They need ids because the selects further down write
    // into them by id.
    page += HiddenInput("vid_ch_index", std::to_string(stream.m_iVideoChannel), true);
    page += HiddenInput("aud_ch_index", std::to_string(stream.m_iAudioChannel), true);
    page += HiddenInput("trans_proto", std::to_string(static_cast<int>(stream.m_etlpTransport)), true);
    page += HiddenInput(TOKEN_FIELD, MakeClientStreamToken(context), false);
    page += "<input type='checkbox' name='enable'";
    if (stream.m_bEnable)
        page += " checked";
    page += ">Enable</input><br/><table>";
    AppendRow(page, "Name:", "<input type='text' name='stream_name' value='" + HtmlText(stream.m_wsName) + "'/>");
    AppendRow(page, "Address:",
              "<input type='text' name='stream_address' value='" + HtmlText(stream.m_wsAddress) + "'/>");
    std::string control;
    AppendSelect(control, "vid_ch_index", 1, "None", "Camera ", static_cast<int>(status.m_vVideoChannels.size()),
                 stream.m_iVideoChannel);
    AppendRow(page, "Video Channel:", control);
    // AppendSelect only appends, so without this the audio row would contain the video select too.
    control.clear();
    AppendSelect(control, "aud_ch_index", 1, "None", "Microphone ", static_cast<int>(status.m_vAudioChannels.size()),
                 stream.m_iAudioChannel);
    AppendRow(page, "Audio Channel:", control);
    control = "<select onchange='document.getElementById(\"trans_proto\").value=this.selectedIndex;'>";
    // The chosen option's position is stored as the protocol number with no offset. The rows of
    // the table must therefore stand in the order of the enum's values, counted from 0, or the
    // form would send another protocol than the one shown.
    for (const STransportLayerProtocolEnum& row : g_TransportLayerProtocolEnums)
    {
        control += row.m_eValue == stream.m_etlpTransport ? "<option selected='true'>" : "<option>";
        control += HtmlText(row.m_szName) + "</option>";
    }
    control += "</select>";
    AppendRow(page, "Transport", control);
    AppendRow(page, "Username",
              "<input type='text' name='stream_username' value='" + HtmlText(stream.m_wsUserName) + "'/>");
    // The stored password never leaves the server: an empty field keeps it.
    AppendRow(page, "Password", "<input type='password' name='stream_password' value=''/>");
    page += "</table><input type='submit' value='Apply'/></form></p><br/></body></html>";
    return context.SendHTTPContent(TEXT_HTML, false, page.data(), static_cast<int>(page.size()), withBody);
}

// Gate for every change, to be called before a command is built. It sets refusal only when it
// returns false, and the caller sends that text. The tests run from cheap to specific: the id,
// then the level for that device, then the token.
bool CMessagingProtocolManagement::CheckClientStreamChange(CMessagingConnnectionContext& context,
                                                           const CBasicStringsMap& parameters, int device,
                                                           const char*& refusal)
{
    if (device < 1)
    {
        refusal = INVALID_DEVICE;
        return false;
    }
    if (!IsDeviceAccessSufficient(device, &context, EDAL_LEVEL_ADMINISTRATIVE))
    {
        refusal = NOT_ALLOWED;
        return false;
    }
    if (!IsClientStreamTokenValid(context, parameters))
    {
        // Only a bad token is logged. The asker gets the same text as for an insufficient level,
        // so the log is where the two cases can be told apart.
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Client stream change without a valid request token");
            record.AddParameter(L"Device", device);
            context.AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        refusal = NOT_ALLOWED;
        return false;
    }
    return true;
}

// Expects a command whose type, device and values are already set, from a caller that has passed
// CheckClientStreamChange, as no access test is made here. The title goes into the page unescaped,
// so it has to be a fixed text like those the callers pass.
bool CMessagingProtocolManagement::SendClientStreamCommand(CMessagingConnnectionContext& context,
                                                           SCaptureDeviceCommand& command, const char* title,
                                                           bool withBody)
{
    // The command leaves as the connection's monitor's, like a monitor application's command.
    command.m_wsText.clear();
    {
        // The inner block ends the scope before the command is sent. Without a monitor channel the
        // command goes out with no monitor added to its chain.
        CStickyScope scope;
        if (CMonitorChannel* monitor = context.GetMonitorChannel(scope))
            command.AddMonitorToChainStart(static_cast<int>(monitor->GetMonitorChannelID()));
    }
    // An undelivered command is logged by the routing; the page says only that it was sent.
    SendCommandToDevice(command, &context, true);
    std::string page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>";
    page += title;
    // After three seconds the browser goes back to the list, which is built anew from the rules
    // known by then. For device 7 the target is client_streams?device_id=7; a device that has not
    // yet reported its change still shows the old streams.
    page += "</title><meta http-equiv='refresh' content='3;url=client_streams?device_id=" +
            std::to_string(command.m_iDeviceID) + "'/></head><body><p><h1>Request sent...</h1></p></body></html>";
    return context.SendHTTPContent(TEXT_HTML, false, page.data(), static_cast<int>(page.size()), withBody);
}

bool CMessagingProtocolManagement::DeleteClientStreamPage(CMessagingConnnectionContext& context,
                                                          const std::string& query, bool withBody)
{
    CFunctionSwitch fs("MPM::DCSP");
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    int device = StrictNumber(parameters, "device_id", -1);
    int index = StrictNumber(parameters, "index", -1);
    const char* refusal = nullptr;
    // The check comes before the rules are fetched, so a refused asker learns nothing about
    // whether the device is online or how many streams it has.
    if (!CheckClientStreamChange(context, parameters, device, refusal))
        return SendText(context, refusal, withBody);
    CCaptureDeviceRules rules;
    if (!GetDeviceRules(device, rules))
        return SendText(context, DEVICE_OFFLINE, withBody);
    // Unlike on the edit page, an index equal to the count is refused, as there is nothing there
    // to delete. With 3 streams, 2 is the highest index accepted.
    if (index < 0 || index >= NumOutputStreams(rules))
        return SendText(context, INVALID_MEDIA_STREAM_INDEX, withBody);
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_DELETE_MEDIA_OUTPUT_STREAM;
    command.m_iDeviceID = device;
    command.m_iIndex = index;
    return SendClientStreamCommand(context, command, "Delete Client Stream", withBody);
}

bool CMessagingProtocolManagement::DeleteAllClientStreamsPage(CMessagingConnnectionContext& context,
                                                              const std::string& query, bool withBody)
{
    CFunctionSwitch fs("MPM::DACSP");
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    int device = StrictNumber(parameters, "device_id", -1);
    const char* refusal = nullptr;
    if (!CheckClientStreamChange(context, parameters, device, refusal))
        return SendText(context, refusal, withBody);
    CCaptureDeviceRules rules;
    // The rules are fetched only to see whether the hub has them for this device; their content is
    // not used. The command is sent even if the list of streams is empty.
    if (!GetDeviceRules(device, rules))
        return SendText(context, DEVICE_OFFLINE, withBody);
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS;
    command.m_iDeviceID = device;
    return SendClientStreamCommand(context, command, "Delete All Client Streams", withBody);
}

bool CMessagingProtocolManagement::HandleSetClientStreamPost(CMessagingConnnectionContext& context,
                                                             const CURLParamsMap& form)
{
    CFunctionSwitch fs("MPM::HSCSP");
    int device = StrictNumber(form, "device_id", -1);
    const char* refusal = nullptr;
    // A posted form is always answered with a body, hence the fixed true here and below; the GET
    // pages get that choice from their caller.
    if (!CheckClientStreamChange(context, form, device, refusal))
        return SendText(context, refusal, true);
    CCaptureDeviceRules rules;
    if (!GetDeviceRules(device, rules))
        return SendText(context, DEVICE_OFFLINE, true);

    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_SET_MEDIA_OUTPUT_STREAM;
    command.m_iDeviceID = device;
    command.m_iIndex = StrictNumber(form, "stream_index", -1);
    command.m_iVideoChannel = StrictNumber(form, "vid_ch_index", -1);
    command.m_iAudioChannel = StrictNumber(form, "aud_ch_index", -1);
    int transport = StrictNumber(form, "trans_proto", 0);
    // The number comes from the browser, so it is tested before the cast: outside ETLP_ANY to
    // ETLP_UDP it becomes ETLP_ANY, and the command never carries a value beyond those bounds.
    command.m_etlpTransportProtocol =
        transport >= ETLP_ANY && transport <= ETLP_UDP ? static_cast<ETransportLayerProtocol>(transport) : ETLP_ANY;
    // The checkbox has no value attribute, so a browser sends "on" when it is ticked and leaves
    // the field out when it is not. A missing field therefore means disabled.
    command.m_bEnable = FormText(form, "enable") == "on";
    command.m_wsName = FromUTF8(FormText(form, "stream_name"));
    command.m_wsAddress = FromUTF8(FormText(form, "stream_address"));
    command.m_wsUserName = FromUTF8(FormText(form, "stream_username"));
    // Kept in a named local, unlike the fields above, so that the narrow copy can be wiped as soon
    // as the wide one is made.
    std::string password = FormText(form, "stream_password");
    command.m_wsPassword = FromUTF8(password);
    mu::WipeText(password);
    if (command.m_wsPassword.empty())
    {
        // The form never shows the password: an empty field keeps the stored one.
        SClientStream stored;
        // If no stream can be read at this index, the password stays empty. The copy in stored is
        // wiped by its destructor at the end of this block, the one in the command further down.
        if (stored.Read(rules, command.m_iIndex))
            command.m_wsPassword = stored.m_wsPassword;
    }
    // The result is held back so that the password can be wiped after the command has gone out and
    // before returning; wiping it earlier would send the device an empty one.
    bool sent = SendClientStreamCommand(context, command, "Set Client Stream", true);
    mu::WipeText(command.m_wsPassword);
    return sent;
}
