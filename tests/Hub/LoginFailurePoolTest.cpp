// The capped entries of the login failure limiter: entries that are over are dropped; above the
// cap the least recently touched entry goes first among the plain ones (neither blocked nor
// known), then among the known, the blocked ones last; a block or an exemption that ended ranks
// its entry as plain.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hub/LoginFailurePool.h"

namespace
{

const unsigned long long SECOND = 1000000ULL;
const unsigned long long WINDOW = 60 * SECOND;
const unsigned long long START = 1000 * SECOND;

enum EState
{
    PLAIN,         // failures in its window
    KNOWN,         // exempt for an hour
    BLOCKED,       // blocked for a minute
    BLOCK_ENDED,   // was blocked for a second: ended, its window still open
    KNOWN_ENDED    // was exempt for a second: ended, its window still open
};

// Makes the entry of the key in that state at START, touched now.
void Put(CLoginFailurePool<std::string>& pool, const std::string& key, EState state)
{
    SLoginFailureEntry& entry = pool.FindOrAdd(key, START);
    entry.m_iFailures = 1;
    switch (state)
    {
    case PLAIN: break;
    case KNOWN: entry.m_ullKnownUntil = START + 3600 * SECOND; break;
    case BLOCKED: entry.m_ullBlockedUntil = START + WINDOW; break;
    case BLOCK_ENDED: entry.m_ullBlockedUntil = START + SECOND; break;
    case KNOWN_ENDED: entry.m_ullKnownUntil = START + SECOND; break;
    }
    pool.Touch(entry, START);
}

std::string Kept(CLoginFailurePool<std::string>& pool, const std::vector<std::string>& keys)
{
    std::string kept;
    for (const std::string& key : keys)
        if (pool.Find(key))
            kept += key;
    return kept;
}

} // namespace

TEST(LoginFailurePool, AboveTheCapPlainEntriesGoFirstThenTheKnownTheBlockedLast)
{
    struct SCase
    {
        const char* m_szWhat;
        std::vector<EState> m_vStates; // of keys "a", "b", "c", touched in that order
        const char* m_szKept;          // of "a", "b", "c" once "d" came in
    } cases[] = {
        {"the least recently touched plain one", {PLAIN, PLAIN, PLAIN}, "bc"},
        {"a plain one before older known and blocked ones", {KNOWN, BLOCKED, PLAIN}, "ab"},
        {"the least recently touched known one", {BLOCKED, KNOWN, KNOWN}, "ac"},
        {"a known one before an older blocked one", {BLOCKED, BLOCKED, KNOWN}, "ab"},
        {"the least recently touched blocked one", {BLOCKED, BLOCKED, BLOCKED}, "bc"},
        {"one whose block ended, as a plain one", {KNOWN, BLOCK_ENDED, BLOCKED}, "ac"},
        {"one whose exemption ended, as a plain one", {KNOWN, KNOWN_ENDED, BLOCKED}, "ac"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWhat);
        CLoginFailurePool<std::string> pool(3, WINDOW);
        const char* keys[] = {"a", "b", "c"};
        for (size_t i = 0; i < c.m_vStates.size(); ++i)
            Put(pool, keys[i], c.m_vStates[i]);
        const unsigned long long later = START + 2 * SECOND;
        pool.Prune(later);
        SLoginFailureEntry& added = pool.FindOrAdd("d", later);
        EXPECT_EQ(later, added.m_ullWindowStart);
        EXPECT_EQ(3u, pool.size());
        EXPECT_EQ(c.m_szKept, Kept(pool, {"a", "b", "c"}));
        EXPECT_NE(nullptr, pool.Find("d"));
    }
}

TEST(LoginFailurePool, ATouchMakesAnEntryTheMostRecentAndAGivenOneMayGoItself)
{
    CLoginFailurePool<std::string> pool(3, WINDOW);
    Put(pool, "a", PLAIN);
    Put(pool, "b", PLAIN);
    Put(pool, "c", PLAIN);
    pool.Touch(*pool.Find("a"), START);
    pool.FindOrAdd("d", START);
    EXPECT_EQ("ac", Kept(pool, {"a", "b", "c"}));

    // A given entry is ranked as any other: a plain one among blocked ones is the one to go.
    CLoginFailurePool<std::string> blocked(2, WINDOW);
    Put(blocked, "a", BLOCKED);
    Put(blocked, "b", BLOCKED);
    SLoginFailureEntry plain;
    plain.m_ullWindowStart = START;
    plain.m_iFailures = 1;
    blocked.Give("c", plain, START);
    EXPECT_EQ("ab", Kept(blocked, {"a", "b", "c"}));
    SLoginFailureEntry known = plain;
    known.m_ullKnownUntil = START + 3600 * SECOND;
    blocked.Give("c", known, START);
    EXPECT_EQ("ab", Kept(blocked, {"a", "b", "c"}));
    // Among known ones it stays, as the most recently touched.
    CLoginFailurePool<std::string> knowns(2, WINDOW);
    Put(knowns, "a", KNOWN);
    Put(knowns, "b", KNOWN);
    knowns.Give("c", known, START);
    EXPECT_EQ("bc", Kept(knowns, {"a", "b", "c"}));
    SLoginFailureEntry taken;
    EXPECT_TRUE(knowns.Take("c", taken));
    EXPECT_EQ(known.m_ullKnownUntil, taken.m_ullKnownUntil);
    EXPECT_FALSE(knowns.Take("c", taken));
    EXPECT_EQ(1u, knowns.size());
}

TEST(LoginFailurePool, EntriesGoWhenTheirWindowBlockAndExemptionAreAllOver)
{
    struct SCase
    {
        const char* m_szWhat;
        unsigned long long m_ullBlockedFor;
        unsigned long long m_ullKnownFor;
        unsigned long long m_ullOver; // all after START, when the window started
    } cases[] = {
        {"plain: its window", 0, 0, WINDOW},
        {"a block past the window", 2 * WINDOW, 0, 2 * WINDOW},
        {"a block within the window", SECOND, 0, WINDOW},
        {"an exemption", 0, 3600 * SECOND, 3600 * SECOND},
        {"an exemption past a block", 2 * WINDOW, 3600 * SECOND, 3600 * SECOND},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWhat);
        CLoginFailurePool<std::string> pool(10, WINDOW);
        Put(pool, "b", PLAIN);
        SLoginFailureEntry& entry = pool.FindOrAdd("a", START);
        entry.m_ullBlockedUntil = c.m_ullBlockedFor ? START + c.m_ullBlockedFor : 0;
        entry.m_ullKnownUntil = c.m_ullKnownFor ? START + c.m_ullKnownFor : 0;
        pool.Touch(entry, START);
        pool.Prune(START + c.m_ullOver - 1);
        EXPECT_EQ(c.m_ullOver > WINDOW ? "a" : "ab", Kept(pool, {"a", "b"}));
        pool.Prune(START + c.m_ullOver);
        EXPECT_EQ("", Kept(pool, {"a", "b"}));
        EXPECT_EQ(0u, pool.size());
    }
}
