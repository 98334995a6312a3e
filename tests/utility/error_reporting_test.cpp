#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"

#include "common/expect_critical.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

TEST(ErrorReporting, ThrowCriticalLogsThenThrowsTheSameText)
{
    Merix::Test::expectCriticalThrow<std::out_of_range>([] { throwCritical<std::out_of_range>("index 7 too large"); },
                                                        "index 7 too large");
}

TEST(ErrorReporting, SoftAssertionLogsAtInfoLevelAndContinues)
{
    MessageCapture capture;
    int reached = 0;
    const int value = 3;
    const int failingLine = __LINE__ + 1;
    MERIX_SOFT_ASSERT(value > 5);
    ++reached;
    MERIX_SOFT_ASSERT(value == 3);
    EXPECT_EQ(reached, 1);
    const std::vector<QString> infos = capture.texts(QtInfoMsg);
    ASSERT_EQ(infos.size(), 1u);
    // Debug-stream items, each followed by a blank, the path relative to the tree without extension.
    EXPECT_EQ(infos[0].toStdString(),
              "assertion failed:  value > 5  in  tests/utility/error_reporting_test , line  " +
                  std::to_string(failingLine) + " .");
}

TEST(ErrorReporting, TreeRelativeSourcePath)
{
    struct Case
    {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"/work/main/src/core/utility/obb.cpp", "src/core/utility/obb"},
        {"../../src/core/utility/lazyupdate.h", "src/core/utility/lazyupdate"},
        {"/home/me/src/checkout/src/core/a.cpp", "src/core/a"},
        {"src/core/b.cpp", "src/core/b"},
        {"/opt/x/tests/utility/c_test.cpp", "tests/utility/c_test"},
        {"plain.cpp", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(treeRelativeSourcePath(c.file), c.expected) << c.file;
}

namespace {
struct CountedSingleton
{
    CountedSingleton() { ++constructions; }
    static inline std::atomic<int> constructions{0};
};
} // namespace

TEST(InlineSingleton, ConstructsOnceAcrossThreads)
{
    std::vector<std::thread> threads;
    std::atomic<CountedSingleton*> seen[8];
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &InlineSingleton<CountedSingleton>::Instance(); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(CountedSingleton::constructions.load(), 1);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(seen[i].load(), seen[0].load());
}
