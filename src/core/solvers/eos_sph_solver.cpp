#include "core/solvers/eos_sph_solver.h"

#include <memory>

namespace Merix::Core {

EosSphSolver::EosSphSolver(PluginFactory* factory)
    : SphLiquidSolver(factory)
{
    m_objectMask |= kLiquidObjectMaskBit;
}

EosSphSolver::~EosSphSolver() = default;

EosSphFactory::EosSphFactory()
    : CatalogueFactory(kEosSphFactory)
{ }

Object* EosSphFactory::createInstance()
{
    return std::make_unique<EosSphSolver>(this).release();
}

} // namespace Merix::Core
