// One meshing pass of the mesher over a particle set: the particle volume, its octree, the extraction and the
// mesh's post-processing. update() and the meshing benchmark both run it.

#include "core/meshing/dual_contouring_mesher.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/aabb.h"
#include "core/utility/precise_timer.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/particle_volume.h"

#include <chrono>
#include <cmath>
#include <memory>

namespace Merix::Core {

namespace {

using Math::vec3f;

/// Whether sampling at `cellSize` stays within the octree's root levels: the sampler grows the volume's box by
/// three cells and doubles a root of one cell until it covers the box, and it cannot go past kMaxRootLevel.
bool rootLevelSuffices(const SolidVolume& volume, float cellSize)
{
    const AABB box = volume.getAABB();
    const vec3f margin = vec3f::filled(3 * cellSize);
    const vec3f size = (box.max() + margin) - (box.min() - margin);
    float extent = size[0];
    if (size[1] > extent)
        extent = size[1];
    if (size[2] > extent)
        extent = size[2];
    // A NaN extent is refused too.
    return extent <= std::ldexp(1.0f, OctreeHermite::kMaxRootLevel) * cellSize;
}

} // namespace

DualContouringMesher::MeshingReport DualContouringMesher::meshParticles(
    const BufferSet& particles, float particleRadius, const Settings& settings, bool verbose, IndexedTriMesh& mesh)
{
    MeshingReport report;
    const float r = particleRadius;
    const auto cellSize = static_cast<float>(static_cast<double>(r) * settings.cellSizeMultiplier);
    if (!std::isfinite(cellSize) || !(cellSize > 0.0f)) {
        report.outcome = MeshingOutcome::CellSizeInvalid;
        mesh.resize(0, 0);
        return report;
    }

    PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    auto volume = std::make_shared<ParticleVolume>(static_cast<float>(settings.smoothingRadiusMultiplier * r),
        static_cast<float>(settings.isoThresholdMultiplier * r), r, particles, settings.experimentalSurfaceQuery);
    report.volumeMilliseconds = PreciseTimer::getTimeSince(start);
    volume->m_tLow = static_cast<float>(settings.tLow);
    volume->m_tHigh = static_cast<float>(settings.tHigh);
    volume->m_sdfMethod = static_cast<std::int32_t>(settings.sdfGenerationMethod);
    // Beyond the root's last level the sampler would go on at one level more, cutting the liquid.
    if (!rootLevelSuffices(*volume, cellSize)) {
        report.outcome = MeshingOutcome::CellSizeTooFine;
        mesh.resize(0, 0);
        return report;
    }

    start = std::chrono::system_clock::now();
    const bool storeNormals = settings.dcMaxIterations > 0;
    std::shared_ptr<OctreeHermite> octree
        = OctreeHermite::sampleVolumeByCellSize(volume, cellSize, true, false, storeNormals);
    report.samplingMilliseconds = PreciseTimer::getTimeSince(start);

    octree->m_maxVertexIterations = settings.dcMaxIterations;
    octree->setSimplificationThreshold(
        static_cast<float>(r * settings.lodMaxErrorMultiplier), static_cast<float>(settings.lodMaxNormalDeviation));
    // All sign-changing edges of a cube share one vertex.
    octree->m_normalGroupingThreshold = -100.0f;
    octree->m_ensureTopologicalSafety = settings.ensureTopologicalSafety;
    octree->m_triangulateConcaveQuadsCorrectly = settings.triangulateConcaveQuadsCorrectly;
    octree->m_simplifyBottomUp = settings.simplifyBottomUp;
    octree->m_verbose = verbose;
    if (verbose)
        octree->printSizeStatistics();

    // The particle tree is not needed for the extraction.
    volume.reset();
    mesh.resize(0, 0);

    start = std::chrono::system_clock::now();
    const vec3f scale(1.0f, 1.0f, 1.0f);
    if (settings.meshingMethod == MeshingMethods::DualContouring_Grid)
        octree->extractMesh_GridNodeDC(scale, &mesh);
    else
        octree->extractMesh_OctreeDC(scale, &mesh);
    report.meshingMilliseconds = PreciseTimer::getTimeSince(start);
    octree.reset();

    start = std::chrono::system_clock::now();
    // Without stored normals the octree's normals are all zero; the mesh's own take their place.
    report.normalsFromMesh = settings.normalComputationMethod == NormalComputationMethods::PARTICLES && !storeNormals;
    const bool normalsFromMesh
        = settings.normalComputationMethod == NormalComputationMethods::MESH || report.normalsFromMesh;
    if (normalsFromMesh)
        mesh.recomputeNormals();
    const auto smoothingRadius = static_cast<float>(r * settings.smoothingRadiusMultiplier);
    if (settings.numMeshSmoothingIterations > 0) {
        mesh.smoothMeshPositions(static_cast<unsigned>(settings.numMeshSmoothingIterations), smoothingRadius);
        if (normalsFromMesh)
            mesh.recomputeNormals();
    }
    if (settings.numMeshNormalSmoothingIterations > 0)
        mesh.smoothMeshNormals(static_cast<unsigned>(settings.numMeshNormalSmoothingIterations), smoothingRadius);
    if (settings.flipNormals)
        mesh.flipVertexNormals();
    if (settings.flipFaces)
        mesh.flipFaceNormals();
    mesh.getDirtyFlag().setDirty();
    report.postprocessingMilliseconds = PreciseTimer::getTimeSince(start);
    return report;
}

} // namespace Merix::Core
