/*
 * Builds the drop-down text in one pass and sends it. MakeOptions first gathers the device
 * identifiers found under the recordings root for the period, then keeps those the user may
 * access. Run hands the result to the recordings export hub with the request's connection index
 * and body flag.
 */
#include "UserAreaWebExtension/DeviceOptionsTask.h"

#include "Data/HTMLEscapes.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "Recording/MediaRecorder.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/DeviceIDsSet.h"
#include "UserAreaWebExtension/RecordingsExportHub.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

std::string SDeviceOptionsTask::MakeOptions() const
{
    IUserAreaHub* hub = m_puaweExtension->GetUserAreaHub();
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    // Without permission tables no access can be checked, so the list stays empty rather than
    // unfiltered.
    if (!tables || m_wsRecordingsRoot.empty())
        return std::string();
    CDeviceIDsSet devices;
    CMediaRecorder::CollectDeviceIDsFromPeriod(m_wsRecordingsRoot, m_tcStart, m_tcEnd, devices);
    IHasLastDeviceStatus* names = m_puaweExtension->GetDeviceStatusRetriever();
    std::string options;
    for (int device : devices)
    {
        if (!tables->IsUserDeviceAccessSufficient(m_wsUser, device, EDAL_LEVEL_PASSIVE))
            continue;
        std::wstring name;
        // A device whose name is not known is still listed, with nothing after the colon.
        if (!names || !names->GetLastDeviceName(device, name))
            name.clear();
        options += "<option>" + std::to_string(device) + ": " + mu::HTMLText(name) + "</option>";
    }
    return options;
}

void SDeviceOptionsTask::Run()
{
    std::string options = MakeOptions();
    if (IRecordingsExportHub* hub = m_puaweExtension->GetRecordingsExportHub())
        hub->SendHTTPContent(m_iContextIndex, "text/html", options, m_bWithBody);
}
