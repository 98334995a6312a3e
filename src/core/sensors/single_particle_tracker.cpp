#include "core/sensors/single_particle_tracker.h"

#include "core/buffers/abstract_buffer.h"
#include "core/keyframes/color_mapper.h"
#include "core/objects/composite_property_helper.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/particle_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/statistics/statistic_user.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <stdexcept>
#include <typeindex>

namespace Merix::Core {

namespace {

/// The index of the item whose "ID" (an enabled unsigned column) is `id`, or -1.
int findIndexOf(const BufferSet& set, unsigned int id)
{
    const auto* ids = static_cast<const unsigned int*>(set.findBuffer("ID")->data());
    const std::size_t count = set.numItems();
    for (std::size_t i = 0; i < count; ++i)
        if (ids[i] == id)
            return static_cast<int>(i);
    return -1;
}

} // namespace

SingleParticleTracker::SingleParticleTracker(PluginFactory* factory)
    : ParticleSensor(factory)
{
    m_particles.addUniqueBuffer<Math::vec3f>("Position", false, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<Color32>("Color", false, &m_colors, Color32(0, 0, 0, 0));
    m_lineGeometry.setLineWidth(static_cast<float>(m_lineWidth));
    setColor(Color32(255, 0, 0, 255));
    ParticlePostProcessorSlot::Input& slot = particlesInputSlot();
    slot.registerAddCallback([this](ParticleProvider*) { restart(); });
    slot.registerRemoveCallback([this](ParticleProvider*) { restart(); });
    slot.setNumAllowedConnections(1);
}

SingleParticleTracker::~SingleParticleTracker()
{
    particlesInputSlot().deleteAllConnections(true);
}

void SingleParticleTracker::restart()
{
    clearAllCachedStatistics(false);
    update(nullptr, 0.0);
}

ParticleProvider* SingleParticleTracker::particleProvider() const
{
    ParticleProvider* first = nullptr;
    particlesInputSlot().forEachConnectedObject([&first](ParticleProvider* provider) {
        if (!first)
            first = provider;
    });
    return first;
}

double SingleParticleTracker::particleRadius() const
{
    const ParticleProvider* provider = particleProvider();
    return provider ? provider->particleRadius() : 1.0;
}

void SingleParticleTracker::addProperties()
{
    ParticleSensor::addProperties();
    addProperty(QStringLiteral("particleID"), QStringLiteral("particle ID"), QStringLiteral("Settings"),
        QStringLiteral("Specifies the ID of the tracked particle."), false);
    addProperty(QStringLiteral("maxVelocity"), QStringLiteral("max velocity"), QStringLiteral("Appearance"),
        QStringLiteral("Specifies the maximum velocity for coloring."), false);
    addProperty(QStringLiteral("lineWidth"), QStringLiteral("line width"), QStringLiteral("Appearance"),
        QStringLiteral("Sets the line width of the tracked particle movement line."), false);
    removeProperty(QStringLiteral("color"));
}

void SingleParticleTracker::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Settings"), true);
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
}

void SingleParticleTracker::setParticleId(int id)
{
    if (id == m_particleId)
        return;
    // Particle IDs count from 0 up: a negative one names no particle.
    if (id < 0) {
        qWarning().noquote() << QStringLiteral("The particle ID of \"%1\" must be 0 or more; %2 is refused and it "
                                               "keeps %3.")
                                    .arg(objectName())
                                    .arg(id)
                                    .arg(m_particleId);
        return;
    }
    clearAllCachedStatistics(false);
    m_particleId = id;
    update(nullptr, 0.0);
}

void SingleParticleTracker::setMaxVelocity(double velocity)
{
    m_maxVelocity = velocity;
    updateTrajectory();
}

void SingleParticleTracker::setLineWidth(double width)
{
    m_lineWidth = width;
    m_lineGeometry.setLineWidth(static_cast<float>(width));
    m_lineGeometry.dirtyFlag().setDirty();
}

Constants::ReturnType SingleParticleTracker::setColor(const Color32& color)
{
    const Constants::ReturnType result = Spatial::setColor(color);
    m_lineGeometry.setCurrentColor(Math::vec3f(color.red() / 255.0f, color.green() / 255.0f, color.blue() / 255.0f));
    updateTrajectory();
    return result;
}

bool SingleParticleTracker::cleanData()
{
    const bool cleaned = Spatial::cleanData();
    updateTrajectory();
    return cleaned;
}

void SingleParticleTracker::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    drawables.push_back(&m_lineGeometry);
}

void SingleParticleTracker::colorizeParticles()
{
    if (m_particles.numItems() > 0)
        m_colors[0] = m_trackedColor;
}

const BufferSet* SingleParticleTracker::sourceSet() const
{
    ParticleProvider* provider = particleProvider();
    if (auto* array = dynamic_cast<ParticleArray*>(provider))
        return array->particlesConst();
    if (auto* rigid = dynamic_cast<ParticleRigid*>(provider))
        if (const RigidParticleSubsampling* sampling = rigid->singularSubsampling(true))
            return sampling->particlesConst();
    return nullptr;
}

StatisticRegisterItemBase* SingleParticleTracker::getOrCreateStatisticFloat(const std::string& name)
{
    const StatisticMetaInfo::Identifier identifier(name, StatisticType::None());
    if (StatisticRegisterItemBase* item = getBaseByIdentifier(identifier))
        if (item->metaInfos().size() == 1)
            return item;
    return registerStatistic<units::dimensionless::scalar, float>(identifier, " ");
}

StatisticRegisterItemBase* SingleParticleTracker::getOrCreateStatisticVec3f(const std::string& name, bool logNorm)
{
    const StatisticMetaInfo::Identifier identifier(name + " X", StatisticType::None());
    StatisticRegisterItemBase* item = getBaseByIdentifier(identifier);
    if (!item || item->metaInfos().size() < 3)
        item = registerStatistic<units::dimensionless::scalar, Math::vec3f>(
            StatisticMetaInfo::Identifier(name, StatisticType::None()), " ");
    item->setLogNormImpl(this, logNorm);
    return item;
}

void SingleParticleTracker::update(const SceneState*, double)
{
    track(false);
}

void SingleParticleTracker::measureStartState(
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>&, const SceneState*)
{
    track(true);
}

void SingleParticleTracker::track(bool startState)
{
    m_colorsOutdated = true;
    const BufferSet* source = sourceSet();
    const BufferSet::AbstractBuffer* idColumn = source ? source->findBuffer("ID") : nullptr;
    const bool hasIds
        = idColumn && idColumn->isEnabled() && idColumn->typeIndex() == std::type_index(typeid(unsigned int));
    const int index = hasIds ? findIndexOf(*source, static_cast<unsigned int>(m_particleId)) : -1;
    if (index < 0) {
        m_particles.resize(0);
        updateTrajectory();
        return;
    }
    const auto i = static_cast<std::size_t>(index);
    m_particles.resize(1);
    // A liquid's state is the columns its frames hold; the others are a step's working data (accelerations,
    // densities, the pressure solve's), which a run's start has not computed yet: at the start they have no value.
    const bool stateOnly = startState && dynamic_cast<const ParticleSolver*>(particleProvider()) != nullptr;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : source->buffers()) {
        if (!column->isEnabled() || column->name() == "Reorder-Buffer")
            continue;
        const bool logged = !stateOnly || (column->flags() & BufferSet::kFlagPersistent) != 0;
        const std::type_index type = column->typeIndex();
        StatisticRegisterItemBase* item = nullptr;
        if (type == std::type_index(typeid(float)))
            item = getOrCreateStatisticFloat(column->name());
        else if (type == std::type_index(typeid(Math::vec3f)))
            item = getOrCreateStatisticVec3f(column->name(), column->name() != "Position");
        else if (type == std::type_index(typeid(Math::matrix33f)))
            item = getOrCreateStatisticFloat(column->name() + " Determinant");
        if (!item)
            continue;
        if (!logged) {
            item->clearSnapshot();
            continue;
        }
        item->updateForAverageReduction();
        if (type == std::type_index(typeid(float)))
            item->logFloat(static_cast<const float*>(column->data())[i]);
        else if (type == std::type_index(typeid(Math::vec3f)))
            item->logVec(static_cast<const Math::vec3f*>(column->data())[i]);
        else
            item->logFloat(Math::determinant(static_cast<const Math::matrix33f*>(column->data())[i], 3));
    }
    const BufferSet::TypedBuffer<Math::vec3f>* positions = source->getTypedBuffer<Math::vec3f>("Position");
    // A switched-off column holds no items: as good as none.
    if (!positions->isEnabled())
        throwCritical<std::invalid_argument>("Buffer Position does not exist!");
    const Math::vec3f position = positions->typedData()[i];
    m_positions[0] = position;
    if (const BufferSet::AbstractBuffer* color = source->findBuffer("Color"); color && color->isEnabled()) {
        m_trackedColor = source->getTypedBuffer<Color32>("Color")->typedData()[i];
        m_colors[0] = m_trackedColor;
    }
    setGlobalPosition(Math::cast<double>(position));
    updateTrajectory();
}

void SingleParticleTracker::updateTrajectory()
{
    m_lineGeometry.clear();
    m_lineGeometry.dirtyFlag().setDirty();
    const QStringList postfixes = CompositePropertyHelper::getAtomicPropertyPostfixesForVec3();
    const std::string names[4] = { "Position " + postfixes[0].toStdString(), "Position " + postfixes[1].toStdString(),
        "Position " + postfixes[2].toStdString(), "Velocity" };
    const FloatRecorder* recorder = statisticsRecorder();
    if (!recorder)
        return;
    const TemporalDataSequence<float>* sequences[4] = {};
    for (int k = 0; k < 4; ++k) {
        if (!recorder->hasSequence(names[k]))
            return;
        sequences[k] = recorder->sequence(names[k]).m_data.get();
    }
    const ColorMapper mapper = ColorMapper::createDefault3ColorMapper(0.0, m_maxVelocity);
    transform();
    // Only the rows that all four sequences hold: a statistic registered later starts at a later row, and one
    // recorded for fewer rows than the history has time stamps ends earlier.
    std::size_t first = 0;
    std::size_t end = recorder->timestamps().size();
    for (const TemporalDataSequence<float>* sequence : sequences) {
        first = std::max(first, sequence->startIndex());
        end = std::min(end, sequence->startIndex() + sequence->values().size());
    }
    if (end < first + 2)
        return;
    std::vector<Math::vec3f> points;
    std::vector<Color32> colors;
    points.reserve(end - first);
    colors.reserve(end - first);
    const auto at = [](const TemporalDataSequence<float>* sequence, std::size_t row) {
        return sequence->values()[row - sequence->startIndex()];
    };
    for (std::size_t row = first; row < end; ++row) {
        points.emplace_back(at(sequences[0], row), at(sequences[1], row), at(sequences[2], row));
        colors.push_back(mapper.interpolateColor(at(sequences[3], row)));
    }
    m_lineGeometry.addLine(points, colors);
}

} // namespace Merix::Core
