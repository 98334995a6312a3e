#include "core/parallel/wait_policy.h"
#include "core/parallel/wait_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Merix::Core::OMP;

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

TEST(WaitPolicy, OnlySettingsThatSleepWithinATimeSliceCountAsNotSpinningThroughPreemptions)
{
    const SpinCase cases[] = {
        // The run time's own default spins 300,000 turns.
        { nullptr, nullptr, true },
        { "", nullptr, true },
        { "active", nullptr, true },
        { "passive", nullptr, false },
        { " Passive ", nullptr, false },
        { nullptr, kEngineSpinCount, false },
        { nullptr, "100k", false },
        { nullptr, "100001", true },
        { "passive", "300000", true },
        { "active", "0", false },
        { nullptr, "infinite", true },
        // A count the run time cannot read leaves the policy in charge.
        { "passive", "lots", false },
        { nullptr, "lots", true },
    };
    for (const SpinCase& c : cases)
        EXPECT_EQ(threadsSpinThroughPreemption(c.waitPolicy, c.spinCount), c.spinsLong)
            << "policy " << (c.waitPolicy ? c.waitPolicy : "(unset)") << ", spin count "
            << (c.spinCount ? c.spinCount : "(unset)");
}

TEST(WaitPolicy, TheSpinCountIsTheEnginesOnlyWhenItsMarkerNamesTheSameCount)
{
    struct Case
    {
        const char* spinCount;
        const char* marker;
        bool engines;
    };
    const Case cases[] = {
        { "10000", "10000", true },
        { "10000", nullptr, false },
        { "5", "10000", false }, // the user's count beside a marker left over from elsewhere
        { nullptr, "10000", false },
        { nullptr, nullptr, false },
    };
    for (const Case& c : cases) {
        const WaitSettings settings = waitSettingsFrom(nullptr, c.spinCount, "close", c.marker);
        EXPECT_EQ(settings.engineSpinCount, c.engines) << (c.spinCount ? c.spinCount : "-") << " "
                                                       << (c.marker ? c.marker : "-");
        EXPECT_EQ(settings.markerSeen, c.marker != nullptr);
        EXPECT_EQ(settings.spinCount, c.spinCount ? std::optional<std::string>(c.spinCount) : std::nullopt);
        EXPECT_EQ(settings.procBind, std::optional<std::string>("close"));
        EXPECT_FALSE(settings.waitPolicy);
    }
}

TEST(WaitPolicy, TheThreadInformationNamesEverySettingTheUserMade)
{
    struct Case
    {
        const char* waitPolicy;
        const char* spinCount;
        const char* procBind;
        const char* marker;
        std::string line;
    };
    const std::string engine = std::string("Waiting OpenMP threads spin for up to ") + kEngineSpinCount
        + " turns, then sleep (the engine's default; OMP_WAIT_POLICY or GOMP_SPINCOUNT choose another).";
    const Case cases[] = {
        { nullptr, kEngineSpinCount, nullptr, kEngineSpinCount, engine },
        { nullptr, kEngineSpinCount, "close", kEngineSpinCount,
            engine + " Threads are placed by the process's OMP_PROC_BIND=close." },
        { "active", nullptr, nullptr, nullptr, "Waiting OpenMP threads follow the process's OMP_WAIT_POLICY=active." },
        { "passive", "20k", "spread", nullptr,
            "Waiting OpenMP threads follow the process's OMP_WAIT_POLICY=passive GOMP_SPINCOUNT=20k. Threads are "
            "placed by the process's OMP_PROC_BIND=spread." },
        { nullptr, kEngineSpinCount, nullptr, nullptr,
            std::string("Waiting OpenMP threads follow the process's GOMP_SPINCOUNT=") + kEngineSpinCount + "." },
        { nullptr, nullptr, nullptr, nullptr,
            "Waiting OpenMP threads follow the OpenMP run time's default (spin for up to 300000 turns, then sleep): "
            "the run time was started before the engine could set its own." },
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeWaitSettings(waitSettingsFrom(c.waitPolicy, c.spinCount, c.procBind, c.marker)), c.line);
}

/// Sets or removes environment variables for one test and restores them afterwards.
class EnvironmentScope
{
public:
    explicit EnvironmentScope(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~EnvironmentScope()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(WaitPolicy, TheEnginesSpinCountIsSetOnlyWithoutAUserSettingAndWithdrawnWithItsMarker)
{
    const std::optional<std::string> engine(kEngineSpinCount);
    {
        EnvironmentScope scope { { "OMP_WAIT_POLICY", nullptr }, { "GOMP_SPINCOUNT", nullptr },
            { kEngineSpinCountMarker, nullptr } };
        ASSERT_TRUE(setEngineSpinCount());
        EXPECT_EQ(environmentValue("GOMP_SPINCOUNT"), engine);
        EXPECT_EQ(environmentValue(kEngineSpinCountMarker), engine);
        EXPECT_TRUE(withdrawEngineSpinCount());
        EXPECT_FALSE(environmentValue("GOMP_SPINCOUNT"));
        EXPECT_FALSE(environmentValue(kEngineSpinCountMarker));
        EXPECT_FALSE(withdrawEngineSpinCount()) << "nothing left to withdraw";
    }
    // Any wait setting of the user's, even an empty one, is kept as it is.
    for (const auto& [policy, count] : { std::pair<const char*, const char*> { "active", nullptr },
             { nullptr, "0" }, { "", nullptr }, { "passive", "300000" } }) {
        EnvironmentScope scope { { "OMP_WAIT_POLICY", policy }, { "GOMP_SPINCOUNT", count },
            { kEngineSpinCountMarker, nullptr } };
        EXPECT_FALSE(setEngineSpinCount());
        EXPECT_EQ(environmentValue("OMP_WAIT_POLICY"), policy ? std::optional<std::string>(policy) : std::nullopt);
        EXPECT_EQ(environmentValue("GOMP_SPINCOUNT"), count ? std::optional<std::string>(count) : std::nullopt);
        EXPECT_FALSE(environmentValue(kEngineSpinCountMarker));
    }
    {
        // A marker beside another count: the user's count stays, the marker goes.
        EnvironmentScope scope { { "GOMP_SPINCOUNT", "5" }, { kEngineSpinCountMarker, kEngineSpinCount } };
        EXPECT_FALSE(withdrawEngineSpinCount());
        EXPECT_EQ(environmentValue("GOMP_SPINCOUNT"), std::optional<std::string>("5"));
        EXPECT_FALSE(environmentValue(kEngineSpinCountMarker));
    }
}

TEST(WaitPolicy, ALoadIsToldFromCrowdedProcessorsOrFrequentPreemptions)
{
    EXPECT_FALSE(processorsCrowded(0, 8, 15));
    EXPECT_FALSE(processorsCrowded(7, 8, 15));
    EXPECT_TRUE(processorsCrowded(8, 8, 15));
    EXPECT_TRUE(processorsCrowded(15, 1, 15));
    EXPECT_FALSE(processorsCrowded(-1, 8, 15)) << "unknown";
    EXPECT_FALSE(processorsCrowded(100, 8, 0)) << "unknown";
    EXPECT_FALSE(preemptedFarAboveNormal(0, 1.0, 6));
    EXPECT_FALSE(preemptedFarAboveNormal(150, 1.0, 6));
    EXPECT_TRUE(preemptedFarAboveNormal(151, 1.0, 6));
    EXPECT_FALSE(preemptedFarAboveNormal(300, 2.0, 6));
    EXPECT_TRUE(preemptedFarAboveNormal(60, 2.0, 1));
    EXPECT_FALSE(preemptedFarAboveNormal(1000, 0.0, 6));
    EXPECT_GE(runnableThreadsOfOthers(), 0) << "/proc/stat tells the runnable threads";
}

TEST(WaitPolicy, TheLoadWarningNamesTheSpinningSettingAndTheOneThatHelps)
{
    const std::string reason = "20 runnable threads of other programs beside this run's 6 on 15 processors";
    const auto warning = [&](const char* policy, const char* count, const char* marker) {
        return spinningUnderLoadWarning(waitSettingsFrom(policy, count, nullptr, marker), reason);
    };
    EXPECT_EQ(warning(nullptr, kEngineSpinCount, kEngineSpinCount), "") << "the engine's default sleeps soon";
    EXPECT_EQ(warning("passive", nullptr, nullptr), "");
    EXPECT_EQ(warning("active", "0", nullptr), "");
    EXPECT_EQ(warning("active", nullptr, nullptr),
        "Other programs share this machine's processors (" + reason
            + "), and OMP_WAIT_POLICY=active keeps this run's waiting threads spinning while the threads they wait "
              "for are preempted: the run can take several times as long. To let waiting threads sleep, start it "
              "with OMP_WAIT_POLICY=passive (or without the setting, for the engine's default).");
    const std::string count = warning("passive", "infinite", nullptr);
    EXPECT_NE(count.find("GOMP_SPINCOUNT=infinite keeps"), std::string::npos) << count;
    EXPECT_NE(count.find(std::string("start it with GOMP_SPINCOUNT=") + kEngineSpinCount), std::string::npos)
        << count;
    const std::string late = warning(nullptr, nullptr, nullptr);
    EXPECT_NE(late.find("the OpenMP run time's default wait, started before the engine could set its own,"),
        std::string::npos)
        << late;
    EXPECT_NE(late.find("OMP_WAIT_POLICY=passive or GOMP_SPINCOUNT="), std::string::npos) << late;
}

} // namespace
