#pragma once

#include "core/utility/version.h"

namespace Merix::Core {

/// Entry facade of the library: the host calls initializeCore once before it creates any scene.
class MerixCore
{
public:
    MerixCore() = delete;

    static void initializeCore();
    /// Registers the value types with Qt's meta-type system under their fixed names and keeps
    /// their ids in VariantIds. Registering again returns the same ids.
    static void registerCustomQVariantTypes();
    /// BuildInfo::buildVersion(): the version scene files are compared with.
    static Version getVersion();
};

} // namespace Merix::Core
