#pragma once

#include <vector>

class CEasyXMLNode;

// The recordings a recording service is running, one entry per recording. A plain value.
struct SMediaRecorderStatus
{
    struct SRecordingProperties
    {
        SRecordingProperties();

        // Attributes "vuz:Identifier" and "vuz:Manual"; children "vuz:DeviceID" (text),
        // "vuz:VideoChannel" and "vuz:AudioChannel" (attribute "vuz:Index").
        void SyncXML(CEasyXMLNode& element, bool bSave);

        int m_iRecordingID;
        int m_iDeviceID;
        int m_iVideoChannel; // -1: no video
        int m_iAudioChannel; // -1: no audio
        bool m_bManual;
    };

    // Binds the child "vuz:Recordings" of element (appended when writing), one "vuz:Recording"
    // per entry; reading replaces the list (an absent "vuz:Recordings" empties it).
    void SyncXML(CEasyXMLNode& element, bool bSave);

    std::vector<SRecordingProperties> m_vRecordings;
};
