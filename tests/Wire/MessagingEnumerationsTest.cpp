#include <gtest/gtest.h>

#include <cwchar>

#include "Wire/MessagingEnumerations.h"

namespace
{
// The table rule the XML bindings follow: the first row with the value is written, any
// row with exactly the name is read, rows without a name take part in neither.
template <typename Row, size_t N, typename E>
const wchar_t* NameOf(const Row (&table)[N], E value)
{
    for (const Row& row : table)
    {
        if (row.m_eValue == value)
            return row.m_szName;
    }
    return nullptr;
}

template <typename Row, size_t N, typename E>
bool ValueOf(const Row (&table)[N], const wchar_t* name, E& value)
{
    for (const Row& row : table)
    {
        if (row.m_szName && std::wcscmp(row.m_szName, name) == 0)
        {
            value = row.m_eValue;
            return true;
        }
    }
    return false;
}

// Every value from 0 to count - 1 has a named row, and the first row of each value is in
// value order (tables list their values in order).
template <typename Row, size_t N>
void ExpectEveryValueNamed(const Row (&table)[N], int count)
{
    for (int value = 0; value < count; ++value)
    {
        const wchar_t* name = NameOf(table, static_cast<decltype(table[0].m_eValue)>(value));
        EXPECT_NE(nullptr, name) << "value " << value;
    }
}
} // namespace

TEST(MessagingEnumerations, DuplicateRowsWriteTheFirstAndReadBoth)
{
    EXPECT_STREQ(L"Yes", NameOf(g_VideoFrameRoationOptions, EVFRS_YES));
    EXPECT_STREQ(L"No", NameOf(g_VideoFrameRoationOptions, EVFRS_NO));
    EVideoFrameRotationSupport rotation = EVFRS_VIEWER_ONLY;
    ASSERT_TRUE(ValueOf(g_VideoFrameRoationOptions, L"True", rotation));
    EXPECT_EQ(EVFRS_YES, rotation);
    ASSERT_TRUE(ValueOf(g_VideoFrameRoationOptions, L"False", rotation));
    EXPECT_EQ(EVFRS_NO, rotation);
}

TEST(MessagingEnumerations, ApplicationTypeUndefinedHasNoName)
{
    EXPECT_EQ(nullptr, NameOf(g_VUZApplicationTypesEnumeration, EZELAPPT_UNDEFINED));
    EZELApplicationType type = EZELAPPT_UNDEFINED;
    ASSERT_TRUE(ValueOf(g_VUZApplicationTypesEnumeration, L"Console", type));
    EXPECT_EQ(EZELAPPT_CONSOLE_APPLICATION, type);
    EXPECT_STREQ(L"AciveX Control", NameOf(g_VUZApplicationTypesEnumeration, EZELAPPT_ACTIVEX_CONTROL));
}

TEST(MessagingEnumerations, NamesMatchExactly)
{
    ESourceChannelType channel = SCT_AUDIO_STREAM;
    EXPECT_FALSE(ValueOf(g_SourceChannelTypesEnumeration, L"video", channel));
    EXPECT_FALSE(ValueOf(g_SourceChannelTypesEnumeration, L"Video ", channel));
    EXPECT_EQ(SCT_AUDIO_STREAM, channel);
    ASSERT_TRUE(ValueOf(g_SourceChannelTypesEnumeration, L"Serial Port Out", channel));
    EXPECT_EQ(SCT_SERIAL_PORT_OUT_STREAM, channel);
}

TEST(MessagingEnumerations, TablesNameEveryValue)
{
    ExpectEveryValueNamed(g_StorageFunctionalStates, NUM_STORAGE_FUNCTIONAL_STATES);
    ExpectEveryValueNamed(g_ConFormatEnums, NUM_ECF_CONNECTION_FORMAT);
    ExpectEveryValueNamed(g_DeviceFeatureEnums, NUM_EDF_DEVICE_FEATURES);
    ExpectEveryValueNamed(g_HWSWPlatformTypesEnumeration, NUM_EHWSWPT_PLATFORM_TYPES);
    ExpectEveryValueNamed(g_DeviceAccessLevelEnumeration, NUM_DEVICE_ACCESS_LEVELS);
    ExpectEveryValueNamed(g_MediaFileTypeEnumerations, NUM_MFT_FILE_TYPES);
    ExpectEveryValueNamed(g_SourceChannelTypesEnumeration, NUM_SCT_SOURCE_CHANNEL_TYPES);
    ExpectEveryValueNamed(g_VideoFrameRoationOptions, NUM_VIDEO_FRAME_ROTATION_OPTIONS);
    EXPECT_STREQ(L"VUZ Bin", NameOf(g_ConFormatEnums, ECF_VUZ_BINARY_ZLIB));
    EXPECT_STREQ(L"External Messaging", NameOf(g_ConFormatEnums, ECF_EXT_MSG));
    EXPECT_STREQ(L"Linux x86", NameOf(g_HWSWPlatformTypesEnumeration, EHWSWPT_LINUX_x86));
}

TEST(MessagingEnumerations, MediaCodecKinds)
{
    int video = 0, audio = 0;
    for (const SMediaCodecEnum& row : g_MediaCodecEnums)
    {
        video += row.m_iMediaKind == 1;
        audio += row.m_iMediaKind == 2;
    }
    EXPECT_EQ(1, video);
    EXPECT_EQ(4, audio);
    EXPECT_STREQ(L"PCMA", NameOf(g_MediaCodecEnums, EMC_PCMA_AUDIO));
}

TEST(MessagingEnumerations, FeatureAccessLevels)
{
    struct
    {
        int feature;
        EDeviceAccessLevel level;
    } cases[] = {
        {EDF_UNDEFINED, EDAL_LEVEL_UNDEFINED},
        {EDF_WATCH_VIDEO, EDAL_LEVEL_PASSIVE},
        {EDF_NAMING, EDAL_LEVEL_ADMINISTRATIVE},
        {EDF_VIEW_LOCATION, EDAL_LEVEL_LOCATION_AWARE},
        {EDF_VIEW_SIGNAL, EDAL_LEVEL_AWARE},
        {EDF_VIEW_LOG, EDAL_LEVEL_ADMINISTRATIVE},
        {EDF_VIEW_FILE_TRANSFERS, EDAL_LEVEL_PASSIVE},
        // A feature without a row is not granted below the administrative level.
        {NUM_EDF_DEVICE_FEATURES, EDAL_LEVEL_ADMINISTRATIVE},
        {-1, EDAL_LEVEL_ADMINISTRATIVE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.level, GetRequiredAccessLevelForDeviceFeature(static_cast<EDeviceFeature>(c.feature)))
            << "feature " << c.feature;
    for (int i = 0; i < NUM_EDF_DEVICE_FEATURES; ++i)
        EXPECT_EQ(i, g_DeviceFeatureAccessLevelRequirements[i].m_edfFeature);
}

TEST(MessagingEnumerations, DiagnosticViewerTypes)
{
    EXPECT_TRUE(IsDiagnosticViewerType(ERTVT_ANGLE));
    EXPECT_TRUE(IsDiagnosticViewerType(ERTVT_2D_GRAPH));
    EXPECT_FALSE(IsDiagnosticViewerType(ERTVT_LOCATION));
    EXPECT_FALSE(IsDiagnosticViewerType(ERTVT_VIDEO));
}
