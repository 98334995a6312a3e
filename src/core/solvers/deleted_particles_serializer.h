#pragma once

#include "core/utility/math/vec.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core {

class ParticleSolver;

/// The records of the particles a solver deleted: kept in memory per run (ID, position, time, criterion); their
/// file comes with the buffer streams.
class DeletedParticlesSerializer
{
public:
    /// Why a particle was deleted.
    enum DeletionCriterion : std::uint32_t {
        CflViolation = 0,
        StuckParticle = 1,
        HighPressure = 2,
    };

    /// The statistic of one criterion; logs and throws std::runtime_error for a value outside the three.
    static std::string statisticName(DeletionCriterion criterion);
    /// The statistic of all deleted particles.
    static std::string totalDeletedStatisticName();

    /// One particle deleted during a parallel pass, as the pass reports it (24 bytes).
    struct ParticleData
    {
        std::uint64_t m_index;
        Math::vec3f m_position;
        DeletionCriterion m_criterion;
    };
    /// One stored record.
    struct Record
    {
        std::uint32_t m_id;
        Math::vec3f m_position;
        double m_time;
        DeletionCriterion m_criterion;
    };

    /// Appends one record per entry: the "ID" of the entry's particle in `solver`, its recorded position, `time`
    /// and its criterion. An index past the solver's particles is recorded with ID 0xFFFFFFFF.
    void addParticles(const std::vector<ParticleData>& particles, const ParticleSolver* solver, double time);
    const std::vector<Record>& records() const { return m_records; }

    // The in-memory side of the records; their file arrives with the buffer streams.
    /// Reads the solver's stored records; nothing is stored yet.
    void deserialize() { }
    /// Writes the records of the run; nothing is written yet.
    void serialize() { }
    /// Drops the records later than `time`.
    void cropBuffersAfter(double time);
    /// Drops every record of the run.
    void clear()
    {
        m_lastTimeStamp = kNoRecords;
        m_records.clear();
    }
    /// The time of the latest record; kNoRecords without any.
    double lastTimeStamp() const { return m_lastTimeStamp; }
    /// Records that particles were deleted at `time`.
    void noteDeletionAt(double time) { m_lastTimeStamp = std::max(m_lastTimeStamp, time); }

    static constexpr double kNoRecords = -1.0e300;

private:
    double m_lastTimeStamp = kNoRecords;
    std::vector<Record> m_records;
};

static_assert(sizeof(DeletedParticlesSerializer::ParticleData) == 24, "deletion reports are 24-byte records");

} // namespace Merix::Core
