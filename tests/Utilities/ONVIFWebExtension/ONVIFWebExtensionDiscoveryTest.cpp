// WS-Discovery of the ONVIF front against a hub with real device connections: probes and
// resolves are handed to the front as its listener would, and what it sends is recorded by
// the network double (no socket is opened, nothing is multicast).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ReturnablePacket.h"
#include "ONVIFWebExtension/DiscoveryAnswerBudget.h"
#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include "ONVIFWebExtension/SendTextPacketTask.h"
#include "Runtime/CharacterEncodings.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"
#include "Utilities/ONVIFWebExtension/DiscoveryNetworkDouble.h"
#include "Wire/XMLMessageEnvelope.h"

using discoverytest::CDiscoveryNetwork;
using discoverytest::SSentDatagram;
using testsupport::WaitUntil;

namespace
{

// Wire namespaces of SOAP 1.2 and of two editions each of WS-Addressing and WS-Discovery. Kept as
// std::string because the tests build requests and expected header values by appending to them,
// such as DIS_2005 + "/Hello".
const std::string ENV = "http://www.w3.org/2003/05/soap-envelope";
const std::string WSA_2004 = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const std::string WSA_2005 = "http://www.w3.org/2005/08/addressing";
const std::string DIS_2005 = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const std::string DIS_2009 = "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01";
// The sender that Deliver assumes unless told otherwise. Being a plain unicast address, it keeps
// answers apart from the multicast announcements in the recorded traffic.
const std::string PROBER = "10.1.2.50";
const int PROBER_PORT = 40000;

// Gate camera: video and a PTZ engine; Dome: a PTZ engine only; Plain: neither.
const int CAMERA = 101;
const int DOME = 102;
const int PLAIN = 103;

// What a test device reports about itself. The strings are borrowed pointers, so whoever builds a
// profile must keep the text alive as long as the profile is used; the literals below live for the
// whole run.
struct SDeviceProfile
{
    int m_iDevice;
    const wchar_t* m_wsHardwareID;
    int m_iVideoChannels;
    bool m_bPtz;
    const wchar_t* m_wsName;
    const wchar_t* m_wsModel;
};

const SDeviceProfile CAMERA_PROFILE = {CAMERA, L"ABC", 1, true, L"Gate cam", L"X-100 Pro"};
const SDeviceProfile DOME_PROFILE = {DOME, L"DEF", 0, true, L"Dome", L""};
const SDeviceProfile PLAIN_PROFILE = {PLAIN, L"123", 0, false, L"Sensor", L""};

// Builds what a device sends after connecting: its configuration record directly followed by its
// status record, both under the same device id. The hardware id, model, video and PTZ facts travel
// in the first, the display name in the second, which is why Connect waits for the name.
std::string DeviceRecords(const SDeviceProfile& profile)
{
    CCaptureDeviceConfiguration config;
    config.m_iDeviceID = profile.m_iDevice;
    config.m_wsHardwareID = profile.m_wsHardwareID;
    config.m_iNumVideoChannels = profile.m_iVideoChannels;
    config.m_wsDeviceModel = profile.m_wsModel;
    // One default-constructed engine is enough to count as a PTZ device; its contents are not used
    // by these tests.
    if (profile.m_bPtz)
        config.m_vPtzEngines.resize(1);
    CCaptureDeviceStatus status;
    status.m_iDeviceID = profile.m_iDevice;
    status.m_wsDeviceName = profile.m_wsName;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(config, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText;
}

// A probe as WS-Discovery clients write it; the Probe element's children are given whole.
std::string Probe(const std::string& children, const std::string& wsa = WSA_2004, const std::string& dis = DIS_2005,
                  const std::string& messageID = "uuid:11111111-2222-3333-4444-555555555555",
                  const std::string& security = "")
{
    std::string header = "<s:Header>";
    // An empty identifier leaves the element out altogether instead of writing an empty one, which
    // lets a test ask without anything for the answer to relate to.
    if (!messageID.empty())
        header += "<a:MessageID>" + messageID + "</a:MessageID>";
    // The To address stays the same for both discovery editions; only the Action follows the
    // edition asked for. Any security header is inserted as given, as the last child of the
    // header.
    header += "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To><a:Action>" + dis +
              "/Probe</a:Action>" + security + "</s:Header>";
    // All prefixes are declared on the root: s, a and d for the protocol, dn and tds for the ONVIF
    // types. The answers are expected to come back with these same prefixes, so changing one here
    // means changing the checks that search the raw text.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"" + ENV + "\" xmlns:a=\"" + wsa +
           "\" xmlns:d=\"" + dis + "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">" +
           header + "<s:Body><d:Probe>" + children + "</d:Probe></s:Body></s:Envelope>";
}

// Asks for one endpoint by its address, in the 2004 addressing and 2005 discovery editions only.
// There is no XML declaration in front, unlike in Probe.
std::string Resolve(const std::string& address)
{
    return "<s:Envelope xmlns:s=\"" + ENV + "\" xmlns:a=\"" + WSA_2004 + "\" xmlns:d=\"" + DIS_2005 +
           "\"><s:Header><a:MessageID>uuid:aaaaaaaa-2222-3333-4444-555555555555</a:MessageID><a:Action>" + DIS_2005 +
           "/Resolve</a:Action></s:Header><s:Body><d:Resolve><a:EndpointReference><a:Address>" + address +
           "</a:Address></a:EndpointReference></d:Resolve></s:Body></s:Envelope>";
}

std::string Text(const std::wstring& wide)
{
    std::string narrow;
    mu::ConvertString(wide.c_str(), static_cast<int>(wide.size()), narrow);
    return narrow;
}

// One received answer, read by namespace.
struct SAnswer
{
    // Walks the envelope once and keeps the nodes that the accessors start from. m_body is the
    // element inside Body, such as ProbeMatches or Hello, not Body itself, so its namespace tells
    // the discovery edition of the message.
    explicit SAnswer(const std::string& text)
    {
        m_root = m_document.LoadFromText(text.c_str(), static_cast<int>(text.size()));
        // With one argument GetName gives the name as written, prefix included ("s:Envelope");
        // with two it splits it into local name and namespace. The prefix is wanted here, to check
        // that the prober's own is used.
        m_root.GetName(m_wsRootName);
        std::wstring local;
        for (CEasyXMLNode part = m_root.GetFirstChild(); part.IsValid(); part = part.GetNextSibling())
        {
            // The namespace is taken from the children of the envelope, so m_wsEnvURI ends up
            // holding that of the last one.
            part.GetName(local, m_wsEnvURI);
            if (local == L"Header")
                m_header = part;
            else if (local == L"Body")
                m_body = part.GetFirstChild();
        }
        m_body.GetName(m_wsBodyName, m_wsDisURI);
    }

    // Text of a child of the header (any namespace).
    std::string Header(const wchar_t* name, CEasyXMLNode* found = nullptr) const
    {
        std::wstring local;
        std::wstring uri;
        // The first header child with this local name wins. A missing element and an empty one
        // both give an empty string, so tests that need absence search the raw text instead. The
        // node is handed out only on a match; otherwise the caller's node is left untouched.
        for (CEasyXMLNode part = m_header.GetFirstChild(); part.IsValid(); part = part.GetNextSibling())
            if (part.GetName(local, uri) && local == name)
            {
                if (found)
                    *found = part;
                std::wstring text;
                part.GetTextValue(text);
                return Text(text);
            }
        return std::string();
    }
    // The values are attributes of a single header element, so Header is called for the node it
    // finds and its text result is ignored.
    std::string AppSequence(const wchar_t* attribute) const
    {
        CEasyXMLNode node;
        Header(L"AppSequence", &node);
        std::wstring value;
        node.GetAttributeValue(attribute, value);
        return Text(value);
    }
    // The match elements of the body.
    std::vector<CEasyXMLNode> Matches() const
    {
        // Collects the direct children of the body's element. For ProbeMatches and ResolveMatches
        // these are the matches; for a Hello, which has no match level, they are its own fields,
        // which the announcement test counts.
        std::vector<CEasyXMLNode> matches;
        for (CEasyXMLNode part = m_body.GetFirstChild(); part.IsValid(); part = part.GetNextSibling())
            matches.push_back(part);
        return matches;
    }
    // Reads a field by local name, whatever its prefix. Works on a match and equally on the
    // element of a Hello or Bye, since both hold the same kind of fields.
    static std::string Child(CEasyXMLNode match, const wchar_t* name)
    {
        std::wstring local;
        std::wstring uri;
        for (CEasyXMLNode part = match.GetFirstChild(); part.IsValid(); part = part.GetNextSibling())
            if (part.GetName(local, uri) && local == name)
            {
                std::wstring text;
                // The endpoint's text sits one level deeper, in the Address element inside the
                // reference, so its first child is read instead.
                if (local == L"EndpointReference")
                    part.GetFirstChild().GetTextValue(text);
                else
                    part.GetTextValue(text);
                return Text(text);
            }
        return std::string();
    }

    // Declared ahead of the nodes taken from it, so it is destroyed after them.
    CEasyXML m_document;
    CEasyXMLNode m_root;
    CEasyXMLNode m_header;
    CEasyXMLNode m_body;
    std::wstring m_wsRootName;
    std::wstring m_wsEnvURI;
    std::wstring m_wsBodyName;
    std::wstring m_wsDisURI;
};

// Stands for a receive buffer that must be given back. It counts instead of setting a flag, so
// that a buffer returned twice shows up as well as one never returned.
class CCountingPacket : public IReturnablePacket
{
public:
    void ReturnPacket() override { ++m_iReturned; }
    std::atomic<int> m_iReturned{0};
};

// The front with its discovery message counter within the test's reach.
class CCountedFront : public CONVIFWebExtension
{
public:
    // Sets the number last used, not the next one: the front counts up before writing, so after
    // setting 5 the next message carries 6.
    void SetMessageNumber(unsigned int number) { m_uMessageNumber = number; }
};

// Runs the front inside a real hub. Devices are TCP clients of that hub, and the front learns of
// them as a monitor handler. Probes enter through Deliver, on the thread that calls it; answers
// are sent later by the hub's scheduler and land in m_network, where Answers and Announcements
// sort them by destination.
class ONVIFDiscovery : public hubtest::CServingHubTest
{
protected:
    void SetUp() override
    {
        CServingHubTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // for here; without a hub there is nothing to attach the front to.
        if (HasFatalFailure())
            return;
        // One object under two pointers: the derived one is needed only to reach the message
        // counter. The AddRef below is the fixture's own reference and is paired with the Release
        // in TearDown.
        m_pCountedFront = new AutoDeleteThreadObjectImpl<CCountedFront>();
        m_pFront = m_pCountedFront;
        m_pFront->AddRef();
        m_pFront->SetMessagingProtocol(m_pHub);
        m_pFront->SetXMLLogger(&m_logger);
        // The network double has to be in place before Start, because Start opens the discovery
        // listener through it, as the checks below confirm.
        m_pFront->SetNetworkProvider(&m_network);
        m_pHub->RegisterMonitorHandler(m_pFront);
        ASSERT_TRUE(m_pFront->Start());
        ASSERT_NE(nullptr, m_network.Listener());
        EXPECT_EQ("239.255.255.250", std::string(m_network.Listener()->GetListenAddress()));
        EXPECT_EQ(3702, m_network.Listener()->GetPortNumber());
        EXPECT_TRUE(m_network.m_bMulticast);
    }

    void TearDown() override
    {
        // Closing the clients comes first, while hub and front are both still there to handle the
        // disconnects.
        for (hubtest::CClient* device : m_vDevices)
            delete device;
        // Null when SetUp gave up early; the hub, if there is one, is then left to the base class.
        if (m_pFront)
        {
            // The order matters: the front stops taking work, the hub drops its connections and
            // resources, and only then does the front let go of its own. The hub pointer is
            // cleared after its release so that the base TearDown does not meet a hub already
            // given up here.
            m_pFront->Stop();
            m_pHub->DisconnectEverything();
            m_pHub->ReleaseAllResources();
            m_pFront->ReleaseResources();
            m_pFront->Release();
            m_pHub->Release();
            m_pHub = nullptr;
        }
        CServingHubTest::TearDown();
    }

    CAccessPermissionTables& Tables() { return *m_pHub->GetAccessPermissionTables(); }

    // Sets the level that askers without a valid login get for this device. An existing entry is
    // overwritten, so a test can call this repeatedly for one device without piling up entries
    // that contradict each other.
    void SetPublicLevel(int device, EDeviceAccessLevel level)
    {
        int count = Tables().GetNumDefaultDeviceAccessPermissionEntries();
        for (int i = 0; i < count; ++i)
        {
            int listed;
            EDeviceAccessLevel old;
            if (Tables().GetDefaultDeviceAccessPermissionEntry(i, listed, old) && listed == device)
            {
                Tables().SetDefaultDeviceAccessPermissionEntry(i, device, level);
                return;
            }
        }
        // The table has to grow before the new slot can be written: with count entries, valid
        // indexes end at count - 1, and the new entry goes to index count.
        Tables().SetNumDefaultDeviceAccessPermissionEntries(count + 1);
        Tables().SetDefaultDeviceAccessPermissionEntry(count, device, level);
    }

    // Connects the device and waits until the front has registered it.
    void Connect(const SDeviceProfile& profile)
    {
        hubtest::CClient* device = new hubtest::CClient(m_tcpPort.Port());
        // Stored before the first assertion, so that TearDown deletes the client even if
        // connecting or sending fails.
        m_vDevices.push_back(device);
        // A failed ASSERT returns from this helper only; the calling test carries on and meets the
        // failure again in its own checks.
        ASSERT_TRUE(device->Connected());
        ASSERT_TRUE(device->Send(DeviceRecords(profile)));
        std::wstring uuid;
        std::wstring name;
        // The records are handled on the hub's threads, so the test must poll. The UUID shows that
        // the front knows the device, the name that the status record, sent last, has been handled
        // too.
        ASSERT_TRUE(WaitUntil([&]() {
            return m_pFront->FindDeviceUUID(profile.m_iDevice, uuid) && m_pHub->GetDeviceName(profile.m_iDevice, name) &&
                   name == profile.m_wsName;
        }));
    }

    // The identifiers are assigned at run time, so the tests ask the front for them and compare
    // that with the EndpointReference of the answers.
    std::string UUIDOf(int device)
    {
        std::wstring uuid;
        m_pFront->FindDeviceUUID(device, uuid);
        return Text(uuid);
    }

    // Hands a datagram to the front the way its listener would. When it returns the request has
    // been handled, but any answer is still waiting out its delay. A packet is passed only where
    // the return of the buffer is being checked.
    void Deliver(const std::string& text, const char* address = PROBER.c_str(), int port = PROBER_PORT,
                 IReturnablePacket* packet = nullptr)
    {
        IPacketParser* parser = m_network.Listener()->GetParser();
        // Length and pointer are passed separately because a datagram may contain zero bytes; one
        // of the bad datagrams begins with one.
        parser->ProcessPacket(m_network.Listener(), &m_network, address, port, text.data(),
                              static_cast<int>(text.size()), packet);
    }

    // Datagrams sent to the prober so far.
    std::vector<SSentDatagram> Answers()
    {
        // Leaves out whatever went to the discovery multicast group, such as the Hello that
        // Connect causes; otherwise it would be counted as an answer.
        std::vector<SSentDatagram> answers;
        for (const SSentDatagram& datagram : m_network.m_sent.Get())
            if (datagram.m_sHost != "239.255.255.250")
                answers.push_back(datagram);
        return answers;
    }
    std::vector<SSentDatagram> Announcements()
    {
        std::vector<SSentDatagram> sent;
        for (const SSentDatagram& datagram : m_network.m_sent.Get())
            if (datagram.m_sHost == "239.255.255.250")
                sent.push_back(datagram);
        return sent;
    }

    // Delivers the datagram and waits for that many answers; a further one would have come
    // within the largest delay.
    std::vector<SSentDatagram> Ask(const std::string& text, size_t expected)
    {
        // Answers from earlier questions stay recorded, so the position before asking marks where
        // the new ones begin.
        size_t before = Answers().size();
        Deliver(text);
        WaitUntil([&]() { return Answers().size() >= before + expected; }, 5000);
        // With nothing expected there is no event to wait for and the wait above ends at once, so
        // this sleeps past the largest delay of 500 ms. Otherwise the expected answers are already
        // in and a short pause catches a surplus one.
        std::this_thread::sleep_for(std::chrono::milliseconds(expected == 0 ? 600 : 100));
        std::vector<SSentDatagram> all = Answers();
        // May hold fewer than expected if the wait ran out, or more if there was a surplus;
        // callers must check the size before indexing.
        return std::vector<SSentDatagram>(all.begin() + static_cast<long>(before), all.end());
    }

    // A member of the fixture, so it outlives the front, which TearDown releases before members
    // are destroyed.
    CDiscoveryNetwork m_network;
    CONVIFWebExtension* m_pFront = nullptr;
    CCountedFront* m_pCountedFront = nullptr;
    std::vector<hubtest::CClient*> m_vDevices;
};

// ---- Which devices a probe selects ----

struct SProbeCase
{
    const char* m_szName;
    std::string m_sChildren;
    // The camera answered, with the transmitter scopes, with the ptz scope; the dome answered.
    bool m_bCamera;
    bool m_bCameraNvt;
    bool m_bCameraPtz;
    bool m_bDome;
};

// Types and Scopes add to each other instead of narrowing: the NVT type alone leaves the dome out,
// but together with the ptz scope the dome answers as well. The device type selects everything,
// exactly like a probe without any filter, and empty elements count as no filter.
TEST_F(ONVIFDiscovery, ProbesSelectDevicesByTypesAndScopes)
{
    Connect(CAMERA_PROFILE);
    Connect(DOME_PROFILE);
    const std::string nvt = "onvif://www.onvif.org/type/Network_Video_Transmitter";
    const std::string ptz = "onvif://www.onvif.org/type/ptz";
    const SProbeCase cases[] = {
        {"neither Types nor Scopes", "", true, true, true, true},
        {"NVT type", "<d:Types>dn:NetworkVideoTransmitter</d:Types>", true, true, false, false},
        {"device type", "<d:Types>tds:Device</d:Types>", true, true, true, true},
        {"device and NVT types", "<d:Types>tds:Device dn:NetworkVideoTransmitter</d:Types>", true, true, true, true},
        {"empty Types and Scopes", "<d:Types/><d:Scopes></d:Scopes>", true, true, true, true},
        {"NVT type and ptz scope", "<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>" + ptz + "</d:Scopes>",
         true, true, true, true},
        {"NVT scope", "<d:Scopes>" + nvt + "</d:Scopes>", true, true, false, false},
        {"ptz scope", "<d:Scopes>" + ptz + "</d:Scopes>", true, false, true, true},
    };
    for (const SProbeCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // For example, the row "NVT scope" gives 1 + 0 = 1 expected answer, "device type" gives 1
        // + 1 = 2.
        size_t expected = (c.m_bCamera ? 1 : 0) + (c.m_bDome ? 1 : 0);
        std::vector<SSentDatagram> answers = Ask(Probe(c.m_sChildren), expected);
        ASSERT_EQ(expected, answers.size());
        bool camera = false;
        bool dome = false;
        for (const SSentDatagram& answer : answers)
        {
            EXPECT_EQ(PROBER, answer.m_sHost);
            EXPECT_EQ(PROBER_PORT, answer.m_iPort);
            EXPECT_TRUE(answer.m_bFromListener);
            SAnswer read(answer.m_sText);
            ASSERT_EQ(L"ProbeMatches", read.m_wsBodyName) << answer.m_sText;
            // Each device is its own target service: one match per datagram.
            std::vector<CEasyXMLNode> matches = read.Matches();
            ASSERT_EQ(1u, matches.size()) << answer.m_sText;
            std::string address = SAnswer::Child(matches[0], L"EndpointReference");
            std::string scopes = SAnswer::Child(matches[0], L"Scopes");
            if (address == UUIDOf(CAMERA))
            {
                camera = true;
                EXPECT_EQ(c.m_bCameraPtz, scopes.find(ptz) != std::string::npos) << scopes;
                EXPECT_EQ(c.m_bCameraNvt, scopes.find(nvt) != std::string::npos) << scopes;
                // Name and hardware scopes belong to the transmitter set, so a probe for the ptz
                // scope alone must not bring them. The space in the name, and the hyphen and space
                // in the model, become underscores. The trailing space in the search text makes
                // sure the scope ends there.
                EXPECT_EQ(c.m_bCameraNvt, scopes.find("onvif://www.onvif.org/name/Gate_cam ") != std::string::npos)
                    << scopes;
                EXPECT_EQ(c.m_bCameraNvt,
                          scopes.find("onvif://www.onvif.org/hardware/X_100_Pro ") != std::string::npos)
                    << scopes;
                EXPECT_EQ("http://10.1.2.3:12654/onvif/device_101", SAnswer::Child(matches[0], L"XAddrs"));
                // Only with both sets present is the whole list compared, which also fixes the
                // order of the scopes and the space after the last one.
                if (c.m_bCameraNvt && c.m_bCameraPtz)
                {
                    EXPECT_EQ("onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/Profile/S "
                              "onvif://www.onvif.org/name/Gate_cam onvif://www.onvif.org/hardware/X_100_Pro "
                              "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/audio_encoder "
                              "onvif://www.onvif.org/type/Network_Video_Transmitter "
                              "onvif://www.onvif.org/location/ANY onvif://www.onvif.org/type/ptz ",
                              scopes);
                }
            }
            else if (address == UUIDOf(DOME))
            {
                dome = true;
                // Without video the dome shows its PTZ scope and nothing else, not even its name,
                // however broad the probe was.
                EXPECT_EQ(ptz + " ", scopes);
                EXPECT_EQ("http://10.1.2.3:12654/onvif/device_102", SAnswer::Child(matches[0], L"XAddrs"));
            }
            // The prober's own prefixes for the ONVIF network and device namespaces.
            EXPECT_EQ("dn:NetworkVideoTransmitter tds:Device", SAnswer::Child(matches[0], L"Types"));
            EXPECT_EQ("1", SAnswer::Child(matches[0], L"MetadataVersion"));
        }
        // The number of answers alone would also be right if one device had answered twice; these
        // flags make sure each expected device was heard.
        EXPECT_EQ(c.m_bCamera, camera);
        EXPECT_EQ(c.m_bDome, dome);
    }
}

TEST_F(ONVIFDiscovery, ProbesThatSelectNothingAreNotAnswered)
{
    Connect(DOME_PROFILE);
    // Only a name scope: no type selected.
    EXPECT_EQ(0u, Ask(Probe("<d:Scopes>onvif://www.onvif.org/name/Dome</d:Scopes>"), 0).size());
    EXPECT_TRUE(m_logger.Has(L"Not answering probe request"));
    // A transmitter wanted, and the only device has a PTZ engine but no video: no datagram,
    // rather than an empty ProbeMatches that tells the prober nothing.
    EXPECT_EQ(0u, Ask(Probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), 0).size());
    // Another discovery message (a Hello of some other device).
    std::string hello = Probe("");
    // Replaces the seven characters "d:Probe" in the opening and the closing tag and leaves the
    // ">" in place; the loop ends when neither is left. The Action header still says Probe, as it
    // is not written with the prefix, so the body's element is what decides here.
    for (size_t at = hello.find("d:Probe>"); at != std::string::npos; at = hello.find("d:Probe>"))
        hello.replace(at, 7, "d:Hello");
    EXPECT_EQ(0u, Ask(hello, 0).size());
}

TEST_F(ONVIFDiscovery, NoDeviceNoAnswer)
{
    EXPECT_EQ(0u, Ask(Probe(""), 0).size());
    EXPECT_TRUE(m_logger.Has(L"Not answering probe request"));
}

// ---- Access levels ----

TEST_F(ONVIFDiscovery, TheAskersLevelDecidesWhatADeviceShows)
{
    const std::string ptz = "onvif://www.onvif.org/type/ptz";
    Connect(CAMERA_PROFILE);
    // Steps through the public levels: passive shows the camera without its PTZ scope, active adds
    // that scope, and aware gives no answer at all.
    SetPublicLevel(CAMERA, EDAL_LEVEL_PASSIVE);
    std::vector<SSentDatagram> answers = Ask(Probe(""), 1);
    ASSERT_EQ(1u, answers.size());
    // The SAnswer temporary lives until the end of the whole statement, so the node is read while
    // its document still exists. Taking the node out into a variable would need a named SAnswer.
    EXPECT_EQ(std::string::npos, SAnswer::Child(SAnswer(answers[0].m_sText).Matches()[0], L"Scopes").find(ptz));

    SetPublicLevel(CAMERA, EDAL_LEVEL_ACTIVE);
    answers = Ask(Probe(""), 1);
    ASSERT_EQ(1u, answers.size());
    EXPECT_NE(std::string::npos, SAnswer::Child(SAnswer(answers[0].m_sText).Matches()[0], L"Scopes").find(ptz));

    SetPublicLevel(CAMERA, EDAL_LEVEL_AWARE);
    EXPECT_EQ(0u, Ask(Probe(""), 0).size());

    // A user of level 7 on a device whose public level is 1 sees it.
    SetPublicLevel(CAMERA, EDAL_LEVEL_FORBIDDEN);
    // Sizes are set before the entries are filled, as each entry is written by index. The user
    // exists in one table and her level for this device in another; both are needed for the login
    // to raise her above the public level.
    Tables().SetNumUserEntries(1);
    Tables().SetUserEntry(0, L"carol", L"carol-pw", false);
    Tables().SetNumUserDeviceAccessPermissionEntries(1);
    Tables().SetUserDeviceAccessPermissionEntry(0, L"carol", CAMERA, EDAL_LEVEL_ADVANCED);
    // Cut off just before the password, so the same header serves for both the right and the wrong
    // one.
    const std::string token =
        "<w:Security xmlns:w=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
        "<w:UsernameToken><w:Username>carol</w:Username><w:Password>";
    const std::string tokenEnd = "</w:Password></w:UsernameToken></w:Security>";
    answers = Ask(Probe("", WSA_2004, DIS_2005, "uuid:1", token + "carol-pw" + tokenEnd), 1);
    ASSERT_EQ(1u, answers.size());
    EXPECT_NE(std::string::npos, SAnswer::Child(SAnswer(answers[0].m_sText).Matches()[0], L"Scopes").find(ptz));
    // A wrong password falls back to the public level.
    EXPECT_EQ(0u, Ask(Probe("", WSA_2004, DIS_2005, "uuid:2", token + "wrong" + tokenEnd), 0).size());
}

// ---- The answer's header ----

TEST_F(ONVIFDiscovery, AnswersSpeakTheProbersEditionsAndPrefixes)
{
    Connect(CAMERA_PROFILE);
    // The anonymous address that answers go to depends on the addressing edition: the 2004 one has
    // "/role/anonymous" after its namespace, the 2005 one just "/anonymous".
    struct SEditionCase
    {
        std::string m_sWsa;
        std::string m_sDis;
        std::string m_sTo;
    } cases[] = {
        {WSA_2004, DIS_2005, WSA_2004 + "/role/anonymous"},
        {WSA_2005, DIS_2005, WSA_2005 + "/anonymous"},
        {WSA_2005, DIS_2009, WSA_2005 + "/anonymous"},
    };
    for (const SEditionCase& c : cases)
    {
        SCOPED_TRACE(c.m_sWsa + " " + c.m_sDis);
        std::vector<SSentDatagram> answers = Ask(Probe("", c.m_sWsa, c.m_sDis), 1);
        ASSERT_EQ(1u, answers.size());
        SAnswer read(answers[0].m_sText);
        EXPECT_EQ(L"s:Envelope", read.m_wsRootName) << answers[0].m_sText;
        EXPECT_EQ(0u, answers[0].m_sText.find("<?xml")) << answers[0].m_sText;
        EXPECT_EQ(ENV, Text(read.m_wsEnvURI));
        EXPECT_EQ(c.m_sDis, Text(read.m_wsDisURI));
        EXPECT_EQ(c.m_sDis + "/ProbeMatches", read.Header(L"Action"));
        EXPECT_EQ(c.m_sTo, read.Header(L"To"));
        EXPECT_EQ("uuid:11111111-2222-3333-4444-555555555555", read.Header(L"RelatesTo"));
        std::string id = read.Header(L"MessageID");
        // 41 characters are the 5 of "uuid:" and the 36 of a UUID in its usual text form with
        // hyphens.
        EXPECT_EQ(41u, id.size()) << id;
        EXPECT_EQ(0u, id.find("uuid:"));
        // Searched in the raw text, because reading by namespace would accept any prefix.
        EXPECT_NE(std::string::npos, answers[0].m_sText.find("<d:ProbeMatches")) << answers[0].m_sText;
        EXPECT_NE(std::string::npos, answers[0].m_sText.find("<a:Action s:mustUnderstand=\"true\">"))
            << answers[0].m_sText;
    }

    // Without a message identifier, no RelatesTo; without an XML declaration, none back.
    std::string bare = Probe("", WSA_2005, DIS_2005, "");
    // Cuts off everything before the envelope, that is, the XML declaration that Probe writes.
    bare.erase(0, bare.find("<s:Envelope"));
    std::vector<SSentDatagram> answers = Ask(bare, 1);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(std::string::npos, answers[0].m_sText.find("RelatesTo")) << answers[0].m_sText;
    EXPECT_EQ(0u, answers[0].m_sText.find("<s:Envelope")) << answers[0].m_sText;
}

TEST_F(ONVIFDiscovery, MessageNumbersCountUpUnderOneInstance)
{
    Connect(CAMERA_PROFILE);
    // Each Ask waits for its answer before the next probe goes in, so the two numbers are taken in
    // a known order with nothing in between.
    std::vector<SSentDatagram> first = Ask(Probe(""), 1);
    std::vector<SSentDatagram> second = Ask(Probe(""), 1);
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    SAnswer a(first[0].m_sText);
    SAnswer b(second[0].m_sText);
    // The first number is read and not assumed; only the step of one to the next answer is fixed.
    long long n = std::stoll(a.AppSequence(L"MessageNumber"));
    EXPECT_GE(n, 1);
    EXPECT_EQ(std::to_string(n + 1), b.AppSequence(L"MessageNumber"));
    std::string instance = a.AppSequence(L"InstanceId");
    EXPECT_EQ(instance, b.AppSequence(L"InstanceId"));
    // A start time, not the address of an object.
    long long value = std::stoll(instance);
    long long now = static_cast<long long>(time(nullptr));
    // Allows a start up to a day back and none in the future.
    EXPECT_GT(value, now - 24 * 3600);
    EXPECT_LE(value, now);
    EXPECT_NE(reinterpret_cast<long long>(m_pFront), value);
    EXPECT_NE(a.Header(L"MessageID"), b.Header(L"MessageID"));
}

// The number is an xs:unsignedInt: past its largest value it starts again at 0.
TEST_F(ONVIFDiscovery, MessageNumbersWrapWithinTheUnsignedRange)
{
    Connect(CAMERA_PROFILE);
    // 0x7FFFFFFF is 2147483647, the largest signed value. The next number, 2147483648, comes out
    // right only if it is counted and printed as unsigned.
    m_pCountedFront->SetMessageNumber(0x7FFFFFFFu);
    std::vector<SSentDatagram> first = Ask(Probe(""), 1);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("2147483648", SAnswer(first[0].m_sText).AppSequence(L"MessageNumber"));
    // 0xFFFFFFFF is 4294967295; one more wraps to 0 in unsigned arithmetic.
    m_pCountedFront->SetMessageNumber(0xFFFFFFFFu);
    std::vector<SSentDatagram> second = Ask(Probe(""), 1);
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("0", SAnswer(second[0].m_sText).AppSequence(L"MessageNumber"));
}

TEST_F(ONVIFDiscovery, AnswersLeaveBetween50And500MillisecondsAfterTheProbe)
{
    Connect(CAMERA_PROFILE);
    // Repeated because the delay is not the same for every answer; one round would say little
    // about the limits.
    for (int i = 0; i < 10; ++i)
    {
        size_t before = Answers().size();
        // Read before the probe goes in, so the time measured includes handling it. The end is the
        // time the network double noted at sending, so the polling of WaitUntil adds nothing.
        auto asked = std::chrono::steady_clock::now();
        Deliver(Probe(""));
        ASSERT_TRUE(WaitUntil([&]() { return Answers().size() > before; }, 5000));
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Answers()[before].m_tpSent - asked).count();
        EXPECT_GE(ms, 50);
        EXPECT_LE(ms, 500);
    }
}

// ---- Several devices, a full queue ----

TEST_F(ONVIFDiscovery, EveryMatchGoesInItsOwnDatagram)
{
    std::vector<SDeviceProfile> profiles;
    std::vector<std::wstring> names;
    // All names are made before the first profile takes a pointer into one; adding to the vector
    // later could move the strings and leave those pointers dangling. The 300 extra characters
    // make twelve names alone 3600 long, so the matches put together would not stay within the
    // size checked below.
    for (int i = 0; i < 12; ++i)
        names.push_back(L"Camera number " + std::to_wstring(i) + std::wstring(300, L'x'));
    for (int i = 0; i < 12; ++i)
        profiles.push_back({200 + i, L"ab", 2, true, names[i].c_str(), L"M"});
    for (const SDeviceProfile& profile : profiles)
        Connect(profile);
    std::vector<SSentDatagram> answers = Ask(Probe(""), profiles.size());
    ASSERT_EQ(profiles.size(), answers.size());
    std::vector<std::string> ids;
    for (const SSentDatagram& answer : answers)
    {
        SAnswer read(answer.m_sText);
        ASSERT_EQ(1u, read.Matches().size());
        EXPECT_LT(answer.m_sText.size(), 4096u);
        ids.push_back(read.Header(L"MessageID"));
    }
    // std::unique only notices equal neighbours, hence the sort; it returns the end unchanged when
    // no identifier occurs twice.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::unique(ids.begin(), ids.end()));
}

TEST_F(ONVIFDiscovery, WaitingAnswersAreBounded)
{
    Connect(CAMERA_PROFILE);
    // Nothing runs the scheduler now: every answer waits.
    m_pHub->StopInputThreads();
    int before = m_pFront->GetWaitingAnswers();
    // From many askers, each within its own answer budget.
    for (int i = 0; i < SSendTextPacketTask::MAX_WAITING_ANSWERS + 20; ++i)
    {
        const std::string asker = "10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        Deliver(Probe(""), asker.c_str());
    }
    // Twenty more probes than places were sent; those over the limit are dropped at once, not kept
    // for later.
    EXPECT_EQ(SSendTextPacketTask::MAX_WAITING_ANSWERS, m_pFront->GetWaitingAnswers());
    EXPECT_TRUE(m_logger.Has(L"Too many discovery answers waiting; answer dropped"));
    EXPECT_EQ(0u, Answers().size());
    // Aborted answers give their places back without sending.
    m_pHub->GetSendingScheduler()->AbortAll();
    // A place has to be given back on abort just as on sending, or the count would stay up and
    // later probes would be refused.
    EXPECT_EQ(before, m_pFront->GetWaitingAnswers());
    EXPECT_EQ(0u, Answers().size());
}

TEST_F(ONVIFDiscovery, AnAnswerWaitingWhenDiscoveryStopsIsDropped)
{
    Connect(CAMERA_PROFILE);
    // The smallest delay is 50 ms, so the answer is normally still waiting when Stop comes right
    // behind it.
    Deliver(Probe(""));
    m_pFront->Stop();
    EXPECT_TRUE(m_network.Listener()->IsClosed());
    // Longer than the largest delay, so an answer that had survived the stop would have been sent
    // by now. TearDown calls Stop once more, so stopping twice has to work.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(0u, Answers().size());
    EXPECT_EQ(0, m_pFront->GetWaitingAnswers());
}

// A flood of probes from one address (or forged with it) brings that address no more than
// its burst of answer bytes; the refusals are logged once, not once a probe; another asker is
// still answered, and no datagram is logged as a warning.
TEST_F(ONVIFDiscovery, AnAskerGetsABoundedAmountOfAnswersAndRefusalsAreLoggedOnce)
{
    Connect(CAMERA_PROFILE);
    Connect(DOME_PROFILE);
    auto started = std::chrono::steady_clock::now();
    // With two devices each probe is worth two answers, so 400 would go out if nothing held them
    // back.
    for (int i = 0; i < 200; ++i)
        Deliver(Probe(""));
    // Taken before waiting for the queue to empty: the budget refills while probes are being
    // accepted, and the time the accepted answers take to leave must not count.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(WaitUntil([&]() { return m_pFront->GetWaitingAnswers() == 0; }, 10000));
    size_t bytes = 0;
    for (const SSentDatagram& answer : Answers())
        bytes += answer.m_sText.size();
    // Together with the check for half the burst below, this makes sure the limit still lets
    // answers through and does not pass by refusing everything.
    EXPECT_GT(Answers().size(), 10u);
    // The burst, and the refill while the probes came.
    EXPECT_LE(bytes, static_cast<size_t>(CDiscoveryAnswerBudget::ADDRESS_BURST +
                                         CDiscoveryAnswerBudget::ADDRESS_PER_SECOND * (seconds + 0.01)));
    EXPECT_GT(bytes, static_cast<size_t>(CDiscoveryAnswerBudget::ADDRESS_BURST) / 2);
    // Allows one line for each second begun: 0.4 s of probing permits 1, 2.3 s permits 3.
    EXPECT_GE(static_cast<int>(seconds) + 1, m_logger.Count(L"Discovery answers to this address are over their limit"));
    EXPECT_LE(1, m_logger.Count(L"Discovery answers to this address are over their limit"));
    EXPECT_FALSE(m_logger.Has(L"SOAP Packet"));

    size_t before = Answers().size();
    Deliver(Probe(""), "10.1.2.51", PROBER_PORT);
    // Two more, one each from the camera and the dome: the budget is kept per address, so the
    // flood has not used up this asker's share.
    ASSERT_TRUE(WaitUntil([&]() { return Answers().size() == before + 2; }, 5000));
    EXPECT_EQ("10.1.2.51", Answers().back().m_sHost);
}

// ---- Resolve ----

TEST_F(ONVIFDiscovery, AResolveOfARegisteredEndpointIsAnswered)
{
    Connect(CAMERA_PROFILE);
    std::vector<SSentDatagram> answers = Ask(Resolve(UUIDOf(CAMERA)), 1);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(PROBER, answers[0].m_sHost);
    SAnswer read(answers[0].m_sText);
    EXPECT_EQ(L"ResolveMatches", read.m_wsBodyName);
    EXPECT_EQ(DIS_2005 + "/ResolveMatches", read.Header(L"Action"));
    ASSERT_EQ(1u, read.Matches().size());
    EXPECT_EQ(UUIDOf(CAMERA), SAnswer::Child(read.Matches()[0], L"EndpointReference"));
    EXPECT_EQ("http://10.1.2.3:12654/onvif/device_101", SAnswer::Child(read.Matches()[0], L"XAddrs"));

    // An endpoint the front does not know gets silence, not an empty ResolveMatches.
    EXPECT_EQ(0u, Ask(Resolve("urn:uuid:00000000-0000-0000-0000-000000000999"), 0).size());
    // The level that hides a device from probes hides it from a resolve too, even when the asker
    // already knows its address.
    SetPublicLevel(CAMERA, EDAL_LEVEL_AWARE);
    EXPECT_EQ(0u, Ask(Resolve(UUIDOf(CAMERA)), 0).size());
}

// ---- Senders and bad datagrams ----

TEST_F(ONVIFDiscovery, OnlyAUnicastAskerIsAnswered)
{
    Connect(CAMERA_PROFILE);
    // In turn: the multicast group, the broadcast address, the unspecified address, and a good
    // address with port 0, to which nothing can be sent back.
    const struct
    {
        const char* m_szAddress;
        int m_iPort;
    } senders[] = {{"239.255.255.250", 3702}, {"255.255.255.255", 3702}, {"0.0.0.0", 40000}, {"10.1.2.50", 0}};
    for (const auto& sender : senders)
        Deliver(Probe(""), sender.m_szAddress, sender.m_iPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(0u, Answers().size());
}

TEST_F(ONVIFDiscovery, BadDatagramsAreLoggedAndTheirBuffersReturned)
{
    Connect(CAMERA_PROFILE);
    // Invalid XML is logged at most once a second: the first one here.
    const std::string datagrams[] = {"<w:UsernameToken><w:Password>hunter-22</w:Password><unclosed",
                                     "not xml at all", "<a><b></a>", "<root/>",
                                     "<s:Envelope xmlns:s=\"" + ENV + "\"/>", std::string("\0\xff\xfe<", 4),
                                     Probe("<d:Types>" + std::string(20000, 'x') + "</d:Types>")};
    // One packet is shared by all the datagrams, so its count must equal their number: seven
    // returned, whether the text was not XML, an envelope without content or a well-formed but
    // oversized probe.
    CCountingPacket packet;
    for (const std::string& datagram : datagrams)
        Deliver(datagram, PROBER.c_str(), PROBER_PORT, &packet);
    EXPECT_EQ(7, packet.m_iReturned.load());
    // Several of the datagrams are not well-formed, yet arriving this close together they give a
    // single log line.
    EXPECT_EQ(1, m_logger.Count(L"Invalid XML Packet"));
    // The log keeps enough of the bad text to recognise it, but the password inside must be left
    // out, even though the XML is broken and cannot be parsed to find it.
    EXPECT_TRUE(m_logger.Has(L"UsernameToken"));
    EXPECT_FALSE(m_logger.Has(L"hunter-22"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(0u, Answers().size());
}

// ---- Hello and Bye ----

TEST_F(ONVIFDiscovery, DevicesAreAnnouncedAsTheyComeAndGo)
{
    Connect(CAMERA_PROFILE);
    // Read without waiting: the Hello has to be out by the time Connect sees the device as
    // registered.
    std::vector<SSentDatagram> sent = Announcements();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(3702, sent[0].m_iPort);
    EXPECT_TRUE(sent[0].m_bBroadcast);
    SAnswer hello(sent[0].m_sText);
    EXPECT_EQ(L"Hello", hello.m_wsBodyName) << sent[0].m_sText;
    EXPECT_EQ(DIS_2005 + "/Hello", hello.Header(L"Action"));
    EXPECT_EQ("urn:docs-oasis-open-org:ws-dd:ns:discovery:2009:01", hello.Header(L"To"));
    // Here Matches returns the fields of the Hello itself: endpoint, types, scopes and address,
    // each checked below.
    ASSERT_EQ(4u, hello.Matches().size());
    EXPECT_EQ(UUIDOf(CAMERA), SAnswer::Child(hello.m_body, L"EndpointReference"));
    // There is no prober whose prefixes could be followed, so the announcement uses its own. Its
    // scopes are separated by line breaks, where a probe's answer uses spaces.
    EXPECT_EQ("dev:Device", SAnswer::Child(hello.m_body, L"Types"));
    EXPECT_EQ("onvif://www.onvif.org/type/Network_Video_Transmitter\r\nonvif://www.onvif.org/type/ptz\r\n",
              SAnswer::Child(hello.m_body, L"Scopes"));
    EXPECT_EQ("http://10.1.2.3:12654/onvif/device_101", SAnswer::Child(hello.m_body, L"XAddrs"));
    EXPECT_EQ(std::string::npos, sent[0].m_sText.find("<?xml"));

    // Neither video nor PTZ: no Hello, but a Bye when it goes.
    Connect(PLAIN_PROFILE);
    EXPECT_EQ(1u, Announcements().size());
    // Must be read while the device is connected; once it has gone the front no longer finds it.
    std::string plainUUID = UUIDOf(PLAIN);
    // Deleting the client closes its connection, which is what brings the Bye. It is removed from
    // the list as well, or TearDown would delete it again.
    delete m_vDevices.back();
    m_vDevices.pop_back();
    ASSERT_TRUE(WaitUntil([&]() { return Announcements().size() == 2; }));
    SAnswer bye(Announcements()[1].m_sText);
    EXPECT_EQ(L"Bye", bye.m_wsBodyName);
    EXPECT_EQ(DIS_2005 + "/Bye", bye.Header(L"Action"));
    EXPECT_EQ(plainUUID, SAnswer::Child(bye.m_body, L"EndpointReference"));
    EXPECT_NE(hello.Header(L"MessageID"), bye.Header(L"MessageID"));
}

// A device that connects again before its old connection is seen to end stays registered,
// and is never left announced with a Bye while it is there.
TEST_F(ONVIFDiscovery, ADeviceThatReconnectsQuicklyStaysRegistered)
{
    Connect(CAMERA_PROFILE);
    std::string uuid = UUIDOf(CAMERA);
    // The old client is taken out of the list but kept open, so that for a while two connections
    // carry the same device id. From here on this test owns it and deletes it itself.
    hubtest::CClient* old = m_vDevices.back();
    m_vDevices.pop_back();
    Connect(CAMERA_PROFILE);
    delete old;
    // The hub sees the old connection end within a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The end of the old connection must not remove the registration now held by the new one, nor
    // change its identifier.
    EXPECT_EQ(uuid, UUIDOf(CAMERA));
    std::vector<SSentDatagram> sent = Announcements();
    ASSERT_FALSE(sent.empty());
    // Only the last announcement counts: a Bye in between is acceptable as long as a Hello follows
    // it.
    EXPECT_EQ(L"Hello", SAnswer(sent.back().m_sText).m_wsBodyName) << sent.back().m_sText;
}

TEST_F(ONVIFDiscovery, NoEthernetAddressNoAnnouncementNorAnswer)
{
    // Changed before the device connects, because the Hello goes out during Connect. Registration
    // itself does not need an address, so Connect still succeeds.
    m_network.m_interfaces.m_vEntries.resize(1);
    Connect(CAMERA_PROFILE);
    EXPECT_EQ(0u, Announcements().size());
    EXPECT_EQ(0u, Ask(Probe(""), 0).size());
}

// ---- Threads ----

// Label "threads": ONVIFDiscovery.ProbesWhileDevicesComeAndGo
TEST_F(ONVIFDiscovery, ProbesWhileDevicesComeAndGo)
{
    // The camera stays connected throughout, so there is something to answer while the dome comes
    // and goes.
    Connect(CAMERA_PROFILE);
    std::atomic<bool> stop(false);
    std::vector<std::thread> probers;
    for (int t = 0; t < 3; ++t)
        probers.emplace_back([&]() {
            // Three threads enter the front's parser at once, while the hub's own threads add and
            // remove devices. Looking up the UUID in each pass adds reads of the registry to the
            // mix.
            while (!stop)
            {
                Deliver(Probe(""));
                Deliver(Resolve(UUIDOf(CAMERA)));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    for (int round = 0; round < 5; ++round)
    {
        Connect(DOME_PROFILE);
        delete m_vDevices.back();
        m_vDevices.pop_back();
        std::wstring uuid;
        // Waits for the dome to be gone before the next round; otherwise the next Connect could be
        // satisfied by the registration of the previous one.
        ASSERT_TRUE(WaitUntil([&]() { return !m_pFront->FindDeviceUUID(DOME, uuid); }));
    }
    // The threads use this flag and the fixture by reference, so they must be told to stop and
    // joined before the test returns. As all three share one address, the answer budget limits
    // what they get, and the last check asks only for some answer.
    stop = true;
    for (std::thread& prober : probers)
        prober.join();
    // The answers leave after their delays.
    EXPECT_TRUE(WaitUntil([&]() { return !Answers().empty(); }, 5000));
}

} // namespace
