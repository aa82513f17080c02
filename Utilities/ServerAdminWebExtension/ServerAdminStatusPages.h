#pragma once

// The administration site's pages of the server's running state: the folders in use, the
// traffic summary, every connection (with the push clients), the user-to-device calls, the
// latest log messages and events, the local network addresses, and the plain-text reports of
// the schedulers, the recorders and the connections. They only read. The long lists
// (connections, calls, events) are paged, 20 rows a page by the parameter "from", and the
// hub copies only the rows of the page shown. Every text from outside (peers, devices, logs,
// folders, interfaces) is escaped where it lands.
//
// Each page is written from what its handler gathered, so that the writers can be used with
// other sources than the running hub.

#include <functional>
#include <string>
#include <vector>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

class CEventsHistory;
class CLogRecorder;
class IAdministrationStatus;
class IScheduler;
struct SFCMClientStatisticEntry;

// Rows of a page of the connections, calls and events lists.
const int STATUS_ROWS_PER_PAGE = 20;
// The room of a plain-text report.
const int STATUS_REPORT_SIZE = 65536;

struct SFolderRow
{
    const char* m_pszName;
    std::wstring m_wsPath;
};

struct STrafficFigures
{
    int m_iInputThreads = 0;
    // The input threads' idle time of the last second, summed (microseconds), when known.
    bool m_bHasWaitTime = false;
    long long m_llWaitTime = 0;
    int m_iPoolPackets = 0; // in the pool now
    int m_iUsedPackets = 0; // of those, in use now
    long long m_llReceivedBytes = 0;
    long long m_llReceivedPackets = 0;
    int m_iLastReceivedBytes = 0;
    int m_iLastReceivedPackets = 0;
    long long m_llSentBytes = 0;
    long long m_llSentPackets = 0;
    int m_iLastSentBytes = 0;
    int m_iLastSentPackets = 0;
    int m_iLostPackets = 0;
    int m_iLongDelay = 0;
    int m_iLongQueue = 0;
    int m_iTooManyPackets = 0;
};

struct SNetworkInterfaceRow
{
    std::wstring m_wsName;
    int m_iPriority = 0;
    std::string m_sAddress;
};

struct SNetworkInformation
{
    std::vector<std::string> m_vAddresses;
    bool m_bHasInterfaceList = false;
    std::vector<SNetworkInterfaceRow> m_vInterfaces;
};

// The name and the country of a remote address as far as they are known now (never waits).
typedef std::function<void(const std::string& address, std::string& name, std::string& country)> FAddressNames;
// A report writer: fills the buffer of the size given, returns the length written.
typedef std::function<int(char* buffer, int size)> FTextReport;

bool WriteFilesAndFoldersPage(const std::vector<SFolderRow>& rows, IWebServerExtContext* context);
bool WriteTrafficSummaryPage(const STrafficFigures& figures, IWebServerExtContext* context);
// The push clients, then the page of connections that "from" names.
bool WriteConnectionsPage(IAdministrationStatus* status, const std::vector<SFCMClientStatisticEntry>& pushClients,
                          const FAddressNames& names, const CURLParamsMap& parameters,
                          IWebServerExtContext* context);
bool WriteCallsPage(IAdministrationStatus* status, const CURLParamsMap& parameters, IWebServerExtContext* context);
// The recorder's table cut (oldest rows first) so that the whole answer fits in what the
// connection's write queue can take now; "No log recorder" without one.
bool WriteLatestLogMessagesPage(CLogRecorder* recorder, IWebServerExtContext* context);
bool WriteLatestEventsPage(CEventsHistory* history, const CURLParamsMap& parameters, IWebServerExtContext* context);
// Null: "No network information".
bool WriteInternetProtocolPage(const SNetworkInformation* information, IWebServerExtContext* context);
// The scheduler's queue as text; false, nothing written, without a scheduler.
bool ReportSchedulerJobs(IScheduler* scheduler, IWebServerExtContext* context);
// The report as text; false, nothing written, without a writer.
bool WriteTextReport(const FTextReport& report, IWebServerExtContext* context);

bool FilesAndFolders(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                     IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                     bool withBody);
bool TrafficSummary(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                    bool withBody);
bool Connections(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                 IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                 bool withBody);
bool Calls(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
           const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool LatestLogMessages(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       bool withBody);
bool LatestEvents(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                  IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                  bool withBody);
bool InternetProtocol(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      bool withBody);
bool ReportMainSchedulerJobs(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                             bool withBody);
bool ReportStorageSchedulerJobs(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                IWebServerExtContext* context, const std::string& path,
                                const CURLParamsMap& parameters, bool withBody);
bool ReportSendingSchedulerJobs(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                IWebServerExtContext* context, const std::string& path,
                                const CURLParamsMap& parameters, bool withBody);
bool ReportRecordingState(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          bool withBody);
bool ReportConnectionsState(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                            IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                            bool withBody);
