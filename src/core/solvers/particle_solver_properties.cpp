// Registration of the particle solver's settings: properties, groups, show/hide rules and the setters that do
// more than store.

#include "core/solvers/particle_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/material.h"
#include "core/objects/quantity_info.h"
#include "core/particles/particle_interface.h"
#include "core/units/unit.h"

#include <QtCore/QDebug>

#include <units.h>

#include <cmath>

namespace Merix::Core {

namespace {

Properties::QuantityInfo quantity(const Units::Unit& unit, Properties::RangeType range)
{
    return Properties::QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(range));
}

} // namespace

void ParticleSolver::addPropertyGroups()
{
    Physical::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
    addChildGroup(QStringLiteral("Boundary Handling"), QStringLiteral("Physics"), false);
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
    addChildGroup(QStringLiteral("Deletion Criteria"), QStringLiteral("Physics"), false);
    addChildGroup(QStringLiteral("Time Stepping"), QStringLiteral("Physics"), false);
    addTopLevelGroup(QStringLiteral("Adaptive Resampling"), false);
    addTopLevelGroup(QStringLiteral("Serialization"), false);
    addTopLevelGroup(QStringLiteral("Memory"), false);
    setPropertyGroupEnabled(QStringLiteral("Adaptive Resampling"), m_fluidRefinementOutput.size() > 0);
}

void ParticleSolver::addProperties()
{
    addProperty(QStringLiteral("rangeExclusively"), QStringLiteral("range exclusively"), QStringLiteral("Coloring"),
        QStringLiteral("Render only particles in coloring range."), false);
    addProperty(QStringLiteral("showDetailedStatsInOSD"), QStringLiteral("show detailed stats"),
        QStringLiteral("OSD Settings"),
        QStringLiteral("If enabled, additional solver statistics are shown in the OSD."), false);
    Physical::addProperties();

    using Properties::RangeType;
    const Units::Unit metre(units::length::meters {});
    const Units::Unit second(units::time::seconds {});
    const Units::Unit percent(units::concentration::percent {});
    const Units::Unit dimensionless = Units::Unit::dimensionless();
    const QString general = QStringLiteral("General");
    const QString appearance = QStringLiteral("Appearance");
    const QString resampling = QStringLiteral("Adaptive Resampling");
    const QString serialization = QStringLiteral("Serialization");

    PropertyMetaInfo* info = addProperty(QStringLiteral("opacity"), QStringLiteral("opacity"), appearance,
        QStringLiteral("Sets the opacity of the object."), false);
    info->m_Keyable = true;
    info->m_QuantityInfo = quantity(dimensionless, RangeType::UnitInterval);
    info = addProperty(QStringLiteral("spacing"), QStringLiteral("spacing"), general,
        QStringLiteral("The average spacing between particles. The volume of a particle is spacing³."), false);
    info->m_QuantityInfo = quantity(metre, RangeType::Positive);
    addProperty(QStringLiteral("solverDimension"), QStringLiteral("dimension"), general,
        QStringLiteral("Selects the dimensions the solver should simulate."), false);
    addProperty(QStringLiteral("renderInactiveParticles"), QStringLiteral("render scripted particles"), appearance,
        QStringLiteral("Enables rendering of scripted particles."), false);
    info = addProperty(QStringLiteral("coloring"), QStringLiteral("coloring"), appearance,
        QStringLiteral("Defines according to what the particles are colorized."), false);
    struct ColoringEntry
    {
        ParticleColoring value;
        const char* displayName;
        Visibility level;
    };
    static constexpr ColoringEntry kColorings[] = {
        { None, "uniform", Visibility::Standard },
        { VelocityBased, "velocity", Visibility::Standard },
        { xVelocityBased, "velocity x", Visibility::Standard },
        { yVelocityBased, "velocity y", Visibility::Standard },
        { zVelocityBased, "velocity z", Visibility::Standard },
        { PressureBased, "pressure", Visibility::Standard },
        { DensityBased, "density", Visibility::Standard },
        { MemoryLocationBased, "memory location", Visibility::Level3 },
        { RigidNeighborhoodBased, "rigid neighborhood", Visibility::Level3 },
        { xPositionBased, "position x", Visibility::Standard },
        { yPositionBased, "position y", Visibility::Standard },
        { zPositionBased, "position z", Visibility::Standard },
        { ParticleTypeBased, "particle type", Visibility::Level3 },
        { SurfaceParticles, "on surface", Visibility::Advanced },
        { SurfaceArea, "surface area", Visibility::Advanced },
        { DivergenceBased, "divergence", Visibility::Level3 },
        { VorticityBased, "vorticity", Visibility::Level3 },
        { TemperatureBased, "temperature", Visibility::Standard },
        { YPlusBased, "y+", Visibility::Standard },
        { CSSGradientBased, "css gradient", Visibility::Level1 },
        { xCSSGradientBased, "css gradient x", Visibility::Level1 },
        { yCSSGradientBased, "css gradient y", Visibility::Level1 },
        { zCSSGradientBased, "css gradient z", Visibility::Level1 },
    };
    for (const ColoringEntry& entry : kColorings) {
        info->m_EnumInfo.m_DisplayNames[entry.value] = entry.displayName;
        if (entry.level != Visibility::Standard)
            info->m_EnumInfo.m_Visibilities[entry.value] = entry.level;
    }
    info = addProperty(QStringLiteral("maxTimestep"), QStringLiteral("maximal timestep"),
        QStringLiteral("Time Stepping"),
        QStringLiteral("This value constrains the maximum timestep, it determines the stiffness of the simulation."),
        false);
    info->m_Keyable = true;
    info->m_QuantityInfo = quantity(second, RangeType::Positive);
    info = addProperty(QStringLiteral("CFL"), QStringLiteral("CFL number"), QStringLiteral("Time Stepping"),
        QStringLiteral(
            "The CFL number. Larger values allow for larger timesteps. Result will not be accurate for values "
            "greater 1."),
        false);
    info->m_QuantityInfo = quantity(dimensionless, RangeType::Positive);
    addProperty(QStringLiteral("onCFLViolation"), QStringLiteral("on CFL violation"),
        QStringLiteral("Deletion Criteria"),
        QStringLiteral("Set what to do with particles that violate the CFL condition due to numerical challenging "
                       "settings for the solver."),
        false);
    info = addProperty(QStringLiteral("cflViolationNumber"), QStringLiteral("CFL number for deletion"),
        QStringLiteral("Deletion Criteria"),
        QStringLiteral(
            "Particles with a CFL number beyond this value are deleted if the CFL-based deletion criteria is "
            "on."),
        false);
    info->m_QuantityInfo = quantity(dimensionless, RangeType::Positive);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("neighborAllocSize"), QStringLiteral("neighbor allocation"),
        QStringLiteral("Memory"), QStringLiteral("Size of fluid neighbors pre-allocated for each particle."), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("useCompression"), QStringLiteral("use compression"), serialization,
        QStringLiteral("Enables or disables particle compression. Compression saves disk space, but can be "
                       "computationally demanding."),
        false);
    info = addProperty(QStringLiteral("allowedCompressionError"), QStringLiteral("max compression error"),
        serialization, QStringLiteral("The maximum allowed compression error as a factor of the spacing."), false);
    info->m_QuantityInfo = quantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("writebackCompression"), QStringLiteral("write back compression"), serialization,
        QStringLiteral("If set to true, the compression error introduced by frame writing is adopted by the solver, "
                       "ensuring a deterministic simulation."),
        false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("stepsBetweenSimplifications"), QStringLiteral("steps between simplifications"),
        resampling, QStringLiteral("Sets the number of simulation steps between simplification events."), false);
    addProperty(QStringLiteral("mergeMaxVelDeviation"), QStringLiteral("merge max. vel deviation"), resampling,
        QStringLiteral(
            "Sets the maximum standard deviation for the velocities of a cluster of particles to be eligible "
            "for merging during a simplification. The value is given as a multiple of the particle spacing."),
        false);
    info = addProperty(QStringLiteral("mergeMaxRelativeVelDeviation"),
        QStringLiteral("merge max. relative vel deviation"), resampling,
        QStringLiteral(
            "Sets the maximum relative standard deviation for the velocities of a cluster of particles to be "
            "eligible for merging during a simplification."),
        false);
    info->m_QuantityInfo = quantity(percent, RangeType::NonNegative);
    info = addProperty(QStringLiteral("minParticleDiameterForMerging"),
        QStringLiteral("merge min. relative particle diameter"), resampling,
        QStringLiteral("The minimal average particle diameter in a cell to be eligible for coarsening. The value is "
                       "given as a percentage of the cell diameter."),
        false);
    info->m_QuantityInfo = quantity(percent, RangeType::NonNegative);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("maxParticleDiameterForMerging"),
        QStringLiteral("merge max. relative particle diameter"), resampling,
        QStringLiteral("The maximal average particle diameter in a cell to be eligible for coarsening. The value is "
                       "given as a percentage of the cell diameter."),
        false);
    info->m_QuantityInfo = quantity(percent, RangeType::NonNegative);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("refineToTransitionLevelThreshold"),
        QStringLiteral("refine to transition level threshold"), resampling,
        QStringLiteral("Sets density contribution of very small particles below which coarse particles are refined."),
        false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("enableAutoRefinement"), QStringLiteral("enable auto refinement"), resampling,
        QStringLiteral("Enables or disables automatic refinement."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("refineDensityThreshold"), QStringLiteral("auto refine density threshold"),
        resampling, QStringLiteral("Sets the density fraction below which particles will be refined automatically."),
        false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("refineDensityGradientThreshold"),
        QStringLiteral("auto-refine density gradient threshold"), resampling,
        QStringLiteral("Sets the density gradient magnitude above which particles will be refined automatically."),
        false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("enableDeterministicMode"), QStringLiteral("deterministic mode"),
        QStringLiteral("Physics"),
        QStringLiteral("If enabled, the solver will produce deterministic results, but at reduced performance."),
        false);
    info->m_Visibility = Visibility::Advanced;

    addPropertyGroupToSynchronizeForMultires(resampling);
    addColoringProperties();
    for (const char* column : { "ID", "Velocity" }) {
        const QString name = QString::fromUtf8(column);
        addProperty(QStringLiteral("serialize") + name, QStringLiteral("serialize ") + name, serialization,
            QStringLiteral("Specifies whether particle data is written to disk."), false);
    }

    addPropertyToSynchronizeForMultiphase(QStringLiteral("solverDimension"));
    preventPropertyToSynchronizeForMultires(QStringLiteral("maxTimestep"));
    addPropertyGroupToSynchronizeForMultires(QStringLiteral("Physics"));
    updateColorPropertyVisibility();
    // Particles are drawn as points: a wireframe has nothing to show.
    forPropertyIfExisting("renderMode",
        [](PropertyMetaInfo* renderMode) { renderMode->m_EnumInfo.disable(Spatial::RenderMode::wireframe); });
}

void ParticleSolver::addColoringProperties()
{
    addColorMapProperties(*this);
}

void ParticleSolver::enableDisableProperties()
{
    setShowInPropertyEditor("enableIndividualFramerate", true);
    Physical::enableDisableProperties();
    setShowInPropertyEditor("refineDensityThreshold", m_enableAutoRefinement);
    setShowInPropertyEditor("refineDensityGradientThreshold", m_enableAutoRefinement);
}

// The spacing setter: in an initialised scene a change is handed on to the phase peers and resets the maximal
// timestep.

QString ParticleSolver::refusalOfStoredValue(const QString& property, const QString& text, const QVariant& value) const
{
    if (property != QLatin1String("spacing"))
        return Physical::refusalOfStoredValue(property, text, value);
    bool number = false;
    static_cast<void>(text.toDouble(&number));
    if (!number)
        return QStringLiteral("It is not a number.");
    return ParticleInterface::spacingRefusal(value.toDouble()).value_or(QString());
}

void ParticleSolver::setSpacing(double spacing)
{
    // Zero or negative spacings give zero particle volumes and an infinite inverse cell size in the collider; the
    // smallest positive ones a step a run refuses, the largest ones no particle in any scene.
    if (const std::optional<QString> refusal = ParticleInterface::spacingRefusal(spacing)) {
        qWarning().noquote() << objectName() + QStringLiteral(": ") + *refusal;
        return;
    }
    if (spacing == m_spacing)
        return;
    m_spacing = spacing;
    spacingChangedCallback();
}

void ParticleSolver::spacingChangedCallback()
{
    if (hasInitializedScene()) {
        Q_EMIT spacingChanged(m_spacing);
        std::vector<ParticleSolver*> peers;
        m_particleSpacingInput.forEachConnectedObject([&peers](ParticleSolver* peer) { peers.push_back(peer); });
        for (ParticleSolver* peer : peers)
            peer->setSpacingByOtherSolver(this);
        setMaxTimestep(numericalTimestepLimit());
    }
    setPositionsConsistentWithCollider(false, true);
}

// Setters of the resampling settings: each change is handed on along the refinement chain.

template <class T>
void ParticleSolver::storeAndSynchronize(T& member, T value)
{
    member = value;
    synchronizeMultiphaseProperties();
}

void ParticleSolver::setStepsBetweenSimplifications(std::int32_t steps)
{
    storeAndSynchronize(m_stepsBetweenSimplifications, steps);
}

void ParticleSolver::setMergeMaxVelDeviation(double value)
{
    storeAndSynchronize(m_mergeMaxVelDeviation, value);
}

void ParticleSolver::setMergeMaxRelativeVelDeviation(double value)
{
    storeAndSynchronize(m_mergeMaxRelativeVelDeviation, value);
}

void ParticleSolver::setMinParticleDiameterForMerging(double value)
{
    storeAndSynchronize(m_minParticleDiameterForMerging, value);
}

void ParticleSolver::setMaxParticleDiameterForMerging(double value)
{
    storeAndSynchronize(m_maxParticleDiameterForMerging, value);
}

void ParticleSolver::setRefineToTransitionLevelThreshold(double value)
{
    storeAndSynchronize(m_refineToTransitionLevelThreshold, value);
}

void ParticleSolver::setEnableAutoRefinement(bool enable)
{
    m_enableAutoRefinement = enable;
    enableDisableProperties();
    synchronizeMultiphaseProperties();
}

void ParticleSolver::setRefineDensityThreshold(double value)
{
    storeAndSynchronize(m_refineDensityThreshold, value);
}

void ParticleSolver::setRefineDensityGradientThreshold(double value)
{
    storeAndSynchronize(m_refineDensityGradientThreshold, value);
}

bool ParticleSolver::columnIsPersistent(const char* name) const
{
    const BufferSet::AbstractBuffer* column = m_particles.findBuffer(name);
    return column && (column->flags() & BufferSet::kFlagPersistent) != 0;
}

void ParticleSolver::setColumnPersistent(const char* name, bool persistent)
{
    BufferSet::AbstractBuffer* column = m_particles.findBuffer(name);
    if (!column)
        return;
    const std::uint32_t flags = column->flags();
    column->setFlags(persistent ? flags | BufferSet::kFlagPersistent : flags & ~BufferSet::kFlagPersistent);
}

// Colouring settings.

void ParticleSolver::setKeyValue(std::size_t key, double value)
{
    if (storeColorKeyValue(key, value))
        onColoringChanged();
}

void ParticleSolver::setKeyColor(std::size_t key, const Color32& color)
{
    // Every write marks the colours, also an unchanged colour.
    m_colorMapper.m_keys[key].setColor(color);
    onColoringChanged();
}

void ParticleSolver::setColoringExponent(double exponent)
{
    if (storeColorExponent(exponent))
        onColoringChanged();
}

void ParticleSolver::setAutomaticRange(bool automatic)
{
    if (m_setColorMapperRange == automatic)
        return;
    m_setColorMapperRange = automatic;
    onColoringChanged();
    updateColorRangePropertyVisibility();
}

void ParticleSolver::updateColorRangePropertyVisibility()
{
    updateColorRangeWritable(*this);
}

void ParticleSolver::updateColorPropertyVisibility()
{
    setShowInPropertyEditor("color", m_coloring == None);
    setPropertyGroupEnabled(QStringLiteral("Coloring"), m_coloring != None);
}

void ParticleSolver::setColoring(ParticleColoring mode)
{
    m_coloring = mode;
    m_colorsOutdated = true;
    updateColorGradientUnit();
    updateColorPropertyVisibility();
}

void ParticleSolver::updateColorGradientUnit()
{
    switch (m_coloring) {
    case VelocityBased:
    case xVelocityBased:
    case yVelocityBased:
    case zVelocityBased:
        m_colorGradientUnit = Units::Unit(units::velocity::meters_per_second {});
        break;
    case PressureBased:
        m_colorGradientUnit = Units::Unit(units::pressure::pascals {});
        break;
    case DensityBased:
        m_colorGradientUnit = Units::Unit(units::density::kilograms_per_cubic_meter {});
        break;
    case xPositionBased:
    case yPositionBased:
    case zPositionBased:
        m_colorGradientUnit = Units::Unit(units::length::meters {});
        break;
    case DivergenceBased:
    case VorticityBased:
        m_colorGradientUnit = Units::Unit(units::frequency::hertz {});
        break;
    case TemperatureBased:
        m_colorGradientUnit = Units::Unit(units::temperature::celsius {});
        break;
    case CSSGradientBased:
        m_colorGradientUnit = Units::Unit(units::dimensionless::scalar {});
        break;
    default:
        m_colorGradientUnit = Units::Unit::dimensionless();
        break;
    }
}

Constants::ReturnType ParticleSolver::setColor(const Color32& color)
{
    const Constants::ReturnType result = Spatial::setColor(color);
    if (m_coloring == None)
        m_colorsOutdated = true;
    return result;
}

void ParticleSolver::setRenderOnlyInRange(bool only)
{
    m_renderOnlyInRange = only;
    m_colorsOutdated = true;
}

void ParticleSolver::setRenderInactiveParticles(bool render)
{
    m_renderInactiveParticles = render;
    m_colorsOutdated = true;
}

void ParticleSolver::onColoringChanged()
{
    setStatisticsChanged();
    m_colorsOutdated = true;
}

bool ParticleSolver::showColorGradient() const
{
    switch (colorGradientVisibility()) {
    case ShowColorGradient::Never:
        return false;
    case ShowColorGradient::Dynamically:
        break;
    default:
        return true;
    }
    if (!showStatistics() || getNumParticles() == 0 || m_colorMapper.m_keys.size() < 2 || m_colorGradientLabel.isEmpty()
        || m_coloring == None)
        return false;
    const Material* material = getMaterial();
    return !material || !material->overrideColor();
}

bool ParticleSolver::isVisible() const
{
    if (renderMode() == RenderMode::invisible)
        return false;
    return opacity() > 0.0;
}

} // namespace Merix::Core
