#pragma once

#include "core/timing/frame_mapper.h"

namespace Merix::Core {

class Node;

/// The scene's current time state, read by every node: the time, the time before the last change, the
/// time step, the run flags and the frame mappers of the simulation ("model" frames) and of playback
/// ("view" frames). The scene owns one; the scene handler moves the time, the simulation manager sets the
/// time step and the host sets the run flags, each by writing the members directly.
class SceneState
{
public:
    SceneState() = default;
    SceneState(const SceneState&) = delete;
    SceneState& operator=(const SceneState&) = delete;

    /// The model frame that `viewFrame` shows for `node`. For a node shown at the view frame rate its own
    /// frames are view frames and the model frames are the simulation's; for every other node its own
    /// frames are the model frames and the view frames are the scene's.
    int viewToModelFrame(int viewFrame, const Node* node) const;
    /// The inverse of viewToModelFrame.
    int modelToViewFrame(int modelFrame, const Node* node) const;
    /// Whether the results of all MPI workers are gathered: always without distributed computation,
    /// otherwise m_synchronizedMPIData.
    bool synchronizedMPIDataAvailable() const;

    double m_time = 0.0; ///< seconds
    double m_previousTime = -1.0; ///< the time before the last change; -1 when there was none
    double m_timeStep = 0.01; ///< seconds
    bool m_isSimulating = false; ///< a simulation run is saving frames
    bool m_isRunning = false; ///< the host runs a simulation or a post-processing pass
    bool m_timeValid = false; ///< the time has been set at least once
    bool m_synchronizedMPIData = true;
    /// Objects that keep per-frame data of their own skip loading it while set.
    bool m_skipOwnFrameDataLoading = false;
    FrameMapper m_simulationFrameMapper;
    FrameMapper m_viewFrameMapper;

private:
    /// The node's own mapper with an individual frame rate, else this state's view or simulation mapper.
    /// A null node counts as one at the simulation frame rate.
    const FrameMapper& nodeFrameMapper(const Node* node) const;
};

} // namespace Merix::Core
