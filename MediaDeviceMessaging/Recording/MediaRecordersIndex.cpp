/*
 * Keeps, for each stream, a sorted list of its recorders in a hash map keyed by device, type and
 * channel. Add and Remove build the same keys from a recorder's present values, and Find builds
 * one from a packet. Emptied lists are erased, so a list that is found holds at least one
 * recorder.
 */
#include "Recording/MediaRecordersIndex.h"

#include <algorithm>

#include "Recording/MediaRecorder.h"
#include "Runtime/SeededHash.h"
#include "Wire/MediaPacket.h"

size_t CMediaRecordersIndex::SStreamHash::operator()(const SStream& stream) const
{
    // The casts to unsigned come first so that a negative type cannot spread its sign bits over
    // the device half: device 5 and type 2 give 0x0000000500000002.
    return static_cast<size_t>(
        CSeededHash::Words(static_cast<unsigned long long>(static_cast<unsigned>(stream.m_iDevice)) << 32 |
                               static_cast<unsigned>(stream.m_iType),
                           static_cast<unsigned>(stream.m_iIndex)));
}

void CMediaRecordersIndex::Add(CMediaRecorder* recorder)
{
    int device = recorder->GetDeviceID();
    if (recorder->GetVideoChannel() >= 0)
        AddTo(SStream{device, SCT_VIDEO_STREAM, recorder->GetVideoChannel()}, recorder);
    if (recorder->GetAudioChannel() >= 0)
        AddTo(SStream{device, SCT_AUDIO_STREAM, recorder->GetAudioChannel()}, recorder);
}

void CMediaRecordersIndex::Remove(CMediaRecorder* recorder)
{
    int device = recorder->GetDeviceID();
    if (recorder->GetVideoChannel() >= 0)
        RemoveFrom(SStream{device, SCT_VIDEO_STREAM, recorder->GetVideoChannel()}, recorder);
    if (recorder->GetAudioChannel() >= 0)
        RemoveFrom(SStream{device, SCT_AUDIO_STREAM, recorder->GetAudioChannel()}, recorder);
}

const CMediaRecordersIndex::Recorders* CMediaRecordersIndex::Find(const SMediaPacket& packet) const
{
    if (packet.m_sctChannelType != SCT_VIDEO_STREAM && packet.m_sctChannelType != SCT_AUDIO_STREAM)
        return nullptr;
    auto found = m_mapStreams.find(SStream{packet.m_iDeviceID, packet.m_sctChannelType, packet.m_iChannelIndex});
    // The pointer leads into the map, so it holds only until the stream's list is erased.
    return found != m_mapStreams.end() ? &found->second : nullptr;
}

void CMediaRecordersIndex::AddTo(const SStream& stream, CMediaRecorder* recorder)
{
    Recorders& recorders = m_mapStreams[stream];
    if (std::find(recorders.begin(), recorders.end(), recorder) != recorders.end())
        return;
    // upper_bound places a recorder after those with an equal identifier: 5 added to 3, 5, 8 lands
    // just before 8.
    auto at = std::upper_bound(recorders.begin(), recorders.end(), recorder->GetIdentifier(),
                               [](int identifier, const CMediaRecorder* listed) {
                                   return identifier < listed->GetIdentifier();
                               });
    recorders.insert(at, recorder);
}

void CMediaRecordersIndex::RemoveFrom(const SStream& stream, CMediaRecorder* recorder)
{
    auto found = m_mapStreams.find(stream);
    if (found == m_mapStreams.end())
        return;
    Recorders& recorders = found->second;
    recorders.erase(std::remove(recorders.begin(), recorders.end(), recorder), recorders.end());
    if (recorders.empty())
        m_mapStreams.erase(found);
}
