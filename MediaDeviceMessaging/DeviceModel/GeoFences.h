#pragma once

// A device's geofences: named polygons with actions on entering and leaving them. A fence's
// position in the list is its index in the device's zone events. The XML form is one
// "vuz:Fence" element per fence under a parent element ("vuz:Fences" for a whole document).

#include <string>
#include <vector>

class CEasyXMLNode;
struct SCaptureDeviceEvent;

struct SGeoFence
{
    struct SVertex
    {
        SVertex() : m_dLatitude(0), m_dLongitude(0) {}
        // Attributes "vuz:Latitude" and "vuz:Longitude".
        void SyncXML(CEasyXMLNode& element, bool bSave);

        double m_dLatitude;  // degrees
        double m_dLongitude; // degrees
    };

    struct SPolygon
    {
        // "vuz:Vertex" children of the element, in order.
        void SyncXML(CEasyXMLNode& element, bool bSave);

        std::vector<SVertex> m_vVertices;
    };

    // The settings of one side of a fence.
    struct SDeviceActionsConfig
    {
        SDeviceActionsConfig() { Reset(); }
        void Reset();
        // Attributes "vuz:SMS" and "vuz:Alarm", child "vuz:OutputPort" ("vuz:Index", "vuz:Value").
        void SyncXML(CEasyXMLNode& element, bool bSave);

        int m_iOutputPortIndex; // -1: none
        int m_iOutputPortValue;
        bool m_bSMS;
        bool m_bAlarm;
    };

    SGeoFence() { Reset(); }
    void Reset();
    // Attributes "vuz:Name", "vuz:Color", "vuz:Inside"; children "vuz:Boundary", "vuz:Entry",
    // "vuz:Exit".
    void SyncXML(CEasyXMLNode& element, bool bSave);

    std::wstring m_wsName;
    int m_iColor;
    bool m_bInside;
    SPolygon m_pBoundary;
    SDeviceActionsConfig m_dacEntry;
    SDeviceActionsConfig m_dacExit;
};

struct SGeoFences
{
    // Writing replaces the parent's "vuz:Fence" children; reading rebuilds the list from them.
    void SyncXML(CEasyXMLNode& parent, bool bSave);

    // The name of the fence at index; false, name untouched, outside the list.
    bool GetZoneName(int index, std::wstring& name) const;
    // "Zone Entry" and "Zone Exit" move the device in or out of the fence at the event's index:
    // whether that changed its state (true for an index outside the list, which changes
    // nothing); false for any other event.
    bool ApplyEvent(const SCaptureDeviceEvent& event);
    // Whether the side of some fence the device is on has its alarm set.
    bool IsAlarmState() const;

    std::vector<SGeoFence> m_vFences;
};
