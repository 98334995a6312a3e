#include "core/parallel/wait_policy.h"

#include <gtest/gtest.h>

namespace {

using Merix::Core::OMP::threadsSleepBetweenRegions;
using Merix::Core::OMP::threadsSpinLongWhenIdle;

struct WaitCase
{
    const char* waitPolicy;
    const char* spinCount;
    bool sleeps;
};

TEST(WaitPolicy, ThreadsSleepOnlyUnderAPassivePolicyOrAZeroSpinCount)
{
    const WaitCase cases[] = {
        { nullptr, nullptr, false },
        { "passive", nullptr, true },
        { " PASSIVE\t", nullptr, true },
        { "Passive", nullptr, true },
        { "active", nullptr, false },
        { "", nullptr, false },
        { "passively", nullptr, false },
        // The spin count overrides the policy both ways.
        { "active", "0", true },
        { nullptr, "000", true },
        { nullptr, "0k", true },
        { "passive", "300000", false },
        { "passive", "10k", false },
        { "passive", "infinite", false },
        { "passive", " INFINITY ", false },
        // A count the run time cannot read leaves the policy in charge.
        { "passive", "many", true },
        { "active", "", false },
    };
    for (const WaitCase& c : cases)
        EXPECT_EQ(threadsSleepBetweenRegions(c.waitPolicy, c.spinCount), c.sleeps)
            << "policy " << (c.waitPolicy ? c.waitPolicy : "(unset)") << ", spin count "
            << (c.spinCount ? c.spinCount : "(unset)");
}

struct SpinCase
{
    const char* waitPolicy;
    const char* spinCount;
    bool spinsLong;
};

TEST(WaitPolicy, IdleThreadsSpinLongUnderAnActivePolicyOrALargeSpinCount)
{
    // The run time's own default spins a few milliseconds only.
    const SpinCase cases[] = {
        { nullptr, nullptr, false },
        { "active", nullptr, true },
        { "\tACTIVE ", nullptr, true },
        { "passive", nullptr, false },
        { "actively", nullptr, false },
        // The spin count overrides the policy both ways, with its units.
        { "active", "300000", false },
        { "active", "10000000", false },
        { nullptr, "10000001", true },
        { "passive", "20M", true },
        { "passive", "10m", false },
        { nullptr, "1g", true },
        { nullptr, "3T", true },
        { nullptr, "99999999999999999999999", true },
        { nullptr, "infinite", true },
        { "active", "0", false },
        // A count the run time cannot read leaves the policy in charge.
        { "active", "lots", true },
        { "passive", "", false },
    };
    for (const SpinCase& c : cases)
        EXPECT_EQ(threadsSpinLongWhenIdle(c.waitPolicy, c.spinCount), c.spinsLong)
            << "policy " << (c.waitPolicy ? c.waitPolicy : "(unset)") << ", spin count "
            << (c.spinCount ? c.spinCount : "(unset)");
}

} // namespace
