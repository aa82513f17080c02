// The storage functional state of the recordings volume.

#include "Hub/StorageFunctionalState.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/StateReport.h"
#include "Storage/StorageFunctionalStateHandler.h"

namespace
{

// The name is fixed, so each run uses the same path in the recordings root and overwrites what an
// earlier, interrupted run left there.
const wchar_t STORAGE_TEST_FILE[] = L"TestFile.tmp";
const char STORAGE_TEST_TEXT[] = "Hello Storage.\r\n";
// Counts the characters of the text without its terminating zero: 14 for "Hello Storage." and 2
// for the line end. It must change together with the text, because a write of fewer bytes is taken
// as a fault.
const int STORAGE_TEST_LENGTH = 16;
// Below 1 GiB the volume counts as limited.
const unsigned long long LIMITED_VOLUME_SIZE = 1073741823ULL;

} // namespace

// The checks run from cheap to costly, and the write test is skipped when the volume could not be
// measured or is full. The state is published once, at the end, so the handlers don't see the
// provisional values set on the way.
void CStorageFunctionalState::AnalyzeStorageFunctionalState()
{
    CFunctionSwitch fs("MPM::ASFS");
    std::wstring root;
    if (CMediaRecorderConfiguration* configuration = m_hub.GetLocalRecorderConfigPtr())
        root = configuration->GetRootDir(EFTC_RECORDING);
    unsigned long long total = 0;
    unsigned long long free = 0;
    bool measured = false;
    if (!root.empty())
        measured = m_hub.MeasureStorageDiskSpace(root.c_str(), total, free);
    EStorageFunctionalState state = ESFS_MISSING;
    // No configuration, an empty root and a failed measurement all end here as missing. The next
    // branch calls the volume full when less than 1/256 of it is free: a volume of 256 GiB is full
    // below 1 GiB.
    if (!measured)
        state = ESFS_MISSING;
    else if (free < (total >> 8))
        state = ESFS_FULL;
    else
    {
        // Provisional: a failed open, write or delete below replaces it.
        state = total <= LIMITED_VOLUME_SIZE ? ESFS_LIMITED : ESFS_OK;
        std::wstring path = root;
        if (path.back() != L'/' && path.back() != L'\\')
            path += mu::GetFolderSeparator();
        path += STORAGE_TEST_FILE;
        // The name is the server's own: a link or a special file left under it goes first,
        // and the test writes only into a regular file of its own.
        struct stat info;
        std::string narrow = mu::WideStringToNarrow(path);
        if (lstat(narrow.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            unlink(narrow.c_str());
        CFileAccess file;
        if (!file.OpenRegular(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE))
            state = ESFS_READ_ONLY;
        else
        {
            int written = file.Write(STORAGE_TEST_TEXT, STORAGE_TEST_LENGTH);
            file.Close();
            bool deleted = mu::DeleteFilePath(path.c_str());
            // The delete is tried even after a short write, so that the test file does not stay
            // behind.
            if (!deleted || written < STORAGE_TEST_LENGTH)
                state = ESFS_FAULTY;
        }
    }
    SetStorageFunctionalState(state);
}

void CStorageFunctionalState::SetStorageFunctionalState(EStorageFunctionalState state)
{
    // The exchange stores the new state and yields the old one in a single atomic step, so of two
    // threads setting the same new state only one goes on to notify.
    if (m_hub.m_esfsStorageState.exchange(state) == state)
        return;
    if (IStorageFunctionalStateHandler* handler = m_hub.m_psfshStateHandler.load())
        handler->HandleStorageFunctionalState(state);
    m_hub.m_cdhvLocalDevices.HandleStorageFunctionalState(state);
}
