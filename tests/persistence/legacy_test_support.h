#pragma once

// A scene loader whose upgrade records are visible, a scene to make objects in and the versions the gates are
// tested at, for the tests of reading scene files of older versions.

#include "scene_file_support.h"

#include "core/persistence/scene_loader.h"
#include "core/scene/scene.h"
#include "core/utility/version.h"

#include <QtCore/QMetaProperty>

#include <gtest/gtest.h>

namespace Merix::Test {

/// The scene loader with its hooks called one by one and its records open to the test.
class ExposedLoader : public Core::SceneLoader
{
public:
    using Core::LoadingPlugin::m_legacyCarSuspensionSettings;
    using Core::LoadingPlugin::m_legacyLookAts;
    using Core::LoadingPlugin::m_legacyViscosityModels;
    using Core::LoadingPlugin::m_legacyWettingSensorConnections;
    using Core::LoadingPlugin::m_removedProperties;
    using Core::LoadingPlugin::m_scene;

    /// The loader as reading a file of `version` into `scene`.
    ExposedLoader(const QString& version, Core::Scene* scene)
    {
        setParsedVersion(Core::Version(version));
        m_scene = scene;
    }
};

/// A scene file written by `version` around the sections in `body`, with `outside` after the core element.
inline QByteArray seedFile(const char* version, const QByteArray& body, const QByteArray& outside = QByteArray())
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mxscene>\n<core version=\"") + version + "\">\n"
        + body + "</core>\n" + outside + "</mxscene>\n";
}

/// A new object of the factory `type` in `scene`.
template <class T>
T* createIn(Core::Scene& scene, const char* type, const char* name)
{
    Core::Node* node
        = scene.createObject(QString::fromLatin1(type), QString::fromLatin1(name), Core::Constants::InitMode::New, 0);
    auto* typed = dynamic_cast<T*>(node);
    EXPECT_NE(typed, nullptr) << type;
    return typed;
}

/// The declared property `name` of `object`.
inline QMetaProperty metaProperty(const QObject* object, const char* name)
{
    const int index = object->metaObject()->indexOfProperty(name);
    EXPECT_GE(index, 0) << name;
    return object->metaObject()->property(index);
}

/// Whether a message of `type` holds `text`.
inline bool logged(const MessageCapture& capture, QtMsgType type, const QString& text)
{
    for (const QString& message : capture.texts(type))
        if (message.contains(text))
            return true;
    return false;
}

/// How many messages of `type` hold `text`.
inline int countLogged(const MessageCapture& capture, QtMsgType type, const QString& text)
{
    int count = 0;
    for (const QString& message : capture.texts(type))
        count += message.contains(text) ? 1 : 0;
    return count;
}

} // namespace Merix::Test
