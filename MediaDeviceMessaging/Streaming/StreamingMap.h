#pragma once

// The live streams of the server: the stream key (device, channel type, channel index) to the
// counted CMediaStream that stores, orders and distributes the channel's packets. A stream is
// made for its first target and erased when its last target leaves, or when its channel or
// device goes away. The hub owns the map and writes its pointer right after making it.
//
// Lock order: the map's mutex, then a stream's mutex. A stream never waits for the map's
// mutex while it holds its own. The header look-up, which recorders and guests make while a
// stream's mutex is held, takes only the look-up lock: the map is changed under both locks,
// and nothing is called on a stream while the look-up lock is held but the header copy.

#include <map>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/IndexedMap.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PredictedAllocator.h"
#include "Connections/LiveStreamInterfaces.h"
#include "Connections/StreamSource.h"
#include "Connections/StreamTarget.h"
#include "Wire/MessagingEnumerations.h"

class CCaptureDeviceChannelsMap;
class CCaptureDeviceStatus;
class CGuestMonitorChannelsMap;
class CMediaStream;
class CMemBlockPtr;
class CStickyScope;
class IMediaStreamManagement;
struct SCaptureDeviceEvent;

typedef std::vector<SStreamSource, PredictedAllocator<SStreamSource, 3>> CStreamSourcesVector;

class CStreamingMap final : public IStreamingMap
{
public:
    // The hub is not counted: it owns the map.
    explicit CStreamingMap(IMediaStreamManagement* hub = nullptr);
    ~CStreamingMap();

    CStreamingMap(const CStreamingMap&) = delete;
    CStreamingMap& operator=(const CStreamingMap&) = delete;

    void SetManagement(IMediaStreamManagement* hub) { m_pmsmHub = hub; }
    // Where a guest target's channel is found when it joins a stream (not counted; the hub
    // owns both maps).
    void SetGuestChannels(CGuestMonitorChannelsMap* channels) { m_pgmcmGuestChannels = channels; }

    // The stream of the key, referenced into scope; null (scope cleared) when there is none.
    CMediaStream* GetMediaStream(const SStreamSource& source, CStickyScope& scope);
    // The stream's MP4 header for the destination copied into header; its length, 0 when none.
    int GetMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination destination, CMemBlockPtr& header);
    // Joins the target to the stream of the key, made when missing. started: the stream is
    // new or had no target; firstOfSet: the target joined an empty set (local, or remote).
    CMediaStream* Connect(const SStreamSource& source, const SStreamTarget& target, bool& started, bool& firstOfSet,
                          IXMLLogger* logger, unsigned long long maxDelay, CStickyScope& scope);
    // Takes the target from the stream of the key. ended: there is no such stream, or it has no
    // target left and is erased; emptied: the target's set has no target left.
    void Disconnect(const SStreamSource& source, const SStreamTarget& target, bool& ended, bool& emptied);
    // Removes the target from every stream; the keys of the streams that ended.
    void Disconnect(const SStreamTarget& target, CStreamSourcesVector& ended);
    void Disconnect(const SStreamTarget& target, std::vector<SStreamSource>& ended) override;
    // Erases the stream of the key.
    void Disconnect(const SStreamSource& source);
    void DisconnectDevice(int device);
    void DisconnectEverything();
    // A video, audio or serial-port channel switched off (value 0) loses its stream.
    void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event);
    // Drops the streams of disabled channels; with requestAgain asks the device to start the
    // others again (command 46, one for video and one for audio).
    void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, CCaptureDeviceChannelsMap* devices,
                                  bool requestAgain);
    // The keys of the device's streams in key order; their number.
    int GetDeviceStreamSources(int device, CStreamSourcesVector& sources);
    // The keys of every stream in key order; their number.
    int GetStreamSources(CStreamSourcesVector& sources);
    // Once a second: every stream closes its frame-count period.
    void HandlePeriodComplete();
    // The pictures the device's video streams started in the last closed period.
    unsigned int GetDeviceLastFrameStartCountSummary(int device);
    int ReportState(char* buffer, int size);

    // Enters a ready-made stream under its key (the map takes a reference); false when the key
    // has one.
    bool AddMediaStream(CMediaStream* stream);
    int GetStreamsCount();

private:
    typedef CIndexedMap<SStreamSource, CMediaStream*, SStreamSourceHash> TStreams;
    // Erases and releases the stream of the key (the caller holds the lock); its target count.
    int EraseStream_Unprotected(const SStreamSource& source);

    TStreams m_mapStreams;
    CMutualExclusion m_meExclusion;
    // Held, inside m_meExclusion, while m_mapStreams changes; alone by GetMP4StreamHeader.
    CMutualExclusion m_meLookup;
    IMediaStreamManagement* m_pmsmHub;
    CGuestMonitorChannelsMap* m_pgmcmGuestChannels = nullptr;
};
