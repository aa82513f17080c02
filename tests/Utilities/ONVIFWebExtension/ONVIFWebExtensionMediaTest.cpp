#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/ONVIFWebExtension/OnvifMediaFixture.h"

namespace
{
using namespace onviftest;

class ONVIFMediaModel : public COnvifMediaTest
{
};

TEST_F(ONVIFMediaModel, ASetIsMadeOnlyWhenAskedToAndFollowsTheDevicesStatus)
{
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        EXPECT_EQ(nullptr, m_pFront->GetDeviceMediaConfigurations(7, false));
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, true);
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(set, m_pFront->GetDeviceMediaConfigurations(7, false));
        ASSERT_NE(nullptr, set->m_mapProfiles.Find(L"0"));
        EXPECT_EQ(L"Front + Mic 1", set->m_mapProfiles.Find(L"0")->m_wstrName);
        EXPECT_EQ(512, set->m_mapVideoEncoders.Find(L"0")->m_iBitrate);
    }

    // The device renames its second camera and raises the first one's bitrate.
    m_status.m_vVideoChannels[1].m_wsName = L"Rear";
    m_status.m_vVideoChannels[0] = VideoStatus(L"Front", 640, 480, 25, 1024000, 0);
    SendStatus(*m_pDevice, m_status);
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(L"Rear", set->m_mapProfiles.Find(L"1")->m_wstrName);
        EXPECT_EQ(1024, set->m_mapVideoEncoders.Find(L"0")->m_iBitrate);
    }

    // Gone, the device keeps its set as it was.
    m_pDevice.reset();
    CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
    SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(2u, set->m_mapProfiles.size());
}

TEST_F(ONVIFMediaModel, ASetMadeBeforeTheDeviceReportedIsFilledOnceItHas)
{
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(8, true);
        ASSERT_NE(nullptr, set);
        EXPECT_TRUE(set->m_mapProfiles.empty());
        EXPECT_FALSE(set->IsBuilt());
    }
    CCaptureDeviceConfiguration config = m_config;
    config.m_iDeviceID = 8;
    config.m_wsHardwareID = L"DEF";
    CCaptureDeviceStatus status = m_status;
    status.m_iDeviceID = 8;
    m_pOther = Connect(config, &status);
    CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
    SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(8, false);
    ASSERT_NE(nullptr, set);
    EXPECT_TRUE(set->IsBuilt());
    EXPECT_EQ(2u, set->m_mapProfiles.size());
    EXPECT_EQ(1u, set->m_mapAudioDecoders.size());
}

TEST_F(ONVIFMediaModel, TheEngineOfAProfileIsTheOneOfItsVideoSource)
{
    CCaptureDeviceConfiguration config = m_config;
    config.m_vPtzEngines.resize(2);
    config.m_vPtzEngines[0].m_iVideoChannel = 1;
    config.m_vPtzEngines[1].m_iVideoChannel = 0;
    EXPECT_EQ(-1, m_pFront->GetCameraEngineIndexForMediaProfileToken(config, L"0")) << "no set yet";
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, true);
        set->m_mapProfiles.Set(L"novideo", new SMediaProfile());
        SMediaProfile* dangling = new SMediaProfile();
        dangling->m_wstrVideoSourceToken = L"X";
        set->m_mapProfiles.Set(L"dangling", dangling);
    }
    const struct
    {
        const wchar_t* m_wszProfile;
        int m_iEngine;
    } cases[] = {{L"0", 1}, {L"1", 0}, {L"2", -1}, {L"novideo", -1}, {L"dangling", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.m_iEngine, m_pFront->GetCameraEngineIndexForMediaProfileToken(config, c.m_wszProfile))
            << c.m_wszProfile;
    config.m_vPtzEngines.resize(1);
    EXPECT_EQ(-1, m_pFront->GetCameraEngineIndexForMediaProfileToken(config, L"0")) << "its camera has no engine";
}

} // namespace
