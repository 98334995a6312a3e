#include "core/sensors/pathlines.h"

#include "core/buffers/abstract_buffer.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <limits>
#include <typeindex>
#include <vector>

namespace Merix::Core {

namespace {

using LineDataColumn = BufferSet::AbstractBuffer;

/// Maps the points of `points` by `transform` (homogeneous division, the fourth float kept); separator items,
/// whose first float is the largest finite float, stay as they are.
void transformPathlinePoints(Math::vec4f* points, std::size_t count, const Math::matrix44f& transform)
{
    constexpr float kSeparator = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < count; ++i) {
        Math::vec4f& point = points[i];
        if (point[0] == kSeparator)
            continue;
        const Math::vec4f mapped = transform * Math::vec4f(point[0], point[1], point[2], 1.0f);
        point = Math::vec4f(mapped[0] / mapped[3], mapped[1] / mapped[3], mapped[2] / mapped[3], point[3]);
    }
}

} // namespace

std::unique_ptr<BufferSet> Pathlines::getLineData()
{
    auto copy = std::make_unique<BufferSet>();
    std::vector<const LineDataColumn*> sources;
    std::vector<LineDataColumn*> targets;
    for (const std::unique_ptr<LineDataColumn>& column : m_lineData.buffers()) {
        if (!column->isEnabled())
            continue;
        LineDataColumn* target = copy->addBufferByTypeIndex(column->name(), column->typeIndex());
        target->setFlags(column->flags());
        target->setUnit(column->unit());
        sources.push_back(column.get());
        targets.push_back(target);
    }
    const std::size_t count = m_lineData.numItems();
    copy->resize(count);

    const Math::matrix44d& sceneTransform = transform();
    const Math::matrix44f transformToScene([&](int row, int column) { return sceneTransform(row, column); });
    const long long columns = static_cast<long long>(sources.size());
    // Column by column: each thread fills whole columns of its own.
#pragma omp parallel for schedule(dynamic, 1) default(none) shared(sources, targets, columns, count, transformToScene)
    for (long long c = 0; c < columns; ++c) {
        BufferSet::copyBuffer(targets[c], sources[c], 0, 0, count);
        if (targets[c]->typeIndex() == std::type_index(typeid(Math::vec4f)))
            transformPathlinePoints(static_cast<Math::vec4f*>(targets[c]->data()), count, transformToScene);
    }
    return copy;
}

} // namespace Merix::Core
