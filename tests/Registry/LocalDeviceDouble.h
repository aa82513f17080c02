/*
 * Stands in for a capture device by handing out pointers to its own public records and noting the
 * calls made to it. A test writes the records directly or through SetTimeRules, and the getters
 * show each change at once because nothing is copied. Notifications are counted or kept in order
 * of arrival, for the test to compare afterwards. The counters and lists have no lock, so they are
 * to be read when no other thread is calling the handlers. Objects come from NewLocalDevice, which
 * gives them a reference count.
 */
#pragma once

// A local capture device of a test: its records are members the test fills, and it counts
// the events the hub fans out to it.

#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "Registry/CaptureDeviceHandler.h"
#include "Runtime/Sticky.h"

namespace localdevicetest
{

class CLocalDevice : public ICaptureDeviceHandler
{
public:
    // The number goes into three records, which have to agree on it; the extension and the fences
    // keep their defaults.
    CLocalDevice(int device, const wchar_t* name)
    {
        m_config.m_iDeviceID = device;
        m_rules.m_iDeviceID = device;
        m_status.m_iDeviceID = device;
        m_status.m_wsDeviceName = name;
    }

    // NTP or GPS synchronisation with a zone of that many minutes.
    void SetTimeRules(const wchar_t* zone, int minutes, bool ntp, bool gps, bool dst)
    {
        // Points into m_rules, so the next GetDeviceRules call already shows the new values.
        CCaptureDeviceRules::STimeSync& sync = *m_rules.GetTimeSync();
        sync.m_wsZoneName = zone;
        sync.m_iZoneMinutes = minutes;
        sync.m_bSyncFromNTP = ntp;
        sync.m_bSyncFromLocation = gps;
        sync.m_bDaylightSaving = dst;
    }

    const CCaptureDeviceConfiguration* GetDeviceConfig() override { return &m_config; }
    const CCaptureDeviceStatus* GetDeviceStatus() override { return &m_status; }
    const CCaptureDeviceRules* GetDeviceRules() override { return &m_rules; }
    const CCaptureDeviceStatusExtension* GetDeviceStatusExtension() override { return &m_extension; }
    const SGeoFences* GetDeviceGeoFences() override { return &m_fences; }
    // The command's content is dropped; only the number of calls is kept.
    void HandleCaptureDeviceCommand(INetworkCommandContext*, SCaptureDeviceCommand&) override { ++m_iCommands; }
    void HandleLocalRecorderStatusChange(bool recording) override { m_vRecording.push_back(recording); }
    void HandleLocalDeviceAttached(bool) override {}
    void HandleLocalDeviceIdle() override {}
    void HandlePacketSendFailure() override { ++m_iSendFailures; }
    void HandleStorageFunctionalState(EStorageFunctionalState state) override { m_vStorage.push_back(state); }

    CCaptureDeviceConfiguration m_config;
    CCaptureDeviceRules m_rules;
    CCaptureDeviceStatus m_status;
    CCaptureDeviceStatusExtension m_extension;
    SGeoFences m_fences;
    int m_iCommands = 0;
    int m_iSendFailures = 0;
    std::vector<bool> m_vRecording;
    std::vector<EStorageFunctionalState> m_vStorage;
};

// Counted: the creator holds the first reference.
inline CLocalDevice* NewLocalDevice(int device, const wchar_t* name)
{
    CLocalDevice* made = new AutoDeleteThreadObjectImpl<CLocalDevice>(device, name);
    // The caller gives this reference back when done, instead of deleting the object.
    made->AddRef();
    return made;
}

} // namespace localdevicetest
