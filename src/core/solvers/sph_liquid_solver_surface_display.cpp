// The liquid's surface display: detection of its surface particles on demand, their colours, one line along each
// particle's surface normal, and the CSV file of the particles with their surface flag beside the cached data.

#include "core/buffers/buffer_set.h"
#include "core/geometry/line_geometry.h"
#include "core/objects/geometry_provider.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solvers/cohesion/surface_particles_and_area.h"
#include "core/solvers/cohesion/surface_particles_and_normal.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/tables/csv_interface.h"
#include "core/timing/scene_state.h"
#include "core/utility/color32.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QVariant>

#include <ios>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

namespace {

const char* const kNoSurfaceColumn = "Can not render surface particles as no surface buffer is defined for this fluid!";

bool enabled(const BufferSet::AbstractBuffer* column)
{
    return column && column->isEnabled();
}

/// The scene time the normal lines are kept for; 0 without a scene.
double displayTime(const Node& node)
{
    return node.scene() ? node.currentSceneState().m_time : 0.0;
}

} // namespace

void SphLiquidSolver::detectSurfaceByArea(bool option, bool verbose)
{
    SurfaceParticlesAndArea::compute(this, option, verbose);
}

void SphLiquidSolver::detectSurfaceNormals(
    const std::function<void(int, bool, Math::vec3f, float)>& report, bool option)
{
    SurfaceParticlesAndNormal::compute(*this, static_cast<int>(getNumParticles()), report, option);
}

void SphLiquidSolver::computeAndShowSurfaceParticles(bool useNormals, bool option)
{
    if (!enabled(m_onSurface.buffer())) {
        qCritical() << kNoSurfaceColumn;
        return;
    }
    if (useNormals) {
        updateNormalGeometry(option, true);
    } else {
        if (!m_surfaceAreas.buffer()->isEnabled())
            m_particles.setBufferEnabled(m_surfaceAreas.buffer(), true);
        updateNeighborsForDisplay();
        detectSurfaceByArea(option, property("consoleDebug").toBool());
    }

    const std::size_t count = getNumParticles();
    const BufferSet::TypedBuffer<Math::vec3f>* positions = m_particles.getTypedBuffer<Math::vec3f>("Position");
    BufferSet table;
    BufferSet::AbstractBuffer* position = table.addUniqueBuffer<Math::vec3f>("position", false);
    BufferSet::AbstractBuffer* onSurface = table.addUniqueBuffer<bool>("isOnSurface", false);
    BufferSet::AbstractBuffer* area
        = enabled(m_surfaceAreas.buffer()) ? table.addUniqueBuffer<float>("surfaceArea", false) : nullptr;
    table.resize(count);
    BufferSet::copyBuffer(position, positions, 0, 0, count);
    BufferSet::copyBuffer(onSurface, m_onSurface.buffer(), 0, 0, count);
    if (area)
        BufferSet::copyBuffer(area, m_surfaceAreas.buffer(), 0, 0, count);

    // An unsaved scene has no cache directory: the file would land in the working directory.
    const QString cachePath = absoluteCacheDataPath();
    if (cachePath.isEmpty()) {
        qWarning().noquote() << objectName()
                + QStringLiteral(": the surface particles are not written to a file, as the scene has no cache "
                                 "directory yet. Save the scene first.");
    } else {
        const QString path = cachePath + QStringLiteral("_surface.csv");
        // The manager's cache folder exists only once something was cached in it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!CsvInterface::writeBufferSetToCSV(&table, count, path.toUtf8().toStdString(), 0, 0, ';',
                std::numeric_limits<float>::quiet_NaN(), nullptr, true, true, std::ios::out))
            qWarning().noquote() << objectName() + QStringLiteral(": could not write the surface particles to \"")
                    + path + QStringLiteral("\".");
    }
    setColoring(SurfaceParticles);
}

void SphLiquidSolver::updateNormalGeometry(bool option, bool mark)
{
    if (mark && !enabled(m_onSurface.buffer())) {
        qCritical() << kNoSurfaceColumn;
        mark = false;
    }
    updateNeighborsForDisplay();
    m_normalLines->clear();
    const std::size_t count = getNumParticles();
    std::vector<Math::vec3f> normalOf(count, Math::vec3f(0.0f, 0.0f, 0.0f));
    bool* const onSurface = mark ? m_onSurface.data() : nullptr;
    Math::vec3f* const normals = normalOf.data();
    // Called from the detector's threads, each for its own particles.
    detectSurfaceNormals(
        [normals, onSurface, count](int i, bool surface, Math::vec3f normal, float) {
            if (i < 0 || static_cast<std::size_t>(i) >= count)
                return;
            normals[i] = normal;
            if (onSurface)
                onSurface[i] = surface;
        },
        option);
    const auto length = static_cast<float>(spacing());
    for (std::size_t i = 0; i < count; ++i) {
        const Math::vec3f from = m_positions[i];
        m_normalLines->addLine(from, from + normalOf[i] * length, kGreen, kGreen);
    }
    m_colorsOutdated = true;
    setOsdChanged(true);
    m_normalLinesTime = displayTime(*this);
}

void SphLiquidSolver::colorizeSurfaceParticles()
{
    if (!enabled(m_particles.getTypedBuffer<Color32>("Color")))
        throwCritical<std::invalid_argument>("Buffer Color does not exist!");
    Color32* const colors = m_particles.getTypedBuffer<Color32>("Color")->typedData();
    if (!enabled(m_onSurface.buffer())) {
        colorizeParticleArray(QString(), 0.0f, 1.0f, [](unsigned int) { return 0.0f; });
        return;
    }
    const bool* const onSurface = m_onSurface.data();
    const std::size_t count = getNumParticles();
#pragma omp parallel
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        for (std::size_t i = begin; i < end; ++i)
            colors[i] = onSurface[i] ? kRed : kBlue;
    }
}

void SphLiquidSolver::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (m_normalLines->isEmpty())
        return;
    if (m_normalLinesTime == displayTime(*this)) {
        drawables.push_back(m_normalLines.get());
        return;
    }
    m_normalLines->clear();
    m_normalLinesTime = -1.0;
}

} // namespace Merix::Core
