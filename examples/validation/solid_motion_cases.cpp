// Solids in motion held against physics: a vortex turning and pushing a solid, a block on a slope under Coulomb
// friction, a floating cube's heave and a sinking sphere's speed. The scene's up axis is y.
#include "validation.h"

#include "core/fields/rotational_force.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"

namespace Validation {

namespace {

using Core::SphRigid;

/// A solid of `type` ("Cuboid", "Sphere") made in the scene, `scale` its edges (a sphere's diameter).
SphRigid& makeSolid(Core::Scene& scene, const QString& type, const QString& name, const vec3d& scale,
    const vec3d& position, Core::Rigid::RigidType rigidType)
{
    auto* solid = dynamic_cast<SphRigid*>(scene.createObject(type, name, Core::Constants::InitMode::New, 0));
    if (!solid)
        throw std::runtime_error("The solid " + name.toStdString() + " could not be made.");
    solid->setScale(scale);
    solid->setPosition(position);
    solid->setRigidType(rigidType);
    solid->updateWorldTransform();
    return *solid;
}

/// Lets go of every field the solid is connected to (the scene's gravity among them).
void detachFields(SphRigid& solid)
{
    std::vector<Core::ForceField*> fields;
    solid.forceFieldInputSlot().forEachConnectedObject([&fields](Core::ForceField* f) { fields.push_back(f); });
    for (Core::ForceField* field : fields)
        Core::ConnectionSlotInterface::disconnect(&field->forceFieldOutputSlot(), &solid.forceFieldInputSlot());
}

/// A case whose liquid holds no particle: the solids move alone, in a scene with a liquid as the rigid-body world
/// requires.
CaseSetup dryCase(const std::string& name, double seconds)
{
    CaseSetup setup;
    setup.name = name;
    setup.spacing = 0.02;
    setup.tank = vec3d(0.2, 0.2, 0.2);
    setup.seconds = seconds;
    setup.fillBlock = false;
    return setup;
}

// A vortex about y through (or beside) a 0.1 m cube of 1 kg in zero gravity, 0.2 s: the defaults radius 2 m and
// strength 5 m/s².
constexpr double kVortexEdge = 0.1;
constexpr double kVortexStrength = 5.0;
constexpr double kVortexRadius = 2.0;
constexpr double kVortexSeconds = 0.2;

/// The vortex's torque about y on the homogeneous cube centred on its axis, per unit of mass: the midpoint rule
/// over 100³ cells of ∫ s (1 − |d|/R) r⊥ dV / V.
double centredVortexTorquePerMass()
{
    const int n = 100;
    const double h = kVortexEdge / n;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                const double x = -0.5 * kVortexEdge + (i + 0.5) * h;
                const double y = -0.5 * kVortexEdge + (j + 0.5) * h;
                const double z = -0.5 * kVortexEdge + (k + 0.5) * h;
                const double d = std::sqrt(x * x + y * y + z * z);
                sum += kVortexStrength * (1.0 - d / kVortexRadius) * std::sqrt(x * x + z * z);
            }
    return sum / (static_cast<double>(n) * n * n);
}

/// How far a point mass starting at rest `offset` from the vortex's axis moves in the vortex's time: the vortex's
/// law integrated by fourth-order Runge-Kutta in 10⁴ steps.
double pointMassDisplacement(double offset)
{
    const auto accelerate = [](const vec3d& x) {
        const double d = x.length();
        const double f = (kVortexRadius - d) / kVortexRadius;
        const vec3d t(x[2], 0.0, -x[0]);
        return f > 0.0 ? t * (kVortexStrength * f / t.length()) : vec3d(0.0, 0.0, 0.0);
    };
    vec3d x(offset, 0.0, 0.0);
    vec3d v(0.0, 0.0, 0.0);
    const int steps = 10000;
    const double dt = kVortexSeconds / steps;
    for (int k = 0; k < steps; ++k) {
        const vec3d a1 = accelerate(x);
        const vec3d a2 = accelerate(x + 0.5 * dt * v);
        const vec3d a3 = accelerate(x + 0.5 * dt * v + 0.25 * dt * dt * a1);
        const vec3d a4 = accelerate(x + dt * v + 0.5 * dt * dt * a2);
        x = x + dt * v + (dt * dt / 6.0) * (a1 + a2 + a3);
        v = v + (dt / 6.0) * (a1 + 2.0 * a2 + 2.0 * a3 + a4);
    }
    return (x - vec3d(offset, 0.0, 0.0)).length();
}

void vortexOnSolid(const QString& folder, double offset, double mass = 1.0)
{
    const bool centred = offset == 0.0;
    char name[96];
    std::snprintf(name, sizeof name, "vortex %s a solid of %.0f kg", centred ? "centred on" : "beside", mass);
    CaseSetup setup = dryCase(name, kVortexSeconds);
    const vec3d start(0.0, 1.0, 0.0);
    SphRigid* crate = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        crate = &makeSolid(scene, QStringLiteral("Cuboid"), QStringLiteral("Crate"), vec3d::filled(kVortexEdge), start,
            Core::Rigid::dynamic);
        crate->setDensity(mass / (kVortexEdge * kVortexEdge * kVortexEdge));
        detachFields(*crate);
        auto* vortex = dynamic_cast<Core::RotationalForce*>(scene.createObject(
            QStringLiteral("Rotational Force"), QStringLiteral("Vortex"), Core::Constants::InitMode::New, 0));
        if (!vortex)
            throw std::runtime_error("The vortex could not be made.");
        vortex->setAxis(vec3d(0.0, 1.0, 0.0));
        vortex->setStrength(kVortexStrength);
        vortex->setRadius(kVortexRadius);
        vortex->setPosition(start - vec3d(offset, 0.0, 0.0));
        vortex->updateWorldTransform();
        Core::ConnectionSlotInterface::connect_throw(&vortex->forceFieldOutputSlot(), &crate->forceFieldInputSlot());
    };
    std::printf("%s: a %.2f m cube without gravity, a vortex of %.0f m/s^2 about y %.2f m from its centre, %.1f s\n",
        setup.name.c_str(), kVortexEdge, kVortexStrength, offset, setup.seconds);
    CaseRun run(setup,
        folder + (centred ? QStringLiteral("/vortex_centred_%1") : QStringLiteral("/vortex_beside_%1")).arg(mass));
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    const double t = run.time();
    const double moved = (crate->storedGlobalPosition() - start).length();
    const double bound = 0.5 * kVortexStrength * t * t;
    report(setup.name + ": share of the planned run simulated", t / setup.seconds, false, 1.0 - 1e-6,
        "the whole run, within the time budget");
    if (centred) {
        // The cube spins about the axis through its centre: the torque of the law over its volume over its moment
        // of inertia m L²/6, constant while it turns (the law is symmetric about the axis).
        const double alpha = centredVortexTorquePerMass() / (kVortexEdge * kVortexEdge / 6.0);
        const double spin = crate->angularVelocity()[1];
        std::printf("  spin %.3f rad/s after %.3f s (%.0f deg turned), moved %.2e m\n", spin, t,
            0.5 * spin * t * 180.0 / std::numbers::pi, moved);
        report(setup.name + ": spin / (torque / inertia) t", spin / (alpha * t), false, 0.97,
            "rigid rotation under int rho a dV: 1");
        report(setup.name + ": spin / (torque / inertia) t (at most)", spin / (alpha * t), true, 1.03,
            "rigid rotation under int rho a dV: 1");
        // The law's force over a centred cube is zero; what is left is the boundary particles' sampling, whose
        // mean lies off the centre by a hundredth of the edge.
        report(setup.name + ": displacement / (a t^2 / 2)", moved / bound, true, 0.05,
            "no net force on a centred body: 0");
    } else {
        const double expected = pointMassDisplacement(offset);
        std::printf(
            "  moved %.4f m in %.3f s, a point mass %.4f m, bound a t^2/2 = %.4f m\n", moved, t, expected, bound);
        report(setup.name + ": displacement / (a t^2 / 2)", moved / bound, true, 1.0,
            "the vortex's largest acceleration: <= 1");
        report(setup.name + ": displacement / point mass in the law", moved / expected, false, 0.97,
            "a small body moves with its centre of mass: 1");
        report(setup.name + ": displacement / point mass in the law (at most)", moved / expected, true, 1.03,
            "a small body moves with its centre of mass: 1");
    }
}

/// A field acting on a free 0.1 m cube of `mass` kg without the scene's gravity, 0.2 s from rest: a body force
/// moves it as x = a t^2 / 2 whatever its mass. `addField` makes the field and returns its acceleration.
void fieldOnFreeSolid(const QString& folder, const std::string& label, double mass,
    const std::function<std::pair<Core::ForceField*, vec3d>(Core::Scene&)>& addField)
{
    char name[128];
    std::snprintf(name, sizeof name, "%s on a free solid of %.0f kg", label.c_str(), mass);
    CaseSetup setup = dryCase(name, 0.2);
    const double edge = 0.1;
    const vec3d start(0.0, 1.0, 0.0);
    SphRigid* crate = nullptr;
    vec3d acceleration(0.0, 0.0, 0.0);
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        crate = &makeSolid(scene, QStringLiteral("Cuboid"), QStringLiteral("Crate"), vec3d::filled(edge), start,
            Core::Rigid::dynamic);
        crate->setDensity(mass / (edge * edge * edge));
        const auto [field, a] = addField(scene);
        acceleration = a;
        detachFields(*crate);
        Core::ConnectionSlotInterface::connect_throw(&field->forceFieldOutputSlot(), &crate->forceFieldInputSlot());
    };
    std::printf("%s: a %.2f m cube, %.1f s\n", setup.name.c_str(), edge, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/free_solid_%1_%2").arg(QString::fromStdString(label).replace(' ', '_')).arg(mass));
    const double t0 = run.time();
    const vec3d x0 = crate->storedGlobalPosition();
    const vec3d v0 = crate->linearVelocity();
    while (run.time() - t0 < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    const double t = run.time() - t0;
    const vec3d moved = crate->storedGlobalPosition() - x0 - t * v0;
    const vec3d expected = (0.5 * t * t) * acceleration;
    const vec3d gained = crate->linearVelocity() - v0;
    std::printf("  moved (%.5f, %.5f, %.5f) m in %.3f s, a t^2 / 2 = (%.5f, %.5f, %.5f) m; %d steps\n", moved[0],
        moved[1], moved[2], t, expected[0], expected[1], expected[2], run.steps());
    report(setup.name + ": |velocity gained - a t| / |a t|", (gained - t * acceleration).length() / (t * acceleration).length(),
        true, 1e-3, "a body force: v = a t, whatever the mass");
    // The integration's position runs ahead of a t^2 / 2 by one step's share of the time (dt / t, 1 % here).
    report(setup.name + ": |displacement - a t^2 / 2| / |a t^2 / 2|", (moved - expected).length() / expected.length(),
        true, 0.02, "a body force: x = a t^2 / 2, whatever the mass");
}

void fieldsOnFreeSolids(const QString& folder)
{
    for (const double mass : { 1.0, 8.0 }) {
        fieldOnFreeSolid(folder, "an Acceleration Field (1, 3, 0) m/s^2", mass, [](Core::Scene& scene) {
            auto* field = dynamic_cast<Core::AccelerationField*>(scene.createObject(
                QStringLiteral("Acceleration Field"), QStringLiteral("Push"), Core::Constants::InitMode::New, 0));
            if (!field)
                throw std::runtime_error("The acceleration field could not be made.");
            field->setDefaultAcceleration(vec3d(1.0, 3.0, 0.0));
            return std::pair<Core::ForceField*, vec3d> { field, vec3d(1.0, 3.0, 0.0) };
        });
        fieldOnFreeSolid(folder, "a Gravity object (0, -4, 2) m/s^2", mass, [](Core::Scene& scene) {
            auto* field = dynamic_cast<Core::Gravity*>(scene.createObject(
                QStringLiteral("Gravity"), QStringLiteral("Pull"), Core::Constants::InitMode::New, 0));
            if (!field)
                throw std::runtime_error("The gravity object could not be made.");
            field->setGravity(vec3d(0.0, -4.0, 2.0));
            return std::pair<Core::ForceField*, vec3d> { field, vec3d(0.0, -4.0, 2.0) };
        });
    }
}

// A 0.1 m block on a 30 degree ramp tilted about z, both of the same friction coefficient, released at rest.
constexpr double kSlopeSeconds = 0.6;
constexpr double kSlopeSettled = 0.2;
constexpr double kSlopeDegrees = 30.0;

/// The laminar friction model's law at the block's contact with the ramp, summed here pair by pair in double
/// precision over their boundary particles: F = sum_i m_i sum_j V_j (1 - |x^ . v^|) c mu_a mu_b g_ij v_ij, with
/// c = (20 s)^0.85 0.18 (s the rigid spacing), g_ij = k_G w'(q) / r the cubic spline's gradient factor and v_ij the
/// block's velocity at its particle (the ramp stands). Returns the force.
vec3d laminarFrictionByTheLaw(const SphRigid& block, const SphRigid& ramp, double rigidSpacing)
{
    const double c = std::pow(20.0 * rigidSpacing, 0.85) * 0.18 * block.rigidFriction() * ramp.rigidFriction();
    const Core::ParticleRigidBodyObject& body = *block.particleRigidBodyObject();
    vec3d force(0.0, 0.0, 0.0);
    for (Core::RigidParticleSubsampling* mine : block.getUniformSamplingForLevel(0)->activeSubsamplings()) {
        const Core::UniformRigidSampling& level = *mine->sampling();
        const double eta = level.kernelRadiusFactor();
        const double h = eta * level.getSpacing();
        const double kG = 8.0 / (std::numbers::pi * eta * eta * eta * h);
        const vec3f* xi = mine->positionRef().data();
        for (std::size_t i = 0; i < mine->particleSet().numItems(); ++i) {
            const vec3d x(xi[i][0], xi[i][1], xi[i][2]);
            const vec3d v = block.linearVelocity() + vec3d::crossProduct(block.angularVelocity(), body.relativePosition(x));
            vec3d a(0.0, 0.0, 0.0);
            for (Core::RigidParticleSubsampling* other : ramp.getUniformSamplingForLevel(0)->activeSubsamplings()) {
                const vec3f* xj = other->positionRef().data();
                for (std::size_t j = 0; j < other->particleSet().numItems(); ++j) {
                    const vec3d d = x - vec3d(xj[j][0], xj[j][1], xj[j][2]);
                    const double r = d.length();
                    const double q = r / h;
                    if (q >= 1.0 || r <= 1e-6 || v.length() == 0.0)
                        continue;
                    const double dw = q < 0.5 ? (18.0 * q - 12.0) * q : -6.0 * (1.0 - q) * (1.0 - q);
                    const double alignment = std::abs(d.dot(v)) / (r * v.length());
                    a += (other->volumeScales()[j] * (1.0 - alignment) * c * kG * dw / r) * v;
                }
            }
            force += body.particleMass(1.0 / mine->kernelSums()[i]) * a;
        }
    }
    return force;
}

struct SlopeRun
{
    /// The block's speed down the slope at the end, its mean acceleration after it landed, and its mean friction
    /// deceleration along the slope after it landed beside the laminar law's at each step's contact.
    double speed = 0.0;
    double acceleration = 0.0;
    double frictionDeceleration = std::numeric_limits<double>::quiet_NaN();
    double lawDeceleration = std::numeric_limits<double>::quiet_NaN();
};

SlopeRun blockOnSlope(const QString& folder, double mu, bool coulomb)
{
    const double theta = kSlopeDegrees * std::numbers::pi / 180.0;
    char name[128];
    std::snprintf(name, sizeof name, "block on a %.0f deg slope, mu %.1f%s", kSlopeDegrees, mu,
        coulomb ? ", Coulomb friction" : "");
    CaseSetup setup = dryCase(name, kSlopeSeconds);
    const double edge = 0.1;
    const double thickness = 0.1;
    const vec3d rampCentre(0.0, 1.0, 0.0);
    // Down the slope and out of it, for a ramp whose x axis is turned up by theta about z.
    const vec3d down(-std::cos(theta), -std::sin(theta), 0.0);
    const vec3d normal(-std::sin(theta), std::cos(theta), 0.0);
    // The block rests on the ramp's upper face, a third of a spacing above it, in the upper half of the ramp.
    const vec3d start = rampCentre + (0.5 * thickness + 0.5 * edge + setup.spacing / 3.0) * normal - 0.3 * down;
    SphRigid* block = nullptr;
    SphRigid* ramp = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        ramp = &makeSolid(scene, QStringLiteral("Cuboid"), QStringLiteral("Ramp"), vec3d(1.2, thickness, 0.4),
            rampCentre, Core::Rigid::stationary);
        block = &makeSolid(
            scene, QStringLiteral("Cuboid"), QStringLiteral("Block"), vec3d::filled(edge), start, Core::Rigid::dynamic);
        for (SphRigid* solid : { ramp, block }) {
            solid->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, kSlopeDegrees));
            solid->setRigidFriction(mu);
            solid->updateWorldTransform();
        }
    };
    std::printf("%s: a %.2f m block on a ramp, %.1f s\n", setup.name.c_str(), edge, setup.seconds);
    CaseRun run(setup,
        folder + QStringLiteral("/slope_mu_%1%2").arg(mu).arg(coulomb ? QStringLiteral("_coulomb") : QString()));
    auto* world = dynamic_cast<Core::ParticleRigidBodyWorld*>(run.scene().rigidManager()->rigidBodyWorld());
    if (!world)
        throw std::runtime_error("The slope case has no particle rigid-body world.");
    if (coulomb)
        world->setProperty("frictionType", QVariant::fromValue(Core::ParticleRigidBodyWorld::FrictionType::CouloumbFriction));
    SlopeRun result;
    double frictionSum = 0.0;
    double lawSum = 0.0;
    double duration = 0.0;
    double settledTime = -1.0;
    double settledSpeed = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        const double before = Math::dot(block->linearVelocity(), down);
        // The law at the contact the step starts from, which is the one its friction is computed at.
        const vec3d law = coulomb ? vec3d(0.0, 0.0, 0.0) : laminarFrictionByTheLaw(*block, *ramp, world->rigidSpacing());
        run.step();
        const double dt = run.scene().sceneState().m_timeStep;
        // Both over the steps after landing, weighted by their lengths: one step's change of speed also holds the
        // contact pressure's push at the block's edges, which averages out.
        if (run.time() > kSlopeSettled) {
            frictionSum += run.gravity() * std::sin(theta) * dt - (Math::dot(block->linearVelocity(), down) - before);
            lawSum += -Math::dot(law, down) / block->mass() * dt;
            duration += dt;
        }
        if (settledTime < 0.0 && run.time() >= kSlopeSettled - 1e-9) {
            settledTime = run.time();
            settledSpeed = Math::dot(block->linearVelocity(), down);
        }
    }
    const double t = run.time();
    result.speed = Math::dot(block->linearVelocity(), down);
    if (duration > 0.0) {
        result.frictionDeceleration = frictionSum / duration;
        result.lawDeceleration = lawSum / duration;
    }
    report(setup.name + ": share of the planned run simulated", t / setup.seconds, false, 1.0 - 1e-6,
        "the whole run, within the time budget");
    result.acceleration = (result.speed - settledSpeed) / (t - settledTime);
    const double law = std::max(0.0, run.gravity() * (std::sin(theta) - mu * std::cos(theta)));
    std::printf("  %.3f m/s down the slope after %.2f s, %.3f m/s^2 from %.2f s on; Coulomb's law %.3f m/s^2; the mean "
                "friction deceleration %.4f m/s^2, the laminar law's %.4f m/s^2\n",
        result.speed, t, result.acceleration, settledTime, law, result.frictionDeceleration, result.lawDeceleration);
    if (coulomb) {
        // The model's Coulomb term scales with the normal relative speed, which a resting contact has not: printed
        // beside Coulomb's law, whose sliding it reaches only where the block bounces.
        inform(setup.name + ": acceleration after landing (m/s^2)", result.acceleration,
            "Coulomb: g (sin theta - mu cos theta), 0 when tan theta < mu");
    }
    return result;
}

void frictionOnSlope(const QString& folder)
{
    const SlopeRun rough = blockOnSlope(folder, 0.8, false);
    const SlopeRun smooth = blockOnSlope(folder, 0.2, false);
    report("block on a 30 deg slope: speed at mu 0.8 / at mu 0.2", rough.speed / smooth.speed, true, 0.5,
        "more friction, slower: < 1");
    // The default model is a viscous one: its force is its law's at the contact, F = sum m_i V_j (1 - |x^.v^|) c
    // mu^2 g_ij v_ij, which sets the block's deceleration along the slope step by step.
    for (const auto& [mu, run] : { std::pair { 0.8, rough }, std::pair { 0.2, smooth } }) {
        char label[96];
        std::snprintf(label, sizeof label, "block on a 30 deg slope, mu %.1f: |friction deceleration / the laminar law's - 1|", mu);
        // Measured 0.0013 (mu 0.8) and 0.011 (mu 0.2) over the law at 1, 2, 3, 4, 6, 8 and 15 threads alike: the
        // change of speed along the slope also holds the contact pressure's push at the block's edges. Friction at
        // 0.9 of its amount lands 9-10 % off, at half or twice its amount 50-100 %.
        report(label, std::abs(run.frictionDeceleration / run.lawDeceleration - 1.0), true, 0.03,
            "the default friction model's law at the contact (the edges' contact pressure: 0.011)");
    }
    // The Coulomb model (frictionType "CouloumbFriction", which a user selects on the particle rigid-body world)
    // bounds its force by mu times the normal approach speed, which a block resting on a ramp has not: it slows a
    // sliding block, more at the larger mu, but holds none at rest where Coulomb's law would.
    const SlopeRun coulombRough = blockOnSlope(folder, 0.8, true);
    const SlopeRun coulombSmooth = blockOnSlope(folder, 0.2, true);
    // Its force comes with the block's small bounces on the ramp, so its amount moves with the thread count (0.41 and
    // 0.76 of the smoother block's acceleration measured): judged by its direction.
    report("block on a 30 deg slope, Coulomb friction: acceleration at mu 0.8 / at mu 0.2",
        coulombRough.acceleration / coulombSmooth.acceleration, true, 0.9,
        "more friction, slower: < 1 (Coulomb's law: 0, it stays)");
}

/// A solid's height over a case's run, from its start, with the case's integrity figures; `solid` is the one the
/// case's objects make.
struct HeightTrace
{
    std::vector<double> times;
    std::vector<double> heights;
    double gravity = 0.0;
};

HeightTrace traceHeight(const CaseSetup& setup, const QString& folder, SphRigid* const& solid)
{
    CaseRun run(setup, folder);
    HeightTrace trace;
    trace.gravity = run.gravity();
    trace.times.push_back(run.time());
    trace.heights.push_back(solid->storedGlobalPosition()[1]);
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        trace.times.push_back(run.time());
        trace.heights.push_back(solid->storedGlobalPosition()[1]);
    }
    reportIntegrity(run, setup.name);
    return trace;
}

// A 0.2 m cube of 250 kg/m³ released at rest with its bottom half a spacing over the surface of 0.25 m of water in
// a 0.6 m square tank, 8 spacings across.
constexpr double kHeaveSpacing = 0.025;
constexpr double kHeaveEdge = 0.2;
constexpr double kHeaveDensity = 250.0;
constexpr double kHeaveDepth = 0.25;
constexpr double kHeaveSeconds = 1.2;

void floatingHeave(const QString& folder)
{
    CaseSetup setup;
    setup.name = "floating cube";
    setup.spacing = kHeaveSpacing;
    setup.tank = vec3d(0.6, kHeaveDepth + 0.2, 0.6);
    setup.block = vec3d(0.6, kHeaveDepth, 0.6);
    setup.blockCentre = vec3d(0.0, 0.5 * kHeaveDepth, 0.0);
    setup.seconds = kHeaveSeconds;
    SphRigid* cube = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        cube = &makeSolid(scene, QStringLiteral("Cuboid"), QStringLiteral("Cube"), vec3d::filled(kHeaveEdge),
            vec3d(0.0, kHeaveDepth + 0.5 * kHeaveEdge + 0.5 * kHeaveSpacing, 0.0), Core::Rigid::dynamic);
        cube->setDensity(kHeaveDensity);
    };
    std::printf("%s: a %.2f m cube of %.0f kg/m^3 released on %.2f m of water, spacing %.3f m, %.1f s\n",
        setup.name.c_str(), kHeaveEdge, kHeaveDensity, kHeaveDepth, kHeaveSpacing, setup.seconds);
    const HeightTrace trace = traceHeight(setup, folder + QStringLiteral("/heave"), cube);
    const std::vector<double>& times = trace.times;
    const std::vector<double>& heights = trace.heights;
    // Low, high and low again, each the extreme within 0.6 s (about a period) after the one before.
    const auto extreme = [&](double from, bool lowest) {
        std::size_t best = times.size();
        for (std::size_t k = 0; k < times.size(); ++k)
            if (times[k] > from && times[k] <= from + 0.6
                && (best == times.size() || (lowest ? heights[k] < heights[best] : heights[k] > heights[best])))
                best = k;
        return best == times.size() ? std::numeric_limits<double>::quiet_NaN() : times[best];
    };
    const double low = extreme(0.0, true);
    const double high = extreme(low, false);
    const double lowAgain = extreme(high, true);
    const double period = lowAgain - low;
    // Archimedes' draft and the added mass of a square plate at the free surface: half of the plate's in open
    // water, rho C_A pi a^3 / 4 with C_A = 0.579 (DNV-RP-C205, Table A-2), as a length of water over the face. That
    // is the limit of high frequencies, where the free surface is a node of the potential; at low ones it is a rigid
    // lid and the plate a piston in it, whose added mass is twice as large for a disc (8 rho R^3 / 3 as a piston in a
    // wall, Rayleigh, against half of a disc's 8 rho R^3 / 3 in open water, Lamb). The heave at omega^2 a / g = 2
    // lies between the two; the lower bound leaves 5 % for an added mass below both near k a = 1.
    const double draft = kHeaveDensity / kRestDensity * kHeaveEdge;
    const double added = 0.5 * 0.579 * std::numbers::pi / 4.0 * kHeaveEdge;
    const double theory = 2.0 * std::numbers::pi * std::sqrt((draft + added) / trace.gravity);
    const double lowFrequency = std::sqrt((draft + 2.0 * added) / (draft + added));
    std::printf("  lowest at %.3f s, highest at %.3f s, lowest again at %.3f s: period %.3f s, theory %.3f s (draft "
                "%.3f m, added %.3f m)\n",
        low, high, lowAgain, period, theory, draft, added);
    // Between the two limits, 1 and 1.215 (lowFrequency); measured 1.081-1.105 on 1 to 15 threads, held near that:
    // the cube at 1.2 times its mass reads 1.133.
    const std::string source = "heave with a plate's added mass: high frequency 1, low frequency (2 l_a) 1.215; "
                               "measured 1.081-1.105";
    report(setup.name + ": heave period / 2 pi sqrt((d + l_a) / g)", period / theory, false, 1.06, source);
    report(setup.name + ": heave period / 2 pi sqrt((d + l_a) / g) (at most)", period / theory, true,
        std::min(lowFrequency, 1.125), source);
}

// A sphere of 2000 kg/m³ and 0.15 m released at rest just under the surface of 0.8 m of water in a 0.5 m square
// tank, at six and at nine spacings across.
constexpr double kSphereDiameter = 0.15;
constexpr double kSphereDensity = 2000.0;
constexpr double kSphereWater = 0.8;
constexpr double kSphereTank = 0.5;
constexpr double kSphereEarly = 0.15;
constexpr double kSphereSeconds = 0.6;
/// Newton's drag coefficient of a sphere at Re ~1e5.
constexpr double kSphereDrag = 0.47;

/// The speed a sphere (density ratio `ratio`, added mass half its displaced water's) reaches from rest after
/// falling `distance` under Newton's drag, by the midpoint rule in steps of 1e-5 s.
double newtonSpeedAfter(double distance, double ratio, double gravity)
{
    // dv/dt = g (ratio - 1) / (ratio + 1/2) - (3 C_D / (4 D)) v^2 / (ratio + 1/2).
    const double a = gravity * (ratio - 1.0) / (ratio + 0.5);
    const double k = 3.0 * kSphereDrag / (4.0 * kSphereDiameter) / (ratio + 0.5);
    const double dt = 1e-5;
    double v = 0.0;
    double x = 0.0;
    while (x < distance && v >= 0.0) {
        const double half = v + 0.5 * dt * (a - k * v * v);
        x += dt * half;
        v += dt * (a - k * half * half);
    }
    return v;
}

/// `expected` bounds the largest speed over Newton's drag's after the same fall: near what the sphere's coarse flow
/// reads at this spacing, so that the liquid's force on it 5 % off misses.
void sinkingSphere(const QString& folder, double spacing, std::pair<double, double> expected)
{
    CaseSetup setup;
    char name[64];
    std::snprintf(name, sizeof name, "sinking sphere, %.1f spacings across", kSphereDiameter / spacing);
    setup.name = name;
    setup.spacing = spacing;
    setup.tank = vec3d(kSphereTank, kSphereWater + 0.1, kSphereTank);
    setup.block = vec3d(kSphereTank, kSphereWater, kSphereTank);
    setup.blockCentre = vec3d(0.0, 0.5 * kSphereWater, 0.0);
    setup.seconds = kSphereSeconds;
    const double startHeight = kSphereWater - 0.5 * kSphereDiameter - 0.05;
    SphRigid* sphere = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        sphere = &makeSolid(scene, QStringLiteral("Sphere"), QStringLiteral("Sphere"), vec3d::filled(kSphereDiameter),
            vec3d(0.0, startHeight, 0.0), Core::Rigid::dynamic);
        sphere->setDensity(kSphereDensity);
        leaveOutOfBlock(scene, *sphere);
    };
    std::printf("%s: a %.2f m sphere of %.0f kg/m^3 released under the surface of %.2f m of water, spacing %.4f m, "
                "%.1f s\n",
        setup.name.c_str(), kSphereDiameter, kSphereDensity, kSphereWater, spacing, setup.seconds);
    const HeightTrace trace
        = traceHeight(setup, folder + QStringLiteral("/sphere_%1").arg(qRound(kSphereDiameter / spacing)), sphere);
    const std::vector<double>& times = trace.times;
    const std::vector<double>& heights = trace.heights;
    // The sinking speed over the 0.02 s before each moment.
    const auto speedAt = [&](double t) {
        std::size_t end = 0;
        while (end + 1 < times.size() && times[end + 1] <= t + 1e-12)
            ++end;
        std::size_t begin = end;
        while (begin > 0 && times[end] - times[begin] < 0.02)
            --begin;
        return times[end] > times[begin] ? (heights[begin] - heights[end]) / (times[end] - times[begin])
                                         : std::numeric_limits<double>::quiet_NaN();
    };
    // At the start the drag is small beside the weight: the sphere accelerates as its buoyant weight over its mass
    // and half the mass of the water it displaces (the potential-flow added mass of a sphere).
    const double ratio = kSphereDensity / kRestDensity;
    const double startAcceleration = trace.gravity * (ratio - 1.0) / (ratio + 0.5);
    const double early = speedAt(kSphereEarly + 0.01) / (startAcceleration * kSphereEarly);
    const double terminal = std::sqrt(4.0 * trace.gravity * kSphereDiameter * (ratio - 1.0) / (3.0 * kSphereDrag));
    // The sphere keeps gathering speed until a diameter above the floor; the speed Newton's drag leaves it after
    // the same fall is what a resistance of the coupling would hold it under.
    double fastest = 0.0;
    double fastestDrop = 0.0;
    double last = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t k = 1; k < times.size(); ++k) {
        if (heights[k] < 1.5 * kSphereDiameter)
            break;
        last = speedAt(times[k]);
        if (last > fastest) {
            fastest = last;
            fastestDrop = heights.front() - heights[k];
        }
    }
    const double newton = newtonSpeedAfter(fastestDrop, ratio, trace.gravity);
    std::printf("  sinking speed at %.2f s %.3f m/s (a t %.3f m/s), largest above the floor %.3f m/s after %.3f m "
                "(Newton's drag %.3f m/s there), last %.3f m/s, Newton's terminal speed %.3f m/s\n",
        kSphereEarly + 0.01, speedAt(kSphereEarly + 0.01), startAcceleration * kSphereEarly, fastest, fastestDrop,
        newton, last, terminal);
    inform(setup.name + ": speed at 0.16 s / g t (rho_s - rho) / (rho_s + rho / 2)", early,
        "a sphere's start with its added mass: 1, drag lowers it a little");
    report(setup.name + ": last speed a diameter above the floor / the largest", last / fastest, false, 0.9,
        "below its terminal speed a sinking sphere does not slow: 1");
    // A plateau at a third of the terminal speed reads about 0.4 here.
    const std::string source = "Newton's drag, C_D 0.47, with its added mass: 1; a coarse sphere's flow a little below";
    report(setup.name + ": largest speed / Newton's drag's after the same fall", fastest / newton, false,
        expected.first, source);
    report(setup.name + ": largest speed / Newton's drag's after the same fall (at most)", fastest / newton, true,
        expected.second, source);
    inform(setup.name + ": largest speed / Newton's terminal speed (C_D 0.47)", fastest / terminal,
        "the fall to the floor is too short to reach it: about 0.75");
}

} // namespace

void solidMotionCases(const QString& folder)
{
    vortexOnSolid(folder, 0.0);
    vortexOnSolid(folder, 0.3);
    // A field's force on a solid is its acceleration times the solid's mass.
    vortexOnSolid(folder, 0.3, 8.0);
    fieldsOnFreeSolids(folder);
    frictionOnSlope(folder);
    floatingHeave(folder);
    // Measured 0.783-0.803 and 0.937-0.945 on 1 to 15 threads.
    sinkingSphere(folder, 0.025, { 0.76, 0.83 });
    sinkingSphere(folder, 1.0 / 60.0, { 0.91, 0.97 });
}

} // namespace Validation
