#include "core/solvers/cohesion/surface_particles_and_area.h"

#include "core/buffers/abstract_buffer.h"
#include "core/buffers/buffer_set.h"
#include "core/solvers/sph_liquid_solver.h"

#include <QtCore/QDebug>

#include <algorithm>

namespace Merix::Core {

double SurfaceParticlesAndArea::compute(SphLiquidSolver* liquid, bool, bool verbose)
{
    BufferSet& columns = liquid->particleColumns();
    BufferSet::TypedBuffer<float>* areas = columns.getTypedBuffer<float>("surfaceArea");
    if (!areas->isEnabled())
        columns.setBufferEnabled(areas, true);
    std::fill_n(areas->typedData(), columns.numItems(), 0.0f);
    BufferSet::TypedBuffer<bool>* onSurface = columns.getTypedBuffer<bool>("isOnSurface", true);
    if (onSurface && onSurface->isEnabled())
        std::fill_n(onSurface->typedData(), columns.numItems(), false);
    const double total = 0.0;
    if (verbose)
        qInfo().noquote() << QStringLiteral("Mesh area is ") + QString::number(total);
    return total;
}

} // namespace Merix::Core
