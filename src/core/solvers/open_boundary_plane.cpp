#include "core/solvers/open_boundary_plane.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QMetaProperty>
#include <QtCore/QVariant>

#include <stdexcept>

namespace Merix::Core {

namespace {

void setDimensionlessPositive(PropertyMetaInfo* info)
{
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit::dimensionless(),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Positive));
}

} // namespace

OpenBoundaryPlane::OpenBoundaryPlane(PluginFactory* factory)
    : m_boundaryDomainOutput(this, this)
{
    setFactory(factory);
    setColor(kColor);
    forceFieldInputSlot().setNumAllowedConnections(0);
    materialInputSlot().setNumAllowedConnections(0);
    addBuiltInSlot(&m_boundaryDomainOutput);
    m_boundaryDomainOutput.registerAddCallback([this](MerixSolver* liquid) {
        createSolverObject();
        // A reconnection must not leave the former liquid's subscription behind.
        QObject::disconnect(m_liquidSpacingConnection);
        m_liquidSpacingConnection = QObject::connect(
            liquid, &ParticleSolver::spacingChanged, this,
            [this] {
                if (m_companion)
                    setSolverProperties();
            },
            Qt::DirectConnection);
    });
    m_boundaryDomainOutput.registerRemoveCallback([this](MerixSolver*) {
        QObject::disconnect(m_liquidSpacingConnection);
        m_liquidSpacingConnection = {};
        releaseCompanion(true);
    });
}

OpenBoundaryPlane::~OpenBoundaryPlane()
{
    QObject::disconnect(m_liquidSpacingConnection);
    for (const QMetaObject::Connection& connection : m_companionConnections)
        QObject::disconnect(connection);
    m_boundaryDomainOutput.deleteAllConnections(true);
}

void OpenBoundaryPlane::addProperties()
{
    Spatial::addProperties();
    PropertyMetaInfo* info
        = addProperty(QStringLiteral("thickness"), QStringLiteral("thickness"), QStringLiteral("Settings"),
            QStringLiteral("Thickness of the boundary layer as multiplier of the fluid spacing."), false);
    setDimensionlessPositive(info);
    addProperty(QStringLiteral("useRestDensity"), QStringLiteral("rest density"), QStringLiteral("Settings"),
        QStringLiteral("Set the density of all boundary particles to rest density."), false);
    info = addProperty(QStringLiteral("velocityOperation"), QStringLiteral("velocity"), QStringLiteral("Settings"),
        QStringLiteral("How to set the velocity of boundary particles."), false);
    info->m_EnumInfo.m_ToolTips[BoundarySolver::copy]
        = "Copies the velocity of the simulated particle to the corresponding mirrored boundary particle.";
    info->m_EnumInfo.m_ToolTips[BoundarySolver::project]
        = "Projects the velocity of the simulated particles in normal direction of the boundary plane and use this "
          "velocity for the mirrored boundary particle.";
    info->m_EnumInfo.m_ToolTips[BoundarySolver::interpolate]
        = "Does an SPH interpolation of the velocity at the position of the simulated particle and uses this "
          "velocity for the mirrored boundary particle.";
    info = addProperty(QStringLiteral("spacingFactor"), QStringLiteral("spacing factor"), QStringLiteral("Settings"),
        QStringLiteral("Factor for the particle spacing when generating boundary particles."), false);
    setDimensionlessPositive(info);
    info = addProperty(QStringLiteral("collisionFactor"), QStringLiteral("collision factor"),
        QStringLiteral("Settings"),
        QStringLiteral("The minimum distance that particles should have after detecting and correcting a collision."),
        false);
    setDimensionlessPositive(info);
    addProperty(QStringLiteral("showParticles"), QStringLiteral("show particles"), QStringLiteral("Appearance"),
        QStringLiteral("Show boundary particles."), false);
}

void OpenBoundaryPlane::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Settings"), true);
    setPropertyGroupExpanded(QStringLiteral("Settings"), true);
}

void OpenBoundaryPlane::setThickness(double thickness)
{
    m_properties.thickness = thickness;
    setSolverProperties();
}

void OpenBoundaryPlane::setUseRestDensity(double use)
{
    m_properties.useRestDensity = use != 0.0;
    setSolverProperties();
}

void OpenBoundaryPlane::setVelocityOperation(BoundarySolver::VelocityOperation operation)
{
    m_properties.velocityOperation = operation;
    setSolverProperties();
}

void OpenBoundaryPlane::setSpacingFactor(double factor)
{
    m_properties.spacingFactor = factor;
    setSolverProperties();
}

void OpenBoundaryPlane::setCollisionFactor(double factor)
{
    m_properties.collisionFactor = factor;
    setSolverProperties();
}

void OpenBoundaryPlane::setSolverProperties()
{
    if (m_companion)
        m_companion->setProperties(m_properties);
}

void OpenBoundaryPlane::setShowParticles(bool show)
{
    m_showParticles = show;
    m_colorsOutdated = true;
}

void OpenBoundaryPlane::setSpacing(double spacing)
{
    m_spacing = spacing;
    if (m_companion)
        m_companion->setSpacing(spacing);
}

void OpenBoundaryPlane::createSolverObject()
{
    SceneContext* owner = sceneContext();
    if (!owner)
        return;
    // A companion of an earlier connection that nobody deleted must not stay linked.
    releaseCompanion(true);
    auto* companion = dynamic_cast<BoundarySolver*>(
        owner->createObject(QStringLiteral("Boundary solver"), QString(), Constants::InitMode::New, 0));
    if (!companion)
        return;
    m_companion = companion;

    companion->setListedInScene(false);
    companion->setSaveToSceneFile(false);
    companion->setCacheData(false);
    companion->setRenderMode(RenderMode::invisible);
    companion->setShowStatistics(false);
    companion->setShowTimings(false);
    companion->setColor(color());
    companion->setProperties(m_properties);

    // Subscriptions that act on the companion take it as their context, so that none outlives it; the handles
    // end them at once when the companion is deleted through the scene, which destroys it only later.
    auto& links = m_companionConnections;
    m_spacing = companion->spacing();
    links.push_back(QObject::connect(
        companion, &ParticleSolver::spacingChanged, this, [this](double spacing) { m_spacing = spacing; },
        Qt::DirectConnection));

    // The position and then the orientation: taken over now, and again after every change of the plane's.
    const auto follow = [this, companion, &links](auto signal, auto apply) {
        updateWorldTransform();
        apply();
        links.push_back(QObject::connect(
            this, signal, companion,
            [this, companion, apply] {
                updateWorldTransform();
                apply();
                companion->updateWorldTransform();
            },
            Qt::DirectConnection));
    };
    follow(
        &Spatial::globalPositionChanged, [this, companion] { companion->setGlobalPosition(storedGlobalPosition()); });
    follow(&Spatial::globalOrientationChanged,
        [this, companion] { companion->setGlobalOrientation(storedGlobalOrientation()); });

    links.push_back(QObject::connect(
        this, &Spatial::scaleChanged, companion, [this, companion] { companion->setScale(scale()); },
        Qt::DirectConnection));
    // The plane takes over the scale the companion settles on. The companion's current scale is taken rather
    // than the emitted one: a nested emission may already have replaced the emitted value, and taking it back
    // would start the exchange again.
    links.push_back(QObject::connect(
        companion, &Spatial::scaleChanged, this, [this, companion] { setScale(companion->scale()); },
        Qt::AutoConnection));
    companion->setScale(scale());

    links.push_back(QObject::connect(
        companion, &BoundarySolver::particlesChanged, this, [this] { recolorCompanionParticles(); },
        Qt::DirectConnection));
    // Whoever deletes the companion, the plane lets go of it before it is destroyed.
    links.push_back(owner->connectAboutToDeleteObject(
        this,
        [this](Node* node) {
            if (m_companion && node == m_companion.data())
                releaseCompanion(false);
        },
        Qt::DirectConnection));
}

void OpenBoundaryPlane::releaseCompanion(bool deleteFromScene)
{
    for (const QMetaObject::Connection& connection : m_companionConnections)
        QObject::disconnect(connection);
    m_companionConnections.clear();
    BoundarySolver* companion = m_companion.data();
    m_companion = nullptr;
    if (deleteFromScene && companion)
        if (SceneContext* owner = companion->sceneContext())
            owner->deleteObject(companion, true);
}

void OpenBoundaryPlane::recolorCompanionParticles()
{
    if (!m_companion)
        return;
    BufferSet& set = *m_companion->particles();
    const std::size_t n = set.numItems();
    if (n != 0) {
        // Looked up here, on the calling thread: the lookup may throw.
        BufferSet::TypedBuffer<Color32>* column = set.getTypedBuffer<Color32>("Color");
        if (!column->isEnabled())
            throwCritical<std::invalid_argument>("Buffer Color does not exist!");
        Color32* const colors = column->typedData();
        const Color32 paint = color();
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(n, [colors, paint](std::size_t i) { colors[i] = paint; });
        list.execute();
    }
    m_colorsOutdated = true;
}

void OpenBoundaryPlane::prepareForSimulation()
{
    if (m_boundaryDomainOutput.size() == 0)
        return;
    updateWorldTransform();
    if (!m_companion)
        return;
    BoundarySolver* companion = m_companion.data();
    MerixSolver* liquid = nullptr;
    m_boundaryDomainOutput.forEachConnectedObject([&liquid](MerixSolver* peer) { liquid = peer; });
    if (liquid) {
        liquid->forAllPropertiesInGroup(
            "Physics",
            [liquid, companion](const QMetaProperty& property) {
                const QVariant value = property.read(liquid);
                if (companion->property(property.name()) != value)
                    companion->setProperty(property.name(), value);
            },
            true);
    }
    // Forces must not move the mirrored particles, whatever the liquid integrates.
    companion->setProperty("applyPositionIntegration", false);
}

void OpenBoundaryPlane::finalize()
{
    releaseCompanion(true);
    Physical::finalize();
}

Constants::ReturnType OpenBoundaryPlane::setBehavior(NodeState state)
{
    if (m_companion)
        m_companion->setBehavior(state);
    return Physical::setBehavior(state);
}

double OpenBoundaryPlane::particleRadius() const
{
    return m_companion ? m_companion->particleRadius() : 1.0;
}

const BufferSet* OpenBoundaryPlane::particlesConst() const
{
    // Generic particle-array callers read the set without asking whether a companion exists.
    static const BufferSet kNoParticles;
    return m_companion ? m_companion->particlesConst() : &kNoParticles;
}

std::size_t OpenBoundaryPlane::getNumParticles() const
{
    if (!m_companion || behavior() != NodeState::active)
        return 0;
    return particlesConst()->numItems();
}

std::size_t OpenBoundaryPlane::numRenderedParticles() const
{
    if (!m_showParticles)
        return 0;
    return getNumParticles();
}

} // namespace Merix::Core
