/*
 * Ties a device number and folder to a locations history and copies fixes found there into
 * playback packets. Both settings are read when Prepare runs, so they must be set before it.
 */
#include "Registry/PlaybackLocationFinder.h"

#include "Registry/LocationsHistoryResources.h"
#include "Wire/LocationPlaybackPacket.h"

CPlaybackLocationFinder::CPlaybackLocationFinder() : m_iDeviceID(0), m_upResources(new CLocationsHistoryResources()) {}

CPlaybackLocationFinder::~CPlaybackLocationFinder() { Close(); }

void CPlaybackLocationFinder::Prepare() { m_upResources->Prepare(m_iDeviceID, m_wsFolder); }

bool CPlaybackLocationFinder::FindNewLocation(unsigned long long time, SLocationPlaybackPacket* packet)
{
    SLocationPacket fix;
    // The null test comes first, so no search is made without a packet to fill.
    if (!packet || !m_upResources->FindNewLocation(time, fix))
        return false;
    // Only the fix part; the playback fields stay as they were.
    static_cast<SLocationPacket&>(*packet) = fix;
    return true;
}

void CPlaybackLocationFinder::Close() { m_upResources->Close(); }
