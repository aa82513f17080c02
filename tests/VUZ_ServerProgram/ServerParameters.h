#pragma once

// The settings file of a server instance made from the access tables a test needs.

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"

namespace servertest
{

// Anybody may watch the device: RTSP and RTMP players carry no user.
inline void MakeDevicePublic(CAccessPermissionTables& tables, int device)
{
    tables.AllowUnlistedUsers(true);
    tables.SetNumDefaultDeviceAccessPermissionEntries(1);
    tables.SetDefaultDeviceAccessPermissionEntry(0, device, EDAL_LEVEL_PASSIVE);
}

// The text of "Data/ServerParameters.xml" holding the tables.
inline std::string ServerParametersText(const CAccessPermissionTables& tables)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// The same with the recorders keeping their files in the folder, recording without motion.
inline std::string RecordingParametersText(const CAccessPermissionTables& tables, const std::string& recordings)
{
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bRecordIfMotionDetected = false;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// The same with one tracker of another maker registered by its hardware identifier as the
// device, named "Bike", with positions.
inline std::string TrackerParametersText(const CAccessPermissionTables& tables, const char* hardwareID, int device)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    CEasyXMLNode guests = root.AppendChild(L"vuz:GuestDevices", g_wszProductNamespaceURI);
    CEasyXMLNode guest = guests.AppendChild(L"vuz:GuestDevice", g_wszProductNamespaceURI);
    guest.SetAttributeValue(L"vuz:HardwareID", g_wszProductNamespaceURI, hardwareID);
    guest.SetAttributeValue(L"vuz:DeviceID", g_wszProductNamespaceURI, device);
    guest.SetAttributeValue(L"vuz:Name", g_wszProductNamespaceURI, L"Bike");
    guest.SetAttributeValue(L"vuz:Location", g_wszProductNamespaceURI, true);
    std::string text;
    document.GetXML(text);
    return text;
}

// The same with the recorders' settings and the administrator's password hash (MD5,
// upper-case hexadecimal).
inline std::string AdminParametersText(const CAccessPermissionTables& tables, CMediaRecorderConfiguration& recorder,
                                       const char* passwordHash)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    admin.AppendChild(L"vuz:AdminPasswordHash", g_wszProductNamespaceURI).SetTextValue(std::string(passwordHash));
    std::string text;
    document.GetXML(text);
    return text;
}

} // namespace servertest
