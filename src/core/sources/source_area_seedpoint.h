#pragma once

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer_ref.h"
#include "core/solids/area_source_backplane_owner.h"
#include "core/sources/source_area.h"
#include "core/utility/math/vec.h"
#include "core/volumes/rle_volume.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core {

class TriangleSurfaceRobust;
template <class T>
class BVHScene;

/// An area whose every layer is one fixed list of positions (the cache), computed elsewhere; its backplane
/// takes the cache and a list of points that belong to the backplane only.
class CachedParticleSourceArea : public SourceArea, public BackplanePointProvider
{
public:
    explicit CachedParticleSourceArea(AreaSource* source);
    ~CachedParticleSourceArea() override;

    /// The cached position at min(floor(n · u.x), n − 1); u.y is unused. An empty cache gives (0, 0, 0), the
    /// source centre.
    Math::vec3f getRandomAreaSample(const Math::vec2f& u) const override;
    /// Appends the cache, in cache order.
    void releaseParticleLayer(BufferSet* set) const override;
    double getNumParticlesPerLayer() const override { return static_cast<double>(m_cachedParticles.numItems()); }
    double getSourceArea() const override { return m_emittingArea; }
    QString backplaneTypeName() const override { return QStringLiteral("Area source backplane"); }
    /// Sizes `set` to the cache plus the backplane-only points and writes them, cache first, into its vec3f
    /// column `name`.
    void fillBackplaneBufferSet(BufferSet* set, const std::string& name) const override;

    const BufferSet& cachedParticles() const { return m_cachedParticles; }
    const std::vector<Math::vec3f>& backplaneOnlyPoints() const { return m_backplaneOnlyPoints; }

protected:
    BufferSet m_cachedParticles;
    BufferSet::TypedBufferRef<Math::vec3f> m_cachedPositions;
    std::vector<Math::vec3f> m_backplaneOnlyPoints;
    /// m².
    double m_emittingArea = 0.0;
};

/// The part of the source rectangle that the seed points reach without crossing a connected solid's surface,
/// sampled on the fine boundary grid: an inflow across a channel takes the channel's cross-section. The
/// emitted layer keeps the grid points that stay more than 0.99 boundary spacings clear of every solid; the
/// backplane takes every fine grid point of the region.
class PlanarSeedpointArea : public CachedParticleSourceArea
{
public:
    /// One sample of the region: emitted, or a backplane-only point.
    struct CachedParticle
    {
        Math::vec3f position;
        bool isSourceParticle = false;
    };

    /// What the sampling of the flood-filled rows needs: the fine spacing b_f, the emission ratio k (every k-th
    /// row and column is emitted), the clearance spacing b_r and the rectangle's minimum corner o.
    struct RowSampling
    {
        double boundarySpacing = 0.0;
        std::int32_t ratio = 1;
        double clearanceSpacing = 0.0;
        Math::vec3f origin;
        /// The grid columns a run may cover (the closing crossings bound every run).
        float firstColumn = 0.0f;
        float lastColumn = 0.0f;
    };

    explicit PlanarSeedpointArea(AreaSource* source);
    ~PlanarSeedpointArea() override;

    /// Recomputes the cache when the solids, the spacings, the scale or the seeds changed (always, once after
    /// creation and after prepareForSimulation, with a static source area). A recomputation marks `backplane`'s
    /// sampling dirty.
    void updateArea(SphRigid* backplane) override;
    /// The next updateArea recomputes even a static area.
    void prepareForSimulation() override { m_updatePending = true; }

    /// Samples the runs of `rows` (row r: ascending crossings along +Z at x = o.x + r · b_f, consecutive pairs
    /// delimiting free runs) into `out`, rows in static blocks across threads and the blocks in thread order;
    /// `gate` holds one ray along +X per fine column, which clips the cells next to a wall. `tree` (null: no
    /// solids) decides which samples keep their clearance. Returns the emitting area. A row with an odd number
    /// of crossings fails the whole pass with "RLE volume is ambiguous!" on the calling thread once every row
    /// is done; `out` is then left empty.
    static double sampleRows(const RLEVolume::HitList* rows, std::size_t numRows, const RLEVolume::HitList* gate,
        std::size_t numGateRays, const BVHScene<TriangleSurfaceRobust>* tree, const RowSampling& grid,
        std::vector<CachedParticle>& out);

private:
    double m_cachedSpacing = -1.0;
    Math::vec3d m_cachedScale { -1.0, -1.0, -1.0 };
    double m_cachedBoundarySpacing = -1.0;
    std::vector<Math::vec3f> m_cachedSeedPoints;
    bool m_updatePending = true;
};

} // namespace Merix::Core
