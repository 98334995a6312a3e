#pragma once

// A boundary-particle solid for the tests of sampling across workers: a cube of its own mesh in a scene with a
// collider, which counts its generations and can be made to fail one cell.

#include "core/geometry/mesh_generator.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/aabb.h"
#include "scene/scene_managers_support.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Merix::Test {

/// Thrown by a cell generation that is made to fail; deliberately not a std::exception, which the per-cell
/// generation catches itself.
struct CellGenerationAborted
{
    std::uint64_t cellIndex;
};

class SamplingCube : public Core::SphRigid
{
public:
    explicit SamplingCube(float edge)
    {
        setEdge(edge);
        setSpacing(0.1);
    }
    /// A new cube mesh; the sampling is marked dirty once the solid is set up.
    void setEdge(float edge)
    {
        Core::IndexedTriMesh cube;
        const float h = 0.5f * edge;
        Core::MeshGenerator::addCuboidToMesh(&cube, Core::AABB(Math::vec3f(-h, -h, -h), Math::vec3f(h, h, h)));
        cube.recomputeNormals();
        setTriMesh(cube);
    }
    void generateBoundaryParticles() override
    {
        ++m_wholeGenerations;
        SphRigid::generateBoundaryParticles();
    }
    void generateBoundarySamplingForSubrigidImpl(
        Core::RigidParticleSubsampling* cell, Core::UniformRigidSampling::CachedSamplingResources& resources) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_generatedCells.push_back(cell->cellIndex());
        }
        if (cell->cellIndex() == m_failingCell)
            throw CellGenerationAborted { cell->cellIndex() };
        SphRigid::generateBoundarySamplingForSubrigidImpl(cell, resources);
    }
    std::vector<std::uint64_t> generatedCells()
    {
        const std::lock_guard lock(m_mutex);
        return m_generatedCells;
    }

    std::atomic<int> m_wholeGenerations { 0 };
    std::uint64_t m_failingCell = ~std::uint64_t { 0 };

private:
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_generatedCells;
};

/// Solids entered in a scene with a collider, set up as new objects, in the order they are added (so that every
/// worker gives them the same IDs).
struct SamplingScene
{
    SamplingScene() = default;
    ~SamplingScene() { managed.leaveScene(); }
    SamplingScene(const SamplingScene&) = delete;
    SamplingScene& operator=(const SamplingScene&) = delete;

    SamplingCube& add(float edge, bool dynamic)
    {
        solids.push_back(std::make_unique<SamplingCube>(edge));
        SamplingCube& solid = *solids.back();
        solid.setObjectName(QString::fromStdString("Cube" + std::to_string(solids.size())));
        solid.setAllowLazySampling(dynamic);
        managed.enter(&solid);
        solid.initialize(Core::Constants::InitMode::New);
        return solid;
    }

    ManagedScene managed;
    // Destroyed before the scene, after it let go of them.
    std::vector<std::unique_ptr<SamplingCube>> solids;
};

/// FNV-1a over bytes, to compare what workers hold with one value.
inline std::uint64_t hashBytes(const void* data, std::size_t bytes, std::uint64_t hash = 14695981039346656037ull)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        hash = (hash ^ p[i]) * 1099511628211ull;
    return hash;
}

/// The item count and the "ID" and "objectSpacePosition" items of a cell.
inline std::uint64_t hashParticles(Core::RigidParticleSubsampling& cell)
{
    Core::BufferSet& set = cell.particleSet();
    const std::uint64_t count = set.numItems();
    std::uint64_t hash = hashBytes(&count, sizeof(count));
    for (const char* name : { "ID", "objectSpacePosition" }) {
        const Core::BufferSet::AbstractBuffer* column = set.findBuffer(name);
        hash = hashBytes(column->data(), count * column->itemSize(), hash);
    }
    return hash;
}

} // namespace Merix::Test
