#include "core/parallel/wait_policy.h"

#include <gtest/gtest.h>

namespace {

using Merix::Core::OMP::threadsSleepBetweenRegions;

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

} // namespace
