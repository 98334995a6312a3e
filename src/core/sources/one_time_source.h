#pragma once

#include "core/sources/particle_source.h"
#include "core/utility/constants.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <map>
#include <utility>

namespace Merix::Core {

class SceneState;
class StatisticRegisterItemBase;
namespace Storage {
struct ModelFramePathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

/// Base of the sources that emit all their particles once, at the time of one frame. A subclass generates the
/// particles (on the master MPI worker only); this class gives them their velocities, shares them with every
/// worker, hands them to the receiver and records per emission frame which particle IDs the receiver gave them,
/// so that a run restarted at that frame first removes the earlier emission and never holds it twice.
class OneTimeSource : public ParticleSource
{
    Q_OBJECT
    Q_PROPERTY(int emitFrame READ emitFrame WRITE setEmitFrame)
    Q_PROPERTY(int particlesToGenerate READ nrOfParticlesToGenerate STORED false)
    Q_PROPERTY(Merix::Math::vec3d velocity READ velocity WRITE setVelocity NOTIFY velocityChanged)
    Q_PROPERTY(double velocityX READ velocityX WRITE setVelocityX STORED false)
    Q_PROPERTY(double velocityY READ velocityY WRITE setVelocityY STORED false)
    Q_PROPERTY(double velocityZ READ velocityZ WRITE setVelocityZ STORED false)

public:
    /// The version word of the per-frame emission records: 1 for a record whose receiver held every particle of
    /// the emission when the frame was saved, 2 for one that also keeps how many it held (a domain took the others
    /// at that frame).
    static constexpr std::int32_t CURRENT_FILE_VERSION = 1;
    static constexpr std::int32_t kHeldCountFileVersion = 2;
    /// The bytes of one emission record file: version, solver ID, first ID, end ID; version 2 adds the held count.
    static constexpr std::int64_t kRecordFileSize = 16;
    static constexpr std::int64_t kHeldCountRecordFileSize = 20;
    /// `m_held` of a record that does not know it: the receiver held the whole range.
    static constexpr std::uint32_t kHeldWholeRange = 0xFFFFFFFFu;

    /// The particles one emission gave a solver: IDs [m_firstId, m_endId) of the scene solver m_solverId, of which
    /// the receiver held `m_held` when the emission frame was saved (the domains take theirs in that frame's
    /// step); kHeldWholeRange until the frame is saved, and for the records of the first format.
    struct EmitInformation
    {
        std::uint32_t m_firstId = 0;
        std::uint32_t m_endId = 0;
        std::uint32_t m_solverId = 0;
        std::uint32_t m_held = kHeldWholeRange;

        /// The particles of the range the receiver holds at the emission frame.
        std::uint32_t heldAtFrame() const { return m_held == kHeldWholeRange ? m_endId - m_firstId : m_held; }
    };

    explicit OneTimeSource(PluginFactory* factory = nullptr);
    ~OneTimeSource() override;

    // Object model.
    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using ParticleSource::addPropertyGroups;

    // Lifecycle.
    /// Empties the releasing set and marks the sampling dirty; the emission records stay.
    void reset() override;
    /// Emits before the first step when the simulation is prepared exactly at the emission time.
    void prepareForSimulation() override;

    // Emission.
    /// Generates (master), sets velocities, shares the particles with every worker and hands them over.
    void emitNow(const SceneState& state, const double& dt) override;
    /// Exactly at the time of the emission frame, while the source is active.
    bool sourceEmitsAtTime(const SceneState& state) const override;
    /// Nothing to bring up to date per step.
    void synchronizeValues(const SceneState&) override { }
    /// Records the ID range under the emission frame; called by addParticlesToSolver.
    void setParticleIndexRange(const std::pair<unsigned int, unsigned int>& range) override;
    /// Counts the particles of the current frame's record that the receiver holds (summed over the workers).
    void noteEmissionHeldAtFrame() override;
    /// Paints the preview particles in the object's colour.
    void colorizeParticles() override;

    // Particle operations.
    /// Removes from the receiving solver the particles recorded for the current frame, and every particle whose
    /// "Flags" value is 1, keeping the others in order; recomputes the solver's next particle ID.
    void deleteEmittedParticles(const SceneState& state);
    /// Writes the velocities of the releasing set (the `velocity` property or the last connected velocity
    /// field) and returns the largest particle speed.
    float setInitialVelocities();
    /// Removes the particles of an earlier emission at this frame, then emits anew.
    void doSafeVolumeEmission(const SceneState& state);
    /// Empties the releasing set (its columns stay) and marks the sampling dirty.
    void clearReleasingParticleVector();

    /// The emission records by frame.
    const std::map<std::int32_t, EmitInformation>& emitInformation() const { return m_emitInformation; }
    /// The record file of `frame` (empty without a cache directory).
    QString recordFilePath(int frame) const;

    double velocityX() const { return m_velocity[0]; }
    double velocityY() const { return m_velocity[1]; }
    double velocityZ() const { return m_velocity[2]; }
    void setVelocityX(double x) { setVelocity(Math::vec3d(x, m_velocity[1], m_velocity[2])); }
    void setVelocityY(double y) { setVelocity(Math::vec3d(m_velocity[0], y, m_velocity[2])); }
    void setVelocityZ(double z) { setVelocity(Math::vec3d(m_velocity[0], m_velocity[1], z)); }
    bool applyInitialVelocities() const { return m_applyInitialVelocities; }

public Q_SLOTS:
    /// The base's spacing, then the preview off and the sampling dirty.
    void setSourceSpacing(double spacing) override;
    /// Stores `v` and signals it when any component differs exactly.
    void setVelocity(const Merix::Math::vec3d& v);
    Merix::Math::vec3d velocity() const { return m_velocity; }
    int emitFrame() const { return m_emitFrame; }
    /// Only stores the frame: no signal, the sampling stays as it is.
    void setEmitFrame(int frame) { m_emitFrame = frame; }
    bool drawParticlePositions() const { return m_drawParticlePositions; }
    /// On adds a "Color" column to the releasing set (unless an enabled one is there); off removes it.
    void setDrawParticlePositions(bool on);
    void setDirtyParticleSampling(bool on) { m_dirtyParticleSampling = on; }
    void setDirtyParticleSampling() { m_dirtyParticleSampling = true; }
    bool dirtyParticleSampling() const { return m_dirtyParticleSampling; }
    // Hooks of the generating subclasses.
    /// The number of particles the next generation produces.
    virtual int nrOfParticlesToGenerate() const = 0;
    /// Switches the preview off; subclasses may extend it.
    virtual void clearPreview();
    /// Fills the releasing set with the particles to emit.
    virtual void generateParticles() = 0;
    /// Writes the current frame's record, if any, into that frame's file; a record that cannot be written raises
    /// IoFailure "Writing solver data to disk failed for file location: <path> (<reason>)".
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// Reads the current frame's record file (master) and shares what it read with every worker.
    Constants::ReturnType loadFrameData(const SceneState& state) override;

Q_SIGNALS:
    void velocityChanged(const Merix::Math::vec3d& velocity);

protected:
    /// Cleared by subclasses whose particles take no initial velocity.
    void setApplyInitialVelocities(bool apply) { m_applyInitialVelocities = apply; }

private:
    /// Removes an enabled "Color" column from the releasing set.
    void removeColorColumn();
    /// Shares the master's releasing set with every worker (on the MPI thread).
    void broadcastReleasingSet();
    /// Whether a record file must be there for `frame`: the emission frame, within the frames the source saved,
    /// while the receiver holds particles an emission there may have left.
    bool recordExpected(int frame) const;
    /// A record of the emission frame that cannot be read, without one in memory: no run may start from that
    /// frame (SceneContext::noteRunBlocker), as the earlier emission could not be removed before the new one.
    void blockRunFrom(int frame, const QString& path, const QString& cause) const;
    /// Why `record` cannot be that of an emission into the receiver as the receiver holds its particles now: it
    /// names another solver, its ID range runs backwards, or the receiver does not hold exactly the particles of
    /// that range (counted only where one process holds them all and the receiver keeps its frames). Empty when
    /// it can, and without a receiver.
    QString recordMismatch(const EmitInformation& record) const;
    /// The particles of the releasing set that lie within half the receiver's spacing of a particle the receiver
    /// holds (0 in a distributed run, where each worker holds a part of the receiver).
    std::size_t particlesOnReceiverParticles() const;
    /// The particles of this process's receiver (its worker copy in a distributed run) whose IDs lie in the record's
    /// range and that are not marked deleted.
    std::uint32_t receiverParticlesOfRange(const EmitInformation& record) const;

    std::int32_t m_emitFrame = 0;
    bool m_drawParticlePositions = false;
    bool m_dirtyParticleSampling = true;
    Math::vec3d m_velocity { 0.0, 0.0, 0.0 };
    bool m_applyInitialVelocities = true;
    /// Set while a run restarted at the emission frame emits again over the receiver's loaded particles.
    bool m_emittingAgain = false;
    std::map<std::int32_t, EmitInformation> m_emitInformation;
    Storage::StorageItem<Storage::ModelFramePathValues>* m_recordFiles = nullptr;
    StatisticRegisterItemBase* m_emittedVolumeItem = nullptr;
};

} // namespace Merix::Core
