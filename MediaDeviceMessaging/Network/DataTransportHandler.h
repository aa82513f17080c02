#pragma once

// Told by a transport when a block that it was given has been sent (result 0), has failed
// (a positive operating-system error number) or was dropped (a negative transport code).
// Called without any lock of the transport held. Transports ignore the returned value.
class IDataTransportHandler
{
public:
    virtual bool HandleTransportDone(const void* data, int length, int result) = 0;

protected:
    ~IDataTransportHandler() = default;
};
