#pragma once

// What the automatic device backups use of the hub besides sending commands: the sending and
// storage schedulers, the downloads tree, media download agents and the connected devices.
// The hub implements it; a backup reaches it through its in-process monitor's hub (no
// reference is handed out).

class CCaptureDeviceStatusExtension;
class CMediaDownloadAgent;
class CMediaRecorderConfiguration;
class IScheduler;
class IXMLLogger;
struct SConnectedDeviceEntry;

class IDeviceBackupServices
{
public:
    // Each falls back to the main scheduler when its thread does not exist.
    virtual IScheduler* GetSendingScheduler() = 0;
    virtual IScheduler* GetLocalStorageScheduler() = 0;
    // A new agent fetching into the downloads tree, owned by the caller; null before the
    // hub's collections exist.
    virtual CMediaDownloadAgent* CreateMediaDownloadAgent() = 0;
    // The roots of the recordings and downloads trees; null before the hub's resources exist.
    virtual CMediaRecorderConfiguration* GetLocalRecorderConfigPtr() = 0;
    virtual IXMLLogger* GetLogger() const = 0;
    // For the backup pages: the connected devices (with no array, their number) and the
    // last status extension of a connected device (false when it is not connected).
    virtual int GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries) = 0;
    virtual bool GetDeviceStatusExtension(int device, CCaptureDeviceStatusExtension& extension) = 0;

protected:
    ~IDeviceBackupServices() = default;
};
