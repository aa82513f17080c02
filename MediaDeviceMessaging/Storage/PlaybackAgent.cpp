/*
 * Plays a recording back from disk by turning its index records and media bytes into timed packets
 * for a chain of monitors. Init opens the file set, after which Play starts a cycle: ReadNextFrame
 * loads one frame on the reading scheduler, SendNextPacket cuts it into parts on the sending
 * scheduler, and AdvanceFrame works out the pause before the next read. Both schedulers and the
 * commands share the state under m_meLock, which is released while the hub has a packet. Tickets,
 * m_uiFrameGeneration and m_bPositionChanged therefore tell a task or a returning sender that its
 * frame is out of date. Scheduled tasks and packets under way each hold a reference to the agent.
 */
#include "Storage/PlaybackAgent.h"

#include <algorithm>
#include <cstring>

#include "Data/EasyXML.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Recording/MediaRecorder.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MonitorMessage.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const long long RETRY_READ_DELAY = 1000000;     // microseconds
const long long SEND_DELAY = 100;               // microseconds
const long long RETRY_SEND_DELAY = 100000;      // microseconds
const long long MIN_READ_DELAY = 100;           // microseconds
const long long FILE_CHECK_PERIOD = 10000000;   // microseconds
// Caps both the time one timestamp gap may add to the pacing sum and the lead that playback may
// build up.
const unsigned long long MAX_SLEEP = 1000000;   // microseconds
const unsigned long long LEAD_DIVIDEND = 262144000000ULL;
// A frame larger than this comes from a damaged index: it is passed over.
const unsigned long long MAX_FRAME_SIZE = 64ULL * 1024 * 1024;

// A description is small: a larger file is no description.
const unsigned long long MAX_DESCRIPTION_SIZE = 1024 * 1024;

// A description read as a regular file only (no link, no FIFO).
CEasyXMLNode LoadDescription(CEasyXML& document, const std::wstring& path)
{
    std::string bytes;
    if (!CFileAccess::ReadRegularFile(path.c_str(), bytes, MAX_DESCRIPTION_SIZE))
        return CEasyXMLNode();
    // Skips a UTF-8 byte order mark, so the parser starts at the markup. The comparison also works
    // on a file shorter than three bytes.
    size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return document.LoadFromText(bytes.data() + start, static_cast<int>(bytes.size() - start));
}

// Exactly these three spellings count as true; "TRUE" or " 1" do not.
bool IsFlagTrue(const std::wstring& text)
{
    return text == L"True" || text == L"true" || text == L"1";
}

// Changes A to Z only, so the result does not depend on the locale.
std::wstring LowerAscii(const std::wstring& text)
{
    std::wstring lower = text;
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower;
}

// The description items that SetNextMediaFile compares.
struct SDescriptionKey
{
    bool m_bLocal = false;
    int m_iDevice = 0;
    // -1 stands for a channel that the description does not have. SetNextMediaFile uses the same
    // value for the current recording, so two recordings without audio match.
    int m_iVideo = -1;
    int m_iAudio = -1;
    mu::STimeComponents m_tcStart;
};

// Only a missing root or an unusable start time makes this fail. Without a device number the key
// keeps 0, and without a channel it keeps -1.
bool ReadDescriptionKey(const std::wstring& path, SDescriptionKey& key)
{
    CEasyXML document;
    CEasyXMLNode root = LoadDescription(document, path);
    if (!root.IsValid())
        return false;
    std::wstring local;
    key.m_bLocal = root.GetAttributeValue(L"vuz:LocalDevice", local) && IsFlagTrue(local);
    root.GetChildValue(L"vuz:DeviceID", key.m_iDevice);
    CEasyXMLNode video = root.GetChildByName(L"vuz:VideoChannel");
    if (video.IsValid())
        video.GetAttributeValue(L"vuz:Index", key.m_iVideo);
    CEasyXMLNode audio = root.GetChildByName(L"vuz:AudioChannel");
    if (audio.IsValid())
        audio.GetAttributeValue(L"vuz:Index", key.m_iAudio);
    std::wstring start;
    return root.GetChildValue(L"vuz:StartingTime", start) && mu::GetTimeComponentsFromString(start, key.m_tcStart);
}

} // namespace

CPlaybackAgent::CPlaybackAgent(CPreciseTimer::PFN_RawClock clock)
    : m_iAgentNumber(-1), m_ppsServices(nullptr), m_pisReading(nullptr), m_pisSending(nullptr),
      m_puiMonitorIDs(nullptr), m_iNumMonitors(0), m_iDeviceID(0), m_eshtStorageHostType(ESHT_UNDEFINED),
      m_bSendLocations(false), m_uiMaxPacketDataSize(1000), m_iCommandIndex(0), m_iRecordedDevice(0),
      m_bLocalDevice(false), m_ullStartSeconds(0), m_bAudioPresent(false), m_bVideoPresent(false),
      m_bEncryptionConfigured(false), m_bEncrypted(false), m_iKeyPosition(0), m_iIndexVersion(0),
      m_ullFrameCount(0), m_ullMediaSize(0), m_iIndexPosition(0), m_iChannel(0), m_ullOffset(0),
      m_ullTimestamp(0), m_iNextChannel(0), m_ullNextOffset(0), m_ullNextTimestamp(0), m_ullFirstTimestamp(0),
      m_ullLastTimestamp(0), m_ullDuration(0), m_uiFrameSize(0), m_uiRemaining(0), m_uiDataPosition(0), m_bFrameLoaded(false),
      m_bEndWait(false), m_ullEndWaitFrames(0), m_ullEndWaitMediaSize(0), m_dSpeed(1.0), m_iFrameRate(0),
      m_iVideoBitrate(0), m_iAudioBitrate(0), m_ullLeadAllowance(MAX_SLEEP), m_ullSleepSum(0), m_ullElapsed(0),
      m_ullLongestFrame(0), m_bPauseRunning(false), m_iPacketNumber(0), m_llLastReadDelay(-1),
      m_iPlayingState(PS_NEW), m_bPositionChanged(false), m_bRepositioning(false), m_bPacketInFlight(false),
      m_bEndReached(false), m_bEndPending(false), m_bSendCallActive(false), m_uiFrameGeneration(0),
      m_iReadTicket(1), m_iSendTicket(1)
{
    // Without a clock function the timers keep their own source. With one, the four of them must
    // share it, because their times are added up and compared with each other.
    if (clock)
    {
        m_ptReadWait.SetClockSource(clock);
        m_ptFrame.SetClockSource(clock);
        m_ptPause.SetClockSource(clock);
        m_ptFileCheck.SetClockSource(clock);
    }
}

CPlaybackAgent::~CPlaybackAgent()
{
    // Takes the tasks out of the schedulers and closes the files while the scheduler pointers are
    // still held; the releases follow.
    Close();
    if (m_pisReading)
        m_pisReading->Release();
    if (m_pisSending)
        m_pisSending->Release();
    if (m_ppsServices)
        m_ppsServices->Release();
    delete[] m_puiMonitorIDs;
}

void CPlaybackAgent::SetMaxPacketDataSize(unsigned bytes)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    // A size of 0 is ignored: SendNextPacket would cut parts of no length and never get to the end
    // of a frame.
    if (bytes > 0)
        m_uiMaxPacketDataSize = bytes;
}

void CPlaybackAgent::SetPlaybackServices(IPlaybackServices* services)
{
    // The new references are taken before the old ones are given back, so setting the same
    // services again cannot drop their count to zero in between.
    if (services)
        services->AddRef();
    // The schedulers are counted too: the agent takes its tasks out of them when it closes,
    // whatever the hub has let go of by then.
    IScheduler* reading = services ? services->GetPlaybackReadingScheduler() : nullptr;
    IScheduler* sending = services ? services->GetPlaybackSendingScheduler() : nullptr;
    if (reading)
        reading->AddRef();
    if (sending)
        sending->AddRef();
    IPlaybackServices* previous;
    IScheduler* previousReading;
    IScheduler* previousSending;
    {
        CMutexProtection lock(m_meLock, WAIT_FOREVER);
        // Must run before the pointers change, since the tasks sit in the old schedulers.
        RemoveScheduledWork();
        previous = m_ppsServices;
        previousReading = m_pisReading;
        previousSending = m_pisSending;
        m_ppsServices = services;
        m_pisReading = reading;
        m_pisSending = sending;
    }
    // Released outside the lock, because a last Release may run the foreign object's destructor.
    if (previousReading)
        previousReading->Release();
    if (previousSending)
        previousSending->Release();
    if (previous)
        previous->Release();
}

// The key is only stored here. ReadDescription copies it when the next encrypted recording is
// opened, so a file already open goes on with its old key. An empty key switches encryption off
// even when enable is true.
void CPlaybackAgent::SetFileEncryption(bool enable, const std::wstring& key)
{
    m_strConfiguredKey.clear();
    if (!key.empty())
        mu::ConvertString(key.c_str(), static_cast<int>(key.size()), m_strConfiguredKey);
    m_bEncryptionConfigured = enable && !m_strConfiguredKey.empty();
}

// ---- Opening a recording ----

bool CPlaybackAgent::Init(const std::wstring& relativeDirectory, const std::wstring& directoryPath,
                          const std::wstring& baseName)
{
    // Opens the file set and leaves the agent ready at record 0; nothing is scheduled until Play.
    // The order matters: the description supplies the key, the extension and the start time that
    // the later steps use. Each failure returns false, and the files opened up to then are closed.
    CFunctionSwitch fs("PA::I");
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    delete[] m_puiMonitorIDs;
    m_puiMonitorIDs = nullptr;
    m_iNumMonitors = 0;
    // The chain is parsed like the hub's: identifiers above 0 separated by commas.
    std::vector<unsigned int> chain;
    // Entries that are not numbers, are not above 0 or do not fit 32 bits are skipped: "12,,0,7"
    // gives 12 and 7. Parsing stops at the first character that is no digit, so "5x" counts as 5.
    size_t start = 0;
    while (start <= m_wsMonitorsChain.size())
    {
        size_t end = m_wsMonitorsChain.find(L',', start);
        if (end == std::wstring::npos)
            end = m_wsMonitorsChain.size();
        std::wstring entry = m_wsMonitorsChain.substr(start, end - start);
        wchar_t* stop = nullptr;
        long long value = std::wcstoll(entry.c_str(), &stop, 10);
        if (stop != entry.c_str() && value > 0 && value <= 0xFFFFFFFFLL)
            chain.push_back(static_cast<unsigned int>(value));
        start = end + 1;
    }
    if (chain.empty())
        return false;
    // The packet templates point at this array. The send methods replace that pointer by a copy of
    // their own before they release the lock.
    m_puiMonitorIDs = new unsigned int[chain.size()];
    std::copy(chain.begin(), chain.end(), m_puiMonitorIDs);
    m_iNumMonitors = static_cast<int>(chain.size());

    CloseFiles();
    // The folder as it resolves, inside the root when one is set: no link in its path leads
    // out, and the files in it are opened without following links.
    std::wstring folder = directoryPath;
    if (!m_wsRootFolder.empty())
    {
        // Both paths are compared after links are resolved. The separator is part of the
        // comparison: with the root "/data/rec", the folder "/data/rec2" fails because its tenth
        // character is "2" and not "/".
        std::string root = mu::ResolveRealPath(m_wsRootFolder);
        std::string resolved = mu::ResolveRealPath(directoryPath);
        if (root.empty() || resolved.empty() ||
            (resolved != root && resolved.compare(0, root.size() + 1, root == "/" ? root : root + "/") != 0))
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Playback refused: %ls is outside the root",
                            directoryPath.c_str());
            return false;
        }
        // From here on the resolved path is used, not the one passed in, so the files are opened
        // in the folder that was checked.
        mu::ConvertString(resolved.data(), static_cast<int>(resolved.size()), folder);
        mu::AddFolderSeparator(folder);
    }
    m_wsRelativeDirectory = relativeDirectory;
    m_wsDirectoryPath = folder;
    m_wsBaseName = baseName;
    std::wstring basePath = folder + baseName;
    bool headerPresent = false;
    // The description comes first because OpenIndexFile falls back to its start time, and
    // ReadIndexSetMediaPos needs the key.
    if (!ReadDescription(basePath) || !OpenIndexFile(basePath))
        return false;
    ReadHeaderFile(basePath, headerPresent);
    if (!m_faMedia.OpenRegular((basePath + m_wsExtension).c_str(), CFileAccess::FM_READ_EXISTING))
    {
        CloseFiles();
        return false;
    }
    m_ullMediaSize = m_faMedia.GetSize();
    m_ullLastTimestamp = 0;
    // With fewer than two records there is no span to measure, and the duration stays 0.
    if (m_ullFrameCount > 1)
    {
        int channel;
        unsigned long long offset;
        if (!ReadRecordAt(m_ullFrameCount - 1, channel, offset, m_ullLastTimestamp))
            m_ullLastTimestamp = 0;
    }
    // Makes record 0 the current frame and leaves the index file just behind it. ReadNextFrame
    // relies on that: the next record it reads marks where the current frame ends.
    if (!m_faIndex.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(m_iIndexVersion, 0)) ||
        !ReadIndexSetMediaPos())
    {
        CloseFiles();
        return false;
    }
    m_iIndexPosition = 0;
    m_ullFirstTimestamp = m_ullTimestamp;
    // The comparison keeps the unsigned subtraction from wrapping when the last record has no
    // usable time.
    m_ullDuration = m_ullLastTimestamp > m_ullFirstTimestamp ? m_ullLastTimestamp - m_ullFirstTimestamp : 0;

    m_plfLocations.Close();
    // Positions are looked up under the device that made the recording, while the packets carry
    // m_iDeviceID.
    m_plfLocations.SetDeviceID(m_iRecordedDevice);
    m_plfLocations.SetFolder(folder);
    m_plfLocations.Prepare();

    // Without a ".header" file, the bytes in front of the first frame serve as the header. With a
    // first offset of 500, bytes 0 to 499 are read and decrypted from key position 0. The read
    // ends where the first frame starts; after a short read the position has to be set again.
    if (!headerPresent && m_ullOffset > 0 && m_ullOffset <= MAX_FRAME_SIZE)
    {
        m_vHeader.resize(static_cast<size_t>(m_ullOffset));
        int read = 0;
        if (m_faMedia.SetPosition(0))
            read = m_faMedia.Read(m_vHeader.data(), static_cast<int>(m_vHeader.size()));
        if (read == static_cast<int>(m_vHeader.size()))
        {
            m_iKeyPosition = 0;
            Decrypt(m_vHeader.data(), static_cast<unsigned int>(m_vHeader.size()));
        }
        else
        {
            m_vHeader.clear();
            m_faMedia.SetPosition(m_ullOffset);
        }
        if (m_bEncrypted)
            m_iKeyPosition = static_cast<int>(m_ullOffset % m_strKey.size());
    }

    m_iPlayingState = PS_READY;
    // Makes Play read a frame instead of going on with one left from an earlier recording.
    m_bPositionChanged = true;
    m_bEndReached = false;
    m_bEndPending = false;
    m_bEndWait = false;
    m_uiFrameSize = 0;
    m_uiRemaining = 0;
    m_uiDataPosition = 0;
    m_bFrameLoaded = false;
    // A sender that is still waiting for the hub compares this number on its return and then
    // leaves the counters of the new recording alone.
    ++m_uiFrameGeneration;
    m_iPacketNumber = 0;
    m_ptFileCheck.StartTimer();
    // Comes last because the templates copy the chain pointer, the frame count, the media size and
    // the index position set above.
    FillTemplates();
    return true;
}

// Fills the members that describe the recording. It fails without an extension element, a valid
// start time or a bitrate above 0 in total, and for an encrypted recording when no key is
// configured. The device number may be missing and is then 0.
bool CPlaybackAgent::ReadDescription(const std::wstring& basePath)
{
    CEasyXML document;
    CEasyXMLNode root = LoadDescription(document, basePath + L".mfd");
    if (!root.IsValid())
        return false;
    std::wstring text;
    m_bLocalDevice = root.GetAttributeValue(L"vuz:LocalDevice", text) && IsFlagTrue(text);
    std::wstring extension;
    // The element has to be there but may be empty: the media file then has the base name alone.
    if (!root.GetChildValue(L"vuz:MediaFileExtension", extension))
        return false;
    // The extension becomes part of a path: only a dot and letters or digits.
    if (!extension.empty() && !CMediaRecorder::IsValidMediaFileExtension(extension))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Playback refused: invalid media file extension in %ls.mfd",
                        basePath.c_str());
        return false;
    }
    m_wsExtension = extension;
    m_iRecordedDevice = 0;
    root.GetChildValue(L"vuz:DeviceID", m_iRecordedDevice);
    std::wstring start;
    if (!root.GetChildValue(L"vuz:StartingTime", start) || !mu::GetTimeComponentsFromString(start, m_tcStartTime))
        return false;
    mu::SetLocalTimeComponents(m_ullStartSeconds, m_tcStartTime);
    m_bEncrypted = false;
    CEasyXMLNode encryption = root.GetChildByName(L"vuz:Encryption");
    if (encryption.IsValid() && encryption.GetAttributeValue(L"vuz:Enable", text) && IsFlagTrue(text))
        m_bEncrypted = true;
    m_bAudioPresent = m_acaAudio.TryFromXML(root);
    if (m_bAudioPresent)
        m_iAudioBitrate = m_acaAudio.m_iBitrate;
    m_bVideoPresent = m_vcaVideo.TryFromXML(root);
    if (m_bVideoPresent)
    {
        m_iVideoBitrate = m_vcaVideo.m_iBitrate;
        m_iFrameRate = m_vcaVideo.m_iFrameRate;
    }
    if (m_bEncrypted)
    {
        // Refusing here keeps encrypted bytes from being sent out as if they were media. It also
        // guarantees that m_strKey is not empty while m_bEncrypted is set, which the "%
        // m_strKey.size()" calculations depend on.
        if (!m_bEncryptionConfigured)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "Playback refused: %ls is encrypted and no key is configured", basePath.c_str());
            return false;
        }
        m_strKey = m_strConfiguredKey;
    }
    else
        m_strKey.clear();
    // A negative bitrate counts as 0 and cannot cancel out the other channel. The check for 0 also
    // protects the division below.
    long long total = static_cast<long long>(std::max(m_iVideoBitrate, 0)) + std::max(m_iAudioBitrate, 0);
    if (total <= 0)
        return false;
    // The higher the bitrate, the smaller the lead: 2,000,000 bit/s allows 131,072 microseconds.
    // At 262,144 bit/s and below the cap of one second applies.
    m_ullLeadAllowance = std::min<unsigned long long>(LEAD_DIVIDEND / static_cast<unsigned long long>(total), MAX_SLEEP);
    return true;
}

// Prefers ".mif" and takes ".index", treated as version 0, only when ".mif" cannot be opened. A
// ".mif" with an unreadable version, or one other than 1 or 2, fails at once and does not fall
// back.
bool CPlaybackAgent::OpenIndexFile(const std::wstring& basePath)
{
    std::wstring path = basePath + L".mif";
    SMediaFileIndexRecord record;
    if (m_faIndex.OpenRegular(path.c_str(), CFileAccess::FM_READ_EXISTING))
    {
        if (!record.ReadVersion(m_faIndex) || record.m_iVersion < 1 || record.m_iVersion > 2)
        {
            m_faIndex.Close();
            return false;
        }
        m_iIndexVersion = record.m_iVersion;
    }
    else
    {
        path = basePath + L".index";
        if (!m_faIndex.OpenRegular(path.c_str(), CFileAccess::FM_READ_EXISTING))
            return false;
        m_iIndexVersion = 0;
    }
    m_ullFrameCount = SMediaFileIndexRecord::GetRecordsCount(m_iIndexVersion, m_faIndex.GetSize());
    unsigned long long changed = 0, accessed = 0, modified = 0;
    // The time of the last write to the index serves as the end of the recording. If it cannot be
    // read, the end equals the start.
    if (mu::GetFileTimesByPath(path.c_str(), changed, accessed, modified))
        mu::GetLocalTimeComponents(modified, m_tcEndTime);
    else
        m_tcEndTime = m_tcStartTime;
    return true;
}

// Reports present as soon as the file opens, even if it is empty, too large or cut short. Init
// then does not take the header from the media file, and m_vHeader stays empty.
void CPlaybackAgent::ReadHeaderFile(const std::wstring& basePath, bool& present)
{
    m_vHeader.clear();
    CFileAccess header;
    present = header.OpenRegular((basePath + L".header").c_str(), CFileAccess::FM_READ_EXISTING);
    if (!present)
        return;
    unsigned long long size = header.GetSize();
    if (size == 0 || size > MAX_FRAME_SIZE)
        return;
    m_vHeader.resize(static_cast<size_t>(size));
    if (header.Read(m_vHeader.data(), static_cast<int>(size)) != static_cast<int>(size))
        m_vHeader.clear();
}

bool CPlaybackAgent::ReadRecordAt(unsigned long long index, int& channel, unsigned long long& offset,
                                  unsigned long long& time)
{
    // The position is put back afterwards, because ReadNextFrame reads the index in sequence from
    // wherever the file stands. On failure the output parameters are left unchanged.
    unsigned long long saved = m_faIndex.GetPosition();
    SMediaFileIndexRecord record;
    record.m_iVersion = m_iIndexVersion;
    bool read = m_faIndex.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(m_iIndexVersion, index)) &&
                record.ReadFromFile(m_faIndex);
    m_faIndex.SetPosition(saved);
    if (!read)
        return false;
    channel = record.m_iChannel;
    offset = record.m_ullOffset;
    time = record.m_ullTime;
    return true;
}

// Makes the record at the index file's position the start of the current frame and leaves the file
// behind that record. A record that cannot be read puts the position back and changes no member.
bool CPlaybackAgent::ReadIndexSetMediaPos()
{
    unsigned long long saved = m_faIndex.GetPosition();
    SMediaFileIndexRecord record;
    record.m_iVersion = m_iIndexVersion;
    if (!record.ReadFromFile(m_faIndex))
    {
        m_faIndex.SetPosition(saved);
        return false;
    }
    if (!m_faMedia.SetPosition(record.m_ullOffset))
        return false;
    m_iChannel = record.m_iChannel;
    m_ullOffset = record.m_ullOffset;
    m_ullTimestamp = record.m_ullTime;
    // The "next" values start out equal to the current ones, because ReadNextFrame takes the
    // current frame's time from m_ullNextTimestamp and its recorded size from m_uiNextSize.
    m_ullNextTimestamp = record.m_ullTime;
    m_iNextChannel = record.m_iChannel;
    m_ullNextOffset = record.m_ullOffset;
    m_uiNextSize = record.m_uiSize;
    if (m_bEncrypted)
        m_iKeyPosition = static_cast<int>(record.m_ullOffset % m_strKey.size());
    return true;
}

// XORs the bytes in place with the repeating key and carries m_iKeyPosition on, so successive
// calls must cover successive bytes of the file. With a key of 3 bytes and position 2, four bytes
// use key bytes 2, 0, 1 and 2, and the position ends at 0.
void CPlaybackAgent::Decrypt(unsigned char* data, unsigned int length)
{
    if (!m_bEncrypted || m_strKey.empty())
        return;
    int keyLength = static_cast<int>(m_strKey.size());
    for (unsigned int i = 0; i < length; ++i)
    {
        data[i] ^= static_cast<unsigned char>(m_strKey[static_cast<size_t>(m_iKeyPosition)]);
        if (++m_iKeyPosition >= keyLength)
            m_iKeyPosition = 0;
    }
}

// Sets the fields that stay the same from packet to packet; ReadNextFrame, SendNextPacket and
// AdvanceFrame fill in the rest. The packets use the agent number as their channel index.
void CPlaybackAgent::FillTemplates()
{
    m_spmpMedia = SPlaybackMediaPacket();
    m_spmpMedia.m_iDeviceID = m_iDeviceID;
    m_spmpMedia.m_iChannelIndex = m_iAgentNumber;
    m_spmpMedia.m_iNumMonitors = m_iNumMonitors;
    m_spmpMedia.m_puiMonitorIDs = m_puiMonitorIDs;
    m_spmpMedia.m_uiPlaybackValueB = static_cast<unsigned int>(m_ullFrameCount);
    // Only the low 32 bits fit: a media file of 5 GiB is reported as 1,073,741,824.
    m_spmpMedia.m_uiPlaybackValueC = static_cast<unsigned int>(m_ullMediaSize & 0xFFFFFFFFULL);
    m_spmpMedia.m_uiPlaybackValueA = static_cast<unsigned int>(m_iIndexPosition);
    m_spmpMedia.m_uiPlaybackValueD = static_cast<unsigned int>(m_iCommandIndex);
    m_slppLocation = SLocationPlaybackPacket();
    m_slppLocation.m_uiDeviceID = static_cast<unsigned int>(m_iDeviceID);
    m_slppLocation.m_iNumMonitors = m_iNumMonitors;
    m_slppLocation.m_puiMonitorIDs = m_puiMonitorIDs;
    m_slppLocation.m_uiChannelIndex = static_cast<unsigned int>(m_iAgentNumber);
    m_slppLocation.m_uiPlaybackValueD = static_cast<unsigned int>(m_iCommandIndex);
    m_slppLocation.m_uiPlaybackKind = static_cast<unsigned int>(m_eshtStorageHostType);
}

void CPlaybackAgent::SendAgentInitializationMessage()
{
    CFunctionSwitch fs("PA::SAIM");
    if (!m_ppsServices)
        return;
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_PLAYBACK_INITIALIZATION;
    message.m_iDeviceID = m_iDeviceID;
    message.m_wsMonitorsChain = m_wsMonitorsChain;
    message.m_iIndex = m_iAgentNumber;
    message.m_wsDirectory = m_wsRelativeDirectory;
    message.m_wsName = m_wsBaseName;
    message.m_llSize = static_cast<long long>(m_ullFrameCount);
    message.m_wsMediaFileExtension = m_wsExtension;
    mu::GetTimeComponentsAsString(m_tcStartTime, message.m_wsStartingTime);
    mu::GetTimeComponentsAsString(m_tcEndTime, message.m_wsEndingTime);
    message.m_iNumberOfSeconds = static_cast<int>(m_ullDuration / 1000000ULL);
    message.m_eshtStorageHostType = m_eshtStorageHostType;
    message.m_eftcStorageSource = EFTC_UNDEFINED;
    if (m_bAudioPresent)
        message.m_AudioChannelAttributes = m_acaAudio;
    if (m_bVideoPresent)
        message.m_VideoChannelAttributes = m_vcaVideo;
    // The message borrows the header's bytes, so m_vHeader must not change until the distribution
    // returns.
    message.m_pExtraData = m_vHeader.empty() ? nullptr : m_vHeader.data();
    message.m_iExtraDataSize = static_cast<int>(m_vHeader.size());
    m_ppsServices->DistributePlaybackMessage(message);
}

// ---- Commands ----

bool CPlaybackAgent::Play(int commandIndex, bool resetBuffer)
{
    // Starts or resumes playback from the ready state. In other states only the command index
    // changes, which the next packets then carry, and the result is still true.
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    m_iCommandIndex = commandIndex;
    m_spmpMedia.m_uiPlaybackValueD = static_cast<unsigned int>(commandIndex);
    m_slppLocation.m_uiPlaybackValueD = static_cast<unsigned int>(commandIndex);
    if (m_iPlayingState != PS_READY)
        return true;
    m_iPlayingState = PS_PLAYING;
    // An end packet that was still waiting to be sent is given up, since playback starts again.
    m_bEndPending = false;
    if (resetBuffer)
    {
        m_ullSleepSum = 0;
        m_ullElapsed = 0;
    }
    else if (m_bPauseRunning)
        m_ullElapsed += m_ptPause.GetTime();
    if (m_bPauseRunning)
    {
        m_ptPause.StopTimer();
        m_bPauseRunning = false;
    }
    // A frame that a pause interrupted is finished first.
    if (m_bFrameLoaded && !m_bPositionChanged)
        ScheduleSendNextPacket();
    else
        ScheduleReadNextFrame(0, "read first frame");
    return true;
}

// Keeps the loaded frame and its counters so that Play can go on in the middle of it. A packet
// already with the hub is not called back; its completion finds the agent no longer playing and
// schedules nothing.
void CPlaybackAgent::Pause(int commandIndex)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    RemoveScheduledWork();
    if (m_iPlayingState == PS_PLAYING)
        m_iPlayingState = PS_READY;
    // The templates are not touched here: they take the new index when Play runs or the next frame
    // is read.
    m_iCommandIndex = commandIndex;
    m_ptPause.StartTimer();
    m_bPauseRunning = true;
}

// Returns to record 0 and stays ready, so the next Play starts from the beginning. It does nothing
// before Init or after Close.
void CPlaybackAgent::Stop(int commandIndex)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    if (m_iPlayingState == PS_CLOSED || m_iPlayingState == PS_NEW)
        return;
    RemoveScheduledWork();
    m_bPositionChanged = true;
    m_iPlayingState = PS_READY;
    m_iIndexPosition = 0;
    m_iCommandIndex = commandIndex;
    m_bRepositioning = true;
    m_uiRemaining = 0;
    m_uiFrameSize = 0;
    m_bFrameLoaded = false;
    // Marks the loaded frame as gone for a sender that is waiting in a hub call.
    ++m_uiFrameGeneration;
    if (m_faIndex.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(m_iIndexVersion, 0)))
        ReadIndexSetMediaPos();
    m_bRepositioning = false;
    m_bEndReached = false;
    m_bEndPending = false;
    m_bEndWait = false;
}

// Moves to a record and, while playing, goes on from there. In the ready state only the position
// changes, and the next Play reads the frame.
bool CPlaybackAgent::SetPosition(int commandIndex, int indexPosition, bool resetBuffer)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    if (m_iPlayingState == PS_CLOSED || m_iPlayingState == PS_NEW)
        return false;
    // A record that cannot be reached changes nothing: the playback goes on as it was.
    unsigned long long count = SMediaFileIndexRecord::GetRecordsCount(m_iIndexVersion, m_faIndex.GetSize());
    if (indexPosition < 0 || static_cast<unsigned long long>(indexPosition) >= count)
        return false;
    RemoveScheduledWork();
    m_bPositionChanged = true;
    m_bRepositioning = true;
    m_bEndReached = false;
    m_bEndPending = false;
    m_bEndWait = false;
    m_iCommandIndex = commandIndex;
    m_iPacketNumber = 0;
    if (!m_faIndex.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(
            m_iIndexVersion, static_cast<unsigned long long>(indexPosition))))
    {
        m_bRepositioning = false;
        return false;
    }
    if (resetBuffer)
    {
        m_ullSleepSum = 0;
        m_ullElapsed = 0;
    }
    bool read = ReadIndexSetMediaPos();
    m_bRepositioning = false;
    if (!read)
        return false;
    m_iIndexPosition = indexPosition;
    m_uiRemaining = 0;
    m_uiFrameSize = 0;
    m_bFrameLoaded = false;
    ++m_uiFrameGeneration;
    // With a packet under way no read is scheduled here. Its sender or its completion finds
    // m_bPositionChanged set and schedules the read, so the old packet is finished before the new
    // frame is loaded.
    if (!m_bPacketInFlight)
        ScheduleReadNextFrame(0, "read frame position changed");
    return true;
}

// Moves to the record found for a number of seconds after the first frame. It schedules nothing
// itself: a running cycle notices m_bPositionChanged at its next step, and a ready agent waits for
// Play. Version 0 and a closed index are refused.
bool CPlaybackAgent::FindTime(int seconds)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    if (seconds < 0 || m_iIndexVersion == 0 || !m_faIndex.IsValid())
        return false;
    m_ullSleepSum = 0;
    m_ullElapsed = 0;
    m_iPacketNumber = 0;
    unsigned long long count = SMediaFileIndexRecord::GetRecordsCount(m_iIndexVersion, m_faIndex.GetSize());
    if (count == 0)
        return false;
    unsigned long long found = 0;
    if (seconds != 0 && count > 1)
    {
        int channel;
        unsigned long long offset, tLo, tHi;
        unsigned long long lo = 0, hi = count - 1;
        if (!ReadRecordAt(lo, channel, offset, tLo) || !ReadRecordAt(hi, channel, offset, tHi))
            return false;
        // Times are compared in whole seconds: a first frame at 7.9 s plus 3 seconds looks for
        // second 10.
        unsigned long long target = m_ullFirstTimestamp / 1000000ULL + static_cast<unsigned long long>(seconds);
        tLo /= 1000000ULL;
        tHi /= 1000000ULL;
        // A time behind the last record is refused and leaves the position where it is.
        if (target > tHi)
            return false;
        found = lo;
        // Interpolation over whole seconds; bounded, for an index whose times are not monotonic.
        for (int step = 0; step < 64; ++step)
        {
            if (tHi <= tLo || target <= tLo)
            {
                found = lo;
                break;
            }
            // Estimates the record from the target's share of the time range. With records 0 to
            // 1000 over 0 to 100 s and target 30, it tries record 300. If that lies at 20 s, the
            // range becomes 300 to 1000, the share 10/80, and the next try is record 387.
            long double share = static_cast<long double>(target - tLo) / static_cast<long double>(tHi - tLo);
            unsigned long long position = lo + static_cast<unsigned long long>(static_cast<long double>(hi - lo) * share);
            found = position;
            // The estimate is rounded down. When it falls on a bound the range cannot shrink any
            // more, so that record is taken even if its second lies before the target.
            if (position <= lo || position >= hi)
                break;
            unsigned long long t;
            if (!ReadRecordAt(position, channel, offset, t))
                return false;
            t /= 1000000ULL;
            if (t == target)
                break;
            if (t < target)
            {
                lo = position;
                tLo = t;
            }
            else
            {
                hi = position;
                tHi = t;
            }
        }
    }
    if (!m_faIndex.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(m_iIndexVersion, found)) ||
        !ReadIndexSetMediaPos())
        return false;
    m_iIndexPosition = static_cast<int>(found);
    // The frame being sent is given up; the next read starts at the record found.
    m_uiRemaining = 0;
    m_uiFrameSize = 0;
    m_bFrameLoaded = false;
    ++m_uiFrameGeneration;
    m_bPositionChanged = true;
    m_bEndReached = false;
    m_bEndPending = false;
    m_bEndWait = false;
    return true;
}

// Both take effect from the next frame; the lock keeps the sending thread's reading whole.
bool CPlaybackAgent::SetFrameRate(int frameRate)
{
    // Only an index of version 0 is paced by the frame rate; the other versions go by their
    // timestamps.
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    m_iFrameRate = frameRate;
    return true;
}

bool CPlaybackAgent::SetSpeedFactor(double speed)
{
    // Written as a negation so that NaN is refused together with zero and negative values.
    // GetSleepTimeMicroSeconds divides by this factor.
    if (!(speed > 0))
        return false;
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    m_dSpeed = speed;
    return true;
}

void CPlaybackAgent::SetCommandIndex(int commandIndex)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    m_iCommandIndex = commandIndex;
    // Written into the templates at once, so the remaining packets of a frame already loaded carry
    // the new index as well.
    m_spmpMedia.m_uiPlaybackValueD = static_cast<unsigned int>(commandIndex);
    m_slppLocation.m_uiPlaybackValueD = static_cast<unsigned int>(commandIndex);
}

bool CPlaybackAgent::ResendPackets(int, int)
{
    // Sent packets are not kept, so there is nothing to send again.
    return false;
}

// Goes on with the recording in the same folder that starts soonest after this one and has the
// same local flag, device, video index and audio index. If there is none, the agent stays ready on
// the present recording and returns false.
bool CPlaybackAgent::SetNextMediaFile(int commandIndex)
{
    CFunctionSwitch fs("PA::SNMF");
    std::wstring winner;
    {
        CMutexProtection lock(m_meLock, WAIT_FOREVER);
        if (m_iPlayingState == PS_CLOSED || m_iPlayingState == PS_NEW)
            return false;
        RemoveScheduledWork();
        m_iPlayingState = PS_READY;
        SDescriptionKey current;
        current.m_bLocal = m_bLocalDevice;
        current.m_iDevice = m_iRecordedDevice;
        current.m_iVideo = m_bVideoPresent ? m_vcaVideo.m_iIndex : -1;
        current.m_iAudio = m_bAudioPresent ? m_acaAudio.m_iIndex : -1;
        std::vector<std::wstring> names;
        mu::FindFiles(m_wsDirectoryPath.c_str(), L".mfd", names);
        SDescriptionKey best;
        for (const std::wstring& name : names)
        {
            // Passes over a file named just ".mfd", which has no base name.
            if (name.size() <= 4)
                continue;
            std::wstring base = name.substr(0, name.size() - 4);
            if (base == m_wsBaseName)
                continue;
            SDescriptionKey candidate;
            if (!ReadDescriptionKey(m_wsDirectoryPath + name, candidate))
                continue;
            if (candidate.m_bLocal != current.m_bLocal || candidate.m_iDevice != current.m_iDevice ||
                candidate.m_iVideo != current.m_iVideo || candidate.m_iAudio != current.m_iAudio)
                continue;
            // Only a strictly later start qualifies, so repeated calls move forward in time and
            // cannot go round in a circle.
            if (!(m_tcStartTime < candidate.m_tcStart))
                continue;
            // Keeps the earliest candidate: after 10:30, a start at 10:15 replaces it and one at
            // 11:00 does not. Of two equal starts, the one listed later wins.
            if (winner.empty() || !(best.m_tcStart < candidate.m_tcStart))
            {
                winner = base;
                best = candidate;
            }
        }
        if (winner.empty())
            return false;
    }
    // Nothing is scheduled while the agent is ready: the lock may be let go before Init.
    if (!Init(m_wsRelativeDirectory, m_wsDirectoryPath, winner))
        return false;
    // Sent before Play, so the monitors are told the new recording's channels and header ahead of
    // its first frame.
    SendAgentInitializationMessage();
    Play(commandIndex, true);
    return true;
}

// Ends playback and closes the files. A sender returning from the hub finds the position changed,
// and its request for a read is turned down because the agent no longer plays. Init can open a
// recording again afterwards.
void CPlaybackAgent::Close()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    RemoveScheduledWork();
    m_iPlayingState = PS_CLOSED;
    m_bPositionChanged = true;
    CloseFiles();
}

void CPlaybackAgent::CloseFiles()
{
    m_faIndex.Close();
    m_faMedia.Close();
    m_plfLocations.Close();
}

void CPlaybackAgent::RemoveScheduledWork()
{
    // Each removed task is aborted through TimedEventCancelled, which drops its reference;
    // the caller holds one of its own.
    RemovePendingRead();
    RemovePendingSend();
    // Location tasks are scheduled with the fixed id 0 and not with a ticket.
    if (m_pisSending)
        while (m_pisSending->RemoveTask(nullptr, &CPlaybackAgent::TimeToSendLocationPacket, this, 0))
            ;
}

// A task that has already left its queue may be waiting for the agent's lock: the ticket
// moves on, so that it finds itself out of date and does nothing.
void CPlaybackAgent::RemovePendingRead()
{
    // Tasks are found by the ticket they were scheduled with, so the removal has to come before
    // the ticket moves on.
    if (m_pisReading)
        while (m_pisReading->RemoveTask(nullptr, &CPlaybackAgent::TimeToReadNextFrame, this, m_iReadTicket))
            ;
    // Starts again at 1 instead of overflowing the signed counter.
    m_iReadTicket = m_iReadTicket >= 0x7FFFFFFF ? 1 : m_iReadTicket + 1;
}

void CPlaybackAgent::RemovePendingSend()
{
    if (m_pisSending)
        while (m_pisSending->RemoveTask(nullptr, &CPlaybackAgent::TimeToSendNextPacket, this, m_iSendTicket))
            ;
    m_iSendTicket = m_iSendTicket >= 0x7FFFFFFF ? 1 : m_iSendTicket + 1;
}

// ---- Scheduling ----

void CPlaybackAgent::ScheduleReadNextFrame(long long delay, const char* name)
{
    // Callers may ask for a read in any state: unless the agent is playing, the request is simply
    // dropped.
    if (m_iPlayingState != PS_PLAYING || !m_pisReading)
        return;
    // One read at a time.
    RemovePendingRead();
    // Taken before scheduling, because the task may run and release its reference before Schedule
    // returns. If the scheduler refuses the task, the reference is given back here.
    AddRef();
    // Measures the real wait, which ReadNextFrame adds to the elapsed time; the requested delay
    // may be exceeded.
    m_ptReadWait.StartTimer();
    m_llLastReadDelay = delay;
    if (!m_pisReading->Schedule(delay, name, nullptr, &CPlaybackAgent::TimeToReadNextFrame,
                                &CPlaybackAgent::TimedEventCancelled, this, m_iReadTicket))
        Release();
}

void CPlaybackAgent::ScheduleSendNextPacket()
{
    ScheduleSend(SEND_DELAY, "send playback packet");
}

void CPlaybackAgent::ScheduleSendRetry()
{
    ScheduleSend(RETRY_SEND_DELAY, "try to send playback packet");
}

void CPlaybackAgent::ScheduleSend(long long delay, const char* name)
{
    // Unlike reads, sends are also allowed in the ready state, because an end packet that was
    // refused is tried again there.
    if (!m_pisSending || m_iPlayingState == PS_CLOSED)
        return;
    RemovePendingSend();
    AddRef();
    if (!m_pisSending->Schedule(delay, name, nullptr, &CPlaybackAgent::TimeToSendNextPacket,
                                &CPlaybackAgent::TimedEventCancelled, this, m_iSendTicket))
        Release();
}

void CPlaybackAgent::TimeToReadNextFrame(IScheduler*, void* agent, int ticket, bool&)
{
    CPlaybackAgent* self = static_cast<CPlaybackAgent*>(agent);
    self->ReadNextFrame(ticket);
    // Comes after ReadNextFrame has let go of the lock, since this may be the last reference.
    self->Release();
}

void CPlaybackAgent::TimeToSendNextPacket(IScheduler*, void* agent, int ticket, bool&)
{
    CPlaybackAgent* self = static_cast<CPlaybackAgent*>(agent);
    self->m_meLock.Lock(WAIT_FOREVER);
    if (ticket == self->m_iSendTicket)
        self->SendNextPacket();
    // Unlocked by hand before Release: the last Release destroys the agent together with its lock.
    self->m_meLock.Unlock();
    self->Release();
}

void CPlaybackAgent::TimeToSendLocationPacket(IScheduler*, void* agent, int, bool&)
{
    CPlaybackAgent* self = static_cast<CPlaybackAgent*>(agent);
    self->m_meLock.Lock(WAIT_FOREVER);
    // Beside a packet that is with the hub the position is dropped; that send goes on.
    if (self->m_iPlayingState == PS_PLAYING && !self->m_bSendCallActive)
        self->SendCurrentLocationPacket();
    self->m_meLock.Unlock();
    self->Release();
}

void CPlaybackAgent::TimedEventCancelled(IScheduler*, void* agent, int)
{
    static_cast<CPlaybackAgent*>(agent)->Release();
}

// ---- Reading ----

bool CPlaybackAgent::IsEndedAtFileEnd() const
{
    // Compared in lower case, so ".WAV" counts as well.
    std::wstring extension = LowerAscii(m_wsExtension);
    return extension == L".wav" || extension == L".avi";
}

// Loads the current frame, which runs from m_ullOffset to the offset in the next index record.
// With offsets 1000, 1600 and 1650, the first call reads record 1 and loads 600 bytes; after
// AdvanceFrame the second call reads record 2 and loads 50. The record read here describes the
// following frame, so the current channel and time come from the record before it.
void CPlaybackAgent::ReadNextFrame(int ticket)
{
    CFunctionSwitch fs("PA::RNF");
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    // A task that was already waiting for the lock when its read was cancelled carries an old
    // ticket and stops here.
    if (m_iPlayingState != PS_PLAYING || ticket != m_iReadTicket)
        return;
    m_ullElapsed += m_ptReadWait.GetTime();
    m_ptReadWait.StopTimer();
    // This read serves the change of position. A command that comes later sets the flag again.
    m_bPositionChanged = false;
    m_bRepositioning = true;
    m_ptFrame.StartTimer();

    // Remembered so that a retry can read the same record again.
    unsigned long long indexPosition = m_faIndex.GetPosition();
    SMediaFileIndexRecord record;
    record.m_iVersion = m_iIndexVersion;
    bool have = record.ReadFromFile(m_faIndex);
    if (!have)
    {
        m_faIndex.SetPosition(indexPosition);
        if (IsEndedAtFileEnd() && m_faIndex.IsValid() && m_faMedia.IsValid())
        {
            // WAV and AVI files end without a usable end record: once neither the index
            // nor the media file has grown for a retry period, the file's end is the end.
            unsigned long long frames = SMediaFileIndexRecord::GetRecordsCount(m_iIndexVersion, m_faIndex.GetSize());
            unsigned long long media = m_faMedia.GetSize();
            if (m_bEndWait && frames == m_ullEndWaitFrames && media == m_ullEndWaitMediaSize)
            {
                // Stands in for the missing end record: the last frame runs to the end of the
                // media file. Its time equals that of the last frame, so timestamp pacing adds no
                // further wait.
                record.m_iChannel = SCT_END_OF_STREAM;
                record.m_ullOffset = media;
                record.m_ullTime = m_ullNextTimestamp;
                have = true;
            }
            else
            {
                m_bEndWait = true;
                m_ullEndWaitFrames = frames;
                m_ullEndWaitMediaSize = media;
            }
        }
        if (!have)
        {
            // The index may still be growing: try again in a second, with the file back at the
            // same record.
            m_bRepositioning = false;
            ScheduleReadNextFrame(RETRY_READ_DELAY, "re-read next frame (1)");
            return;
        }
    }
    m_bEndWait = false;
    if (record.m_iChannel == SCT_END_OF_STREAM && record.m_ullOffset < m_ullOffset)
    {
        // A header written back at the close put the end record's offset at the start:
        // the last frame runs to the end of the file, or ends where its index record says
        // (an AVI's index chunk follows its last chunk).
        m_ullMediaSize = m_faMedia.GetSize();
        // m_uiNextSize still belongs to the current frame at this point. With the frame at 9000, a
        // recorded size of 400 and a file of 9600 bytes, the end is 9400; without a recorded size
        // it is 9600. The maximum keeps the end from falling before the frame's start.
        unsigned long long end = std::max(m_ullMediaSize, m_ullOffset);
        if (m_iIndexVersion >= 1 && m_uiNextSize > 0 && m_ullOffset + m_uiNextSize <= end)
            end = m_ullOffset + m_uiNextSize;
        record.m_ullOffset = end;
    }
    // Kept so that a failed media read can be undone completely; the retry then starts from the
    // same state.
    unsigned long long previousNextTimestamp = m_ullNextTimestamp;
    int previousNextChannel = m_iNextChannel;
    unsigned long long previousNextOffset = m_ullNextOffset;
    unsigned int previousNextSize = m_uiNextSize;
    m_ullTimestamp = m_ullNextTimestamp;
    m_iNextChannel = record.m_iChannel;
    m_ullNextOffset = record.m_ullOffset;
    m_uiNextSize = record.m_uiSize;
    m_ullNextTimestamp = record.m_ullTime;
    // Tested before the subtraction is used, because a smaller next offset would wrap. The index
    // file is not set back here, unlike after a failed media read: the retry takes the following
    // record and so passes over the damaged one.
    if (m_ullNextOffset < m_ullOffset || m_ullNextOffset - m_ullOffset > MAX_FRAME_SIZE)
    {
        m_bRepositioning = false;
        ScheduleReadNextFrame(RETRY_READ_DELAY, "re-read next frame (2)");
        return;
    }
    unsigned int size = static_cast<unsigned int>(m_ullNextOffset - m_ullOffset);
    // The buffer only grows, so smaller frames reuse it. m_uiFrameSize, not the vector's size,
    // tells how much of it is valid.
    if (m_vFrame.size() < size)
        m_vFrame.resize(size);
    // An empty frame needs no read; SendNextPacket finds nothing remaining and advances straight
    // away.
    if (size > 0)
    {
        int keyPosition = m_iKeyPosition;
        if (!m_faMedia.SetPosition(m_ullOffset) ||
            m_faMedia.Read(m_vFrame.data(), static_cast<int>(size)) != static_cast<int>(size))
        {
            // The media file has not caught up with its index yet: the same frame is read
            // again in a second.
            m_faIndex.SetPosition(indexPosition);
            m_faMedia.SetPosition(m_ullOffset);
            m_iKeyPosition = keyPosition;
            m_ullNextTimestamp = previousNextTimestamp;
            m_iNextChannel = previousNextChannel;
            m_ullNextOffset = previousNextOffset;
            m_uiNextSize = previousNextSize;
            m_bRepositioning = false;
            ScheduleReadNextFrame(RETRY_READ_DELAY, "re-read next frame (3)");
            return;
        }
        Decrypt(m_vFrame.data(), size);
    }
    m_uiFrameSize = size;
    m_uiRemaining = size;
    m_uiDataPosition = 0;
    m_bFrameLoaded = true;
    ++m_uiFrameGeneration;

    // Looks for growth of the files at most once in ten seconds, and only while frames are being
    // read.
    if (m_ptFileCheck.HasTimePassed(FILE_CHECK_PERIOD))
    {
        CheckChangingFiles();
        m_ptFileCheck.StartTimer();
    }

    // Video and audio go out under their playback channel types; other channel types are passed on
    // as they are.
    ESourceChannelType channel = static_cast<ESourceChannelType>(m_iChannel);
    if (m_iChannel == SCT_VIDEO_STREAM)
        channel = SCT_PLAYBACK_VIDEO_STREAM;
    else if (m_iChannel == SCT_AUDIO_STREAM)
        channel = SCT_PLAYBACK_AUDIO_STREAM;
    m_spmpMedia.m_sctChannelType = channel;
    m_spmpMedia.m_ullTimestamp = m_ullTimestamp;
    m_spmpMedia.m_uiPlaybackValueA = static_cast<unsigned int>(m_iIndexPosition);
    m_spmpMedia.m_uiPlaybackValueD = static_cast<unsigned int>(m_iCommandIndex);
    m_slppLocation.m_uiPlaybackValueD = static_cast<unsigned int>(m_iCommandIndex);

    // When a position goes first, its sending schedules the frame's packets afterwards. Otherwise
    // the frame is scheduled here.
    if (!(m_bSendLocations && ReadAndSendLocationPacket()))
    {
        m_bRepositioning = false;
        ScheduleSendNextPacket();
    }
}

bool CPlaybackAgent::ReadAndSendLocationPacket()
{
    // The recording's start plus the whole seconds since the first frame: timestamps of 10.0 s and
    // 12.5 s give the start plus 2. A timestamp before the first counts as 0 seconds.
    unsigned long long moment =
        m_ullStartSeconds + (m_ullTimestamp > m_ullFirstTimestamp ? m_ullTimestamp - m_ullFirstTimestamp : 0) / 1000000ULL;
    bool found = m_plfLocations.FindNewLocation(moment, &m_slppLocation);
    m_bRepositioning = false;
    if (!found || !m_pisSending)
        return false;
    m_slppLocation.m_uiDeviceID = static_cast<unsigned int>(m_iDeviceID);
    // A position still waiting is replaced by this newer one.
    while (m_pisSending->RemoveTask(nullptr, &CPlaybackAgent::TimeToSendLocationPacket, this, 0))
        ;
    AddRef();
    if (!m_pisSending->Schedule(0, "send location playback packet", nullptr, &CPlaybackAgent::TimeToSendLocationPacket,
                                &CPlaybackAgent::TimedEventCancelled, this, 0))
    {
        Release();
        // False tells ReadNextFrame to schedule the frame itself; otherwise playback would stall.
        return false;
    }
    return true;
}

// Notices when a recording has grown since the last check, and then tells the monitors its new
// frame count, duration and end time. An unchanged record count ends the check at once.
void CPlaybackAgent::CheckChangingFiles()
{
    unsigned long long count = SMediaFileIndexRecord::GetRecordsCount(m_iIndexVersion, m_faIndex.GetSize());
    if (count == m_ullFrameCount)
        return;
    m_ullFrameCount = count;
    m_ullMediaSize = m_faMedia.GetSize();
    m_spmpMedia.m_uiPlaybackValueB = static_cast<unsigned int>(m_ullFrameCount);
    m_spmpMedia.m_uiPlaybackValueC = static_cast<unsigned int>(m_ullMediaSize & 0xFFFFFFFFULL);
    if (m_iIndexVersion == 0 || count == 0)
        return;
    std::wstring path = m_wsDirectoryPath + m_wsBaseName + L".mif";
    // A second handle leaves the reading position of m_faIndex alone.
    CFileAccess second;
    SMediaFileIndexRecord record;
    record.m_iVersion = m_iIndexVersion;
    if (!second.OpenRegular(path.c_str(), CFileAccess::FM_READ_EXISTING) ||
        !second.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(m_iIndexVersion, count - 1)) ||
        !record.ReadFromFile(second))
        return;
    // A last record without a later time cannot give a duration, so the old values stay.
    if (record.m_ullTime <= m_ullFirstTimestamp)
        return;
    m_ullLastTimestamp = record.m_ullTime;
    m_ullDuration = m_ullLastTimestamp - m_ullFirstTimestamp;
    unsigned long long changed = 0, accessed = 0, modified = 0;
    if (mu::GetFileTimesByPath(path.c_str(), changed, accessed, modified))
        mu::GetLocalTimeComponents(modified, m_tcEndTime);
    SendAgentInitializationMessage();
}

// ---- Sending ----

void CPlaybackAgent::SendNextPacket()
{
    // The thread whose packet is with the hub goes on by itself.
    if (m_bSendCallActive)
        return;
    // The end packet was refused earlier and is still in the template. It is offered again until
    // the hub takes it, although the agent is already back in the ready state.
    if (m_bEndPending && m_ppsServices && m_iPlayingState == PS_READY)
    {
        if (SendCurrentMediaPacket())
        {
            m_bEndPending = false;
            ++m_iPacketNumber;
        }
        else
            ScheduleSendRetry();
        return;
    }
    if (!m_ppsServices || m_iPlayingState != PS_PLAYING)
        return;
    // The rest of the loaded frame belongs to the old position and is dropped in favour of a new
    // read.
    if (m_bPositionChanged)
    {
        ScheduleReadNextFrame(0, "send frame position changed");
        return;
    }
    if (m_uiRemaining == 0)
    {
        AdvanceFrame();
        return;
    }
    // An unavailable monitor chain leads to the retry at the end of the method, with the frame
    // counters unchanged.
    if (m_ppsServices->IsMonitorAvailableForPlayback(m_puiMonitorIDs, static_cast<unsigned int>(m_iNumMonitors)))
    {
        unsigned int part = std::min(m_uiRemaining, m_uiMaxPacketDataSize);
        // Bit 1 marks the first part of a frame and bit 2 the last. A frame of 2500 bytes with
        // parts of up to 1000 goes out with flags 1, 0 and 2; a frame of 800 bytes is one packet
        // with flags 3.
        unsigned int flags = (part == m_uiRemaining ? 2u : 0u) + (m_uiRemaining == m_uiFrameSize ? 1u : 0u);
        // The part is copied because the lock is open during the hub call, and a read may then
        // overwrite or move m_vFrame.
        m_vPart.assign(m_vFrame.begin() + m_uiDataPosition, m_vFrame.begin() + m_uiDataPosition + part);
        m_spmpMedia.m_uiFlags = flags;
        m_spmpMedia.m_pPayload = m_vPart.data();
        m_spmpMedia.m_iPayloadLength = static_cast<int>(part);
        m_spmpMedia.m_uiPacketIndex = static_cast<unsigned int>(m_iPacketNumber);
        // Noted before the send, since the frame can be replaced while the lock is open.
        unsigned int generation = m_uiFrameGeneration;
        bool sent = SendCurrentMediaPacket();
        if (m_bPositionChanged)
        {
            ScheduleReadNextFrame(0, "send frame position changed");
            return;
        }
        if (generation != m_uiFrameGeneration)
        {
            // Another frame came while the hub had the packet: its sending starts afresh.
            if (m_iPlayingState == PS_PLAYING)
                ScheduleSendNextPacket();
            return;
        }
        if (sent)
        {
            // The following send is already scheduled, or comes with the completion. It needs the
            // lock, so it cannot run before these counters are up to date.
            ++m_iPacketNumber;
            m_uiRemaining -= part;
            m_uiDataPosition += part;
            return;
        }
    }
    // No packet or no monitor was available: the same part is tried again after a tenth of a
    // second.
    ScheduleSendRetry();
}


// Called when the frame's last part is out. It moves on to the next record and sets the delay
// before the next read, or sends the end packet if the next record ends the stream.
void CPlaybackAgent::AdvanceFrame()
{
    // Has to come before m_iChannel changes, since the pause belongs to the frame just sent.
    unsigned long long sleep = GetSleepTimeMicroSeconds(m_iChannel, m_ullTimestamp, m_ullNextTimestamp);
    m_bFrameLoaded = false;
    ++m_uiFrameGeneration;
    m_iChannel = m_iNextChannel;
    ++m_iIndexPosition;
    if (m_iChannel == SCT_END_OF_STREAM)
    {
        m_spmpMedia.m_sctChannelType = SCT_END_OF_STREAM;
        m_spmpMedia.m_pPayload = nullptr;
        m_spmpMedia.m_iPayloadLength = 0;
        m_spmpMedia.m_uiFlags = 3;
        m_spmpMedia.m_uiPacketIndex = static_cast<unsigned int>(m_iPacketNumber);
        m_spmpMedia.m_uiPlaybackValueA = static_cast<unsigned int>(m_iIndexPosition);
        m_bEndReached = true;
        // Set before the end packet is sent, so that neither its sending nor its completion
        // schedules another send.
        m_iPlayingState = PS_READY;
        if (SendCurrentMediaPacket())
            ++m_iPacketNumber;
        else
        {
            m_bEndPending = true;
            ScheduleSendRetry();
        }
        return;
    }
    m_ullOffset = m_ullNextOffset;
    // The time from the start of reading the frame until its last part was out. The longest such
    // time so far serves as a margin below.
    unsigned long long t = m_ptFrame.GetTime();
    m_ptFrame.StopTimer();
    m_ullElapsed += t;
    m_ullLongestFrame = std::max(m_ullLongestFrame, t);
    m_ullSleepSum += sleep;
    // With a sum of 5,000,000, an elapsed time of 4,500,000, a longest frame of 20,000 and an
    // allowance of 262,144, playback is 480,000 ahead and waits 217,856. At a sum of 4,600,000 it
    // is 80,000 ahead, within the allowance, and waits an eighth, 10,000. When it is behind, the
    // minimum delay applies.
    unsigned long long ahead = m_ullElapsed + m_ullLongestFrame;
    long long delay = 0;
    if (m_ullSleepSum > ahead + m_ullLeadAllowance)
        delay = static_cast<long long>(m_ullSleepSum - ahead - m_ullLeadAllowance);
    else if (m_ullSleepSum > ahead)
        delay = static_cast<long long>((m_ullSleepSum - ahead) / 8);
    if (delay < MIN_READ_DELAY)
        delay = MIN_READ_DELAY;
    ScheduleReadNextFrame(delay, "advance frame");
}

// Hands the packet in m_spmpMedia to the hub; false means that no packet could be had and nothing
// was sent. The caller must hold the lock exactly once, because it is released during the hub
// call. State that the caller read earlier may be out of date afterwards.
bool CPlaybackAgent::SendCurrentMediaPacket()
{
    SBinaryPacketFields* packet = m_ppsServices ? m_ppsServices->AllocatePlaybackPacket() : nullptr;
    if (!packet)
        return false;
    IPlaybackServices* services = m_ppsServices;
    // SetPlaybackServices may replace the services while the lock is open; this reference keeps
    // them alive for the call.
    services->AddRef();
    packet->m_pCompletionHandler = this;
    m_bPacketInFlight = true;
    m_bSendCallActive = true;
    // This reference belongs to the packet. It is given back below when the hub has finished at
    // once, otherwise in HandleTransportDone.
    AddRef();
    // Commands change the template and the chain under the lock, which the hub call runs
    // without: it gets copies. The part's bytes stay put while the call is active.
    SPlaybackMediaPacket media = m_spmpMedia;
    std::vector<unsigned int> chain(m_puiMonitorIDs, m_puiMonitorIDs + m_iNumMonitors);
    media.m_puiMonitorIDs = chain.empty() ? nullptr : chain.data();
    m_meLock.Unlock();
    bool done = true;
    services->SendPlaybackPacket(media, *packet, done);
    m_meLock.Lock(WAIT_FOREVER);
    m_bSendCallActive = false;
    if (done)
    {
        m_bPacketInFlight = false;
        packet->m_pCompletionHandler = nullptr;
        packet->ReturnPacket();
        // After a change of position nothing is scheduled here: SendNextPacket checks the flag on
        // return and starts the read.
        if (m_iPlayingState == PS_PLAYING && !m_bPositionChanged)
            ScheduleSendNextPacket();
        Release();
    }
    else if (!m_bPacketInFlight && m_iPlayingState == PS_PLAYING && !m_bPositionChanged)
        ScheduleSendNextPacket();   // completed while the hub still had it: the sender goes on
    services->Release();
    return true;
}

// Hands over a position in the same way as a media packet, but leaves the frame counters and the
// packet number alone. Each way out keeps the cycle going, because the loaded frame has no other
// task scheduled for it.
bool CPlaybackAgent::SendCurrentLocationPacket()
{
    SBinaryPacketFields* packet = m_ppsServices ? m_ppsServices->AllocatePlaybackPacket() : nullptr;
    if (!packet)
    {
        // The position is dropped; the frame behind it still goes out.
        ScheduleSendNextPacket();
        return false;
    }
    IPlaybackServices* services = m_ppsServices;
    services->AddRef();
    packet->m_pCompletionHandler = this;
    m_bPacketInFlight = true;
    m_bSendCallActive = true;
    AddRef();
    SLocationPlaybackPacket location = m_slppLocation;
    std::vector<unsigned int> chain(m_puiMonitorIDs, m_puiMonitorIDs + m_iNumMonitors);
    location.m_puiMonitorIDs = chain.empty() ? nullptr : chain.data();
    m_meLock.Unlock();
    bool done = true;
    services->SendPlaybackLocation(location, *packet, done);
    m_meLock.Lock(WAIT_FOREVER);
    m_bSendCallActive = false;
    if (done)
    {
        m_bPacketInFlight = false;
        packet->m_pCompletionHandler = nullptr;
        packet->ReturnPacket();
        // A change of position needs no check here, since SendNextPacket looks for it first.
        if (m_iPlayingState == PS_PLAYING)
            ScheduleSendNextPacket();
        Release();
    }
    else if (!m_bPacketInFlight)
        ContinueAfterPacket();   // completed while the hub still had it
    services->Release();
    return true;
}

// Called when a packet that the hub kept is finished, possibly before the sending call has
// returned. It gives back the packet's reference, after unlocking, because that may be the last
// one.
bool CPlaybackAgent::HandleTransportDone(const void*, int, int)
{
    m_meLock.Lock(WAIT_FOREVER);
    m_bPacketInFlight = false;
    // While the hub call that handed the packet over has not returned, its caller goes on
    // by itself: a send scheduled from here could run before its counters are updated.
    if (!m_bSendCallActive)
        ContinueAfterPacket();
    m_meLock.Unlock();
    Release();
    return true;
}

void CPlaybackAgent::ContinueAfterPacket()
{
    if (m_bRepositioning)
        return;
    // A change of position comes first, so that no further part of the old frame is sent.
    if (m_bPositionChanged)
        ScheduleReadNextFrame(0, "read frame modified position");
    else if (m_iPlayingState == PS_PLAYING)
        ScheduleSendNextPacket();
}

// Returns how long the frame just sent should last. Indexes of version 1 and 2 give it through
// their timestamps, divided by the speed; version 0 falls back on the frame rate or the bitrate,
// where the speed plays no part.
unsigned long long CPlaybackAgent::GetSleepTimeMicroSeconds(int channel, unsigned long long current,
                                                            unsigned long long next) const
{
    if (m_iIndexVersion != 0)
    {
        // Times that stand still or run backwards add no pause, and the unsigned subtraction
        // cannot wrap.
        if (next <= current)
            return 0;
        unsigned long long gap = next - current;
        // The cap applies to the recorded gap, before the speed: a gap of 5 s counts as 1 s at any
        // speed, while 40,000 microseconds at speed 2 become 20,000.
        if (gap > MAX_SLEEP)
            return MAX_SLEEP;
        return static_cast<unsigned long long>(static_cast<double>(gap) / m_dSpeed);
    }
    unsigned long long size = m_uiFrameSize;
    if (channel == SCT_VIDEO_STREAM || channel == SCT_PLAYBACK_VIDEO_STREAM)
    {
        // A rate of 25 gives 40,000 microseconds. Without a rate the size decides: 5000 bytes at
        // 1,000,000 bit/s also last 40,000.
        if (m_iFrameRate > 0)
            return 1000000ULL / static_cast<unsigned long long>(m_iFrameRate);
        if (m_iVideoBitrate > 0)
            return size * 8000000ULL / static_cast<unsigned long long>(m_iVideoBitrate);
    }
    else if ((channel == SCT_AUDIO_STREAM || channel == SCT_PLAYBACK_AUDIO_STREAM) && m_iAudioBitrate > 0)
        return size * 8000000ULL / static_cast<unsigned long long>(m_iAudioBitrate);
    // Reached for other channels, or when neither a frame rate nor a bitrate is known.
    return MAX_SLEEP;
}

// ---- State ----

int CPlaybackAgent::GetPlayingState()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    return m_iPlayingState;
}

int CPlaybackAgent::GetIndexPosition()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    return m_iIndexPosition;
}

unsigned long long CPlaybackAgent::GetFrameCount()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    // The count from the opening or from the last CheckChangingFiles, so it can lag behind a file
    // that is still growing.
    return m_ullFrameCount;
}

bool CPlaybackAgent::IsEndReached()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    // Already true while the end packet still waits for a retry. Play does not clear it; Init,
    // Stop, SetPosition and FindTime do.
    return m_bEndReached;
}

long long CPlaybackAgent::GetLastReadDelay()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    // The delay that was asked for, not the measured wait; -1 until the first read is scheduled.
    return m_llLastReadDelay;
}

double CPlaybackAgent::GetSpeedFactor()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    return m_dSpeed;
}

int CPlaybackAgent::GetFrameRate()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    return m_iFrameRate;
}
