// Stored value texts of older scene files: enumeration keys that were renamed or removed, enumerations that
// became booleans and units stored by their long names.

#include "core/domains/simulation_domain_boundary.h"
#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/variant_ids.h"
#include "core/persistence/legacy_rules.h"
#include "core/persistence/loading_plugin.h"
#include "core/sensors/force_sensor.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/sources/area_source.h"
#include "core/units/legacy_units.h"

#include <QtCore/QDebug>

#include <optional>
#include <span>
#include <stdexcept>

namespace Merix::Core {

namespace {

using namespace Legacy;

enum class EnumRuleKind : std::uint8_t {
    /// One of the old texts becomes the new text.
    Replace,
    /// Any text but the listed ones becomes the new text.
    ReplaceOthers,
    /// The text stays; the user is told that domains changed what they delete.
    WarnDeletingDomain,
    /// A removed viscosity model becomes the new text; the liquid is recorded for converting its values.
    RemovedViscosityModel,
    /// A unit stored by its long name becomes its abbreviation.
    LegacyUnitName,
};

struct EnumRule
{
    EnumRuleKind kind;
    Gate gate;
    ClassTest classTest;
    /// Null: any property.
    const char* property;
    std::span<const char* const> oldValues;
    const char* newValue;
};

template <std::size_t N>
using Texts = const char* const[N];

constexpr Texts<1> kRotationAxis { "rotationAxis" };
constexpr Texts<1> kRotationAxisPerSecond { "rotationAxis_PerSecond" };
constexpr Texts<1> kFilmWetting { "FilmWetting" };
constexpr Texts<2> kDeletingRigids { "deleteRigidParticles", "deleteAll" };
constexpr Texts<7> kRemovedViscosityModels { "Artificial", "Laminar", "Laminar_Morris", "MerixViscosity", "Monaghan",
    "Morris", "Smoothed" };
constexpr Texts<1> kClosedFixed { "ClosedFixed" };
constexpr Texts<1> kAxleLoad { "axleLoad" };
constexpr Texts<1> kUncompressedSpring { "UncompressedSpring" };
constexpr Texts<1> kNewtonPerMeter { "NewtonPerMeter" };
constexpr Texts<1> kNewton { "Newton" };
constexpr Texts<1> kCurrent { "Current" };
constexpr Texts<1> kAccumulatedMax { "Accumulated_Max" };
constexpr Texts<6> kSolidVolumeColorings { "None", "xPositionBased", "yPositionBased", "zPositionBased",
    "TemperatureBased", "YPlusBased" };
constexpr Texts<1> kTemperatureBased { "TemperatureBased" };
constexpr Texts<1> kEllipsoid { "Ellipsoid" };
constexpr Texts<1> kPowerLaw { "PowerLaw" };
constexpr Texts<1> kRefine { "refine" };
constexpr Texts<1> kNoEquationOfState { "None" };
constexpr Texts<1> kImplicitEos { "ImplicitEOS" };

using K = EnumRuleKind;

// Tried in this order; the first rule that gives a new text decides.
const EnumRule kEnumRules[] = {
    { K::Replace, below({ 1, 7, 0 }), kAnyObject, "orientationControlMode", kRotationAxis, "revolution" },
    { K::Replace, below({ 1, 7, 0 }), kAnyObject, "orientationControlMode", kRotationAxisPerSecond,
        "revolutions_PerSecond" },
    { K::Replace, always(), kAnyObject, "wettingMode", kFilmWetting, "CurrentWetting" },
    { K::WarnDeletingDomain, below({ 3, 0, 0, "beta6" }), isA<SimulationDomainBoundary>, nullptr, kDeletingRigids,
        nullptr },
    { K::RemovedViscosityModel, below({ 3, 3, 0 }), isA<SphLiquidSolver>, "viscosityModel", kRemovedViscosityModels,
        "Newtonian" },
    { K::Replace, below({ 5, 0, 0, "beta4" }), kAnyObject, nullptr, kClosedFixed, "ConstantTemperature" },
    { K::Replace, below({ 5, 0, 0, "beta14" }), isA<CarSuspensionModel>, nullptr, kAxleLoad, "CompressedState" },
    { K::Replace, below({ 5, 0, 0, "beta14" }), isA<CarSuspensionModel>, nullptr, kUncompressedSpring,
        "UncompressedState" },
    { K::Replace, below({ 5, 0, 0, "beta14" }), isA<CarSuspensionModel>, nullptr, kNewtonPerMeter, "Coefficient" },
    { K::Replace, below({ 5, 0, 0, "beta14" }), isA<CarSuspensionModel>, nullptr, kNewton, "Force" },
    { K::Replace, below({ 5, 0, 0, "beta18" }), isA<ForceSensor>, "coloringMode", kCurrent, "CurrentPressure" },
    { K::Replace, below({ 5, 0, 0, "beta18" }), isA<ForceSensor>, "coloringMode", kAccumulatedMax,
        "AccumulatedMaxPressure" },
    { K::ReplaceOthers, below({ 5, 1, 0 }), isA<SolidVolumeSolver>, "coloring", kSolidVolumeColorings,
        "TemperatureBased" },
    { K::Replace, below({ 5, 1, 0 }), isA<SphRigid>, "coloring", kTemperatureBased, "ThermalBoundaryTypeBased" },
    { K::LegacyUnitName, below({ 5, 1, 0 }), kAnyObject, nullptr, {}, nullptr },
    { K::Replace, always(), isA<AreaSource>, nullptr, kEllipsoid, "Circle" },
    { K::Replace, always(), isA<SphLiquidSolver>, "viscosityModel", kPowerLaw, "HerschelBulkley" },
    { K::Replace, always(), isA<SimulationDomainBoundary>, nullptr, kRefine, "refine_level1" },
    { K::Replace, below({ 5, 1, 0 }), isA<MerixSolver>, "enableEquationOfState", kNoEquationOfState, "false" },
    { K::Replace, below({ 5, 1, 0 }), isA<MerixSolver>, "enableEquationOfState", kImplicitEos, "true" },
};

bool listed(std::span<const char* const> texts, const QString& value)
{
    for (const char* text : texts)
        if (value == QLatin1String(text))
            return true;
    return false;
}

/// The abbreviation of the length or temperature unit an older file named; none for other names.
std::optional<QString> currentUnitText(const QString& value)
{
    const std::string name = value.toStdString();
    try {
        return AtomicVariantSerializer::serializeEnumless(QVariant::fromValue(Units::migrateLength(name)));
    } catch (const std::domain_error&) { }
    try {
        return AtomicVariantSerializer::serializeEnumless(QVariant::fromValue(Units::migrateTemperature(name)));
    } catch (const std::domain_error&) { }
    return std::nullopt;
}

} // namespace

QString LoadingPlugin::mapOldPropertyEnumValueToNew(Object* object, const QMetaProperty& property, const QString& value)
{
    const QLatin1String name(property.name());
    for (const EnumRule& rule : kEnumRules) {
        // A rule that tests a class never applies without an object.
        if (!rule.gate.holds(m_parsedVersion) || (rule.classTest && !rule.classTest(object))
            || (rule.property && name != QLatin1String(rule.property)))
            continue;
        switch (rule.kind) {
        case K::Replace:
            if (listed(rule.oldValues, value))
                return QString::fromLatin1(rule.newValue);
            break;
        case K::ReplaceOthers:
            if (!listed(rule.oldValues, value))
                return QString::fromLatin1(rule.newValue);
            break;
        case K::WarnDeletingDomain:
            if (listed(rule.oldValues, value))
                qWarning() << "Domains now only delete rigid particles of connected rigids. You need to connect "
                           << object->objectName() << " to relevant rigids manually.";
            break;
        case K::RemovedViscosityModel:
            if (listed(rule.oldValues, value)) {
                qWarning() << object->objectName() << ": The viscosity model " << value
                           << " has been removed. The new default viscosity model is the Newtonian model."
                           << " Calvento will automatically attempt to convert the value to preserve previous "
                              "simulation results."
                           << " Please check if the viscosity value matches the physical value of the simulated "
                              "fluid.";
                m_legacyViscosityModels.emplace_back(dynamic_cast<SphLiquidSolver*>(object), value);
                return QString::fromLatin1(rule.newValue);
            }
            break;
        case K::LegacyUnitName:
            if (property.userType() == VariantIds::Instance()->m_Unit)
                if (const std::optional<QString> text = currentUnitText(value))
                    return *text;
            break;
        }
    }
    return value;
}

} // namespace Merix::Core
