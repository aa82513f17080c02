#pragma once

// Doubles for the tracker tests: the administration site's guest devices (stored records by
// IMEI), an in-process monitor that notes the fixes it hears, and the tracker's text packet.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "DeviceModel/HasCaptureDeviceInformation.h"
#include "DeviceModel/HasGuestDeviceInformation.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/Sticky.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"

namespace trackertest
{

// One tracker's stored records, as the administration site hands them out.
class CStoredRecords : public IHasCaptureDeviceInformation
{
public:
    const CCaptureDeviceConfiguration* GetDeviceConfig() override { return &m_cdcConfiguration; }
    const CCaptureDeviceStatus* GetDeviceStatus() override { return &m_cdsStatus; }
    const CCaptureDeviceRules* GetDeviceRules() override { return &m_cdrRules; }
    const CCaptureDeviceStatusExtension* GetDeviceStatusExtension() override { return &m_cdseStatusExtension; }
    const SGeoFences* GetDeviceGeoFences() override { return &m_gfFences; }

    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
    CCaptureDeviceRules m_cdrRules;
    CCaptureDeviceStatusExtension m_cdseStatusExtension;
    SGeoFences m_gfFences;

protected:
    virtual ~CStoredRecords() = default;
};

// Guest devices by IMEI; each look-up hands out a new records object.
class CGuestDevices : public IHasGuestDeviceInformation
{
public:
    void Add(const std::string& imei, int device, const std::wstring& name, const SGeoFences& fences = SGeoFences())
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_mapDevices[imei] = SEntry{device, name, fences};
    }
    IHasCaptureDeviceInformation* GetGuestDeviceInformation(const std::string& imei, CStickyScope& scope) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_mapDevices.find(imei);
        if (found == m_mapDevices.end())
            return nullptr;
        CStoredRecords* records = new AutoDeleteThreadObjectImpl<CStoredRecords>();
        scope.Assign(records);
        records->m_cdcConfiguration.m_iDeviceID = found->second.m_iDevice;
        records->m_cdcConfiguration.m_wsHardwareID.assign(imei.begin(), imei.end());
        // A stored password never reaches the channel.
        records->m_cdcConfiguration.m_wsPassword = L"stored";
        records->m_cdsStatus.m_iDeviceID = found->second.m_iDevice;
        records->m_cdsStatus.m_wsDeviceName = found->second.m_wsName;
        records->m_cdrRules.m_iDeviceID = found->second.m_iDevice;
        records->m_cdseStatusExtension.m_iDeviceID = found->second.m_iDevice;
        records->m_gfFences = found->second.m_gfFences;
        return records;
    }

private:
    struct SEntry
    {
        int m_iDevice;
        std::wstring m_wsName;
        SGeoFences m_gfFences;
    };
    std::mutex m_mutex;
    std::map<std::string, SEntry> m_mapDevices;
};

// Notes the fixes and counts the events the in-process monitors hear.
class CNotingLocations : public CMonitorBehaviorBase
{
public:
    void HandleLocationPacket(const SLocationPacket& location) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vFixes.push_back(location);
    }
    void HandleDeviceEvent(const SCaptureDeviceEvent&) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_iEvents;
    }
    std::vector<SLocationPacket> Fixes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vFixes;
    }
    int Events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iEvents;
    }

private:
    std::mutex m_mutex;
    std::vector<SLocationPacket> m_vFixes;
    int m_iEvents = 0;
};

// A tracker's text packet with the given time hhmmss, coordinates and fix flag.
inline std::string TrackerPacket(const std::string& imei, const std::string& time, const std::string& latitude,
                                 const std::string& north, const std::string& longitude, const std::string& east,
                                 const std::string& fix = "F")
{
    return "imei:" + imei + ",tracker,1512250205,," + fix + "," + time + ",A," + latitude + "," + north + "," +
           longitude + "," + east + ",0.00,0;";
}

} // namespace trackertest
