/*
 * Checks that a list of geographic fences survives being written to XML and read back, and that
 * zone entry and exit events move a fence between inside and outside. The same SyncXML call does
 * both directions, chosen by its flag, and the helpers wrap it with a document for each. The alarm
 * state follows from the inside flag of a fence and the alarm settings of its entry and exit
 * actions.
 */
#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/GeoFences.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{
SCaptureDeviceEvent ZoneEvent(SCaptureDeviceEvent::EEventType type, int index)
{
    SCaptureDeviceEvent event;
    event.m_eetType = type;
    event.m_iIndex = index;
    return event;
}

std::string Written(SGeoFences& fences)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Fences", g_wszProductNamespaceURI);
    fences.SyncXML(root, true);
    std::string text;
    document.GetXML(text);
    return text;
}

// Reads into the fences passed in, which lets a test start from a filled list and see that reading
// replaces it.
SGeoFences Read(const std::string& text, SGeoFences fences = SGeoFences())
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    fences.SyncXML(root, false);
    return fences;
}
} // namespace

TEST(GeoFencesTest, RoundTripAndDefaults)
{
    SGeoFences fences;
    SGeoFence fence;
    fence.m_wsName = L"yard";
    fence.m_iColor = 255;
    fence.m_bInside = true;
    SGeoFence::SVertex vertex;
    // Writing rounds this to 32.1235, so the round trip is compared as text: the value read back
    // differs from this one but is written the same way again.
    vertex.m_dLatitude = 32.1234567;
    vertex.m_dLongitude = 34.5;
    fence.m_pBoundary.m_vVertices = {vertex, vertex};
    fence.m_dacEntry.m_iOutputPortIndex = 2;
    fence.m_dacEntry.m_iOutputPortValue = 1;
    fence.m_dacExit.m_bAlarm = true;
    fence.m_dacExit.m_bSMS = true;
    fences.m_vFences = {fence};
    std::string text = Written(fences);
    EXPECT_NE(text.find("vuz:Latitude=\"32.1235\""), std::string::npos) << text;
    SGeoFences read = Read(text);
    EXPECT_EQ(Written(read), text);

    // A fence with only a name takes every reset value, whatever was read before it.
    std::string uri(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));
    // Cuts out the complete first fence, so that the bare fence can be placed behind a full one
    // and would show any value carried over from it.
    size_t first = text.find("<vuz:Fence ");
    std::string fenceText = text.substr(first, text.rfind("</vuz:Fences>") - first);
    std::string two = "<vuz:Fences xmlns:vuz=\"" + uri + "\">" + fenceText +
                      "<vuz:Other/><vuz:Fence vuz:Name=\"bare\"/></vuz:Fences>";
    read = Read(two);
    ASSERT_EQ(read.m_vFences.size(), 2u);
    const SGeoFence& bare = read.m_vFences[1];
    EXPECT_EQ(bare.m_wsName, L"bare");
    EXPECT_EQ(bare.m_iColor, 0);
    EXPECT_FALSE(bare.m_bInside);
    EXPECT_TRUE(bare.m_pBoundary.m_vVertices.empty());
    EXPECT_EQ(bare.m_dacEntry.m_iOutputPortIndex, -1);
    EXPECT_EQ(bare.m_dacExit.m_iOutputPortIndex, -1);

    // The list passed in holds one fence, and an empty element has to clear it.
    EXPECT_TRUE(Read("<vuz:Fences xmlns:vuz=\"" + uri + "\"/>", fences).m_vFences.empty());
    std::wstring name;
    EXPECT_TRUE(read.GetZoneName(1, name));
    EXPECT_EQ(name, L"bare");
    name = L"unchanged";
    EXPECT_FALSE(read.GetZoneName(2, name));
    EXPECT_FALSE(read.GetZoneName(-1, name));
    EXPECT_EQ(name, L"unchanged");
}

TEST(GeoFencesTest, ZoneEventsAndAlarms)
{
    SGeoFences fences;
    fences.m_vFences.resize(2);
    fences.m_vFences[0].m_dacExit.m_bAlarm = true;
    EXPECT_TRUE(fences.IsAlarmState()); // outside fence 0
    EXPECT_TRUE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::ET_ZONE_ENTRY, 0)));
    EXPECT_FALSE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::ET_ZONE_ENTRY, 0)));
    EXPECT_TRUE(fences.m_vFences[0].m_bInside);
    EXPECT_FALSE(fences.IsAlarmState());
    // No fence has index 5. The call still returns true, but fence 0 must remain inside.
    EXPECT_TRUE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::ET_ZONE_EXIT, 5)));
    EXPECT_TRUE(fences.m_vFences[0].m_bInside);
    EXPECT_FALSE(fences.ApplyEvent(ZoneEvent(static_cast<SCaptureDeviceEvent::EEventType>(1), 0)));
    EXPECT_TRUE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::ET_ZONE_EXIT, 0)));
    EXPECT_TRUE(fences.IsAlarmState());
}
