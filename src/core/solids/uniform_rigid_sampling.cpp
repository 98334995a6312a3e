#include "core/solids/uniform_rigid_sampling.h"

#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sampling_mesh_bvh.h"
#include "core/solids/sph_rigid.h"
#include "core/storage/delete_request.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Merix::Core {

UniformRigidSampling::UniformRigidSampling(ParticleRigid* solid, std::size_t levelIndex)
    : m_solid(solid)
    , m_levelIndex(levelIndex)
{
    ensureHasSingleSubsampling();
    recreateKernel();
}

UniformRigidSampling::~UniformRigidSampling() = default;

void UniformRigidSampling::setKernelRadiusFactor(double factor)
{
    m_kernelRadiusFactor = factor;
    recreateKernel();
}

void UniformRigidSampling::recreateKernel()
{
    // 8 / pi and 40 / (7 pi), written out so that every build rounds the same.
    constexpr double kEightOverPi = 2.5464790894703255;
    constexpr double kFortyOverSevenPi = 1.8189136353359467;
    const double f = m_kernelRadiusFactor;
    m_invSupportRadius = static_cast<float>(1.0 / (f * getSpacing()));
    m_invSupportRadius4 = Math::simd_float4(m_invSupportRadius);
    // A solid sampled in a two-dimensional liquid's plane sums its row with that liquid's kernel: its volumes
    // are areas in units of s², as the liquid's particle volume is.
    const auto* solid = dynamic_cast<const SphRigid*>(m_solid);
    m_kernelNorm = solid && solid->samplesLiquidPlane() ? static_cast<float>(kFortyOverSevenPi / (f * f))
                                                        : static_cast<float>(kEightOverPi / (f * f * f));
    m_kernelNorm4 = Math::simd_float4(m_kernelNorm);
    // The lattice sum of one flat layer in units of the spacing: q = |(i, j)| / f.
    const auto w = [](double q) {
        if (q < 0.5)
            return 6.0 * (q * q * q - q * q) + 1.0;
        return q < 1.0 ? 2.0 * (1.0 - q) * (1.0 - q) * (1.0 - q) : 0.0;
    };
    const int reach = static_cast<int>(std::ceil(f));
    double plane = 0.0;
    double line = 0.0;
    for (int i = -reach; i <= reach; ++i) {
        line += w(std::abs(double(i)) / f);
        for (int j = -reach; j <= reach; ++j)
            plane += w(std::sqrt(double(i * i + j * j)) / f);
    }
    // Only a wall backed by a virtual layer behind it holds a liquid off with lattice volumes; any other solid keeps
    // one over its own sum. The solid's first liquid decides the dimension, as it does for the kernel norm above: a
    // two-dimensional liquid sees the wall as one row in its plane, under its own kernel.
    if (!solid || !solid->backsWallWithVirtualLayer())
        m_flatLayerKernelSum = 1.0f;
    else if (solid->samplesLiquidPlane())
        m_flatLayerKernelSum = static_cast<float>(kFortyOverSevenPi / (f * f) * line);
    else
        m_flatLayerKernelSum = static_cast<float>(kEightOverPi / (f * f * f) * plane);
}

void UniformRigidSampling::setupSamplingGrid()
{
    const auto* solid = dynamic_cast<const SphRigid*>(m_solid);
    const double f = solid ? solid->samplingScaleFactor() : 1.0;
    m_latticeSpacing = (1.0 / f) * getSpacing();
    m_latticeSpacingF = static_cast<float>(m_latticeSpacing);
    m_inverseLatticeSpacing = 1.0f / m_latticeSpacingF;
    m_latticeOrigin = solid ? solid->samplingMesh().getRootAABB().min() : Math::vec3f(0.0f, 0.0f, 0.0f);
}

RigidParticleSubsampling* UniformRigidSampling::addSubsampling(std::unique_ptr<RigidParticleSubsampling> cell)
{
    m_cells.push_back(std::move(cell));
    m_activeCells.push_back(m_cells.back().get());
    relistActiveCells();
    return m_cells.back().get();
}

void UniformRigidSampling::relistActiveCells()
{
    std::uint64_t offset = 0;
    for (RigidParticleSubsampling* cell : m_activeCells) {
        cell->setGlobalOffset(offset);
        offset += cell->getNumParticles();
    }
    m_activeParticleCount = offset;
}

namespace {

void growByRegion(AABB& box, const RigidParticleSubsampling& cell)
{
    if (cell.region().isValid()) {
        box.insertPoint(cell.region().min());
        box.insertPoint(cell.region().max());
    }
}

} // namespace

void UniformRigidSampling::finishActiveCells(const AABB& box)
{
    relistActiveCells();
    const auto* solid = dynamic_cast<const SphRigid*>(m_solid);
    const double f = solid ? solid->samplingScaleFactor() : 1.0;
    if (m_activeCells.empty() || !box.isValid()) {
        m_activeCentre = Math::vec3f(0.0f, 0.0f, 0.0f);
        return;
    }
    const Math::vec3f half = (box.min() + box.max()) * 0.5f;
    for (int axis = 0; axis < 3; ++axis)
        m_activeCentre[axis] = static_cast<float>(static_cast<double>(half[axis]) * f);
}

void UniformRigidSampling::updateRelevantSubsamplingsByCollider()
{
    listCellsWithParticles(true);
}

void UniformRigidSampling::forgetRelevantCells()
{
    if (!m_solid->usesLazySampling())
        return;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
        if (cell)
            cell->setRelevant(false);
    m_activeCells.clear();
    finishActiveCells(AABB());
}

void UniformRigidSampling::listAllSubsamplingsWithParticles()
{
    listCellsWithParticles(false);
}

void UniformRigidSampling::listCellsWithParticles(bool relevantOnly)
{
    if (!m_solid->usesLazySampling())
        return;
    m_activeCells.clear();
    AABB box;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells) {
        if (!cell || (relevantOnly && !cell->isRelevant()) || cell->getNumParticles() == 0)
            continue;
        m_activeCells.push_back(cell.get());
        growByRegion(box, *cell);
    }
    finishActiveCells(box);
}

void UniformRigidSampling::updateRelevantSubsamplings()
{
    const auto* solid = dynamic_cast<const SphRigid*>(m_solid);
    if (!solid || !solid->usesLazySampling())
        return;
    m_activeCells.clear();
    AABB box;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells) {
        if (!cell)
            continue;
        const bool relevant = cell->evaluateRelevanceMetric(solid->computeSamplingRelevanceMetric(*cell));
        if (relevant && cell->getNumParticles() > 0) {
            m_activeCells.push_back(cell.get());
            growByRegion(box, *cell);
        }
        // The collider decides relevance itself; it is only told that the rating disagrees with it.
        if (relevant && cell->m_collider && !cell->isRelevant()) {
            cell->requestColliderUpdate();
        } else if (!relevant && cell->m_collider && cell->isRelevant()) {
            cell->setRelevant(false);
            cell->requestColliderUpdate();
        }
    }
    finishActiveCells(box);
}

void UniformRigidSampling::deleteData(const Utility::DeleteRequest& request)
{
    if (!m_solid->usesLazySampling() || request.operation != Utility::DeleteRequest::DeleteAll)
        return;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
        if (cell)
            cell->clearSampling();
    m_activeCells.clear();
    m_activeParticleCount = 0;
}

void UniformRigidSampling::setServesAllLevels(bool all)
{
    m_servesAllLevels = all;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
        if (cell)
            cell->refreshLevelBits();
}

void UniformRigidSampling::ensureHasSingleSubsampling()
{
    if (m_cells.empty()) {
        // Cells belong to SPH solids; a level of another solid, or one built while the SPH solid's base part is
        // constructed, has nothing to create yet (the SPH solid ensures the cell once it exists).
        if (!dynamic_cast<SphRigid*>(m_solid))
            return;
        m_cells.emplace_back();
    }
    m_cells.resize(1);
    if (m_cells.front()) {
        m_cells.front()->resetFlags();
    } else {
        constexpr float r = RigidParticleSubsampling::kUnboundedRegion;
        m_cells.front() = std::make_unique<RigidParticleSubsampling>(
            this, 0, AABB(Math::vec3f(-r, -r, -r), Math::vec3f(r, r, r)), 1.0f);
    }
    RigidParticleSubsampling* cell = m_cells.front().get();
    cell->setGenerated(true);
    cell->setRelevant(true);
    m_activeCells.assign(1, cell);
    relistActiveCells();
}

RigidParticleSubsampling* UniformRigidSampling::singularSubsampling(bool force) const
{
    if (!force && m_solid->usesLazySampling())
        throwCritical<std::runtime_error>("singularSubsampling called while dynamic sampling is enabled for "
            + m_solid->objectName().toStdString() + "!");
    return m_cells.empty() ? nullptr : m_cells.front().get();
}

std::size_t UniformRigidSampling::getNumParticles() const
{
    if (m_cells.empty())
        return 0;
    if (m_solid->usesLazySampling())
        return m_activeParticleCount;
    return m_cells.front()->getNumParticles();
}

std::size_t UniformRigidSampling::getNumParticleChunks() const
{
    if (m_cells.empty())
        return 0;
    if (m_solid->usesLazySampling())
        return m_activeCells.size();
    const RigidParticleSubsampling* cell = m_cells.front().get();
    return (cell->getNumParticles() + cell->chunkSize() - 1) / cell->chunkSize();
}

ParticleProvider::ParticleChunk UniformRigidSampling::getParticleChunk(std::size_t chunkIndex) const
{
    if (m_solid->usesLazySampling()) {
        RigidParticleSubsampling* cell = m_activeCells[chunkIndex];
        return { cell, 0, cell->getNumParticles(), cell->globalOffset() };
    }
    RigidParticleSubsampling* cell = m_cells.front().get();
    const std::size_t begin = chunkIndex * cell->chunkSize();
    return { cell, begin, std::min(cell->getNumParticles(), begin + cell->chunkSize()), begin };
}

const std::vector<ParticleProvider::ParticleChunk>& UniformRigidSampling::refreshParticleChunks()
{
    m_chunkTable.clear();
    if (m_cells.empty())
        return m_chunkTable;
    if (m_solid->usesLazySampling()) {
        relistActiveCells();
        for (RigidParticleSubsampling* cell : m_activeCells)
            m_chunkTable.push_back({ cell, 0, cell->getNumParticles(), cell->globalOffset() });
        return m_chunkTable;
    }
    RigidParticleSubsampling* cell = m_cells.front().get();
    const std::size_t count = cell->getNumParticles();
    const std::size_t size = std::max<std::size_t>(cell->chunkSize(), 1);
    for (std::size_t begin = 0; begin < count; begin += size)
        m_chunkTable.push_back({ cell, begin, std::min(count, begin + size), begin });
    return m_chunkTable;
}

std::pair<ParticleArray*, std::size_t> UniformRigidSampling::getLocalFromGlobalIndex(std::size_t globalIndex) const
{
    if (!m_solid->usesLazySampling())
        return { m_cells.empty() ? nullptr : m_cells.front().get(), globalIndex };
    // The first active cell whose end lies beyond the index.
    const auto it = std::upper_bound(m_activeCells.begin(), m_activeCells.end(), globalIndex,
        [](std::size_t g, const RigidParticleSubsampling* cell) {
            return g < cell->globalOffset() + cell->getNumParticles();
        });
    if (it != m_activeCells.end())
        return { *it, globalIndex - (*it)->globalOffset() };
    throwCritical<std::runtime_error>("Could not find subsampling for global particle index!");
}

std::size_t UniformRigidSampling::getByteSize() const
{
    constexpr std::size_t kBytesPerCellSlot = 656;
    std::size_t bytes = kBytesPerCellSlot * m_cells.capacity();
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
        if (cell)
            bytes += cell->particlesConst()->byteSize();
    return bytes;
}

} // namespace Merix::Core
