#pragma once

#include "core/objects/connections.h"
#include "core/objects/physical.h"

namespace Merix::Core {

/// Air properties on an implicit level; connected by default to the solids' air inputs.
class Air : public Physical
{
    Q_OBJECT

public:
    explicit Air(PluginFactory* factory);
    ~Air() override;

    /// Air is not accelerated by force fields, so none connects to it by default.
    bool makeForceFieldDefaultConnection() const override { return false; }
    AirSlot::Output& airOutputSlot() { return m_airOutput; }
    /// Whether the behaviour is active; with `update` the world transform is brought up to date first.
    bool isActive(bool update);
    /// Whether this air object's box overlaps `other`'s; each overlap found reports itself. The boxes are not
    /// built yet, so none overlaps.
    virtual bool overlaps(Air* other)
    {
        static_cast<void>(other);
        return false;
    }

private:
    AirSlot::Output m_airOutput;
};

} // namespace Merix::Core
