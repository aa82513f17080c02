#pragma once

// What the recordings export of the user web area asks of the hub: the storage thread's
// scheduler that runs the exports, the recordings root, a late answer on a connection found
// again by its index, and the server log.

#include <string>

class IScheduler;
class IXMLLogger;

class IRecordingsExportHub
{
public:
    // The local storage scheduler; null before the hub has one. No reference is handed out.
    virtual IScheduler* GetExportScheduler() = 0;
    // The recorder configuration's recordings root; empty when there is none.
    virtual std::wstring GetRecordingsRoot() = 0;
    // "200 OK" with the content (only its length without the body) on the connection with this
    // index, which then no longer waits for a late answer; false when the connection is gone.
    virtual bool SendHTTPContent(int contextIndex, const char* contentType, const std::string& content,
                                 bool withBody) = 0;
    // Null when the hub has none.
    virtual IXMLLogger* GetLogger() = 0;

protected:
    ~IRecordingsExportHub() = default;
};
