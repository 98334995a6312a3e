#pragma once

// The collider and the plate solid of the solids' benchmarks over the BVH collider's trees: a BVH collider whose
// tree build the benchmark calls, its plug-in factory, and the factory of a dynamic SPH solid sampled eagerly at the
// spacing and under the plug-in name of a description `Plate` (static members kName and kPlateSpacing).

#include "core/objects/plugin_factory.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/bvh_collider.h"

#include <memory>

namespace Merix::Bench {

class BenchCollider : public Core::BVHCollider
{
public:
    BenchCollider()
        : BVHCollider(QStringLiteral("BVHCollider"))
    { }
    using BVHCollider::constructGrid;
};

class BenchColliderFactory : public Core::ColliderFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Bench collider"); }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return {}; }
    QString objectName() const override { return QStringLiteral("BVHCollider"); }
    Core::ObjectType objectType() const override { return Core::CategoryNone; }
    int inputObjectTypes() const override { return 22; }
    Core::Object* createInstance() override { return new BenchCollider; }
};

template <class Plate>
class PlateFactory : public Core::PluginFactory
{
public:
    QString pluginName() const override { return QString::fromLatin1(Plate::kName); }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("JXSphRigid"); }
    QString objectName() const override { return QStringLiteral("Plate"); }
    Core::ObjectType objectType() const override { return Core::CategorySolids; }
    Core::Object* createInstance() override
    {
        auto solid = std::make_unique<Core::SphRigid>(this);
        solid->setAllowLazySampling(false);
        solid->setRigidType(Core::Rigid::dynamic);
        solid->setSpacing(Plate::kPlateSpacing);
        return solid.release();
    }
};

} // namespace Merix::Bench
