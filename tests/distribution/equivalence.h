#pragma once

// Comparing one scene run by a single worker with the same scene run by several: a liquid's particles gathered
// from every worker onto the first and put in "ID" order, the totals a run must keep, the deviation of a column
// measured against its largest magnitude, and values that every worker must hold bit for bit.

#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Merix::Core {
class ParticleSolver;
}

namespace Merix::Test::Equivalence {

/// Per-particle columns of one liquid in ascending "ID" order. Filled on the first worker only.
struct Snapshot
{
    std::vector<std::uint32_t> ids;
    std::map<std::string, std::vector<float>> scalars;
    std::map<std::string, std::vector<Math::vec3f>> vectors;

    std::size_t size() const { return ids.size(); }
    bool operator==(const Snapshot&) const = default;
};

/// The columns to gather beside "ID".
struct Columns
{
    std::vector<std::string> scalars;
    std::vector<std::string> vectors { "Position", "Velocity" };
};

/// Gathers the particles `liquid` holds on every worker (its worker object in a distributed run) onto the first
/// worker (collective). Other workers get an empty snapshot. A missing column is an error of the caller's scene
/// (std::runtime_error naming it).
Snapshot gather(Core::ParticleSolver& liquid, const Columns& columns = {});

/// What a run must keep whatever the decomposition: computed in double from "Position" and "Velocity" with the
/// given particle mass.
struct Totals
{
    std::size_t count = 0;
    double kineticEnergy = 0.0;
    Math::vec3d momentum;
    Math::vec3d centreOfMass;
};
Totals totals(const Snapshot& snapshot, double particleMass);

/// |a − b| / max(|a|, |b|); 0 when both are 0.
double relativeDifference(double a, double b);
/// |a − b| / max(|a|, |b|) with Euclidean lengths; 0 when both are 0.
double relativeDifference(const Math::vec3d& a, const Math::vec3d& b);

/// The largest difference of a column between two snapshots of the same IDs, divided by the largest magnitude of
/// the column in `reference` (vector columns by Euclidean length). Infinite when the IDs differ.
double columnDeviation(const Snapshot& reference, const Snapshot& other, const std::string& column);

/// Whether every worker passes the same bytes (collective; every worker gets the answer).
bool sameOnAllWorkers(const void* bytes, std::size_t size);
template <class T>
bool sameOnAllWorkers(const T& value)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return sameOnAllWorkers(bytes, sizeof(T));
}

} // namespace Merix::Test::Equivalence
