#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// The snow solver. Its behaviour is not built yet; it holds the switches of its elastic solve that the system
/// export reads.
class SnowSolver : public SphLiquidSolver
{
    Q_OBJECT

public:
    explicit SnowSolver(PluginFactory* factory)
        : SphLiquidSolver(factory)
    { }

    /// Whether every elastic solve writes its A and b to CSV files in the cache data folder.
    bool writeAbtoCSV() const { return m_writeAbtoCSV; }
    void setWriteAbtoCSV(bool on) { m_writeAbtoCSV = on; }
    /// Whether the elastic solve's preconditioner multiplies by "inv_diag_A".
    bool usePreconditioner() const { return m_usePreconditioner; }
    void setUsePreconditioner(bool on) { m_usePreconditioner = on; }

private:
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
