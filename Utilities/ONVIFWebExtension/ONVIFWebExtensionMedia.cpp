#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"

// The media model kept for each device (its sets of profiles and configurations) and the
// media service's configuration requests that read and change it.

namespace
{
const unsigned long MEDIA_LOCK_FOREVER = 0xFFFFFFFFUL;
} // namespace

// ---- Media configuration model ----

CONVIFWebExtension::CMediaConfigurationsLock::CMediaConfigurationsLock(const CONVIFWebExtension& front)
    : m_mpLock(front.m_meMediaConfigurations, MEDIA_LOCK_FOREVER)
{
}

SDeviceMediaConfigurations* CONVIFWebExtension::GetDeviceMediaConfigurations(int device, bool create)
{
    std::map<int, std::unique_ptr<SDeviceMediaConfigurations>>& sets = *m_pDevIDtoMediaConfigurations;
    std::map<int, std::unique_ptr<SDeviceMediaConfigurations>>::iterator it = sets.find(device);
    if (it == sets.end())
    {
        if (!create)
            return nullptr;
        it = sets.emplace(device, std::unique_ptr<SDeviceMediaConfigurations>(new SDeviceMediaConfigurations())).first;
    }
    SDeviceMediaConfigurations* set = it->second.get();
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    // Without both records (the device is away) the set stays as it is.
    if (hub && hub->GetDeviceConfig(device, config) && hub->GetDeviceStatus(device, status))
        set->UpdateFromDevice(config, status);
    return set;
}

int CONVIFWebExtension::GetCameraEngineIndexForMediaProfileToken(const CCaptureDeviceConfiguration& config,
                                                                 const std::wstring& profileToken)
{
    int channel = -1;
    {
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(config.m_iDeviceID, false);
        const SMediaProfile* profile = set ? set->m_mapProfiles.Find(profileToken) : nullptr;
        if (!profile || profile->m_wstrVideoSourceToken.empty())
            return -1;
        std::map<std::wstring, int>::const_iterator it = set->m_mapVideoSourceChannels.find(profile->m_wstrVideoSourceToken);
        if (it == set->m_mapVideoSourceChannels.end())
            return -1;
        channel = it->second;
    }
    return config.FindCameraControlForVideoChannel(channel);
}
