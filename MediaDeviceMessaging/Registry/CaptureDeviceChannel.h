#pragma once

// The registry's record of one connected capture device: its current records, the features
// it allows, the connection contexts through which it is reachable and the time base that
// turns its packet timestamps into local time. Created only as
// AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>; the last Release deletes it.
//
// Records are replaced under the channel's records lock; a reader that must not see a
// record while it is replaced holds LockRecords/UnlockRecords around its reading. The lock
// is never held while calling out to contexts.

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "DeviceModel/HasCaptureDeviceInformation.h"
#include "Registry/ConnectionContextsList.h"
#include "Runtime/MutualExclusion.h"
#include "Wire/MessagingEnumerations.h"

class CEarthTime;
class CEasyXMLNode;
class CEventsHistory;
class CLocationsHistory;
class CMessagingConnnectionContext;
class CStickyScope;
class IXMLLogger;
struct SCaptureDeviceEvent;
struct SConnectedDeviceEntry;
struct SMonitorMessage;

class CCaptureDeviceChannel : public IHasCaptureDeviceInformation
{
public:
    enum ETimeBaseState : int
    {
        TBS_NONE = 0,
        TBS_SYNCHRONIZED = 1,
        TBS_ESTIMATED = 2
    };
    // An estimated time base puts a packet this far before its arrival (microseconds).
    static const unsigned long long ESTIMATED_LEAD = 500000;
    // A converted timestamp further than this from local time is estimated again.
    static const unsigned long long MAX_TIMESTAMP_DRIFT = 60000000;

    CCaptureDeviceChannel();
    CCaptureDeviceChannel(const CCaptureDeviceChannel&) = delete;
    CCaptureDeviceChannel& operator=(const CCaptureDeviceChannel&) = delete;

    // IHasCaptureDeviceInformation: the records held here, without locking.
    const CCaptureDeviceConfiguration* GetDeviceConfig() override { return &m_cdcConfiguration; }
    const CCaptureDeviceStatus* GetDeviceStatus() override { return &m_cdsStatus; }
    const CCaptureDeviceRules* GetDeviceRules() override { return &m_cdrRules; }
    const CCaptureDeviceStatusExtension* GetDeviceStatusExtension() override { return &m_cdseStatusExtension; }
    const SGeoFences* GetDeviceGeoFences() override { return &m_gfGeoFences; }

    void LockRecords() { m_meRecordsExclusion.Lock(0xFFFFFFFFUL); }
    void UnlockRecords() { m_meRecordsExclusion.Unlock(); }

    // ---- Records ----

    // Copies the whole record; the device identifier comes from it, the device password
    // stays as it was.
    void SetConfiguration(const CCaptureDeviceConfiguration& configuration);
    // Reads the record; the device identifier and the device password come from it.
    void SetConfiguration(CEasyXMLNode& node);
    void SetStatus(CEasyXMLNode& node);
    void SetRules(CEasyXMLNode& node);
    // Then tries to synchronise the time base from the earth time.
    void SetStatusExtension(CEasyXMLNode& node);
    // The event changes the status, the rules, the status extension and the geofences, in
    // that order.
    void ApplyEvent(const SCaptureDeviceEvent& event);
    // A battery report: the partial power when it is known, and the charging state.
    void SetBatteryState(bool powerKnown, double partialPower, EBatteryChargingState state);
    // The message changes the status, then the status extension; a record it changed is
    // copied out and its flag set.
    void ApplyMonitorMessage(const SMonitorMessage& message, bool& statusChanged, CCaptureDeviceStatus& status,
                             bool& extensionChanged, CCaptureDeviceStatusExtension& extension);
    void SetGeoFences(const SGeoFences& fences);
    // Copies of stored records (a tracker's channel is built from them).
    void SetStatus(const CCaptureDeviceStatus& status);
    void SetRules(const CCaptureDeviceRules& rules);
    void SetStatusExtension(const CCaptureDeviceStatusExtension& extension);
    // "vuz:Timestamp" of the configuration record (Unix seconds).
    void StampConfiguration(int seconds);
    // Counted; no change when equal.
    void SetEarthTime(CEarthTime* earthTime);
    void SetLogger(IXMLLogger* logger) { m_pxlLogger = logger; }

    int GetDeviceID() const { return m_iDeviceID.load(); }
    std::wstring GetDevicePassword();
    std::wstring GetDeviceName();
    EDeviceAccessLevel GetDeviceAccessLevel() const { return m_edalAccessLevel.load(); }
    void SetDeviceAccessLevel(EDeviceAccessLevel level) { m_edalAccessLevel = level; }
    std::wstring GetUserName();
    void SetUserName(const std::wstring& name);
    std::wstring GetImageAddress();
    void SetImageAddress(const std::wstring& address);

    // ---- Connection contexts ----

    void AddConnectionContext(CMessagingConnnectionContext* context) { m_cclContexts.AddContext(context); }
    bool IsDeviceContext(CMessagingConnnectionContext* context) { return m_cclContexts.FindContext(context); }
    // True only when the removed context was the default one.
    bool RemoveConnectionContext(CMessagingConnnectionContext* context) { return m_cclContexts.RemoveContext(context); }
    CMessagingConnnectionContext* GetDefaultConnectionContext(CStickyScope& scope)
    {
        return m_cclContexts.GetDefault(scope);
    }
    CMessagingConnnectionContext* GetMostAvailableContext(CStickyScope& scope)
    {
        return m_cclContexts.GetMostAvailable(scope);
    }
    int GetNumContexts() { return m_cclContexts.GetSize(); }
    bool HasContexts() { return m_cclContexts.GetSize() > 0; }
    CConnectionContextsList& GetContexts() { return m_cclContexts; }

    // Type 32 with one entry per accepted connection that has a remote address; returns the
    // number of entries appended.
    int FillRoutingStatisticsMessage(SMonitorMessage& message);
    // Whether the device's last status has a video channel streaming.
    bool IsAnyVideoChannelStreaming();
    void FillConnectedDeviceEntry(SConnectedDeviceEntry* entry);

    // ---- Features ----

    bool HasAllowedFeatures();
    // False while no feature set exists.
    bool IsDeviceFeatureAllowed(EDeviceFeature feature);
    void AddDeviceAllowedFeature(EDeviceFeature feature);

    // ---- Time base ----

    void SetTimestamp(unsigned long long deviceTimestamp);
    void SetTimestamp(unsigned long long deviceTimestamp, unsigned long long localTimestamp);
    void TryToComputeRelativeTimestampFromEarthTimeSync();
    unsigned long long GetLocalTimestamp(unsigned long long deviceTimestamp) const;
    // True for a positive latency on a synchronised time base; the output is set whenever
    // the time base is synchronised.
    bool GetLatency(unsigned long long deviceTimestamp, unsigned long long localTimestamp, long long& latency);
    int GetTimeBaseState() const { return m_iTimeBaseState.load(); }
    long long GetTimeOffset() const { return m_llTimeOffset.load(); }

    // ---- Recording histories and recordings of server connections ----

    // The channel's own history, made on first use (created tells); it lives as long as the
    // channel.
    void GetOrCreateEventsHistory(CEventsHistory** history, bool& created);
    void GetOrCreateLocationsHistory(CLocationsHistory** history, bool& created);
    // The recording settings changed: the channel's histories close their files.
    void HandleLocalRecordingConfigurationChange();
    // The recording identifier that one of the device's server connections reports for the
    // channel (or for the video and audio pair); -1 when none.
    int FindServerChannelRecording(ESourceChannelType type, int index, bool manualOnly);
    int FindServerChannelRecording(int videoIndex, int audioIndex, bool manualOnly);

    // ---- Usage ----

    void SetUsage(bool inUse);
    bool IsInUse() const { return m_bInUse.load(); }

protected:
    virtual ~CCaptureDeviceChannel();

private:
    void EstimateTimeBase(unsigned long long deviceTimestamp, unsigned long long localTimestamp);
    bool LoggerTakes(int severity) const;
    void LogTimestampDifference(const wchar_t* text, unsigned long long difference);
    void LogLatency(unsigned long long deviceTimestamp, unsigned long long localTimestamp, long long latency);

    CConnectionContextsList m_cclContexts;
    std::unique_ptr<std::set<EDeviceFeature>> m_upAllowedFeatures;
    IXMLLogger* m_pxlLogger;
    CEarthTime* m_petEarthTime;
    // Guards the records, the feature set, the texts and the earth time pointer.
    CMutualExclusion m_meRecordsExclusion;
    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
    CCaptureDeviceStatusExtension m_cdseStatusExtension;
    CCaptureDeviceRules m_cdrRules;
    std::atomic<EDeviceAccessLevel> m_edalAccessLevel;
    SGeoFences m_gfGeoFences;
    std::wstring m_wsUserName;
    std::wstring m_wsDevicePassword;
    std::wstring m_wsImageAddress;
    std::atomic<bool> m_bInUse;
    std::atomic<bool> m_bWarnOnPositiveLatency;
    std::atomic<bool> m_bWarnOnNegativeLatency;
    std::atomic<int> m_iDeviceID;
    std::atomic<long long> m_llTimeOffset;
    std::atomic<int> m_iTimeBaseState;
    // Guards the two history pointers; the histories are owned.
    CMutualExclusion m_meHistoriesExclusion;
    std::unique_ptr<CEventsHistory> m_upEventsHistory;
    std::unique_ptr<CLocationsHistory> m_upLocationsHistory;
};
