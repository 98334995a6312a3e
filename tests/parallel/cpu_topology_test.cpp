#include "core/parallel/cpu_topology.h"
#include "core/parallel/hwloc_wrapper.h"
#include "core/utility/math/lane_width.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

using Merix::Test::MessageCapture;
using ParallelUtils::CpuTopology;

namespace {

/// A topology with an injected layout whose binding calls are recorded instead of reaching hwloc.
class RecordingTopology : public ::testing::Test
{
protected:
    void useLayout(int hardwareThreads, int l3Caches, bool bindingEnabled, int bindResult = 0)
    {
        m_Topology.setLayoutForTesting({ hardwareThreads, l3Caches, 1, hardwareThreads, bindingEnabled });
        m_Topology.setBindFunctionForTesting([this, bindResult](const void* cpuset) {
            m_Bound.push_back(cpuset);
            return bindResult;
        });
    }

    CpuTopology m_Topology;
    std::vector<const void*> m_Bound;
};

} // namespace

TEST(CpuTopology, BeforeInitNothingIsBoundAndIndicesAreThreadIndices)
{
    CpuTopology topology;
    EXPECT_FALSE(topology.isBindingEnabled());
    EXPECT_EQ(topology.hardwareThreadCount(), 1);
    EXPECT_EQ(topology.getL3CacheIndex(5), 5);
    EXPECT_EQ(topology.getPackageIndex(7), 7);
    topology.prepareOmpParallelSection();
    topology.updateThreadBinding(4, 2);
}

TEST(CpuTopology, ValidateNumThreadsClampsToTheProcessorCount)
{
    CpuTopology topology;
    topology.setLayoutForTesting({ 8, 1, 1, 8, false });
    const std::vector<std::pair<int, int>> cases { { 0, 1 }, { -3, 1 }, { 1, 1 }, { 5, 5 }, { 8, 8 }, { 9, 8 },
        { 1000, 8 } };
    for (const auto& [requested, expected] : cases)
        EXPECT_EQ(topology.validateNumThreads(requested), expected) << requested;
}

TEST(CpuTopology, CacheAndPackageIndicesFollowTheLayout)
{
    CpuTopology topology;
    topology.setLayoutForTesting({ 32, 4, 2, 32, true });
    EXPECT_EQ(topology.threadsPerL3Cache(), 8);
    EXPECT_EQ(topology.threadsPerPackage(), 16);
    EXPECT_EQ(topology.getL3CacheIndex(7), 0);
    EXPECT_EQ(topology.getL3CacheIndex(8), 1);
    EXPECT_EQ(topology.getL3CacheIndex(31), 3);
    EXPECT_EQ(topology.getPackageIndex(15), 0);
    EXPECT_EQ(topology.getPackageIndex(16), 1);
}

TEST_F(RecordingTopology, FullTeamBindsToCachesSmallerTeamToTheMachine)
{
    useLayout(32, 2, true);
    for (int thread = 0; thread < 32; ++thread)
        m_Topology.updateThreadBinding(32, thread);
    ASSERT_EQ(m_Bound.size(), 32u);
    for (int thread = 0; thread < 32; ++thread)
        EXPECT_EQ(m_Bound[static_cast<std::size_t>(thread)], m_Topology.l3Cpuset(thread < 16 ? 0 : 1)) << thread;

    m_Bound.clear();
    for (int thread = 0; thread < 16; ++thread)
        m_Topology.updateThreadBinding(16, thread);
    ASSERT_EQ(m_Bound.size(), 16u);
    for (const void* cpuset : m_Bound)
        EXPECT_EQ(cpuset, m_Topology.machineCpuset());
}

TEST_F(RecordingTopology, DisabledBindingNeverBinds)
{
    useLayout(8, 2, false);
    m_Topology.prepareOmpParallelSection();
    for (int thread = 0; thread < 8; ++thread)
        m_Topology.updateThreadBinding(8, thread);
    EXPECT_TRUE(m_Bound.empty());
}

TEST_F(RecordingTopology, TeamLargerThanTheMachineBindsExtraThreadsToTheMachine)
{
    useLayout(4, 2, true);
    for (int region = 0; region < 2; ++region) {
        m_Topology.prepareOmpParallelSection();
        for (int thread = 0; thread < 8; ++thread)
            m_Topology.updateThreadBinding(8, thread);
    }
    // Threads 0-3 have slots and bind once; 4-7 have none and are spread over the machine every time.
    ASSERT_EQ(m_Bound.size(), 4u + 2u * 4u);
    for (const void* cpuset : m_Bound)
        EXPECT_EQ(cpuset, m_Topology.machineCpuset());
}

TEST_F(RecordingTopology, RegionsFromTheSameThreadBindOnceFromAlternatingThreadsEveryTime)
{
    useLayout(4, 2, true);
    auto region = [this] {
        m_Topology.prepareOmpParallelSection();
        for (int thread = 0; thread < 4; ++thread)
            m_Topology.updateThreadBinding(4, thread);
    };
    region();
    EXPECT_EQ(m_Bound.size(), 4u);
    region();
    region();
    EXPECT_EQ(m_Bound.size(), 4u) << "the same opener keeps its team's binding";

    std::thread other(region);
    other.join();
    EXPECT_EQ(m_Bound.size(), 8u);
    region();
    EXPECT_EQ(m_Bound.size(), 12u);
    EXPECT_TRUE(m_Topology.isRebindAllRequested());
    region();
    EXPECT_EQ(m_Bound.size(), 12u);
    EXPECT_FALSE(m_Topology.isRebindAllRequested());
}

TEST_F(RecordingTopology, FailedBindIsReportedAndNotRetried)
{
    useLayout(4, 2, true, -1);
    MessageCapture capture;
    auto region = [this](int teamSize) {
        m_Topology.prepareOmpParallelSection();
        for (int thread = 0; thread < teamSize; ++thread)
            m_Topology.updateThreadBinding(teamSize, thread);
    };
    region(4);
    region(4);
    EXPECT_EQ(m_Bound.size(), 4u);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        (std::vector<QString> { "Failed to bind thread  0  to l3 cache  0", "Failed to bind thread  1  to l3 cache  0",
            "Failed to bind thread  2  to l3 cache  1", "Failed to bind thread  3  to l3 cache  1" }));

    // Switching between a full and a partial team binds again.
    region(2);
    EXPECT_EQ(m_Bound.size(), 6u);
}

TEST(CpuTopology, BindingNeedsTheWholeMachineTheWishAndSeveralCaches)
{
    struct Case
    {
        bool wholeMachine;
        bool enableBinding;
        int l3Caches;
        bool expected;
    };
    const std::vector<Case> cases { { true, true, 2, true }, { true, true, 1, false }, { false, true, 2, false },
        { true, false, 4, false } };
    for (const Case& c : cases)
        EXPECT_EQ(CpuTopology::bindingWanted(c.wholeMachine, c.enableBinding, c.l3Caches), c.expected)
            << c.wholeMachine << c.enableBinding << c.l3Caches;
}

// A host without the "lib_alt" folder (a Python interpreter, an installed program) takes the system's
// hwloc; without that too, it warns once and runs unbound. Nothing goes to standard output then, nothing
// is thrown.
TEST(CpuTopology, WithoutTheFoldersLibraryTheSystemsIsUsedAndWithoutBothThreadsRunUnbound)
{
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    {
        CpuTopology topology;
        MessageCapture capture;
        ::testing::internal::CaptureStdout();
        topology.initHwloc(empty.path().toStdString(), true);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(topology.hwlocLibrary(), "libhwloc.so.15");
        EXPECT_EQ(output.find("Could not open library"), std::string::npos) << output;
        EXPECT_NE(output.find("Detected "), std::string::npos) << output;
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
        EXPECT_GE(topology.hardwareThreadCount(), 1);
    }
    {
        CpuTopology topology;
        topology.setLayoutForTesting({ 6, 3, 1, 6, false });
        MessageCapture capture;
        ::testing::internal::CaptureStdout();
        topology.initHwloc(empty.path().toStdString(), true, "libhwloc-not-installed.so.15");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].startsWith("hwloc could not be loaded (")) << warnings[0].toStdString();
        EXPECT_TRUE(warnings[0].endsWith("); threads run without binding.")) << warnings[0].toStdString();
        EXPECT_TRUE(warnings[0].contains("libhwloc-not-installed.so.15")) << warnings[0].toStdString();
        EXPECT_EQ(capture.messages().size(), 1u) << "one warning, nothing else";
        EXPECT_TRUE(topology.hwlocLibrary().empty());
        // The previous state stays in place.
        EXPECT_EQ(topology.hardwareThreadCount(), 6);
        EXPECT_EQ(topology.l3CacheCount(), 3);
        EXPECT_FALSE(topology.isBindingEnabled());
    }
    {
        // A fresh topology without hwloc never binds.
        CpuTopology topology;
        MessageCapture capture;
        topology.initHwloc(empty.path().toStdString(), true, "libhwloc-not-installed.so.15");
        EXPECT_FALSE(topology.isBindingEnabled());
        topology.prepareOmpParallelSection();
        topology.updateThreadBinding(topology.hardwareThreadCount(), 0);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    }
}

TEST(CpuTopology, LoadFunctionReportsAMissingSymbol)
{
    EXPECT_EQ(Merix::Core::findFunction(nullptr, "merix_no_such_function"), nullptr);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [] { Merix::Core::loadFunction(nullptr, "merix_no_such_function"); },
        "Unable to load merix_no_such_function from hwloc library!");
}

TEST(CpuTopology, LoadsTheMachineFromTheBuildsLibraryFolder)
{
    // The binding below is real: without restoring it, the test thread (and every OpenMP thread it starts
    // later) would stay on one cache's processors for the rest of the test program.
    cpu_set_t previousAffinity;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(previousAffinity), &previousAffinity), 0);
    const std::string folder = (QCoreApplication::applicationDirPath() + "/lib_alt").toStdString();
    CpuTopology topology;
    for (int round = 0; round < 2; ++round) { // a second init replaces the first without leaking it
        ::testing::internal::CaptureStdout();
        topology.initHwloc(folder, true);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(topology.hwlocLibrary(), folder + "/libhwloc.so.15") << "the folder's copy comes first";
        const std::string summary = "Detected " + std::to_string(topology.hardwareThreadCount()) + " threads, "
            + std::to_string(topology.l3CacheCount()) + " l3 caches and " + std::to_string(topology.packageCount())
            + " packages on the machine.\nNumber of processors reported by OpenMP: "
            + std::to_string(topology.processorCount()) + "\nMaximum number of threads reported by OpenMP: ";
        EXPECT_EQ(output.rfind(summary, 0), 0u) << output;
        // The lane width of the particle loops follows on a line of its own.
        EXPECT_NE(output.find("\n" + Merix::Math::particleLoopLanesDescription() + "\n"), std::string::npos) << output;
    }
    EXPECT_GE(topology.hardwareThreadCount(), 1);
    EXPECT_GE(topology.l3CacheCount(), 1);
    EXPECT_GE(topology.packageCount(), 1);
    if (topology.l3CacheCount() == 1) {
        EXPECT_FALSE(topology.isBindingEnabled());
    }
    // Whatever the machine, running a region through the loaded topology must work.
    topology.prepareOmpParallelSection();
    topology.updateThreadBinding(topology.hardwareThreadCount(), 0);
    EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(previousAffinity), &previousAffinity), 0);
}
