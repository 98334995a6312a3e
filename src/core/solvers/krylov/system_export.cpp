#include "core/solvers/krylov/system_export.h"

#include "core/tables/csv_interface.h"
#include "core/timing/scene_state.h"

#include <QtCore/QtDebug>

#include <algorithm>
#include <functional>
#include <ios>
#include <limits>

namespace Merix::Core::Krylov {

namespace {

const std::string kCountWait = "Synchronize particle counts for the explicit system export";

/// Sets the export mark of a column for the duration of one write, also when the write throws.
class ExportMark
{
public:
    explicit ExportMark(BufferSet::AbstractBuffer& column)
        : m_column(column)
    {
        m_column.setFlags(m_column.flags() | kExportMark);
    }
    ~ExportMark() { m_column.setFlags(m_column.flags() & ~kExportMark); }
    ExportMark(const ExportMark&) = delete;
    ExportMark& operator=(const ExportMark&) = delete;

private:
    BufferSet::AbstractBuffer& m_column;
};

} // namespace

std::vector<std::uint64_t> probeCountsPerWorker(const ParticleSolver& owner)
{
    const std::uint64_t local = std::min<std::uint64_t>(owner.getNumParticles(), owner.numUnscriptedParticles());
    MPI::World& world = *MPI::World::Instance();
    const std::size_t workers = world.workerNodes().size();
    if (workers <= 1 || !world.implementation().supportsDistributedComputation())
        return { local };
    // Each worker learns every worker's count, so that all of them run the same probes in the same order.
    std::vector<std::uint64_t> counts(workers);
    const std::size_t own = world.ownNodeIndex();
    for (std::size_t w = 0; w < workers; ++w)
        counts[w] = reduceOverWorkers<std::uint64_t>(w == own ? local : 0, std::plus<std::uint64_t> {}, kCountWait);
    return counts;
}

void exportColumn(SnowSolver& snow, BufferSet::AbstractBuffer& column, const char* prefix, bool append)
{
    // A worker copy names its files after the time of the scene object it copies.
    const ParticleSolver* timed = snow.isMpiWorkerObject() && snow.mpiSceneSolver() ? snow.mpiSceneSolver() : &snow;
    QString stamp = QString::asprintf("%f", timed->currentSceneState().m_time);
    stamp.replace(QLatin1Char('.'), QLatin1Char('_'));
    const std::string path
        = (snow.absoluteCacheDataPath() + QString::fromLatin1(prefix) + stamp + QStringLiteral(".csv")).toStdString();
    bool written = false;
    {
        const ExportMark mark(column);
        written = CsvInterface::writeBufferSetToCSV(snow.particlesConst(), snow.getNumParticles(), path, kExportMark, 0,
            ';', std::numeric_limits<float>::quiet_NaN(), nullptr, false, false,
            append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
    }
    if (!written)
        qWarning("%s", ("The linear system could not be written to " + path + ".").c_str());
}

} // namespace Merix::Core::Krylov
