#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace Merix::Core {

/// The records of the particles a solver deleted. For now only the names of the statistics that count
/// them; the records and their file come with the particle solver base.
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

    // The in-memory side of the records; their file arrives with the buffer streams.
    /// Reads the solver's stored records; nothing is stored yet.
    void deserialize() { }
    /// Writes the records of the run; nothing is written yet.
    void serialize() { }
    /// Drops the records later than `time`.
    void cropBuffersAfter(double time);
    /// Drops every record of the run.
    void clear() { m_lastTimeStamp = kNoRecords; }
    /// The time of the latest record; kNoRecords without any.
    double lastTimeStamp() const { return m_lastTimeStamp; }
    /// Records that particles were deleted at `time`.
    void noteDeletionAt(double time) { m_lastTimeStamp = std::max(m_lastTimeStamp, time); }

    static constexpr double kNoRecords = -1.0e300;

private:
    double m_lastTimeStamp = kNoRecords;
};

} // namespace Merix::Core
