// A solver plug-in library: its factory takes the name of the built-in main liquid solver.

#include "core/objects/plugin_factory.h"
#include "core/solvers/merix_solver.h"

#include <memory>

namespace {

class LibrarySolverFactory : public Merix::Core::PluginFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Merix Solver"); }
    Merix::Core::Version pluginVersion() const override { return Merix::Core::Version(9, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("Plug-in test"); }
    QString pluginHelp() const override { return QStringLiteral("A solver from a plug-in library."); }
    QString pluginInherits() const override { return QStringLiteral("SphLiquidSolver"); }
    QString objectName() const override { return QStringLiteral("LibrarySolver"); }
    Merix::Core::Constants::ObjectType pluginType() const override
    {
        return Merix::Core::Constants::ObjectType::ObjectParticleFluid;
    }
    Merix::Core::ObjectType objectType() const override { return Merix::Core::CategorySolvers; }
    Merix::Core::Object* createInstance() override
    {
        return std::make_unique<Merix::Core::MerixSolver>(this).release();
    }
};

} // namespace

extern "C" Merix::Core::PluginFactory* CreatePluginFactory()
{
    return std::make_unique<LibrarySolverFactory>().release();
}
