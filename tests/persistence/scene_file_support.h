#pragma once

// A scene with its built-in objects and a folder for scene files, for the tests of reading scene files.

#include "common/message_capture.h"
#include "core/objects/manager.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/utility/file_path.h"
#include "core/utility/progress_interface.h"
#include "core/utility/version.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Test {

/// Records the texts it is sent; reports an abort when asked to.
class RecordingProgress : public Core::ProgressInterface
{
public:
    bool getAbortRequested() override { return abort; }
    void setProgressRange(int, int) override { }
    void setProgress(int) override { }
    void incrementProgress(int) override { }
    void setProgressText(const QString& text) override { texts.push_back(text); }
    int getProgress() const override { return 0; }
    std::pair<int, int> getProgressRange() const override { return { 0, 0 }; }

    bool abort = false;
    std::vector<QString> texts;
};

/// A fresh scene with its static objects, saved in a temporary folder.
class SceneFileScene
{
public:
    SceneFileScene()
        : scene(std::make_unique<Core::Scene>())
    {
        Core::MerixCore::registerCustomQVariantTypes();
        scene->createAndInitStaticObjects();
        scene->serializer().setSaveDir(Core::FilePath(dir.path()));
        scene->serializer().setSceneFilePath(Core::FilePath(dir.path() + QStringLiteral("/s.mxscene")));
    }

    /// Writes `bytes` as `name` in the folder; returns the path.
    QString write(const QByteArray& bytes, const QString& name = QStringLiteral("s.mxscene")) const
    {
        const QString path = dir.path() + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    int load(const QString& path, Core::Version* version, bool sceneOnly = false,
        Core::ProgressInterface* progress = nullptr)
    {
        // The data folder beside the scene file, as the scene handler makes it: a file's "cacheDir" must exist.
        QDir(dir.path()).mkdir(QStringLiteral("s"));
        return Core::SceneSerializer::readSceneFile(path, scene.get(), version, progress, sceneOnly);
    }

    /// Writes and loads `xml` as "s.mxscene".
    int loadText(const QByteArray& xml, Core::Version* version = nullptr, bool sceneOnly = false,
        Core::ProgressInterface* progress = nullptr)
    {
        Core::Version ignored;
        return load(write(xml), version ? version : &ignored, sceneOnly, progress);
    }

    /// The objects every manager holds, in manager order.
    std::vector<Core::Node*> managedObjects() const
    {
        std::vector<Core::Node*> objects;
        for (Core::Manager* manager : scene->managerRoot()->managers())
            for (const auto& object : manager->objects())
                objects.push_back(object.get());
        return objects;
    }

    Core::Node* byName(const QString& name) const { return scene->retrieveObject(name); }

    QTemporaryDir dir;
    std::unique_ptr<Core::Scene> scene;
};

/// Whether a warning "s.mxscene:<line>: <text>" was logged (any line when `line` is 0).
inline bool hasFileWarning(const MessageCapture& capture, const QString& text, int line = 0)
{
    const QString prefix = line > 0 ? QStringLiteral("s.mxscene:%1: ").arg(line) : QString();
    for (const QString& warning : capture.texts(QtWarningMsg)) {
        if (line > 0
                ? warning == prefix + text
                : (warning.startsWith(QStringLiteral("s.mxscene:")) && warning.endsWith(QStringLiteral(": ") + text)))
            return true;
    }
    return false;
}

} // namespace Merix::Test
