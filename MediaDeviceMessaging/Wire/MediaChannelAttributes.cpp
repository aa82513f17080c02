/*
 * Converts audio and video channel descriptions to and from XML. ToXML and TryFromXML create or
 * find the element, then hand it to SyncXML, whose bSave flag picks the direction, so one list of
 * bindings serves both writing and reading. The audio and video versions of Reset and SyncXML run
 * the common part first and then handle their own members. TryFromXML does not reset the record,
 * so a caller that reuses one should call Reset first if old values must not remain.
 */
#include "Wire/MediaChannelAttributes.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"

// ---- SMediaChannelAttributes ----

SMediaChannelAttributes::SMediaChannelAttributes()
{
    // The members have no initializers, so this call gives the plain ones their first values.
    Reset();
}

void SMediaChannelAttributes::Reset()
{
    m_wsName.clear();
    // EMC_UNDEFINED has a row of its own in g_MediaCodecEnums, so a record without a codec still
    // has a text for vuz:CompressionAlgorithm.
    m_emcCodec = EMC_UNDEFINED;
    m_iIndex = -1;
    m_iBitrate = 0;
}

void SMediaChannelAttributes::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncChildValue(node, L"vuz:Name", bSave, m_wsName);
    SyncChildValue(node, L"vuz:Bitrate", bSave, m_iBitrate);
    SyncXMLChildEnum(node, L"vuz:CompressionAlgorithm", g_wszProductNamespaceURI, g_MediaCodecEnums, bSave,
                     m_emcCodec);
    SyncAttribute(node, L"vuz:Index", bSave, m_iIndex);
}

// ---- SAudioChannelAttributes ----

SAudioChannelAttributes::SAudioChannelAttributes()
{
    // The base constructor has already reset the common part, and this call resets it again on the
    // way to the audio members. Neither Reset is virtual, so the base constructor cannot reach
    // this one.
    Reset();
}

void SAudioChannelAttributes::Reset()
{
    SMediaChannelAttributes::Reset();
    m_iSampleRate = 0;
    m_iNumberOfChannels = 0;
    m_iChannelSampleSize = 0;
}

void SAudioChannelAttributes::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SMediaChannelAttributes::SyncXML(node, bSave);
    SyncChildValue(node, L"vuz:SampleRate", bSave, m_iSampleRate);
    SyncChildValue(node, L"vuz:NumberOfChannels", bSave, m_iNumberOfChannels);
    SyncChildValue(node, L"vuz:ChannelSampleSize", bSave, m_iChannelSampleSize);
}

void SAudioChannelAttributes::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:AudioChannel", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

bool SAudioChannelAttributes::TryFromXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.GetChildByName(L"vuz:AudioChannel");
    // Leaving before SyncXML is what keeps the record untouched when the element is absent.
    if (!element.IsValid())
        return false;
    SyncXML(element, false);
    return true;
}

// ---- SVideoChannelAttributes ----

SVideoChannelAttributes::SVideoChannelAttributes()
{
    Reset();
}

void SVideoChannelAttributes::Reset()
{
    SMediaChannelAttributes::Reset();
    m_visImageSize.m_iWidth = 0;
    m_visImageSize.m_iHeight = 0;
    m_iFrameRate = 0;
    m_iRotation = 0;
    m_bDeinterlace = false;
}

void SVideoChannelAttributes::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SMediaChannelAttributes::SyncXML(node, bSave);
    // Width and height sit on a child element, unlike vuz:Rotation, which is an attribute of the
    // channel element itself.
    CEasyXMLNode imageSize = node.SyncChild(L"vuz:ImageSize", g_wszProductNamespaceURI, bSave);
    SyncAttribute(imageSize, L"vuz:Width", bSave, m_visImageSize.m_iWidth);
    SyncAttribute(imageSize, L"vuz:Height", bSave, m_visImageSize.m_iHeight);
    SyncChildValue(node, L"vuz:FrameRate", bSave, m_iFrameRate);
    SyncChildValue(node, L"vuz:Deinterlace", bSave, m_bDeinterlace);
    SyncAttribute(node, L"vuz:Rotation", bSave, m_iRotation);
}

void SVideoChannelAttributes::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:VideoChannel", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

bool SVideoChannelAttributes::TryFromXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.GetChildByName(L"vuz:VideoChannel");
    if (!element.IsValid())
        return false;
    SyncXML(element, false);
    return true;
}
