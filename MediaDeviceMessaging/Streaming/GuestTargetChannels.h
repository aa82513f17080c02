#pragma once

// The guest targets of one live stream with their channels, in the order of the stream's
// target set, for the media distribution: it reaches each guest's channel without a look-up in
// the guest channels map. The list holds one reference on every channel in it and never
// changes; the stream replaces it as guests come and go and hands it out shared, so that a
// distribution pass keeps the channels it started with alive while a guest leaves. A guest
// whose channel was not known when it became a target has a null channel.

#include <memory>
#include <vector>

class CGuestMonitorChannel;

class CGuestTargetChannels
{
public:
    struct SEntry
    {
        unsigned int m_uiIdentifier;
        CGuestMonitorChannel* m_pChannel; // counted by the list; may be null
    };
    typedef std::shared_ptr<const CGuestTargetChannels> TShared;

    CGuestTargetChannels() = default;
    ~CGuestTargetChannels();
    CGuestTargetChannels(const CGuestTargetChannels&) = delete;
    CGuestTargetChannels& operator=(const CGuestTargetChannels&) = delete;

    // A new list: the given one (may be null) with the guest put in its place (replacing an
    // entry of the same identifier), or without it.
    static TShared With(const TShared& list, unsigned int id, CGuestMonitorChannel* channel);
    static TShared Without(const TShared& list, unsigned int id);

    const std::vector<SEntry>& Entries() const { return m_vEntries; }
    const SEntry* Find(unsigned int id) const;

private:
    void Add(unsigned int id, CGuestMonitorChannel* channel);

    std::vector<SEntry> m_vEntries;
};
