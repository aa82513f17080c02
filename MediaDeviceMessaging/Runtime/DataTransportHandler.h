#pragma once

// Results of a finished send, passed to IDataTransportHandler::HandleTransportDone: 0 when
// the whole block left, a positive operating-system error number when the send failed, or
// one of the transport codes below.
enum ETransportResult
{
    TR_COMPLETE = 0,
    TR_CONNECTION_NOT_OPEN = -785,      // the connection was not open when the message was to go
    TR_CONNECTION_CLOSED = -787,        // the connection closed before the block was written
    TR_DATAGRAM_NOT_SENT = -789,        // a datagram send wrote nothing
    TR_NO_OUTPUT_ROOM = -790,           // no room in the connection context's output buffer
    TR_TARGET_UNKNOWN = -797,           // the datagram target address is not known
    TR_NO_PACKET_SENDER = -798,         // the connection context has no packet sender
    TR_DROPPED_BY_CHANNEL = -799        // the monitor channel dropped the packet
};

// Told once for every block a transport accepted, when that block has left or has been
// dropped. The data pointer is the caller's own and only identifies the block; length is
// how much of it was written; result is an ETransportResult or an error number. Called
// without any lock of the transport held. Transports ignore the returned value.
class IDataTransportHandler
{
public:
    virtual bool HandleTransportDone(const void* data, int length, int result) = 0;

protected:
    ~IDataTransportHandler() = default;
};
