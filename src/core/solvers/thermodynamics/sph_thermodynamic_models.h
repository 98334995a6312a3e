#pragma once

#include "core/utility/math/simd_float4.h"

namespace Merix::Core {

class SphSolver;
class ThermoBaseSolver;

/// The conduction model of a thermal solver: how two conductivities meet at a pair of particles.
class SphThermodynamicModelInterface
{
public:
    virtual ~SphThermodynamicModelInterface() = default;
    /// The conductivity factor of one SPH conduction term (W/(m·K)); `constantTemperatureWall` where the partner
    /// is a solid held at a fixed temperature.
    virtual float effectiveConductivity(double conductivityA, double conductivityB, bool constantTemperatureWall) const
        = 0;
    virtual double combinedConductivity(double conductivityA, double conductivityB) const = 0;
};

/// The conduction model of a liquid or a solid volume: the arithmetic or harmonic mean of two conductivities and
/// the distance correction towards boundary particles, refreshed once per step by preprocess and read by the
/// heat-exchange kernels of every thread.
class ThermodynamicModelBase : public SphThermodynamicModelInterface
{
public:
    /// With a null SPH solver: critical message and std::runtime_error "Thermodynamics solver is not initialized
    /// correctly!"; nothing changes. Otherwise scale 2 with noBoundaryGap (else 1), offset a quarter spacing with
    /// noBoundaryGap (else half) when the thermal solver corrects distances (else 0), and the interface factor
    /// 0.5 with distance correction (else 1).
    void preprocess(const SphSolver* sphSolver, const ThermoBaseSolver* thermoSolver);

    /// 0.5 (a + b) in the average mode; else 2ab / (a + b), 0 for |a + b| below 2.22e-15.
    double combinedConductivity(double conductivityA, double conductivityB) const override;
    /// 2 × interface factor at a constant-temperature wall, else 2, times combinedConductivity.
    float effectiveConductivity(double conductivityA, double conductivityB, bool constantTemperatureWall) const override;

    float distanceScale() const { return m_distanceScale; }
    Math::simd_float4 distanceScale4() const { return m_distanceScale4; }
    float distanceOffset() const { return m_distanceOffset; }
    Math::simd_float4 distanceOffset4() const { return m_distanceOffset4; }
    bool averageConductivity() const { return m_averageConductivity; }
    double interfaceFactor() const { return m_interfaceFactor; }

private:
    float m_distanceScale = 2.0f;
    Math::simd_float4 m_distanceScale4 { 2.0f };
    float m_distanceOffset = 0.0f;
    Math::simd_float4 m_distanceOffset4 { 0.0f };
    bool m_averageConductivity = true;
    double m_interfaceFactor = 0.5;
};

} // namespace Merix::Core
