// Which viscosity and cohesion model objects the liquid's settings select, the legacy-viscosity and
// viscosity-as-friction switches, the predefined stuck coefficients and which stuck settings show, and the
// conversion of values from scenes written by older versions.

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solids/particle_rigid.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/units/unit_types.h"
#include "core/utility/math/tolerances.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

// Viscosity.

std::unique_ptr<ViscosityComputer> SphLiquidSolver::createViscosityObject(ViscosityModel model)
{
    switch (model) {
    case ViscosityModel::Newtonian:
        return std::make_unique<ViscosityComputerImplementation<NewtonianViscosity, ShearBulkDivergenceDiscretization>>(
            this);
    case ViscosityModel::HerschelBulkley:
        return std::make_unique<
            ViscosityComputerImplementation<HerschelBulkleyPapanastasiouViscosity, ShearBulkDivergenceDiscretization>>(
            this);
    case ViscosityModel::XSPH:
        return std::make_unique<ViscosityComputerImplementation<NewtonianViscosity, XsphDivergenceDiscretization>>(
            this);
    default:
        return std::make_unique<ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>>(this);
    }
}

void SphLiquidSolver::setViscosityModel(ViscosityModel model)
{
    m_viscosityModel = model;
    updateViscosityModel();
}

void SphLiquidSolver::updateViscosityModel()
{
    const bool explicitWasModel = m_explicitViscosityModel == m_viscosityModelObject.get();
    m_viscosityModelObject.reset();
    m_viscosityModelObject = createViscosityObject(m_viscosityModel);
    // The explicit model must not keep pointing at the destroyed object until the next preprocess.
    if (explicitWasModel)
        m_explicitViscosityModel = m_viscosityModelObject.get();
    enableDisableProperties();
}

void SphLiquidSolver::setUseLegacyViscosityValues(bool on)
{
    m_useLegacyViscosityValues = on;
    enableDisableProperties();
}

void SphLiquidSolver::setUseViscosityForFriction(bool on)
{
    m_useViscosityForFriction = on;
    enableDisableProperties();
}

std::unique_ptr<ViscosityProperties> SphLiquidSolver::compileViscosityProperties() const
{
    switch (m_viscosityModel) {
    case ViscosityModel::Newtonian:
    case ViscosityModel::XSPH:
        return std::make_unique<NewtonianViscosity::Properties>();
    case ViscosityModel::HerschelBulkley: {
        auto properties = std::make_unique<HerschelBulkleyPapanastasiouViscosity::Properties>();
        properties->flowBehaviorIndex = m_flowBehaviorIndex;
        properties->yieldStress = m_yieldStress;
        properties->stressGrowthExponent = m_stressGrowthExponent;
        return properties;
    }
    default:
        return std::make_unique<DummyViscosity::Properties>();
    }
}

// Cohesion.

std::unique_ptr<CohesionModelInterface> SphLiquidSolver::createCohesionObject(
    CohesionModel model, double spacing, unsigned long dimensionExponent)
{
    switch (model) {
    case CohesionModel::MerixCohesion:
        return std::make_unique<MerixCohesion>(this, spacing, dimensionExponent);
    case CohesionModel::PairwiseForce:
        return std::make_unique<PairwiseForceCohesion>(this, spacing, dimensionExponent);
    case CohesionModel::PotentialForce:
        return PotentialForceCohesionFactory::create(this, m_cohesionPerformanceMode, spacing, dimensionExponent);
    default:
        return std::make_unique<CohesionModelNone>(this);
    }
}

void SphLiquidSolver::updateCohesionModel()
{
    m_cohesionModelObject = createCohesionObject(m_cohesionModel, spacing(), dimensionExponent());
    if (!isInitialized())
        return;
    enableDisableProperties();
    const Properties::QuantityInfo quantity = compileCohesionQuantityInfo(m_cohesionModel);
    forPropertyIfExisting("cohesion", [&quantity](PropertyMetaInfo* info) { info->m_QuantityInfo = quantity; });
    forPropertyIfExisting("adhesion", [&quantity](PropertyMetaInfo* info) { info->m_QuantityInfo = quantity; });
}

void SphLiquidSolver::setCohesionModel(CohesionModel model)
{
    const CohesionModel old = m_cohesionModel;
    m_cohesionModel = model;
    if (!isInitialized() && hasInitializedScene())
        return;
    if (model == CohesionModel::CSS) {
        addPropertyToSynchronizeForMultiphase(QStringLiteral("cohesionModel"));
        synchronizeMultiphaseProperties();
        Q_EMIT cohesionModelChanged();
    } else if (old == CohesionModel::CSS) {
        synchronizeMultiphaseProperties();
        deletePropertyToSynchronizeForMultiphase(QStringLiteral("cohesionModel"));
        Q_EMIT cohesionModelChanged();
    }
    updateCohesionModel();
    enableDisableProperties();
}

void SphLiquidSolver::setCohesionPerformanceMode(PerformanceMode mode)
{
    m_cohesionPerformanceMode = mode;
    updateCohesionModel();
}

Properties::QuantityInfo SphLiquidSolver::compileCohesionQuantityInfo(CohesionModel model)
{
    const Units::Unit unit = model == CohesionModel::PotentialForce ? Units::Unit(Units::Types::NewtonsPerMeter {})
                                                                    : Units::Unit::dimensionless();
    return Properties::QuantityInfo(
        unit, Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
}

// Stuck prevention.

void SphLiquidSolver::setUsePredefinedStuckCoefficients(bool on)
{
    m_predefinedStuckCoefficients = on;
    // While a scene is loaded the stored thresholds are kept.
    if (on && scene() && hasInitializedScene())
        setPredefinedStuckValues();
    updateStuckPreventionPropertyVisibility();
}

void SphLiquidSolver::setPredefinedStuckValues()
{
    m_stuckThreshold = kPredefinedStuckThreshold;
    m_maxDensityThreshold = kPredefinedMaxDensityThreshold;
}

void SphLiquidSolver::updateStuckPreventionPropertyVisibility()
{
    setShowInPropertyEditor("predefinedStuckCoefficients", m_stuckPrevention);
    const bool ownThresholds = m_stuckPrevention && !m_predefinedStuckCoefficients;
    setShowInPropertyEditor("stuckThreshold", ownThresholds);
    setShowInPropertyEditor("maxDensityThreshold", ownThresholds);
}

// Older scenes.

void SphLiquidSolver::convertViscosityValues(const QString& oldModelName)
{
    setUseLegacyViscosityValues(true);
    setUseViscosityForFriction(true);
    const double mu = m_dynamicShearViscosity;
    if (oldModelName == QLatin1String("Monaghan")) {
        m_dynamicBulkViscosity = mu;
        m_dynamicShearViscosity = 0.0;
        qInfo().noquote() << objectName()
                + QStringLiteral(": The Monaghan viscosity model has been automatically converted to the Newtonian "
                                 "viscosity model. The respective viscosity coefficient is now stored in \"bulk "
                                 "viscosity\".");
        return;
    }
    m_dynamicBulkViscosity = 0.0;
    if (oldModelName == QLatin1String("Morris")) {
        qInfo().noquote() << objectName()
                + QStringLiteral(": The Morris viscosity model has been automatically converted to the Newtonian "
                                 "viscosity model.");
        return;
    }
    if (oldModelName == QLatin1String("MerixViscosity"))
        m_addArtificialViscosity = true;

    const double rho = m_restDensity;
    const double h = spacing();
    const auto clamp01 = [](double x) { return std::clamp(x, 0.0, 1.0); };
    double denominator = 0.01 * rho;
    if (h > 0.001 && m_addArtificialViscosity) {
        const double t = clamp01((h - 0.001) / 0.019);
        denominator = rho * ((1.0 - t) * 0.01 + t * 10000.0 * h * h);
    }
    double factor = mu;
    if (oldModelName == QLatin1String("Laminar_Morris")) {
        if (h / 0.005 > 1.0 && m_addArtificialViscosity) {
            const double t = clamp01((h - 0.005) / 0.015);
            factor = ((1.0 - t) * 0.25 + t * 10000.0 * h * h) * mu / denominator;
        } else {
            factor = 0.25 * mu / denominator;
        }
    } else if (oldModelName == QLatin1String("Laminar")) {
        factor = 2.0 * h * mu / denominator;
    } else if (oldModelName == QLatin1String("MerixViscosity")) {
        factor = 10000.0 * h * h * mu / denominator;
    }
    const double converted = rho * factor;
    if (converted == mu)
        return;
    qInfo().noquote() << objectName() << ": The viscosity has been converted from " << mu << " to " << converted
                      << " as the viscosity model " << oldModelName
                      << " has been replaced.  Please check if the new viscosity value matches the desired physical "
                         "value.";
    m_dynamicShearViscosity = converted;
}

void SphLiquidSolver::convertCohesionAndFriction(const std::vector<ParticleRigid*>& rigids, bool convertRigids)
{
    const double h = spacing();
    const double mu = m_dynamicShearViscosity;
    const bool frictionConvertible = std::abs(0.5 * mu) >= Math::zeroTolerance<double>();
    if (m_cohesionModel == CohesionModel::MerixCohesion) {
        const double cohesion = h * m_cohesion;
        setCohesionModel(CohesionModel::PairwiseForce);
        m_cohesion = cohesion;
        qInfo().noquote() << objectName() + QStringLiteral(" converted MerixCohesion to PairwiseForce model.");
        if (rigids.empty() || !convertRigids)
            return;
        for (ParticleRigid* rigid : rigids) {
            rigid->setAdhesion(rigid->adhesion() * h);
            if (frictionConvertible)
                rigid->setRoughness(rigid->viscosity() / (0.5 * mu));
        }
        qInfo().noquote() << QStringLiteral("For all solid objects, converted fluid friction to roughness value and "
                                            "adhesion parameter with respect to values of ")
                + objectName();
        return;
    }
    if (rigids.empty() || !convertRigids || std::abs(mu) < Math::zeroTolerance<double>())
        return;
    if (frictionConvertible)
        for (ParticleRigid* rigid : rigids)
            rigid->setRoughness(rigid->viscosity() / (0.5 * mu));
    qInfo().noquote() << QStringLiteral("For all solid objects, converted fluid friction to roughness value with "
                                        "respect to values of ")
            + objectName();
}

} // namespace Merix::Core
