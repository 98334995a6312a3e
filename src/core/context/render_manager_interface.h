#pragma once

#include "core/utility/host_build_check.h"

class QString;

namespace Merix::Core {

class Manager;
class Material;

/// What objects below the renderers ask of their scene's render manager: the materials it lists, and whether a
/// rendering in progress blocks changes of the matrices the renderer reads. The render manager implements it;
/// a node reaches it through SceneContext::renderManagerInterface(), or through renderManagerInterfaceOf() of its
/// own manager when the render manager made it.
class RenderManagerInterface
{
public:
    RenderManagerInterface(const RenderManagerInterface&) = delete;
    RenderManagerInterface& operator=(const RenderManagerInterface&) = delete;

    /// The first listed material named `name`, or null.
    virtual Material* getMaterialFromName(const QString& name) const = 0;
    /// True while a rendering is in progress, after a critical message naming the object; false otherwise.
    /// Objects whose matrices the renderer reads leave them unchanged when it answers true.
    virtual bool checkAndWarnIfTransformUpdateIsBlocked(const QString& objectName) const = 0;

protected:
    RenderManagerInterface() = default;
    ~RenderManagerInterface() = default;
};

/// `manager` when it is a render manager, as that interface; null for any other manager and for null.
const RenderManagerInterface* renderManagerInterfaceOf(const Manager* manager);

} // namespace Merix::Core
