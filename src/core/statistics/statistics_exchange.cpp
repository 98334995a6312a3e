#include "core/statistics/statistics_exchange.h"

#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_type.h"
#include "core/statistics/statistics_stream.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <array>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Merix::Core::StatisticsExchange {

namespace {

constexpr int kStreamVersion = static_cast<int>(FloatRecorder::STATISTICS_FILE_VERSION);

/// The bytes of a little-endian 32-bit number, as the exchange sends them.
std::array<unsigned char, 4> wordBytes(std::uint32_t value)
{
    return { static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24) };
}

std::uint32_t wordValue(const std::array<unsigned char, 4>& bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
        | std::uint32_t(bytes[3]) << 24;
}

/// One statistic of the master's row and the fold of every process's value of it.
struct StatisticData
{
    Statistic statistic;
    std::unique_ptr<StatisticReducerInterface> reducer;
};

/// The master's table of reducible statistics, by display name; the first statistic of a name wins.
class MergeTable
{
public:
    explicit MergeTable(const std::vector<Statistic>& statistics)
    {
        for (const Statistic& statistic : statistics) {
            const StatisticTypeInfoInterface& type = statistic.metaInfo().identifier().typeInfo();
            if (!type.isReducible() || !m_index.try_emplace(statistic.metaInfo().displayName(), m_table.size()).second)
                continue;
            m_table.push_back({ statistic, nullptr });
            // The reducer refers to the type information of the table's own copy, which lives as long as the
            // table.
            StatisticData& data = m_table.back();
            data.reducer = data.statistic.metaInfo().identifier().typeInfo().createReducer();
            data.reducer->reduce(statistic.value().toDouble(), &data.statistic.metaInfo().identifier().typeInfo());
        }
    }

    /// Reads one worker's message and folds its values in; statistics the table lacks go to `row`.
    void receive(MPI::WorldInterface& backend, std::uint32_t rank, std::vector<Statistic>& row)
    {
        std::array<unsigned char, 4> countBytes {};
        std::array<unsigned char, 4> lengthBytes {};
        backend.receiveData(countBytes.data(), 4, rank);
        backend.receiveData(lengthBytes.data(), 4, rank);
        const std::uint32_t count = wordValue(countBytes);
        const std::uint32_t length = wordValue(lengthBytes);
        // The length comes from another process: it sets an allocation only within what a row can take.
        if (length > kMaxPayloadBytes) {
            qCritical().noquote() << QStringLiteral("Statistics of worker %1 announce %2 bytes, more than the %3 a "
                                                    "row of statistics can take; they are left out.")
                                         .arg(rank)
                                         .arg(length)
                                         .arg(kMaxPayloadBytes);
            return;
        }
        std::string payload(length, '\0');
        if (length > 0)
            backend.receiveData(reinterpret_cast<unsigned char*>(payload.data()), length, rank);
        if (count > length / minimalEntryBytes()) {
            qCritical().noquote() << QStringLiteral(
                "Statistics of worker %1 announce %2 entries in %3 bytes, more than the bytes "
                "can hold; they are left out.")
                                         .arg(rank)
                                         .arg(count)
                                         .arg(length);
            return;
        }
        std::istringstream stream(payload, std::ios::binary);
        for (std::uint32_t i = 0; i < count; ++i) {
            auto metaInfo
                = std::make_shared<StatisticMetaInfo>(StatisticMetaInfo::Identifier(), StatisticMetaInfo::MsgStatistic);
            metaInfo->readFromStream(stream, kStreamVersion, std::nullopt);
            const double value = StatisticsStream::readDouble(stream);
            if (!stream) {
                qWarning() << "Statistics of worker" << rank << "are damaged; the rest of them is left out.";
                return;
            }
            const auto entry = m_index.find(metaInfo->displayName());
            if (entry == m_index.end()) {
                row.emplace_back(metaInfo, QVariant(value));
                continue;
            }
            // A refused value (of another reduction type than the master's) must not end the exchange: the
            // messages of the other workers still have to be read.
            try {
                m_table[entry->second].reducer->reduce(value, &metaInfo->identifier().typeInfo());
            } catch (const std::exception& error) {
                qWarning().noquote() << QStringLiteral("Statistic %1 of worker %2 is left out of the merge: %3")
                                            .arg(QString::fromStdString(metaInfo->displayName()))
                                            .arg(rank)
                                            .arg(QString::fromUtf8(error.what()));
            }
        }
    }

    /// Every statistic of the table with its reduced value.
    void appendReduced(std::vector<Statistic>& row)
    {
        for (StatisticData& data : m_table) {
            data.statistic.setValue(QVariant(data.reducer->reducedValue()));
            row.push_back(data.statistic);
        }
    }

private:
    std::vector<StatisticData> m_table;
    std::unordered_map<std::string, std::size_t> m_index;
};

} // namespace

std::uint64_t minimalEntryBytes()
{
    return StatisticMetaInfo::minimalStreamBytes(kStreamVersion) + 8;
}

void sendToMaster(MPI::World& world, const std::vector<Statistic>& statistics)
{
    std::ostringstream stream(std::ios::binary);
    std::uint32_t count = 0;
    for (const Statistic& statistic : statistics) {
        if (!statistic.metaInfo().identifier().typeInfo().isReducible())
            continue;
        statistic.metaInfo().writeToStream(stream);
        StatisticsStream::writeDouble(stream, statistic.value().toDouble());
        ++count;
    }
    std::string payload = stream.str();
    if (payload.size() > kMaxPayloadBytes) {
        qCritical().noquote() << QStringLiteral("The statistics of this worker take %1 bytes, more than the %2 a "
                                                "row of statistics can take; they are not sent.")
                                     .arg(payload.size())
                                     .arg(kMaxPayloadBytes);
        payload.clear();
        count = 0;
    }
    std::array<unsigned char, 4> countBytes = wordBytes(count);
    std::array<unsigned char, 4> lengthBytes = wordBytes(static_cast<std::uint32_t>(payload.size()));
    MPI::WorldInterface& backend = world.implementation();
    const BackgroundWorker::Future sent = world.queueRunInMPIThread([&] {
        backend.sendData(countBytes.data(), 4, 0);
        backend.sendData(lengthBytes.data(), 4, 0);
        if (!payload.empty())
            backend.sendData(reinterpret_cast<unsigned char*>(payload.data()), payload.size(), 0);
    });
    world.waitForMessagesImpl(sent, "Sending statistics");
}

void mergeFromWorkers(MPI::World& world, const std::vector<Statistic>& statistics, std::vector<Statistic>& row)
{
    MergeTable table(statistics);
    MPI::WorldInterface& backend = world.implementation();
    const BackgroundWorker::Future received = world.queueSynchronizeWithAllNodes(
        [&](const MPI::WorkerNode& node) { table.receive(backend, node.m_rank, row); });
    world.waitForMessagesImpl(received, "Receiving statistics");
    table.appendReduced(row);
}

} // namespace Merix::Core::StatisticsExchange
