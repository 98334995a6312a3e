#pragma once

// A solid-volume solver outside a scene whose particles, temperatures and flags a test sets.

#include "core/buffers/buffer_set.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Test {

/// A solid volume of `spacing`, initialised, whose particles sit on a line; every column the tests read is open.
class TestSolid : public Core::SolidVolumeSolver
{
public:
    explicit TestSolid(double spacing = 0.01, bool initialised = true)
        : Core::SolidVolumeSolver(nullptr)
    {
        setSolverDimension(ThreeDimensional);
        setSpacing(spacing);
        setInitializedFlag(initialised);
    }
    /// `count` particles, flags 0, temperature `temperature`, scale factor `scale`.
    void fill(std::size_t count, float scale = 1.0f, float temperature = 25.0f)
    {
        resizeParticlesVector(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            m_positions[i] = Math::vec3f(0.01f * static_cast<float>(i), 0.0f, 0.0f);
            m_objectSpacePositions[i] = m_positions[i];
            m_ids[i] = static_cast<unsigned int>(i);
            m_flags[i] = 0;
            thermo().volumeScaleFactors()[i] = scale;
        }
        if (thermo().temperatures().buffer()->isEnabled())
            for (std::size_t i = 0; i < count; ++i) {
                thermo().temperatures()[i] = temperature;
                thermo().temperatureChanges()[i] = 0.0f;
            }
    }
    Core::ThermoSolverSolidVolume& thermo() { return *thermoSolverSolidVolume(); }
    std::uint8_t& flag(std::size_t i) { return m_flags[i]; }
    float& temperature(std::size_t i) { return thermo().temperatures()[i]; }
    float& temperatureChange(std::size_t i) { return thermo().temperatureChanges()[i]; }
    Core::BufferSet& columns() { return m_particles; }
    void setStaticDataFrame(std::int32_t frame) { m_staticDataFrame = frame; }
    void setMassValue(double mass) { m_mass = mass; }
    void setPhaseMaster(Core::ParticleSolver* head) { m_phaseMaster = head; }
    std::uint32_t flagsOf(const char* name) const { return m_particles.findBuffer(name)->flags(); }
};

} // namespace Merix::Test
