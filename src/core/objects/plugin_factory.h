#pragma once

#include "core/utility/constants.h"
#include "core/utility/version.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

class Object;
class RigidBodyWorld;
class RigidManager;

/// The category of a creatable class, as hosts group their menus of objects to add.
enum ObjectType {
    CategoryNone = 0,
    CategorySolvers = 1,
    CategorySources = 2,
    CategoryBoundaryDomainsAndConditions = 3,
    CategorySolids = 4,
    CategoryForceFields = 5,
    CategoryRendering = 6,
    CategoryLights = 7,
    CategoryMaterials = 8,
    CategorySensors = 9,
    CategoryMesher = 10,
    CategoryTransformations = 11,
    CategoryResources = 12,
};

/// Describes a plug-in: the factories of scene objects and rigid-body worlds, and the scene file's loading
/// and saving plug-ins. No meta-object of its own: plug-in libraries built against other Qt builds see only
/// QObject's.
class GenericPlugin : public QObject
{
public:
    ~GenericPlugin() override;

    /// The type name of the class: the key under which it is registered, created and stored.
    virtual QString pluginName() const = 0;
    virtual Version pluginVersion() const = 0;
    virtual QString pluginVendor() const = 0;
    virtual QString pluginHelp() const = 0;
};

/// The factory of one creatable class. The descriptive operations return constants; createInstance()
/// builds a new object that remembers this factory, and the caller owns it.
class PluginFactory : public GenericPlugin
{
public:
    PluginFactory();
    ~PluginFactory() override;
    PluginFactory(const PluginFactory&) = delete;
    PluginFactory& operator=(const PluginFactory&) = delete;

    /// The kind of simulation object; ObjectNone here.
    virtual Constants::ObjectType pluginType() const;
    /// The kind the class derives from, as a text for hosts.
    virtual QString pluginInherits() const = 0;
    /// The base from which names of new objects are formed.
    virtual QString objectName() const = 0;
    virtual Object* createInstance() = 0;
    virtual bool showInAddMenu() const;
    virtual bool isExperimental() const;
    virtual bool isInternal() const;
    virtual ObjectType objectType() const = 0;

    /// The category text of `type`; "None" for 0 and every value outside 1 to 12.
    static QString categoryName(ObjectType type);

    /// The counter from which unnamed objects of this factory are numbered: 1 at construction, advanced by
    /// every number the managers use, never reset.
    std::int32_t namingCounter() const { return m_namingCounter; }
    /// The current value, then advances the counter.
    std::int32_t takeNamingNumber() { return m_namingCounter++; }

private:
    std::int32_t m_namingCounter = 1;
};

/// The factory of a collider class: adds the kinds of objects its colliders take.
class ColliderFactory : public PluginFactory
{
public:
    ~ColliderFactory() override;
    /// Constants::ObjectType flags.
    virtual int inputObjectTypes() const = 0;
};

/// The factory of a rigid-body world; kept in the rigid manager's own table, not in the plug-in tables.
class RigidBodyWorldFactory : public GenericPlugin
{
public:
    ~RigidBodyWorldFactory() override;
    /// A new world for `manager`; the caller owns it.
    virtual RigidBodyWorld* createInstance(RigidManager* manager) const = 0;
    /// The word under which the world's data are saved.
    virtual QString saveDataName() const = 0;
};

} // namespace Merix::Core
