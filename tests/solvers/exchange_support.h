#pragma once

// A step's neighbour-data record that exchanges through a synchroniser writing what it is asked into a log, for
// tests of the particle loops' interior and border passes.

#include "core/steps/particle_synchronizer.h"
#include "core/steps/particle_world_state.h"

#include <string>
#include <vector>

namespace Merix::Test {

/// Records the exchanges it is asked for into a log the loop body may also write to.
class RecordingSynchronizer : public Core::ParticleSynchronizer
{
public:
    explicit RecordingSynchronizer(std::vector<std::string>* log)
        : m_log(log)
    { }
    void queueSyncNeighborParticles(const std::string& bufferName, Range range) override
    {
        m_log->push_back("request " + bufferName + " " + std::to_string(range));
    }
    void waitForNeighborParticles(const std::string& bufferName) override { m_log->push_back("wait " + bufferName); }

private:
    std::vector<std::string>* m_log;
};

/// A step's neighbour-data record whose "Fluids" group exchanges through a recording synchroniser.
struct ExchangingState
{
    ExchangingState() { state.addParticleSynchronizerToGroup("Fluids", &synchronizer); }

    std::vector<std::string> log;
    RecordingSynchronizer synchronizer { &log };
    Core::ParticleWorldState state;
};

} // namespace Merix::Test
