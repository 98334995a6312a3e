#pragma once

#include "core/parallel/id_pair64.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/dense_uniform_grid.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolator.h"
#include "core/utility/math/vec.h"
#include "core/utility/sampling/stochastics.h"

#include <QtCore/QObject>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// A dense grid of vectors filled from scattered samples: each sample goes to its nearest node, each node holds
/// the distance-weighted mean of its samples, and reads interpolate the eight nodes around a position.
///
/// A fill must not overlap with reads or another fill; reads only read and may run on many threads at once.
class TrilinearInterpolationGrid : public DenseUniformGrid
{
    Q_GADGET

public:
    /// Which samples are dropped before a grid is built; key names are stored in scene files.
    enum SampleDiscarding : std::int32_t {
        None = 0,
        StandardDeviation = 1,
        FixedValue = 2,
    };
    Q_ENUM(SampleDiscarding)

    /// The largest node count a grid takes (its ids are 32-bit).
    static constexpr std::int64_t kMaxNodes = 2147483647;

    TrilinearInterpolationGrid() = default;
    TrilinearInterpolationGrid(const TrilinearInterpolationGrid&) = default;
    TrilinearInterpolationGrid& operator=(const TrilinearInterpolationGrid&) = default;
    ~TrilinearInterpolationGrid() override;

    /// Fills over the tight box of the finite positions.
    void fillGrid(const std::vector<Math::vec3f>& positions, const std::vector<Math::vec3f>& velocities);
    /// Fills over [min, max]. Lists of unequal length are reported and only their common length is used. A box
    /// of more than kMaxNodes nodes is refused with GridSizeLimitException before anything changes.
    void fillGrid(const Math::vec3f& min, const Math::vec3f& max, const std::vector<Math::vec3f>& positions,
        const std::vector<Math::vec3f>& velocities);

    /// The node's value; zero for a coordinate outside the grid.
    Math::vec3f velocityAtCell(const Math::vec3i& cell) const;
    /// The trilinear blend of the eight nodes around `position`; zero where its own node is outside the grid.
    Math::vec3f velocityAtPosition(const Math::vec3f& position) const;

    /// Bytes of the node values.
    virtual std::size_t byteSize() const;

    /// Whether a sample of this vector length is dropped under the current mode.
    bool discardValue(const float& length, const Stochastics::Statistics<float>& statistics) const;

    /// One (node id, sample index) pair per sample, sorted by node id; samples that reach no node sort last.
    void buildIdPairVector(const std::vector<Math::vec3f>& positions);
    /// Rewrites `segmentStarts` (one entry per pair on entry) to the starts of the runs of equal ids in the
    /// pairs, followed by the pair count; returns the number of runs.
    std::size_t streamCompaction(std::vector<std::uint32_t>* segmentStarts) const;

    const std::vector<Math::vec3f>& cellValues() const { return m_cellValues; }
    const std::vector<IdPair64>& idPairs() const { return m_idPairs; }

    double m_allowedDeviationFactor = 3.0;
    double m_discardingValue = 200.0;
    SampleDiscarding m_sampleDiscarding = StandardDeviation;

private:
    /// The key of a sample that reaches no node: above every node id.
    static constexpr std::uint64_t kNoNode = ~std::uint64_t(0);

    void fillOverBox(const Math::vec3f& min, const Math::vec3f& max, const std::vector<Math::vec3f>& positions,
        const std::vector<Math::vec3f>& velocities, std::size_t count);

    std::vector<Math::vec3f> m_cellValues;
    std::vector<IdPair64> m_idPairs;
    float m_halfCellShift = 0.0f;
};

template <>
void TrilinearGridInterpolator<Math::vec3f>::interpolationStep(const Math::vec3i& cell, float weight);

} // namespace Merix::Core
