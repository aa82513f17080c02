#pragma once

// What the device web-interface pass-through asks of the hub: the records of a connected
// device, the access of the connection a request came on, the delayed authentication
// challenge, and the connection by its index for the device's answer.

#include "Wire/MessagingEnumerations.h"

class CCaptureDeviceConfiguration;
class IXMLLogger;

class IDeviceInterfaceHub
{
public:
    enum EConnectionAccess
    {
        CA_GONE,
        CA_SUFFICIENT,
        CA_INSUFFICIENT,
    };

    // A copy of the connected device's configuration; false when the device is not connected.
    virtual bool GetDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) = 0;
    // Whether the user of the connection with this index (or the public level) has at least
    // the level for the device.
    virtual EConnectionAccess CheckConnectionAccess(int contextIndex, int device, EDeviceAccessLevel level) = 0;
    // One second later the connection is answered with an authentication challenge; false when
    // the connection is gone.
    virtual bool ScheduleUserAuthentication(int contextIndex) = 0;
    // Raw bytes on the connection; false when it is gone or refused them.
    virtual bool SendToConnection(int contextIndex, const void* data, int length) = 0;
    // The connection's answer comes later, from the device: the relay frames it and tells
    // when it is whole (EndOfAnswer); the connection reads no further request meanwhile.
    virtual void BeginRelayedAnswer(int contextIndex) = 0;
    // The answer to the connection's request is whole (its last byte sent): the next request
    // is read, or, with endsConnection (an answer that lasted until the device ended it), the
    // connection ends once it has left.
    virtual void EndOfAnswer(int contextIndex, bool endsConnection) = 0;
    // The connection ends once what was queued on it has left.
    virtual void EndConnection(int contextIndex) = 0;
    // Not counted; may be null.
    virtual IXMLLogger* GetLogger() = 0;

protected:
    ~IDeviceInterfaceHub() = default;
};
