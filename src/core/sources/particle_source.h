#pragma once

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer_ref.h"
#include "core/field_interfaces/tensor_field_interface.h"
#include "core/objects/connections.h"
#include "core/particles/particle_array.h"
#include "core/sources/source.h"
#include "core/utility/math/vec.h"

#include <QtCore/QMetaObject>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Merix::Core {

class ParticleReceiver;
class ParticleSolver;
class SceneState;

/// Base of the objects that emit fluid particles: an emission builds its particles in the source's own set
/// and hands them to the one receiver on the "ParticleEmitter" output, which takes them as scripted particles.
/// The source follows the receiver's spacing, bounds every emission by its particle limit and may read initial
/// velocities and temperatures from the fields on its "TensorField" input.
class ParticleSource : public Source, public ParticleArray
{
    Q_OBJECT
    Q_PROPERTY(double spacing READ sourceSpacing WRITE setSourceSpacing)
    Q_PROPERTY(int particleLimit READ particleLimit WRITE setParticleLimit)
    Q_PROPERTY(double temperature READ temperature WRITE setTemperature)

public:
    /// The value of the largest finite double: no limit on the time step.
    static constexpr double kNoTimeStepLimit = 1.7976931348623157e308;
    /// Spacings below this magnitude (ten double epsilons) are ignored.
    static constexpr double kMinimumSpacing = 2.220446049250313e-15;

    explicit ParticleSource(PluginFactory* factory = nullptr);
    ~ParticleSource() override;

    // Emission, in the order the base calls them per step.
    /// A receiver is set, it allows emission and the source's behaviour is active.
    virtual bool active() const;
    /// Brings per-step values up to date before the emission decision.
    virtual void synchronizeValues(const SceneState& state) = 0;
    /// Whether the source emits in this step.
    virtual bool sourceEmitsAtTime(const SceneState& state) const = 0;
    /// Generates this step's particles and hands them over.
    virtual void emitNow(const SceneState& state, const double& dt) = 0;
    /// The per-step driver: synchronise, decide, emit (and log the emission with consoleDebug).
    virtual void update(const SceneState& state, const double& dt);

    // ParticleArray and ParticleInterface.
    /// The receiver's particle radius; 0 without a receiver.
    double particleRadius() const override;
    const BufferSet* particlesConst() const override { return &m_particles; }

    // Time step.
    /// `cflEmissionTime(state)` when `solver` is the receiver and the source is active, else no limit.
    virtual double cflEmissionTime(const ParticleSolver* solver, const SceneState& state) const;
    /// The step the emission allows; no limit here.
    virtual double cflEmissionTime(const SceneState& state) const;

    // Particles the source still holds.
    /// Whether the source keeps a scripted particle at `position`; none here.
    virtual bool particleShouldRemainScripted(const Math::vec3f& position) const;
    /// The velocity the source imposes on a particle it holds; zero here.
    virtual Math::vec3f pointVelocity(const Math::vec3f& position, const Math::vec3f& velocity) const;
    /// Called with the ID range the receiver gave the last hand-over; nothing here.
    virtual void setParticleIndexRange(const std::pair<unsigned int, unsigned int>& range);
    /// Collective on every worker of a distributed run, before the first worker saves the source's frame: notes
    /// what the receivers hold of what the source emitted at that frame. Nothing by default.
    virtual void noteEmissionHeldAtFrame() { }

    // Settings.
    virtual const double& sourceSpacing() const { return m_sourceSpacing; }
    /// Stores spacings of magnitude kMinimumSpacing and more; smaller, negative and non-finite values are
    /// ignored, negative ones with a warning. Also the receiver's spacingChanged(double) slot.
    virtual void setSourceSpacing(double spacing);
    int particleLimit() const { return m_particleLimit; }
    virtual void setParticleLimit(int limit);
    /// The limit in particles, particleLimit × 1000000 in 64 bits; a negative setting counts as 0.
    std::uint64_t particleLimitInParticles() const;
    double temperature() const { return m_temperature; }
    /// A changed value (NaN always counts as changed) also rewrites the particles waiting in an enabled column.
    void setTemperature(double temperature);

    // Receiver.
    /// Follows `receiver`'s spacing from now on; in an initialised scene adopts it at once.
    virtual void connectReceiver(ParticleReceiver* receiver);
    ParticleReceiver* receiver() const { return m_receiver; }
    /// The receiver's external acceleration in the source's frame; zero when no fluid is connected.
    virtual Math::vec3f externalAcceleration() const;
    /// The receiver's external acceleration in world coordinates; zero when no fluid is connected.
    virtual Math::vec3f globalExternalAcceleration() const;

    // Helpers of the emitters.
    /// Hands the source's particles to the receiver (nothing when there are none or no receiver); the set is
    /// kept. `maxSpeed` raises the receiving solver's maximum velocity.
    void addParticlesToSolver(double maxSpeed, bool markScripted);
    /// Fills the "temperature" column from the last connected temperature point cloud.
    void setInitialTemperatures();
    /// Keeps the "temperature" column enabled exactly while the receiver runs thermodynamics; `refill` rewrites
    /// an enabled column. Returns whether the column is enabled afterwards.
    bool updateTemperatureBuffers(bool disableOnly, bool refill);
    /// Maps every position by the source's world transform.
    virtual void transformParticles();
    /// The last connected field of `type`, or null.
    TensorFieldInterface* getConnectedTensorField(TensorFieldEnums::QuantityType type) const;
    Math::vec3f globalFromLocalDirection(const Math::vec3f& direction) const;
    Math::vec3f localFromGlobalDirection(const Math::vec3f& direction) const;
    Math::vec3f toWorldVelocity(const Math::vec3f& velocity) const;
    double singleParticleDiameter() const { return m_sourceSpacing; }
    double singleParticleArea() const { return m_sourceSpacing * m_sourceSpacing; }
    double singleParticleVolume() const { return singleParticleArea() * m_sourceSpacing; }
    /// The volume of `count` particles in litres.
    double computeVolume(int count) const { return count * singleParticleVolume() * 1000.0; }
    /// Refuses an estimate above the particle limit before anything is generated: a critical message and
    /// ParticleLimitException, whose text ends with `hint`.
    void checkParticleLimit(std::uint64_t estimatedParticles, const std::string& hint = {}) const;

    const Math::vec3d& linearVelocity() const { return m_linearVelocity; }
    const Math::vec3d& angularVelocity() const { return m_angularVelocity; }
    const Math::vec3d& scaleVelocity() const { return m_scaleVelocity; }

    ParticleEmitterSlot::Output& particleEmitterOutputSlot() { return m_emitterSlot; }
    TensorFieldSlot::Input& tensorFieldInputSlot() { return m_tensorFieldSlot; }

    // Object model.
    void addProperties() override;
    void addPropertyGroups() override;
    using Source::addPropertyGroups;
    /// In mode New, with a receiver already connected by the scene, adopts the receiver's particle diameter.
    bool initInstance(Constants::InitMode mode) override;
    /// Finite-difference velocities of the keyframed pose over the coming step.
    void updatePropertiesBasedOnTimestep(double timestep) override;

protected:
    BufferSet m_particles;
    BufferSet::TypedBufferRef<float> m_temperatureBuffer;

private:
    /// The acceptance rule of the "TensorField" input.
    bool acceptsTensorField(const ConnectionSlotInterface& other) const;
    void onReceiverRemoved(ParticleReceiver* receiver);

    ParticleReceiver* m_receiver = nullptr;
    QMetaObject::Connection m_spacingConnection;
    ParticleEmitterSlot::Output m_emitterSlot;
    TensorFieldSlot::Input m_tensorFieldSlot;
    double m_sourceSpacing = 0.05;
    Math::vec3d m_linearVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d m_angularVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d m_scaleVelocity { 0.0, 0.0, 0.0 };
    std::int32_t m_particleLimit = 100;
    /// The particles the current step's emission generated, for the debug log.
    std::size_t m_lastEmissionCount = 0;
    double m_temperature = 25.0;
};

} // namespace Merix::Core
