// The mesher as a scene object: construction, the liquid on the particle input, settings, statistics and the
// per-update driver. The meshing pass itself is in dual_contouring_mesher_pipeline.cpp, the mesh files and
// sequences in dual_contouring_mesher_files.cpp.

#include "core/meshing/dual_contouring_mesher.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/utility/precise_timer.h"

#include <units.h>

#include <QtCore/QDebug>

#include <chrono>

namespace Merix::Core {

DualContouringMesher::DualContouringMesher(PluginFactory* factory)
    : MeshConstructor(factory)
{
    storeMeshPrefix(QString());
    ParticlePostProcessorSlot::Input& particles = particlesInputSlot();
    particles.setNumAllowedConnections(1);
    particles.registerCompatibilityTest(
        TypedConnectionSlot<Spatial, ParticleProvider>::TestTypeLamda<SphLiquidSolver>());
    const auto followFluid = [this](ParticleProvider*) { fluidConnectionsChanged(); };
    particles.registerAddCallback(followFluid);
    particles.registerRemoveCallback(followFluid);
    updateFileInfo();
}

DualContouringMesher::~DualContouringMesher() = default;

void DualContouringMesher::fluidConnectionsChanged()
{
    m_fluid = nullptr;
    particlesInputSlot().forEachConnectedObject([this](ParticleProvider* provider) {
        if (!m_fluid)
            m_fluid = dynamic_cast<SphLiquidSolver*>(provider);
    });
}

// Settings. Every write stores first; the meshing settings then re-mesh at once in live preview.

void DualContouringMesher::settingWritten()
{
    if (m_livePreview)
        update();
}

#define MERIX_MESHER_SETTING(SETTER, TYPE, FIELD)                                                                      \
    void DualContouringMesher::SETTER(TYPE value)                                                                      \
    {                                                                                                                  \
        m_settings.FIELD = value;                                                                                      \
        settingWritten();                                                                                              \
    }
MERIX_MESHER_SETTING(setIsoThresholdMultiplier, double, isoThresholdMultiplier)
MERIX_MESHER_SETTING(setCellSizeMultiplier, double, cellSizeMultiplier)
MERIX_MESHER_SETTING(setSmoothingRadiusMultiplier, double, smoothingRadiusMultiplier)
MERIX_MESHER_SETTING(setTLow, double, tLow)
MERIX_MESHER_SETTING(setTHigh, double, tHigh)
MERIX_MESHER_SETTING(setMeshingMethod, MeshingMethods, meshingMethod)
MERIX_MESHER_SETTING(setSdfGenerationMethod, SDFGenerationMethods, sdfGenerationMethod)
MERIX_MESHER_SETTING(setLodMaxErrorMultiplier, double, lodMaxErrorMultiplier)
MERIX_MESHER_SETTING(setLodMaxNormalDeviation, double, lodMaxNormalDeviation)
MERIX_MESHER_SETTING(setDcMaxIterations, int, dcMaxIterations)
MERIX_MESHER_SETTING(setEnsureTopologicalSafety, bool, ensureTopologicalSafety)
MERIX_MESHER_SETTING(setSimplifyBottomUp, bool, simplifyBottomUp)
MERIX_MESHER_SETTING(setTriangulateConcaveQuadsCorrectly, bool, triangulateConcaveQuadsCorrectly)
MERIX_MESHER_SETTING(setNormalComputationMethod, NormalComputationMethods, normalComputationMethod)
MERIX_MESHER_SETTING(setNumMeshSmoothingIterations, int, numMeshSmoothingIterations)
MERIX_MESHER_SETTING(setNumMeshNormalSmoothingIterations, int, numMeshNormalSmoothingIterations)
MERIX_MESHER_SETTING(setExperimentalSurfaceQuery, bool, experimentalSurfaceQuery)
#undef MERIX_MESHER_SETTING

void DualContouringMesher::setMeshExportFormat(Constants::MeshExportFormats format)
{
    const int value = static_cast<int>(format);
    if (value < static_cast<int>(Constants::MeshExportFormats::Obj)
        || value > static_cast<int>(Constants::MeshExportFormats::AssBin)) {
        qWarning().noquote() << QStringLiteral("The mesh export format %1 of %2 was refused: it is none of Obj, "
                                               "Ply_Ascii, Ply_Binary, Collada and AssBin.")
                                    .arg(value)
                                    .arg(objectName());
        return;
    }
    storeMeshExportFormat(format);
    updateFileInfo();
}

void DualContouringMesher::setMeshPrefix(const QString& val)
{
    // The prefix becomes part of file names inside the object's cache directory; a separator would lead
    // elsewhere.
    if (val.contains(QLatin1Char('/')) || val.contains(QLatin1Char('\\'))) {
        qWarning().noquote() << QStringLiteral("The mesh prefix \"%1\" of %2 was refused: a prefix must not "
                                               "contain '/' or '\\'.")
                                    .arg(val, objectName());
        return;
    }
    MeshConstructor::setMeshPrefix(val);
    updateFileInfo();
}

// Registration.

void DualContouringMesher::addProperties()
{
    const QString distanceField = QStringLiteral("Distance field");
    const QString meshing = QStringLiteral("Meshing");
    struct Row
    {
        const char* name;
        const char* displayName;
        const QString& group;
        const char* help;
        bool advanced;
    };
    const Row rows[] = {
        { "isoThresholdMultiplier", "isosurface threshold multiplier", distanceField,
            "Sets the isosurface threshold multiplier. Higher multipliers make the fluid mesh thicker.", false },
        { "cellSizeMultiplier", "minimal cell size multiplier", distanceField,
            "Sets the multiplier that controls the minimal allowed cell size. Lesser multipliers lead to more "
            "detailed meshes. A value between 0.5 and 1.0 is recommended.",
            false },
        { "smoothingRadiusMultiplier", "smoothing radius multiplier", distanceField,
            "Sets the smoothing radius multiplier. A value between 4 and 6 is recommended. A high radius produces "
            "smoother (but also thinner) meshes and requires more computational cost.",
            false },
        { "sdfGenerationMethod", "SDF generation method", distanceField,
            "Sets the signed distance field generation method.", true },
        { "tLow", "tLow", distanceField, "Sets tLow.", true },
        { "tHigh", "tHigh", distanceField, "Sets tHigh.", true },
        { "meshingMethod", "method", meshing, "Sets the meshing algorithm.", true },
        { "lodMaxErrorMultiplier", "LOD max error multiplier", meshing,
            "Sets the maximum allowed error (as a multiplier of the particle radius) for adaptive meshing. A "
            "maximum error of zero will result in uniform meshing.",
            false },
        { "lodMaxNormalDeviation", "LOD max normal deviation", meshing,
            "Sets the maximum allowed normal deviation for adaptive meshing.", false },
        { "dcMaxIterations", "QEF max iterations", meshing, "Maximum number of vertex placement iterations.", true },
        { "ensureTopologicalSafety", "ensure topological safety", meshing,
            "Ensures topological safety during simplification.", true },
        { "simplifyBottomUp", "simplify bottom-up", meshing, "Simplifies bottom-up instead of top-down.", true },
        { "triangulateConcaveQuadsCorrectly", "triangulate concave quads correctly", meshing, "Only for debugging.",
            true },
        { "normalComputationMethod", "normal computation method", meshing, "Sets the normal computation method.",
            true },
        { "flipNormals", "flip normals", meshing, "Flips the vertex normals of the generated mesh before exporting.",
            false },
        { "flipFaces", "flip faces", meshing, "Flips the order in which face vertices are enumerated before exporting.",
            false },
        { "livePreview", "live preview", meshing, "Enabled the live preview when changing properties.", false },
        { "meshExportFormat", "mesh export format", meshing, "Sets the mesh export format.", false },
    };
    for (const Row& row : rows) {
        PropertyMetaInfo* info = addProperty(QString::fromLatin1(row.name), QString::fromLatin1(row.displayName),
            row.group, QString::fromLatin1(row.help), false);
        if (row.advanced)
            info->m_Visibility = Visibility::Advanced;
    }
    MeshConstructor::addProperties();
}

void DualContouringMesher::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Distance field"), false);
    addTopLevelGroup(QStringLiteral("Meshing"), false);
}

void DualContouringMesher::registerStatistics()
{
    Object::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    const auto timing = [this](const char* name) {
        return registerTiming<units::time::milliseconds, float>(Identifier(name, StatisticType::None()), " ");
    };
    const auto count = [this](const char* name) {
        return registerStatistic<units::dimensionless::scalar, float>(Identifier(name, StatisticType::None()), " ");
    };
    m_totalUpdateStatistic = timing("Tot. Update");
    m_sdfGenerationStatistic = timing("SDF Generation");
    m_meshingStatistic = timing("Meshing");
    m_bvhGenerationStatistic = timing("BVH Generation");
    m_postprocessingStatistic = timing("Postprocessing");
    m_trianglesStatistic = count("Triangles");
    m_verticesStatistic = count("Vertices");
    m_sdfGenerationStatistic->setAdvancedImpl(true);
    m_bvhGenerationStatistic->setAdvancedImpl(true);
}

bool DualContouringMesher::gathersStatsInPostprocessing() const
{
    return true;
}

// Updates.

namespace {

void logValue(StatisticRegisterItemBase* item, double value)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(value));
}

} // namespace

void DualContouringMesher::updateMeshSizeStatistics()
{
    logValue(m_trianglesStatistic, static_cast<double>(mesh().getNumTriangles()));
    logValue(m_verticesStatistic, static_cast<double>(mesh().getNumVertices()));
}

void DualContouringMesher::update()
{
    if (!isInitialized() || !m_fluid)
        return;
    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    const auto radius = static_cast<float>(0.5 * m_fluid->spacing());
    const MeshingReport report = meshParticles(*m_fluid->particlesConst(), radius, m_settings, consoleDebug(), mesh());
    if (report.outcome != MeshingOutcome::Meshed) {
        updateMeshSizeStatistics();
        const double cellSize = static_cast<double>(radius) * m_settings.cellSizeMultiplier;
        const QString reason = report.outcome == MeshingOutcome::CellSizeInvalid
            ? QStringLiteral("is not a positive finite number")
            : QStringLiteral("needs an octree of more than 15 levels for the liquid's extent");
        qWarning().noquote() << QStringLiteral("%1 made no mesh: the cell size %2 (particle radius × \"minimal cell "
                                               "size multiplier\" %3) %4.")
                                    .arg(objectName())
                                    .arg(cellSize)
                                    .arg(m_settings.cellSizeMultiplier)
                                    .arg(reason);
        return;
    }
    if (report.normalsFromMesh && !m_warnedNormalsFromMesh) {
        m_warnedNormalsFromMesh = true;
        qWarning().noquote() << QStringLiteral("%1 computes its normals from the mesh: the normal computation method "
                                               "PARTICLES needs \"QEF max iterations\" above 0 to keep the "
                                               "particles' normals.")
                                    .arg(objectName());
    }
    const double total = PreciseTimer::getTimeSince(start);
    updateMeshSizeStatistics();
    logValue(m_totalUpdateStatistic, total);
    logValue(m_sdfGenerationStatistic, report.samplingMilliseconds);
    logValue(m_meshingStatistic, report.meshingMilliseconds);
    logValue(m_bvhGenerationStatistic, report.volumeMilliseconds);
    logValue(m_postprocessingStatistic, report.postprocessingMilliseconds);
}

void DualContouringMesher::meshCurrentFrame()
{
    update();
    if (SceneContext* owner = sceneContext()) {
        owner->changeFlag().setDirty();
        owner->setRedrawNeeded(true);
        owner->notifySceneChanged();
    }
}

void DualContouringMesher::updateFileInfo()
{
    const QString extension = IndexedTriMesh::getExportFormatFileExtension(meshExportFormat()).mid(1);
    std::unique_ptr<Storage::StorageItem<Storage::ModelFramePathValues>> item
        = Storage::modelFrameBased(this, Storage::Category::Results).objectDir().frameFile(extension, meshPrefix());
    if (m_meshStorageItem)
        m_meshStorageItem->replace(std::move(item));
    else
        m_meshStorageItem = registerStorage(std::move(item));
}

} // namespace Merix::Core
