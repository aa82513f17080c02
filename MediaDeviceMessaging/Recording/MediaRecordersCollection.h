#pragma once

// The local recording service of the hub: the recorders of the devices' media and the
// recorder configuration, the one authority for where stored files go. Created as
// AutoDeleteThreadObjectImpl<CMediaRecordersCollection> by the hub's resources. Recorders are
// set up by the recording commands; while none has been set up the collection records
// nothing. It is the hub's first in-process monitor; the hub reference it holds as such is
// let go in ReleaseAllResources, which the hub's own release of its resources calls.

#include <atomic>

#include "Recording/MediaRecorderConfiguration.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class CMessagingProtocolManagement;
class IXMLLogger;

class CMediaRecordersCollection : public CMonitorBehaviorBase
{
public:
    CMediaRecordersCollection();

    CMediaRecordersCollection(const CMediaRecordersCollection&) = delete;
    CMediaRecordersCollection& operator=(const CMediaRecordersCollection&) = delete;

    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    // Whether devices served by other servers may be recorded here.
    void AllowToRecordRemoteDevices(bool allow) { m_bRecordRemoteDevices = allow; }
    bool IsRecordingRemoteDevicesAllowed() const { return m_bRecordRemoteDevices; }

    CMediaRecorderConfiguration* GetRecorderConfiguration() { return &m_mrcConfiguration; }

    // Every recorder closes its current file, at once or at its next sync point; the next
    // packet opens the next file.
    void CloseAllInternalFiles(bool now);
    // Stops every recording and lets go of the hub and the logger.
    void ReleaseAllResources();

protected:
    ~CMediaRecordersCollection();

private:
    CMutualExclusion m_meExclusion;   // guards the logger
    IXMLLogger* m_pxlLogger;
    std::atomic<bool> m_bRecordRemoteDevices;
    CMediaRecorderConfiguration m_mrcConfiguration;
};
