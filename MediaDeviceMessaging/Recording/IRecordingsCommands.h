#pragma once

// The storage commands on recorded files that the recorders collection hands to the hub, and
// the rejection its sender hears. The hub implements it. Each is false when nothing was done
// or sent.

class CMessagingConnnectionContext;
struct SCaptureDeviceCommand;

class IRecordingsCommands
{
public:
    virtual bool SendCommandRejection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext& sender) = 0;
    virtual bool SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual bool RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual bool DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual bool DeleteDirectory(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual bool ExtractMediaSection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;

protected:
    ~IRecordingsCommands() = default;
};
