/*
 * Remembers the latest location packet of each device, with a count of the fixes received, and
 * reports them singly or as XML. SetDeviceLocation overwrites the device's packet and raises the
 * count; FindDeviceLocation and ToXML both read through GetLastLocation, which uses the count to
 * mark a first fix. ToXML also filters devices by access rights and takes their names from the
 * hub. One mutex guards the map throughout.
 */
#include "Registry/DeviceLocationMap.h"

#include <cstdio>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/IConnectedDeviceStatus.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Global times below this are a time of day, not seconds since 1970.
const unsigned int SECONDS_PER_DAY = 86400;

template <class... TArgs>
std::string Format(const char* format, TArgs... args)
{
    char text[64];
    int length = std::snprintf(text, sizeof(text), format, args...);
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}
} // namespace

CDeviceLocationMap::CDeviceLocationMap() {}

CDeviceLocationMap::~CDeviceLocationMap()
{
    RemoveAllEntries();
}

void CDeviceLocationMap::SetDeviceLocation(const SLocationPacket& location, bool& isNew)
{
    int device = static_cast<int>(location.m_uiDeviceID);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    std::map<int, SDifferentialLocationInfo>::iterator found = m_mEntries.find(device);
    // Decided before the map is indexed, because operator[] inserts the missing entry and the
    // device would then look known.
    isNew = found == m_mEntries.end();
    SDifferentialLocationInfo& entry = isNew ? m_mEntries[device] : found->second;
    ++entry.m_iFixes;
    // The whole packet is replaced, so a height from an earlier fix does not survive a later fix
    // without one. Any arrival time goes into this stored copy; the caller's packet stays
    // unchanged.
    entry.m_lpLocation = location;
    // Without the device's own timestamp the fix is stamped with its arrival.
    if (!(location.m_uiFlags & SLocationPacket::LF_DEVICE_TIMESTAMP))
        entry.m_lpLocation.m_ullTimestamp = mu::GetTimestamp();
}

// Takes no lock itself: the caller holds the map's lock while the entry is read.
bool CDeviceLocationMap::GetLastLocation(const SDifferentialLocationInfo& entry, SLocationPacket& location)
{
    if (entry.m_iFixes <= 0)
        return false;
    location = entry.m_lpLocation;
    // The flag is set on the returned copy only. After one fix every read carries it; once a
    // second fix makes the count 2, this line no longer adds it.
    if (entry.m_iFixes == 1)
        location.m_uiFlags |= SLocationPacket::LF_FIRST_FIX;
    return true;
}

bool CDeviceLocationMap::FindDeviceLocation(int device, SLocationPacket& location)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    std::map<int, SDifferentialLocationInfo>::const_iterator found = m_mEntries.find(device);
    return found != m_mEntries.end() && GetLastLocation(found->second, location);
}

void CDeviceLocationMap::ToXML(IConnectedDeviceStatus* hub, CMessagingConnnectionContext* context,
                               CAccessPermissionTables* tables, CEasyXMLNode& parent)
{
    CFunctionSwitch fs("DLM::TXML");
    const wchar_t* ns = g_wszProductNamespaceURI;
    CEasyXMLNode summary = parent.AppendChild(L"vuz:LocationsSummary", ns);
    CEasyXMLNode locations = summary.AppendChild(L"vuz:DeviceLocations", ns);
    // The lock stays held while the context, the tables and the hub are asked, so none of them may
    // wait for a thread that needs this map. The two outer elements already exist by now and
    // appear even when no device is listed.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mEntries)
    {
        int device = entry.first;
        SLocationPacket location;
        if (!GetLastLocation(entry.second, location))
            continue;
        // Positions are what "Location Aware" opens, as on the monitors' connections.
        bool allowed = context ? context->IsDeviceAccessSufficient(device, EDAL_LEVEL_LOCATION_AWARE)
                               : tables && tables->IsPublicDeviceAccessSufficient(device, EDAL_LEVEL_LOCATION_AWARE);
        // A given context decides alone, even if tables were passed too. Without a context the
        // public access level applies, and with neither the device is left out.
        if (!allowed)
            continue;
        CCaptureDeviceStatus status;
        // A device whose status the hub cannot give is omitted, although its location is still
        // stored. The test comes before the element is appended, so no empty element is left
        // behind.
        if (!hub || !hub->GetDeviceStatus(device, status))
            continue;

        CEasyXMLNode element = locations.AppendChild(L"vuz:DeviceLocation", ns);
        element.SetAttributeValue(L"vuz:DeviceID", ns, device);
        if (!status.m_wsDeviceName.empty())
            element.SetAttributeValue(L"vuz:Name", ns, status.m_wsDeviceName);
        if (!status.m_wsModemIMEI.empty())
            element.SetAttributeValue(L"vuz:IMEI", ns, status.m_wsModemIMEI);
        // Each validity flag is tested on its own: a packet with only a valid height yields an
        // element with Height but no Latitude or Longitude.
        if (location.m_uiFlags & SLocationPacket::LF_POSITION_VALID)
        {
            element.SetAttributeValue(L"vuz:Latitude", ns, Format("%.6f", location.m_dLatitude));
            element.SetAttributeValue(L"vuz:Longitude", ns, Format("%.6f", location.m_dLongitude));
        }
        if (location.m_uiFlags & SLocationPacket::LF_HEIGHT_VALID)
            element.SetAttributeValue(L"vuz:Height", ns, Format("%g", location.m_dHeight));
        // A value of 45296 is 12:34:56 as a time of day, so it has no date and both attributes are
        // left out. 86400 is the first value that is converted.
        if ((location.m_uiFlags & SLocationPacket::LF_GLOBAL_TIME_VALID) && location.m_uiGlobalTime >= SECONDS_PER_DAY)
        {
            mu::STimeComponents time;
            // Widening from unsigned keeps values from 2147483648 upward positive, so times after
            // January 2038 still convert.
            time.FromStandardTimeValue(static_cast<long long>(location.m_uiGlobalTime));
            element.SetAttributeValue(L"vuz:GlobalDate", ns,
                                      Format("%04d/%02d/%02d", time.m_iYear, time.m_iMonth, time.m_iDay));
            element.SetAttributeValue(L"vuz:GlobalTime", ns,
                                      Format("%02d:%02d:%02d", time.m_iHour, time.m_iMinute, time.m_iSecond));
        }
    }
}

void CDeviceLocationMap::RemoveAllEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The fix counts go too, so a device's next packet is reported as new and as a first fix
    // again.
    m_mEntries.clear();
}
