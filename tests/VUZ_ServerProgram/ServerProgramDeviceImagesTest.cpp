// The user area's device images on the real server, with curl as the browser and pngcheck on
// every image: alice draws a marker for a device and uploads another, the images are served to
// anyone who names them, stored under her own folder only, announced to her monitor with the
// device, refused without her session's token, refused when they are not PNG images or too
// large, and deleted again; and one browser run of the new-image page with its preview.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/PageToken.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const std::string HOST = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const std::string BASE = HOST + "/user/";
const int DEVICE = 7400;
const int SECOND_DEVICE = 7401;

// alice ("secret") may follow both devices on a map; bob ("other") neither; the devices log in
// with the password "devpw".
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    tables.SetUserEntryByName(L"bob", L"other", false);
    for (int device : {DEVICE, SECOND_DEVICE})
    {
        tables.SetDeviceEntryByID(device, L"devpw");
        tables.AddUserDeviceAccessPermissionEntry(L"alice", device, EDAL_LEVEL_PASSIVE);
    }
    return ServerParametersText(tables);
}

// curl inside the namespace with a cookie jar of its own: headers and body.
std::string Curl(SServerInstance& instance, const std::string& arguments, const std::string& jar = "alice.txt")
{
    std::string path = instance.m_folder.Path(jar);
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + path + " -c " + path +
                   " " + arguments + " 2>&1");
}

// The answer's body saved as a file of the instance's folder; its status code.
std::string Download(SServerInstance& instance, const std::string& url, const std::string& file)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 10 -o " +
                   instance.m_folder.Path(file) + " -w '%{http_code} %{content_type}' '" + url + "' 2>&1");
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// pngcheck's verdict on the file: "OK" lines only when it is a valid PNG.
bool PngCheckPasses(const std::string& path, std::string& output)
{
    return tooltest::Run("pngcheck -v " + tooltest::Quote(path), &output) == 0 && Has(output, "No errors detected");
}

using pagetest::TokenOf;

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A device program that logs in with its password and names itself.
bool RegisterDevice(CPeer& peer, int device, const std::wstring& name)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5.0.1";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_wsPassword = L"devpw";
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    return peer.Connected() &&
           peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
           ServerHasRead(peer);
}

class ServerProgramDeviceImages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        REQUIRE_TOOL("pngcheck", "pngcheck");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
        // alice logs in through the hub's form: her browser keeps the session cookie.
        std::string reply = Curl(m_instance, "-d username=alice -d password=secret " + HOST + "/userlogin");
        ASSERT_TRUE(Has(reply, "Set-Cookie: usid=")) << reply;
    }
    std::string ImagePath(const std::string& user, int device)
    {
        return m_instance.m_folder.Path("Data/Users/" + user + "/DeviceImages/" + std::to_string(device) + ".png");
    }

    SServerInstance m_instance;
};

} // namespace

// Drawn and uploaded images: previews and stored files pass pngcheck, the stored image is the
// preview, served to anyone who names it, announced to alice's monitor; the pages that store
// or delete need the token of alice's session, and only PNG images of at most 1 MiB are taken.
TEST_F(ServerProgramDeviceImages, UserDrawsUploadsAndDeletesDeviceImages)
{
    // Previews, open to everyone, are PNG images.
    struct
    {
        const char* query;
        const char* size; // as pngcheck reports it
    } previews[] = {
        {"", "1 x 1 image, 8-bit palette"},
        {"?name=car&size=20&color=%23FF0000", "21 x 14 image, 8-bit palette"},
        {"?name=man", "image, 8-bit palette"},
        {"?name=star&size=50&spikes=7&fill=yes", "51 x"},
        {"?name=circle&radius=100000", "512 x 512 image"},
    };
    for (const auto& preview : previews)
    {
        std::string status = Download(m_instance, BASE + "draw_image" + preview.query, "preview.png");
        EXPECT_EQ("200 image/png", status) << preview.query;
        std::string output;
        EXPECT_TRUE(PngCheckPasses(m_instance.m_folder.Path("preview.png"), output)) << preview.query << output;
        EXPECT_TRUE(Has(output, preview.size)) << preview.query << "\n" << output;
    }

    // The new-image page carries the token of alice's session.
    std::string page = Curl(m_instance, BASE + "new_image?devid=" + std::to_string(DEVICE) + "&dispfrom=0");
    EXPECT_TRUE(Has(page, "<title>New Image</title>")) << page;
    const std::string token = TokenOf(page);
    ASSERT_EQ(32u, token.size()) << page;

    // Without the token (a page of another site making alice's browser ask), nothing is stored.
    const std::string draw = "name=car&size=20&color=%23FF0000";
    const std::string set = BASE + "set_device_image?devid=" + std::to_string(DEVICE) + "&dispfrom=0&" + draw;
    std::string reply = Curl(m_instance, "'" + set + "'");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
    EXPECT_FALSE(Exists(ImagePath("alice", DEVICE)));
    reply = Curl(m_instance, "'" + set + "&token=" + token + "'");
    EXPECT_TRUE(Has(reply, "url=device_images?from=0'")) << reply;
    std::string output;
    ASSERT_TRUE(PngCheckPasses(ImagePath("alice", DEVICE), output)) << output;
    ASSERT_EQ("200 image/png", Download(m_instance, BASE + "draw_image?" + draw, "preview.png"));
    EXPECT_EQ(m_instance.m_folder.ReadFile("preview.png"), m_instance.m_folder.ReadFile(
                                                               "Data/Users/alice/DeviceImages/7400.png"));

    // Anyone who names the device and the user gets the image.
    ASSERT_EQ("200 image/png", Download(m_instance, BASE + "DeviceImage?device=7400&user=alice", "served.png"));
    EXPECT_EQ(m_instance.m_folder.ReadFile("preview.png"), m_instance.m_folder.ReadFile("served.png"));
    EXPECT_EQ("404 text/html", Download(m_instance, BASE + "DeviceImage?device=7400&user=bob", "none.html"));
    EXPECT_EQ("404 text/html", Download(m_instance, BASE + "DeviceImage?device=7400&user=..%2Falice", "none.html"));

    // The list shows it with a Delete button carrying the token; the other device offers New.
    page = Curl(m_instance, BASE + "device_images");
    EXPECT_TRUE(Has(page, "<img src='/user/DeviceImage?device=7400&amp;user=alice'/>")) << page;
    EXPECT_TRUE(Has(page, "delete_image?devid=7400&amp;dispfrom=0&amp;token=" + token)) << page;
    EXPECT_TRUE(Has(page, "new_image?devid=7401&amp;dispfrom=0")) << page;

    // alice's monitor is told the image address with the device.
    std::unique_ptr<CPeer> device, monitor;
    bool ran = m_instance.m_ns.RunInside([&]() {
        device.reset(new CPeer());
        ASSERT_TRUE(RegisterDevice(*device, DEVICE, L"Van"));
        monitor.reset(new CPeer());
        ASSERT_TRUE(LogIn(*monitor, L"alice"));
        EXPECT_TRUE(monitor->WaitForText("/user/DeviceImage?device=7400&amp;user=alice")) << monitor->Text();
        EXPECT_TRUE(Has(monitor->Text(), "Device Image Address"));
    });
    ASSERT_TRUE(ran);

    // An upload: a PNG (the car drawn above) is stored as sent; a GIF, a file without the token
    // or a body over 1 MiB are not.
    const std::string png = m_instance.m_folder.Path("preview.png");
    ASSERT_TRUE(m_instance.m_folder.WriteFile("marker.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) +
                                                                std::string(20, '\0')));
    ASSERT_TRUE(m_instance.m_folder.WriteFile("large.png", m_instance.m_folder.ReadFile("preview.png") +
                                                               std::string(1048576, 'x')));
    const std::string upload = BASE + "set_external_device_image_file";
    const std::string fields = "-F devid=" + std::to_string(SECOND_DEVICE) + " -F dispfrom=20 ";
    reply = Curl(m_instance, fields + "-F file=@" + png + " " + upload);
    EXPECT_TRUE(Has(reply, "403 Forbidden")) << reply;
    reply = Curl(m_instance, fields + "-F token=" + token + " -F file=@" + m_instance.m_folder.Path("marker.gif") +
                                 " " + upload);
    EXPECT_TRUE(Has(reply, "The uploaded file is not a PNG image.")) << reply;
    reply = Curl(m_instance, fields + "-F token=" + token + " -F file=@" + m_instance.m_folder.Path("large.png") +
                                 " " + upload);
    EXPECT_FALSE(Has(reply, "url=device_images")) << reply;
    EXPECT_FALSE(Exists(ImagePath("alice", SECOND_DEVICE)));
    reply = Curl(m_instance, fields + "-F token=" + token + " -F file=@" + png + " " + upload);
    EXPECT_TRUE(Has(reply, "url=device_images?from=20'")) << reply;
    EXPECT_TRUE(PngCheckPasses(ImagePath("alice", SECOND_DEVICE), output)) << output;
    EXPECT_EQ(m_instance.m_folder.ReadFile("preview.png"),
              m_instance.m_folder.ReadFile("Data/Users/alice/DeviceImages/7401.png"));

    // bob's token is not alice's, and his images are his own.
    std::string bob = Curl(m_instance, "-d username=bob -d password=other " + HOST + "/userlogin", "bob.txt");
    ASSERT_TRUE(Has(bob, "Set-Cookie: usid=")) << bob;
    reply = Curl(m_instance, "'" + BASE + "delete_image?devid=7400&dispfrom=0&token=" + token + "'", "bob.txt");
    EXPECT_TRUE(Has(reply, "403 Forbidden")) << reply;
    EXPECT_TRUE(Exists(ImagePath("alice", DEVICE)));

    // Deleting with the token removes the image.
    reply = Curl(m_instance, "'" + BASE + "delete_image?devid=7400&dispfrom=0&token=" + token + "'");
    EXPECT_TRUE(Has(reply, "url=device_images?from=0'")) << reply;
    EXPECT_FALSE(Exists(ImagePath("alice", DEVICE)));
    EXPECT_EQ("404 text/html", Download(m_instance, BASE + "DeviceImage?device=7400&user=alice", "none.html"));

    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "User area request without a valid token")) << logs;
    EXPECT_TRUE(Has(logs, "Uploaded device image is not a PNG image")) << logs;
}

// The new-image page in a browser: the builder chosen from the list brings its parameters form
// and the preview shows the drawn marker; changing a parameter redraws it; "Set" stores it.
TEST_F(ServerProgramDeviceImages, NewImagePageShowsTheDrawnMarker)
{
    SKIP_UNLESS_BROWSER();
    EXPECT_BROWSER_SCENARIO_PASSES(m_instance, "user_new_image");
    std::string output;
    EXPECT_TRUE(PngCheckPasses(ImagePath("alice", DEVICE), output)) << output;
    StopAndReadLogs(m_instance);
}
