#pragma once

#include "core/solvers/merix_solver.h"
#include "core/utility/math/generic_plane.h"
#include "core/utility/math/matrix.h"
#include "core/utility/obb.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

namespace Merix::Core {

/// The open-boundary solver: a main liquid whose particles are fixed neighbours regenerated every step by
/// mirroring the liquid near an open boundary rectangle to its outer side. It keeps the boundary settings an open
/// boundary plane hands it and sizes itself from them: a layer 2 · thickness · e thick and at least e wide, e being
/// the spacing factor times the particle spacing. The plane's normal n (the local −y axis) points outwards; the
/// depth of a point x, s(x) = d − n·x, is positive on the liquid side.
class BoundarySolver : public MerixSolver
{
    Q_OBJECT

public:
    /// How the velocity of a mirrored boundary particle is found; key names are stored in scene files.
    enum VelocityOperation : std::int32_t { copy = 0, project = 1, interpolate = 2 };
    Q_ENUM(VelocityOperation)

    /// The boundary settings, handed over as one record.
    struct Properties
    {
        /// Of each half of the boundary slab, in effective spacings.
        double thickness = 3.0;
        /// The boundary particles take the rest density; off: their density is summed.
        bool useRestDensity = true;
        VelocityOperation velocityOperation = copy;
        /// From the particle spacing to the effective spacing.
        double spacingFactor = 1.025;
        /// The collision distance between mirrored and liquid particles, in particle spacings.
        double collisionFactor = 1.15;

        friend bool operator==(const Properties&, const Properties&) = default;
    };

    /// Which half of the boundary slab: on the liquid side of the plane, or beyond it.
    enum class VolumePosition : std::int32_t { Inner = 0, Outer = 1 };

    /// Comparator-bound heap whose storage survives clearing, so that a pass allocates only while it still grows.
    class CandidateQueue
        : public std::priority_queue<Math::vec3f, std::vector<Math::vec3f>, Math::PlaneDistanceComparator>
    {
    public:
        using std::priority_queue<Math::vec3f, std::vector<Math::vec3f>, Math::PlaneDistanceComparator>::priority_queue;
        void clear() { c.clear(); }
        void rebind(const Math::PlaneDistanceComparator& order) { comp = order; }
    };

    /// The working data of one segment of the plane, rebuilt by every generation pass.
    struct SegmentData
    {
        /// The smallest depth among the segment's observed liquid particles.
        float minPlaneDistance = std::numeric_limits<float>::infinity();
        /// The largest mirror offset among them.
        float mirrorOffset = 0.0f;
        /// mirrorOffset, raised until the mirrored nearest particles keep the collision distance from the nearest
        /// particles of the surrounding segments.
        float collisionFreeOffset = 0.0f;
        /// Every observed position of the segment, nearest to the plane on top.
        CandidateQueue candidates;
        /// Up to queueSize() positions from the top of the candidates, nearest first.
        std::vector<Math::vec3f> selected;

        /// The reset state, the heap ordered by `order`; the storage is kept.
        void reset(const Math::PlaneDistanceComparator& order);
    };

    using SegmentIndex = std::pair<std::size_t, std::size_t>;

    /// Follows its own world position, orientation, scale and spacing with its geometry.
    explicit BoundarySolver(PluginFactory* factory);

    /// Made by the open boundary planes only.
    bool denyDefaultConnections() const override { return true; }
    /// Boundary particles are never restored from stored frames: the solver is emptied, and that succeeds.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// As the main liquid's, then the segment grid is sized from the current geometry.
    void prepareForSimulation() override;
    /// As the liquid's, then every live particle becomes fixed (2), with summed density (10) unless the rest
    /// density is used; deleted particles stay deleted.
    void preprocess() override;
    /// As the particle solver's, then the spacing is always announced, so that the geometry and the plane follow it
    /// also when nothing changed or the scene is not initialised yet.
    void setSpacing(double spacing) override;

    // Settings and geometry.
    const Properties& properties() const { return m_properties; }
    /// Stores the record, then updateGeometry(); values are not range-checked.
    void setProperties(const Properties& properties);
    /// Sizes the solver to (max(e, sx), 2T, max(e, sz)), then recomputes the plane and both half slabs.
    void updateGeometry();
    const Math::Planed* plane() const { return &m_plane; }
    /// e = spacingFactor · spacing.
    double effectiveSpacing() const { return m_properties.spacingFactor * spacing(); }
    /// T = thickness · e.
    double effectiveThickness() const { return m_properties.thickness * effectiveSpacing(); }
    /// The half slab on the liquid side (Inner) or beyond the plane (Outer), over the whole rectangle.
    OBB halfVolume(VolumePosition where) const;
    /// The inner half slab moved outwards by half a spacing: liquid particles inside it are mirrored.
    const OBB* observationVolume() const { return &m_observationVolume; }
    /// The outer half slab: liquid particles inside it are deleted.
    const OBB* deletionVolume() const { return &m_deletionVolume; }
    /// d − n·x.
    double depth(const Math::vec3d& x) const { return m_plane.m_distance - m_plane.m_normal.dot(x); }
    /// x + 2 (s(x) + offset) n: the image of x across the plane moved outwards by `offset`.
    Math::vec3d mirrorPosition(const Math::vec3d& x, double offset) const;
    /// max(0, spacing / 2 − depth): the outward shift of the mirror plane that keeps the image of a particle that
    /// close to the plane one spacing away from it.
    double getMirrorOffset(double depth) const;
    /// 3^(dimension − 1): how many positions of a segment enter the collision test.
    std::size_t queueSize() const;
    /// (floor(sx / e), floor(sz / e)), at least 1 each; 1 × 1 when e is not a positive finite number.
    SegmentIndex segmentsSize() const;
    /// The segment over which x lies; a point beside the rectangle (or one rounding puts just outside it) is given
    /// the nearest segment, so every index is inside segmentsSize().
    SegmentIndex segmentIndex(const Math::vec3d& x) const;
    bool isIndexValid(const SegmentIndex& ij) const;
    /// The index must be valid for the grid as it was last sized.
    SegmentData& segmentData(const SegmentIndex& ij) { return m_segments[ij.first][ij.second]; }
    const SegmentData& segmentData(const SegmentIndex& ij) const { return m_segments[ij.first][ij.second]; }
    /// The segment of the solver's own particle k.
    SegmentData& segmentDataForParticle(std::size_t k);
    /// The world position of the centre of segment (i, j) if segments were e wide.
    Math::vec3d segmentPosition(std::size_t i, std::size_t j);
    Math::vec3d segmentPosition(const SegmentIndex& ij) { return segmentPosition(ij.first, ij.second); }
    /// The rows and segments per row of the grid as it was last sized.
    SegmentIndex gridSize() const;

    // Segment iteration: rows in parallel, the segments of a row in order on one thread.
    void forEachSegmentParallel(const std::function<void(std::size_t, std::size_t)>& f);
    void forEachSegmentParallel(const std::function<void(const SegmentIndex&)>& f);
    void forEachSegmentParallel(const std::function<void(SegmentData&)>& f);
    /// f for the valid segments within `radius` rows and columns of ij, ij itself left out, rows outer.
    void forNeighboringSegments(
        const SegmentIndex& ij, const std::function<void(const SegmentIndex&)>& f, std::size_t radius) const;

    // Generation.
    /// Regenerates the boundary particles from the liquids while the solver is active; otherwise nothing.
    virtual void generateBoundaryParticles(const std::vector<SphLiquidSolver*>& liquids);
    /// The generation pass over the liquids, in list order, the solver itself left out.
    void generateBoundaryParticlesFromFluidParticles(const std::vector<SphLiquidSolver*>& liquids);
    /// The velocity of the boundary particle mirrored from particle i of the liquid.
    Math::vec3f adjustedVelocity(const SphLiquidSolver* liquid, std::size_t i) const;

Q_SIGNALS:
    /// The boundary particles changed.
    void particlesChanged();

private:
    /// Sizes the grid to segmentsSize(), every segment in its reset state.
    void resizeSegments();
    /// The segment index from a point's local coordinates.
    SegmentIndex localSegmentIndex(const Math::vec3d& local, const SegmentIndex& size) const;

    Properties m_properties;
    Math::Planed m_plane;
    /// Rows along the local x axis, segments along the local z axis.
    std::vector<std::vector<SegmentData>> m_segments;
    OBB m_observationVolume;
    OBB m_deletionVolume;
    /// The inverse world transform, kept with the geometry so that the passes do not invert it per particle.
    Math::matrix44d m_inverseTransform;
};

} // namespace Merix::Core
