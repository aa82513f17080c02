#pragma once

#include <string>

class CDeviceIDsSet;
struct SConnectedDeviceEntry;
struct SConnectedUserEntry;
struct SConnectionEntry;
struct SFileDownloadEntry;
struct SFileUploadEntry;
struct SUserDeviceCallEntry;

// What the administration site's status pages read of the hub: copies of the rows of its
// registries, made under each registry's own lock. A list query with a null array answers
// how many rows there are; with an array it fills at most maxEntries rows (none when
// maxEntries is not positive) and answers how many it filled.
class IAdministrationStatus
{
public:
    // The connected devices, then the local ones.
    virtual int GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries) = 0;
    // The connected devices among the identifiers.
    virtual int GetConnectedDevices(const CDeviceIDsSet& ids, SConnectedDeviceEntry* entries, int maxEntries) = 0;
    // The logged-in monitors.
    virtual int GetConnectedUsers(SConnectedUserEntry* entries, int maxEntries) = 0;
    // The logged-in monitors with a connection whose user name matches the text.
    virtual int SearchConnectedUsers(const std::wstring& text, SConnectedUserEntry* entries, int maxEntries) = 0;
    virtual int GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries) = 0;
    virtual int GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries) = 0;
    virtual int GetConnections(SConnectionEntry* entries, int maxEntries) = 0;
    virtual int GetUserDeviceCalls(SUserDeviceCallEntry* entries, int maxEntries) = 0;
    // One page of the rows: those from position first on (none when first is past the end or
    // negative), at most maxEntries; only that page is copied under the registry's lock.
    virtual int GetConnections(int first, SConnectionEntry* entries, int maxEntries) = 0;
    virtual int GetUserDeviceCalls(int first, SUserDeviceCallEntry* entries, int maxEntries) = 0;
    // Frames started in the last one-second period over all the device's live streams.
    virtual int GetDeviceLastFrameStartCountSummary(int device) = 0;
    // The name in the status record of a connected device; false when it is not connected.
    virtual bool GetDeviceName(int device, std::wstring& name) = 0;
    // One page of a list: the rows numbered first (from 0) on, at most maxEntries, copied
    // under the registry's lock without copying the others; total gets the number of rows
    // at that moment. The connected devices (the local ones among them) in ascending
    // identifier; the logged-in monitors in the order of GetConnectedUsers. Returns the rows
    // filled (none without an array or room, or from past the end).
    virtual int GetAllConnectedDevicesPage(int first, SConnectedDeviceEntry* entries, int maxEntries, int& total) = 0;
    virtual int GetConnectedUsersPage(int first, SConnectedUserEntry* entries, int maxEntries, int& total) = 0;

protected:
    ~IAdministrationStatus() = default;
};
