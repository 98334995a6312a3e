#pragma once

#include "core/scene/factory_catalogue.h"
#include "core/scene/solver_step.h"
#include "core/solvers/sph_liquid_solver.h"

#include <cstdint>

namespace Merix::Core {

/// The weakly compressible liquid: its pressure follows from a state equation of its density.
class EosSphSolver : public SphLiquidSolver, public SolverGraphBuilder
{
    Q_OBJECT
    Q_PROPERTY(double kappa MEMBER m_kappa)
    Q_PROPERTY(double gamma MEMBER m_gamma)
    Q_PROPERTY(EosPressure pressureTerm MEMBER m_pressureTerm)

public:
    /// The density the state equation is evaluated with.
    enum class EosPressure : std::int32_t { CurrentDensity = 1, PredictedDensity = 2 };
    Q_ENUM(EosPressure)

    /// Object-mask bit of the liquids that are fluid neighbours of the density step (shared with the main liquid).
    static constexpr std::uint32_t kLiquidObjectMaskBit = 0x08;

    /// A liquid of `factory` with the start values κ 6400, γ 1 and the current density.
    explicit EosSphSolver(PluginFactory* factory = nullptr);
    ~EosSphSolver() override;

    double kappa() const { return m_kappa; }
    void setKappa(double kappa) { m_kappa = kappa; }
    double gamma() const { return m_gamma; }
    void setGamma(double gamma) { m_gamma = gamma; }
    EosPressure pressureTerm() const { return m_pressureTerm; }
    void setPressureTerm(EosPressure term) { m_pressureTerm = term; }

private:
    double m_kappa = 6400.0;
    double m_gamma = 1.0;
    EosPressure m_pressureTerm = EosPressure::CurrentDensity;
};

/// Creates the equation-of-state liquid by the type name "EOS-SPH solver"; its answers are its catalogue row.
class EosSphFactory final : public CatalogueFactory<PluginFactory>
{
public:
    EosSphFactory();
    /// A new liquid bound to this factory, owned by the caller; never null (a failing construction throws).
    Object* createInstance() override;
};

} // namespace Merix::Core
