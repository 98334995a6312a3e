// Connections and keyframes of older scene files: slots read under their old names, the further solids of a
// wetting sensor that takes one solid now, and keyframes of properties that were split, renamed or turned into
// a switch.

#include "core/fields/air_flow.h"
#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/material.h"
#include "core/persistence/legacy_rules.h"
#include "core/persistence/loading_plugin.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/vector_field_visualizer.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/particle_source.h"

#include <span>

namespace Merix::Core {

namespace {

using namespace Legacy;

// Connections.

enum class SlotNames : std::uint8_t {
    From, ///< the "from" name is tested
    To, ///< the "to" name is tested
    Either, ///< either name is tested
};

struct ConnectionRule
{
    Gate gate;
    SlotNames tested;
    std::span<const char* const> oldNames;
    ClassTest fromClass;
    ClassTest toClass;
    /// Both names become this one; null: the connection is a further solid of a wetting sensor.
    const char* newName;
};

template <std::size_t N>
using Names = const char* const[N];

constexpr Names<1> kParticles { "Particles" };
constexpr Names<1> kTriangleMesh { "TriangleMesh" };
constexpr Names<1> kForceField { "ForceField" };
constexpr Names<1> kAirFlow { "AirFlow" };
constexpr Names<2> kTensorFieldSlots { "TemperatureSamples", "VelocityField" };

// Tested in this order; a later rule sees the names an earlier one gave.
const ConnectionRule kConnectionRules[] = {
    { below({ 1, 2, 0 }), SlotNames::From, kParticles, isA<ParticleSource>, kAnyObject, "ParticleEmitter" },
    { below({ 1, 2, 0 }), SlotNames::To, kTriangleMesh, kAnyObject, isA<Material>, "Material" },
    { below({ 1, 2, 0 }), SlotNames::From, kForceField, isA<AirFlow>, isA<VectorFieldVisualizer>, "AirFlow" },
    { below({ 2, 2, 1 }), SlotNames::To, kTriangleMesh, isA<SphRigid>, isA<MeshSensor>, nullptr },
    { atMost({ 5, 0, 0, "beta16" }), SlotNames::From, kAirFlow, isA<AirFlow>, isA<VectorFieldVisualizer>,
        "VectorField" },
    { atMost({ 5, 1, 0, "alpha2" }), SlotNames::Either, kTensorFieldSlots, kAnyObject, kAnyObject, "TensorField" },
};

bool names(std::span<const char* const> texts, const QString& name)
{
    for (const char* text : texts)
        if (name == QLatin1String(text))
            return true;
    return false;
}

// Keyframes of car suspension models.

enum class CopyWhen : std::uint8_t {
    NonUniformNonlinearSprings,
    NonUniformNonlinearDampers,
    Always,
};

struct KeyTransfer
{
    const char* oldName;
    const char* newName;
    /// The target is a nonlinear spring property, whose name depends on the mapped unit.
    bool springTarget;
    CopyWhen copyWhen;
};

// Files before 4.1.0 keyed the constants where the nonlinear characteristics live now.
constexpr KeyTransfer kConstantKeyTransfers[] = {
    { "frontSpringConstant", "frontSpringNonlinear", true, CopyWhen::NonUniformNonlinearSprings },
    { "rearSpringConstant", "rearSpringNonlinear", true, CopyWhen::NonUniformNonlinearSprings },
    { "frontDamperConstant", "frontDamperNonlinear", false, CopyWhen::NonUniformNonlinearDampers },
    { "rearDamperConstant", "rearDamperNonlinear", false, CopyWhen::NonUniformNonlinearDampers },
};

// Files from 4.1.0 keyed coefficient characteristics on the force properties.
constexpr KeyTransfer kCoefficientKeyTransfers[] = {
    { "frontSpringNonlinear", "frontSpringNonlinearCoefficient", false, CopyWhen::Always },
    { "rearSpringNonlinear", "rearSpringNonlinearCoefficient", false, CopyWhen::Always },
};

/// Moves (or, without `copy`, drops) the keys of `oldName` to `newName`; the key objects are shared, not copied.
void transferKeys(Node* node, Keyframes& keyframes, const QString& oldName, const QString& newName, bool copy)
{
    Keyframes::SequenceMap& sequences = keyframes.sequences();
    const auto found = sequences.find(oldName.toStdString());
    if (found == sequences.end() || !found->second)
        return;
    const std::shared_ptr<KeySequence> old = found->second;
    if (copy) {
        const std::shared_ptr<KeySequence> target = keyframes.getOrCreateKeySequence(node, newName);
        for (const std::shared_ptr<Keyframe>& key : old->keys())
            target->addKeyframe(key);
    }
    sequences.erase(oldName.toStdString());
}

} // namespace

void LoadingPlugin::correctConnections(Node* from, Node* to, QString& fromSlot, QString& toSlot)
{
    for (const ConnectionRule& rule : kConnectionRules) {
        if (!rule.gate.holds(m_parsedVersion))
            continue;
        const bool matches = (rule.tested != SlotNames::To && names(rule.oldNames, fromSlot))
            || (rule.tested != SlotNames::From && names(rule.oldNames, toSlot));
        if (!matches || !passes(rule.fromClass, from) || !passes(rule.toClass, to))
            continue;
        if (!rule.newName) {
            // The sensor takes one solid: the first stays, each further one gets a copy of the sensor later.
            auto* sensor = static_cast<MeshSensor*>(to);
            if (sensor->rigidSlot().size() == 0)
                continue;
            m_legacyWettingSensorConnections.emplace_back(sensor, static_cast<SphRigid*>(from));
            return;
        }
        toSlot = QString::fromLatin1(rule.newName);
        fromSlot = toSlot;
    }
}

void LoadingPlugin::correctKeyframes(Node* node) const
{
    Keyframes* keyframes = KeyframeManager::keyframes(node);
    if (!keyframes || keyframes->sequences().empty())
        return;

    if (auto* model = dynamic_cast<CarSuspensionModel*>(node)) {
        const QString suffix
            = model->mappedUnit() == CarSuspensionModel::Coefficient ? QStringLiteral("Coefficient") : QString();
        // A model of which the file held no single values counts as uniform.
        const LegacyCarSuspensionModelSettings* record = legacyCarSuspensionSettings(model);
        const bool uniform = !record || record->uniformParameters;
        const bool beforeCoefficients = m_parsedVersion < Version(4, 1, 0);
        if (beforeCoefficients
            || (m_parsedVersion < Version(5, 0, 0, QStringLiteral("beta14")) && model->nonlinearSprings()
                && !suffix.isEmpty())) {
            for (const KeyTransfer& transfer : beforeCoefficients
                    ? std::span<const KeyTransfer>(kConstantKeyTransfers)
                    : std::span<const KeyTransfer>(kCoefficientKeyTransfers)) {
                bool copy = true;
                if (transfer.copyWhen == CopyWhen::NonUniformNonlinearSprings)
                    copy = !uniform && model->nonlinearSprings();
                else if (transfer.copyWhen == CopyWhen::NonUniformNonlinearDampers)
                    copy = !uniform && model->nonlinearDampers();
                const QString target
                    = QString::fromLatin1(transfer.newName) + (transfer.springTarget ? suffix : QString());
                transferKeys(node, *keyframes, QString::fromLatin1(transfer.oldName), target, copy);
            }
        }
    }

    if (!dynamic_cast<SphLiquidSolver*>(node) && !dynamic_cast<Air*>(node))
        return;
    if (node->metaObject()->indexOfProperty("thermodynamicSystemType") < 0)
        return;
    Keyframes::SequenceMap& sequences = keyframes->sequences();
    const auto found = sequences.find("thermodynamicSystemType");
    if (found == sequences.end() || !found->second)
        return;
    // The system type became an on/off switch: None is off, every other type on.
    const std::shared_ptr<KeySequence> old = found->second;
    const std::shared_ptr<KeySequence> enabled
        = keyframes->getOrCreateKeySequence(node, QStringLiteral("thermodynamicsEnabled"));
    for (const std::shared_ptr<Keyframe>& key : old->keys()) {
        if (key->isLoop())
            enabled->createLoopKeyframe(key->time(), key->value());
        else
            enabled->createKeyframe(
                key->time(), QVariant(key->value().toInt() != 0), CurveCreator::createCurve(Constants::Step));
    }
    sequences.erase("thermodynamicSystemType");
}

} // namespace Merix::Core
