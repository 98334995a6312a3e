#pragma once

#include "core/objects/physical.h"

#include <cstdint>

namespace Merix::Core {

/// Base of every solid of a scene: a placed physical object with a rigid type that decides how it moves.
class Rigid : public Physical
{
    Q_OBJECT

public:
    /// How the solid moves; the key names are scene-file vocabulary.
    enum RigidType : std::int32_t { dynamic = 0, scripted = 1, stationary = 2, guided = 3 };
    Q_ENUM(RigidType)

    explicit Rigid(PluginFactory* factory = nullptr) { setFactory(factory); }

    RigidType rigidType() const { return m_rigidType; }
    virtual void setRigidType(RigidType type) { m_rigidType = type; }

protected:
    RigidType m_rigidType = scripted;
};

} // namespace Merix::Core
