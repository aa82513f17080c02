#pragma once

// The hub's registry of connected capture devices: device identifier to channel, each entry
// holding one reference, under one lock. Lock order: the map's lock, then a channel's
// contexts-list lock. Work that can be long or that sends traffic runs on a snapshot
// (CCaptureDeviceChannelsVector) after the lock is released. Beside the channels the map keeps
// the devices each connection context is bound to, so that a connection's end looks only at
// its own devices.

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "Runtime/IndexedMap.h"
#include <vector>

#include "Runtime/MutualExclusion.h"

class CAccessPermissionTables;
class CCaptureDeviceChannel;
class CCaptureDeviceChannelsVector;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CDeviceIDsSet;
class CEasyXMLNode;
class CMessagingConnnectionContext;
class CStickyScope;
class ICaptureDeviceChannelsManagement;
struct SConnectedDeviceEntry;
struct SDevicesSummaryMessage;

class CCaptureDeviceChannelsMap
{
public:
    explicit CCaptureDeviceChannelsMap(ICaptureDeviceChannelsManagement* hub);
    virtual ~CCaptureDeviceChannelsMap();

    CCaptureDeviceChannelsMap(const CCaptureDeviceChannelsMap&) = delete;
    CCaptureDeviceChannelsMap& operator=(const CCaptureDeviceChannelsMap&) = delete;

    // ---- Admission and removal ----

    // A registered identifier keeps its channel, which takes the offered configuration and
    // the context (deviceIsNew false; contextIsNew false when it had it already; false for a
    // null context). An unregistered one stores the offered channel (with a reference) in use.
    bool AcceptNewCaptureDeviceChannel(CCaptureDeviceChannel* channel, CMessagingConnnectionContext* context,
                                       bool& contextIsNew, bool& deviceIsNew);
    // The registered device becomes reachable through the context too (nothing when it is
    // already); false when the device is not registered or the context is null.
    bool AddDeviceConnectionContext(int deviceID, CMessagingConnnectionContext* context);
    // Drops the devices whose last context this was; lostDevices gets their identifiers.
    void LoseBrokenConnectionDevices(CMessagingConnnectionContext* context, std::vector<int>& lostDevices);
    // True when the device was dropped (the context was its default and its last one).
    bool LoseDeviceFromConnection(CMessagingConnnectionContext* context, int deviceID);
    void LoseAllDevices();
    // Tells every device channel that the recording settings changed (its own histories).
    void HandleLocalRecordingConfigurationChange();

    // ---- Lookup ----

    bool HasDevice(int deviceID);
    // The channel held by the scope; null with the scope untouched when not registered. A
    // thread that holds the map's lock already (introductions queued from FillDevicesToSend)
    // finds without taking it again.
    CCaptureDeviceChannel* FindDevice(int deviceID, CStickyScope& scope);
    int GetNumDevices();

    // ---- Records through the map ----
    //
    // The record element's "vuz:DeviceID" names a registered device of which the context is
    // one of the connections; then the record is applied (the map unlocked, the channel held
    // by the scope) and out points at the channel's record.

    bool AcceptCaptureDeviceStatus(CMessagingConnnectionContext* context, CEasyXMLNode& node, CStickyScope& scope,
                                   const CCaptureDeviceStatus** out);
    bool AcceptCaptureDeviceRules(CMessagingConnnectionContext* context, CEasyXMLNode& node, CStickyScope& scope,
                                  const CCaptureDeviceRules** out);
    bool AcceptCaptureDeviceStatusExtension(CMessagingConnnectionContext* context, CEasyXMLNode& node,
                                            CStickyScope& scope, const CCaptureDeviceStatusExtension** out);

    // ---- Introductions ----

    // Queues on the context every device not reached through it that the monitor may see.
    void FillDevicesToSend(CMessagingConnnectionContext* context);
    // Queues the devices seen exactly at level 2 "Searchable" whose name matches the search.
    void SearchAndFillDevicesToSend(CMessagingConnnectionContext* context, const std::wstring& searchText);
    // Appends the summary of every device the context does not reach and that is visible at
    // level "Aware": to the context, or without one by the public access tables.
    void AddDevicesSummary(SDevicesSummaryMessage& message, CMessagingConnnectionContext* context,
                           CAccessPermissionTables* tables);

    // ---- Queries ----

    // With a buffer and a positive maximum: fills rows in ascending identifier order and
    // returns their number; otherwise the number of registered devices.
    int GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries);
    // The devices of the set (rows filled when a buffer is given), at most maxEntries (0: no
    // limit; negative: none).
    int GetConnectedDevices(const CDeviceIDsSet& ids, SConnectedDeviceEntry* entries, int maxEntries);
    // The rows of the registered devices numbered first (from 0, in ascending identifier) on,
    // at most maxEntries; total gets the number of registered devices. Returns the rows filled.
    int GetConnectedDevicesPage(int first, SConnectedDeviceEntry* entries, int maxEntries, int& total);
    // The number of registered devices with an identifier below the given one.
    int CountDevicesBelow(int device);

    // ---- Periodic work ----

    // Routing statistics of every device to the monitors, on a snapshot.
    void HandleOneSecondPeriod();
    // Under the lock, references every channel into the vector.
    void ToVector(CCaptureDeviceChannelsVector& vector);

protected:
    // After the device's default context changed: its streams are requested again through
    // the new default (called with the map unlocked).
    virtual void RequestDeviceStreams(CCaptureDeviceChannel* channel);

    typedef CIndexedMap<int, CCaptureDeviceChannel*> TChannels;

    // Under the lock: the context reaches the device / no longer does.
    void BindUnprotected(CMessagingConnnectionContext* context, int deviceID);
    void UnbindUnprotected(CMessagingConnnectionContext* context, int deviceID);

    // The channel registered for the record element, held by the scope, when the context is
    // one of its connections.
    CCaptureDeviceChannel* FindRecordChannel(CMessagingConnnectionContext* context, CEasyXMLNode& node,
                                             CStickyScope& scope);

    TChannels m_mChannels;
    // The devices (ascending) of each context that is one of a registered device's contexts.
    std::unordered_map<CMessagingConnnectionContext*, std::set<int>> m_mapDevicesByContext;
    CMutualExclusion m_meExclusion;
    ICaptureDeviceChannelsManagement* m_pmpmHub;
    // The number of entries, for the look-ups that answer an empty map without the lock.
    std::atomic<size_t> m_nDevices{0};
};
