/*
 * Checks the read-only queries of CCaptureDeviceConfiguration and the few methods that adjust its
 * lists. The indexed queries run against the configuration from TwoOfEach, whose second entries
 * carry recognisable values, through tables of lambdas or member pointers, so that one loop
 * applies the same range checks to many methods. The remaining tests fill a configuration step by
 * step and cover sample rates, image sizes, codecs, camera controls, web interfaces and the
 * clearing of passwords. Within those tests later checks build on the state left by earlier ones,
 * so their order matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"

typedef CCaptureDeviceConfiguration CCDC;

namespace
{
// Two of everything that is indexed.
CCDC TwoOfEach()
{
    CCDC c;
    c.m_vImageSizes = {CCDC::SImageSize(L"VGA", 640, 480, 30), CCDC::SImageSize(L"HD", 1280, 720, 15)};
    c.m_vemcVideoCodecs = {EMC_H264_VIDEO, EMC_PCM_AUDIO};
    // Entry 0 keeps its defaults and entry 1 gets a different number in each field, so a query
    // that reads the wrong entry or a neighbouring field gives a wrong answer.
    c.m_vInputPorts.resize(2);
    c.m_vInputPorts[1].m_iDefaultValue = 1;
    c.m_vInputPorts[1].m_iDefaultVideoChannel = 2;
    c.m_vInputPorts[1].m_iDefaultAudioChannel = 3;
    c.m_vOutputPorts.resize(2);
    c.m_vOutputPorts[1].m_iDefaultValue = 4;
    c.m_vOutputPorts[1].m_iPulseTimeMS = 500;
    CCDC::SBasicControl options(L"Mode", EVT_OPTIONS, L"Day");
    options.m_vwsOptions = {L"Day", L"Night"};
    // All five control lists get the same content: a numeric control without options at index 0
    // and one with the options Day and Night at index 1.
    for (auto* list : {&c.m_vAudioChannelControls, &c.m_vAudioOutChannelControls, &c.m_vVideoChannelControls,
                       &c.m_vVideoEncoderControls, &c.m_vDeviceControls})
        *list = {CCDC::SBasicControl(L"Gain", EVT_NUMERIC, L"5"), options};
    c.m_vWebInterfaces.resize(2);
    c.m_vWebInterfaces[0].m_wsName = L"Setup";
    c.m_vWebInterfaces[1].m_wsName = L"View";
    c.m_vWebInterfaces[1].m_edalRequiredAccessLevel = EDAL_LEVEL_PASSIVE;
    c.m_vwsDiagnosticTypeNames = {L"Tilt", L"Roll"};
    c.m_vDiagnosticChannels = {CCDC::SDiagnosticChannelProperties(),
                               CCDC::SDiagnosticChannelProperties(L"Axis", EDVT_ANGLE, EDVE_FLOAT32LE, 3, 100)};
    return c;
}
} // namespace

// Every indexed query: index 1 answers from the second entry; -1 and 2 answer false and leave
// the out-argument as the caller set it.
TEST(CaptureDeviceConfigurationQueriesTest, IndexedQueriesAndTheirOutOfRangeAnswers)
{
    // Being const, it also makes the compiler reject a query here that is not a const method.
    const CCDC c = TwoOfEach();
    struct SCase
    {
        const char* m_szName;
        std::function<bool(int, std::wstring&)> m_fQuery; // the answer written as text
        const wchar_t* m_szAtOne;
    };
    // Enum answers go through here as well and turn into their numbers, for example 5 for
    // EDAL_LEVEL_PASSIVE. Renumbering such an enum breaks the table.
    auto number = [](int value) { return std::to_wstring(value); };
    // Each lambda presets its answer, with -9 for numbers, and writes it out whether or not the
    // query succeeded. That is how the loop below sees if a failed query touched the caller's
    // variable.
    const SCase cases[] = {
        {"ImageSize",
         [&](int i, std::wstring& out) {
             std::wstring name = L"?";
             int w = -9, h = -9, f = -9;
             // On a failed query the untouched values give "?,-9,-9,-9".
             bool ok = c.GetImageSize(i, name, w, h, f);
             out = name + L"," + number(w) + L"," + number(h) + L"," + number(f);
             return ok;
         },
         L"HD,1280,720,15"},
        {"DefaultInputPortValue", [&](int i, std::wstring& out) { int v = -9; bool ok = c.GetDefaultInputPortValue(i, v); out = number(v); return ok; }, L"1"},
        {"DefaultInputPortVideoChannelIndex", [&](int i, std::wstring& out) { int v = -9; bool ok = c.GetDefaultInputPortVideoChannelIndex(i, v); out = number(v); return ok; }, L"2"},
        {"DefaultInputPortAudioChannelIndex", [&](int i, std::wstring& out) { int v = -9; bool ok = c.GetDefaultInputPortAudioChannelIndex(i, v); out = number(v); return ok; }, L"3"},
        {"DefaultOutputPortValue", [&](int i, std::wstring& out) { int v = -9; bool ok = c.GetDefaultOutputPortValue(i, v); out = number(v); return ok; }, L"4"},
        {"OutputPortPulseTime", [&](int i, std::wstring& out) { int v = -9; bool ok = c.GetOutputPortPulseTime(i, v); out = number(v); return ok; }, L"500"},
        {"WebInterfaceName", [&](int i, std::wstring& out) { out = L"-9"; return c.GetWebInterfaceName(i, out); }, L"View"},
        {"WebInterfaceRequiredAccessLevel", [&](int i, std::wstring& out) { EDeviceAccessLevel l = static_cast<EDeviceAccessLevel>(-9); bool ok = c.GetWebInterfaceRequiredAccessLevel(i, l); out = number(l); return ok; }, L"5"},
        {"DiagnosticInformationTypeName", [&](int i, std::wstring& out) { out = L"-9"; return c.GetDiagnosticInformationTypeName(i, out); }, L"Roll"},
        {"DiagnosticChannelName", [&](int i, std::wstring& out) { out = L"-9"; return c.GetDiagnosticChannelName(i, out); }, L"Axis"},
        {"DiagnosticChannelValueType", [&](int i, std::wstring& out) { EDiagnosticValueType t = static_cast<EDiagnosticValueType>(-9); bool ok = c.GetDiagnosticChannelValueType(i, t); out = number(t); return ok; }, L"1"},
        {"DiagnosticChannelValueEncoding", [&](int i, std::wstring& out) { EDiagnosticValueEncoding e = static_cast<EDiagnosticValueEncoding>(-9); bool ok = c.GetDiagnosticChannelValueEncoding(i, e); out = number(e); return ok; }, L"4"},
        {"DiagnosticChannelValuesPerSample", [&](int i, std::wstring& out) { int v = -9; bool ok = c.GetDiagnosticChannelValuesPerSample(i, v); out = number(v); return ok; }, L"3"},
        {"DiagnosticChannelSampleRate", [&](int i, std::wstring& out) { int v = -9; bool ok = c.GetDiagnosticChannelSampleRate(i, v); out = number(v); return ok; }, L"100"},
    };
    for (const SCase& q : cases)
    {
        SCOPED_TRACE(q.m_szName);
        std::wstring out;
        EXPECT_TRUE(q.m_fQuery(1, out));
        EXPECT_EQ(out, q.m_szAtOne);
        // Out of range: false, and the answer is the caller's starting value.
        std::wstring below, beyond;
        EXPECT_FALSE(q.m_fQuery(-1, below));
        EXPECT_FALSE(q.m_fQuery(2, beyond));
        // Equal answers alone could mean that both failures wrote the same value; finding the
        // preset -9 in the text rules that out.
        EXPECT_EQ(below, beyond);
        EXPECT_NE(below, q.m_szAtOne);
        EXPECT_NE(below.find(L"-9"), std::wstring::npos);
    }

    // This query returns the codec itself instead of a success flag, so EMC_UNDEFINED stands for
    // an index out of range.
    EXPECT_EQ(c.GetVideoCodec(0), EMC_H264_VIDEO);
    EXPECT_EQ(c.GetVideoCodec(-1), EMC_UNDEFINED);
    EXPECT_EQ(c.GetVideoCodec(2), EMC_UNDEFINED);
}

TEST(CaptureDeviceConfigurationQueriesTest, ControlsAndTheirOptionsInEachOfTheFiveLists)
{
    typedef bool (CCDC::*ControlQuery)(int, std::wstring&, EValueType&, std::wstring&) const;
    typedef bool (CCDC::*OptionQuery)(int, int, std::wstring&) const;
    // The order has to match the controls array in the loop, since the position in this table
    // selects the list that gets marked.
    const std::pair<ControlQuery, OptionQuery> lists[] = {
        {&CCDC::GetAudioChannelControl, &CCDC::GetAudioChannelControlOption},
        {&CCDC::GetAudioOutChannelControl, &CCDC::GetAudioOutChannelControlOption},
        {&CCDC::GetVideoChannelControl, &CCDC::GetVideoChannelControlOption},
        {&CCDC::GetVideoEncoderControl, &CCDC::GetVideoEncoderControlOption},
        {&CCDC::GetDeviceControl, &CCDC::GetDeviceControlOption},
    };
    CCDC c = TwoOfEach();
    int which = 0;
    for (const auto& list : lists)
    {
        SCOPED_TRACE(which);
        // Mark the list so that a query reading the wrong one shows.
        std::vector<CCDC::SBasicControl>* controls[] = {&c.m_vAudioChannelControls, &c.m_vAudioOutChannelControls,
                                                        &c.m_vVideoChannelControls, &c.m_vVideoEncoderControls,
                                                        &c.m_vDeviceControls};
        (*controls[which])[1].m_vwsOptions.push_back(std::to_wstring(which));
        // The marked list now has its own number as third option. At which = 2, reading list 1
        // would give "1", and reading list 3 would fail because it still has two options.
        std::wstring name = L"?", defaultValue = L"?", option = L"?";
        EValueType type = EVT_UNDEFINED;
        EXPECT_TRUE((c.*list.first)(1, name, type, defaultValue));
        EXPECT_EQ(name, L"Mode");
        EXPECT_EQ(type, EVT_OPTIONS);
        EXPECT_EQ(defaultValue, L"Day");
        EXPECT_TRUE((c.*list.second)(1, 2, option));
        EXPECT_EQ(option, std::to_wstring(which));
        option = L"kept";
        EXPECT_FALSE((c.*list.first)(2, name, type, defaultValue));
        EXPECT_FALSE((c.*list.second)(0, 0, option)); // a numeric control has no options
        // Day, Night and the mark take indexes 0 to 2, so 3 is the first one beyond the end.
        EXPECT_FALSE((c.*list.second)(1, 3, option));
        EXPECT_FALSE((c.*list.second)(1, -1, option));
        EXPECT_FALSE((c.*list.second)(-1, 0, option));
        EXPECT_EQ(option, L"kept");
        // The failed control query above was given the same variables, so the name from index 1
        // must still be there.
        EXPECT_EQ(name, L"Mode");
        ++which;
    }
}

TEST(CaptureDeviceConfigurationQueriesTest, SampleRates)
{
    // With no rates listed, the configuration offers three usual ones and 44100 as maximum, and
    // accepts any requested rate as it is: 12345 comes back unchanged. The index query looks at
    // the listed rates alone and so does not find 44100.
    CCDC c;
    std::vector<int> rates;
    c.GetAudioSampleRates(rates);
    EXPECT_EQ(rates, (std::vector<int>{11025, 22050, 44100}));
    EXPECT_EQ(c.GetMaxAudioSampleRate(), 44100);
    EXPECT_EQ(c.GetClosestAudioSampleRate(12345), 12345);
    EXPECT_EQ(c.GetAudioSampleRateIndex(44100), -1);

    struct SCase
    {
        std::vector<int> m_viListed;
        int m_iAsked;
        int m_iClosest;
        int m_iMax;
    };
    // The nearest rate wins: 22050 is 14050 away from 8000 and 6050 from 16000. For 12000 both are
    // 4000 away, so the order of the list decides. In the last case the distance is 2000008000,
    // which still fits in a 32-bit int.
    const SCase cases[] = {
        {{44100, 22050, 22050}, 22050, 22050, 44100},
        {{8000, 16000}, 22050, 16000, 16000},
        {{16000, 8000}, 12000, 16000, 16000}, // equally near: the first listed
        {{8000, 16000}, 12000, 8000, 16000},
        {{8000}, -2000000000, 8000, 8000},
    };
    for (const SCase& s : cases)
    {
        c.m_viAudioSampleRates = s.m_viListed;
        EXPECT_EQ(c.GetClosestAudioSampleRate(s.m_iAsked), s.m_iClosest) << s.m_iAsked;
        EXPECT_EQ(c.GetMaxAudioSampleRate(), s.m_iMax);
        // The vector still holds the rates of the previous pass, so the query has to replace its
        // content and not append. Order and duplicates are returned as listed.
        c.GetAudioSampleRates(rates);
        EXPECT_EQ(rates, s.m_viListed);
    }
    // A rate listed twice is reported at its first position.
    c.m_viAudioSampleRates = {8000, 16000, 8000};
    EXPECT_EQ(c.GetAudioSampleRateIndex(8000), 0);
    EXPECT_EQ(c.GetAudioSampleRateIndex(16000), 1);
}

TEST(CaptureDeviceConfigurationQueriesTest, ImageSizes)
{
    CCDC c;
    int w = -1, h = -1, f = -1;
    // With nothing listed both queries fail and leave the arguments alone.
    EXPECT_FALSE(c.GetMaxImageParameters(w, h, f));
    EXPECT_FALSE(c.GetMinImageParameters(w, h));
    EXPECT_EQ(w, -1);
    c.FixDefaultImageSize(); // nothing listed: the 0 by 0 default stays
    EXPECT_EQ(c.m_isDefaultImageSize.m_iWidth, 0);

    c.m_vImageSizes = {CCDC::SImageSize(L"VGA", 640, 480, 30), CCDC::SImageSize(L"HD", 1280, 720, 15)};
    EXPECT_EQ(c.GetImageSizeIndex(1280, 720), 1);
    // Width and height are not interchangeable, even though rotation matters for the maximum
    // below.
    EXPECT_EQ(c.GetImageSizeIndex(720, 1280), -1);
    struct SCase
    {
        EVideoFrameRotationSupport m_eRotation;
        int m_iWidth, m_iHeight;
    };
    // With EVFRS_YES an image may be turned by a quarter, so the larger side, 1280, becomes the
    // limit in both directions. Rotation in the viewer alone does not change the frame.
    for (const SCase& s : {SCase{EVFRS_NO, 1280, 720}, SCase{EVFRS_YES, 1280, 1280}, SCase{EVFRS_VIEWER_ONLY, 1280, 720}})
    {
        c.m_evfrsVideoRotation = s.m_eRotation;
        ASSERT_TRUE(c.GetMaxImageParameters(w, h, f));
        EXPECT_EQ(w, s.m_iWidth);
        EXPECT_EQ(h, s.m_iHeight);
        // The maxima are taken separately: the width comes from HD, but the rate of 30 comes from
        // VGA.
        EXPECT_EQ(f, 30);
        ASSERT_TRUE(c.GetMinImageParameters(w, h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
    }

    // The default size matches a listed one: kept; else the first listed is copied.
    c.m_isDefaultImageSize = CCDC::SImageSize(L"Mine", 1280, 720, 1);
    // Width and height decide the match. The name "Mine" and the rate of 1 differ from the listed
    // HD entry and are still kept.
    c.FixDefaultImageSize();
    EXPECT_EQ(c.m_isDefaultImageSize.m_wsName, L"Mine");
    c.m_isDefaultImageSize = CCDC::SImageSize(L"Odd", 100, 100, 1);
    // 100 by 100 is not listed, so the whole first entry is copied, including its name and its
    // rate of 30.
    c.FixDefaultImageSize();
    EXPECT_EQ(c.m_isDefaultImageSize.m_wsName, L"VGA");
    EXPECT_EQ(c.m_isDefaultImageSize.m_iMaxVideoFrameRate, 30);

    struct SAdd
    {
        const wchar_t* m_szName;
        int m_iWidth, m_iHeight, m_iRate;
        bool m_bChanged;
        size_t m_uSizes;
        const wchar_t* m_szLastName;
        int m_iRateAfter; // of the size with that width and height
    };
    // The rows build on each other and have to stay in this order: the list grows from two sizes
    // to five. A null or empty name is replaced by the dimensions, as in "320x240".
    const SAdd adds[] = {
        {L"x", 640, 480, 30, false, 2, L"HD", 30},    // same rate: nothing
        {L"x", 640, 480, 10, false, 2, L"HD", 30},    // lower: nothing
        {L"x", 640, 480, 60, true, 2, L"HD", 60},     // raised
        {nullptr, 320, 240, 5, true, 3, L"320x240", 5},
        {L"", 160, 120, 5, true, 4, L"160x120", 5},
        {L"QQVGA", 176, 144, 5, true, 5, L"QQVGA", 5},
    };
    for (const SAdd& a : adds)
    {
        // The method can set this flag but does not reset it, so each row has to start from false.
        bool changed = false;
        c.AddVideoAttributes(a.m_szName, a.m_iWidth, a.m_iHeight, a.m_iRate, changed);
        EXPECT_EQ(changed, a.m_bChanged) << a.m_iWidth << " " << a.m_iRate;
        ASSERT_EQ(c.m_vImageSizes.size(), a.m_uSizes);
        EXPECT_EQ(c.m_vImageSizes.back().m_wsName, a.m_szLastName);
        // The entry is looked up by its dimensions because a raised rate belongs to an existing
        // size, which need not be the last one.
        EXPECT_EQ(c.m_vImageSizes[c.GetImageSizeIndex(a.m_iWidth, a.m_iHeight)].m_iMaxVideoFrameRate, a.m_iRateAfter);
        // A change flag already set stays set.
        changed = true;
        // A rate of 1 is below what 640 by 480 already has, so this call changes nothing and must
        // not turn the flag back to false.
        c.AddVideoAttributes(L"x", 640, 480, 1, changed);
        EXPECT_TRUE(changed);
    }
}

TEST(CaptureDeviceConfigurationQueriesTest, CodecsPtzWebInterfacesAndPasswords)
{
    std::vector<EMediaCodec> codecs;
    bool changed = false;
    CCDC::AddCodec(codecs, EMC_AAC_AUDIO, changed);
    EXPECT_TRUE(changed);
    changed = false;
    // The codec is already in the list, so it is not added again and the flag stays false.
    CCDC::AddCodec(codecs, EMC_AAC_AUDIO, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(codecs.size(), 1u);

    CCDC c;
    EXPECT_EQ(c.FindCameraControlForVideoChannel(0), -1);
    c.m_vPtzEngines.resize(3);
    c.m_vPtzEngines[1].m_iVideoChannel = 2;
    c.m_vPtzEngines[2].m_iVideoChannel = 2;
    // Engines 1 and 2 both serve channel 2, and the first one is reported.
    EXPECT_EQ(c.FindCameraControlForVideoChannel(2), 1);
    EXPECT_EQ(c.FindCameraControlForVideoChannel(-1), 0); // a new engine has no channel (-1)

    c.m_vWebInterfaces.resize(3);
    c.m_vWebInterfaces[0].m_wsName = L"setup";
    c.m_vWebInterfaces[1].m_wsName = L"Setup";
    c.m_vWebInterfaces[2].m_wsName = L"Setup";
    // The comparison covers the whole name and is case-sensitive, so "setup" at index 0 is passed
    // over, and the first of the two equal names is taken.
    EXPECT_EQ(c.GetWebInterfaceIndexByName(L"Setup"), 1);
    EXPECT_EQ(c.GetWebInterfaceIndexByName(L"SETUP"), -1);
    EXPECT_EQ(c.GetWebInterfaceIndexByName(L"Setu"), -1);

    EXPECT_FALSE(c.ClearPasswords());
    c.m_wsConfigPassword = L"cfg";
    // The configuration password is neither cleared nor counted: the result stays false while it
    // is the only one set.
    EXPECT_FALSE(c.ClearPasswords());
    EXPECT_EQ(c.m_wsConfigPassword, L"cfg");
    // Sets one of the two clearable secrets per pass, the other being empty, to show that either
    // one alone makes the result true.
    for (int which = 0; which < 2; ++which)
    {
        (which ? c.m_wsSMSCommandAuthCode : c.m_wsPassword) = L"x";
        EXPECT_TRUE(c.ClearPasswords());
        EXPECT_TRUE(c.m_wsPassword.empty());
        EXPECT_TRUE(c.m_wsSMSCommandAuthCode.empty());
        EXPECT_EQ(c.m_wsConfigPassword, L"cfg");
    }
}
