/*
 * Exercises a log buffer that one party writes and another polls, and the map that hands such
 * buffers out by number. Text goes in through the log calls and comes out through poll and commit
 * pairs, while references taken from the map are given back either to the map or directly by a
 * scope guard. The tests pin down line endings, escaping, what is dropped or cut when space runs
 * out, and when an entry leaves the map. The last one fixes the order of two threads with
 * promises, so that a removal falls between taking a buffer and reading it.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>

#include "Data/TextLogBuffer.h"
#include "Runtime/Sticky.h"

namespace
{
// Takes everything readable now, block by block, as the polling page does.
std::string ReadAll(CTextLogBuffer* buffer)
{
    std::string text;
    for (;;)
    {
        // Both results end the loop: a null block or a size of zero means nothing is left to read
        // at this moment, not that the stream has ended.
        int size = 0;
        char* block = buffer->PollBlockToRead(size);
        if (!block || size <= 0)
            return text;
        text.append(block, size_t(size));
        // The commit must follow the copy, since it gives the block's space back to the writer;
        // without it the next poll would have no reason to move on.
        buffer->CommitReadBlock(block, size);
    }
}

// The reference a map handed out, given back at the end of the scope.
struct SHeld
{
    explicit SHeld(CTextLogBuffer* buffer) : m_pBuffer(buffer) {}
    // Releases directly on the buffer, without the map, so it also works after the entry was
    // deleted. Do not combine it with ReturnLogBuffer for the same reference, or that reference
    // would be given back twice.
    ~SHeld()
    {
        if (m_pBuffer)
            m_pBuffer->Release();
    }
    // A copy would release the same single reference a second time.
    SHeld(const SHeld&) = delete;
    SHeld& operator=(const SHeld&) = delete;
    CTextLogBuffer* m_pBuffer;
};

// The buffer registered under the number now (looked up and given back at once).
CTextLogBuffer* Registered(CTextLogBuffersMap& map, int id)
{
    // The result is good for comparing only, because the reference is already given back when the
    // caller sees the pointer. On a buffer whose stream has ended and is fully read, this return
    // can itself remove the entry.
    CTextLogBuffer* buffer = map.GetLogBuffer(id);
    map.ReturnLogBuffer(id, buffer);
    return buffer;
}
} // namespace

TEST(TextLogBuffer, LinesEndWithTheTerminator)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* buffer = map.CreateLogBuffer(id);
    ASSERT_NE(nullptr, buffer);
    // Declared after the map, so it is destroyed first and the reference goes back while the map
    // still exists.
    SHeld held(buffer);
    EXPECT_EQ(IBaseLogger::SEV_STATUS, buffer->GetLowestLoggerServerity());

    buffer->LogMessage(IBaseLogger::SEV_STATUS, "first <file>");
    buffer->LogMessageF(IBaseLogger::SEV_ERROR, "%d files", 3);
    // SEV_UNDEFINED lies below the lowest severity checked above, so neither the plain nor the
    // formatted call may leave a trace in the text.
    buffer->LogMessage(IBaseLogger::SEV_UNDEFINED, "hidden");
    buffer->LogMessageF(IBaseLogger::SEV_UNDEFINED, "hidden %d", 1);
    // These two lines mark the limit for formatted text: 511 characters pass whole, while 512 are
    // dropped completely, with neither a cut line nor a lone terminator left behind.
    buffer->LogMessageF(IBaseLogger::SEV_STATUS, "%s", std::string(511, 'k').c_str());
    buffer->LogMessageF(IBaseLogger::SEV_STATUS, "%s", std::string(512, 'l').c_str());
    EXPECT_EQ("first <file>\r\n3 files\r\n" + std::string(511, 'k') + "\r\n", ReadAll(buffer));
}

TEST(TextLogBuffer, HTMLModeEndsLinesWithBreaksAndEscapesText)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* buffer = map.CreateLogBuffer(id);
    ASSERT_NE(nullptr, buffer);
    SHeld held(buffer);
    buffer->SetHTMLMode();
    buffer->LogMessage(IBaseLogger::SEV_STATUS, "Copying <script>alert(1)</script>");
    // The ampersand stands in the format and the quotes come from the arguments, yet all are
    // escaped, so escaping has to work on the finished text. The line break is added after that
    // and stays markup.
    buffer->LogMessageF(IBaseLogger::SEV_STATUS, "%s & %s", "Tom's", "\"Jerry\"");
    EXPECT_EQ("Copying &lt;script&gt;alert(1)&lt;/script&gt;<br/>Tom&apos;s &amp; &quot;Jerry&quot;<br/>",
              ReadAll(buffer));
}

TEST(TextLogBuffer, AFullBufferKeepsWhatFits)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* buffer = map.CreateLogBuffer(id);
    ASSERT_NE(nullptr, buffer);
    SHeld held(buffer);
    const std::string line(500, 'a');
    // A line takes 500 + 2 = 502 bytes, so eight take 4016 and leave 80 of the 4096. The ninth is
    // therefore cut to what fits instead of being refused.
    for (int i = 0; i < 9; ++i)
        buffer->LogMessage(IBaseLogger::SEV_STATUS, line.c_str());
    std::string text = ReadAll(buffer);
    EXPECT_EQ(4096u, text.size());
    EXPECT_EQ(0u, text.find(line + "\r\n" + line + "\r\n"));
    // Reading released the space, so a full buffer is usable again and carries nothing over from
    // the cut line.
    buffer->LogMessage(IBaseLogger::SEV_STATUS, "room again");
    EXPECT_EQ("room again\r\n", ReadAll(buffer));
}

TEST(TextLogBuffer, BuffersAreFoundByTheirNumbers)
{
    CTextLogBuffersMap map;
    std::set<int> ids;
    CTextLogBuffer* buffers[8];
    int numbers[8];
    for (int i = 0; i < 8; ++i)
    {
        buffers[i] = map.CreateLogBuffer(numbers[i]);
        ASSERT_NE(nullptr, buffers[i]);
        // Giving back the creator's reference does not remove the entry, because the stream has
        // not ended.
        map.ReturnLogBuffer(numbers[i], buffers[i]);
        EXPECT_GE(numbers[i], 0);
        ids.insert(numbers[i]);
    }
    EXPECT_EQ(8u, ids.size());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buffers[i], Registered(map, numbers[i]));

    // Finds the smallest number not handed out; with 0 to 7 in use it would stop at 8. Looking up
    // or deleting it must leave the eight real entries as they are.
    int unused = 0;
    while (ids.count(unused))
        ++unused;
    EXPECT_EQ(nullptr, map.GetLogBuffer(unused));
    map.DeleteLogBuffer(unused);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buffers[i], Registered(map, numbers[i]));
}

TEST(TextLogBuffer, ReadPieceByPieceUntilTheJobEnds)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* buffer = map.CreateLogBuffer(id);
    ASSERT_NE(nullptr, buffer);
    buffer->SetHTMLMode();
    map.ReturnLogBuffer(id, buffer);

    // The job writes, the page polls: each poll takes what is there and hands the buffer back.
    std::string page;
    const char* const lines[] = {"Exporting 2024/05 May/07", "file 1", "file 2"};
    for (const char* line : lines)
    {
        // Writer and reader each take and return their own reference in every round, so between
        // rounds only the map keeps the buffer alive.
        CTextLogBuffer* job = map.GetLogBuffer(id);
        ASSERT_EQ(buffer, job);
        job->LogMessage(IBaseLogger::SEV_STATUS, line);
        map.ReturnLogBuffer(id, job);

        CTextLogBuffer* poll = map.GetLogBuffer(id);
        ASSERT_EQ(buffer, poll);
        int size = 0;
        char* block = poll->PollBlockToRead(size);
        ASSERT_NE(nullptr, block);
        page.append(block, size_t(size));
        poll->CommitReadBlock(block, size);
        map.ReturnLogBuffer(id, poll);
        EXPECT_EQ(buffer, Registered(map, id)); // the job still runs
    }
    EXPECT_EQ("Exporting 2024/05 May/07<br/>file 1<br/>file 2<br/>", page);

    CTextLogBuffer* job = map.GetLogBuffer(id);
    ASSERT_EQ(buffer, job);
    job->LogMessage(IBaseLogger::SEV_STATUS, "done");
    job->SetEndOfStream();
    map.ReturnLogBuffer(id, job); // the last text is not read yet
    CTextLogBuffer* poll = map.GetLogBuffer(id);
    ASSERT_EQ(buffer, poll);
    EXPECT_EQ("done<br/>", ReadAll(poll));
    EXPECT_FALSE(poll->IsStreaming());
    // Stream ended, text drained and the reader's reference returned: together these remove the
    // entry, so the next lookup yields null. The earlier return by the job kept it, since "done"
    // was still unread.
    map.ReturnLogBuffer(id, poll);
    EXPECT_EQ(nullptr, map.GetLogBuffer(id));
}

TEST(TextLogBuffer, ReturnOfAnotherBufferLeavesTheEntry)
{
    CTextLogBuffersMap map;
    int first = 0, second = 0;
    CTextLogBuffer* a = map.CreateLogBuffer(first);
    CTextLogBuffer* b = map.CreateLogBuffer(second);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    SHeld heldA(a);
    // With its stream ended and nothing to read, b is ready for removal, which makes the
    // mismatched return below a real test: it must not take out the entry of a, nor that of b.
    b->SetEndOfStream();
    map.ReturnLogBuffer(first, b); // gives back the reference on b, under the wrong number
    EXPECT_EQ(a, Registered(map, first));
    EXPECT_EQ(b, Registered(map, second));
}

TEST(TextLogBuffer, DeleteTwiceDoesNothingTheSecondTime)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* buffer = map.CreateLogBuffer(id);
    ASSERT_NE(nullptr, buffer);
    SHeld held(buffer);
    // Deletion does not wait for unread text, unlike the removal on return.
    buffer->LogMessage(IBaseLogger::SEV_STATUS, "never read");
    map.DeleteLogBuffer(id);
    EXPECT_EQ(nullptr, map.GetLogBuffer(id));
    map.DeleteLogBuffer(id);
    EXPECT_EQ(nullptr, map.GetLogBuffer(id));
}

TEST(TextLogBuffer, AUserReferenceOutlivesTheEntry)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* buffer = map.CreateLogBuffer(id);
    ASSERT_NE(nullptr, buffer);
    {
        SHeld held(buffer);
        map.DeleteLogBuffer(id);
        EXPECT_EQ(nullptr, map.GetLogBuffer(id));
        // Without an entry the buffer can still be written and read, because its life depends on
        // the references and not on the map.
        buffer->LogMessage(IBaseLogger::SEV_STATUS, "still here");
        EXPECT_EQ("still here\r\n", ReadAll(buffer));
    }
}

TEST(TextLogBuffer, TheOwnerIsKeptWithTheBuffer)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* buffer = map.CreateLogBuffer(id, L"alice");
    ASSERT_NE(nullptr, buffer);
    SHeld held(buffer);
    CTextLogBuffer* found = map.GetLogBuffer(id);
    ASSERT_EQ(buffer, found);
    EXPECT_EQ(L"alice", found->GetOwner());
    map.ReturnLogBuffer(id, found);
}

// Label "threads": TextLogBufferRace.*
// A page takes a job's log to read its last lines; the clean-up, on another thread, removes the
// entry before the page reads: the page's buffer stays whole until the page gives it back.
TEST(TextLogBufferRace, APollOutlivesTheRemovalOfItsEntry)
{
    CTextLogBuffersMap map;
    int id = 0;
    CTextLogBuffer* job = map.CreateLogBuffer(id);
    ASSERT_NE(nullptr, job);
    job->LogMessage(IBaseLogger::SEV_STATUS, "Target file done.");
    job->SetEndOfStream();
    map.ReturnLogBuffer(id, job);

    // Two signals force one order: the page takes its reference, the clean-up deletes the entry,
    // the page reads. Without them the deletion could come first and the lookup would yield null.
    std::promise<void> taken, removed;
    std::future<void> takenSeen = taken.get_future(), removedSeen = removed.get_future();
    std::thread cleanUp([&]() {
        takenSeen.wait();
        map.DeleteLogBuffer(id);
        removed.set_value();
    });
    CTextLogBuffer* poll = map.GetLogBuffer(id);
    ASSERT_NE(nullptr, poll);
    taken.set_value();
    removedSeen.wait();
    // Proves that the entry is really gone before the read, so the text below comes from a buffer
    // held by the page's reference alone.
    EXPECT_EQ(nullptr, map.GetLogBuffer(id));
    EXPECT_EQ("Target file done.\r\n", ReadAll(poll));
    map.ReturnLogBuffer(id, poll);
    // The thread uses the map and the futures by reference, so it has to finish before they go out
    // of scope.
    cleanUp.join();
}
