#pragma once

// The filling of a volume source's octree volume with particles: the lattice or sampling of the chosen fill
// method in the volume's local frame, the trim to a maximum volume from the bottom of local z, and the carry into
// world space. The volume source gathers its settings into `VolumeFillSettings` and calls `fillVolume`; the steps
// are callable on their own.

#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/volumes/volume_component.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Merix::Core {

class AABB;
class BufferSet;
class DartGrid;
class IndexedTriMesh;
class OctreeHermite;

namespace VolumeFilling {

/// The values of the fill method, as the volume source stores them.
enum Method : int {
    kUniform = 0,
    kHexagonal = 1,
    kPoissonHybrid = 2,
    kPoissonFull = 3,
    kPoissonSurface = 4,
    kQuality = 5,
};

/// A solid surface that bounds the volume: the solid's particle mesh and its world placement.
struct SolidSurface
{
    const IndexedTriMesh* mesh = nullptr;
    Math::matrix44d toWorld;
};

/// What a fill reads of its source and volume component.
struct VolumeFillSettings
{
    /// A value outside kUniform to kQuality fills nothing.
    int method = kUniform;
    /// The source spacing s: the Poisson radius and the trim's jitter scale.
    double spacing = 0.05;
    VolumeComponent::FillType fillType = VolumeComponent::seedpoint;
    double effectiveBorderSize = 0.0;
    /// The alignment input holds a connection: hexagonal runs start on whole cells.
    bool aligned = false;
    /// The dimension exponent of the receiving solver (the quality fill's cell volume).
    int dimension = 3;
    bool verbose = false;
    /// The solids whose surfaces are sampled when `usesSolidSurfaces` holds.
    std::vector<SolidSurface> solids;
    bool useMaxVolume = false;
    double maxVolume = 1.0;
    /// The volume of one particle of the receiving solver.
    double particleVolume = 0.0;
    /// The source's name, for the maximum-volume warning.
    QString name;
};

/// Surface samples come from the solids (not the octree) for a border of exactly 0 with fill type inside or outside.
bool usesSolidSurfaces(VolumeComponent::FillType fillType, double effectiveBorderSize);

/// The whole fill: clears nothing, appends the method's particles to the "Position" column of `particles` in the
/// local frame, trims to the maximum volume when asked, then carries every item of the set into world space.
void fillVolume(const AABB& box, const std::shared_ptr<OctreeHermite>& octree, const Math::matrix44d& toLocal,
    const Math::matrix44d& toWorld, const VolumeFillSettings& settings, BufferSet& particles);

// Surface sampling (methods poisson_hybrid, poisson_full, poisson_surface), into `grid` and `samples`.
/// Poisson-disk samples of radius s on the octree's own surface mesh; every sample is kept.
void sampleOctreeSurface(
    OctreeHermite& octree, float spacing, const std::shared_ptr<DartGrid>& grid, std::vector<Math::vec3f>& samples);
/// Poisson-disk samples of radius s on the solids' triangles that touch `box`, all in the local frame of
/// `toLocal`, all into one dart grid so that samples of different solids keep their distance.
void sampleSolidSurfaces(const std::vector<SolidSurface>& solids, const AABB& box, const Math::matrix44d& toLocal,
    float spacing, const std::shared_ptr<DartGrid>& grid, std::vector<Math::vec3f>& samples);
/// Removes the samples that lie in a homogeneous inside leaf of the octree from `samples` and from `grid` (the
/// hybrid fill places lattice points there instead); the order of the others may change.
void removeSamplesInInsideLeaves(
    const OctreeHermite& octree, float spacing, DartGrid& grid, std::vector<Math::vec3f>& samples);

// The methods' own points, appended to the "Position" column in the octree's frame.
/// Every inside lattice point: the homogeneous inside nodes, then the inside corners of each grid leaf.
void fillUniform(OctreeHermite& octree, BufferSet& particles);
/// The heights (in cells above the octree origin) of one hexagonal column (i, j) of an octree with `side` cells per
/// axis, from its ascending surface crossings (entry, exit, ...): each run starts at its entry (rounded up to a
/// whole cell when `aligned`), half a cell higher where the parities of i and j differ, and holds
/// floor(exit − entry + 1) particles one cell apart; an entry without exit runs to the top. Appended to `heights`.
void hexagonalColumnHeights(
    const float* crossings, std::size_t count, int i, int j, int side, bool aligned, std::vector<float>& heights);
/// Rows along local z on every lattice column, columns of unequal x and y parity half a cell higher.
void fillHexagonal(const std::shared_ptr<OctreeHermite>& octree, bool aligned, BufferSet& particles);
/// Poisson-disk samples in every fully inside cell and node, keeping their distance from the samples in `grid`.
void fillPoissonVolume(
    OctreeHermite& octree, float spacing, bool verbose, const std::shared_ptr<DartGrid>& grid, BufferSet& particles);

// Maximum volume.
/// The particle count a maximum volume allows, round(maxVolume / particleVolume); none when that is not a number
/// or does not fit 64 bits (no limit can be reached), 0 for a negative count.
std::optional<std::uint64_t> maxVolumeParticleCount(double maxVolume, double particleVolume);
/// The trim's offsets: uniform in ±s/4, drawn per chunk of 10000 particles by the minimal standard generator
/// seeded with 1, so particle k's offset does not depend on the thread count.
std::vector<float> maxVolumeJitter(std::size_t count, double spacing);
/// Orders particle indices by local z plus offset, added and compared in single precision.
struct JitteredHeightLess
{
    const Math::vec3f* positions;
    const float* offsets;
    bool operator()(unsigned int a, unsigned int b) const
    {
        return positions[a][2] + offsets[a] < positions[b][2] + offsets[b];
    }
};
/// Keeps the `keep` particles of lowest jittered local z (all columns reordered); fewer particles log the warning
/// that the maximum volume is not reached and keep every particle. An unknown count counts as not reached.
void trimToMaxVolume(BufferSet& particles, std::optional<std::uint64_t> keep, double spacing, const QString& name);

/// Replaces every position by `toWorld` (in single precision) applied projectively.
void transformPositions(BufferSet& particles, const Math::matrix44d& toWorld);

} // namespace VolumeFilling

} // namespace Merix::Core
