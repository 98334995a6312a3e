#include "core/solids/uniform_rigid_sampling.h"

#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/collider.h"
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
    recreateKernel();
}

UniformRigidSampling::~UniformRigidSampling() = default;

double UniformRigidSampling::getSpacing() const
{
    return std::ldexp(m_solid->spacing(), static_cast<int>(m_levelIndex));
}

void UniformRigidSampling::setKernelRadiusFactor(double factor)
{
    m_kernelRadiusFactor = factor;
    recreateKernel();
}

void UniformRigidSampling::recreateKernel()
{
    // 8 / pi, written out so that every build rounds the same.
    constexpr double kEightOverPi = 2.5464790894703255;
    const double f = m_kernelRadiusFactor;
    m_invSupportRadius = static_cast<float>(1.0 / (f * getSpacing()));
    m_invSupportRadius4 = Math::simd_float4(m_invSupportRadius);
    m_kernelNorm = static_cast<float>(kEightOverPi / (f * f * f));
    m_kernelNorm4 = Math::simd_float4(m_kernelNorm);
}

RigidParticleSubsampling* UniformRigidSampling::addSubsampling(std::unique_ptr<RigidParticleSubsampling> cell)
{
    m_cells.push_back(std::move(cell));
    m_activeCells.push_back(m_cells.back().get());
    return m_cells.back().get();
}

void UniformRigidSampling::ensureHasSingleSubsampling()
{
    if (m_cells.empty()) {
        // Cells belong to SPH solids; a level of another solid has nothing to create.
        auto* solid = dynamic_cast<SphRigid*>(m_solid);
        if (!solid)
            return;
        m_cells.push_back(std::make_unique<RigidParticleSubsampling>(solid, this));
    }
    m_cells.resize(1);
    Collider::resetRigidColliderStatus(m_cells.front().get());
    m_activeCells.assign(1, m_cells.front().get());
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
    std::size_t count = 0;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
        count += cell->getNumParticles();
    return count;
}

std::size_t UniformRigidSampling::getNumParticleChunks() const
{
    if (m_cells.empty())
        return 0;
    if (m_solid->usesLazySampling())
        return m_cells.size();
    const RigidParticleSubsampling* cell = m_cells.front().get();
    return (cell->getNumParticles() + cell->chunkSize() - 1) / cell->chunkSize();
}

ParticleProvider::ParticleChunk UniformRigidSampling::getParticleChunk(std::size_t chunkIndex) const
{
    if (m_solid->usesLazySampling()) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < chunkIndex; ++i)
            offset += m_cells[i]->getNumParticles();
        RigidParticleSubsampling* cell = m_cells[chunkIndex].get();
        return { cell, 0, cell->getNumParticles(), offset };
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
        std::size_t offset = 0;
        for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells) {
            const std::size_t count = cell->getNumParticles();
            m_chunkTable.push_back({ cell.get(), 0, count, offset });
            offset += count;
        }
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
    std::size_t offset = 0;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells) {
        const std::size_t count = cell->getNumParticles();
        if (globalIndex < offset + count)
            return { cell.get(), globalIndex - offset };
        offset += count;
    }
    throwCritical<std::runtime_error>("Could not find subsampling for global particle index!");
}

std::size_t UniformRigidSampling::getByteSize() const
{
    constexpr std::size_t kBytesPerCellSlot = 656;
    std::size_t bytes = kBytesPerCellSlot * m_cells.capacity();
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
        bytes += cell->particlesConst()->byteSize();
    return bytes;
}

} // namespace Merix::Core
