#pragma once

// The services that carry out the storage commands the hub runs on its storage thread: the
// recorders (start, stop, the daily new file), the recordings list and file operations,
// playback and the sending of stored files. The hub dispatches each command type to one of
// them; each handles and logs its own failures.

class CMessagingConnnectionContext;
struct SCaptureDeviceCommand;

class ILocalStorageCommandExecutor
{
public:
    // "Start Recording": a recorder for the command, reason manual.
    virtual void SetupRecorder(const SCaptureDeviceCommand& command) = 0;
    // "Stop Recording": the recorder with the identifier, announced, reason manual.
    virtual void StopRecording(int recorder) = 0;
    virtual void SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    // Every playback command.
    virtual void HandlePlaybackCommand(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual void RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual void DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual void DeleteDirectory(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    virtual void SendDeviceFileContent(const SCaptureDeviceCommand& command,
                                       CMessagingConnnectionContext* sender) = 0;
    virtual void ExtractMediaSection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) = 0;
    // Every recorder closes its current file, at once or at its next sync point.
    virtual void CloseLocalRecordings(bool now) = 0;

protected:
    ~ILocalStorageCommandExecutor() = default;
};
