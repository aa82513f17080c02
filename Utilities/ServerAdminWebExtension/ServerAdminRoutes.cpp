/*
 * Maps the path of a request to the function that writes its page, with one table for GET and one
 * for POST. Each row also says whether the page needs a login and whether the request changes
 * something. The two lookups only hand out a row: calling the page and acting on both flags is
 * left to the caller. A path may stand in both tables with different flags, as
 * /cancel_device_sleep does: its GET asks for confirmation and is marked as changing nothing,
 * while its POST does the removal.
 */
#include "ServerAdminWebExtension/ServerAdminRoutes.h"

#include <cstring>

#include "ServerAdminWebExtension/ServerAdminAccessPages.h"
#include "ServerAdminWebExtension/ServerAdminBackupPages.h"
#include "ServerAdminWebExtension/ServerAdminConnectedPages.h"
#include "ServerAdminWebExtension/ServerAdminGuestDevicePages.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminRecordingPages.h"
#include "ServerAdminWebExtension/ServerAdminSettingsPages.h"
#include "ServerAdminWebExtension/ServerAdminSleepPages.h"
#include "ServerAdminWebExtension/ServerAdminSoftwareUpdatePages.h"
#include "ServerAdminWebExtension/ServerAdminStatusPages.h"
#include "ServerAdminWebExtension/SiteRequest.h"

namespace
{

// {path, page, needs login, changes something}. Rows without a page answer 404 until their
// page is built.
const SGetRequestHandlerEntry s_vGetRequestHandlersTable[] = {
    {"", GetRootRequestHandler, false, false},
    {"/", GetRootRequestHandler, false, false},
    {"/main_menu", MainMenuHandler, true, false},
    {"/login_page", LoginPage, false, false},
    {"/logout", Logout, false, true},
    {"/change_password_page", ChangePasswordInput, true, false},
    {"/server_authentication", ServerAuthentication, true, false},
    {"/default_user_device_access_form", DefaultUserDeviceAccessForm, true, false},
    {"/users", Users, true, false},
    {"/edit_user", EditUser, true, false},
    {"/delete_user", DeleteUser, true, true},
    {"/devices", Devices, true, false},
    {"/edit_device", EditDevice, true, false},
    {"/delete_device", DeleteDevice, true, true},
    {"/default_device_access", DefaultDeviceAccess, true, false},
    {"/edit_def_device_access", EditDefaultDeviceAccess, true, false},
    {"/delete_def_device_access", DeleteDefaultDeviceAccess, true, true},
    {"/default_user_access", DefaultUserAccess, true, false},
    {"/edit_def_user_access", EditDefaultUserAccess, true, false},
    {"/delete_def_user_access", DeleteDefaultUserAccess, true, true},
    {"/user_device_access", UserDeviceAccess, true, false},
    {"/edit_user_device_access", EditUserDeviceAccess, true, false},
    {"/del_user_device_access", DeleteUserDeviceAccessEntry, true, true},
    {"/software_updates_list", SoftwareUpdatesList, true, false},
    {"/upload_software_file", UploadSoftwareFile, true, false},
    {"/del_software_update_file", DeleteSoftwareUpdateFile, true, true},
    {"/enable_software_updates", EnableSoftwareUpdates, true, true},
    {"/clients", Clients, true, false},
    {"/files_and_folders", FilesAndFolders, true, false},
    {"/resource_limits", ResourceLimits, true, false},
    {"/set_packets_pool_size", SetPacketsPoolSize, true, true},
    {"/set_connection_pool_size", SetConnectionPoolSize, true, true},
    {"/set_num_input_threads", SetNumInputThreads, true, true},
    {"/connected_devices", ConnectedDevices, true, false},
    {"/connected_users", ConnectedUsers, true, false},
    {"/connections", Connections, true, false},
    {"/calls", Calls, true, false},
    {"/latest_log_messages", LatestLogMessages, true, false},
    {"/configure_logging", ConfigureLogging, true, false},
    {"/latest_events", LatestEvents, true, false},
    {"/file_uploads", FileUploads, true, false},
    {"/file_downloads", FileDownloads, true, false},
    {"/server_parameters.xml", ServerParameters, true, false},
    {"/server_parameters.xml.gz", ServerParametersCompressed, true, false},
    {"/backup_settings", BackupSettings, true, false},
    {"/traffic_summary", TrafficSummary, true, false},
    {"/config_recordings", ConfigureRecordings, true, false},
    {"/recordings_list", RecordingsList, true, false},
    {"/stop_recording", StopRecording, true, true},
    {"/restart_server", RestartServer, true, true},
    {"/disconnect_remote_clients", DisconnectRemoteClients, true, true},
    {"/disconnect_recover_packets", DisconnectAndRecoverPackets, true, true},
    {"/ip", InternetProtocol, true, false},
    {"/config_software_updates", ConfigureSoftwareUpdates, true, false},
    {"/sleep_management", SleepManagementDevices, true, false},
    {"/edit_device_sleep", EditDeviceSleep, true, false},
    // Asks to confirm; the removal is the POST.
    {"/cancel_device_sleep", CancelDeviceSleep, true, false},
    {"/config_user_area", ConfigureUserArea, true, false},
    {"/report_connections_state", ReportConnectionsState, true, false},
    {"/report_recording_state", ReportRecordingState, true, false},
    {"/report_main_scheduler", ReportMainSchedulerJobs, true, false},
    {"/report_storage_scheduler", ReportStorageSchedulerJobs, true, false},
    {"/report_sending_scheduler", ReportSendingSchedulerJobs, true, false},
    {"/device_backup_settings", DeviceBackupSettings, true, false},
    {"/edit_device_backup", EditDeviceBackup, true, false},
    {"/cancel_device_backup", CancelDeviceBackup, true, true},
    {"/search", Search, true, false},
    {"/non-VUZ-devices", NonVUZDevicesList, true, false},
    {"/edit_non_vuz_device", EditNonVUZDeviceEntry, true, false},
    // Asks to confirm; the removal is the POST.
    {"/delete_non_vuz_device", DeleteNonVUZDeviceEntry, true, false},
};

// Every POST changes something.
const SPostRequestHandlerEntry s_vPostRequestHandlersTable[] = {
    {"", PostRootRequestHandler, false, true},
    {"/", PostRootRequestHandler, false, true},
    {"/login", PostLoginHandler, false, true},
    {"/password_change", PostPasswordChange, true, true},
    {"/set_default_user_device_access", SetDefaultUserDeviceAccess, true, true},
    {"/set_user", SetUser, true, true},
    {"/set_device", SetDevice, true, true},
    {"/set_default_device_access_level", SetDefaultDeviceAccessLevel, true, true},
    {"/set_default_user_access_level", SetDefaultUserAccessLevel, true, true},
    {"/set_user_device_access_level", SetUserDeviceAccessLevel, true, true},
    {"/software_file_content", SetSoftwareUpdateFileContent, true, true},
    {"/set_client_options", SetClientOptions, true, true},
    {"/set_logging_params", SetLoggingParams, true, true},
    {"/upload_settings_file", SettingsFileContent, true, true},
    {"/set_recording_params", SetRecordingParameters, true, true},
    {"/set_swupdate_params", SetSoftwareUpdateParams, true, true},
    {"/set_device_sleep_action", SetDeviceSleepAction, true, true},
    {"/set_server_authentication", SetServerAuthentication, true, true},
    {"/configure_user_area", ConfigureUserArea, true, true},
    {"/set_device_backup_attributes", SetDeviceBackupAttributes, true, true},
    {"/set_non_vuz_device", SetNonVUZDevice, true, true},
    {"/delete_non_vuz_device", DeleteNonVUZDeviceEntry, true, true},
    {"/cancel_device_sleep", CancelDeviceSleep, true, true},
    // The access tables' Delete buttons post their forms.
    {"/delete_user", DeleteUser, true, true},
    {"/delete_device", DeleteDevice, true, true},
    {"/delete_def_device_access", DeleteDefaultDeviceAccess, true, true},
    {"/delete_def_user_access", DeleteDefaultUserAccess, true, true},
    {"/del_user_device_access", DeleteUserDeviceAccessEntry, true, true},
};

} // namespace

// Finds the row of a GET request; it neither runs the page nor looks at a session. For
// /stop_recording the row holds StopRecording with both flags true, so a login is needed and the
// request counts as a change; /config_recordings needs a login but only shows a form. A new GET
// page that alters state must set the last flag, since the row is where the caller learns of it.
// The root, /login_page and /logout are marked as needing no login, and the login form has to stay
// so, because it is used before anyone has logged in.
const SGetRequestHandlerEntry* FindGetRequestHandler(const std::string& path)
{
    // Neither a count nor an end row goes with the table, so its length has to come from the array
    // type; passing a plain pointer instead would lose it. Keep each path once per table, because
    // nothing here decides between two equal rows. Apart from the empty path the keys begin with a
    // slash, while the links written in pages, such as recordings_list, do not.
    return mu::FindRouteEntry(s_vGetRequestHandlersTable, path);
}

// POST has its own lookup because its handlers take a body and a length where the GET handlers
// take a bool. Names that stand in both tables, such as DeleteUser or ConfigureUserArea, are
// therefore overloads, and the type of the row's handler field picks the right one; a handler
// added to both tables needs both versions. Only the root and /login are open without a login
// here.
const SPostRequestHandlerEntry* FindPostRequestHandler(const std::string& path)
{
    // Searches the POST rows alone: /recordings_list is listed for GET only and has no row here,
    // and /set_recording_params exists only here. The rows are constants with static storage, so a
    // returned pointer stays valid while the program runs and must not be freed.
    return mu::FindRouteEntry(s_vPostRequestHandlersTable, path);
}
