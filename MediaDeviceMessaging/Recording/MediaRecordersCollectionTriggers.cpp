#include "Recording/MediaRecordersCollection.h"

void CMediaRecordersCollection::HandleLocationPacket(const SLocationPacket&) {}
void CMediaRecordersCollection::HandleDeviceEvent(const SCaptureDeviceEvent&) {}
void CMediaRecordersCollection::HandleDeviceDisconnection(int) {}
void CMediaRecordersCollection::HandleDynamicInputPortProperties(int, const std::wstring&, int, int) {}
void CMediaRecordersCollection::HandleDynamicInputPortRemoval(int, const std::wstring&) {}
void CMediaRecordersCollection::HandleDeviceGeoFences(int, const SGeoFences&) {}
void CMediaRecordersCollection::StartMotionRecording(int, int) {}
void CMediaRecordersCollection::StopMotionRecording(int, int) {}
void CMediaRecordersCollection::RecordOnMotionDetection(const CCaptureDeviceStatus&) {}
void CMediaRecordersCollection::StartStopInPortRecording(int, int) {}
void CMediaRecordersCollection::StartStopInPortRecordings(const CCaptureDeviceStatus&) {}
void CMediaRecordersCollection::LookForGeofencingAlarm(int, const SGeoFences&, bool) {}
void CMediaRecordersCollection::HandleDeviceGeoFencingEvent(int, bool) {}
void CMediaRecordersCollection::OpenChannels(const CCaptureDeviceStatus&) {}
void CMediaRecordersCollection::ScheduleRecordingStop(CMediaRecorder*, const SRecordingTaskParams&) {}
void CMediaRecordersCollection::AbortScheduleRecordingStop(int, SRecordingTaskParams&) {}
void CMediaRecordersCollection::StopRecordingTime(IScheduler*, void*, int, bool&) {}
void CMediaRecordersCollection::TimeToHandleNewDeviceStatus(IScheduler*, void*, int, bool&) {}
void CMediaRecordersCollection::TimeToHandleDeviceEvent(IScheduler*, void*, int, bool&) {}
void CMediaRecordersCollection::TimeToHandleDeviceDisconnection(IScheduler*, void*, int, bool&) {}
void CMediaRecordersCollection::ReleaseTaskReference(IScheduler*, void*, int) {}
void CMediaRecordersCollection::DeviceEventTaskAbort(IScheduler*, void*, int) {}
