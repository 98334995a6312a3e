#include "core/sources/volume_source.h"

#include "core/geometry/line_geometry.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/statistics/statistic_user.h"
#include "core/units/unit.h"
#include "core/utility/aabb.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/memory_consumption.h"
#include "core/utility/precise_timer.h"
#include "core/utility/progress_interface.h"
#include "core/utility/string_utils.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/volumes/rle_volume.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaEnum>

#include <units.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

namespace {

const QString kVolumeSourceSettings = QStringLiteral("Settings");

/// The display name of `method` in the property's enumeration record, the key when the record has none.
std::string fillMethodName(Object& object, VolumeSource::FillMethod method)
{
    const PropertyMetaInfo* info = object.propertyMetaInfo(QStringLiteral("fillMethod"));
    if (info && info->m_EnumInfo.index(method) >= 0)
        return info->m_EnumInfo.displayName(method);
    const QMetaEnum meta = QMetaEnum::fromType<VolumeSource::FillMethod>();
    const char* key = meta.valueToKey(method);
    return key ? std::string(key) : std::string();
}

/// Logs the milliseconds since `start` into a timing statistic, when it is registered.
void logSourceTiming(StatisticRegisterItemBase* item, const PreciseTimer::TimePoint& start)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
}

/// The progress interface of the source's scene, or null.
ProgressInterface* volumeSourceProgress(const Node& node)
{
    const SceneContext* owner = node.sceneContext();
    return owner ? owner->progressInterface() : nullptr;
}

void finishSourceProgress(ProgressInterface* progress)
{
    if (progress)
        progress->setProgress(progress->getProgressRange().second);
}

std::string maxVolumeHint(bool useMaxVolume)
{
    if (!useMaxVolume)
        return {};
    return " When using the \"max volume\" property, this limit is usually not exceeded by the final amount of "
           "generated particles, but by internal temporary particles. In this case, try making the volume source "
           "smaller.";
}

// Lower bounds of what a generation holds: the octree keeps at least one leaf per grid cell on the box's faces,
// and the source at least a position, a velocity and a temperature per particle.
constexpr double kOctreeLeafBytes = 64.0;
constexpr double kParticleBytes = 28.0;
// Octrees up to this many leaves on the box's faces (some 64 MB) are built before the limit is checked.
constexpr double kCheapOctreeLeaves = 1048576.0;
// The share of the available memory a seed-point flood may take: the octree sampled from it and the particles
// made from that come after it, and the machine's other processes draw from the same memory meanwhile.
constexpr double kFloodShareOfAvailableMemory = 0.5;

} // namespace

VolumeSource::VolumeSource(PluginFactory* factory)
    : OneTimeSource(factory)
    , m_volume(this, this)
{
    addBuiltInSlot(&m_volume.badPointInputSlot());
    addBuiltInSlot(&m_volume.alignmentInputSlot());
    // A solid or an alignment object coming or going changes the volume or its lattice.
    m_volume.triangleMeshInputSlot().registerAddCallback([this](SphRigid*) { setDirtyParticleSampling(true); });
    m_volume.triangleMeshInputSlot().registerRemoveCallback([this](SphRigid*) { setDirtyParticleSampling(true); });
    m_volume.alignmentInputSlot().registerAddCallback(
        [this](ParticleAlignmentInterface*) { setDirtyParticleSampling(true); });
    m_volume.alignmentInputSlot().registerRemoveCallback(
        [this](ParticleAlignmentInterface*) { setDirtyParticleSampling(true); });
    // The flood path was drawn for the old placement.
    QObject::connect(
        this, &Spatial::globalTransformChanged, this, [this] { m_volume.pathLines().clear(); }, Qt::DirectConnection);
}

VolumeSource::~VolumeSource() = default;

// Object model.

void VolumeSource::registerStatistics()
{
    OneTimeSource::registerStatistics();
    using Milliseconds = units::time::milliseconds;
    m_generateVolumeTiming = registerTiming<Milliseconds, float>(
        StatisticMetaInfo::Identifier("Generate Volume", StatisticType::None()), " ");
    m_fillVolumeTiming
        = registerTiming<Milliseconds, float>(StatisticMetaInfo::Identifier("Fill Volume", StatisticType::None()), " ");
}

void VolumeSource::addProperties()
{
    addProperty(QStringLiteral("fillMethod"), QStringLiteral("fill method"), kVolumeSourceSettings,
        QStringLiteral("Defines how the volume should be filled with particles."), false);
    addProperty(QStringLiteral("useMaxVolume"), QStringLiteral("use max volume"), kVolumeSourceSettings,
        QStringLiteral("If enabled, the volume source will not emit more volume than the specified limit."), false);
    PropertyMetaInfo* info
        = addProperty(QStringLiteral("maxVolume"), QStringLiteral("max volume"), kVolumeSourceSettings,
            QStringLiteral("Specifies the maximum volume the source will generate. If a regular filling would exceed "
                           "this, the source will remove particles starting from positive z-direction until the "
                           "specified volume is reached."),
            false);
    if (info)
        info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::volume::cubic_meters {}),
            Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    setShowInPropertyEditor("maxVolume", m_useMaxVolume);
    OneTimeSource::addProperties();
    m_volume.addProperties();
    enableDisableProperties();
}

void VolumeSource::addPropertyGroups()
{
    OneTimeSource::addPropertyGroups();
    m_volume.addPropertyGroups();
}

void VolumeSource::enableDisableProperties()
{
    Node::enableDisableProperties();
    m_volume.enableDisableProperties();
}

bool VolumeSource::initInstance(Constants::InitMode mode)
{
    adjustFillMethodToFillType();
    const bool initialized = ParticleSource::initInstance(mode);
    if (initialized) {
        if (SceneContext* owner = sceneContext())
            owner->connectSceneChanged(
                this, [this] { setDirtyParticleSampling(true); }, Qt::AutoConnection);
    }
    return initialized;
}

// Display.

std::string VolumeSource::scaleDraggerCaption() const
{
    if (!receiver())
        return "no solver connected";
    std::string caption = "particles: ";
    if (!drawParticlePositions())
        caption += "max. ";
    return caption + StringUtils::addSpaces(QString::number(nrOfParticlesToGenerate())).toStdString();
}

void VolumeSource::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    LineGeometry& lines = m_volume.pathLines();
    if (!lines.indices().empty())
        drawables.push_back(&lines);
}

// Emission.

int VolumeSource::boxParticleEstimate(const Math::vec3d& scale, double spacing)
{
    const double count
        = std::floor(scale[0] / spacing) * std::floor(scale[1] / spacing) * std::floor(scale[2] / spacing);
    // The negated test also refuses NaN.
    if (!(count >= 0.0 && count < 2147483648.0))
        return 0;
    return static_cast<int>(count);
}

std::uint64_t VolumeSource::volumeParticleEstimate(double volume, double particleVolume)
{
    const double count = volume / particleVolume;
    // 2^64: the first double that no longer fits. A NaN quotient fails the first test.
    if (!(count < 18446744073709551616.0))
        return std::numeric_limits<std::uint64_t>::max();
    if (count <= 0.0)
        return 0;
    return static_cast<std::uint64_t>(count);
}

int VolumeSource::nrOfParticlesToGenerate() const
{
    if (!receiver())
        return 0;
    if (drawParticlePositions()) {
        const std::size_t held = m_particles.numItems();
        return held > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                : static_cast<int>(held);
    }
    return boxParticleEstimate(scale(), sourceSpacing());
}

void VolumeSource::clearPreview()
{
    m_volume.pathLines().clear();
    setDrawParticlePositions(false);
}

void VolumeSource::regenerateDiscretizedVolume()
{
    generateParticles();
    setDrawParticlePositions(true);
}

void VolumeSource::generateParticles()
{
    if (!dirtyParticleSampling() || !receiver())
        return;
    const std::string memoryMessage
        = objectName().toStdString() + " is trying to allocate more memory than the system provides.";
    try {
        createAndFillVolume();
    } catch (const std::bad_alloc&) {
        logCritical(memoryMessage);
        throw;
    }
    // The new particles are coloured before they are shown.
    m_colorsOutdated = true;
    setDirtyParticleSampling(false);
}

void VolumeSource::createAndFillVolume()
{
    ProgressInterface* progress = volumeSourceProgress(*this);
    if (progress) {
        progress->setProgressText(QStringLiteral("Generating fluid for ") + objectName());
        progress->setProgressRange(0, 3);
        progress->setProgress(0);
    }

    checkBeforeGeneration(progress);

    auto start = std::chrono::system_clock::now();
    // Square matrices start as the identity.
    Math::matrix44d toLocal;
    Math::matrix44d toWorld;
    AABB box(Math::vec3f(9999.0f, 9999.0f, 9999.0f), Math::vec3f(-9999.0f, -9999.0f, -9999.0f));
    const std::shared_ptr<OctreeHermite> volume = m_volume.generateVolume(&toLocal, &toWorld, &box);
    logSourceTiming(m_generateVolumeTiming, start);

    m_particles.clear();
    if (progress)
        progress->setProgress(1);
    if (!volume)
        return;

    if (m_volume.fillType() == VolumeComponent::seedpoint && m_volume.badPointInputSlot().size() > 0
        && !m_volume.pathLines().indices().empty()) {
        finishSourceProgress(progress);
        throwCritical<std::runtime_error>("Not generating any particles because fluid reached the user-specified "
                                          "badpoint. Disconnect the badpoint from the source if this is not "
                                          "intended.");
    }
    if (progress)
        progress->setProgress(2);

    // The limit sees the whole closed volume, before any trimming to the maximum volume.
    double enclosed = 0.0;
    volume->getCenterOfVolumeAccurate(enclosed);
    const std::uint64_t estimate = volumeParticleEstimate(enclosed, singleParticleVolume());
    if (estimate > particleLimitInParticles()) {
        finishSourceProgress(progress);
        checkParticleLimit(estimate, maxVolumeHint(m_useMaxVolume));
    }

    start = std::chrono::system_clock::now();
    fillVolumeWithParticles(box, volume, toLocal, toWorld);
    logSourceTiming(m_fillVolumeTiming, start);

    if (m_fillMethod == quality) {
        if (auto* solver = dynamic_cast<ParticleSolver*>(receiver())) {
            // The same request a refinement raises: the next position correction relaxes the new particles.
            solver->notifyRefinement();
            solver->setPositionShiftProgressInterface(progress);
        }
    }
    finishSourceProgress(progress);
}

void VolumeSource::checkBeforeGeneration(ProgressInterface* progress) const
{
    const double w = getVolumeGridSpacing();
    if (getDimension() != 3 || !(w > 0.0) || !std::isfinite(w))
        return;
    const Math::vec3d& s = scale();
    const VolumeComponent::FillType type = m_volume.fillType();
    const std::vector<SphRigid*> solids = m_volume.getRigidsInSourceArea();
    const bool noSolids = solids.empty();
    // Without solids the seed-point filling floods the whole box; the other fill types sample the box itself.
    // Around solids the flood's columns come first: their count is known from the box, the flooded volume is
    // checked against the limit before the octree (checkFloodedVolume).
    const bool flood = type == VolumeComponent::seedpoint && !noSolids;
    const bool boxFaces = !flood;
    // The box less two cells on every axis: the volume the octree encloses is never smaller.
    double inner = 1.0;
    for (int axis = 0; axis < 3; ++axis)
        inner *= std::max(0.0, s[axis] - 2.0 * w);
    double certain = 0.0;
    // Inside and surface proximity keep only what lies at the solids: without solids nothing.
    if (type == VolumeComponent::all || (noSolids && type == VolumeComponent::seedpoint))
        certain = inner;
    else if (type == VolumeComponent::outside) {
        certain = inner;
        // A solid takes from the box at most its bounding box grown by the border and a cell on every side (the
        // border the generation will use is either the manual or the default one).
        const double border = std::max(std::abs(m_volume.borderSize()), std::abs(getDefaultBorderSize()));
        const double grow = 2.0 * (border + w);
        for (const SphRigid* solid : solids) {
            const Math::vec3f size = solid->aabb().size();
            certain -= (size[0] + grow) * (size[1] + grow) * (size[2] + grow);
        }
        certain = std::max(0.0, certain);
    }
    const std::uint64_t particles = volumeParticleEstimate(certain, singleParticleVolume());
    const double faces = boxFaces ? 2.0 * (s[0] * s[1] + s[1] * s[2] + s[2] * s[0]) / (w * w) : 0.0;
    // A small octree is cheap, and its enclosed volume gives the exact estimate the limit reports afterwards.
    if (particles > particleLimitInParticles() && faces > kCheapOctreeLeaves) {
        finishSourceProgress(progress);
        checkParticleLimit(particles, maxVolumeHint(m_useMaxVolume));
    }
    // The flood's ray volumes span the octree's cube: the fewest 16 · 2^k cells that exceed the box's longest side
    // by more than a cell, one column per lattice point of a face.
    const double longest = std::max(s[0], std::max(s[1], s[2])) / w + 1.0;
    double side = 16.0;
    while (side <= longest && side < 1e300)
        side *= 2.0;
    const double columns = flood ? (side + 1.0) * (side + 1.0) : 0.0;
    // The columns of the rays along x, y and z that cross the source's own box, and those that cross a solid's
    // bounding box. Each crosses the source's box and the border's box, or a solid's two walls, twice.
    double crossed[3] = { 0.0, 0.0, 0.0 };
    if (flood) {
        crossed[0] = s[1] * s[2] / (w * w);
        crossed[1] = s[2] * s[0] / (w * w);
        crossed[2] = s[0] * s[1] / (w * w);
        for (const SphRigid* solid : solids) {
            const Math::vec3f size = solid->aabb().size();
            for (int axis = 0; axis < 3; ++axis)
                crossed[axis] += (size[(axis + 1) % 3] / w + 1.0) * (size[(axis + 2) % 3] / w + 1.0);
        }
    }
    const double floodBytes = flood ? RLEVolume::floodFillBytes(columns, crossed, 4) : 0.0;
    const double needed = faces * kOctreeLeafBytes + floodBytes + static_cast<double>(particles) * kParticleBytes;
    const std::optional<double> available = Utility::availableMemoryBytes();
    if (!available)
        return;
    // Held below the largest long long, which no machine's memory comes near.
    const auto megabytes
        = [](double bytes) { return std::to_string(static_cast<long long>(std::min(bytes / 1048576.0, 9.0e18))); };
    if (needed > *available) {
        finishSourceProgress(progress);
        throwCritical<std::runtime_error>(objectName().toStdString()
            + " is trying to allocate more memory than the system provides. The volume needs at least "
            + megabytes(needed) + " MB at this spacing, " + megabytes(*available) + " MB are available.");
    }
    // The flood's ray volumes and its result stay while the octree is sampled from it, and the particles are made
    // from that octree: those, and the machine's other processes, need the rest.
    if (floodBytes > kFloodShareOfAvailableMemory * *available) {
        finishSourceProgress(progress);
        throwCritical<std::runtime_error>(objectName().toStdString()
            + " is trying to allocate more memory than the system provides. The seed-point fill around its solids "
              "needs "
            + megabytes(floodBytes) + " MB at this spacing, more than half of the " + megabytes(*available)
            + " MB available; the rest is kept for the volume's octree and particles.");
    }
}

void VolumeSource::checkFloodedVolume(double volume)
{
    const std::uint64_t estimate = volumeParticleEstimate(volume, singleParticleVolume());
    if (estimate <= particleLimitInParticles())
        return;
    finishSourceProgress(volumeSourceProgress(*this));
    checkParticleLimit(estimate, maxVolumeHint(m_useMaxVolume));
}

// Settings.

void VolumeSource::setFillMethod(const FillMethod& method)
{
    if (method == m_fillMethod)
        return;
    if (isInitialized() && m_volume.fillType() != VolumeComponent::seedpoint && method == quality)
        throwCritical<std::runtime_error>("The \"" + fillMethodName(*this, quality)
            + "\" fill method is only supported for seedpoint filling. Please choose seedpoint filling first.");
    m_fillMethod = method;
    setDirtyParticleSampling(true);
}

void VolumeSource::setUseMaxVolume(bool use)
{
    m_useMaxVolume = use;
    setShowInPropertyEditor("maxVolume", use);
}

void VolumeSource::notifyFillTypeChanged()
{
    const bool seedpoint = m_volume.fillType() == VolumeComponent::seedpoint;
    if (PropertyMetaInfo* info = propertyMetaInfo(QStringLiteral("fillMethod"))) {
        if (seedpoint)
            info->m_EnumInfo.enable(quality);
        else
            info->m_EnumInfo.disable(quality);
    }
    // While a scene loads, the fill method may not have been read yet: the loaded pair is checked at initialisation.
    if (isInitialized())
        adjustFillMethodToFillType();
}

void VolumeSource::adjustFillMethodToFillType()
{
    if (m_volume.fillType() != VolumeComponent::seedpoint && m_fillMethod == quality) {
        setFillMethod(uniform);
        qWarning().noquote() << objectName().toLocal8Bit() << ": The fill method"
                             << QString::fromStdString(fillMethodName(*this, quality))
                             << "is not compatible with the chosen fill type and has been adjusted to"
                             << QString::fromStdString(fillMethodName(*this, m_fillMethod)) << ".";
    }
}

// The volume component's questions.

double VolumeSource::getDefaultBorderSize() const
{
    const auto* solver = dynamic_cast<const SphSolver*>(receiver());
    if (!solver)
        return 0.0;
    return solver->noBoundaryGap() ? 0.5 * solver->spacing() : solver->spacing();
}

double VolumeSource::getBorderSizeForVolumeComputation() const
{
    const auto* solver = dynamic_cast<const SphSolver*>(receiver());
    if (!solver || solver->noBoundaryGap())
        return 0.0;
    return 0.5 * solver->spacing();
}

int VolumeSource::getDimension() const
{
    if (const auto* solver = dynamic_cast<const ParticleSolver*>(receiver()))
        return static_cast<int>(solver->dimensionExponent());
    return 3;
}

} // namespace Merix::Core
