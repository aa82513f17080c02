#pragma once

// The registered trackers of other makers, by hardware ID (the IMEI of their text packets),
// kept in the settings file under "vuz:GuestDevices". The hub's tracker handling asks it for
// the device records of a tracker. Every operation takes the map's own mutex.

#include <map>
#include <memory>
#include <string>

#include "Data/EasyXML.h"
#include "DeviceModel/HasGuestDeviceInformation.h"
#include "Runtime/MutualExclusion.h"

// One registration.
struct SGuestDeviceInformation
{
    int m_iDeviceID;
    bool m_bLocation;   // the tracker reports positions
    std::wstring m_wstrName;

    SGuestDeviceInformation() { Reset(); }
    void Reset();
    // "vuz:DeviceID", "vuz:Name", "vuz:Location" attributes of the node; each optional when read.
    void SyncXML(CEasyXMLNode& node, bool bSave);
};

class CGuestDevicesMap : public IHasGuestDeviceInformation
{
public:
    CGuestDevicesMap() = default;
    CGuestDevicesMap(const CGuestDevicesMap&) = delete;
    CGuestDevicesMap& operator=(const CGuestDevicesMap&) = delete;

    // A new records object for a registered hardware ID, held by the scope; null otherwise.
    IHasCaptureDeviceInformation* GetGuestDeviceInformation(const std::string& hardwareID, CStickyScope& scope) override;

    bool FindDevice(const std::string& hardwareID, SGuestDeviceInformation& registration);
    // Replaces the registration or adds a new one.
    void SetDevice(const std::string& hardwareID, const SGuestDeviceInformation& registration);
    // Sets the registration unless another hardware ID is registered with its device ID (then
    // false, nothing changed; that hardware ID in other).
    bool SetDeviceWithOwnID(const std::string& hardwareID, const SGuestDeviceInformation& registration,
                            std::string& other);
    // False when the hardware ID is not registered.
    bool RemoveDevice(const std::string& hardwareID);
    int GetNumDevices();
    void Clear();

    // Replaces the node's "vuz:GuestDevice" children by one per registration, in hardware-ID order.
    void ToXML(CEasyXMLNode& node);
    // Replaces the registrations by the node's "vuz:GuestDevice" children that have a
    // "vuz:HardwareID"; a repeated hardware ID keeps the first.
    void FromXML(CEasyXMLNode& node);

    // The registrations numbered first to last - 1 (from 0, in hardware-ID order) as a table
    // with "Change" and "Remove" buttons leading to the pages with "?guid=" and the hardware
    // ID; a text saying there are none when no row falls into the range.
    void AddHTMLTable(std::string& html, const char* changePage, const char* removePage, int first, int last);

private:
    CMutualExclusion m_meExclusion;
    std::map<std::string, std::unique_ptr<SGuestDeviceInformation>> m_mapDevices;
};
