#pragma once

// The queries and the settings-file form of the list of active recordings
// (SMediaRecorderStatus, a record of the wire layer that device status records and
// maintenance messages carry as well).

#include "Wire/MediaRecorderStatus.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

// Appends "vuz:MediaRecorderStatus" to parent and writes the list into it.
void ToXML(SMediaRecorderStatus& status, CEasyXMLNode& parent);
// Reads the list from the "vuz:MediaRecorderStatus" element itself.
void FromXML(SMediaRecorderStatus& status, CEasyXMLNode& element);

// The identifier of the first entry of the device recording the video channel; videoOnly
// skips entries that also record audio, manualOnly entries that are not manual. -1 when none.
int FindVideoChannel(const SMediaRecorderStatus& status, int device, int videoChannel, bool videoOnly,
                     bool manualOnly);
// The same for an audio channel; audioOnly skips entries that also record video.
int FindAudioChannel(const SMediaRecorderStatus& status, int device, int audioChannel, bool audioOnly,
                     bool manualOnly);
// Video: any recording of the video channel; Audio: only an audio-only recording; any other
// type: -1.
int FindChannel(const SMediaRecorderStatus& status, int device, ESourceChannelType type, int index,
                bool manualOnly);
// The first entry with the device and both channels.
int FindRecording(const SMediaRecorderStatus& status, int device, int videoChannel, int audioChannel,
                  bool manualOnly);
