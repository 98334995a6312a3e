#pragma once

#include "core/solvers/sph_liquid_solver.h"

#include <cstdint>

namespace Merix::Core {

/// The snow solver. Its elastic and plastic steps are not built yet; the settings older scene files correct
/// are.
class SnowSolver : public SphLiquidSolver
{
    Q_OBJECT
    Q_PROPERTY(bool useSphForPlasticDet MEMBER m_useSphForPlasticDet)
    Q_PROPERTY(bool boundaryOnlyVolume MEMBER m_boundaryOnlyVolume)
    Q_PROPERTY(bool clampBoundaryPressure MEMBER m_clampBoundaryPressure)
    Q_PROPERTY(ElasticSolverType elasticSolverType READ elasticSolverType WRITE setElasticSolverType)

public:
    enum ElasticSolverType : std::int32_t { CG = 0, Bicgstab = 1 };
    Q_ENUM(ElasticSolverType)

    explicit SnowSolver(PluginFactory* factory)
        : SphLiquidSolver(factory)
    {
        SnowSolver::setPredefinedStuckValues();
    }

    /// Snow's own stuck-prevention pair: threshold 0.9, maximum density 1.8.
    void setPredefinedStuckValues() override
    {
        m_stuckThreshold = 0.9;
        m_maxDensityThreshold = 1.8;
    }

    ElasticSolverType elasticSolverType() const { return m_elasticSolverType; }
    /// A new type is shared with the coupled snow phases.
    void setElasticSolverType(ElasticSolverType type)
    {
        if (type == m_elasticSolverType)
            return;
        m_elasticSolverType = type;
        synchronizeMultiphaseProperties();
    }
    bool useSphForPlasticDet() const { return m_useSphForPlasticDet; }
    bool boundaryOnlyVolume() const { return m_boundaryOnlyVolume; }
    bool clampBoundaryPressure() const { return m_clampBoundaryPressure; }

private:
    bool m_useSphForPlasticDet = true;
    bool m_boundaryOnlyVolume = true;
    bool m_clampBoundaryPressure = false;
    ElasticSolverType m_elasticSolverType = Bicgstab;
};

} // namespace Merix::Core
