// The hub's device access checks: the level a connection holds for a device, the feature and
// command checks, and the channel rights of "Set Channel Attributes".

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

// The fixture gives this device a public entry and one entry per user, so a check on it can be
// answered by either, depending on who is logged in.
const int DEVICE = 9;
// Text of the log entry left by a refused command. The tests count or look up this exact string,
// so it has to match what the hub logs.
const wchar_t REJECTION[] = L"Command Rejection (internal permissions)";

// Fills in only the type and the device. Tests that depend on the machine role, the media type or
// the index set them afterwards.
SCaptureDeviceCommand Command(SCaptureDeviceCommand::ECommandType type, int device = DEVICE)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = device;
    return command;
}

// Holds one hub with a fixed permission table. Each test builds connections with Accepted(),
// changes who is on them with Login() and Logout(), and then asks the hub or the context for
// levels.
class DeviceAccessChecks : public ::testing::Test
{
protected:
    DeviceAccessChecks() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger)
    {
        // The body can use the hub's tables because both members are already constructed by the
        // time it runs.
        CAccessPermissionTables* tables = Tables();
        // Device 9 is public at level 4 "Location Aware".
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_LOCATION_AWARE);
        // Parallel to the levels array below: u3 gets Aware, u6 Active and u7 Advanced on the
        // device. u3 therefore ranks below u6 here but above it in the default levels further
        // down.
        const wchar_t* users[] = {L"u3", L"u6", L"u7"};
        const EDeviceAccessLevel levels[] = {EDAL_LEVEL_AWARE, EDAL_LEVEL_ACTIVE, EDAL_LEVEL_ADVANCED};
        // The counts are set before the loop because the entries are then written by index, 0 to
        // 2.
        tables->SetNumUserEntries(3);
        tables->SetNumUserDeviceAccessPermissionEntries(3);
        for (int i = 0; i < 3; ++i)
        {
            tables->SetUserEntry(i, users[i], L"pw", true);
            tables->SetUserDeviceAccessPermissionEntry(i, users[i], DEVICE, levels[i]);
        }
        // Default levels (no device named): u3 5, u6 4.
        tables->SetNumDefaultUserAccessPermissionEntries(2);
        // u7 gets no default level, so tests that need one use u3 or u6.
        tables->SetDefaultUserAccessPermissionEntry(0, L"u3", EDAL_LEVEL_PASSIVE);
        tables->SetDefaultUserAccessPermissionEntry(1, L"u6", EDAL_LEVEL_LOCATION_AWARE);
    }

    // Returns the hub's own tables, not a copy. Levels are worked out when asked for, so a change
    // made here shows in the next check, even for connections that already exist.
    CAccessPermissionTables* Tables() { return m_hub->GetAccessPermissionTables(); }

    // Builds a connection that counts as opened by the peer and has no user yet. The harness owns
    // the context, so the returned pointer must outlive any raw context pointer taken from it.
    std::unique_ptr<CContextHarness> Accepted()
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), false, "127.0.0.1", "127.0.0.1", 40000,
                                            false, &m_logger, nullptr, ECF_HTTP, false);
        (*harness)->SetOutgoingConnectionFlags(false);
        return harness;
    }

    // Adds the user to the connection; a second call with another name keeps the first user.
    // ASSERT_TRUE needs a void function, and a failure leaves only this helper while the calling
    // test goes on.
    void Login(CMessagingConnnectionContext* context, const std::wstring& user)
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = user;
        identification.m_wsPassword = L"pw";
        ASSERT_TRUE(m_hub->HandleMonitorIdentification(*context, identification, false));
    }

    // Logging out takes the same route as logging in: an identification with a reserved name and
    // password, which the hub also answers with true. The connection stays usable afterwards, but
    // without a user.
    void Logout(CMessagingConnnectionContext* context)
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = L"logout";
        identification.m_wsPassword = L"quilvent";
        ASSERT_TRUE(m_hub->HandleMonitorIdentification(*context, identification, false));
    }

    // Declared before the hub, which receives it in its constructor, so it is built first and
    // destroyed last.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

} // namespace

// Runs one table of cases through the hub's level, sufficiency, feature and command checks, so
// that all four have to agree for each kind of connection.
TEST_F(DeviceAccessChecks, LevelsByKindOfConnectionAndTheUnlistedUsersRule)
{
    enum EKind
    {
        K_NONE,
        K_SERVER_OPENED,
        K_ACCEPTED,
        K_PUSH,
        K_LOGGED_OUT
    };
    // One row holds the setup (kind and rule) and the expected answers. The level is the exact
    // value, and the three flags are what has to follow from it.
    struct SCase
    {
        EKind m_eKind;
        bool m_bUnlistedAllowed;
        EDeviceAccessLevel m_edalLevel;
        bool m_bSufficientFor4;
        bool m_bViewLocation;
        bool m_bStartStreaming;
    };
    // With unlisted users allowed, a connection without a user gets the public level 4: enough for
    // viewing the location, too low to start streaming. With them refused it drops to Forbidden. A
    // null context or a server-opened connection is administrative even while the rule refuses
    // unlisted users.
    const SCase cases[] = {
        {K_NONE, false, EDAL_LEVEL_ADMINISTRATIVE, true, true, true},
        {K_SERVER_OPENED, false, EDAL_LEVEL_ADMINISTRATIVE, true, true, true},
        {K_ACCEPTED, true, EDAL_LEVEL_LOCATION_AWARE, true, true, false},
        // Without an identified user only the unlisted-users rule applies, on every path.
        {K_ACCEPTED, false, EDAL_LEVEL_FORBIDDEN, false, false, false},
        {K_PUSH, true, EDAL_LEVEL_LOCATION_AWARE, true, true, false},
        {K_PUSH, false, EDAL_LEVEL_FORBIDDEN, false, false, false},
        {K_LOGGED_OUT, true, EDAL_LEVEL_LOCATION_AWARE, true, true, false},
        {K_LOGGED_OUT, false, EDAL_LEVEL_FORBIDDEN, false, false, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_eKind) + (c.m_bUnlistedAllowed ? " unlisted allowed" : " unlisted refused"));
        // The rejection count below is exact, so entries from the previous case have to go first.
        m_logger.Clear();
        // The previous case may have left the rule at false. Every setup runs with it at true, and
        // the case's own value is applied only once the connection is ready.
        Tables()->AllowUnlistedUsers(true);
        auto harness = Accepted();
        contexttest::CCountedContext* push = nullptr;
        CMessagingConnnectionContext* context = harness->Context();
        switch (c.m_eKind)
        {
        case K_NONE:
            context = nullptr;
            break;
        case K_SERVER_OPENED:
            context->SetOutgoingConnectionFlags(true);
            break;
        case K_PUSH:
            push = new contexttest::CCountedContext();
            // Push contexts are reference counted. The test holds its own reference until the
            // Release() at the end of the case.
            push->AddRef();
            push->SetFCMContextParameters(m_hub.Get(), &m_logger, "application", "token");
            context = push;
            break;
        case K_LOGGED_OUT:
            Login(context, L"u6");
            Logout(context);
            break;
        default:
            break;
        }
        Tables()->AllowUnlistedUsers(c.m_bUnlistedAllowed);
        EXPECT_EQ(c.m_edalLevel, m_hub->GetDeviceAccessLevel(DEVICE, context));
        EXPECT_EQ(c.m_bSufficientFor4, m_hub->IsDeviceAccessSufficient(DEVICE, context, EDAL_LEVEL_LOCATION_AWARE));
        // Forbidden is the lowest requirement, so it is met even by a connection whose own level
        // is Forbidden.
        EXPECT_TRUE(m_hub->IsDeviceAccessSufficient(DEVICE, context, EDAL_LEVEL_FORBIDDEN));
        EXPECT_EQ(c.m_bViewLocation, m_hub->VerifyFeatureContextPermissions(DEVICE, EDF_VIEW_LOCATION, context));
        // The command check takes the context by reference, so the case without a connection stops
        // at the hub's checks above.
        if (context)
        {
            EXPECT_EQ(c.m_edalLevel, context->GetDeviceAccessLevel(DEVICE));
            SCaptureDeviceCommand start = Command(SCaptureDeviceCommand::CT_START_STREAMING);
            EXPECT_EQ(c.m_bStartStreaming, m_hub->ApplyCommandContextPermissions(start, *context));
            // A refusal is logged exactly once, and a permitted command leaves no rejection entry.
            EXPECT_EQ(c.m_bStartStreaming ? 0 : 1, m_logger.Count(std::wstring(REJECTION)));
        }
        // The loop body uses EXPECT rather than ASSERT, so a failed check still reaches this
        // cleanup and the reference is given back.
        if (push)
        {
            push->Disconnect();
            push->Release();
        }
    }
}

// Asks the channel directly instead of going through the hub. Logging in and out again leaves a
// channel that exists but has no users.
TEST_F(DeviceAccessChecks, MonitorChannelWithoutUsersFollowsTheUnlistedUsersRule)
{
    auto harness = Accepted();
    Login(harness->Context(), L"u6");
    Logout(harness->Context());
    CStickyScope scope;
    CMonitorChannel* channel = harness->Context()->GetMonitorChannel(scope);
    ASSERT_NE(nullptr, channel);
    Tables()->AllowUnlistedUsers(false);
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, channel->GetDeviceAccessLevel(DEVICE, Tables()));
    EXPECT_FALSE(channel->IsDeviceAccessLevelSufficient(DEVICE, Tables(), EDAL_LEVEL_AWARE));
    EXPECT_TRUE(channel->IsDeviceAccessLevelSufficient(DEVICE, Tables(), EDAL_LEVEL_FORBIDDEN));
    Tables()->AllowUnlistedUsers(true);
    EXPECT_EQ(EDAL_LEVEL_LOCATION_AWARE, channel->GetDeviceAccessLevel(DEVICE, Tables()));
    EXPECT_TRUE(channel->IsDeviceAccessLevelSufficient(DEVICE, Tables(), EDAL_LEVEL_LOCATION_AWARE));
    EXPECT_FALSE(channel->IsDeviceAccessLevelSufficient(DEVICE, Tables(), EDAL_LEVEL_PASSIVE));
    // Allowing unlisted users opens only the device's public entry. Default levels belong to named
    // users, so without one the result stays Forbidden.
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, channel->GetDefaultAccessLevel(Tables()));
}

// The highest level among the logged-in users wins, separately for the device and for the default.
// On the device Active (u6) beats Aware (u3); for the default 5 (u3) beats 4 (u6).
TEST_F(DeviceAccessChecks, LevelsCombineOverTheUsersOfOneConnection)
{
    Tables()->AllowUnlistedUsers(false);
    auto harness = Accepted();
    CMessagingConnnectionContext* context = harness->Context();
    Login(context, L"u6");
    Login(context, L"u3");
    EXPECT_EQ(EDAL_LEVEL_ACTIVE, m_hub->GetDeviceAccessLevel(DEVICE, context));
    EXPECT_TRUE(m_hub->IsDeviceAccessSufficient(DEVICE, context, EDAL_LEVEL_ACTIVE));
    EXPECT_FALSE(m_hub->IsDeviceAccessSufficient(DEVICE, context, EDAL_LEVEL_ADVANCED));
    // Default levels: u3 brings 5, u6 only 4.
    EXPECT_EQ(EDAL_LEVEL_PASSIVE, m_hub->GetDefaultAccessLevel(context));
    // Device 0 names no device, so the default level decides. Level 5 passes here, and level 4
    // fails at the end of the test.
    EXPECT_TRUE(m_hub->VerifyFeatureContextPermissions(0, EDF_VIEW_FILE_TRANSFERS, context));

    SCaptureDeviceCommand move = Command(SCaptureDeviceCommand::CT_MOVE_CAMERA);
    EXPECT_TRUE(m_hub->ApplyCommandContextPermissions(move, *context));
    // Has to come before the refused command below, which writes the entry that this line expects
    // to be absent.
    EXPECT_FALSE(m_logger.Has(std::wstring(REJECTION)));
    SCaptureDeviceCommand rename = Command(SCaptureDeviceCommand::CT_SET_DEVICE_NAME);
    EXPECT_FALSE(m_hub->ApplyCommandContextPermissions(rename, *context));
    int at = m_logger.Find(REJECTION);
    // A negative index means no entry was found; stopping here keeps it from being cast to size_t
    // below.
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    EXPECT_EQ(L"Set Device Name", m_logger.Parameter(static_cast<size_t>(at), L"Command"));

    // u6 alone: the default level 4 is too low for file transfers.
    auto other = Accepted();
    Login(other->Context(), L"u6");
    EXPECT_FALSE(m_hub->VerifyFeatureContextPermissions(0, EDF_VIEW_FILE_TRANSFERS, other->Context()));
}

TEST_F(DeviceAccessChecks, CommandsNeedTheirLevels)
{
    Tables()->AllowUnlistedUsers(false);
    auto harness = Accepted();
    Login(harness->Context(), L"u7");
    struct SCase
    {
        SCaptureDeviceCommand::ECommandType m_ectType;
        bool m_bAllowed;
    };
    // u7 holds Advanced on the device, which covers the bit rate and streaming but not renaming a
    // channel.
    const SCase cases[] = {
        {SCaptureDeviceCommand::CT_SET_BIT_RATE, true},
        {SCaptureDeviceCommand::CT_SET_CHANNEL_NAME, false},
        {SCaptureDeviceCommand::CT_SEND_MEDIA_HEADERS, false}, // no row: administrative
        {SCaptureDeviceCommand::CT_START_STREAMING, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.m_ectType));
        // Built anew for each case, because the check may rewrite the command it is given.
        SCaptureDeviceCommand command = Command(c.m_ectType);
        EXPECT_EQ(c.m_bAllowed, m_hub->ApplyCommandContextPermissions(command, *harness->Context()));
    }
    // A command for the server's own storage is checked where it runs, by the recording's
    // device; any other server-indexed command (recording included) needs administrative
    // rights, and a "Device" one the device's level.
    auto stranger = Accepted();
    SCaptureDeviceCommand stored = Command(SCaptureDeviceCommand::CT_DELETE_RECORDING);
    stored.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    EXPECT_TRUE(m_hub->ApplyCommandContextPermissions(stored, *stranger->Context()));
    // The same command with only the role changed: now the device's level counts, and it is
    // refused.
    stored.m_emrMachineRole = SCaptureDeviceCommand::MR_DEVICE;
    EXPECT_FALSE(m_hub->ApplyCommandContextPermissions(stored, *stranger->Context()));
    for (SCaptureDeviceCommand::ECommandType type :
         {SCaptureDeviceCommand::CT_START_RECORDING, SCaptureDeviceCommand::CT_START_STREAMING})
    {
        SCaptureDeviceCommand other = Command(type);
        other.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
        EXPECT_FALSE(m_hub->ApplyCommandContextPermissions(other, *stranger->Context())) << static_cast<int>(type);
    }
}

// The check can permit a command and still alter it. Below administrator, the name and enabled
// state are replaced by the ones the hub keeps for that channel, while the bit rate goes through.
TEST_F(DeviceAccessChecks, SetChannelAttributesKeepsNameAndStateBelowAdministrator)
{
    // Device 9 registers with video channel 0 "Gate", enabled.
    CContextHarness device(m_hub.Get(), &m_logger);
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_wsName = L"Gate";
    status.m_vVideoChannels[0].m_bEnabled = true;
    std::string config;
    std::string state;
    mu::CreateXMLMessageString(configuration, config);
    mu::CreateXMLMessageString(status, state);
    // Configuration and status go in as one piece of input, and both have to be handled before the
    // hub knows the channel's name.
    ASSERT_TRUE(device.Feed(config + state));
    CCaptureDeviceStatus kept;
    ASSERT_TRUE(m_hub->GetDeviceStatus(DEVICE, kept));
    std::wstring name;
    ASSERT_TRUE(kept.GetVideoChannelName(0, name));
    // Makes sure the hub really holds "Gate", since the checks below rely on the stored name being
    // put back into the command.
    ASSERT_EQ(L"Gate", name);

    Tables()->AllowUnlistedUsers(false);
    auto advanced = Accepted();
    Login(advanced->Context(), L"u7");
    SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CT_SET_CHANNEL_ATTRIBUTES);
    command.m_sctMediaType = SCT_VIDEO_STREAM;
    command.m_iIndex = 0;
    command.m_wsName = L"Renamed";
    command.m_bEnable = false;
    command.m_iBitrate = 512;
    ASSERT_TRUE(m_hub->ApplyCommandContextPermissions(command, *advanced->Context()));
    // Sent as "Renamed" and disabled, the command comes out as "Gate" and enabled, with the bit
    // rate still 512.
    EXPECT_EQ(L"Gate", command.m_wsName);
    EXPECT_TRUE(command.m_bEnable);
    EXPECT_EQ(512, command.m_iBitrate);

    // Another media type keeps the command as sent.
    SCaptureDeviceCommand other = command;
    other.m_sctMediaType = SCT_ECG_STREAM;
    other.m_wsName = L"Renamed";
    other.m_bEnable = false;
    ASSERT_TRUE(m_hub->ApplyCommandContextPermissions(other, *advanced->Context()));
    EXPECT_EQ(L"Renamed", other.m_wsName);
    EXPECT_FALSE(other.m_bEnable);

    // A sender with every right renames and switches.
    SCaptureDeviceCommand admin = command;
    admin.m_wsName = L"Renamed";
    admin.m_bEnable = false;
    auto administrator = Accepted();
    // Marking the connection as server-opened makes it administrative without a login, even with
    // unlisted users refused.
    administrator->Context()->SetOutgoingConnectionFlags(true);
    ASSERT_TRUE(m_hub->ApplyCommandContextPermissions(admin, *administrator->Context()));
    EXPECT_EQ(L"Renamed", admin.m_wsName);
    EXPECT_FALSE(admin.m_bEnable);
}
