#include "Registry/PlaybackLocationFinder.h"

#include "Wire/LocationPlaybackPacket.h"

CPlaybackLocationFinder::CPlaybackLocationFinder() : m_iDeviceID(0) {}

CPlaybackLocationFinder::~CPlaybackLocationFinder() { Close(); }

void CPlaybackLocationFinder::Prepare() {}

bool CPlaybackLocationFinder::FindNewLocation(unsigned long long, SLocationPlaybackPacket*) { return false; }

void CPlaybackLocationFinder::Close() {}
