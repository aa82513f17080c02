#include "Recording/MediaRecordersCollection.h"

#include "Recording/MediaRecorder.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"

SMediaRecordersVector::~SMediaRecordersVector()
{
    for (CMediaRecorder* recorder : m_vRecorders)
        recorder->Release();
}

void SMediaRecordersVector::Add(CMediaRecorder* recorder)
{
    recorder->AddRef();
    m_vRecorders.push_back(recorder);
}

void AddRecordingPropertiesToXMLMessage(CXMLLogMessage&, const SMediaRecorderStatus::SRecordingProperties&) {}

CMediaRecordersCollection::CMediaRecordersCollection()
    : m_iLastRecordingID(0), m_pofrRemover(nullptr), m_pxlLogger(nullptr), m_pssbRing(nullptr),
      m_pstmNewStatus(nullptr), m_pstmDeviceEvent(nullptr), m_pstmDisconnection(nullptr),
      m_bRecordRemoteDevices(false), m_bBufferFailureLogging(true), m_bFilingScheduled(false),
      m_ullBytesSinceRetentionCheck(0), m_ullDroppedPackets(0), m_rtpMotion{this, REASON_MOTION},
      m_rtpInputPort{this, REASON_INPUT_ALARM}, m_rtpGeofence{this, REASON_GEOFENCE}, m_rtpAll{this, REASON_ALL}
{
}

CMediaRecordersCollection::~CMediaRecordersCollection() { ReleaseAllResources(); }

void CMediaRecordersCollection::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus&) {}
bool CMediaRecordersCollection::AcceptRemoteCaptureDevices() { return m_bRecordRemoteDevices; }
void CMediaRecordersCollection::HandleMediaPacket(const SMediaPacket&) {}
void CMediaRecordersCollection::SetXMLLogger(IXMLLogger*) {}
int CMediaRecordersCollection::SetupRecorder(const SCaptureDeviceCommand&, unsigned) { return -1; }
bool CMediaRecordersCollection::StopRecording(int, bool, unsigned) { return false; }
CMediaRecorder* CMediaRecordersCollection::DetachRecorder(int, bool, unsigned) { return nullptr; }
CMediaRecorder* CMediaRecordersCollection::FindRecording(int, int, int, CStickyScope&) { return nullptr; }
CMediaRecorder* CMediaRecordersCollection::FindVideoRecording(int, int, CStickyScope&) { return nullptr; }
CMediaRecorder* CMediaRecordersCollection::FindAudioRecording(int, int, CStickyScope&) { return nullptr; }
CMediaRecorder* CMediaRecordersCollection::CreateNewRecorder(int, CStickyScope&) { return nullptr; }
void CMediaRecordersCollection::GetStatus(SMediaRecorderStatus&) {}
int CMediaRecordersCollection::StartRecordersFromSavedStatus(const SMediaRecorderStatus&) { return 0; }
void CMediaRecordersCollection::UpdateRecordingStatusChange(bool) {}
void CMediaRecordersCollection::HandleConfigurationChange() {}
bool CMediaRecordersCollection::SetRecordingBuffer() { return false; }
bool CMediaRecordersCollection::SetRecordingBuffer(int) { return false; }
void CMediaRecordersCollection::CloseAllInternalFiles(bool) {}
int CMediaRecordersCollection::FlushAllFiles() { return 0; }
void CMediaRecordersCollection::StopAllRecordings() {}
void CMediaRecordersCollection::ReleaseAllResources() { CMonitorBehaviorBase::ReleaseResources(); }
void CMediaRecordersCollection::RemoveOldFilesIfNeeded() {}
int CMediaRecordersCollection::RemoveAllFiles(const std::wstring&, EFileTransferCategory) { return 0; }
int CMediaRecordersCollection::GetNumFilesDeleted() { return 0; }
int CMediaRecordersCollection::CalculateTotalBitrate() { return 0; }
bool CMediaRecordersCollection::IsWritingFile(const std::wstring&, const std::wstring&) { return false; }
int CMediaRecordersCollection::ReportState(char*, int) { return 0; }
void CMediaRecordersCollection::SetupRecorder(const SCaptureDeviceCommand&) {}
void CMediaRecordersCollection::StopRecording(int) {}
void CMediaRecordersCollection::SendRecordingsList(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
void CMediaRecordersCollection::HandlePlaybackCommand(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
void CMediaRecordersCollection::RenameRecording(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
void CMediaRecordersCollection::DeleteRecording(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
void CMediaRecordersCollection::DeleteDirectory(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
void CMediaRecordersCollection::SendDeviceFileContent(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
void CMediaRecordersCollection::ExtractMediaSection(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
void CMediaRecordersCollection::CloseLocalRecordings(bool) {}
bool CMediaRecordersCollection::IsFileBeingWritten(const std::wstring&) { return false; }
void CMediaRecordersCollection::HandleStorageFull() {}
void CMediaRecordersCollection::TimeToFileMediaPackets(IScheduler*, void*, int, bool&) {}
int CMediaRecordersCollection::FileNextBufferedMediaPackets() { return 0; }
