// The heap of the members' next tick seconds: due times taken in order, re-arming, the
// earlier-only arming of a wake, removals, and stale entries when members are armed again and
// again.

#include "Network/ConnectionTickSchedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{

// Members are only named, never used: any distinct pointers do.
IMessagingConnectionContext* Member(int i)
{
    return reinterpret_cast<IMessagingConnectionContext*>(static_cast<std::uintptr_t>(0x1000 + 16 * i));
}

std::vector<IMessagingConnectionContext*> Members(std::initializer_list<int> ids)
{
    std::vector<IMessagingConnectionContext*> members;
    for (int id : ids)
        members.push_back(Member(id));
    return members;
}

std::vector<IMessagingConnectionContext*> TakeDue(CConnectionTickSchedule& schedule, long long second)
{
    std::vector<IMessagingConnectionContext*> due;
    schedule.TakeDue(second, due);
    return due;
}

} // namespace

TEST(ConnectionTickSchedule, MembersAreTakenAtTheirSecondsInOrder)
{
    CConnectionTickSchedule schedule;
    // Armed out of order; a tie keeps the arming order.
    const std::pair<int, long long> arms[] = {{1, 5}, {2, 2}, {3, 9}, {4, 2}, {5, 5}, {6, 30}};
    for (const auto& arm : arms)
        schedule.Arm(Member(arm.first), arm.second);
    struct SRow
    {
        long long m_llSecond;
        std::vector<IMessagingConnectionContext*> m_vDue;
    };
    const SRow rows[] = {
        {1, {}},
        {2, Members({2, 4})},
        {4, {}},
        {8, Members({1, 5})},   // a sweep that comes late takes everything due by then
        {9, Members({3})},
        {29, {}},
        {31, Members({6})},
        {100, {}},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.m_llSecond);
        EXPECT_EQ(row.m_vDue, TakeDue(schedule, row.m_llSecond));
    }
    EXPECT_EQ(0u, schedule.GetArmedCount());
}

TEST(ConnectionTickSchedule, ArmingAgainReplacesTheSecondAndAWakeOnlyBringsItForward)
{
    CConnectionTickSchedule schedule;
    schedule.Arm(Member(1), 10);
    schedule.Arm(Member(1), 4);                 // re-armed earlier
    schedule.Arm(Member(2), 3);
    schedule.Arm(Member(2), 12);                // re-armed later
    schedule.ArmNoLaterThan(Member(3), 7);      // not armed: armed
    schedule.ArmNoLaterThan(Member(1), 6);      // armed for 4: stays
    schedule.Arm(Member(4), 20);
    schedule.ArmNoLaterThan(Member(4), 5);      // brought forward
    EXPECT_EQ(4, schedule.GetDue(Member(1)));
    EXPECT_EQ(12, schedule.GetDue(Member(2)));
    EXPECT_EQ(7, schedule.GetDue(Member(3)));
    EXPECT_EQ(5, schedule.GetDue(Member(4)));

    EXPECT_EQ(Members({}), TakeDue(schedule, 3));
    EXPECT_EQ(Members({1, 4}), TakeDue(schedule, 5));
    EXPECT_EQ(Members({3}), TakeDue(schedule, 10));
    // Taken members are not armed until armed again.
    EXPECT_EQ(-1, schedule.GetDue(Member(1)));
    EXPECT_EQ(Members({2}), TakeDue(schedule, 20));
    EXPECT_EQ(Members({}), TakeDue(schedule, 1000));
}

TEST(ConnectionTickSchedule, RemovedMembersAreNeverTaken)
{
    CConnectionTickSchedule schedule;
    for (int i = 0; i < 6; ++i)
        schedule.Arm(Member(i), 3);
    schedule.Remove(Member(2));
    schedule.Remove(Member(4));
    schedule.Remove(Member(9));   // never armed
    EXPECT_EQ(Members({0, 1, 3, 5}), TakeDue(schedule, 3));
    // Armed again, then removed: not taken; one armed again after leaving is.
    schedule.Arm(Member(1), 4);
    schedule.Remove(Member(1));
    schedule.Arm(Member(3), 4);
    EXPECT_EQ(Members({3}), TakeDue(schedule, 4));
    schedule.Arm(Member(2), 5);   // the same member back in the set
    EXPECT_EQ(Members({2}), TakeDue(schedule, 5));
}

TEST(ConnectionTickSchedule, MembersArmedAgainAndAgainAreTakenOnceAtTheirLastSecond)
{
    CConnectionTickSchedule schedule;
    const int members = 50;
    for (int round = 0; round < 200; ++round)
        for (int i = 0; i < members; ++i)
            schedule.Arm(Member(i), 1000 - round);
    EXPECT_EQ(static_cast<size_t>(members), schedule.GetArmedCount());
    EXPECT_EQ(Members({}), TakeDue(schedule, 800));
    std::vector<IMessagingConnectionContext*> due = TakeDue(schedule, 801);
    EXPECT_EQ(static_cast<size_t>(members), due.size());
    EXPECT_EQ(Member(0), due.front());
    EXPECT_EQ(Members({}), TakeDue(schedule, 2000));
}
