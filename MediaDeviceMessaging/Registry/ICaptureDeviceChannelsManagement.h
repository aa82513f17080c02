#pragma once

// What the device channels map uses of the hub: introductions and messages to monitors, the
// access checks, the device records and the live streams of a device. The hub implements it;
// it is not counted (the hub owns the map).

#include "Wire/MessagingEnumerations.h"

class CCaptureDeviceStatus;
class CMessagingConnnectionContext;
class CStringsVector;
struct SMonitorMessage;

class ICaptureDeviceChannelsManagement
{
public:
    // The introduction of the device to the monitor (or, without texts, whether it may be
    // introduced).
    virtual bool BuildDeviceConnectionMessagesForMonitor(int device, CStringsVector* texts,
                                                         CMessagingConnnectionContext* context) = 0;
    virtual EDeviceAccessLevel GetDeviceAccessLevel(int device, CMessagingConnnectionContext* context) = 0;
    virtual bool GetDeviceStatus(int device, CCaptureDeviceStatus& status) = 0;
    virtual void GetVideoResendStats(const CCaptureDeviceStatus& status, unsigned int& a, unsigned int& b,
                                     unsigned int& c, bool adapt) = 0;
    virtual bool DistributeMonitorMessage(SMonitorMessage& message, int sendFlags) = 0;
    // Whether the device's routing statistics distributed now could reach anyone: a monitor
    // channel that may see the device or an in-process handler that takes them; and whether
    // any device's could (a monitor channel at all, or such a handler).
    virtual bool HasRoutingStatisticsRecipients(int device) = 0;
    virtual bool MayHaveRoutingStatisticsRecipients() = 0;
    // Whether any live stream exists.
    virtual bool HasLiveStreams() = 0;
    // The status goes to the live streams; with request the enabled channels with a stream
    // are asked for again.
    virtual void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, bool request) = 0;

protected:
    ~ICaptureDeviceChannelsManagement() = default;
};
