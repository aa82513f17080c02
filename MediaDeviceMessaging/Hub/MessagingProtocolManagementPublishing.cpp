// The hub: files that peers hand over for publishing. The request is stored on the storage
// thread in the downloads tree (the device's folder when that tree is split per device, then
// the local day) and answered with the address the "/Downloads/" pages serve it under.

#include "Hub/MessagingProtocolManagement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Runtime/URLCoding.h"
#include "Storage/DownloadedFileWriter.h"
#include "Storage/PublishFileTask.h"
#include "Wire/MaintenanceMessage.h"

namespace
{

// Names tried after the first one when it is taken: "_2" up to this counter.
const int MAX_NAME_COUNTER = 1000;

// Widens byte by byte without decoding, which is right for ASCII such as the percent-encoded name
// and wrong for raw UTF-8.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// The name with "_n" before its extension (the text from its last '.', unless that '.'
// starts the name).
std::wstring CountedName(const std::wstring& name, int counter)
{
    // With counter 2, "10_15_00_a.txt" becomes "10_15_00_a_2.txt", and a name without a dot gets
    // the counter at its end. A dot at index 0 is not taken for an extension, so ".cfg" gives
    // ".cfg_2".
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || dot == 0)
        dot = name.size();
    return name.substr(0, dot) + L"_" + std::to_wstring(counter) + name.substr(dot);
}

// Writes all bytes; false on any failure.
bool WriteWhole(int file, const char* data, int length)
{
    // A length of zero skips the loop and succeeds, so an empty file counts as written.
    int written = 0;
    while (written < length)
    {
        // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // written. A signal that interrupts the call (EINTR) is no failure and the same range is
        // tried again.
        ssize_t n = write(file, data + written, static_cast<size_t>(length - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<int>(n);
    }
    return true;
}

} // namespace

// Stores the data in the device's day folder and returns a PFR_ code. The cheap checks (clock,
// name, data) come first, then the folder, the access check and the file itself. On a refusal url
// holds just the base address set at the top, because the folder and name are appended after the
// file is completely written.
int CMessagingProtocolManagement::PublishFile(int device, const std::wstring& host, const std::wstring& name,
                                              const void* data, int length, std::wstring& url,
                                              CMessagingConnnectionContext* requester)
{
    CFunctionSwitch fs("MPM::PF");
    url = L"http://" + host + L":" + std::to_wstring(PUBLISHED_FILES_PORT) + L"/Downloads/";

    // Logs the refusal and hands the given result back, so that a check can refuse in one return
    // statement. An empty detail leaves the directory out of the record.
    auto refuse = [&](const wchar_t* text, int result, const std::wstring& detail) {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(text);
            record.AddParameter(L"File", name.c_str());
            record.AddParameter(L"Device", device);
            if (!detail.empty())
                record.AddParameter(L"Directory", detail.c_str());
            if (requester)
                requester->AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return result;
    };

    // One time reading gives both the day folder and the name prefix, so the two cannot fall on
    // different days around midnight. m_pfnLocalCalendarTime, when set, replaces the system clock.
    mu::STimeComponents now;
    if (m_pfnLocalCalendarTime)
        m_pfnLocalCalendarTime(now);
    else
        mu::GetCurrentLocalTimeComponents(now);
    // Folder and file name are both made from the time, so a clock that is not set would file the
    // data under a wrong day.
    if (!mu::IsCurrentTimeSane(now))
        return refuse(L"Publish file refused: the local clock is not set", PFR_CLOCK_NOT_SANE, std::wstring());

    // A bare name only: the file stays in its day folder.
    std::string narrowName = mu::WideStringToNarrow(name);
    if (!mu::IsValidNonPathFileName(name) || narrowName.empty())
        return refuse(L"Publish file invalid file name", PFR_FILE_NOT_CREATED, std::wstring());
    // Null data is accepted with a length of zero, which stores an empty file.
    if (length < 0 || (length > 0 && !data))
        return refuse(L"Publish file invalid data", PFR_FILE_NOT_CREATED, std::wstring());

    CMediaRecorderConfiguration* configuration = GetLocalRecorderConfigPtr();
    std::wstring relative;
    std::wstring full;
    if (!configuration || !configuration->GetDirectoryForTime(EFTC_DOWNLOADS, now, device, relative, full))
        return refuse(L"Publish file folder not created", PFR_FOLDER_NOT_CREATED, std::wstring());
    std::string root = mu::WideStringToNarrow(configuration->GetRootDir(EFTC_DOWNLOADS));

    // The prefix is nine characters and the terminator, which fits the 16: at 9:05:07 it is
    // "09_05_07_", and "a.txt" is stored as "09_05_07_a.txt".
    wchar_t prefix[16];
    std::swprintf(prefix, sizeof(prefix) / sizeof(prefix[0]), L"%02d_%02d_%02d_", now.m_iHour, now.m_iMinute,
                  now.m_iSecond);
    std::wstring stored = prefix + name;

    // One device decides both the folder and the right to write into it.
    if (!IsFilePublishingAllowed(requester, device, length))
        return refuse(L"Publish file access denied", PFR_FILE_NOT_CREATED, relative);

    // From here on the descriptor must be closed on each way out. The file is opened and removed
    // relative to it, so both act on this folder even if its path is renamed meanwhile.
    int folder = CDownloadedFileWriter::OpenFolderBelow(root, mu::WideStringToNarrow(relative));
    if (folder < 0)
        return refuse(L"Publish file folder not created", PFR_FOLDER_NOT_CREATED, relative);

    // A new file only: a name taken (by a file or a link) moves on to the next counter.
    int file = -1;
    // Counter 1 is the plain name, so the loop tries that and then the suffixes "_2" to "_1000".
    // O_EXCL makes the test for a free name and the creation one step, so two writers cannot get
    // the same file.
    for (int counter = 1; counter <= MAX_NAME_COUNTER; ++counter)
    {
        std::wstring candidate = counter == 1 ? stored : CountedName(stored, counter);
        // Non-blocking only for the open, so that a FIFO placed there cannot hold the thread.
        file = openat(folder, mu::WideStringToNarrow(candidate).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
        if (file >= 0)
        {
            stored = candidate;
            break;
        }
        // Another error, such as missing rights or a full disk, would not go away with another
        // name, so the search ends with file still negative.
        if (errno != EEXIST)
            break;
    }
    if (file < 0)
    {
        close(folder);
        return refuse(L"Publish file not created", PFR_FILE_NOT_CREATED, relative);
    }
    // Clears O_NONBLOCK, which was wanted for the open alone, so that the writes below block as
    // usual.
    fcntl(file, F_SETFL, 0);
    std::string narrowStored = mu::WideStringToNarrow(stored);
    bool written = WriteWhole(file, static_cast<const char*>(data), length);
    // Some file systems report a failed write only at close, so a failing close also makes the
    // file incomplete.
    if (close(file) != 0)
        written = false;
    if (!written)
    {
        // A part of the file is no published file.
        unlinkat(folder, narrowStored.c_str(), 0);
        close(folder);
        return refuse(L"Publish file write failure", PFR_FILE_NOT_CREATED, relative);
    }
    close(folder);
    // Counted after the file is complete, so refused and failed requests use up nothing of the
    // device's daily bound.
    TallyPublishedFile(device, length, true);

    // Separators become '/' and blanks '+' in the folder part; the name is percent-encoded,
    // so that the "/Downloads/" route decodes it back to the stored name.
    std::wstring path = relative;
    // A folder part "a\b c" becomes "a/b+c" in the address. The copy is changed, and relative
    // keeps its form for the record below.
    for (wchar_t& c : path)
    {
        if (c == L'\\' || c == L'/')
            c = L'/';
        else if (c == L' ')
            c = L'+';
    }
    std::string encoded = narrowStored;
    mu::EncodeURL(encoded);
    url += path + L"/" + Widen(encoded);
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"File published");
        record.AddParameter(L"File", stored.c_str());
        record.AddParameter(L"Directory", relative.c_str());
        record.AddParameter(L"Size", length);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
    return PFR_STORED;
}

// Decides whether this device may take another file of this length. A null requester or a link the
// server opened itself skips the access level, but the daily bound holds for them too. The check
// reserves nothing: PublishFile runs it before a request is queued and again when the file is
// stored.
bool CMessagingProtocolManagement::IsFilePublishingAllowed(CMessagingConnnectionContext* requester, int device,
                                                           long long length)
{
    const wchar_t* refusal = nullptr;
    if (requester && !requester->IsServerOpenedLink())
    {
        // A device identifier of zero or below names no device, so the requester's default level
        // is used instead.
        EDeviceAccessLevel held = device > 0 ? GetDeviceAccessLevel(device, requester) : GetDefaultAccessLevel(requester);
        if (!CAccessPermissionTables::IsAccessPermitted(held, EDAL_LEVEL_ACTIVE))
            refusal = L"Publish file permission denied";
    }
    // The bound is tested after the access level, so a denied requester is told of the permission
    // and not of the bound.
    if (!refusal && !TallyPublishedFile(device, length, false))
        refusal = L"Publish file bound of the device reached";
    if (!refusal)
        return true;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(refusal);
        record.AddParameter(L"Device", device);
        if (requester)
            requester->AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return false;
}

// A value of zero or below leaves that limit as it is, so one limit can be changed without the
// other.
void CMessagingProtocolManagement::SetPublishedFilesLimits(int files, long long bytes)
{
    CMutexProtection lock(m_mePublished, 0xFFFFFFFFUL);
    if (files > 0)
        m_iMaxPublishedFiles = files;
    if (bytes > 0)
        m_llMaxPublishedBytes = bytes;
}

// Tests whether one more file fits the device's bounds for the local day, and books it when count
// is true. Test and booking happen under one lock. With count false the totals stay the same,
// apart from the reset on a new day.
bool CMessagingProtocolManagement::TallyPublishedFile(int device, long long length, bool count)
{
    mu::STimeComponents now;
    if (m_pfnLocalCalendarTime)
        m_pfnLocalCalendarTime(now);
    else
        mu::GetCurrentLocalTimeComponents(now);
    // The day as one comparable number: 1 June 2024 gives 20240601.
    int day = now.m_iYear * 10000 + now.m_iMonth * 100 + now.m_iDay;
    CMutexProtection lock(m_mePublished, 0xFFFFFFFFUL);
    SPublishedTally& tally = m_mapPublished[device];
    // The first call on another day starts the device's tally again from zero; no timer is needed
    // for it.
    if (tally.m_iDay != day)
        tally = SPublishedTally{day, 0, 0};
    // Compares with the bytes left instead of adding to the bytes used, so a huge length cannot
    // overflow the sum. With a bound of 100 and 70 used, 30 still fits and 31 does not.
    if (tally.m_iFiles >= m_iMaxPublishedFiles || length < 0 || length > m_llMaxPublishedBytes - tally.m_llBytes)
        return false;
    if (count)
    {
        ++tally.m_iFiles;
        tally.m_llBytes += length;
    }
    return true;
}

// Takes a peer's request, checks it and queues it for the storage thread. True means that it is
// queued, not that the file is stored. The checks that call refuse also send the peer an answer
// carrying its own receive token.
bool CMessagingProtocolManagement::PublishFile(CMessagingConnnectionContext* context,
                                               const SMaintenanceMessage& message)
{
    CFunctionSwitch fs("MPM::PFR");
    IScheduler* scheduler = GetLocalStorageScheduler();
    if (!context || !scheduler)
        return false;
    // A refused peer gets the answer at once, with the base address and PFR_FILE_NOT_CREATED
    // whatever the reason was; the reason itself goes to the log.
    auto refuse = [&](const wchar_t* text) {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(text);
            record.AddParameter(L"File", message.m_wsFileName.c_str());
            record.AddParameter(L"Device", message.m_iDeviceID);
            record.AddParameter(L"Size", message.m_iExtraDataSize);
            context->AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        std::wstring url = L"http://" + message.m_wsAddress + L":" + std::to_wstring(PUBLISHED_FILES_PORT) +
                           L"/Downloads/";
        SMaintenanceMessage answer = CPublishFileTask::BuildAnswer(message.m_iReceiveToken, url, PFR_FILE_NOT_CREATED);
        context->SendMessage(answer, 0);
        return false;
    };

    // Checked before anything is copied: the storing checks again on the storage thread.
    if (!mu::IsValidNonPathFileName(message.m_wsFileName) || mu::WideStringToNarrow(message.m_wsFileName).empty())
        return refuse(L"Publish file invalid file name");
    // A missing buffer or a size of zero or below counts as zero bytes, so the queue total cannot
    // be lowered by a negative size.
    long long bytes = message.m_pExtraData && message.m_iExtraDataSize > 0 ? message.m_iExtraDataSize : 0;
    if (!IsFilePublishingAllowed(context, message.m_iDeviceID, bytes))
        return refuse(L"Publish file access denied");
    // The request is counted before the comparison, so a refusal has to take the count back. With
    // a maximum of N, the request that raises the counter to N + 1 is turned away.
    if (++m_iQueuedPublishRequests > MAX_QUEUED_PUBLISH_REQUESTS)
    {
        --m_iQueuedPublishRequests;
        return refuse(L"Publish file refused: too many requests waiting");
    }
    // At this point both counters hold the request, so both are undone together here, unlike in
    // the branch above.
    if ((m_llQueuedPublishBytes += bytes) > MAX_QUEUED_PUBLISH_BYTES)
    {
        EndQueuedPublishRequest(bytes);
        return refuse(L"Publish file refused: too many requests waiting");
    }
    CPublishFileTask* task = new CPublishFileTask(this, context, message);
    // Set once both counters have accepted the request; the refusals above have undone their own
    // counting.
    task->SetCounted();
    if (scheduler->Schedule(0, "publish file", task, nullptr, nullptr, nullptr, 0))
        return true;
    // A false from Schedule leaves the task with this method, which must free it.
    delete task;
    return false;
}

// Undoes the counting of one queued request. The bytes must be the same number that was added for
// it, or the total drifts and the bound no longer fits the queue.
void CMessagingProtocolManagement::EndQueuedPublishRequest(long long bytes)
{
    --m_iQueuedPublishRequests;
    m_llQueuedPublishBytes -= bytes;
}
