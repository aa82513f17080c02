/*
 * Checks how media configurations (source and output bindings, encoders, decoders and default
 * profiles) are derived from a device's two records, and how later updates merge with what clients
 * changed. Helpers build channel records and expected profiles, and a small struct joins the
 * channels into one device. Most tests pass that device to CreateDefaultConfigurations or
 * UpdateFromDevice and then read the resulting maps directly; two work on the owning maps alone.
 * Tests share no state, but within the update test the order of steps matters, because each update
 * starts from the set the previous steps left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "ONVIFWebExtension/DeviceMediaConfigurations.h"
#include "Runtime/Randomizer.h"

namespace
{

typedef CCaptureDeviceStatus::SVideoChannelStatus SVideo;
typedef CCaptureDeviceStatus::SAudioChannelStatus SAudio;

// Every encoder entry of the channel gets the same values, so the expectations hold whichever
// entry is read. The attached audio is a zero-based index into the device's audio channels, with
// -1 for none. The bitrate is in units a thousand times smaller than the results: 512000 here is
// expected as 512.
SVideo Video(const wchar_t* name, int width, int height, int frameRate, int bitrate, int attachedAudio = -1)
{
    SVideo channel;
    channel.m_wsName = name;
    for (SVideo::SVideoEncoderParams& encoder : channel.m_Encoders)
    {
        encoder.m_iWidth = width;
        encoder.m_iHeight = height;
        encoder.m_iFrameRate = frameRate;
        encoder.m_iBitrate = bitrate;
    }
    channel.m_iAttachedAudioChannel = attachedAudio;
    return channel;
}

// Sample rate and bitrate are both given in full units and expected back in thousands, so 44100
// becomes 44.
SAudio Audio(const wchar_t* name, int sampleRate, int bitrate)
{
    SAudio channel;
    channel.m_wsName = name;
    channel.m_iSampleRate = sampleRate;
    channel.m_iBitrate = bitrate;
    return channel;
}

// A device's records: the counts in the configuration, the channels in the status.
struct SDevice
{
    // The counts start out equal to the vector sizes. Tests that need the two records to disagree
    // change one of them afterwards, before handing the device on.
    SDevice(std::vector<SVideo> video, std::vector<SAudio> audio, std::vector<SAudio> audioOut = {})
    {
        m_config.m_iDeviceID = 7;
        m_config.m_iNumVideoChannels = int(video.size());
        m_config.m_iNumAudioChannels = int(audio.size());
        m_config.m_iNumAudioOutChannels = int(audioOut.size());
        m_status.m_iDeviceID = 7;
        m_status.m_vVideoChannels = video;
        m_status.m_vAudioChannels = audio;
        m_status.m_vAudioOutChannels = audioOut;
    }

    CCaptureDeviceConfiguration m_config;
    CCaptureDeviceStatus m_status;
};

// Keeps the map's own iteration order, so comparing the result checks the sorting as well as the
// set of tokens.
std::vector<std::wstring> Keys(const CMediaProfilesMap& map)
{
    std::vector<std::wstring> keys;
    for (const auto& entry : map)
        keys.push_back(entry.first);
    return keys;
}

// A default profile uses one token for both the source and the encoder of a channel, so one
// argument sets both. An empty audio token means a profile without sound. The output and decoder
// tokens stay as a new profile has them.
SMediaProfile Profile(const wchar_t* name, const wchar_t* video, const wchar_t* audio)
{
    SMediaProfile profile;
    profile.m_wstrName = name;
    profile.m_wstrVideoSourceToken = profile.m_wstrVideoEncoderToken = video;
    profile.m_wstrAudioSourceToken = profile.m_wstrAudioEncoderToken = audio;
    return profile;
}

TEST(DeviceMediaConfigurations, ChannelsGiveConfigurationsAndDefaultProfiles)
{
    // The bitrates 1999999 and 32999 tell truncation from rounding: they must give 1999 and 32,
    // where rounding would give 2000 and 33. The second camera has neither a name nor attached
    // audio, which exercises the fallback names.
    SDevice device({Video(L"Front", 640, 480, 25, 512000, 0), Video(L"", 320, 240, 10, 1999999)},
                   {Audio(L"", 44100, 32999)});
    SDeviceMediaConfigurations set;
    set.CreateDefaultConfigurations(device.m_config, device.m_status);

    ASSERT_EQ((std::vector<std::wstring>{L"0", L"1"}), Keys(set.m_mapProfiles));
    EXPECT_EQ(Profile(L"Front + Mic 1", L"0", L"0"), *set.m_mapProfiles.Find(L"0"));
    // The fallback name counts from one while the token counts from zero, so token 1 is "Camera
    // 2". The encoder of the same channel falls back to the bare token instead.
    EXPECT_EQ(Profile(L"Camera 2", L"1", L""), *set.m_mapProfiles.Find(L"1"));

    // The source bindings are kept as two maps that mirror each other, token to channel and
    // channel to token.
    EXPECT_EQ((std::map<std::wstring, int>{{L"0", 0}, {L"1", 1}}), set.m_mapVideoSourceChannels);
    EXPECT_EQ((std::map<int, std::wstring>{{0, L"0"}, {1, L"1"}}), set.m_mapVideoSourceTokens);
    EXPECT_EQ((std::map<std::wstring, int>{{L"0", 0}}), set.m_mapAudioSourceChannels);
    EXPECT_EQ((std::map<int, std::wstring>{{0, L"0"}}), set.m_mapAudioSourceTokens);
    EXPECT_TRUE(set.m_mapAudioOutputChannels.empty());
    EXPECT_TRUE(set.m_mapAudioOutputTokens.empty());
    EXPECT_TRUE(set.m_mapAudioDecoders.empty());

    // Named after the channel, or its token; bitrates and sample rates truncated to kilo.
    const SVideoEncoderConfiguration* front = set.m_mapVideoEncoders.Find(L"0");
    ASSERT_NE(nullptr, front);
    EXPECT_EQ(L"Front", front->m_wstrName);
    EXPECT_EQ(640, front->m_iWidth);
    EXPECT_EQ(480, front->m_iHeight);
    EXPECT_EQ(25, front->m_iFrameRate);
    EXPECT_EQ(512, front->m_iBitrate);
    const SVideoEncoderConfiguration* second = set.m_mapVideoEncoders.Find(L"1");
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(L"1", second->m_wstrName);
    EXPECT_EQ(1999, second->m_iBitrate);
    const SAudioEncoderConfiguration* mic = set.m_mapAudioEncoders.Find(L"0");
    ASSERT_NE(nullptr, mic);
    EXPECT_EQ(L"0", mic->m_wstrName);
    EXPECT_EQ(44, mic->m_iSampleRate);
    EXPECT_EQ(32, mic->m_iBitrate);
}

TEST(DeviceMediaConfigurations, ProfilesTakeOnlyAudioChannelsTheDeviceCounts)
{
    // The attached index must lie below the configured count. With 2 channels, indexes 0 and 1
    // give sound and 2 does not; with a count of 1, index 1 is already out of range. A microphone
    // without a name is called by its index plus one, so index 0 becomes "Mic 1".
    const struct
    {
        int m_iAttached;
        int m_iAudioChannels;
        const wchar_t* m_wszName;
        const wchar_t* m_wszAudioToken;
    } cases[] = {
        {-1, 2, L"Cam", L""},         {0, 2, L"Cam + Mic 1", L"0"}, {1, 2, L"Cam + Rear mic", L"1"},
        {2, 2, L"Cam", L""},          {1, 1, L"Cam", L""},          {0, 0, L"Cam", L""},
    };
    for (const auto& c : cases)
    {
        SDevice device({Video(L"Cam", 640, 480, 25, 512000, c.m_iAttached)},
                       {Audio(L"", 8000, 16000), Audio(L"Rear mic", 8000, 16000)});
        // Replaces the count of 2 set by the constructor. The status still lists two microphones,
        // so the cases with counts 1 and 0 show that the count decides, not the list.
        device.m_config.m_iNumAudioChannels = c.m_iAudioChannels;
        SDeviceMediaConfigurations set;
        set.CreateDefaultConfigurations(device.m_config, device.m_status);
        const SMediaProfile* profile = set.m_mapProfiles.Find(L"0");
        ASSERT_NE(nullptr, profile);
        EXPECT_EQ(Profile(c.m_wszName, L"0", c.m_wszAudioToken), *profile) << c.m_iAttached << " of " << c.m_iAudioChannels;
    }
}

TEST(DeviceMediaConfigurations, TokensSortAsTextAndCountsFollowTheConfiguration)
{
    // Twelve cameras counted, the status knowing only the first: the others get zeros.
    SDevice device({Video(L"A", 640, 480, 25, 512000)}, {}, {Audio(L"Speaker", 8000, 64000), Audio(L"", 16000, 0)});
    device.m_config.m_iNumVideoChannels = 12;
    SDeviceMediaConfigurations set;
    set.CreateDefaultConfigurations(device.m_config, device.m_status);
    // Tokens are strings compared character by character, so "10" and "11" come before "2".
    EXPECT_EQ((std::vector<std::wstring>{L"0", L"1", L"10", L"11", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9"}),
              Keys(set.m_mapProfiles));
    const SVideoEncoderConfiguration* missing = set.m_mapVideoEncoders.Find(L"11");
    ASSERT_NE(nullptr, missing);
    EXPECT_EQ(L"11", missing->m_wstrName);
    EXPECT_EQ(0, missing->m_iWidth + missing->m_iHeight + missing->m_iBitrate + missing->m_iFrameRate);
    EXPECT_EQ(L"Camera 12", set.m_mapProfiles.Find(L"11")->m_wstrName);

    // Audio outputs give output bindings and decoders, used by no default profile.
    EXPECT_EQ((std::map<std::wstring, int>{{L"0", 0}, {L"1", 1}}), set.m_mapAudioOutputChannels);
    EXPECT_EQ(L"Speaker", set.m_mapAudioDecoders.Find(L"0")->m_wstrName);
    EXPECT_EQ(L"1", set.m_mapAudioDecoders.Find(L"1")->m_wstrName);
    for (const auto& entry : set.m_mapProfiles)
        EXPECT_TRUE(entry.second->m_wstrAudioOutputToken.empty() && entry.second->m_wstrAudioDecoderToken.empty());

    // A count of 0 or less gives nothing.
    device.m_config.m_iNumVideoChannels = -1;
    // A fresh set, so empty maps mean that nothing was built, although the status still lists a
    // camera.
    SDeviceMediaConfigurations none;
    none.CreateDefaultConfigurations(device.m_config, device.m_status);
    EXPECT_TRUE(none.m_mapProfiles.empty());
    EXPECT_TRUE(none.m_mapVideoEncoders.empty());
}

// Repeats each number once, so that every second draw names a token already taken.
class CRepeatingRandom : public IRandomizer
{
public:
    // Integer division of the call number gives 0, 0, 1, 1, 2, 2, 3 and so on.
    int GetRandomNumber() override { return m_iCalls++ / 2; }
    int GetTimeBasedRandomNumber() override { return 0; }
    int GetRandomFromRandom(int value) override { return value; }
    int m_iCalls = 0;
};

TEST(DeviceMediaConfigurations, NewProfileTokensAreNeverInUse)
{
    CMediaProfilesMap profiles;
    profiles.Set(L"Profile_0", new SMediaProfile());
    profiles.Set(L"Profile_1", new SMediaProfile());
    CRepeatingRandom random;
    std::wstring token;
    // The source yields 0, 0, 1, 1 before its first 2, and the tokens for 0 and 1 are taken, so 2
    // is the first free number.
    profiles.CreateNewToken(token, &random);
    EXPECT_EQ(L"Profile_2", token);
    // Creating a token does not reserve it; only storing an entry does. The source's next number
    // is 2 again, which is refused only because of this entry, and 3 follows.
    profiles.Set(token, new SMediaProfile());
    profiles.CreateNewToken(token, &random);
    EXPECT_EQ(L"Profile_3", token);

    // The process's source.
    profiles.CreateNewToken(token);
    // The number is not predictable here, so only the prefix and the absence from the map are
    // checked.
    EXPECT_EQ(0u, token.find(L"Profile_"));
    EXPECT_EQ(nullptr, profiles.Find(token));
}

// Set takes ownership of the pointer it is given. The expectations cannot notice a missed or
// doubled free; that takes a memory checker over the run.
TEST(DeviceMediaConfigurations, OwnedMapsFreeWhatTheyReplaceAndRemove)
{
    CVideoEncoderConfigsMap map;
    map.Set(L"0", new SVideoEncoderConfiguration());
    map.Set(L"0", new SVideoEncoderConfiguration()); // the first is freed
    SVideoEncoderConfiguration value;
    value.m_iWidth = 320;
    // The map stores its own copy, so the local value stays usable and serves for the second token
    // too.
    map.SetCopy(L"0", value);
    EXPECT_EQ(320, map.Find(L"0")->m_iWidth);
    map.SetCopy(L"1", value);
    EXPECT_TRUE(map.Remove(L"1"));
    EXPECT_FALSE(map.Remove(L"1"));
    // Take removes the entry without freeing it, so the caller owns the object until it is given
    // back to a map below.
    SVideoEncoderConfiguration* taken = map.Take(L"0");
    ASSERT_NE(nullptr, taken);
    EXPECT_TRUE(map.empty());
    map.Set(L"0", taken);
    map.Set(L"2", new SVideoEncoderConfiguration()); // freed with the map (the leak check)
    EXPECT_EQ(2u, map.size());
}

TEST(DeviceMediaConfigurations, AFirstUpdateBuildsWhatCreatingDefaultsBuilds)
{
    SDevice device({Video(L"Front", 640, 480, 25, 512000, 0), Video(L"", 320, 240, 10, 100000)},
                   {Audio(L"", 44100, 32000)}, {Audio(L"", 8000, 64000)});
    SDeviceMediaConfigurations created;
    created.CreateDefaultConfigurations(device.m_config, device.m_status);
    SDeviceMediaConfigurations updated;
    EXPECT_FALSE(updated.IsBuilt());
    EXPECT_TRUE(updated.UpdateFromDevice(device.m_config, device.m_status));
    EXPECT_TRUE(updated.IsBuilt());
    // The loops below walk only the created set's entries, so this comparison is what would catch
    // an extra profile in the updated one.
    EXPECT_EQ(Keys(created.m_mapProfiles), Keys(updated.m_mapProfiles));
    for (const auto& entry : created.m_mapProfiles)
        EXPECT_EQ(*entry.second, *updated.m_mapProfiles.Find(entry.first));
    for (const auto& entry : created.m_mapVideoEncoders)
        EXPECT_EQ(*entry.second, *updated.m_mapVideoEncoders.Find(entry.first));
    EXPECT_EQ(*created.m_mapAudioEncoders.Find(L"0"), *updated.m_mapAudioEncoders.Find(L"0"));
    EXPECT_EQ(*created.m_mapAudioDecoders.Find(L"0"), *updated.m_mapAudioDecoders.Find(L"0"));
    EXPECT_EQ(created.m_mapVideoSourceChannels, updated.m_mapVideoSourceChannels);
    EXPECT_EQ(created.m_mapAudioOutputTokens, updated.m_mapAudioOutputTokens);
    // The same records again change nothing.
    EXPECT_FALSE(updated.UpdateFromDevice(device.m_config, device.m_status));
}

// The rule is applied entry by entry. If the device's side did not change, a client's edit stays;
// if it did, the device's new default wins. A client's own entry is neither overwritten nor
// removed.
TEST(DeviceMediaConfigurations, UpdatesFollowTheDeviceAndKeepClientsChanges)
{
    SDevice device({Video(L"Front", 640, 480, 25, 512000), Video(L"Rear", 320, 240, 10, 100000),
                    Video(L"Side", 320, 240, 10, 100000)},
                   {});
    SDeviceMediaConfigurations set;
    set.UpdateFromDevice(device.m_config, device.m_status);

    // Clients' work: encoder 0 resized, source "0" bound to channel 1, profile 2 renamed, a
    // profile and an encoder of their own, the latter under the token a later camera takes.
    set.m_mapVideoEncoders.Find(L"0")->m_iWidth = 320;
    // Only the token-to-channel direction is rebound; the reverse map is left alone.
    set.m_mapVideoSourceChannels[L"0"] = 1;
    set.m_mapProfiles.Find(L"2")->m_wstrName = L"Door";
    set.m_mapProfiles.Set(L"Profile_9", new SMediaProfile(Profile(L"Mine", L"1", L"")));
    SVideoEncoderConfiguration own;
    own.m_wstrName = L"Own";
    // "3" is the token a fourth camera would get, so the later update meets an entry that is not
    // its own.
    set.m_mapVideoEncoders.SetCopy(L"3", own);

    // A status that changes nothing on the device's side keeps all of it.
    EXPECT_FALSE(set.UpdateFromDevice(device.m_config, device.m_status));
    EXPECT_EQ(320, set.m_mapVideoEncoders.Find(L"0")->m_iWidth);

    // The rear camera's bitrate changes, the side camera becomes "Top" with a microphone, a
    // fourth camera comes.
    device.m_status.m_vVideoChannels[1] = Video(L"Rear", 320, 240, 10, 256000);
    // The attached index 0 gives sound only together with the audio count raised to 1 below; with
    // the count still 0 the profile would be plain "Top".
    device.m_status.m_vVideoChannels[2] = Video(L"Top", 800, 600, 5, 64000, 0);
    device.m_status.m_vAudioChannels = {Audio(L"", 8000, 16000)};
    device.m_config.m_iNumAudioChannels = 1;
    device.m_status.m_vVideoChannels.push_back(Video(L"Fourth", 640, 360, 30, 900000));
    // Adding the channel to the status is not enough: without the higher count the fourth camera
    // would be ignored.
    device.m_config.m_iNumVideoChannels = 4;
    EXPECT_TRUE(set.UpdateFromDevice(device.m_config, device.m_status));

    EXPECT_EQ(320, set.m_mapVideoEncoders.Find(L"0")->m_iWidth) << "a client's change the device did not touch stays";
    // A lost binding would fail here as well, since the index operator would insert 0 for it.
    EXPECT_EQ(1, set.m_mapVideoSourceChannels[L"0"]);
    EXPECT_EQ(256, set.m_mapVideoEncoders.Find(L"1")->m_iBitrate) << "the device's change is taken";
    EXPECT_EQ(800, set.m_mapVideoEncoders.Find(L"2")->m_iWidth);
    EXPECT_EQ(L"Top + Mic 1", set.m_mapProfiles.Find(L"2")->m_wstrName)
        << "the device changed the default the client had renamed: the device's one is taken";
    EXPECT_EQ(L"Own", set.m_mapVideoEncoders.Find(L"3")->m_wstrName) << "a client's entry is not overwritten";
    // Each map is merged on its own: the new camera gets its default profile although its encoder
    // token is held by the client.
    ASSERT_NE(nullptr, set.m_mapProfiles.Find(L"3"));
    EXPECT_EQ(L"Fourth", set.m_mapProfiles.Find(L"3")->m_wstrName);
    EXPECT_EQ(L"Mine", set.m_mapProfiles.Find(L"Profile_9")->m_wstrName);
    EXPECT_EQ((std::map<std::wstring, int>{{L"0", 0}}), set.m_mapAudioSourceChannels);

    // Cameras 2 and 3 vanish: their defaults go, what a client made or changed stays.
    set.m_mapProfiles.Find(L"2")->m_wstrAudioDecoderToken = L"0";
    device.m_config.m_iNumVideoChannels = 2;
    device.m_status.m_vVideoChannels.resize(2);
    EXPECT_TRUE(set.UpdateFromDevice(device.m_config, device.m_status));
    // Profile 2 stays because the decoder token set above makes it differ from its default, while
    // the untouched profile 3 goes with its camera.
    EXPECT_EQ((std::vector<std::wstring>{L"0", L"1", L"2", L"Profile_9"}), Keys(set.m_mapProfiles));
    // Encoder 2 was not edited after the last update, so it is removed, although the kept profile
    // 2 still names its token. A profile's tokens therefore need not lead to an existing entry.
    EXPECT_EQ(nullptr, set.m_mapVideoEncoders.Find(L"2"));
    EXPECT_NE(nullptr, set.m_mapVideoEncoders.Find(L"3"));
    // Uses count because the index operator would create the entry being looked for.
    EXPECT_EQ(0u, set.m_mapVideoSourceChannels.count(L"2"));
    EXPECT_EQ(0u, set.m_mapVideoSourceTokens.count(3));
}

} // namespace
