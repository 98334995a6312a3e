// A pathline pass: the tracked particles at the capture frame, one recorded item per loaded frame, the writing
// of the cache file, the CSV export and the world-space copy for scripts.

#include "core/sensors/pathlines.h"

#include "core/buffers/abstract_buffer.h"
#include "core/context/frame_synchronizer.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/tables/csv_interface.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/post_processing_pass.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_replacement.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/obb.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <limits>
#include <map>
#include <tuple>
#include <typeindex>

namespace Merix::Core {

namespace {

constexpr float kNoPosition = std::numeric_limits<float>::max();
const Math::vec4f kNoPositionItem(kNoPosition, kNoPosition, kNoPosition, kNoPosition);
constexpr std::uint32_t kLineColumnFlags = BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo;

Math::matrix44f toFloat(const Math::matrix44d& m)
{
    return Math::matrix44f([&m](int row, int column) { return static_cast<float>(m(row, column)); });
}

/// The columns of one chain solver that a recorded frame reads.
struct FrameColumns
{
    const Math::vec3f* positions = nullptr;
    const Math::vec3f* velocities = nullptr;
    const float* temperatures = nullptr;
};

FrameColumns frameColumns(ParticleSolver& solver)
{
    const BufferSet& set = *solver.particlesConst();
    FrameColumns columns;
    if (const auto* position = set.getTypedBuffer<Math::vec3f>("Position", true); position && position->isEnabled())
        columns.positions = position->typedData();
    if (const auto* velocity = set.getTypedBuffer<Math::vec3f>("Velocity", true); velocity && velocity->isEnabled())
        columns.velocities = velocity->typedData();
    const BufferSet::AbstractBuffer* temperature = set.findBuffer("temperature");
    if (temperature && temperature->isEnabled() && temperature->typeIndex() == std::type_index(typeid(float)))
        columns.temperatures = static_cast<const float*>(temperature->data());
    return columns;
}

} // namespace

std::vector<ParticleSolver*> Pathlines::resolutionChain() const
{
    std::vector<ParticleSolver*> chain;
    if (!m_fluid)
        return chain;
    ParticleSolver* finest = m_fluid->finestSolver();
    chain.push_back(finest);
    finest->forEachSimplifiedSolver([&chain](ParticleSolver* coarser) { chain.push_back(coarser); });
    return chain;
}

void Pathlines::preparePostprocessing(int firstFrame, int lastFrame)
{
    if (!m_fluid)
        return;
    if (firstFrame >= lastFrame) {
        qWarning().noquote() << objectName()
                + QStringLiteral(" : No pathlines generated: Start frame must be less than last frame.");
        clearPathlines();
        clearPostprocessingCacheData();
        return;
    }
    m_startFrame = firstFrame;
    PostProcessingPass capture(sceneContext()->frameSynchronizer(), false);
    capture.loadFrame(m_captureFrame);

    m_trackedIdsPerSolver.clear();
    for (ParticleSolver* solver : resolutionChain()) {
        TrackedIdsPerSolver entry;
        entry.solver = solver;
        m_trackedIdsPerSolver.push_back(std::move(entry));
        solver->getParticleHistory()->prepareForQueries();
    }
    std::uint64_t count = 0;
    for (TrackedIdsPerSolver& entry : m_trackedIdsPerSolver) {
        identifyTrackedParticles(entry);
        count += entry.trackedIds.size();
    }
    capture.finish();

    const std::uint64_t frames = static_cast<std::uint64_t>(lastFrame - firstFrame) + 1;
    if (frames * count > static_cast<std::uint64_t>(std::max(0, m_lineVertexLimit))) {
        qWarning().noquote() << objectName()
                + QStringLiteral(" : The vertex count of the generated lines will exceed the user-specified limit. "
                                 "Consider using the thinning option to reduce the number of lines.");
        clearPostprocessingCacheData();
        return;
    }
    m_lineBuffers.clear();
    m_pathlineData.clearAllBuffers();
    if (count == 0) {
        qInfo().noquote() << objectName() + QStringLiteral(" : No particles found for tracking.");
        clearPostprocessingCacheData();
        return;
    }
    qInfo().noquote() << objectName() + QStringLiteral(" : Generating pathlines for ") + QString::number(count)
            + QStringLiteral(" particles.");

    m_lineBuffers.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < m_lineBuffers.size(); ++i)
        m_pathlineData.addUniqueBuffer<Math::vec4f>("Line" + std::to_string(i), false, &m_lineBuffers[i],
                           kNoPositionItem)
            ->setFlags(kLineColumnFlags);

    const bool chained = m_trackedIdsPerSolver.size() > 1;
    for (TrackedIdsPerSolver& entry : m_trackedIdsPerSolver)
        for (std::uint32_t id : entry.trackedIds) {
            entry.maxId = std::max(entry.maxId, id);
            entry.minId = std::min(entry.minId, id);
        }
    if (chained)
        for (const TrackedIdsPerSolver& entry : m_trackedIdsPerSolver)
            for (const std::vector<ParentIdAndLevel>& ancestors : entry.ancestors)
                for (const ParentIdAndLevel& ancestor : ancestors) {
                    TrackedIdsPerSolver& at = m_trackedIdsPerSolver[ancestor.parentLevel];
                    at.maxId = std::max(at.maxId, ancestor.parentId);
                    at.minId = std::min(at.minId, ancestor.parentId);
                }
    // Sized once here: a recorded frame only overwrites the tables.
    for (TrackedIdsPerSolver& entry : m_trackedIdsPerSolver)
        entry.idToIndex.assign(
            entry.maxId >= entry.minId ? static_cast<std::size_t>(entry.maxId - entry.minId) + 1 : 0, -1);

    m_pathlineData.resize(static_cast<std::size_t>(frames));
    m_generating = true;
    setCacheInformation(firstFrame, frameInfo().last, frameInfo().complete);
}

void Pathlines::identifyTrackedParticles(TrackedIdsPerSolver& entry)
{
    updateWorldTransform();
    const Math::quatd& orientation = globalOrientation();
    const OBB box(Math::cast<float>(globalPosition()),
        Math::quat<float>(static_cast<float>(orientation.w()), static_cast<float>(orientation.x()),
            static_cast<float>(orientation.y()), static_cast<float>(orientation.z())),
        Math::cast<float>(scale()) * 2.0f);
    ParticleSolver& solver = *entry.solver;
    const float radius = static_cast<float>(solver.particleRadius());
    const BufferSet& set = *solver.particlesConst();
    const std::size_t count = solver.getNumParticles();
    entry.trackedIds.clear();
    entry.ancestors.clear();
    if (count > 0) {
        const Math::vec3f* positions = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
        const unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        if (!m_coarseGridTracking) {
            for (std::size_t i = 0; i < count; ++i)
                if (radius * radius > box.squaredDistance(positions[i]))
                    entry.trackedIds.push_back(ids[i]);
        } else {
            // One particle per cell of edge 2 r × multiplier, the one nearest to the cell's lowest corner.
            const float inverseCell = 1.0f / (2.0f * radius * static_cast<float>(m_gridCellSizeMultiplier));
            struct Kept
            {
                std::uint32_t id;
                float squaredCornerDistance;
            };
            std::map<std::tuple<int, int, int>, Kept> cells;
            for (std::size_t i = 0; i < count; ++i) {
                if (!(radius * radius > box.squaredDistance(positions[i])))
                    continue;
                const Math::vec3f u = positions[i] * inverseCell;
                const float cx = std::floor(u[0]);
                const float cy = std::floor(u[1]);
                const float cz = std::floor(u[2]);
                const float d = (u[0] - cx) * (u[0] - cx) + (u[1] - cy) * (u[1] - cy) + (u[2] - cz) * (u[2] - cz);
                const auto key = std::make_tuple(static_cast<int>(cx), static_cast<int>(cy), static_cast<int>(cz));
                auto [it, inserted] = cells.try_emplace(key, Kept { ids[i], d });
                if (!inserted && it->second.squaredCornerDistance > d)
                    it->second = Kept { ids[i], d };
            }
            for (const auto& [cell, kept] : cells)
                entry.trackedIds.push_back(kept.id);
        }
    }

    const std::size_t levels = m_trackedIdsPerSolver.size();
    if (levels <= 1 || entry.trackedIds.empty())
        return;
    // A lineage read from a damaged or stale file can hold a cycle: no true chain is longer than all the tables'
    // rows together.
    std::size_t longestChain = 0;
    for (const TrackedIdsPerSolver& level : m_trackedIdsPerSolver)
        longestChain += level.solver->getParticleHistory()->numRecords();
    entry.ancestors.resize(entry.trackedIds.size());
    const ParticleHistory* own = solver.getParticleHistory();
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(entry.trackedIds.size(), [this, &entry, own, levels, longestChain](std::size_t j) {
        std::vector<ParentIdAndLevel>& ancestors = entry.ancestors[j];
        std::uint32_t id = entry.trackedIds[j];
        const ParticleHistory* table = own;
        for (std::size_t step = 0; step < longestChain; ++step) {
            const ParticleHistory::ParentLookup lookup = table->getParent(id);
            if (!lookup.found || lookup.parent.parentLevel >= levels)
                break;
            ancestors.push_back(lookup.parent);
            id = lookup.parent.parentId;
            table = m_trackedIdsPerSolver[lookup.parent.parentLevel].solver->getParticleHistory();
        }
    });
    list.execute();
}

void Pathlines::update(const SceneState* state, double)
{
    if (!m_generating || !state)
        return;
    updatePostprocessing(objectFrameMapper().computeFrameNumber(state->m_time));
    updatePathlinesGeometryIfInitialized();
}

void Pathlines::updatePostprocessing(int frame)
{
    if (!m_fluid || m_lineBuffers.empty() || !m_generating)
        return;
    const long long k = static_cast<long long>(frame) - m_startFrame;
    if (k < 0 || k >= static_cast<long long>(m_pathlineData.numItems()))
        return;
    const std::size_t item = static_cast<std::size_t>(k);

    // The index tables: preallocated at preparation, so a frame allocates nothing per particle.
    for (TrackedIdsPerSolver& entry : m_trackedIdsPerSolver) {
        if (entry.idToIndex.empty())
            continue;
        const BufferSet& set = *entry.solver->particlesConst();
        const std::size_t count = entry.solver->getNumParticles();
        std::int32_t* const table = entry.idToIndex.data();
        const std::size_t size = entry.idToIndex.size();
        const std::uint32_t minId = entry.minId;
        const std::uint32_t maxId = entry.maxId;
        const unsigned int* ids = count ? set.getTypedBuffer<unsigned int>("ID")->typedData() : nullptr;
        const std::uint8_t* flags = count ? set.getTypedBuffer<std::uint8_t>("Flags")->typedData() : nullptr;
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(size, [table](std::size_t i) { table[i] = -1; });
        list.map(count, [table, ids, flags, minId, maxId](std::size_t i) {
            if (flags[i] != ParticleSolver::kFlagDeleted && ids[i] >= minId && ids[i] <= maxId)
                table[ids[i] - minId] = static_cast<std::int32_t>(i);
        });
        list.execute();
    }

    const Math::matrix44f toObject = toFloat(transform().inverted());
    const PathlineColoring coloring = m_coloring;
    float uniformTemperature = 0.0f;
    if (const ThermoSolverFluid* thermo = m_fluid->thermoSolverFluid())
        uniformTemperature = static_cast<float>(thermo->temperature());
    std::vector<FrameColumns> columns;
    columns.reserve(m_trackedIdsPerSolver.size());
    for (const TrackedIdsPerSolver& entry : m_trackedIdsPerSolver)
        columns.push_back(frameColumns(*entry.solver));
    const bool chained = m_trackedIdsPerSolver.size() > 1;

    std::size_t lineOffset = 0;
    for (std::size_t e = 0; e < m_trackedIdsPerSolver.size(); ++e) {
        const TrackedIdsPerSolver& entry = m_trackedIdsPerSolver[e];
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(entry.trackedIds.size(), [&, e, lineOffset](std::size_t j) {
            std::int32_t index = entry.idToIndex[entry.trackedIds[j] - entry.minId];
            std::size_t level = e;
            if (index < 0 && chained)
                for (const ParentIdAndLevel& ancestor : entry.ancestors[j]) {
                    const TrackedIdsPerSolver& at = m_trackedIdsPerSolver[ancestor.parentLevel];
                    index = at.idToIndex[ancestor.parentId - at.minId];
                    if (index >= 0) {
                        level = ancestor.parentLevel;
                        break;
                    }
                }
            Math::vec4f& out = m_lineBuffers[lineOffset + j][item];
            const FrameColumns& source = columns[level];
            if (index < 0 || !source.positions) {
                out = kNoPositionItem;
                return;
            }
            const Math::vec3f& p = source.positions[index];
            const Math::vec4f h = toObject * Math::vec4f(p[0], p[1], p[2], 1.0f);
            float value = 0.0f;
            if (coloring == VelocityBased)
                value = source.velocities ? source.velocities[index].length() : 0.0f;
            else if (coloring == TemperatureBased)
                value = columns[0].temperatures && source.temperatures ? source.temperatures[index]
                                                                        : uniformTemperature;
            out = Math::vec4f(h[0] / h[3], h[1] / h[3], h[2] / h[3], value);
        });
        list.execute();
        lineOffset += entry.trackedIds.size();
    }
    updateFrameCachingInformation(frame);
}

void Pathlines::finishPostprocessing()
{
    if (!m_generating)
        return;
    const QString path = getCacheFilePath();
    // The manager's cache folder appears with its first file.
    if (!path.isEmpty())
        QDir().mkpath(QFileInfo(path).absolutePath());
    FileReplacement file(path);
    bool written = false;
    QString reason;
    if (!path.isEmpty() && file.open()) {
        try {
            m_pathlineData.writeToStream(file.stream(), 0, BufferSet::kFlagPersistent);
            const std::int32_t start = m_startFrame;
            file.stream().write(reinterpret_cast<const char*>(&start), sizeof(start));
            writeColoringToFile(file.stream());
            written = file.commit();
        } catch (const std::exception& error) {
            reason = QString::fromUtf8(error.what());
            file.discard();
        }
    }
    if (!written) {
        // The lines stay in memory; only the cache is missing.
        setColoringStored(m_coloring);
        if (reason.isEmpty())
            reason = path.isEmpty() ? QStringLiteral("it has no place on disk") : file.errorString();
    }
    if (scene())
        updatePathlinesGeometry(numPathlineFramesForState(sceneContext()->sceneState()));
    clearPostprocessingCacheData();
    m_generating = false;
    // The pass that made the lines tells its caller that a later opening will not have them.
    if (!written)
        throwCritical<IoFailure>(
            QStringLiteral("Writing pathline data failed for file location: %1 (%2)").arg(path, reason).toStdString());
    qInfo().noquote() << objectName() + QStringLiteral(": Pathline generation finished!");
}

void Pathlines::cancelPostprocessing()
{
    if (!m_generating)
        return;
    cleanData();
    setCacheInformation(-1, 0, false);
    clearPostprocessingCacheData();
    m_generating = false;
    qInfo().noquote() << objectName() + QStringLiteral(": Pathline generation canceled!");
}

void Pathlines::updatePathlines(int first, int last, ProgressInterface* progress)
{
    if (!m_fluid)
        return;
    if (progress)
        progress->setProgressText(QStringLiteral("Identifying tracked particles..."));
    preparePostprocessing(first, last);
    if (!m_trackedIdsPerSolver.empty()) {
        PostProcessingPass pass(sceneContext()->frameSynchronizer(), false);
        pass.loadFrames(
            QStringLiteral("Creating pathlines"), first, last, [this](int frame) { updatePostprocessing(frame); },
            progress);
        pass.finish();
    }
    if (progress && progress->getAbortRequested()) {
        cancelPostprocessing();
        return;
    }
    finishPostprocessing();
}

bool Pathlines::exportPathlinesAsCSV(const std::string& path, ProgressInterface* progress) const
{
    return CsvInterface::writeBufferSetToCSV(&m_pathlineData, m_pathlineData.numItems(), path,
        BufferSet::kFlagPersistent, 0, ';', kNoPosition, progress, true, true, std::ios::out | std::ios::trunc);
}

std::unique_ptr<BufferSet> Pathlines::getLineData()
{
    auto copy = std::make_unique<BufferSet>();
    std::vector<const BufferSet::AbstractBuffer*> sources;
    std::vector<BufferSet::AbstractBuffer*> targets;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_pathlineData.buffers()) {
        if (!column->isEnabled())
            continue;
        BufferSet::AbstractBuffer* target = copy->addBufferByTypeIndex(column->name(), column->typeIndex());
        target->setFlags(column->flags());
        target->setUnit(column->unit());
        sources.push_back(column.get());
        targets.push_back(target);
    }
    const std::size_t count = m_pathlineData.numItems();
    copy->resize(count);

    const Math::matrix44d& toScene = transform();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One work item per column: each writes only its own new column.
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(sources.size(), [&](std::size_t c) {
        BufferSet::copyBuffer(targets[c], sources[c], 0, 0, count);
        if (targets[c]->typeIndex() != std::type_index(typeid(Math::vec4f)))
            return;
        auto* points = static_cast<Math::vec4f*>(targets[c]->data());
        for (std::size_t k = 0; k < count; ++k) {
            Math::vec4f& point = points[k];
            if (point[0] == kNoPosition) {
                point = Math::vec4f(nan, nan, nan, nan);
                continue;
            }
            const Math::vec4d h = toScene * Math::vec4d(point[0], point[1], point[2], 1.0);
            point = Math::vec4f(static_cast<float>(h[0] / h[3]), static_cast<float>(h[1] / h[3]),
                static_cast<float>(h[2] / h[3]), point[3]);
        }
    });
    list.execute();
    return copy;
}

} // namespace Merix::Core
