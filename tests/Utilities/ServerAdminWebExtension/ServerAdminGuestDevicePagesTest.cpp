// The administration pages of other makers' trackers through the site's routing, logged in
// and with the session's token: the list with its "Add" button for the last unregistered
// tracker, the form filled from a registration, storing with its checks in order, removing by
// POST only, the escaping of hardware IDs and names in every place, and the saved file.

#include <gtest/gtest.h>

#include <string>

#include "Data/HTMLEscapes.h"
#include "Data/LogRecorder.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Registry/CaptureDeviceInformationExchange.h"
#include "Support/LogRecords.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/GuestDevicesMap.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

namespace
{

// A hub that has seen the tracker the test names come unregistered.
class CTrackerHub : public CMessagingProtocolManagement
{
public:
    std::string GetLastUnconfiguredTrackerID() override { return m_sLast; }
    std::string m_sLast;
};

// The extension with a hub on a data folder of its own, logged in with a changed password.
class CGuestBench
{
public:
    CGuestBench()
    {
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pHub = new AutoDeleteThreadObjectImpl<CTrackerHub>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(m_pRecorder);
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
        if (m_folder.IsValid())
            m_pAdmin->InitFromDataFolder(m_folder.WPath() + L"/");
        m_pAdmin->SetAdminPassword("admin pw");
        std::string cookie;
        m_pAdmin->GetSessionCookies()->CreateCookie(cookie);
        m_context.m_sCookies = "sid=" + cookie;
        std::string form = Get("/admin/edit_non_vuz_device");
        size_t at = form.find("name='token' value='");
        if (at != std::string::npos)
            m_sToken = form.substr(at + 20, form.find('\'', at + 20) - at - 20);
    }
    ~CGuestBench()
    {
        m_pAdmin->ReleasePrivateData(m_context.m_pPrivateData);
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    std::string Get(const std::string& url)
    {
        m_pAdmin->Get(&m_context, url.c_str(), true);
        return m_context.Take();
    }
    // A form of the site's pages: with the session's token.
    std::string Post(const std::string& url, const std::string& form)
    {
        std::string body = form + "&token=" + m_sToken;
        m_pAdmin->Post(&m_context, url.c_str(), body.data(), static_cast<int>(body.size()));
        return m_context.Take();
    }
    CGuestDevicesMap& Guests() { return *m_pAdmin->GetGuestDevices(); }
    std::string Saved() { return m_folder.ReadFile("ServerParameters.xml"); }

    filetest::CScratchFolder m_folder;
    CLogRecorder* m_pRecorder;
    CTrackerHub* m_pHub;
    CServerAdminWebExtension* m_pAdmin;
    CAdminContextDouble m_context;
    std::string m_sToken;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool Redirects(const std::string& reply, const std::string& url)
{
    return Has(reply, "content='0; url=" + url + "'");
}

std::string Error(const std::string& message)
{
    return "<h1>Error: " + message + "</h1>";
}

SGuestDeviceInformation Registration(int device, const std::wstring& name, bool location)
{
    SGuestDeviceInformation registration;
    registration.m_iDeviceID = device;
    registration.m_wstrName = name;
    registration.m_bLocation = location;
    return registration;
}

} // namespace

// The list offers "Add" for the last unregistered tracker while it stays unregistered; its
// hardware ID is escaped in the button's address and caption.
TEST(GuestDevicePages, TheListOffersTheLastUnregisteredTracker)
{
    CGuestBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    ASSERT_FALSE(bench.m_sToken.empty());
    std::string page = bench.Get("/admin/non-VUZ-devices");
    EXPECT_TRUE(Has(page, "<title>Non-VUZ Devices</title><meta http-equiv='refresh' content='50'/>")) << page;
    EXPECT_TRUE(Has(page, "<h1>Non-VUZ Devices</h1><a href='main_menu'>Main Menu</a>")) << page;
    EXPECT_TRUE(Has(page, "No devices were found in the guest devices management module.")) << page;
    EXPECT_FALSE(Has(page, "guid")) << page;
    EXPECT_TRUE(Has(page, "<br/><br/><button type='button' onclick='window.location=\"edit_non_vuz_device\"'>"
                          "Add Device</button>"))
        << page;

    bench.m_pHub->m_sLast = "86'0<1>";
    page = bench.Get("/admin/non-VUZ-devices");
    EXPECT_TRUE(Has(page, "<br/><button type='button' onclick='window.location=\"" +
                              mu::HTMLText(mu::JavaScriptString("edit_non_vuz_device?guid=86%270%3C1%3E")) +
                              "\";'>Add 86&#39;0&lt;1&gt;</button><br/><br/>"))
        << page;

    bench.Guests().SetDevice("86'0<1>", Registration(5, L"Tracker", true));
    page = bench.Get("/admin/non-VUZ-devices");
    EXPECT_FALSE(Has(page, ">Add 86")) << page;
    EXPECT_TRUE(Has(page, "<td>86&#39;0&lt;1&gt;</td><td>5</td><td>Tracker</td>")) << page;
}

// The form: empty without a registration (the "guid" as received, escaped), filled with a
// registration's values; the session's token rides in it.
TEST(GuestDevicePages, TheFormIsFilledFromTheRegistration)
{
    CGuestBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    std::string page = bench.Get("/admin/edit_non_vuz_device?guid=a%27b");
    EXPECT_TRUE(Has(page, "<title>Edit Non-VUZ Device Details</title></head><body><h1>Edit Device Details</h1>"
                          "<form name='input' action='set_non_vuz_device' method='post'>"))
        << page;
    EXPECT_TRUE(Has(page, "name='token' value='" + bench.m_sToken + "'")) << page;
    EXPECT_TRUE(Has(page, "<td>Unique ID:</td><td><input type='text' name='guid' value='a&#39;b'/>")) << page;
    EXPECT_TRUE(Has(page, "name='devid' value=''")) << page;
    EXPECT_TRUE(Has(page, "name='devname' value=''")) << page;
    EXPECT_TRUE(Has(page, "<input type='checkbox' name='location'/>")) << page;
    EXPECT_TRUE(Has(page, "<input type='submit' value='Apply'/>")) << page;

    bench.Guests().SetDevice("a'b", Registration(12, L"Bike 'one'", true));
    page = bench.Get("/admin/edit_non_vuz_device?guid=a%27b");
    EXPECT_TRUE(Has(page, "name='devid' value='12'")) << page;
    EXPECT_TRUE(Has(page, "name='devname' value='Bike &#39;one&#39;'")) << page;
    EXPECT_TRUE(Has(page, "<input type='checkbox' name='location' checked/>")) << page;
}

// Storing: the checks in their order, each leaving the registry as it was; then the
// registration under the hardware ID as received, saved, and a new ID adds a second one.
TEST(GuestDevicePages, StoringChecksItsFieldsInOrderAndSaves)
{
    CGuestBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    const char* const cases[][2] = {
        {"guid=&devid=0&devname=", "Invalid device ID - must be a positive number!"},
        {"guid=1&devid=x&devname=n", "Invalid device ID - must be a positive number!"},
        {"guid=1&devname=n", "Invalid device ID - must be a positive number!"},
        {"guid=&devid=3&devname=", "Invalid device hardware unique ID, cannot be empty!"},
        {"guid=1&devid=3&devname=", "Invalid device name, cannot be empty!"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c[0]);
        EXPECT_TRUE(Has(bench.Post("/admin/set_non_vuz_device", c[0]), Error(c[1])));
        EXPECT_EQ(0, bench.Guests().GetNumDevices());
    }

    std::string reply =
        bench.Post("/admin/set_non_vuz_device", "guid=359710049057798&devid=12&devname=Bike%20%C3%A9&location=on");
    EXPECT_TRUE(Redirects(reply, "non-VUZ-devices")) << reply;
    SGuestDeviceInformation stored;
    ASSERT_TRUE(bench.Guests().FindDevice("359710049057798", stored));
    EXPECT_EQ(12, stored.m_iDeviceID);
    EXPECT_EQ(L"Bike \u00e9", stored.m_wstrName);
    EXPECT_TRUE(stored.m_bLocation);
    std::string saved = bench.Saved();
    EXPECT_TRUE(Has(saved, "vuz:HardwareID=\"359710049057798\"")) << saved;

    // Changed without the box; another hardware ID adds a registration.
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_non_vuz_device", "guid=359710049057798&devid=13&devname=B"),
                          "non-VUZ-devices"));
    ASSERT_TRUE(bench.Guests().FindDevice("359710049057798", stored));
    EXPECT_EQ(13, stored.m_iDeviceID);
    EXPECT_FALSE(stored.m_bLocation);
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_non_vuz_device", "guid=359710049057799&devid=14&devname=C"),
                          "non-VUZ-devices"));
    EXPECT_EQ(2, bench.Guests().GetNumDevices());

    // Without the token nothing is stored.
    std::string body = "guid=7&devid=7&devname=x";
    bench.m_pAdmin->Post(&bench.m_context, "/admin/set_non_vuz_device", body.data(), static_cast<int>(body.size()));
    EXPECT_TRUE(Has(bench.m_context.Take(), "403 Forbidden"));
    EXPECT_EQ(2, bench.Guests().GetNumDevices());
}

// A registration may not take the device ID of another device: of a device the server knows
// (here kept in the device information cache with a hardware ID of its own) or of another
// registration. Nothing changes and the refusal is logged; the tracker itself, known under its
// own hardware ID, keeps its ID when its registration is stored again.
TEST(GuestDevicePages, ARegistrationMayNotTakeAnotherDevicesID)
{
    CGuestBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CCaptureDeviceInformationExchange* cache = bench.m_pAdmin->GetDeviceInformationExchange();
    ASSERT_NE(nullptr, cache);
    CCaptureDeviceConfiguration own;
    own.m_iDeviceID = 40;
    own.m_wsHardwareID = L"VUZ-000040";
    cache->AcceptCaptureDeviceConfiguration(own);
    const std::string taken = Error("Invalid device ID - another device already has this ID!");

    std::string reply = bench.Post("/admin/set_non_vuz_device", "guid=359710049057798&devid=40&devname=Bike");
    EXPECT_TRUE(Has(reply, taken)) << reply;
    EXPECT_EQ(0, bench.Guests().GetNumDevices());
    EXPECT_FALSE(Has(bench.Saved(), "vuz:GuestDevice ")) << bench.Saved();
    EXPECT_EQ(1, logtest::CountLogRecords(bench.m_pRecorder, L"Non-VUZ device registration refused"));

    EXPECT_TRUE(Redirects(bench.Post("/admin/set_non_vuz_device", "guid=359710049057798&devid=41&devname=Bike"),
                          "non-VUZ-devices"));
    reply = bench.Post("/admin/set_non_vuz_device", "guid=359710049057799&devid=41&devname=Car");
    EXPECT_TRUE(Has(reply, taken)) << reply;
    EXPECT_EQ(1, bench.Guests().GetNumDevices());
    SGuestDeviceInformation stored;
    EXPECT_FALSE(bench.Guests().FindDevice("359710049057799", stored));

    // The tracker came as device 41 under its own hardware ID: stored again, renamed.
    CCaptureDeviceConfiguration tracker;
    tracker.m_iDeviceID = 41;
    tracker.m_wsHardwareID = L"359710049057798";
    cache->AcceptCaptureDeviceConfiguration(tracker);
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_non_vuz_device", "guid=359710049057798&devid=41&devname=Bike2"),
                          "non-VUZ-devices"));
    ASSERT_TRUE(bench.Guests().FindDevice("359710049057798", stored));
    EXPECT_EQ(L"Bike2", stored.m_wstrName);
}

// Removing: the GET (the list's button) only asks, with a form that posts the token; the POST
// removes and saves; an unregistered hardware ID gets the same error page either way.
TEST(GuestDevicePages, RemovingTakesThePost)
{
    CGuestBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    bench.Guests().SetDevice("a&b", Registration(12, L"Bike", true));
    ASSERT_TRUE(bench.m_pAdmin->SaveSettings());

    std::string page = bench.Get("/admin/delete_non_vuz_device?guid=a%26b");
    EXPECT_EQ(1, bench.Guests().GetNumDevices());
    EXPECT_TRUE(Has(page, "Remove the registration of a&amp;b (device 12, Bike)?")) << page;
    EXPECT_TRUE(Has(page, "<form name='input' action='delete_non_vuz_device' method='post'>")) << page;
    EXPECT_TRUE(Has(page, "name='token' value='" + bench.m_sToken + "'")) << page;
    EXPECT_TRUE(Has(page, "<input type='hidden' name='guid' value='a&amp;b'/>")) << page;
    EXPECT_TRUE(Has(bench.Get("/admin/delete_non_vuz_device?guid=zz"), Error("Failed to delete non-VUZ device entry!")));

    EXPECT_TRUE(Has(bench.Post("/admin/delete_non_vuz_device", "guid=zz"), Error("Failed to delete non-VUZ device entry!")));
    std::string body = "guid=a%26b";
    bench.m_pAdmin->Post(&bench.m_context, "/admin/delete_non_vuz_device", body.data(), static_cast<int>(body.size()));
    EXPECT_TRUE(Has(bench.m_context.Take(), "403 Forbidden"));
    EXPECT_EQ(1, bench.Guests().GetNumDevices());

    EXPECT_TRUE(Redirects(bench.Post("/admin/delete_non_vuz_device", "guid=a%26b"), "non-VUZ-devices"));
    EXPECT_EQ(0, bench.Guests().GetNumDevices());
    EXPECT_FALSE(Has(bench.Saved(), "vuz:GuestDevice ")) << bench.Saved();
}
