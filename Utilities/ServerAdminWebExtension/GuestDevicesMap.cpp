/*
 * Keeps guest device registrations by hardware ID, with XML load and save, and an HTML table of
 * them. The map owns its registrations, and no method returns a pointer to one: FindDevice copies
 * the values out, while GetGuestDeviceInformation fills a new counted object from them. One mutex
 * covers each operation from start to end, so a check and the change that depends on it cannot be
 * split by another thread.
 */
#include "ServerAdminWebExtension/GuestDevicesMap.h"

#include "Data/HTMLEscapes.h"
#include "Data/XMLBinding.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/AutoCaptureDeviceInformation.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t DEVICE_NAME[] = L"vuz:GuestDevice";
const wchar_t HARDWARE_ID_NAME[] = L"vuz:HardwareID";
typedef AutoDeleteThreadObjectImpl<CAutoCaptureDeviceInformation> CNewAutoCaptureDeviceInformation;

// A button that goes to the page with the hardware ID as its "guid" parameter.
std::string LinkButton(const char* page, const std::string& hardwareID, const char* caption)
{
    // The hardware ID is encoded for the URL first, then the whole URL for the script string, then
    // for the HTML attribute. The browser undoes these from the outside in, so the order must not
    // change.
    std::string url = std::string(page) + "?guid=" + mu::URLComponent(hardwareID);
    return "<button type='button' onclick='window.location=\"" + mu::HTMLText(mu::JavaScriptString(url)) + "\"'>" +
           caption + "</button>";
}
} // namespace

void SGuestDeviceInformation::Reset()
{
    m_iDeviceID = -1;
    m_bLocation = false;
    m_wstrName.clear();
}

// One routine serves both directions, which keeps the attribute names the same for reading and
// writing. The hardware ID is absent here because it is the map's key; ToXML and FromXML handle
// it.
void SGuestDeviceInformation::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncAttribute(node, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncAttribute(node, L"vuz:Name", bSave, m_wstrName);
    SyncAttribute(node, L"vuz:Location", bSave, m_bLocation);
}

// An unknown hardware ID returns null and leaves the scope as it was. The returned pointer is kept
// alive by the scope alone, as the map holds no reference to the new object.
IHasCaptureDeviceInformation* CGuestDevicesMap::GetGuestDeviceInformation(const std::string& hardwareID,
                                                                           CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapDevices.find(hardwareID);
    if (found == m_mapDevices.end())
        return nullptr;
    CAutoCaptureDeviceInformation* information = new CNewAutoCaptureDeviceInformation();
    scope.Assign(information);
    // Runs with the mutex held, so the registration passed by pointer cannot be replaced or erased
    // during the call.
    information->FromGuestDeviceInformation(hardwareID, found->second.get());
    return information;
}

bool CGuestDevicesMap::FindDevice(const std::string& hardwareID, SGuestDeviceInformation& registration)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapDevices.find(hardwareID);
    if (found == m_mapDevices.end())
        return false;
    registration = *found->second;
    return true;
}

// Adds or overwrites without comparing device IDs with other registrations; SetDeviceWithOwnID is
// the variant that does.
void CGuestDevicesMap::SetDevice(const std::string& hardwareID, const SGuestDeviceInformation& registration)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    std::unique_ptr<SGuestDeviceInformation>& entry = m_mapDevices[hardwareID];
    if (!entry)
        entry.reset(new SGuestDeviceInformation(registration));
    else
        *entry = registration;
}

// Stores the registration only if no other hardware ID has the same device ID. If A holds 7,
// saving B with 7 returns false with other set to A and the map unchanged, while saving A again
// with 7 succeeds because its own key is skipped. The value -1 set by Reset is compared like any
// other number. On success, other is not written.
bool CGuestDevicesMap::SetDeviceWithOwnID(const std::string& hardwareID, const SGuestDeviceInformation& registration,
                                          std::string& other)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mapDevices)
        if (entry.first != hardwareID && entry.second->m_iDeviceID == registration.m_iDeviceID)
        {
            other = entry.first;
            return false;
        }
    // Search and store share one lock, so two threads cannot both find the same device ID free and
    // take it.
    std::unique_ptr<SGuestDeviceInformation>& entry = m_mapDevices[hardwareID];
    if (!entry)
        entry.reset(new SGuestDeviceInformation(registration));
    else
        *entry = registration;
    return true;
}

bool CGuestDevicesMap::RemoveDevice(const std::string& hardwareID)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Erasing by key returns the number of elements removed, 0 or 1 here, which tells whether the
    // device was known.
    return m_mapDevices.erase(hardwareID) != 0;
}

int CGuestDevicesMap::GetNumDevices()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapDevices.size());
}

void CGuestDevicesMap::Clear()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mapDevices.clear();
}

void CGuestDevicesMap::ToXML(CEasyXMLNode& node)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    node.RemoveChildrenByName(DEVICE_NAME);
    for (auto& entry : m_mapDevices)
    {
        CEasyXMLNode child = node.AppendChild(DEVICE_NAME, g_wszProductNamespaceURI);
        child.SetAttributeValue(HARDWARE_ID_NAME, g_wszProductNamespaceURI, entry.first);
        entry.second->SyncXML(child, true);
    }
}

// Registrations missing from the node are lost, since the map is emptied first. Device IDs are not
// compared here, only hardware IDs.
void CGuestDevicesMap::FromXML(CEasyXMLNode& node)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mapDevices.clear();
    std::wstring name;
    for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        std::string hardwareID;
        // The name is tested before the attribute is read, and a guest device without a hardware
        // ID is skipped because it would have no key.
        if (!child.GetName(name) || name != DEVICE_NAME || !child.GetAttributeValue(HARDWARE_ID_NAME, hardwareID))
            continue;
        // The first child with a given hardware ID wins; later ones are ignored.
        if (m_mapDevices.count(hardwareID))
            continue;
        std::unique_ptr<SGuestDeviceInformation> registration(new SGuestDeviceInformation());
        registration->SyncXML(child, false);
        m_mapDevices[hardwareID] = std::move(registration);
    }
}

void CGuestDevicesMap::AddHTMLTable(std::string& html, const char* changePage, const char* removePage, int first,
                                    int last)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Rows are collected before the table is opened, so the message below appears for an empty
    // range as well as an empty map: with 5 devices, first 10 and last 20 give the message and no
    // headings.
    std::string rows;
    int number = 0;
    for (auto& entry : m_mapDevices)
    {
        // The position counts from 0 in the string order of the hardware IDs, so adding a device
        // can move others to a different page.
        int row = number++;
        if (row < first)
            continue;
        if (row >= last)
            break;
        rows += "<tr><td>" + mu::HTMLText(entry.first) + "</td><td>" + std::to_string(entry.second->m_iDeviceID) +
                "</td><td>" + mu::HTMLText(entry.second->m_wstrName) + "</td><td>" +
                LinkButton(changePage, entry.first, "Change") + "</td><td>" +
                LinkButton(removePage, entry.first, "Remove") + "</td></tr>";
    }
    if (rows.empty())
    {
        html += "No devices were found in the guest devices management module.<br/>";
        return;
    }
    html += "<table border=1><tr><th>Device GUID</th><th>Device ID</th><th>Name</th><th>Change</th><th>Remove</th>"
            "</tr>" +
            rows + "</table>";
}
