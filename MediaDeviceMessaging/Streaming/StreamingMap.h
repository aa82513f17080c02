#pragma once

// The live streams of the server, one per source (a device's channel of one type and index),
// each with the targets it feeds: in-process handlers, monitor channels and guest channels.
// A stream is made when a stream command connects its first target and goes with its last
// target or its device; while no stream command has connected one, the map holds none. The
// hub owns the map and closes its measuring period once a second.

#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Streaming/LiveStreamInterfaces.h"
#include "Wire/MessagingEnumerations.h"

class CMediaStream;
class CMemBlockPtr;
class CMessagingProtocolManagement;
class CStickyScope;
struct SCaptureDeviceEvent;

class CStreamingMap final : public IStreamingMap
{
public:
    // The hub is not counted: it owns the map.
    explicit CStreamingMap(CMessagingProtocolManagement* hub);
    ~CStreamingMap();

    CStreamingMap(const CStreamingMap&) = delete;
    CStreamingMap& operator=(const CStreamingMap&) = delete;

    // Removes the target from every stream; the sources of the streams left without a target
    // are appended to sources.
    void Disconnect(const SStreamTarget& target, std::vector<SStreamSource>& sources) override;
    // Erases every stream of the device.
    void DisconnectDevice(int device);
    // The stream of the source, referenced into scope; null when there is none.
    CMediaStream* GetMediaStream(const SStreamSource& source, CStickyScope& scope);
    // Enters a stream (the map takes a reference); false when its source has one already.
    bool AddMediaStream(CMediaStream* stream);
    // The stream header of the source for the destination copied into header; its size, 0
    // when there is none.
    int GetMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination destination, CMemBlockPtr& header);
    // Closes the measuring period of every stream (once a second).
    void HandlePeriodComplete();
    // A video, audio or serial port channel switched off (value 0) loses its live stream.
    void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event);

    // Joins the target to the stream of the source, made when missing (a new stream gets the
    // logger and the resend window). mustStart: the stream is new or had no target;
    // firstOfSet: no other target of the target's set (local, or monitors and guests) was
    // there. The stream, referenced into scope.
    CMediaStream* Connect(const SStreamSource& source, const SStreamTarget& target, bool& mustStart,
                          bool& firstOfSet, IXMLLogger* logger, unsigned long long maxResendWindow,
                          CStickyScope& scope);
    // Takes the target from the stream of the source. gone: there is no such stream, or it
    // has no target left and is erased; setEmpty: the target's set has no target left.
    void Disconnect(const SStreamSource& source, const SStreamTarget& target, bool& gone, bool& setEmpty);

private:
    CMutualExclusion m_meExclusion;
    CMessagingProtocolManagement* m_pmpmHub;
    // Counted.
    std::vector<CMediaStream*> m_vStreams;
};
