#include "core/statistics/progress_logging.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/units/unit_types.h"
#include "core/utility/progress_interface.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

TEST(EmptyProgress, ReportsNothingAndNeverAborts)
{
    EmptyProgressImpl progress;
    ProgressInterfaceProvider& provider = progress;
    provider.setAbortRequested(true);
    provider.setProgressRange(3, 9);
    provider.setProgress(5);
    provider.incrementProgress(2);
    provider.setProgressText(QStringLiteral("working"));
    EXPECT_FALSE(provider.getAbortRequested());
    EXPECT_EQ(provider.getProgress(), 0);
    EXPECT_EQ(provider.getProgressRange(), std::make_pair(0, 0));
}

namespace {

std::shared_ptr<StatisticMetaInfo> metaInfo(
    const std::string& name, const StatisticTypeInfoInterface& type = StatisticType::None())
{
    return std::make_shared<StatisticMetaInfo>(
        StatisticMetaInfo::Identifier(name, type), StatisticMetaInfo::MsgStatistic);
}

using SecondsItem = StatisticRegisterItem<units::time::seconds, float>;

class StatusLines : public testing::Test
{
protected:
    StatusLines()
        : m_time(metaInfo("Time"))
        , m_update(metaInfo("Update", StatisticType::Cumulative()))
    {
        m_time->setUnit(units::time::seconds());
        m_time->m_numFloatConversionDigits = 2;
    }

    std::vector<Statistic> frameStatistics() const
    {
        return { Statistic(m_update, 1234567.5), Statistic(m_time, 63.5), Statistic(metaInfo("Other"), 1) };
    }

    std::vector<QString> linesFor(ProgressLogging& logging, const std::vector<int>& frames)
    {
        MessageCapture capture;
        for (int frame : frames)
            logging.updateFrame(frame, frameStatistics());
        return capture.texts(QtInfoMsg);
    }

    std::shared_ptr<StatisticMetaInfo> m_time;
    std::shared_ptr<StatisticMetaInfo> m_update;
    SecondsItem m_timeItem { "Time", StatisticType::None(), StatisticMetaInfo::MsgStatistic };
    SecondsItem m_updateItem { "Cum. Update", StatisticType::None(), StatisticMetaInfo::MsgStatistic };
    SecondsItem m_stepItem { "Simulation Step", StatisticType::None(), StatisticMetaInfo::MsgStatistic };
    std::vector<const StatisticRegisterItemBase*> m_registered { &m_timeItem, &m_updateItem, &m_stepItem };
};

} // namespace

TEST_F(StatusLines, WrittenEveryNthFrameAfterTheStart)
{
    ProgressLogging logging;
    EXPECT_EQ(logging.lastLoggedFrame, -1);
    EXPECT_EQ(logging.logEveryNthFrame, 1);
    logging.setLogEveryNthFrame(3);
    logging.init(10, m_registered, { "Time" });
    const std::vector<QString> lines = linesFor(logging, { 10, 11, 12, 13, 14, 15, 16, 16 });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], QStringLiteral("Status: Frame=13  Time=1m:3.50s"));
    EXPECT_EQ(lines[1], QStringLiteral("Status: Frame=16  Time=1m:3.50s"));
    // Going back is not logged until the last logged frame is passed by n again.
    EXPECT_TRUE(linesFor(logging, { 5, 17, 18 }).empty());
    EXPECT_EQ(linesFor(logging, { 19 }).size(), 1u);
}

TEST_F(StatusLines, EveryFrameByDefaultButNotTheStartFrame)
{
    ProgressLogging logging;
    logging.init(10, m_registered, { "Time" });
    EXPECT_TRUE(linesFor(logging, { 10 }).empty());
    EXPECT_EQ(linesFor(logging, { 11, 12 }).size(), 2u);
}

TEST_F(StatusLines, ChosenStatisticsInRequestOrderRawAndMissingOnesLeftOut)
{
    ProgressLogging logging;
    logging.init(0, m_registered, { "Cum. Update", "Simulation Step", "Time" });
    ASSERT_EQ(logging.statisticsToLog.size(), 3u);
    // "Simulation Step" is registered but absent from the frame: no entry for it.
    EXPECT_EQ(linesFor(logging, { 1 }),
        std::vector<QString> { QStringLiteral("Status: Frame=1  Cum. Update=1.23457e+06  Time=1m:3.50s") });
    EXPECT_EQ(logging.statisticsToLog[1], std::make_pair(std::string("Simulation Step"), std::string()));
    EXPECT_EQ(logging.statisticsToLog[0].second, "1.23457e+06");
}

TEST_F(StatusLines, UnknownNamesAreWarnedAboutAndLeftOut)
{
    ProgressLogging logging;
    MessageCapture capture;
    logging.init(0, m_registered, { "Missing" });
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> {
            QStringLiteral("You have requested to log  \"Missing\" , but the statistic is not available.") });
    EXPECT_TRUE(logging.statisticsToLog.empty());
    EXPECT_TRUE(linesFor(logging, { 1, 2, 3 }).empty());

    // init adds to earlier entries.
    logging.init(3, m_registered, { "Time" });
    logging.init(3, m_registered, { "Time" });
    EXPECT_EQ(logging.statisticsToLog.size(), 2u);
}

TEST_F(StatusLines, NothingWithoutStatisticsOfTheFrame)
{
    ProgressLogging logging;
    logging.init(0, m_registered, { "Time" });
    MessageCapture capture;
    logging.updateFrame(5, {});
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(logging.lastLoggedFrame, 0);
}

TEST_F(StatusLines, NonPositiveIntervalFallsBackToEveryFrame)
{
    for (int n : { 0, -4 }) {
        ProgressLogging logging;
        logging.setLogEveryNthFrame(5);
        MessageCapture capture;
        logging.setLogEveryNthFrame(n);
        EXPECT_EQ(capture.texts(QtWarningMsg),
            std::vector<QString> { QStringLiteral("The command-line argument 'nthFrame' supports only positive "
                                                  "values. We fallback to default and will log at every frame.") });
        EXPECT_EQ(logging.logEveryNthFrame, 1);
    }
}

TEST_F(StatusLines, FarApartFramesDoNotOverflow)
{
    ProgressLogging logging;
    logging.setLogEveryNthFrame(1000);
    logging.init(std::numeric_limits<int>::min(), m_registered, { "Time" });
    EXPECT_EQ(linesFor(logging, { std::numeric_limits<int>::max() }).size(), 1u);
}
