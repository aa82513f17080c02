// The sleep management pages, called as the two sites call them (the administrator with no user,
// the user web area with the user's name): the list with its paging and the user's devices
// only, the action form with what it selects, storing an action after the form's checks, and
// removing one after a confirmation. The hub is a double with connected devices and access
// tables; the wall time is the test's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Hub/IAdministrationStatus.h"
#include "Hub/IDeviceSleepSupport.h"
#include "Hub/IUserRegistries.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/IDeviceCommandSender.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/SettableClock.h"
#include "ServerAdminWebExtension/ServerAdminSleepPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SleepableDevicesMap.h"
#include "Support/KeepingLogger.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

typedef CStaticStickyImpl<SSleepManagementEntry> CEntry;

// The hub as the pages see it: the connected devices, their names, the access tables.
class CSleepPagesHubDouble : public IDeviceCommandSender,
                             public IDeviceSleepSupport,
                             public IAdministrationStatus,
                             public IUserRegistries
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool) override
    {
        m_vCommands.push_back(command);
        return true;
    }
    bool HasDevice(int device) override
    {
        for (const SConnectedDeviceEntry& row : m_vDevices)
            if (static_cast<int>(row.m_uiDeviceID) == device)
                return true;
        return false;
    }
    int GetNumDeviceInputPortsInAlarmState(int) override { return 0; }
    void DistributeDeviceEvent(SCaptureDeviceEvent&) override {}

    int GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries) override
    {
        if (!entries)
            return static_cast<int>(m_vDevices.size());
        int filled = 0;
        for (; filled < maxEntries && filled < static_cast<int>(m_vDevices.size()); ++filled)
            entries[filled] = m_vDevices[size_t(filled)];
        return filled;
    }
    int GetConnectedDevices(const CDeviceIDsSet&, SConnectedDeviceEntry*, int) override { return 0; }
    int GetConnectedUsers(SConnectedUserEntry*, int) override { return 0; }
    int SearchConnectedUsers(const std::wstring&, SConnectedUserEntry*, int) override { return 0; }
    int GetFileUploadsSummary(SFileUploadEntry*, int) override { return 0; }
    int GetFileDownloadsSummary(SFileDownloadEntry*, int) override { return 0; }
    int GetConnections(SConnectionEntry*, int) override { return 0; }
    int GetUserDeviceCalls(SUserDeviceCallEntry*, int) override { return 0; }
    int GetConnections(int, SConnectionEntry*, int) override { return 0; }
    int GetUserDeviceCalls(int, SUserDeviceCallEntry*, int) override { return 0; }
    int GetDeviceLastFrameStartCountSummary(int) override { return 0; }
    bool GetDeviceName(int device, std::wstring& name) override
    {
        for (const SConnectedDeviceEntry& row : m_vDevices)
            if (static_cast<int>(row.m_uiDeviceID) == device)
            {
                name = row.m_wsDeviceName;
                return true;
            }
        return false;
    }
    int GetAllConnectedDevicesPage(int, SConnectedDeviceEntry*, int, int& total) override
    {
        total = 0;
        return 0;
    }
    int GetConnectedUsersPage(int, SConnectedUserEntry*, int, int& total) override
    {
        total = 0;
        return 0;
    }

    CAccessPermissionTables* GetAccessPermissionTables() const override { return &m_tables; }
    CLoginFailureLimiter* GetLoginFailureLimiter() const override { return &m_limiter; }
    CUserSessionCookiesMap* GetUserSessionCookies() const override { return nullptr; }
    CMonitorChannelsMap* GetMonitorChannelsMap() const override { return nullptr; }
    const std::wstring& GetLogoutPassword() const override { return m_wsLogoutPassword; }
    void ForgetConnectionUsers(CMessagingConnnectionContext&) override {}

    void Connect(int device, const wchar_t* name, bool canSleep = true)
    {
        SConnectedDeviceEntry row;
        row.m_uiDeviceID = static_cast<unsigned int>(device);
        row.m_wsDeviceName = name;
        row.m_bCanSleep = canSleep;
        m_vDevices.push_back(row);
    }

    std::vector<SConnectedDeviceEntry> m_vDevices;
    std::vector<SCaptureDeviceCommand> m_vCommands;
    mutable CAccessPermissionTables m_tables;
    mutable CLoginFailureLimiter m_limiter;
    std::wstring m_wsLogoutPassword;
};

// Unix seconds of a local time.
long long LocalSeconds(int year, int month, int day, int hour, int minute, int second)
{
    mu::STimeComponents time;
    time.m_iYear = year;
    time.m_iMonth = month;
    time.m_iDay = day;
    time.m_iHour = hour;
    time.m_iMinute = minute;
    time.m_iSecond = second;
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, time);
    return static_cast<long long>(seconds);
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The message of an error page; empty for any other page.
std::string ErrorOf(const std::string& page)
{
    const std::string mark = "<h1>Error: ";
    size_t at = page.find(mark);
    if (at == std::string::npos)
        return std::string();
    at += mark.size();
    return page.substr(at, page.find("</h1>", at) - at);
}

// The first cells of the table's rows (the device IDs), in order.
std::vector<std::string> ListedDevices(const std::string& page)
{
    std::vector<std::string> devices;
    for (size_t at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1))
        devices.push_back(page.substr(at + 8, page.find("</td>", at) - at - 8));
    return devices;
}

// The text of the select element named, options included.
std::string Select(const std::string& page, const std::string& name)
{
    size_t at = page.find("<select name='" + name + "'");
    if (at == std::string::npos)
        return std::string();
    return page.substr(at, page.find("</select>", at) + 9 - at);
}

// The value of the option the select has selected; empty when none.
std::string Selected(const std::string& page, const std::string& name)
{
    std::string select = Select(page, name);
    size_t at = select.find(" selected='true'");
    if (at == std::string::npos)
        return std::string();
    size_t value = select.rfind("value='", at) + 7;
    return select.substr(value, select.find('\'', value) - value);
}

// The value of the text field named.
std::string FieldValue(const std::string& page, const std::string& name)
{
    size_t at = page.find("name='" + name + "'");
    if (at == std::string::npos)
        return "(none)";
    size_t value = page.find("value='", at) + 7;
    return page.substr(value, page.find('\'', value) - value);
}

// The tag of the input or select named.
std::string Tag(const std::string& page, const std::string& name)
{
    size_t at = page.find("name='" + name + "'");
    if (at == std::string::npos)
        return std::string();
    size_t begin = page.rfind('<', at);
    return page.substr(begin, page.find('>', at) + 1 - begin);
}

// The tag of the action radio button of the type.
std::string Radio(const std::string& page, int type)
{
    size_t at = page.find("name='sleep_action' value='" + std::to_string(type) + "'");
    if (at == std::string::npos)
        return std::string();
    size_t begin = page.rfind('<', at);
    return page.substr(begin, page.find("/>", at) + 2 - begin);
}

CURLParamsMap Query(const std::string& query)
{
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    return parameters;
}

const wchar_t CAROL[] = L"carol";

class SleepPages : public ::testing::Test
{
protected:
    // 15 June 2030, 12:00:30 local time.
    SleepPages() : m_Clock(LocalSeconds(2030, 6, 15, 12, 0, 30))
    {
        EXPECT_TRUE(m_Folder.IsValid());
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(&m_Logger);
        m_pAdmin->SetSleepClock(&m_Clock);
        m_pAdmin->InitFromDataFolder(m_Folder.WPath() + L"/");
        m_pAdmin->SetMessagingProtocol(&m_Hub);
        // carol operates device 7, may only watch device 8 and has nothing to do with others.
        m_Hub.m_tables.AllowUnlistedUsers(false);
        m_Hub.m_tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
        m_Hub.m_tables.SetUserEntryByName(CAROL, L"pw", false);
        m_Hub.m_tables.AddUserDeviceAccessPermissionEntry(CAROL, 7, EDAL_LEVEL_ACTIVE);
        m_Hub.m_tables.AddUserDeviceAccessPermissionEntry(CAROL, 8, EDAL_LEVEL_PASSIVE);
    }
    ~SleepPages() override
    {
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
    }

    void SetEntry(int device, ESleepManagementActionType type, int minutes, const wchar_t* name = L"")
    {
        CEntry entry;
        entry.m_eActionType = type;
        entry.m_iMinutes = minutes;
        entry.m_wstrName = name;
        if (type == SMAT_TEMPORARY)
            entry.m_wstrTime = L"2031/01/02 03:04:00";
        m_pAdmin->GetSleepManagement()->ManageSleepForDevice(device, entry);
    }
    bool GetEntry(int device, CEntry& entry) { return m_pAdmin->GetSleepManagement()->GetEntry(device, entry); }

    std::string List(const std::wstring& user, const std::string& query = "")
    {
        CAdminContextDouble context;
        EXPECT_TRUE(SleepManagementDevices(m_pAdmin, user, &context, Query(query), true));
        return context.Take();
    }
    std::string Edit(const std::wstring& user, const std::string& query)
    {
        CAdminContextDouble context;
        EXPECT_TRUE(EditDeviceSleep(m_pAdmin, user, "tok", &context, Query(query), true));
        return context.Take();
    }
    std::string Set(const std::wstring& user, const std::string& form)
    {
        CAdminContextDouble context;
        EXPECT_TRUE(SetDeviceSleepAction(m_pAdmin, user, &context, form.data(), static_cast<int>(form.size())));
        return context.Take();
    }
    std::string ConfirmCancel(const std::wstring& user, const std::string& query)
    {
        CAdminContextDouble context;
        EXPECT_TRUE(CancelDeviceSleep(m_pAdmin, user, "tok", &context, Query(query), true));
        return context.Take();
    }
    std::string Cancel(const std::wstring& user, const std::string& form)
    {
        CAdminContextDouble context;
        EXPECT_TRUE(CancelDeviceSleep(m_pAdmin, user, &context, form.data(), static_cast<int>(form.size())));
        return context.Take();
    }
    std::string SavedFile() { return m_Folder.ReadFile("ServerParameters.xml"); }

    filetest::CScratchFolder m_Folder;
    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    CSettableClock m_Clock;
    CSleepPagesHubDouble m_Hub;
    CServerAdminWebExtension* m_pAdmin = nullptr;
};

} // namespace

// Every refused form answers the first failed check's message in the order the form is
// checked, is logged, and leaves the stored actions and the devices alone.
TEST_F(SleepPages, RefusedFormsAnswerTheirFirstFailedCheck)
{
    SetEntry(7, SMAT_DAILY, 600, L"Buoy");
    m_Hub.Connect(7, L"Buoy");
    const std::string repeat = "devid=7&sleep_action=1";
    const std::string daily = "devid=7&sleep_action=2";
    auto until = [](int year, int month, int day, int hour, int minute) {
        return "devid=7&sleep_action=3&until_year=" + std::to_string(year) + "&until_month=" + std::to_string(month) +
               "&until_day=" + std::to_string(day) + "&until_hour=" + std::to_string(hour) +
               "&until_minute=" + std::to_string(minute);
    };
    struct
    {
        const wchar_t* user;
        std::string form;
        const char* message;
    } cases[] = {
        {L"", "", "Missing device identifier"},
        {L"", "sleep_action=1", "Missing device identifier"},
        {L"", "devid=7", "Missing sleep action"},
        {L"", "devid=0&sleep_action=9", "Invalid device identifier"},
        {L"", "devid=x&sleep_action=1", "Invalid device identifier"},
        {L"", "devid=-7&sleep_action=1", "Invalid device identifier"},
        {CAROL, "devid=8&sleep_action=9", "Invalid user permission"},
        {CAROL, "devid=9&sleep_action=0", "Invalid user permission"},
        {L"", "devid=7&sleep_action=5", "Invalid sleep action"},
        {L"", "devid=7&sleep_action=-1", "Invalid sleep action"},
        {L"", repeat, "Missing repeat value"},
        {L"", repeat + "&repeat_value=3", "Missing repeat unit"},
        {L"", repeat + "&repeat_value=0&repeat_unit=0", "Invalid repeat unit"},
        {L"", repeat + "&repeat_value=0&repeat_unit=60", "Invalid repeat value"},
        {L"", repeat + "&repeat_value=300000&repeat_unit=10080", "Invalid repeat value"},
        {L"", daily + "&repeat_minute=5", "Missing hour"},
        {L"", daily + "&repeat_hour=5", "Missing minute"},
        {L"", daily + "&repeat_hour=24&repeat_minute=60", "Invalid hour"},
        {L"", daily + "&repeat_hour=-1&repeat_minute=0", "Invalid hour"},
        {L"", daily + "&repeat_hour=23&repeat_minute=60", "Invalid minute"},
        {L"", "devid=7&sleep_action=3", "Invalid year"},
        {L"", until(2029, 6, 15, 12, 5), "Invalid year"},
        {L"", until(2030, 13, 15, 12, 5), "Invalid month"},
        {L"", until(2030, 6, 32, 12, 5), "Invalid day"},
        {L"", until(2030, 6, 0, 12, 5), "Invalid day"},
        {L"", until(2030, 6, 15, 24, 5), "Invalid hour"},
        {L"", until(2030, 6, 15, 12, 60), "Invalid minute"},
        // The present minute has begun: its second 0 has passed.
        {L"", until(2030, 6, 15, 12, 0), "Time is in the past"},
        {L"", until(2030, 6, 14, 23, 59), "Time is in the past"},
        // 31 June does not exist.
        {L"", until(2031, 6, 31, 11, 59), "Invalid date or time"},
    };
    int logged = 0;
    for (const auto& c : cases)
    {
        std::string page = Set(c.user, c.form);
        EXPECT_EQ(c.message, ErrorOf(page)) << c.form;
        EXPECT_LT(logged, static_cast<int>(m_Logger.Records().size())) << c.form;
        logged = static_cast<int>(m_Logger.Records().size());
    }
    CEntry entry;
    ASSERT_TRUE(GetEntry(7, entry));
    EXPECT_EQ(SMAT_DAILY, entry.m_eActionType);
    EXPECT_EQ(600, entry.m_iMinutes);
    EXPECT_FALSE(GetEntry(8, entry));
    EXPECT_FALSE(GetEntry(9, entry));
    EXPECT_TRUE(m_Hub.m_vCommands.empty());
    EXPECT_EQ(1, m_pAdmin->GetSleepManagement()->GetNumDevices());
}

// Accepted forms store what they say, reset the shutdown count, send the connected device its
// command and save the settings; the reply goes back to the list.
TEST_F(SleepPages, AcceptedFormsStoreTheAction)
{
    m_Hub.Connect(7, L"Buoy");
    CEntry counted;
    counted.m_iNumShutdowns = 4;
    counted.m_wstrName = L"Old name";
    m_pAdmin->GetSleepManagement()->ManageSleepForDevice(7, counted);
    struct
    {
        std::string form;
        ESleepManagementActionType type;
        int minutes;
        const wchar_t* time;
        int portWakeup;
        int tolerance;
        EDeviceOperationLimit limit;
    } cases[] = {
        {"sleep_action=1&repeat_value=3&repeat_unit=60&limit_port_wakeup=on&port_wakeup_minutes=5&validate_wakeup=on"
         "&validate_wakeup_minutes=10&op_limit=3",
         SMAT_REPEATING, 180, L"", 5, 10, EDOL_WIRELESS_MODEMS_DISABLED},
        {"sleep_action=2&repeat_hour=07&repeat_minute=05&op_limit=2", SMAT_DAILY, 425, L"", -1, -1,
         EDOL_COMPLETE_SHUTDOWN},
        // The next minute is in the future; unticked boxes leave their fields out.
        {"sleep_action=3&until_year=2030&until_month=6&until_day=15&until_hour=12&until_minute=1"
         "&port_wakeup_minutes=5&validate_wakeup_minutes=3",
         SMAT_TEMPORARY, 425, L"2030/06/15 12:01:00", -1, -1, EDOL_UNDEFINED},
        {"sleep_action=4&limit_port_wakeup=on&validate_wakeup=on&op_limit=2", SMAT_INDEFINITE, 425,
         L"2030/06/15 12:01:00", 0, -1, EDOL_COMPLETE_SHUTDOWN},
    };
    for (const auto& c : cases)
    {
        std::string page = Set(L"", "devid=7&" + c.form);
        EXPECT_TRUE(Has(page, "url=sleep_management")) << c.form << "\n" << page;
        CEntry entry;
        ASSERT_TRUE(GetEntry(7, entry));
        EXPECT_EQ(c.type, entry.m_eActionType) << c.form;
        EXPECT_EQ(c.minutes, entry.m_iMinutes) << c.form;
        EXPECT_EQ(c.time, entry.m_wstrTime) << c.form;
        EXPECT_EQ(c.portWakeup, entry.m_iPortWakeupMinutes) << c.form;
        EXPECT_EQ(c.tolerance, entry.m_iMaxWakeupMinutes) << c.form;
        EXPECT_EQ(c.limit, entry.m_eOperationLimit) << c.form;
        // The command just sent is the only one counted since the action was set.
        EXPECT_EQ(1, entry.m_iNumShutdowns) << c.form;
        EXPECT_EQ(L"Old name", entry.m_wstrName);
    }
    ASSERT_EQ(4u, m_Hub.m_vCommands.size());
    EXPECT_EQ(SCaptureDeviceCommand::CT_SLEEP_MINUTES, m_Hub.m_vCommands[0].m_ectType);
    EXPECT_EQ(180, m_Hub.m_vCommands[0].m_iValue);
    EXPECT_EQ(SCaptureDeviceCommand::CT_SLEEP_INDEFINITELY, m_Hub.m_vCommands[3].m_ectType);
    EXPECT_TRUE(Has(SavedFile(), "vuz:Type=\"Indefinite\"")) << SavedFile();
}

// A repeat period is shown in the largest unit that divides it, and the form posted back as
// shown stores the same period.
TEST_F(SleepPages, RepeatPeriodsComeBackInTheirLargestUnit)
{
    struct
    {
        int minutes;
        const char* value;
        const char* unit; // the factor selected
    } cases[] = {
        {180, "3", "60"}, {90, "90", "1"}, {2880, "2", "1440"}, {20160, "2", "10080"}, {0, "0", "1"},
    };
    for (const auto& c : cases)
    {
        SetEntry(7, SMAT_REPEATING, c.minutes);
        std::string page = Edit(L"", "devid=7");
        std::string value = FieldValue(page, "repeat_value");
        EXPECT_EQ(c.value, value) << c.minutes;
        std::string unit = Selected(page, "repeat_unit");
        EXPECT_EQ(c.unit, unit) << c.minutes;
        if (c.minutes == 0)
            continue;
        EXPECT_TRUE(Has(Set(L"", "devid=7&sleep_action=1&repeat_value=" + value + "&repeat_unit=" + unit),
                        "url=sleep_management"));
        CEntry entry;
        ASSERT_TRUE(GetEntry(7, entry));
        EXPECT_EQ(c.minutes, entry.m_iMinutes);
    }
    // Without a repeating action the form offers one day.
    SetEntry(7, SMAT_INDEFINITE, 0);
    std::string page = Edit(L"", "devid=7");
    EXPECT_EQ("1", FieldValue(page, "repeat_value"));
    EXPECT_EQ("1440", Selected(page, "repeat_unit"));
}

// The minute selects offer steps of five and select the step within two minutes of the time,
// so that 58 and 59 select "00".
TEST_F(SleepPages, MinuteSelectsTakeTheNearestStep)
{
    struct
    {
        int minute;
        const char* selected;
    } cases[] = {{58, "00"}, {59, "00"}, {57, "55"}, {2, "00"}, {3, "05"}, {33, "35"}};
    for (const auto& c : cases)
    {
        SetEntry(7, SMAT_DAILY, 10 * 60 + c.minute);
        std::string page = Edit(L"", "devid=7");
        EXPECT_EQ("10", Selected(page, "repeat_hour")) << c.minute;
        EXPECT_EQ(c.selected, Selected(page, "repeat_minute")) << c.minute;
    }
    // A temporary action's date and time; its year is the first of four.
    SetEntry(7, SMAT_TEMPORARY, 0);
    std::string page = Edit(L"", "devid=7");
    EXPECT_EQ("2031", Selected(page, "until_year"));
    EXPECT_TRUE(Has(Select(page, "until_year"), "<option value='2034'>2034</option></select>"));
    EXPECT_FALSE(Has(Select(page, "until_year"), "2035"));
    EXPECT_EQ("1", Selected(page, "until_month"));
    EXPECT_EQ("2", Selected(page, "until_day"));
    EXPECT_EQ("3", Selected(page, "until_hour"));
    EXPECT_EQ("5", Selected(page, "until_minute"));
    // Without those actions the present time (12:00:30) is offered.
    EXPECT_EQ("12", Selected(page, "repeat_hour"));
    EXPECT_EQ("00", Selected(page, "repeat_minute"));
}

// A device with an action that is not connected is offered, selected, with its stored name;
// the form shows the action: its radio button checked and only its own controls enabled.
TEST_F(SleepPages, TheFormOfADeviceThatIsNotConnected)
{
    m_Hub.Connect(5, L"Gate <5>");
    m_Hub.Connect(6, L"Mains powered", false);
    SetEntry(9, SMAT_DAILY, 600, L"Far <buoy>");
    std::string page = Edit(L"", "devid=9");
    EXPECT_EQ("<select name='devid'><option value='5'>Gate &lt;5&gt;</option><option value='9' selected='true'>Far "
              "&lt;buoy&gt;</option></select>",
              Select(page, "devid"));
    EXPECT_TRUE(Has(page, "<form name='input' action='set_device_sleep_action' method='post'>"
                          "<input type='hidden' name='token' value='tok'/>"));
    EXPECT_TRUE(Has(Radio(page, 2), " checked/>")) << page;
    for (int type : {0, 1, 3, 4})
        EXPECT_FALSE(Has(Radio(page, type), "checked")) << type;
    for (const char* control : {"repeat_hour", "repeat_minute"})
        EXPECT_FALSE(Has(Tag(page, control), "disabled")) << control;
    for (const char* control :
         {"repeat_value", "repeat_unit", "until_year", "until_month", "until_day", "until_hour", "until_minute"})
        EXPECT_TRUE(Has(Tag(page, control), " disabled='true'")) << control;
    // Each radio button enables its own row's controls and disables the others.
    std::string radio = Radio(page, 2);
    EXPECT_TRUE(Has(radio, "document.getElementById(\"repeat_hour\").disabled=false; "
                           "document.getElementById(\"repeat_minute\").disabled=false; "
                           "document.getElementById(\"until_year\").disabled=true; "));
    EXPECT_TRUE(Has(radio, "document.getElementById(\"repeat_value\").disabled=true; "));
    EXPECT_FALSE(Has(Radio(page, 4), "disabled=false"));
    // The stored limit, tolerance and port wake-up (defaults: none, none).
    EXPECT_EQ("2", Selected(page, "op_limit"));
    EXPECT_FALSE(Has(Tag(page, "validate_wakeup"), "checked"));
    EXPECT_EQ("", FieldValue(page, "validate_wakeup_minutes"));
    EXPECT_TRUE(Has(Tag(page, "limit_port_wakeup"), "checked"));
    EXPECT_EQ("0", FieldValue(page, "port_wakeup_minutes"));

    // A device without an action: "wake up" and both limits ticked; no device named: the
    // connected ones that can sleep.
    page = Edit(L"", "");
    EXPECT_EQ("<select name='devid'><option value='5'>Gate &lt;5&gt;</option></select>", Select(page, "devid"));
    EXPECT_TRUE(Has(Radio(page, 0), " checked/>"));
    EXPECT_TRUE(Has(Tag(page, "validate_wakeup"), "checked"));
    EXPECT_TRUE(Has(Tag(page, "limit_port_wakeup"), "checked"));
}

// The form for nothing to offer.
TEST_F(SleepPages, NoDeviceToOffer)
{
    for (const char* query : {"", "devid=0", "devid=-3"})
        EXPECT_TRUE(Has(Edit(L"", query), "No devices that support sleeping were found.<br/>")) << query;
    // The only connected device is not carol's to operate.
    m_Hub.Connect(8, L"Watched");
    EXPECT_TRUE(Has(Edit(CAROL, ""), "No devices that support sleeping were found.<br/>"));
    EXPECT_TRUE(Has(Edit(L"", ""), "<option value='8'>Watched</option>"));
}

// A user sees, is offered and may change only the devices she may operate; the administrator
// sees every action.
TEST_F(SleepPages, AUserSeesAndChangesOnlyHerDevices)
{
    for (int device : {7, 8, 9})
        SetEntry(device, SMAT_INDEFINITE, 0);
    m_Hub.Connect(7, L"Seven");
    m_Hub.Connect(8, L"Eight");
    EXPECT_EQ((std::vector<std::string>{"7", "8", "9"}), ListedDevices(List(L"")));
    EXPECT_EQ((std::vector<std::string>{"7"}), ListedDevices(List(CAROL)));
    EXPECT_EQ("<select name='devid'><option value='7'>Seven</option></select>", Select(Edit(CAROL, ""), "devid"));
    // The stored action of a device she may not operate is refused as its save is.
    std::string refused = Edit(CAROL, "devid=9");
    EXPECT_EQ("Invalid user permission", ErrorOf(refused));
    EXPECT_FALSE(Has(refused, "sleep_action")) << refused;
    EXPECT_EQ("Invalid user permission", ErrorOf(Edit(CAROL, "devid=8")));

    EXPECT_EQ("Invalid user permission", ErrorOf(Set(CAROL, "devid=8&sleep_action=0")));
    EXPECT_EQ("Invalid user permission", ErrorOf(ConfirmCancel(CAROL, "devid=8")));
    EXPECT_EQ("Invalid user permission", ErrorOf(Cancel(CAROL, "devid=8")));
    int refusal = m_Logger.Find(L"Sleep page request refused");
    ASSERT_GE(refusal, 0);
    EXPECT_EQ(L"carol", m_Logger.Parameter(size_t(refusal), L"User"));
    EXPECT_EQ(L"Invalid user permission", m_Logger.Parameter(size_t(refusal), L"Reason"));
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_Logger.SeverityOf(size_t(refusal)));
    CEntry entry;
    ASSERT_TRUE(GetEntry(8, entry));
    EXPECT_EQ(SMAT_INDEFINITE, entry.m_eActionType);

    EXPECT_TRUE(Has(Set(CAROL, "devid=7&sleep_action=0"), "url=sleep_management"));
    ASSERT_TRUE(GetEntry(7, entry));
    EXPECT_EQ(SMAT_UNDEFINED, entry.m_eActionType);
    EXPECT_TRUE(Has(Cancel(CAROL, "devid=7"), "url=sleep_management"));
    EXPECT_FALSE(GetEntry(7, entry));
    EXPECT_EQ((std::vector<std::string>{}), ListedDevices(List(CAROL)));
    EXPECT_TRUE(Has(List(CAROL), "No devices were found in the sleep management module.<br/>"));
    EXPECT_EQ((std::vector<std::string>{"8", "9"}), ListedDevices(List(L"")));
}

// Twenty rows a page: 25 actions make two pages, the second with the last five.
TEST_F(SleepPages, TheListShowsTwentyRowsAPage)
{
    std::vector<std::string> all;
    for (int device = 101; device <= 125; ++device)
    {
        SetEntry(device, SMAT_REPEATING, 30);
        all.push_back(std::to_string(device));
    }
    std::string first = List(L"");
    EXPECT_TRUE(Has(first, "Page 1 of 2")) << first;
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 20), ListedDevices(first));
    std::string second = List(L"", "from=20");
    EXPECT_TRUE(Has(second, "Page 2 of 2")) << second;
    EXPECT_EQ(std::vector<std::string>(all.begin() + 20, all.end()), ListedDevices(second));
    EXPECT_TRUE(Has(first, "<title>Devices Sleep Management</title><meta http-equiv='refresh' content='50'/>"));
    EXPECT_TRUE(
        Has(first, "<button type='button' onclick='window.location=\"edit_device_sleep\"'>Add Device</button>"));
}

// A row: the connected device's present name and "Online", a stored one's name escaped, the
// action texts, the late mark and the battery.
TEST_F(SleepPages, TheRowsShowEachActionsState)
{
    CEntry late;
    late.m_eActionType = SMAT_TEMPORARY;
    late.m_wstrTime = L"2031/01/02 03:04:00";
    late.m_wstrName = L"<b>Buoy</b>";
    late.m_wstrLastSeenTime = L"2030/06/15 11:00:00";
    late.m_bLate = true;
    late.m_iPortWakeupMinutes = -1;
    late.m_iMaxWakeupMinutes = 10;
    late.m_iNumShutdowns = 3;
    late.m_dPartialBatteryPower = 0.425;
    m_pAdmin->GetSleepManagement()->ManageSleepForDevice(9, late);
    SetEntry(7, SMAT_DAILY, 7 * 60 + 5, L"Stored");
    SetEntry(8, SMAT_REPEATING, 90);
    m_Hub.Connect(7, L"Present");
    std::string page = List(L"");
    EXPECT_TRUE(Has(page, "<tr><td>7</td><td>Present</td><td>Daily at 07:05</td><td>None</td><td>Undefined</td>"
                          "<td align='right'>0</td><td>Online</td><td></td>"))
        << page;
    EXPECT_TRUE(Has(page, "<tr><td>8</td><td>Device 8</td><td>Every "));
    EXPECT_TRUE(Has(page, "<tr><td>9</td><td>&lt;b&gt;Buoy&lt;/b&gt;</td><td>At 2031/01/02 03:04:00</td>"
                          "<td>Unlimited</td><td>10 minutes</td><td align='right'>3</td>"
                          "<td><span style='color:red'>2030/06/15 11:00:00</span></td><td>42.5%</td>"))
        << page;
    EXPECT_TRUE(Has(page, "<button type='button' onclick='window.location=\"edit_device_sleep\\x3Fdevid\\x3D9\"'>"
                          "Change</button></td><td><button type='button' onclick='window.location=\"cancel_device_sleep"
                          "\\x3Fdevid\\x3D9\"'>Remove</button>"))
        << page;
}

// Removing asks first: the link shows a form that posts the device and the token; the POST
// removes the action and saves. A device without an action only saves.
TEST_F(SleepPages, RemovingAnActionIsConfirmedFirst)
{
    SetEntry(7, SMAT_INDEFINITE, 0, L"Buoy");
    EXPECT_EQ("Missing device identifier", ErrorOf(ConfirmCancel(L"", "")));
    std::string page = ConfirmCancel(L"", "devid=7");
    EXPECT_TRUE(Has(page, "Remove the sleep action of device 7 (Buoy)?")) << page;
    EXPECT_TRUE(Has(page, "<form name='input' action='cancel_device_sleep' method='post'><input type='hidden' "
                          "name='token' value='tok'/><input type='hidden' name='devid' value='7'/>"))
        << page;
    CEntry entry;
    EXPECT_TRUE(GetEntry(7, entry));

    EXPECT_EQ("Missing device identifier", ErrorOf(Cancel(L"", "token=tok")));
    EXPECT_TRUE(GetEntry(7, entry));
    EXPECT_TRUE(Has(Cancel(L"", "devid=7"), "url=sleep_management"));
    EXPECT_FALSE(GetEntry(7, entry));
    EXPECT_TRUE(Has(SavedFile(), "<vuz:ServerParameters")) << SavedFile();
    EXPECT_FALSE(Has(SavedFile(), "vuz:DeviceID=\"7\"")) << SavedFile();
    EXPECT_TRUE(Has(Cancel(L"", "devid=12"), "url=sleep_management"));
}

// The period is found in the largest unit that divides it; nothing divides: outputs unchanged.
TEST(SleepPagesUnits, MultiplicationFieldsTakeTheLargestDividingUnit)
{
    const STimeUnitsEntry units[] = {{1, "minutes"}, {60, "hours"}, {1440, "days"}, {10080, "weeks"}};
    struct
    {
        int minutes;
        int unit;
        int count;
    } cases[] = {{180, 1, 3}, {90, 0, 90}, {2880, 2, 2}, {10080, 3, 1}, {1, 0, 1}};
    for (const auto& c : cases)
    {
        int unit = -1;
        int count = -1;
        GetMultiplicationFields(c.minutes, units, 4, unit, count);
        EXPECT_EQ(c.unit, unit) << c.minutes;
        EXPECT_EQ(c.count, count) << c.minutes;
    }
    int unit = -1;
    int count = -1;
    GetMultiplicationFields(7, units + 1, 3, unit, count);
    EXPECT_EQ(-1, unit);
    EXPECT_EQ(-1, count);
}
