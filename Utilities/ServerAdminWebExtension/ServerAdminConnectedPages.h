#pragma once

// The administration site's pages of who is connected and what is being transferred: the
// connected devices, the logged-in users, the running file uploads and downloads. The
// transfer pages copy the hub's rows once (a count, then one array of that many rows filled
// under the registry's lock); the devices and users pages, which may list thousands, show 20
// rows a page chosen by "from" and copy only those rows. Each builds its HTML from the copy
// and reloads itself after rows / 2 + 3 seconds (rows: those shown). Texts from peers
// (names, addresses, paths) are escaped for where they land.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

class IAdministrationStatus;
struct SConnectedDeviceEntry;
struct SConnectedUserEntry;

// The self-refresh delay of a status list of the rows, in seconds.
int GetStatusListRefreshSeconds(int rows);

// The pages from the status queries (null: as with no rows); false when the connection
// refused the write. The devices and users pages take the page's "from" parameter.
bool WriteConnectedDevicesPage(IAdministrationStatus* status, IWebServerExtContext* context,
                               const CURLParamsMap& parameters);
bool WriteConnectedUsersPage(IAdministrationStatus* status, IWebServerExtContext* context,
                             const CURLParamsMap& parameters);
bool WriteFileUploadsPage(IAdministrationStatus* status, IWebServerExtContext* context);
bool WriteFileDownloadsPage(IAdministrationStatus* status, IWebServerExtContext* context);

// The opening of the connected devices (users) table with its column names, and the cells of
// one row; the search page shows the same rows.
std::string ConnectedDevicesTableHead();
void AppendConnectedDeviceCells(IAdministrationStatus* status, const SConnectedDeviceEntry& row, std::string& html);
std::string ConnectedUsersTableHead();
void AppendConnectedUserCells(const SConnectedUserEntry& row, std::string& html);

// The routes of the pages ("connected_devices" and "connected_users" with "from",
// "file_uploads", "file_downloads").
bool ConnectedDevices(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      bool withBody);
bool ConnectedUsers(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                    bool withBody);
bool FileUploads(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                 IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                 bool withBody);
bool FileDownloads(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                   IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                   bool withBody);
