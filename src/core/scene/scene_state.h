#pragma once

namespace Merix::Core {

/// The scene's current time state that every object reads. For now only the time and the run flags;
/// the frame mappers arrive with the scene driver.
class SceneState
{
public:
    /// Seconds of simulated time.
    double m_time = 0.0;
    /// The time before the last change; -1 when there was none.
    double m_previousTime = -1.0;
    double m_timeStep = 0.01;
    /// A simulation run is saving frames.
    bool m_isSimulating = false;
    /// A simulation or a post-processing pass runs.
    bool m_isRunning = false;
    bool m_timeValid = false;
    /// The results of all MPI workers are gathered for the current state.
    bool m_synchronizedMPIData = true;
};

} // namespace Merix::Core
