#pragma once

// The scene the rendering tests build their objects in: a default scene in a temporary folder, torn down with
// everything made in it before the next test starts.

#include "core/objects/node.h"
#include "core/objects/physical.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace Merix::Test {

struct RenderTestScene : testing::Test
{
    RenderTestScene() { scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(temp.path())); }
    ~RenderTestScene() override
    {
        handler.deleteCurrentScene();
        // Objects the scene let go with deleteLater are deleted now, within this test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    /// A new object of the catalogue's `type`, or null when the type does not make a `T`.
    template <class T>
    T* make(const char* type, const char* name)
    {
        return qobject_cast<T*>(scene->createObject(
            QString::fromLatin1(type), QString::fromLatin1(name), Core::Constants::InitMode::New, 0));
    }

    /// As make, without the default material the scene connects new physical objects to: for cases that choose
    /// their materials or look at an object's own colour.
    template <class T>
    T* makeWithoutDefaultMaterial(const char* type, const char* name)
    {
        Core::Node* node = scene->createObject(
            QString::fromLatin1(type), QString::fromLatin1(name), Core::Constants::InitMode::New, 0);
        if (auto* physical = dynamic_cast<Core::Physical*>(node))
            physical->materialInputSlot().deleteAllConnections(false);
        return qobject_cast<T*>(node);
    }

    QTemporaryDir temp;
    Core::SceneHandler handler;
    Core::Scene* scene = nullptr;
};

} // namespace Merix::Test
