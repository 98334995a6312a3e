#include "core/statistics/progress_logging.h"

#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"

#include <QtCore/QDebug>

#include <algorithm>

namespace Merix::Core {

void ProgressLogging::setLogEveryNthFrame(int n)
{
    if (n <= 0) {
        qWarning("The command-line argument 'nthFrame' supports only positive values. We fallback to default and "
                 "will log at every frame.");
        n = 1;
    }
    logEveryNthFrame = n;
}

void ProgressLogging::init(int startFrame, const std::vector<const StatisticRegisterItemBase*>& registered,
    const std::vector<std::string>& names)
{
    lastLoggedFrame = startFrame;
    for (const std::string& name : names) {
        const bool available = std::any_of(registered.begin(), registered.end(),
            [&](const StatisticRegisterItemBase* item) { return item && item->quantityName() == name; });
        if (available)
            statisticsToLog.emplace_back(name, std::string());
        else
            qWarning() << "You have requested to log " << QString::fromStdString(name)
                       << ", but the statistic is not available.";
    }
}

void ProgressLogging::updateFrame(int frame, const std::vector<Statistic>& statistics)
{
    if (statistics.empty() || statisticsToLog.empty())
        return;
    // The distance is taken in 64 bits, so frames far apart do not overflow.
    if (frame <= lastLoggedFrame || static_cast<long long>(frame) - lastLoggedFrame < logEveryNthFrame)
        return;

    filterStatisticsToLog(statistics);
    QString line = QStringLiteral("Status: Frame=") + QString::number(frame);
    for (const auto& [name, value] : statisticsToLog) {
        if (!value.empty())
            line += QStringLiteral("  ") + QString::fromStdString(name) + QLatin1Char('=')
                + QString::fromStdString(value);
    }
    qInfo().noquote().nospace() << line;
    lastLoggedFrame = frame;
}

void ProgressLogging::filterStatisticsToLog(const std::vector<Statistic>& statistics)
{
    for (auto& [name, value] : statisticsToLog) {
        const auto match = std::find_if(statistics.begin(), statistics.end(),
            [&name = name](const Statistic& statistic) { return statistic.metaInfo().displayName() == name; });
        value = match != statistics.end() ? match->getPrintable(Units::RawText).second : std::string();
    }
}

} // namespace Merix::Core
