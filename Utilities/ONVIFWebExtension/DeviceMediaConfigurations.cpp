/*
 * Turns a device's channel counts and status into a media model, and keeps that model in step with
 * later changes. CreateDefaultConfigurations fills a set from the records. UpdateFromDevice builds
 * such a set afresh, merges it map by map into the live one against the defaults of the previous
 * call, and then keeps the fresh set as the defaults for the next call. The Lookup, Store and Drop
 * overloads let the one Merge template work on plain maps and on maps of owned records. A set
 * filled by CreateDefaultConfigurations alone does not count as built, because only
 * UpdateFromDevice stores defaults.
 */
#include "ONVIFWebExtension/DeviceMediaConfigurations.h"

#include <set>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Runtime/TextConversions.h"
#include "Wire/MediaChannelAttributes.h"

namespace
{
const int BROADCAST = 0;

std::wstring Token(int index)
{
    std::wstring token;
    mu::IntToString(index, token);
    return token;
}

// The name, or the fallback when it is empty.
std::wstring NameOr(const std::wstring& name, const std::wstring& fallback)
{
    return name.empty() ? fallback : name;
}

// Uniform access to the two kinds of maps of a set.
template <class K, class V>
const V* Lookup(const std::map<K, V>& map, const K& key)
{
    // The pointer leads into the map itself and holds until that entry is erased; null means there
    // is no entry.
    typename std::map<K, V>::const_iterator it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

template <class K, class V>
void Store(std::map<K, V>& map, const K& key, const V& value)
{
    map[key] = value;
}

template <class K, class V>
void Drop(std::map<K, V>& map, const K& key)
{
    map.erase(key);
}

template <class T>
const T* Lookup(const COwnedRecordsMap<T>& map, const std::wstring& key)
{
    return map.Find(key);
}

template <class T>
void Store(COwnedRecordsMap<T>& map, const std::wstring& key, const T& value)
{
    // The value still belongs to the fresh set, which lives on as the defaults, so the live set
    // needs a record of its own.
    map.SetCopy(key, value);
}

template <class T>
void Drop(COwnedRecordsMap<T>& map, const std::wstring& key)
{
    map.Remove(key);
}

// Three-way update of one map; true when current changed.
template <class Map, class Key>
bool Merge(Map& current, const Map& baseline, const Map& fresh)
{
    // Collects the tokens known to the old or the new defaults, each once. Tokens that only the
    // live set holds are not visited, so entries clients made under other tokens stay.
    std::set<Key> keys;
    for (const auto& entry : baseline)
        keys.insert(entry.first);
    for (const auto& entry : fresh)
        keys.insert(entry.first);
    bool changed = false;
    for (const Key& key : keys)
    {
        // Example: the default bitrate was 2000 and a client set 1000. If the device still reports
        // 2000, the 1000 stays; if it now reports 4000, the entry becomes 4000.
        const auto* before = Lookup(baseline, key);
        const auto* now = Lookup(fresh, key);
        const auto* held = Lookup(current, key);
        if (before && now && *before == *now)
            continue; // the device's side is unchanged: keep what the set holds
        // The key came from one of the two default maps, so without an old default there must be a
        // new one, and now is not null below.
        if (!before)
        {
            // A new channel: its default, unless a client made an entry under the token.
            if (!held)
            {
                Store(current, key, *now);
                changed = true;
            }
            continue;
        }
        if (!now)
        {
            // A vanished channel: its entry goes unless a client changed it.
            if (held && *held == *before)
            {
                Drop(current, key);
                changed = true;
            }
            continue;
        }
        // The device's side changed and wins, even over a client's change, and an entry that was
        // removed from the set comes back. An entry that already equals the new default does not
        // count as a change.
        if (!held || !(*held == *now))
        {
            Store(current, key, *now);
            changed = true;
        }
    }
    return changed;
}
} // namespace

SDeviceMediaConfigurations::SDeviceMediaConfigurations() = default;

SDeviceMediaConfigurations::~SDeviceMediaConfigurations() = default;

void SDeviceMediaConfigurations::CreateDefaultConfigurations(const CCaptureDeviceConfiguration& config,
                                                             const CCaptureDeviceStatus& status)
{
    // A count of 0 or less simply skips the loops that depend on it.
    const int videoChannels = config.m_iNumVideoChannels;
    const int audioChannels = config.m_iNumAudioChannels;
    const int audioOutChannels = config.m_iNumAudioOutChannels;

    for (int i = 0; i < videoChannels; i++)
    {
        const std::wstring token = Token(i);
        m_mapVideoSourceChannels[token] = i;
        m_mapVideoSourceTokens[i] = token;
        // Declared inside the loop so that values of one channel cannot carry over to the next.
        SVideoChannelAttributes attributes;
        status.GetVideoChannelAttributes(i, BROADCAST, attributes);
        SVideoEncoderConfiguration* encoder = new SVideoEncoderConfiguration();
        encoder->m_wstrName = NameOr(attributes.m_wsName, token);
        encoder->m_iWidth = attributes.m_visImageSize.m_iWidth;
        encoder->m_iHeight = attributes.m_visImageSize.m_iHeight;
        encoder->m_iFrameRate = attributes.m_iFrameRate;
        // Whole thousands only, with the rest dropped: 2048500 becomes 2048, and anything below
        // 1000 becomes 0.
        encoder->m_iBitrate = attributes.m_iBitrate / 1000;
        // The map takes ownership of the record here.
        m_mapVideoEncoders.Set(token, encoder);
    }

    // One row per audio direction lets a single loop fill both. The rows hold references to this
    // set's own maps, so writing through them fills the set directly.
    struct SAudioKind
    {
        int m_iCount;
        std::map<std::wstring, int>& m_mapChannels;
        std::map<int, std::wstring>& m_mapTokens;
        CAudioEncoderConfigsMap& m_mapEncoders;
        // Selects the status getter for the direction; both getters must share this signature.
        bool (CCaptureDeviceStatus::*m_pfnAttributes)(int, SAudioChannelAttributes&) const;
    } audioKinds[] = {
        {audioChannels, m_mapAudioSourceChannels, m_mapAudioSourceTokens, m_mapAudioEncoders,
         &CCaptureDeviceStatus::GetAudioChannelAttributes},
        {audioOutChannels, m_mapAudioOutputChannels, m_mapAudioOutputTokens, m_mapAudioDecoders,
         &CCaptureDeviceStatus::GetAudioOutChannelAttributes},
    };
    for (SAudioKind& kind : audioKinds)
    {
        for (int i = 0; i < kind.m_iCount; i++)
        {
            const std::wstring token = Token(i);
            kind.m_mapChannels[token] = i;
            kind.m_mapTokens[i] = token;
            SAudioChannelAttributes attributes;
            (status.*kind.m_pfnAttributes)(i, attributes);
            SAudioEncoderConfiguration* encoder = new SAudioEncoderConfiguration();
            encoder->m_wstrName = NameOr(attributes.m_wsName, token);
            encoder->m_iBitrate = attributes.m_iBitrate / 1000;
            // From Hz to whole kHz, so 44100 becomes 44 and 22050 becomes 22.
            encoder->m_iSampleRate = attributes.m_iSampleRate / 1000;
            kind.m_mapEncoders.Set(token, encoder);
        }
    }

    // Profiles refer to sources and encoders by token, not by pointer, so merging or replacing
    // those records later leaves no dangling links.
    for (int e = 0; e < videoChannels; e++)
    {
        const std::wstring token = Token(e);
        SMediaProfile* profile = new SMediaProfile();
        profile->m_wstrVideoSourceToken = token;
        profile->m_wstrVideoEncoderToken = token;
        std::wstring name;
        status.GetVideoChannelName(e, name);
        // Fallback names count from 1 while tokens count from 0: an unnamed channel 0 is called
        // "Camera 1".
        profile->m_wstrName = NameOr(name, L"Camera " + Token(e + 1));
        // An index outside the device's audio channels, such as -1, leaves the profile with video
        // only, so it never names an audio token that was not created above.
        const int audio = status.GetVideoAttachedAudioChannelIndex(e);
        if (audio >= 0 && audio < audioChannels)
        {
            profile->m_wstrAudioSourceToken = Token(audio);
            profile->m_wstrAudioEncoderToken = Token(audio);
            std::wstring audioName;
            status.GetAudioChannelName(audio, audioName);
            // An unnamed video channel 0 with the unnamed audio channel 1 attached gives "Camera 1
            // + Mic 2".
            profile->m_wstrName += L" + " + NameOr(audioName, L"Mic " + Token(audio + 1));
        }
        m_mapProfiles.Set(token, profile);
    }
}

bool SDeviceMediaConfigurations::UpdateFromDevice(const CCaptureDeviceConfiguration& config,
                                                  const CCaptureDeviceStatus& status)
{
    // Built apart from the live set, whose entries are still needed for the comparison.
    std::unique_ptr<SDeviceMediaConfigurations> fresh(new SDeviceMediaConfigurations());
    fresh->CreateDefaultConfigurations(config, status);
    const SDeviceMediaConfigurations empty;
    // On the first call there are no earlier defaults. The empty baseline makes each default count
    // as new, so it is added unless the set already holds an entry under that key.
    const SDeviceMediaConfigurations& before = m_pDefaults ? *m_pDefaults : empty;

    bool changed = false;
    // The |= operator evaluates its right side every time, so each map is merged even after a
    // change was found; a short-circuiting || would skip the remaining maps.
    changed |= Merge<CMediaProfilesMap, std::wstring>(m_mapProfiles, before.m_mapProfiles, fresh->m_mapProfiles);
    changed |= Merge<std::map<std::wstring, int>, std::wstring>(m_mapVideoSourceChannels, before.m_mapVideoSourceChannels,
                                                                fresh->m_mapVideoSourceChannels);
    changed |= Merge<std::map<std::wstring, int>, std::wstring>(m_mapAudioSourceChannels, before.m_mapAudioSourceChannels,
                                                                fresh->m_mapAudioSourceChannels);
    changed |= Merge<std::map<std::wstring, int>, std::wstring>(m_mapAudioOutputChannels, before.m_mapAudioOutputChannels,
                                                                fresh->m_mapAudioOutputChannels);
    // The reverse bindings are keyed by channel index and merged on their own; nothing derives
    // them from the token maps.
    changed |= Merge<std::map<int, std::wstring>, int>(m_mapVideoSourceTokens, before.m_mapVideoSourceTokens,
                                                       fresh->m_mapVideoSourceTokens);
    changed |= Merge<std::map<int, std::wstring>, int>(m_mapAudioSourceTokens, before.m_mapAudioSourceTokens,
                                                       fresh->m_mapAudioSourceTokens);
    changed |= Merge<std::map<int, std::wstring>, int>(m_mapAudioOutputTokens, before.m_mapAudioOutputTokens,
                                                       fresh->m_mapAudioOutputTokens);
    changed |= Merge<CVideoEncoderConfigsMap, std::wstring>(m_mapVideoEncoders, before.m_mapVideoEncoders,
                                                            fresh->m_mapVideoEncoders);
    changed |= Merge<CAudioEncoderConfigsMap, std::wstring>(m_mapAudioEncoders, before.m_mapAudioEncoders,
                                                            fresh->m_mapAudioEncoders);
    changed |= Merge<CAudioEncoderConfigsMap, std::wstring>(m_mapAudioDecoders, before.m_mapAudioDecoders,
                                                            fresh->m_mapAudioDecoders);
    // Must come after the merges, because before may refer to the old defaults that this
    // assignment destroys. It is done even when nothing changed. The fresh set has no defaults of
    // its own, so no chain of old sets builds up.
    m_pDefaults = std::move(fresh);
    return changed;
}
