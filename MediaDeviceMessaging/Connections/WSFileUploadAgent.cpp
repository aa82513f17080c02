#include "Connections/WSFileUploadAgent.h"

#include "Connections/FileTransferHub.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/ContentTypes.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"

#include <algorithm>
#include <string>

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const char READ_TASK_NAME[] = "read ws file block";
const char SEND_TASK_NAME[] = "send ws file block";
const char NO_CACHE_LINES[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
} // namespace

CWSFileUploadAgent::CWSFileUploadAgent()
    : m_stmReadTask(this, &CWSFileUploadAgent::TimeToReadNextBlock, &CWSFileUploadAgent::AbortScheduledOp),
      m_stmSendTask(this, &CWSFileUploadAgent::TimeToSendBlock, &CWSFileUploadAgent::AbortScheduledOp)
{
}

CWSFileUploadAgent::~CWSFileUploadAgent() = default;

int CWSFileUploadAgent::GetState()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iState;
}

bool CWSFileUploadAgent::Start()
{
    if (!m_faFile.OpenRegular(m_wsPath.c_str(), CFileAccess::FM_READ_EXISTING))
        return false;
    m_ullFileSize = m_faFile.GetSize();
    m_ullRemaining = m_ullFileSize;
    if (m_bRange)
    {
        if (m_ullRangeFirst >= m_ullFileSize)
        {
            m_bUnsatisfiable = true;
            m_ullRemaining = 0;
        }
        else
        {
            unsigned long long rest = m_ullFileSize - m_ullRangeFirst;
            m_ullRemaining = m_ullRangeCount == 0 || m_ullRangeCount > rest ? rest : m_ullRangeCount;
            if (!m_faFile.SetPosition(m_ullRangeFirst))
                return false;
        }
    }
    if (m_ullRemaining == 0)
        m_bDone = true;
    size_t dot = m_wsPath.rfind(L'.');
    size_t slash = m_wsPath.rfind(L'/');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
        m_wsExtension = m_wsPath.substr(dot + 1);
    else
        m_wsExtension.clear();
    // Nothing can go to a connection that is gone.
    if (!SendHTTPHeader())
        m_bDone = true;
    if (!m_bDone)
    {
        // Before the first block: the last one may be out before this returns.
        SetReplyContinues(true);
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        ScheduleReadNextBlock();
    }
    return true;
}

bool CWSFileUploadAgent::SendHTTPHeader()
{
    CStickyScope scope;
    CMessagingConnnectionContext* connection = m_pHub ? m_pHub->GetContextByIndex(m_iContextIndex, scope) : nullptr;
    if (!connection)
        return false;
    std::string extension;
    for (wchar_t c : m_wsExtension)
        extension += c > 0 && c < 0x80 ? char(c) : '_';
    std::string contentType;
    mu::FindContentTypeForFileExt(extension.c_str(), int(extension.size()), contentType);
    if (!m_bRange)
        return connection->SendHTTPContentHeader(contentType.c_str(), m_bCacheable, m_ullFileSize);
    std::string header;
    const char* cacheLines = m_bCacheable ? "" : NO_CACHE_LINES;
    if (m_bUnsatisfiable)
        header = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(m_ullFileSize) +
                 "\r\nContent-Length: 0\r\n" + cacheLines + "\r\n";
    else
        header = "HTTP/1.1 206 Partial Content\r\nContent-Type: " + contentType + "\r\nContent-Range: bytes " +
                 std::to_string(m_ullRangeFirst) + "-" + std::to_string(m_ullRangeFirst + m_ullRemaining - 1) + "/" +
                 std::to_string(m_ullFileSize) + "\r\nContent-Length: " + std::to_string(m_ullRemaining) + "\r\n" +
                 cacheLines + "\r\n";
    return connection->SendMessage(header.data(), static_cast<int>(header.size()), nullptr);
}

void CWSFileUploadAgent::SetReplyContinues(bool continues)
{
    CStickyScope scope;
    if (CMessagingConnnectionContext* connection = m_pHub ? m_pHub->GetContextByIndex(m_iContextIndex, scope) : nullptr)
        connection->SetHTTPReplyContinues(continues);
}

void CWSFileUploadAgent::ScheduleReadNextBlock()
{
    m_iState = ST_READ_SCHEDULED;
    AddRef();
    if (!m_pisReadScheduler ||
        !m_pisReadScheduler->Schedule(0, READ_TASK_NAME, &m_stmReadTask, nullptr, nullptr, nullptr, 0))
    {
        m_bDone = true;
        // The caller still holds its own reference.
        Release();
    }
}

void CWSFileUploadAgent::TimeToReadNextBlock(IScheduler*, void*, int, bool&)
{
    int length = int(std::min<unsigned long long>(m_ullRemaining, BLOCK_SIZE));
    if (length > 0 && !m_bDone)
    {
        int read = m_faFile.Read(m_ucBlock, length);
        if (read <= 0 || read > length)
        {
            if (!m_bDone.exchange(true))
                EndCutShort(L"read failure", IBaseLogger::SEV_ERROR);
        }
        else
        {
            m_iBlockLength = read;
            m_ullRemaining -= static_cast<unsigned long long>(read);
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            // Closed meanwhile: nothing more is scheduled.
            if (!m_bDone)
            {
                m_iState = ST_SEND_SCHEDULED;
                AddRef();
                if (!m_pisSendScheduler ||
                    !m_pisSendScheduler->Schedule(0, SEND_TASK_NAME, &m_stmSendTask, nullptr, nullptr, nullptr, 0))
                {
                    m_bDone = true;
                    Release();
                }
            }
        }
    }
    // The read task's reference; it may be the last.
    Release();
}

void CWSFileUploadAgent::TimeToSendBlock(IScheduler*, void*, int, bool&)
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_bDrainSignalled = false;
    }
    CStickyScope scope;
    CMessagingConnnectionContext* connection = m_pHub ? m_pHub->GetContextByIndex(m_iContextIndex, scope) : nullptr;
    if (!connection || m_bDone)
        m_bDone = true;
    else if (!connection->SendMessage(m_ucBlock, m_iBlockLength, nullptr))
    {
        if (!m_bDone.exchange(true))
            EndCutShort(L"block refused", IBaseLogger::SEV_WARNING);
    }
    else
    {
        m_ullSent += static_cast<unsigned long long>(m_iBlockLength);
        if (m_ullRemaining == 0)
        {
            m_bDone = true;
            connection->SetHTTPReplyContinues(false);
        }
    }
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_iState = ST_WAITING_FOR_SPACE;
        if (!m_bDone && (m_bDrainSignalled || connection->GetReliableOutputQueueAvailableLength() >= BLOCK_SIZE))
            ScheduleReadNextBlock();
    }
    // The send task's reference; it may be the last.
    Release();
}

void CWSFileUploadAgent::EndCutShort(const wchar_t* reason, IBaseLogger::Severity severity)
{
    CStickyScope scope;
    CMessagingConnnectionContext* connection = m_pHub ? m_pHub->GetContextByIndex(m_iContextIndex, scope) : nullptr;
    if (!connection)
        return;
    IXMLLogger* logger = m_pHub->GetLogger();
    if (logger && logger->GetLowestLoggerServerity() <= severity)
    {
        CXMLLogMessage record(L"Web file answer cut short");
        record.AddParameter(L"Reason", reason);
        record.AddParameter(L"Size", static_cast<long long>(m_ullFileSize));
        record.AddParameter(L"Sent", static_cast<long long>(m_ullSent));
        connection->AppendMinimalConnectionParameters(record);
        record.Send(logger, severity);
    }
    // The header announced the whole size: the peer learns of the shorter body by the end of
    // the connection, and nothing else may follow on it.
    connection->SetHTTPReplyContinues(false);
    connection->EndHTTPAfterReply(nullptr, severity);
}

void CWSFileUploadAgent::ContinueWriteReliableBuffer()
{
    if (m_bDone)
        return;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_bDone)
        return;
    if (m_iState == ST_WAITING_FOR_SPACE)
        ScheduleReadNextBlock();
    else
        m_bDrainSignalled = true;
}

void CWSFileUploadAgent::Close()
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_bDone = true;
    }
    // The abort handlers release the references the tasks held.
    if (m_pisReadScheduler)
        m_pisReadScheduler->RemoveTask(&m_stmReadTask, nullptr);
    if (m_pisSendScheduler)
        m_pisSendScheduler->RemoveTask(&m_stmSendTask, nullptr);
}

void CWSFileUploadAgent::AbortScheduledOp(IScheduler*, void*, int)
{
    Release();
}
