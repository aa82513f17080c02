#pragma once

// The recordings export's view of the hub (IRecordingsExportHub). Holds no reference: its
// owner keeps the hub alive.

#include "UserAreaWebExtension/RecordingsExportHub.h"

class CMessagingProtocolManagement;

class CRecordingsExportHubAccess : public IRecordingsExportHub
{
public:
    explicit CRecordingsExportHubAccess(CMessagingProtocolManagement* hub) : m_pmpmHub(hub) {}

    IScheduler* GetExportScheduler() override;
    std::wstring GetRecordingsRoot() override;
    bool SendHTTPContent(int contextIndex, const char* contentType, const std::string& content,
                         bool withBody) override;
    IXMLLogger* GetLogger() override;

private:
    CMessagingProtocolManagement* m_pmpmHub;
};
