#pragma once

#include <cstdint>

namespace Merix::Core::MPI {

/// The message-passing backend that a host hands to World::setMPIImplementation. An object of this
/// class itself is the single-worker backend; a host derives from it and overrides what its
/// message-passing library provides.
class WorldInterface
{
public:
    virtual ~WorldInterface();

    /// Read once when the backend is installed.
    virtual std::uint32_t numWorkers() const { return 1; }
    /// Read once when the backend is installed.
    virtual std::uint32_t ownNodeRank() const { return 0; }
    /// Whether the run is spread over several workers; false makes every distributed action a no-op.
    virtual bool supportsDistributedComputation() const { return false; }
};

} // namespace Merix::Core::MPI
