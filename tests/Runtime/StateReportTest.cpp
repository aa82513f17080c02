/*
 * Checks the text reports that show what threads are doing. A function on a thread's trail has a
 * tagged entry linked to its caller's entry, and parameters on an entry hold addresses whose
 * values are read when the report is written. Many cases build such a chain, by hand or through
 * CFunctionSwitch, write it into a buffer and compare the exact bytes. Bad pointers come from a
 * page that cannot be read, and small buffers show where text is cut. The all-threads cases park
 * workers on gates, or let them run, while another thread reads their trails; workers with a trail
 * free their own storage before they end.
 */
#include "Runtime/StateReport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Two pages: the first readable (filled with 'x'), the second not.
class CGuardedPages
{
public:
    // Both pages come from one mapping, so they lie side by side and a read that runs off the
    // first page hits the second. A page is taken to be 4096 bytes: mprotect works on whole pages
    // and needs an aligned address, which m_pBase + 4096 is at that size.
    CGuardedPages()
    {
        m_pBase = static_cast<char*>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(m_pBase, 'x', 4096);
        mprotect(m_pBase + 4096, 4096, PROT_NONE);
    }
    ~CGuardedPages() { munmap(m_pBase, 2 * 4096); }

    char* Readable() const { return m_pBase; }
    // Subtracting n from this address leaves exactly n readable bytes before the border, which is
    // how the tests make text that breaks off partway.
    char* Unreadable() const { return m_pBase + 4096; }

private:
    char* m_pBase;
};

// Runs a body on a thread of its own that releases its trail storage at the end.
void RunOnTrailThread(const std::function<void()>& body)
{
    // The storage belongs to the calling thread, so it has to be freed here and not after the
    // join. By then body has returned and its CFunctionSwitch objects are gone. A failed ASSERT
    // inside body only returns from body, so the free still runs.
    std::thread thread([&] {
        body();
        FreeThreadExVarsStorage();
    });
    thread.join();
}

// Reports the calling thread's own trail, so it must be called on the thread that built it. The
// string is made from the returned length because WriteStateReport writes no terminator.
std::string CurrentReport(int size = 4096)
{
    std::vector<char> buffer(static_cast<size_t>(size));
    SPosixThreadExceptionVars* storage = GetAllocExVarsStorage();
    int length = WriteStateReport(storage ? storage->m_pfseCurrent : nullptr, buffer.data(), size);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// Keeps the low 32 bits of the thread handle, in the form the all-threads report prints after
// "Thread ". The text is always 10 characters, "0x" and eight digits, so 16 bytes hold it with its
// terminator.
std::string HexId(pthread_t thread)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(thread & 0xFFFFFFFFu));
    return text;
}

// A manual gate for parking a thread inside its trail.
class CGate
{
public:
    // The gate is never closed again, so a WaitOpen that comes after Open returns at once and the
    // two threads may arrive in either order.
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bOpen = true;
        m_cv.notify_all();
    }
    // The condition is checked under the mutex before sleeping and after each wake-up, so neither
    // an early Open nor a spurious wake-up matters. The mutex also makes what the opening thread
    // wrote before Open visible to the waiting thread.
    void WaitOpen()
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait(lock, [&] { return m_bOpen; });
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

// Label "threads": StateReport.*
TEST(StateReport, InnermostLineFirstWithParametersThenCallers)
{
    RunOnTrailThread([] {
        CFunctionSwitch outer("Outer::Run");
        const char* szStage = "initial";
        SFuncStateParam stage;
        // The parameter stores the address of szStage, not the text, so a later assignment to
        // szStage shows up in the next report.
        SetNewFuncParam(&stage, "szStage", &szStage, EFSPT_STRING);
        outer.AddParam(&stage);

        // Entering a second function makes it the current entry, with Outer::Run as its caller.
        // The report starts at the current entry and follows the caller links, so this line comes
        // first.
        CFunctionSwitch inner("MtEx::Lock");
        std::uint32_t owner = 0x1234ABCD;
        int count = 1;
        SFuncStateParam ownerParam, countParam;
        SetNewFuncParam(&ownerParam, "m_dwLockingThreadID", &owner, EFSPT_HEXUINT);
        inner.AddParam(&ownerParam);
        SetNewFuncParam(&countParam, "m_iLockCount", &count, EFSPT_DECINT);
        inner.AddParam(&countParam);

        EXPECT_EQ("MtEx::Lock m_dwLockingThreadID=0x1234ABCD m_iLockCount=1\r\n"
                  "Outer::Run szStage=\"initial\"\r\n",
                  CurrentReport());

        // Values are read when the report is written.
        szStage = "second step";
        count = -2;
        EXPECT_EQ("MtEx::Lock m_dwLockingThreadID=0x1234ABCD m_iLockCount=-2\r\n"
                  "Outer::Run szStage=\"second step\"\r\n",
                  CurrentReport());
    });
}

// Runs one entry with one parameter through each value type and compares the whole line.
TEST(StateReport, ValueTexts)
{
    CGuardedPages pages;
    static int s_iTarget = 0;
    struct SCase
    {
        int iType;
        // The parameter points at these eight bytes and each type reads only its own width from
        // the start, which on a little-endian machine is the low end. So 0xFFFFFFFF00000001 as
        // EFSPT_HEXUINT prints 0x00000001, and 0x1AB as EFSPT_BYTE prints 0xAB.
        std::uint64_t qwValue;
        std::string strExpected;
    };
    // Pointers print with 16 hex digits, padded with zeros, so the expected text has to be built
    // at run time from the real address.
    const auto pointerText = [](const void* p) {
        char text[32];
        std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
        return std::string(text);
    };
    static const char s_szText[] = "abc";
    // The characters need 1, 2, 3, 4 and 1 bytes in UTF-8, so one string covers every encoded
    // length: 11 bytes between the quotes.
    static const wchar_t s_wszText[] = L"h\u00e9\u20ac\U0001F600!";
    // Some rows fix less obvious rules. An unknown type such as 99 prints like a hex number. A
    // pointer whose target cannot be read gets "(BAD)" before its address, while null prints NULL.
    // A boolean looks at one byte, so 2 is True but 0x100, whose low byte is 0, is False. The wide
    // string address 0x1001, which is not a multiple of the size of wchar_t, gives NULL and not
    // INVALID.
    const SCase cases[] = {
        {EFSPT_UNDEFINED, 0xDEADBEEF, "0xDEADBEEF"},
        {EFSPT_HEXUINT, 0x1F, "0x0000001F"},
        {EFSPT_HEXUINT, 0xFFFFFFFF00000001ull, "0x00000001"},
        {99, 0xABCDEF01, "0xABCDEF01"},
        {EFSPT_PTR, 0, "NULL"},
        {EFSPT_PTR, reinterpret_cast<uintptr_t>(&s_iTarget), pointerText(&s_iTarget)},
        {EFSPT_PTR, reinterpret_cast<uintptr_t>(pages.Unreadable()), "(BAD)" + pointerText(pages.Unreadable())},
        {EFSPT_DECINT, 0, "0"},
        {EFSPT_DECINT, static_cast<std::uint32_t>(-17), "-17"},
        {EFSPT_DECINT, static_cast<std::uint32_t>(INT_MIN), "-2147483648"},
        {EFSPT_BINUINT, 0x80000005, "0b10000000000000000000000000000101"},
        {EFSPT_STRING, reinterpret_cast<uintptr_t>(s_szText), "\"abc\""},
        {EFSPT_STRING, 0, "NULL"},
        {EFSPT_STRING, reinterpret_cast<uintptr_t>(pages.Unreadable()), "INVALID"},
        {EFSPT_BOOLEAN, 0, "False"},
        {EFSPT_BOOLEAN, 2, "True"},
        {EFSPT_BOOLEAN, 0x100, "False"},
        {EFSPT_DECINT64, 0x8000000000000000ull, "-9223372036854775808"},
        {EFSPT_DECINT64, 12345678901234ull, "12345678901234"},
        {EFSPT_BYTE, 0x1AB, "0xAB"},
        {EFSPT_DECINT16, static_cast<std::uint16_t>(-300), "-300"},
        {EFSPT_HEXUINT16, 0x1BEEF, "0xBEEF"},
        {EFSPT_WIDE_STRING, reinterpret_cast<uintptr_t>(s_wszText), "\"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!\""},
        {EFSPT_WIDE_STRING, reinterpret_cast<uintptr_t>(L""), "\"\""},
        {EFSPT_WIDE_STRING, 0, "NULL"},
        {EFSPT_WIDE_STRING, 0x1001, "NULL"},
        {EFSPT_WIDE_STRING, reinterpret_cast<uintptr_t>(pages.Unreadable()), "INVALID"},
    };
    for (const SCase& c : cases)
    {
        std::uint64_t value = c.qwValue;
        // The entry is built by hand and passed straight to WriteStateReport, so no thread storage
        // is involved and one row cannot affect the next.
        SFuncStateEntry entry;
        SetNewFuncStateEntry(&entry, "T", nullptr);
        SFuncStateParam param;
        SetNewFuncParam(&param, "v", &value, c.iType);
        AddFuncStateParam(&entry, &param);
        char buffer[256];
        int length = WriteStateReport(&entry, buffer, sizeof(buffer));
        EXPECT_EQ("T v=" + c.strExpected + "\r\n", std::string(buffer, static_cast<size_t>(length)))
            << "type " << c.iType << " value " << std::hex << c.qwValue;
    }
}

// One bad value must cost only itself: the parameters after it and the caller's line still have to
// appear.
TEST(StateReport, UnreadableStringIsReportedAndTheReportGoesOn)
{
    CGuardedPages pages;
    SFuncStateEntry caller, entry;
    SetNewFuncStateEntry(&caller, "Caller", nullptr);
    SetNewFuncStateEntry(&entry, "T", &caller);
    // The parameter gets the address of this variable, which is readable; it is the text the
    // variable points to that is not. The next test covers an unreadable address of the variable
    // itself.
    const char* bad = pages.Unreadable();
    // Readable start, unreadable before its end: printed up to the last readable byte.
    const char* cut = pages.Unreadable() - 3;
    int number = 5;
    SFuncStateParam p1, p2, p3;
    SetNewFuncParam(&p1, "s", &bad, EFSPT_STRING);
    SetNewFuncParam(&p2, "c", &cut, EFSPT_STRING);
    SetNewFuncParam(&p3, "n", &number, EFSPT_DECINT);
    AddFuncStateParam(&entry, &p1);
    AddFuncStateParam(&entry, &p2);
    AddFuncStateParam(&entry, &p3);
    char buffer[256];
    int length = WriteStateReport(&entry, buffer, sizeof(buffer));
    EXPECT_EQ("T s=INVALID c=\"xxx\" n=5\r\nCaller\r\n", std::string(buffer, static_cast<size_t>(length)));
}

// A parameter without a readable name or value address leaves no trace in the line, not even a
// space, and the walk goes on to the next one.
TEST(StateReport, UnreadableParameterNameOrAddressIsSkipped)
{
    CGuardedPages pages;
    SFuncStateEntry entry;
    SetNewFuncStateEntry(&entry, "T", nullptr);
    int value = 7;
    SFuncStateParam badName, badAddress, nullAddress, good;
    SetNewFuncParam(&badName, pages.Unreadable(), &value, EFSPT_DECINT);
    SetNewFuncParam(&badAddress, "a", pages.Unreadable(), EFSPT_DECINT);
    SetNewFuncParam(&nullAddress, "z", nullptr, EFSPT_DECINT);
    SetNewFuncParam(&good, "g", &value, EFSPT_DECINT);
    // Parameters print in the order they were added, so the good one is reached only by passing
    // all three bad ones.
    AddFuncStateParam(&entry, &badName);
    AddFuncStateParam(&entry, &badAddress);
    AddFuncStateParam(&entry, &nullAddress);
    AddFuncStateParam(&entry, &good);
    char buffer[256];
    int length = WriteStateReport(&entry, buffer, sizeof(buffer));
    EXPECT_EQ("T g=7\r\n", std::string(buffer, static_cast<size_t>(length)));

    // An unreadable record ends the list.
    badName.m_pfspNext = reinterpret_cast<SFuncStateParam*>(pages.Unreadable());
    // badName is the first record, so breaking its link cuts off the three behind it. That is why
    // "g=7" is gone although its own record is intact.
    length = WriteStateReport(&entry, buffer, sizeof(buffer));
    EXPECT_EQ("T\r\n", std::string(buffer, static_cast<size_t>(length)));
}

// Fixes how a line shrinks with the buffer: first the value is dropped, then the name, then
// everything.
TEST(StateReport, RoomLimits)
{
    SFuncStateEntry entry;
    SetNewFuncStateEntry(&entry, "T", nullptr);
    std::uint32_t bits = 5;
    SFuncStateParam param;
    SetNewFuncParam(&param, "b", &bits, EFSPT_BINUINT);
    AddFuncStateParam(&entry, &param);

    struct SCase
    {
        int iSize;
        std::string strExpected;
    };
    // The full line takes 4 + 34 + 2 = 40 bytes, yet it needs a buffer of 45, because the room is
    // checked against fixed margins and not the exact length. At 20, 19 bytes remain after the tag
    // and the one-letter name passes, since 1 + 15 < 19. At 16 only 15 remain, so the name goes
    // too.
    const SCase cases[] = {
        {-1, ""},
        {0, ""},
        {10, ""},  // 10 bytes or less: nothing at all
        {44, "T b=\r\n"},  // 40 bytes left for the value: binary digits need more
        {45, "T b=0b00000000000000000000000000000101\r\n"},
        {20, "T b=\r\n"},
        {16, "T\r\n"},  // the name needs N + 15 < remaining
    };
    for (const SCase& c : cases)
    {
        // The array is larger than any size passed in, so the byte after the report can be checked
        // without reading outside it. For a length of 0 the same check shows that the first byte
        // was left alone.
        char buffer[64];
        std::memset(buffer, '#', sizeof(buffer));
        int length = WriteStateReport(&entry, buffer, c.iSize);
        EXPECT_EQ(c.strExpected, std::string(buffer, static_cast<size_t>(length))) << "size " << c.iSize;
        EXPECT_EQ('#', buffer[length]) << "no terminator is written";
    }
}

// Three ways of running out of room: inside a string, at a tag, and inside a number.
TEST(StateReport, LongTextsAreCutToTheRoom)
{
    SFuncStateEntry entry;
    const char* text = "abcdefghijklmnopqrstuvwxyz";
    SetNewFuncStateEntry(&entry, "T", nullptr);
    SFuncStateParam param;
    SetNewFuncParam(&param, "s", &text, EFSPT_STRING);
    AddFuncStateParam(&entry, &param);
    char buffer[64];
    // The text stops while 14 bytes remain, then the quote and the line end follow.
    int length = WriteStateReport(&entry, buffer, 30);
    // "T s=" and the quote take 5 bytes and the letters a to k take 11, which makes 16 of 30 and
    // leaves the 14 at which copying stops.
    EXPECT_EQ("T s=\"abcdefghijk\"\r\n", std::string(buffer, static_cast<size_t>(length)));

    // A tag that does not leave room for its line end stops the report.
    SFuncStateEntry tagged;
    SetNewFuncStateEntry(&tagged, "ABCDEFGHIJ", nullptr);
    // The tag and its line end must come to less than the size: 10 + 2 is not below 12, so nothing
    // is written, while 9 + 2 = 11 passes in the next case.
    EXPECT_EQ(0, WriteStateReport(&tagged, buffer, 12));
    SetNewFuncStateEntry(&tagged, "ABCDEFGHI", nullptr);
    length = WriteStateReport(&tagged, buffer, 12);
    EXPECT_EQ("ABCDEFGHI\r\n", std::string(buffer, static_cast<size_t>(length)));

    // A line that ends where the room does loses its line end, and the report stops.
    std::uint64_t big = 0x8000000000000000ull;
    SFuncStateEntry caller, wide;
    SetNewFuncStateEntry(&caller, "Caller", nullptr);
    SetNewFuncStateEntry(&wide, "W", &caller);
    SFuncStateParam bigParam;
    SetNewFuncParam(&bigParam, "q", &big, EFSPT_DECINT64);
    AddFuncStateParam(&wide, &bigParam);
    length = WriteStateReport(&wide, buffer, 20);
    // "W q=" leaves 16 of the 20 bytes, and the number needs 20, so its first 16 characters fill
    // the buffer. Without a line end the caller cannot start a line of its own and is left out.
    EXPECT_EQ("W q=-922337203685477", std::string(buffer, static_cast<size_t>(length)));
}

// Wide text has a stricter rule than narrow text: if its characters do not fit, or its end cannot
// be found, the value is left out entirely and only the name stays.
TEST(StateReport, WideTextsFitTheRoomOrAreLeftOut)
{
    CGuardedPages pages;
    struct SCase
    {
        const wchar_t* pwszText;
        int iSize;
        std::string strExpected;
    };
    // 30 bytes remain after "T w=" in a 34-byte buffer.
    const std::string euro = "\xE2\x82\xAC";
    // Two characters fill the last readable bytes with no terminator after them. A narrow string
    // in this position prints what could be read, but the wide one prints nothing.
    wchar_t* unterminated = reinterpret_cast<wchar_t*>(pages.Unreadable()) - 2;
    unterminated[0] = L'a';
    unterminated[1] = L'b';
    // The ten euro signs pass the check on characters, as 10 + 15 < 30, but take 30 bytes in
    // UTF-8. Only whole characters are written within the 14 bytes allowed: four make 12, and a
    // fifth would make 15.
    const SCase cases[] = {
        {L"abcdefghijklmn", 34, "T w=\"abcdefghijklmn\"\r\n"},  // 14 + 15 < 30
        {L"abcdefghijklmno", 34, "T w=\r\n"},               // 15 + 15 is not
        {L"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", 34,
         "T w=\"" + euro + euro + euro + euro + "\"\r\n"},  // at most 14 bytes of text
        {unterminated, 64, "T w=\r\n"},
    };
    for (const SCase& c : cases)
    {
        const wchar_t* text = c.pwszText;
        SFuncStateEntry entry;
        SetNewFuncStateEntry(&entry, "T", nullptr);
        SFuncStateParam param;
        SetNewFuncParam(&param, "w", &text, EFSPT_WIDE_STRING);
        AddFuncStateParam(&entry, &param);
        char buffer[128];
        int length = WriteStateReport(&entry, buffer, c.iSize);
        EXPECT_EQ(c.strExpected, std::string(buffer, static_cast<size_t>(length))) << c.iSize;
    }
}

// The walk must end on any damaged chain, after printing the entries it reached before the damage.
TEST(StateReport, ChainEndsAtBadLinksAndSkipsUntaggedEntries)
{
    CGuardedPages pages;
    SFuncStateEntry root, untagged, inner;
    SetNewFuncStateEntry(&root, "Root", nullptr);
    // An entry with a null tag adds no line, not even an empty one, but its link is still
    // followed, so Root appears.
    SetNewFuncStateEntry(&untagged, nullptr, &root);
    SetNewFuncStateEntry(&inner, "Inner", &untagged);
    char buffer[256];
    int length = WriteStateReport(&inner, buffer, sizeof(buffer));
    EXPECT_EQ("Inner\r\nRoot\r\n", std::string(buffer, static_cast<size_t>(length)));

    root.m_pfePrev = reinterpret_cast<SFuncStateEntry*>(pages.Unreadable());
    length = WriteStateReport(&inner, buffer, sizeof(buffer));
    EXPECT_EQ("Inner\r\nRoot\r\n", std::string(buffer, static_cast<size_t>(length)));

    // This address can be read, since it lies inside a live entry, but it is not aligned for one.
    // The expected text shows that being readable is not enough for a link to be followed.
    root.m_pfePrev = reinterpret_cast<SFuncStateEntry*>(reinterpret_cast<char*>(&inner) + 2);
    length = WriteStateReport(&inner, buffer, sizeof(buffer));
    EXPECT_EQ("Inner\r\nRoot\r\n", std::string(buffer, static_cast<size_t>(length)));

    // Untagged entries linked in a loop write nothing; the walk still ends.
    untagged.m_pfePrev = &untagged;
    length = WriteStateReport(&inner, buffer, sizeof(buffer));
    // Root is missing because the self-link replaced the only way to it.
    EXPECT_EQ("Inner\r\n", std::string(buffer, static_cast<size_t>(length)));

    // An unreadable tag stops the report.
    root.m_pszName = pages.Unreadable();
    untagged.m_pfePrev = &root;
    length = WriteStateReport(&inner, buffer, sizeof(buffer));
    EXPECT_EQ("Inner\r\n", std::string(buffer, static_cast<size_t>(length)));
}

// Checks the links that CFunctionSwitch keeps on entry and exit. It needs a fresh thread because
// it expects the trail to be empty at the start.
TEST(StateReport, LeaveRestoresTheCallerOnce)
{
    RunOnTrailThread([] {
        SPosixThreadExceptionVars* storage = GetAllocExVarsStorage();
        ASSERT_NE(nullptr, storage);
        EXPECT_EQ(nullptr, storage->m_pfseCurrent);
        CFunctionSwitch outer("Outer");
        SFuncStateEntry* outerEntry = storage->m_pfseCurrent;
        ASSERT_NE(nullptr, outerEntry);
        {
            CFunctionSwitch inner("Inner");
            SFuncStateEntry* innerEntry = storage->m_pfseCurrent;
            // Entries are linked both ways: inner points back to outer, and outer points forward
            // to inner until inner leaves.
            EXPECT_EQ(outerEntry, innerEntry->m_pfePrev);
            EXPECT_EQ(innerEntry, outerEntry->m_pfeNext);
            inner.Leave();
            EXPECT_EQ(outerEntry, storage->m_pfseCurrent);
            EXPECT_EQ(nullptr, outerEntry->m_pfeNext);

            // A second Leave (and the destructor after it) changes nothing.
            CFunctionSwitch sibling("Sibling");
            // If Leave restored the caller again here, it would make outer current and drop
            // Sibling from the trail while that function is still running.
            inner.Leave();
            EXPECT_STREQ("Sibling", storage->m_pfseCurrent->m_pszName);
        }
        // At the end of the block sibling is destroyed first and puts outer back; the destructor
        // of inner then has nothing to undo.
        EXPECT_EQ(outerEntry, storage->m_pfseCurrent);
        outer.Leave();
        EXPECT_EQ(nullptr, storage->m_pfseCurrent);
    });
}

// Covers the life of the storage: made on the first request, the same on later ones, separate for
// each thread, and made anew after it was freed.
TEST(StateReport, StorageIsPerThreadAndFreedOnRequest)
{
    SPosixThreadExceptionVars* first = nullptr;
    RunOnTrailThread([&] {
        first = GetAllocExVarsStorage();
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(first, GetAllocExVarsStorage());
        EXPECT_EQ(nullptr, first->m_pJumpBuff);
        SPosixThreadExceptionVars* other = nullptr;
        // The other thread's storage is requested while first is still allocated, so the two
        // addresses must differ. Had first been freed before, the allocator could hand out the
        // same address again.
        std::thread([&] {
            other = GetAllocExVarsStorage();
            FreeThreadExVarsStorage();
        }).join();
        EXPECT_NE(first, other);

        FreeThreadExVarsStorage();
        FreeThreadExVarsStorage();  // nothing left to free
        // The new storage is only checked for an empty trail and not compared with first, because
        // its address may well be the same.
        SPosixThreadExceptionVars* again = GetAllocExVarsStorage();
        ASSERT_NE(nullptr, again);
        EXPECT_EQ(nullptr, again->m_pfseCurrent);
    });
}

// Returns -1 when the header is missing, so that an empty report is not mistaken for a count of 0.
// atoi stops at the first character after the digits.
int ThreadCountInHeader(const std::string& report)
{
    size_t position = report.find("Application Threads (");
    if (position == std::string::npos)
        return -1;
    return std::atoi(report.c_str() + position + std::strlen("Application Threads ("));
}

std::string ThreadsReport(int size = 32768)
{
    std::vector<char> buffer(static_cast<size_t>(size));
    int length = WriteThreadsStateReport(buffer.data(), size);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// Compares three reports: with a parked worker, with an idle thread added, and after both have
// ended. Counts are compared with the first one and not with fixed numbers, because other threads
// of the test program may hold storage too.
TEST(StateReport, AllThreadsReportListsThreadsWithATrail)
{
    SetStateReportApplicationInfo("VUZ Server", "6.5.0.1");
    CGate parked, release, idleReady, idleRelease;
    pthread_t workerId{};
    std::thread worker([&] {
        // Written before parked.Open() and read by the main thread after parked.WaitOpen(), so the
        // gate orders the two accesses.
        workerId = pthread_self();
        CFunctionSwitch outer("WKR::Outer");
        CFunctionSwitch inner("WKR::Inner");
        const char* szStage = "waiting";
        SFuncStateParam stage;
        SetNewFuncParam(&stage, "szStage", &szStage, EFSPT_STRING);
        inner.AddParam(&stage);
        parked.Open();
        release.WaitOpen();
        // The entries are left by hand, innermost first, because the storage is freed while both
        // objects still exist. Their destructors run after that and then find nothing to do.
        inner.Leave();
        outer.Leave();
        FreeThreadExVarsStorage();
    });
    parked.WaitOpen();

    std::string report = ThreadsReport();
    EXPECT_EQ(0u, report.find("VUZ Server 6.5.0.1: Application Threads (")) << report;
    // The thread runs with the default scheduling, which on Linux is policy 0 with priority 0. The
    // block is searched for and not expected at a fixed place, since other threads may be listed
    // before it.
    std::string block = "Thread " + HexId(workerId) + " policy=0 priority=0\r\n"
                        "WKR::Inner szStage=\"waiting\"\r\nWKR::Outer\r\n===============\r\n";
    EXPECT_NE(std::string::npos, report.find(block)) << report;
    int count = ThreadCountInHeader(report);

    // A thread with storage but no trail is counted, not listed.
    pthread_t idleId{};
    std::thread idle([&] {
        idleId = pthread_self();
        // Asking for the storage is enough to be counted; no function is entered, so there is no
        // trail to print.
        GetAllocExVarsStorage();
        idleReady.Open();
        idleRelease.WaitOpen();
        FreeThreadExVarsStorage();
    });
    idleReady.WaitOpen();
    report = ThreadsReport();
    EXPECT_EQ(count + 1, ThreadCountInHeader(report));
    EXPECT_EQ(std::string::npos, report.find("Thread " + HexId(idleId))) << report;
    idleRelease.Open();
    idle.join();

    release.Open();
    worker.join();
    report = ThreadsReport();
    EXPECT_EQ(std::string::npos, report.find("WKR::")) << report;
    // With no thread left to report the text may be empty, and then there is no header to take a
    // count from.
    if (!report.empty())
    {
        EXPECT_EQ(count - 1, ThreadCountInHeader(report));
    }
}

// Tries every size from 1 byte to just past the whole report. Unlike WriteStateReport, this
// function ends its text with a terminator, and the length it returns does not include it.
TEST(StateReport, AllThreadsReportIsTerminatedInAnyBuffer)
{
    CGate parked, release;
    std::thread worker([&] {
        CFunctionSwitch outer("WKR::Outer");
        int value = 42;
        SFuncStateParam param;
        SetNewFuncParam(&param, "iValue", &value, EFSPT_DECINT);
        outer.AddParam(&param);
        parked.Open();
        release.WaitOpen();
        outer.Leave();
        FreeThreadExVarsStorage();
    });
    parked.WaitOpen();
    // The worker stays parked through the whole loop, so its trail does not change and this text
    // can serve as the reference for every size.
    std::string whole = ThreadsReport();
    for (int size = 1; size <= static_cast<int>(whole.size()) + 2; ++size)
    {
        // The extra byte behind the given size is a guard: it must still be '#' after the call.
        std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
        int length = WriteThreadsStateReport(buffer.data(), size);
        ASSERT_LT(length, size);
        ASSERT_EQ('\0', buffer[static_cast<size_t>(length)]) << "size " << size;
        ASSERT_EQ('#', buffer[static_cast<size_t>(size)]) << "size " << size;
        if (length > 0)
        {
            // When anything is written at all, the first line must be complete: the comparison
            // runs up to and including its line end.
            EXPECT_EQ(0, std::strncmp(buffer.data(), whole.c_str(), whole.find('\n') + 1)) << "size " << size;
        }
    }
    EXPECT_EQ(0, WriteThreadsStateReport(nullptr, 100));
    release.Open();
    worker.join();
}

// Deeper and deeper trails pushed and popped as fast as possible, with parameters whose
// values change, while another thread reports all of them.
int BusyNested(int depth, std::atomic<bool>& stop, long& counter)
{
    // Neighbouring depths use different tags, so entries are pushed and popped with changing names
    // and not just changing addresses.
    CFunctionSwitch fs(depth % 2 ? "BSY::Odd" : "BSY::Even");
    const char* szStage = "entered";
    SFuncStateParam stage, count;
    SetNewFuncParam(&stage, "szStage", &szStage, EFSPT_STRING);
    fs.AddParam(&stage);
    SetNewFuncParam(&count, "counter", &counter, EFSPT_DECINT64);
    fs.AddParam(&count);
    int sum = 0;
    // Each call makes up to three rounds and depth runs from 0 to 6, so an undisturbed run makes 1
    // + 3 + 9 + 27 + 81 + 243 + 729 = 1093 calls. Checking stop in every loop lets the whole nest
    // unwind quickly at the end.
    for (int i = 0; i < 3 && !stop.load(std::memory_order_relaxed); ++i)
    {
        // Changes the pointer that the parameter reads through, while a report may be reading it
        // on another thread.
        szStage = i % 2 ? "odd step" : "even step";
        ++counter;
        if (depth < 6)
            sum += BusyNested(depth + 1, stop, counter);
    }
    szStage = "leaving";
    return sum + 1;
}

// Reads trails without stopping their threads. What a report contains depends on timing, so only
// its form is checked: not empty, within the buffer and properly terminated.
TEST(StateReport, TrailsAreReadWhileTheirThreadsRun)
{
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            long counter = 0;
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed))
                BusyNested(0, stop, counter);
            FreeThreadExVarsStorage();
        });
    while (started.load() < 4)
        std::this_thread::yield();

    int sawBusy = 0;
    std::vector<char> buffer(8192);
    for (int round = 0; round < 300; ++round)
    {
        int length = WriteThreadsStateReport(buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_GT(length, 0);
        ASSERT_LT(length, static_cast<int>(buffer.size()));
        // A zero byte picked up from a changing trail would make strlen come out shorter than the
        // returned length.
        ASSERT_EQ(length, static_cast<int>(std::strlen(buffer.data())));
        if (std::strstr(buffer.data(), "BSY::"))
            ++sawBusy;
        // One thread's trail directly as well.
        SPosixThreadExceptionVars* own = GetAllocExVarsStorage();
        char small[64];
        WriteStateReport(own->m_pfseCurrent, small, sizeof(small));
    }
    stop.store(true);
    for (std::thread& worker : workers)
        worker.join();
    // Without this the test could pass although no report ever met a running trail.
    EXPECT_GT(sawBusy, 0);
}

// Puts the same questions to all three functions: whether memory can be read, copying it directly,
// and copying it through a pipe. They have to agree in every row.
TEST(StateReport, ReadableMemoryAnswers)
{
    CGuardedPages pages;
    int local = 3;
    struct SCase
    {
        const void* pAddress;
        int iCount;
        bool bReadable;
    };
    // A range is readable only as a whole: 2 bytes up to the border pass, while 3 bytes from the
    // same address do not. An empty range at a valid address counts as readable.
    const SCase cases[] = {
        {&local, static_cast<int>(sizeof(local)), true},
        {pages.Readable(), 4096, true},
        {pages.Readable(), 0, true},
        {nullptr, 1, false},
        {pages.Unreadable(), 1, false},
        {pages.Unreadable() - 2, 2, true},
        {pages.Unreadable() - 2, 3, false},  // crosses into the unreadable page
        {pages.Readable(), 5000, false},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(c.bReadable, IsReadableMemory(c.pAddress, c.iCount)) << c.pAddress << " " << c.iCount;
        // One byte more than the count keeps the vector from being empty when the count is 0, so
        // data() still points at real storage.
        std::vector<char> copy(static_cast<size_t>(c.iCount) + 1);
        EXPECT_EQ(c.bReadable, CopyReadableMemory(copy.data(), c.pAddress, c.iCount));
        EXPECT_EQ(c.bReadable, CopyReadableMemoryThroughPipe(copy.data(), c.pAddress, c.iCount));
    }

    // 6000 bytes is more than one page, so a copy done in page-sized pieces has to put them
    // together correctly. The pattern i * 7 repeats only every 256 bytes, so a piece moved by any
    // other distance shows up in memcmp.
    char source[6000];
    for (size_t i = 0; i < sizeof(source); ++i)
        source[i] = static_cast<char>(i * 7);
    char direct[sizeof(source)], piped[sizeof(source)];
    ASSERT_TRUE(CopyReadableMemory(direct, source, sizeof(source)));
    ASSERT_TRUE(CopyReadableMemoryThroughPipe(piped, source, sizeof(source)));
    EXPECT_EQ(0, std::memcmp(direct, source, sizeof(source)));
    EXPECT_EQ(0, std::memcmp(piped, source, sizeof(source)));

    // A failed probe may set errno inside, so both calls are made to fail here. EDOM is a
    // mathematical error code, used as a mark that these calls have no reason to set themselves.
    errno = EDOM;
    IsReadableMemory(pages.Unreadable(), 1);
    CopyReadableMemoryThroughPipe(direct, pages.Unreadable(), 1);
    EXPECT_EQ(EDOM, errno) << "errno is left as it was";
}

// Eight threads probe at the same time, mixing answers of true and false, so one thread's result
// turning up in another is counted as wrong.
TEST(StateReport, ReadableMemoryTestFromManyThreads)
{
    CGuardedPages pages;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            int local = t;
            for (int i = 0; i < 2000; ++i)
            {
                // i stays below 2000, so the offset always lies inside the unreadable page.
                if (!IsReadableMemory(&local, sizeof(local)) || IsReadableMemory(pages.Unreadable() + i % 4096, 1))
                    wrong.fetch_add(1);
                // The pipe copy runs in every hundredth round, 20 times per thread. A failing copy
                // comes right before one that must succeed, so leftovers of the failure would
                // disturb the second.
                if (i % 100 == 0 && (CopyReadableMemoryThroughPipe(&local, pages.Unreadable(), 1) ||
                                     !CopyReadableMemoryThroughPipe(&local, pages.Readable(), 1)))
                    wrong.fetch_add(1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
