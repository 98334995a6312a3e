#pragma once

#include "core/buffers/buffer_set.h"
#include "core/field_interfaces/external_forces.h"
#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/math/vec.h"

#include <memory>
#include <span>

namespace Merix::Core {

class Rigid;
class SphLiquidSolver;

/// Base of the force fields. A field acts on the physical objects connected to its "ForceField" output: it
/// gives liquid particles an acceleration through a per-solver cache prepared once per step, solids a wrench,
/// and every particle solver its position-independent acceleration.
///
/// Threads: particleAcceleration, particleAccelerations and acceleration(position, velocity) run concurrently in
/// the liquids' particle loops and only read the field and the prepared data; everything else runs on the thread
/// that drives the step.
class ForceField : public Spatial
{
    Q_OBJECT

public:
    /// What a field prepares once per liquid and step. The base records the liquid and its "Position" and
    /// "Velocity" columns, so the particle loop reads them without a look-up by name.
    class AbstractCachedFluidData
    {
    public:
        explicit AbstractCachedFluidData(SphLiquidSolver* solver);
        virtual ~AbstractCachedFluidData();
        AbstractCachedFluidData(const AbstractCachedFluidData&) = delete;
        AbstractCachedFluidData& operator=(const AbstractCachedFluidData&) = delete;

        SphLiquidSolver* solver() const { return m_solver; }
        const Math::vec3f& position(unsigned particleIndex) const { return m_positions->typedData()[particleIndex]; }
        const Math::vec3f& velocity(unsigned particleIndex) const { return m_velocities->typedData()[particleIndex]; }
        /// The "Position" items as they are now; for loops that read many particles (neighbour sums).
        const Math::vec3f* positions() const { return m_positions->typedData(); }
        /// The "Velocity" items as they are now.
        const Math::vec3f* velocities() const { return m_velocities->typedData(); }

    private:
        SphLiquidSolver* m_solver;
        // The columns, not their arrays: a column keeps its identity when it grows.
        const BufferSet::TypedBuffer<Math::vec3f>* m_positions = nullptr;
        const BufferSet::TypedBuffer<Math::vec3f>* m_velocities = nullptr;
    };

    explicit ForceField(PluginFactory* factory = nullptr);
    /// The output empties itself (peers drop their links) before the placed-object part goes.
    ~ForceField() override;

    /// Whether the field is connected to new physical objects by default; true here.
    virtual bool makeForceFieldDefaultConnection() const;
    /// The wrench on `rigid`; zero here, so fields that act on fluid only (point gravity among them) need not
    /// answer.
    virtual ExternalForces computeRigidForce(const Rigid* rigid) const;
    /// A new cache for `solver`, called once per step before its particle loop. The base brings the field's
    /// world pose up to date first, so the loop reads a current stored pose.
    virtual std::shared_ptr<AbstractCachedFluidData> prepareParticleAccelerationAccess(SphLiquidSolver* solver);
    /// The acceleration of particle `particleIndex` of the solver `data` was prepared for: here
    /// acceleration(position, velocity) at the particle, narrowed to single precision. Neither the index nor
    /// the data is checked.
    virtual Math::vec3f particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* data) const;
    /// How a range entry writes its items: Assign sets out[k] = 0 + a, the first term of a sum from zero (a zero
    /// component becomes +0), so that the sum needs no zeroing pass; Add sets out[k] += a.
    enum class RangeWrite { Assign, Add };
    /// The accelerations of particles first, first + 1, ... written into `out` (a = particleAcceleration(first + k,
    /// data)), bit for bit as a sum of particleAcceleration: the liquids call this once per chunk of their particle
    /// loop, so the interface costs one virtual call per chunk, not per particle. Here a loop over
    /// particleAcceleration; fields with a cheap per-particle law override it with an inlined loop. Neither the
    /// range nor the data is checked.
    virtual void particleAccelerations(
        unsigned first, std::span<Math::vec3f> out, AbstractCachedFluidData* data, RangeWrite mode) const;
    struct AssignItem
    {
        void operator()(Math::vec3f& item, const Math::vec3f& a) const { item = Math::vec3f(0.0f, 0.0f, 0.0f) + a; }
    };
    struct AddItem
    {
        void operator()(Math::vec3f& item, const Math::vec3f& a) const { item += a; }
    };
    /// body(AssignItem {}) or body(AddItem {}) by the mode: a range loop written once, compiled for both writes.
    template <class Body>
    static void withRangeWrite(RangeWrite mode, const Body& body)
    {
        if (mode == RangeWrite::Assign)
            body(AssignItem {});
        else
            body(AddItem {});
    }
    /// The position-independent acceleration (m/s²). Hides the placed object's motion acceleration, which a
    /// field does not use.
    virtual Math::vec3d acceleration() const = 0;
    /// The acceleration (m/s²) at world `position` of matter moving with world `velocity`.
    virtual Math::vec3d acceleration(const Math::vec3d& position, const Math::vec3d& velocity) const = 0;

    ForceFieldSlot::Output& forceFieldOutputSlot() { return m_forceFieldOutput; }
    const ForceFieldSlot::Output& forceFieldOutputSlot() const { return m_forceFieldOutput; }

private:
    ForceFieldSlot::Output m_forceFieldOutput;
};

} // namespace Merix::Core
