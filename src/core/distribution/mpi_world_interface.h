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
    /// Sends `bytes` bytes to the process of `rank`. Called on the MPI thread only; the single worker has
    /// nobody to send to.
    virtual void sendData(unsigned char* data, unsigned long bytes, unsigned int rank);
    /// Receives exactly `bytes` bytes from the process of `rank` into `data`. Called on the MPI thread only.
    virtual void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank);
    /// Collects `bytes` bytes of every worker at `root`, in rank order, into `received` (numWorkers() times
    /// `bytes`, read at the root only). Called on the MPI thread only; by default through sendData and
    /// receiveData.
    virtual void gatherData(const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root);
    /// Sends the root's `bytes` bytes of `data` to every worker, which receive them into `data`. Called on the
    /// MPI thread only; by default through sendData and receiveData.
    virtual void broadcastData(unsigned char* data, unsigned long bytes, unsigned int root);
    /// Whether callers waiting for messages keep all OpenMP threads spinning.
    virtual bool enableBusyWaiting() const { return false; }
    /// Whether the neighbour-data exchange logs every request, wait and modification; asked before each such
    /// message.
    virtual bool verboseLogging() const { return false; }
    /// Seconds a wait for messages may last before the run is given up.
    virtual double getTimeout() const { return 900.0; }
    /// Whether the load balancer weighs workers by their fluid particles instead of their computing time.
    virtual bool useFluidParticleBasedLoadBalancing() const { return false; }
};

} // namespace Merix::Core::MPI
