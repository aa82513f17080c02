#pragma once

// Short descriptions of one audio or video channel (index, name, bitrate, codec and format),
// exchanged between recorders, playback, stream distribution and the ONVIF front and stored
// beside recordings. The audio and video records are the XML elements "vuz:AudioChannel" and
// "vuz:VideoChannel"; reading keeps every member whose element or attribute is missing.

#include <string>

#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

// The common part: "vuz:Name", "vuz:Bitrate", "vuz:CompressionAlgorithm" and the attribute
// "vuz:Index".
struct SMediaChannelAttributes
{
    SMediaChannelAttributes();

    void Reset();
    void SyncXML(CEasyXMLNode& node, bool bSave);

    std::wstring m_wsName;
    EMediaCodec m_emcCodec;
    int m_iIndex; // -1 when unset
    int m_iBitrate;
};

struct SAudioChannelAttributes : public SMediaChannelAttributes
{
    SAudioChannelAttributes();

    void Reset();
    // The common part, then "vuz:SampleRate", "vuz:NumberOfChannels", "vuz:ChannelSampleSize".
    void SyncXML(CEasyXMLNode& node, bool bSave);
    // Appends "vuz:AudioChannel" to parent and writes the record into it.
    void ToXML(CEasyXMLNode& parent);
    // Reads the first "vuz:AudioChannel" child of parent; false, record unchanged, without one.
    bool TryFromXML(CEasyXMLNode& parent);

    int m_iSampleRate;
    int m_iNumberOfChannels;
    int m_iChannelSampleSize; // bytes per sample
};

struct SVideoImageSize
{
    int m_iWidth;
    int m_iHeight;
};

struct SVideoChannelAttributes : public SMediaChannelAttributes
{
    SVideoChannelAttributes();

    void Reset();
    // The common part, then "vuz:ImageSize" (attributes "vuz:Width", "vuz:Height"),
    // "vuz:FrameRate", "vuz:Deinterlace" and the attribute "vuz:Rotation".
    void SyncXML(CEasyXMLNode& node, bool bSave);
    // Appends "vuz:VideoChannel" to parent and writes the record into it.
    void ToXML(CEasyXMLNode& parent);
    // Reads the first "vuz:VideoChannel" child of parent; false, record unchanged, without one.
    bool TryFromXML(CEasyXMLNode& parent);

    SVideoImageSize m_visImageSize;
    int m_iFrameRate;
    int m_iRotation;
    bool m_bDeinterlace;
};
