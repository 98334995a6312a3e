#pragma once

#include "core/objects/manager.h"
#include "core/spatial/collider_holder.h"
#include "core/utility/constants.h"

#include <memory>

namespace Merix::Core {

class Collider;
class Spatial;

/// Owns the scene's one collider: creates it by plug-in name on first use, subscribes the physical objects
/// to it and drives its per-step updates. A replacement collider takes over the previous one's
/// subscriptions.
class CollisionManager : public Manager, public ColliderHolder
{
    Q_OBJECT

public:
    explicit CollisionManager(Manager* parent = nullptr);
    ~CollisionManager() override;

    /// Object name "CollisionManager", no collider, the collider plug-in "BVHCollider", loadStatics; true.
    bool init(PluginTable& pluginTable) override;
    /// Registers the collider factory.
    void loadStatics(PluginTable& pluginTable);
    /// Stores the scene and hands it to the collider, which is created when there is none.
    void setScene(Scene* scene) override;
    /// Colliders are not scene objects: always null.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    /// Deletes the collider, then every object.
    void deleteAllObjects() override;
    /// "Collider"
    QString cachePathSuffix() const override;
    void clearReferenceVectors() override;
    /// The collider's report; an empty one without collider.
    Utility::MemoryConsumption memoryConsumption() const override;

    /// A new current collider of the plug-in (of the first registered one when that name has none); the
    /// previous collider hands its subscriptions over and is destroyed. Null, with the previous collider kept,
    /// when no collider factory is registered or the factory's instance is not a collider.
    Collider* createCollider(const QString& pluginName);
    Collider* createCollider();
    /// The current collider, created first when there is none; null when creation fails.
    Collider* currentCollider() override;
    /// The current collider or null; never creates one.
    Collider* existingCollider() const { return m_collider.get(); }
    /// The plug-in name of the collider class to create.
    const QString& colliderPluginName() const { return m_colliderPluginName; }
    void setColliderPluginName(const QString& name) { m_colliderPluginName = name; }
    void deleteCurrentCollider();
    /// Announces and destroys the collider (null included); true.
    bool deInit();

    void updateColliderForSimulation(bool distributed, bool loadBalancing = true);
    void updateColliderForPostprocessing();
    /// True, also without a collider.
    bool updateNeighbors();

Q_SIGNALS:
    void createdColliderEvent(Merix::Core::Collider* collider);
    void removeColliderEvent(Merix::Core::Collider* collider);

public Q_SLOTS:
    /// Subscribes `object` when the collider takes every kind in `type`; otherwise "Collider cannot handle
    /// type: " with the kind's name (critical message).
    void physicalObjectCreated(Merix::Core::Constants::ObjectType type, Merix::Core::Spatial* object);
    void physicalObjectDeleted(Merix::Core::Constants::ObjectType type, Merix::Core::Spatial* object);

private:
    std::unique_ptr<Collider> m_collider;
    QString m_colliderPluginName;
};

} // namespace Merix::Core
