/*
 * Maps the paths of the user web area to the code or the bytes that answer them, in three constant
 * tables with one lookup function each. CUserAreaWebExtension::Get asks the handler table before
 * the static one, so a path standing in both would be answered by its handler; Post uses the POST
 * table alone. A lookup hands out a pointer into its table, which stays valid for the whole run
 * and must not be freed. The caller, not the lookup, acts on the login and cache flags of the row.
 */
#include "UserAreaWebExtension/UserAreaRoutes.h"

#include "Hub/HubBuiltInFiles.h"
#include "ServerAdminWebExtension/SiteRequest.h"
#include "UserAreaWebExtension/RecordingsExportPages.h"
#include "UserAreaWebExtension/UserAreaEmbeddedFiles.h"
#include "UserAreaWebExtension/UserAreaFileIcons.h"
#include "UserAreaWebExtension/UserAreaLoginPages.h"
#include "UserAreaWebExtension/UserAreaPages.h"
#include "UserAreaWebExtension/UserDeviceImagePages.h"
#include "UserAreaWebExtension/UserFilesPages.h"

namespace
{

// {path, page, needs login}.
const SUserAreaGetRequestHandlerEntry s_vGetRequestHandlersTable[] = {
    {"", GetRootRequestHandler, 0},
    {"/", GetRootRequestHandler, 0},
    {"/main_menu", MainMenuHandler, 1},
    {"/login_page", LoginPage, 1},
    {"/logout", LogoutPage, 0},
    {"/change_password_page", ChangePasswordInput, 1},
    {"/DeviceImage", GetDeviceImage, 0},
    {"/device_images", DeviceImages, 1},
    {"/delete_image", DeleteImage, 1},
    {"/new_image", NewImage, 1},
    {"/image_params_table", ImageParametersTable, 0},
    {"/draw_image", DrawImage, 0},
    {"/set_device_image", SetDeviceImage, 1},
    {"/login_redirect", LoginRedirect, 0},
    {"/export_recordings", ExportRecordings, 1},
    {"/get_active_dev_options_in_period", GetActiveDeviceOptionsInPeriod, 0},
    {"/get_log_messages", GetTextLogMessages, 0},
    {"/images/folder.gif", FolderImage, 0},
    {"/images/back.gif", BackImage, 0},
    {"/images/compressed_file.gif", CompressedFileImage, 0},
    {"/images/tar.gif", TarFileImage, 0},
    {"/delete_file", DeleteFile, 1},
    {"/sleep_management", SleepManagementDevices, 1},
    {"/edit_device_sleep", EditDeviceSleep, 1},
    {"/cancel_device_sleep", CancelDeviceSleep, 1},
};

// There is no login column because Post authenticates the request before it calls a handler.
// CancelDeviceSleep names two overloads: the type of m_pfnHandler picks the one with a body and a
// length here, and the one with withBody in the GET table. The empty path and "/" need a row each,
// since the comparison is exact.
const SUserAreaPostRequestHandlerEntry s_vPostRequestHandlersTable[] = {
    {"", PostRootRequestHandler},
    {"/", PostRootRequestHandler},
    {"/login", PostLoginHandler},
    {"/password_change", PostPasswordChange},
    {"/do_export_recordings", DoExportRecordings},
    {"/set_external_device_image_file", SetExternalDeviceImageFile},
    {"/set_device_sleep_action", SetDeviceSleepAction},
    {"/cancel_device_sleep", CancelDeviceSleep},
    // The files browser's deletion, confirmed by the GET page of the same path.
    {"/delete_file", PostDeleteFile},
};

// {path, bytes, size, needs login, cacheable}
const SUserAreaStaticResponseEntry s_vGetRequestStaticResponsesTables[] = {
    {"/interactive.css", g_sUserAreaInteractiveCss.m_pData, g_sUserAreaInteractiveCss.m_iSize, 0, 0},
    {"/interactive.html", g_sUserAreaInteractiveHtml.m_pData, g_sUserAreaInteractiveHtml.m_iSize, 1, 0},
    {"/jquery.js", g_sUserAreaJQuery.m_pData, g_sUserAreaJQuery.m_iSize, 0, 1},
    {"/jstree.js", g_sUserAreaJsTree.m_pData, g_sUserAreaJsTree.m_iSize, 0, 1},
    {"/jquery.cookie.js", g_sUserAreaJQueryCookie.m_pData, g_sUserAreaJQueryCookie.m_iSize, 0, 1},
    {"/treestyles.css", g_sUserAreaTreeStyles.m_pData, g_sUserAreaTreeStyles.m_iSize, 0, 1},
    {"/tree_32px.png", g_sUserAreaTree32px.m_pData, g_sUserAreaTree32px.m_iSize, 0, 1},
    {"/tree_40px.png", g_sUserAreaTree40px.m_pData, g_sUserAreaTree40px.m_iSize, 0, 1},
    {"/throbber.gif", g_sUserAreaThrobber.m_pData, g_sUserAreaThrobber.m_iSize, 0, 1},
    // The stream pages' player (embedded with the hub's files), for anyone: a public device's
    // page needs no user. Larger than one connection's send queue, it goes in pieces from here.
    {"/mpegts.js", hubfiles::MPEGTS_JS, hubfiles::MPEGTS_JS_SIZE, 0, 1},
};

} // namespace

const SUserAreaGetRequestHandlerEntry* FindUserAreaGetRequestHandler(const std::string& path)
{
    // A row whose login flag is 0 reaches its handler with no user on the session, even if the
    // browser is logged in; such a handler has to call IdentifyUser itself when it wants the name.
    return mu::FindRouteEntry(s_vGetRequestHandlersTable, path);
}

const SUserAreaPostRequestHandlerEntry* FindUserAreaPostRequestHandler(const std::string& path)
{
    // Null makes Post return false before any login is asked for.
    return mu::FindRouteEntry(s_vPostRequestHandlersTable, path);
}

const SUserAreaStaticResponseEntry* FindUserAreaStaticResponse(const std::string& path)
{
    // A row can be found and still have no bytes; SendStaticResponse turns that into a 404.
    return mu::FindRouteEntry(s_vGetRequestStaticResponsesTables, path);
}
