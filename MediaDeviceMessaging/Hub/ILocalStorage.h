#pragma once

class CMediaRecorderConfiguration;
class CMediaRecordersCollection;
class CSoftwareUpdatesConfiguration;

// The server's own storage as its commands use it: the recorder configuration with the roots
// of the recordings and downloads, the software updates folder, the recorders writing into
// it, and the size of its volumes.
class ILocalStorage
{
public:
    // Null before the hub's resources exist.
    virtual CMediaRecorderConfiguration* GetLocalRecorderConfigPtr() = 0;
    virtual CSoftwareUpdatesConfiguration* GetSoftwareUpdatesConfigPtr() = 0;
    // Null before the hub's resources exist.
    virtual CMediaRecordersCollection* GetMediaRecordersCollection() const = 0;
    // Total and free bytes of the volume holding a folder (through the probe set on the hub);
    // false when it cannot be measured.
    virtual bool MeasureStorageDiskSpace(const wchar_t* folder, unsigned long long& total,
                                         unsigned long long& free) = 0;

protected:
    ~ILocalStorage() = default;
};
