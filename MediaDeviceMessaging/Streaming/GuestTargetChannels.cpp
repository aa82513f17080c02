/*
 * Builds unchanging, ordered lists of guest targets. With and Without copy the entries into a new
 * list and leave the given one untouched, so readers may keep walking the list they hold. Each
 * list takes its own channel references through Add and drops them when its last shared holder
 * lets go.
 */
#include "Streaming/GuestTargetChannels.h"

#include "Streaming/GuestMonitorChannel.h"

namespace
{

// The target set's order: identifiers compared as signed numbers.
bool Before(unsigned int a, unsigned int b)
{
    // The cast matters above 0x7FFFFFFF: 0x80000000 becomes negative and sorts before 1.
    return static_cast<int>(a) < static_cast<int>(b);
}

} // namespace

CGuestTargetChannels::~CGuestTargetChannels()
{
    for (SEntry& entry : m_vEntries)
        if (entry.m_pChannel)
            entry.m_pChannel->Release();
}

void CGuestTargetChannels::Add(unsigned int id, CGuestMonitorChannel* channel)
{
    if (channel)
        channel->AddRef();
    m_vEntries.push_back(SEntry{id, channel});
}

CGuestTargetChannels::TShared CGuestTargetChannels::With(const TShared& list, unsigned int id,
                                                         CGuestMonitorChannel* channel)
{
    std::shared_ptr<CGuestTargetChannels> made = std::make_shared<CGuestTargetChannels>();
    made->m_vEntries.reserve((list ? list->m_vEntries.size() : 0) + 1);
    bool placed = false;
    if (list)
        for (const SEntry& entry : list->m_vEntries)
        {
            // Skips the old entry of the same identifier. Putting 5 into 2, 5, 9 copies 2, skips
            // 5, then places the new 5 on reaching 9.
            if (entry.m_uiIdentifier == id)
                continue;
            if (!placed && Before(id, entry.m_uiIdentifier))
            {
                made->Add(id, channel);
                placed = true;
            }
            made->Add(entry.m_uiIdentifier, entry.m_pChannel);
        }
    // Reached with a null list or when no remaining entry sorts after the identifier.
    if (!placed)
        made->Add(id, channel);
    return made;
}

CGuestTargetChannels::TShared CGuestTargetChannels::Without(const TShared& list, unsigned int id)
{
    // An absent identifier returns the same list, without a copy.
    if (!list || !list->Find(id))
        return list;
    // An emptied list becomes null, so callers meet null instead of a list without entries.
    if (list->m_vEntries.size() == 1)
        return TShared();
    std::shared_ptr<CGuestTargetChannels> made = std::make_shared<CGuestTargetChannels>();
    made->m_vEntries.reserve(list->m_vEntries.size() - 1);
    for (const SEntry& entry : list->m_vEntries)
        if (entry.m_uiIdentifier != id)
            made->Add(entry.m_uiIdentifier, entry.m_pChannel);
    return made;
}

const CGuestTargetChannels::SEntry* CGuestTargetChannels::Find(unsigned int id) const
{
    for (const SEntry& entry : m_vEntries)
        if (entry.m_uiIdentifier == id)
            return &entry;
    return nullptr;
}
