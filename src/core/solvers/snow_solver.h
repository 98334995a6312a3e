#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// The snow solver. Its elastic and plastic steps are not built yet; it holds the settings older scene files
/// correct and the switches of its elastic solve that the system export reads.
class SnowSolver : public SphLiquidSolver
{
    Q_OBJECT
    Q_PROPERTY(bool useSphForPlasticDet MEMBER m_useSphForPlasticDet)
    Q_PROPERTY(bool boundaryOnlyVolume MEMBER m_boundaryOnlyVolume)
    Q_PROPERTY(bool clampBoundaryPressure MEMBER m_clampBoundaryPressure)
    Q_PROPERTY(ElasticSolverType elasticSolverType READ elasticSolverType WRITE setElasticSolverType)
    Q_PROPERTY(BoundaryModel boundaryModel READ boundaryModel WRITE setBoundaryModel NOTIFY boundaryModelChanged)

public:
    enum ElasticSolverType : std::int32_t { CG = 0, Bicgstab = 1 };
    Q_ENUM(ElasticSolverType)
    /// How the snow meets solids: by boundary stresses or by impulses.
    enum BoundaryModel : std::int32_t { Stress = 0, Impulse = 1 };
    Q_ENUM(BoundaryModel)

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
    BoundaryModel boundaryModel() const { return m_boundaryModel; }
    /// A change is announced with boundaryModelChanged.
    void setBoundaryModel(BoundaryModel model)
    {
        if (model == m_boundaryModel)
            return;
        m_boundaryModel = model;
        Q_EMIT boundaryModelChanged();
    }
    bool useSphForPlasticDet() const { return m_useSphForPlasticDet; }
    bool boundaryOnlyVolume() const { return m_boundaryOnlyVolume; }
    bool clampBoundaryPressure() const { return m_clampBoundaryPressure; }

    /// Whether every elastic solve writes its A and b to CSV files in the cache data folder.
    bool writeAbtoCSV() const { return m_writeAbtoCSV; }
    void setWriteAbtoCSV(bool on) { m_writeAbtoCSV = on; }
    /// Whether the elastic solve's preconditioner multiplies by "inv_diag_A".
    bool usePreconditioner() const { return m_usePreconditioner; }
    void setUsePreconditioner(bool on) { m_usePreconditioner = on; }

Q_SIGNALS:
    void boundaryModelChanged();

private:
    BoundaryModel m_boundaryModel = Stress;
    bool m_useSphForPlasticDet = true;
    bool m_boundaryOnlyVolume = true;
    bool m_clampBoundaryPressure = false;
    ElasticSolverType m_elasticSolverType = Bicgstab;
    bool m_writeAbtoCSV = false;
    bool m_usePreconditioner = true;
};

/// The data object of a snow solver's linear systems, handed to the Krylov solvers' callbacks: the snow solver and
/// the handle of the solution column.
class SnowLinearSolverData
{
public:
    explicit SnowLinearSolverData(SnowSolver* snowSolver = nullptr)
        : m_snowSolver(snowSolver)
    { }
    virtual ~SnowLinearSolverData() = default;
    SnowLinearSolverData(const SnowLinearSolverData&) = delete;
    SnowLinearSolverData& operator=(const SnowLinearSolverData&) = delete;

    SnowSolver* m_snowSolver;
    BufferSet::TypedBufferRef<Math::vec3f> m_solution;
};

} // namespace Merix::Core
