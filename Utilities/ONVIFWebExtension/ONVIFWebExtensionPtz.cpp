/*
 * Turns ONVIF PTZ requests into replies and device commands. A handler finds the engine a request
 * means, either from a token that is the engine's index or from a media profile token, and checks
 * that index against a fresh copy of the device's records. Queries write node, configuration or
 * preset elements from the copies. Requests that act on the camera first gather commands in a
 * local vector, send them once the records have been read, and then write the SOAP reply. The
 * engine index serves as node token and configuration token alike, and a location index serves as
 * preset token, so what a query lists can be sent back in a later request.
 */
#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/TextConversions.h"
#include "Wire/CaptureDeviceCommand.h"

// The PTZ service: the device's PTZ engines as nodes and configurations, and the requests that
// move a camera turned into device commands. The device's records are copies taken from the
// hub; commands are sent after every lock is let go.

namespace
{
// Every continuous move and zoom lasts this long on the device.
const int MOVE_MILLISECONDS = 2000;
// The device's speed range.
const int MAX_DEVICE_SPEED = 100;
// The name a home position made by SetHomePosition gets.
const wchar_t HOME_LOCATION_NAME[] = L"Home";

std::wstring Decimal(int value)
{
    std::wstring text;
    mu::IntToString(value, text);
    return text;
}

// A reply context with the default prefixes and its envelope in document.
SSoapXMLContext NewPtzReply(IXMLLogger* logger, CEasyXML& document)
{
    SSoapXMLContext reply(nullptr, logger);
    reply.SetDefault(true);
    reply.Create(document);
    return reply;
}

// The name gets the reply's PTZ prefix and the matching URI, so the element stays in the PTZ
// namespace whatever default namespace its parent declares.
CEasyXMLNode PtzElement(const SSoapXMLContext& reply, CEasyXMLNode parent, const wchar_t* name)
{
    return parent.AppendChild(reply.m_wstrPtzPrefix + name, reply.m_wstrPtzURI.c_str());
}

// A PTZ element whose unprefixed descendants lie in the schema namespace.
CEasyXMLNode PtzSchemaElement(const SSoapXMLContext& reply, CEasyXMLNode parent, const wchar_t* name)
{
    CEasyXMLNode node = PtzElement(reply, parent, name);
    node.SetNamespacePrefix(L"", reply.m_wstrSchURI);
    return node;
}

// With no prefix and no URI of its own, the element relies on the default namespace declared above
// it. Use it below a node made by PtzSchemaElement, which sets that default to the schema
// namespace.
CEasyXMLNode Plain(CEasyXMLNode& parent, const wchar_t* name)
{
    return parent.AppendChild(name, nullptr);
}

// The text of a parameter of the request: a child of the operation element in the operation's
// namespace, whatever prefix the client gave it. Empty when it is missing.
std::wstring Parameter(const SSoapXMLContext& request, const wchar_t* name)
{
    std::wstring text;
    // The lookup goes by the operation's namespace, so a child of the same name in another
    // namespace counts as missing and yields empty text.
    CEasyXMLNode child = request.m_xnRequest.GetChildByName(std::wstring(name), request.m_wstrOperationNS);
    if (child.IsValid())
        child.GetTextValue(text);
    return text;
}

// An engine token: a decimal integer, text that is no number reading as 0; -1 for an empty
// (or missing) token, which names no engine.
int EngineToken(const std::wstring& text)
{
    // Empty text is caught before the conversion, because a missing token would otherwise read as
    // 0 and pick the first engine.
    if (text.empty())
        return -1;
    return mu::StringToInt(text);
}

// The gate for an engine index that comes from a request, whether through EngineToken or a profile
// token. With two engines, 0 and 1 pass, while -1 and 2 are refused. It must hold before the index
// is used for a status lookup or put in a command.
bool NamesEngine(int engine, const CCaptureDeviceConfiguration& config)
{
    return engine >= 0 && static_cast<size_t>(engine) < config.m_vPtzEngines.size();
}

// A preset token that is digits only, with its value; false for anything else (also for a
// value beyond the int range, which no location has).
bool DigitsOnlyToken(const std::wstring& text, int& value)
{
    // Nine digits at most: the largest value is then 999999999, which fits a 32-bit int, so the
    // sum below cannot overflow.
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (wchar_t c : text)
    {
        // A sign, a space or a letter anywhere refuses the whole token, so "12a" does not pass as
        // 12. By then value may hold the digits read so far, so callers may use it only after a
        // true result.
        if (c < L'0' || c > L'9')
            return false;
        value = value * 10 + (c - L'0');
    }
    return true;
}

// A velocity component: the whole attribute text must be a finite number.
bool ReadVelocity(const CEasyXMLNode& element, const wchar_t* name, bool& present, double& value)
{
    std::wstring text;
    // An invalid node and a missing attribute are treated alike: present becomes false, value
    // keeps what the caller put there and the result is true. False is kept for text that is there
    // but unusable, so the caller can tell "not asked for" from "malformed".
    present = element.IsValid() && element.GetAttributeValue(name, text);
    if (!present)
        return true;
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    value = std::wcstod(begin, &end);
    // wcstod skips leading white space by itself; this loop does the same for trailing white
    // space. So " 0.5 " reads as 0.5, while "0.5x" stops at the x and is refused.
    while (end && *end && std::iswspace(static_cast<wint_t>(*end)))
        ++end;
    // An empty text leaves end at begin and fails here. The isfinite test is needed because wcstod
    // accepts "inf" and "nan" and gives an infinity for a number too large, such as "1e999".
    return end != begin && end && *end == L'\0' && std::isfinite(value);
}

// The fields every command here needs: its type, the device and the engine index in m_iIndex.
// Callers add what their type takes, such as an angle, a duration or a location.
SCaptureDeviceCommand PtzCommand(SCaptureDeviceCommand::ECommandType type, int device, int engine)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = device;
    command.m_iIndex = engine;
    return command;
}

// Two indexes travel in one command: the engine stays in m_iIndex and the stored position goes
// into m_iLocationIndex. Both are plain ints, so swapped arguments would compile without
// complaint.
SCaptureDeviceCommand LocationCommand(SCaptureDeviceCommand::ECommandType type, int device, int engine, int location)
{
    SCaptureDeviceCommand command = PtzCommand(type, device, engine);
    command.m_iLocationIndex = location;
    return command;
}

SCaptureDeviceCommand LocationNameCommand(int device, int engine, int location, const std::wstring& name)
{
    SCaptureDeviceCommand command =
        LocationCommand(SCaptureDeviceCommand::CT_SET_CAMERA_LOCATION_NAME, device, engine, location);
    command.m_wsName = name;
    return command;
}
} // namespace

// ---- Records and engines ----

namespace
{
// The device's records from the hub; the status only when wanted. False when the device is
// away.
bool CopyPtzRecords(CONVIFWebExtension& front, int device, CCaptureDeviceConfiguration& config,
                    CCaptureDeviceStatus* status)
{
    // The scope ends when this function returns, so the hub pointer must not leave it; callers
    // work on their own copies only. The && chain tests the hub before its first use. When only
    // the status read fails, config may already be filled although the result is false, so callers
    // use neither record then.
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = front.GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    return hub && CONVIFWebExtension::ReadDeviceConfig(hub, device, config) && (!status || hub->GetDeviceStatus(device, *status));
}
} // namespace

// Turns a pan and tilt velocity into the direction and speed a move command takes. The size of the
// components picks the scale: when both lie within -1 to 1 they are fractions of full speed,
// otherwise they are read on the device's own scale. False is returned only for a component that
// is not finite, and angle and speed are then left untouched. A pair of zeros is valid and gives
// speed 0.
bool CONVIFWebExtension::PanTiltVelocityToMove(double x, double y, int& angle, int& speed)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return false;
    const double PI = 3.14159265358979323846;
    // With x as the first argument the angle is measured from the positive y axis towards positive
    // x: (0, 1) gives 0, (1, 0) gives 90 and (-1, 0) gives -90. The fraction is cut towards zero,
    // so (0.5, 1), at about 26.57 degrees, gives 26.
    angle = static_cast<int>(std::trunc(std::atan2(x, y) * 180.0 / PI));
    if (std::fabs(x) <= 1.0 && std::fabs(y) <= 1.0)
    {
        // The generic velocity space: at most sqrt(1) = 1 on the diagonal.
        double magnitude = std::sqrt((x * x + y * y) / 2.0);
        // Halving the sum of squares makes the full diagonal the top speed: (1, 1) gives 100,
        // while (1, 0) gives sqrt(0.5), about 0.707, and so 71.
        speed = static_cast<int>(std::lround(magnitude * MAX_DEVICE_SPEED));
        // A very small velocity would round to 0 and ask for a move without speed. For example
        // (0.005, 0) comes to about 0.35, rounds to 0 and is raised to 1; only a true zero pair
        // keeps speed 0.
        if (speed < 1 && (x != 0.0 || y != 0.0))
            speed = 1;
    }
    else
    {
        // Squared halves first: no overflow for any finite pair.
        double magnitude = std::sqrt((x / 2.0) * x + (y / 2.0) * y);
        // The comparison comes before the cast, so a magnitude too large for an int is never
        // converted. On this scale (50, 50) gives sqrt(1250 + 1250) = 50, and (200, 200) is held
        // at 100.
        speed = magnitude >= MAX_DEVICE_SPEED ? MAX_DEVICE_SPEED : static_cast<int>(std::trunc(magnitude));
    }
    speed = std::min(speed, MAX_DEVICE_SPEED);
    return true;
}

// ---- Writers ----

void CONVIFWebExtension::AddPtzNode(const SSoapXMLContext& context, CEasyXMLNode parent, int engine,
                                    const CCaptureDeviceConfiguration& config, const CCaptureDeviceStatus& status)
{
    CEasyXMLNode node = PtzSchemaElement(context, parent, L"PTZNode");
    node.SetAttributeValue(L"token", nullptr, Decimal(engine));
    node.SetAttributeValue(L"FixedHomePosition", nullptr, L"false");
    std::wstring name;
    // An engine without a name in the status gets one counted from 1 while its token counts from
    // 0, so engine 0 becomes "PTZ 1". AddPtzConfigurationParameters builds the same fallback; keep
    // the two alike so that a node and its configuration show one name.
    if (!status.GetCameraEngineName(engine, name) || name.empty())
        name = L"PTZ " + Decimal(engine + 1);
    Plain(node, L"Name").SetTextValue(name);
    // Continuous moves are the only ones served: velocities in the generic spaces.
    CEasyXMLNode spaces = Plain(node, L"SupportedPTZSpaces");
    const struct
    {
        const wchar_t* m_wszElement;
        const wchar_t* m_wszURI;
        bool m_bTwoAxes;
    } velocitySpaces[] = {
        {L"ContinuousPanTiltVelocitySpace", L"http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace", true},
        {L"ContinuousZoomVelocitySpace", L"http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace", false},
    };
    for (const auto& space : velocitySpaces)
    {
        CEasyXMLNode description = Plain(spaces, space.m_wszElement);
        Plain(description, L"URI").SetTextValue(space.m_wszURI);
        for (const wchar_t* axis : {L"XRange", L"YRange"})
        {
            // Zoom has a single axis. YRange is the last entry of the list, so leaving the loop
            // here drops only that one.
            if (!space.m_bTwoAxes && axis[0] == L'Y')
                break;
            CEasyXMLNode range = Plain(description, axis);
            Plain(range, L"Min").SetTextValue(L"-1");
            Plain(range, L"Max").SetTextValue(L"1");
        }
    }
    // A negative limit in the configuration is reported as 0, so that no negative count reaches
    // the client.
    Plain(node, L"MaximumNumberOfPresets").SetTextValue(Decimal(std::max(0, config.m_iMaxNumPtzStoredLocations)));
    Plain(node, L"HomeSupported").SetTextValue(L"true");
    int number = 0;
    // Entries are read by position until the first one the status does not have. Their names are
    // what ProcessSendPTZAuxiliaryCommandRequest looks up in AuxiliaryData, so they must go out
    // unchanged; number is filled by the call but not written here.
    for (int preset = 0; status.GetCameraPresetEntry(engine, preset, number, name); ++preset)
        Plain(node, L"AuxiliaryCommands").SetTextValue(name);
}

void CONVIFWebExtension::AddPtzConfiguration(const SSoapXMLContext& context, CEasyXMLNode parent, int engine,
                                             const CCaptureDeviceStatus& status)
{
    CEasyXMLNode configuration = PtzSchemaElement(context, parent, L"PTZConfiguration");
    AddPtzConfigurationParameters(configuration, engine, status);
}

// Fills an element the caller has made. The children carry no namespace of their own, so the
// caller must have set the default namespace on it, as AddPtzConfiguration does through
// PtzSchemaElement.
void CONVIFWebExtension::AddPtzConfigurationParameters(CEasyXMLNode configuration, int engine,
                                                       const CCaptureDeviceStatus& status)
{
    configuration.SetAttributeValue(L"token", nullptr, Decimal(engine));
    std::wstring name;
    if (!status.GetCameraEngineName(engine, name) || name.empty())
        name = L"PTZ " + Decimal(engine + 1);
    Plain(configuration, L"Name").SetTextValue(name);
    Plain(configuration, L"UseCount").SetTextValue(L"1");
    // Node and configuration pair up one to one, so both tokens are the same engine index.
    Plain(configuration, L"NodeToken").SetTextValue(Decimal(engine));
    Plain(configuration, L"DefaultContinuousPanTiltVelocitySpace")
        .SetTextValue(L"http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace");
    Plain(configuration, L"DefaultContinuousZoomVelocitySpace")
        .SetTextValue(L"http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace");
    CEasyXMLNode speed = Plain(configuration, L"DefaultPTZSpeed");
    CEasyXMLNode panTilt = Plain(speed, L"PanTilt");
    // These values lie outside -1 to 1, so a client that sends them back as a velocity is read on
    // the device scale, where PanTiltVelocityToMove gives speed 50.
    panTilt.SetAttributeValue(L"x", nullptr, L"50.0");
    panTilt.SetAttributeValue(L"y", nullptr, L"50.0");
    // Two seconds, the same length as MOVE_MILLISECONDS. Change both together, or clients are told
    // a duration the moves do not have.
    Plain(configuration, L"DefaultPTZTimeout").SetTextValue(L"PT2S");
}

bool CONVIFWebExtension::SendPtzNotSupportedResponse(IWebServerExtContext* context)
{
    return SendMediaFaultResponse(context, true, L"ActionNotSupported", L"PTZNotSupported",
                                  L"The device has no PTZ node");
}

// ---- Nodes and configurations ----

bool CONVIFWebExtension::ProcessGetPTZNodesRequest(IWebServerExtContext* context, int device)
{
    {
        // A device without an engine has no PTZ service: the fault says so rather than an
        // empty list.
        CCaptureDeviceConfiguration config;
        // The fault needs a successful copy with an empty engine list. A device that is away fails
        // the copy instead, and goes on to a normal response without nodes. The status plays no
        // part in this test, so it is not fetched.
        if (CopyPtzRecords(*this, device, config, nullptr) && config.m_vPtzEngines.empty())
            return SendPtzNotSupportedResponse(context);
    }
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"GetNodesResponse");
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    // The records are copied anew here, so the nodes come from this second read and not from the
    // one tested above.
    if (CopyPtzRecords(*this, device, config, &status))
    {
        for (size_t engine = 0; engine < config.m_vPtzEngines.size(); ++engine)
            AddPtzNode(reply, response, static_cast<int>(engine), config, status);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetPTZNodeRequest(IWebServerExtContext* context, int device,
                                                  const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"GetNodeResponse");
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    int engine = EngineToken(Parameter(request, L"NodeToken"));
    // When the device is away or the token names no engine, the response element goes out empty.
    if (CopyPtzRecords(*this, device, config, &status) && NamesEngine(engine, config))
        AddPtzNode(reply, response, engine, config, status);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetPTZConfigurationsRequest(IWebServerExtContext* context, int device)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"GetConfigurationsResponse");
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (CopyPtzRecords(*this, device, config, &status))
    {
        for (size_t engine = 0; engine < config.m_vPtzEngines.size(); ++engine)
            AddPtzConfiguration(reply, response, static_cast<int>(engine), status);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetPTZConfigurationRequest(IWebServerExtContext* context, int device,
                                                           const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"GetConfigurationResponse");
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    int engine = EngineToken(Parameter(request, L"PTZConfigurationToken"));
    if (CopyPtzRecords(*this, device, config, &status) && NamesEngine(engine, config))
        AddPtzConfiguration(reply, response, engine, status);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetPTZConfigurationOptionsRequest(IWebServerExtContext* context, int device,
                                                                  const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"GetConfigurationOptionsResponse");
    CCaptureDeviceConfiguration config;
    int engine = EngineToken(Parameter(request, L"ConfigurationToken"));
    if (CopyPtzRecords(*this, device, config, nullptr) && NamesEngine(engine, config))
        PtzElement(reply, response, L"PTZConfigurationOptions");
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetPTZCompatibleConfigurationsRequest(IWebServerExtContext* context, int device,
                                                                      const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"GetCompatibleConfigurationsResponse");
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (CopyPtzRecords(*this, device, config, &status))
    {
        // A profile leads to one engine, so the answer holds at most one configuration.
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        if (NamesEngine(engine, config))
            AddPtzConfiguration(reply, response, engine, status);
    }
    return mu::WriteSoapReply(document, context);
}

// ---- Moves ----

bool CONVIFWebExtension::ProcessContinuousMoveRequest(IWebServerExtContext* context, int device,
                                                      const SSoapXMLContext& request)
{
    // Two namespaces meet in this request: Velocity belongs to the operation, while PanTilt and
    // Zoom belong to the ONVIF schema. A missing element becomes an invalid node, which
    // ReadVelocity takes as absent.
    CEasyXMLNode velocity =
        request.m_xnRequest.GetChildByName(std::wstring(L"Velocity"), request.m_wstrOperationNS);
    const std::wstring schema = SSoapXMLContext::SCH_URI;
    CEasyXMLNode panTilt = velocity.IsValid() ? velocity.GetChildByName(std::wstring(L"PanTilt"), schema)
                                              : CEasyXMLNode();
    CEasyXMLNode zoom = velocity.IsValid() ? velocity.GetChildByName(std::wstring(L"Zoom"), schema) : CEasyXMLNode();
    bool hasX = false, hasY = false, hasZoom = false;
    double x = 0.0, y = 0.0, zoomX = 0.0;
    // All components are checked before a command is made, so one malformed number refuses the
    // whole request. A good pan and tilt with a bad zoom therefore does not move the camera
    // halfway.
    if (!ReadVelocity(panTilt, L"x", hasX, x) || !ReadVelocity(panTilt, L"y", hasY, y) ||
        !ReadVelocity(zoom, L"x", hasZoom, zoomX))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"ONVIF move refused");
            record.AddParameter(L"ID", device);
            record.AddParameter(L"Reason", L"velocity is not a number");
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return SendMediaFaultResponse(context, false, L"InvalidArgVal", L"InvalidVelocity",
                                      L"The requested velocity is not a number");
    }

    std::vector<SCaptureDeviceCommand> commands;
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (velocity.IsValid() && CopyPtzRecords(*this, device, config, &status))
    {
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        if (NamesEngine(engine, config))
        {
            int angle = 0, speed = 0;
            // A direction needs both components. With only x or only y given, no pan and tilt
            // command is made, but a zoom in the same request still goes through.
            if (hasX && hasY && PanTiltVelocityToMove(x, y, angle, speed))
            {
                SCaptureDeviceCommand move = PtzCommand(SCaptureDeviceCommand::CT_MOVE_CAMERA, device, engine);
                move.m_iAngle = angle;
                move.m_iCameraSpeed = speed;
                move.m_iTimeInMilliseconds = MOVE_MILLISECONDS;
                commands.push_back(move);
            }
            // A zoom velocity of 0 asks for no zoom movement: nothing is sent for it.
            if (hasZoom && zoomX != 0.0)
            {
                SCaptureDeviceCommand command = PtzCommand(SCaptureDeviceCommand::CT_ZOOM_CAMERA, device, engine);
                // Only the sign of the zoom velocity counts: 0.1 and 1 give the same command, and
                // the device gets a direction and a duration but no zoom speed.
                command.m_ezdZoomDirection = zoomX > 0.0 ? SCaptureDeviceCommand::ZD_IN : SCaptureDeviceCommand::ZD_OUT;
                command.m_iTimeInMilliseconds = MOVE_MILLISECONDS;
                commands.push_back(command);
            }
        }
    }
    for (SCaptureDeviceCommand& command : commands)
        SendCommandToDevice(command, true);

    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    // The response is the same whether two commands, one or none were sent.
    PtzElement(reply, reply.m_xnBody, L"ContinuousMoveResponse");
    return mu::WriteSoapReply(document, context);
}

// ---- Home position ----

bool CONVIFWebExtension::ProcessGoToHomePositionRequest(IWebServerExtContext* context, int device,
                                                        const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    PtzElement(reply, reply.m_xnBody, L"GotoHomePositionResponse");
    std::vector<SCaptureDeviceCommand> commands;
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (CopyPtzRecords(*this, device, config, &status))
    {
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        int home = -1, time = 0;
        // home stays or becomes negative when no home is set, and then no command is made. time is
        // filled by the same call and not used here.
        if (NamesEngine(engine, config) && status.GetCameraDefaultLocationSetting(engine, home, time) && home >= 0)
            commands.push_back(
                LocationCommand(SCaptureDeviceCommand::CT_MOVE_CAMERA_TO_LOCATION, device, engine, home));
    }
    for (SCaptureDeviceCommand& command : commands)
        SendCommandToDevice(command, true);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessSetHomePositionRequest(IWebServerExtContext* context, int device,
                                                       const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    PtzElement(reply, reply.m_xnBody, L"SetHomePositionResponse");
    std::vector<SCaptureDeviceCommand> commands;
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (CopyPtzRecords(*this, device, config, &status))
    {
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        int home = -1, time = 0;
        if (NamesEngine(engine, config) && status.GetCameraDefaultLocationSetting(engine, home, time))
        {
            // An existing home keeps its location index, and saving there replaces the position
            // stored in it.
            if (home >= 0)
            {
                commands.push_back(
                    LocationCommand(SCaptureDeviceCommand::CT_SAVE_CAMERA_LOCATION, device, engine, home));
            }
            else
            {
                // No home yet: the next free location becomes it, when there is one.
                int saved = status.GetNumCameraLocationsForEngine(engine);
                // Locations count from 0, so the number of saved ones is also the index after the
                // last: with 3 saved the new one is location 3. When the limit is reached nothing
                // is sent, and no stored position is overwritten.
                if (saved < config.m_iMaxNumPtzStoredLocations)
                {
                    commands.push_back(LocationNameCommand(device, engine, saved, HOME_LOCATION_NAME));
                    commands.push_back(
                        LocationCommand(SCaptureDeviceCommand::CT_SAVE_CAMERA_LOCATION, device, engine, saved));
                }
            }
        }
    }
    for (SCaptureDeviceCommand& command : commands)
        SendCommandToDevice(command, true);
    return mu::WriteSoapReply(document, context);
}

// ---- Presets ----

bool CONVIFWebExtension::ProcessGetPTZPresetsRequest(IWebServerExtContext* context, int device,
                                                     const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"GetPresetsResponse");
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (CopyPtzRecords(*this, device, config, &status))
    {
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        // The count falls to 0 for a profile without a valid engine, which leaves the list empty
        // and keeps a bad index away from the status.
        int count = NamesEngine(engine, config) ? status.GetNumCameraLocationsForEngine(engine) : 0;
        for (int location = 0; location < count; ++location)
        {
            std::wstring name;
            // A location without a readable name is left out, but the others keep their own index
            // as token, so tokens may have gaps: with location 1 skipped, the list holds 0 and 2.
            if (!status.GetCameraLocationName(engine, location, name))
                continue;
            CEasyXMLNode preset = PtzSchemaElement(reply, response, L"Preset");
            preset.SetAttributeValue(L"token", nullptr, Decimal(location));
            Plain(preset, L"Name").SetTextValue(name);
        }
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGoToPresetRequest(IWebServerExtContext* context, int device,
                                                  const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    PtzElement(reply, reply.m_xnBody, L"GotoPresetResponse");
    std::vector<SCaptureDeviceCommand> commands;
    CCaptureDeviceConfiguration config;
    if (CopyPtzRecords(*this, device, config, nullptr))
    {
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        if (NamesEngine(engine, config))
            commands.push_back(LocationCommand(SCaptureDeviceCommand::CT_MOVE_CAMERA_TO_LOCATION, device, engine,
                                               mu::StringToInt(Parameter(request, L"PresetToken"))));
    }
    for (SCaptureDeviceCommand& command : commands)
        SendCommandToDevice(command, true);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessSetPTZPresetRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"SetPresetResponse");
    std::vector<SCaptureDeviceCommand> commands;
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (CopyPtzRecords(*this, device, config, &status))
    {
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        if (NamesEngine(engine, config))
        {
            std::wstring name = Parameter(request, L"PresetName");
            std::wstring token = Parameter(request, L"PresetToken");
            int saved = status.GetNumCameraLocationsForEngine(engine);
            // The location is chosen in three steps, each tried only while location is still
            // negative: a saved location of that name, then the number in the token, then the next
            // free index. If "Gate" is already saved at 2, a request with that name and token "5"
            // saves to 2. An empty name skips the first step.
            int location = name.empty() ? -1 : status.GetCameraLocationIndexByName(engine, name);
            int value = 0;
            // The token may name a location not saved yet, as long as it is below the limit: with
            // a limit of 16, "5" is taken and "16" is not. A token that is not all digits falls
            // through to the next step.
            if (location < 0 && DigitsOnlyToken(token, value) && value < config.m_iMaxNumPtzStoredLocations)
                location = value;
            if (location < 0 && saved < config.m_iMaxNumPtzStoredLocations)
                location = saved;
            // Still negative means that no step fitted and the store is full. The response then
            // carries no PresetToken and nothing is sent.
            if (location >= 0)
            {
                commands.push_back(
                    LocationCommand(SCaptureDeviceCommand::CT_SAVE_CAMERA_LOCATION, device, engine, location));
                if (!name.empty())
                    commands.push_back(LocationNameCommand(device, engine, location, name));
                // The client gets the index actually used, which can differ from the token it
                // sent. It is the same token ProcessGetPTZPresetsRequest lists for this location.
                PtzElement(reply, response, L"PresetToken").SetTextValue(Decimal(location));
            }
        }
    }
    for (SCaptureDeviceCommand& command : commands)
        SendCommandToDevice(command, true);
    return mu::WriteSoapReply(document, context);
}

// ---- Auxiliary commands ----

bool CONVIFWebExtension::ProcessSendPTZAuxiliaryCommandRequest(IWebServerExtContext* context, int device,
                                                               const SSoapXMLContext& request)
{
    CEasyXML document;
    SSoapXMLContext reply = NewPtzReply(m_pxlLogger, document);
    CEasyXMLNode response = PtzElement(reply, reply.m_xnBody, L"SendAuxiliaryCommandResponse");
    std::vector<SCaptureDeviceCommand> commands;
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (CopyPtzRecords(*this, device, config, &status))
    {
        int engine = GetCameraEngineIndexForMediaProfileToken(config, Parameter(request, L"ProfileToken"));
        int preset = NamesEngine(engine, config)
                         ? status.GetCameraPresetEntryByName(engine, Parameter(request, L"AuxiliaryData"))
                         : -1;
        int number = 0;
        std::wstring name;
        // The lookup takes two steps: the name gives a position in the engine's preset list, and
        // the entry there gives the preset's number. The -1 for an unknown engine stops the second
        // step.
        if (preset >= 0 && status.GetCameraPresetEntry(engine, preset, number, name))
        {
            SCaptureDeviceCommand command = PtzCommand(SCaptureDeviceCommand::CT_GO_TO_PRESET_NUMBER, device, engine);
            // The command carries the preset's number, not its position in the list; the two need
            // not be equal.
            command.m_iValue = number;
            commands.push_back(command);
            PtzElement(reply, response, L"AuxiliaryResponse");
        }
    }
    for (SCaptureDeviceCommand& command : commands)
        SendCommandToDevice(command, true);
    return mu::WriteSoapReply(document, context);
}
