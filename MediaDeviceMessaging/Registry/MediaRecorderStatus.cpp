/*
 * Moves the list of active recordings to and from XML and searches it by device and channel. Both
 * XML directions share the record's SyncXML, told apart by its flag. The searches scan in list
 * order without a lock, so the list must not change while one runs.
 */
#include "Registry/MediaRecorderStatus.h"

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"

void ToXML(SMediaRecorderStatus& status, CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:MediaRecorderStatus", g_wszProductNamespaceURI);
    status.SyncXML(element, true);
}

void FromXML(SMediaRecorderStatus& status, CEasyXMLNode& element)
{
    status.SyncXML(element, false);
}

int FindVideoChannel(const SMediaRecorderStatus& status, int device, int videoChannel, bool videoOnly,
                     bool manualOnly)
{
    for (const SMediaRecorderStatus::SRecordingProperties& entry : status.m_vRecordings)
    {
        if (entry.m_iDeviceID != device || entry.m_iVideoChannel != videoChannel)
            continue;
        // A channel of 0 or more counts as recorded: with videoOnly, an entry with video 0 and
        // audio 2 is skipped, while one with video 0 and audio -1 passes.
        if (videoOnly && entry.m_iAudioChannel >= 0)
            continue;
        if (manualOnly && !entry.m_bManual)
            continue;
        return entry.m_iRecordingID;
    }
    return -1;
}

int FindAudioChannel(const SMediaRecorderStatus& status, int device, int audioChannel, bool audioOnly,
                     bool manualOnly)
{
    for (const SMediaRecorderStatus::SRecordingProperties& entry : status.m_vRecordings)
    {
        if (entry.m_iDeviceID != device || entry.m_iAudioChannel != audioChannel)
            continue;
        if (audioOnly && entry.m_iVideoChannel >= 0)
            continue;
        if (manualOnly && !entry.m_bManual)
            continue;
        return entry.m_iRecordingID;
    }
    return -1;
}

int FindChannel(const SMediaRecorderStatus& status, int device, ESourceChannelType type, int index,
                bool manualOnly)
{
    // The two kinds are not symmetric: if one entry records video 0 and audio 0, a video query for
    // 0 finds it but an audio query for 0 gives -1.
    if (type == SCT_VIDEO_STREAM)
        return FindVideoChannel(status, device, index, false, manualOnly);
    if (type == SCT_AUDIO_STREAM)
        return FindAudioChannel(status, device, index, true, manualOnly);
    return -1;
}

int FindRecording(const SMediaRecorderStatus& status, int device, int videoChannel, int audioChannel,
                  bool manualOnly)
{
    for (const SMediaRecorderStatus::SRecordingProperties& entry : status.m_vRecordings)
    {
        // Both channels must be equal, so passing -1 matches only entries that store -1 there.
        if (entry.m_iDeviceID == device && entry.m_iVideoChannel == videoChannel &&
            entry.m_iAudioChannel == audioChannel && (!manualOnly || entry.m_bManual))
            return entry.m_iRecordingID;
    }
    return -1;
}
