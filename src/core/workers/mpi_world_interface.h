#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core::MPI {

/// The message-passing backend that a host hands to World::setMPIImplementation. An object of this
/// class itself is the single-worker backend; a host derives from it and overrides what its
/// message-passing library provides. The core calls the communication operations on the MPI thread only, one
/// at a time, always with matching byte counts on both sides; the queries may be called from any thread.
class WorldInterface
{
public:
    virtual ~WorldInterface();

    /// Sends `bytes` bytes to the process of `rank`; returns when the data may be reused. The single worker has
    /// nobody to send to.
    virtual void sendData(unsigned char* data, unsigned long bytes, unsigned int rank);
    /// Receives exactly `bytes` bytes from the process of `rank` into `data`.
    virtual void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank);
    /// Barrier over all workers; the core itself never calls it.
    virtual void globalBarrier() { }
    /// Sends the root's `bytes` bytes of `data` to every worker, which receive them into `data`. By default
    /// through sendData and receiveData.
    virtual void broadcastData(unsigned char* data, unsigned long bytes, unsigned int root);
    /// Collects `bytes` bytes of every worker at `root`, in rank order, into `received` (numWorkers() times
    /// `bytes`, read at the root only). By default through sendData and receiveData.
    virtual void gatherData(const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root);
    /// Read once when the backend is installed.
    virtual std::uint32_t numWorkers() const { return 1; }
    /// Read once when the backend is installed.
    virtual std::uint32_t ownNodeRank() const { return 0; }
    /// Whether the run is spread over several workers; false makes every distributed action a no-op.
    virtual bool supportsDistributedComputation() const { return false; }
    /// True: MPI messages are logged at once instead of being kept in the world's message ring.
    virtual bool verboseLogging() const { return false; }
    /// Seconds a wait for MPI work may last before it is given up (whole seconds count).
    virtual double getTimeout() const { return 900.0; }
    /// Length of the load balancer's window of measurements; 0 is taken as 1.
    virtual std::uint32_t getLoadBalancerWindowSize() const { return 5; }
    /// Whether the load balancer weighs workers by their fluid particles instead of their computing time.
    virtual bool useFluidParticleBasedLoadBalancing() const { return false; }
    /// Whether the OpenMP threads keep spinning while a compute thread waits for MPI work.
    virtual bool enableBusyWaiting() const { return false; }
};

} // namespace Merix::Core::MPI
