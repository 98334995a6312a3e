// The multibody kinematics import: one solid per mesh file in name order, motions from the seven kinematics text
// files (read in step, scaled, shifted, axis-angle turned into Euler angles) or from a keyframe table, the
// optional transform group, progress, and the folder errors.

#include "core/io/adams_import.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/scene/scene.h"
#include "core/solids/sph_file_rigid.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::AdamsImport;
using Core::Spatial;

/// One sample of a body: time, position, rotation axis and angle in degrees, as the seven files hold it.
struct Sample
{
    double time;
    float position[3];
    float axis[3];
    float angle;
};

struct RecordingProgress : Core::EmptyProgressImpl
{
    void setProgressRange(int minimum, int maximum) override
    {
        events.push_back("range " + std::to_string(minimum) + " " + std::to_string(maximum));
    }
    void setProgress(int value) override
    {
        current = value;
        events.push_back("at " + std::to_string(value));
    }
    void incrementProgress(int steps) override
    {
        current += steps;
        events.push_back("at " + std::to_string(current));
    }
    int current = 0;
    std::vector<std::string> events;
};

struct AdamsFolder : testing::Test
{
    AdamsFolder()
    {
        scene.setInitialized();
        importer.scene = &scene;
        QDir(dir.path()).mkpath(QStringLiteral("meshes"));
        QDir(dir.path()).mkpath(QStringLiteral("animation"));
    }

    void write(const QString& relative, const QByteArray& content) const
    {
        QFile file(dir.filePath(relative));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
    }
    void mesh(const QString& name) const
    {
        write(QStringLiteral("meshes/") + name,
            "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n");
    }
    /// The seven files of `body`; `blankIn`/`blankAt` blank one line of one file.
    void kinematics(const QString& body, const std::vector<Sample>& samples, int blankIn = -1, int blankAt = -1) const
    {
        const char* names[7] = { "x_%1_Position.txt", "y_%1_Position.txt", "z_%1_Position.txt", "x_%1_Orientation.txt",
            "y_%1_Orientation.txt", "z_%1_Orientation.txt", "angle_%1_Orientation.txt" };
        for (int file = 0; file < 7; ++file) {
            QByteArray text;
            for (int k = 0; k < static_cast<int>(samples.size()); ++k) {
                const Sample& s = samples[k];
                const float value = file < 3 ? s.position[file] : (file < 6 ? s.axis[file - 3] : s.angle);
                if (file == blankIn && k == blankAt)
                    text += "\n";
                else
                    text += "  " + QByteArray::number(s.time, 'g', 10) + "   " + QByteArray::number(value, 'g', 10)
                        + "\n";
            }
            write(QStringLiteral("animation/") + QString::fromLatin1(names[file]).arg(body), text);
        }
    }
    std::vector<Spatial*> run(Core::ProgressInterface* progress = nullptr)
    {
        std::vector<Spatial*> created;
        importer.import(dir.path(), created, progress);
        return created;
    }
    static std::shared_ptr<Core::KeySequence> sequence(Spatial* solid, const char* name)
    {
        Core::Keyframes* keyframes = Core::KeyframeManager::keyframes(solid);
        return keyframes ? keyframes->getKeySequence(QString::fromLatin1(name)) : nullptr;
    }
    static std::vector<std::pair<double, float>> keys(Spatial* solid, const char* name)
    {
        std::vector<std::pair<double, float>> result;
        if (const auto found = sequence(solid, name))
            for (const auto& key : found->keys())
                result.emplace_back(key->time(), key->value().toFloat());
        return result;
    }

    QTemporaryDir dir;
    Core::Scene scene;
    AdamsImport importer;
};

TEST_F(AdamsFolder, FolderErrorsAreThrownBeforeAnythingIsCreated)
{
    write(QStringLiteral("meshes/notes.txt"), "no mesh");
    const std::size_t before = scene.nodes().size();
    for (const auto& [folder, message] :
        { std::pair { dir.filePath(QStringLiteral("absent")), std::string("Could not open mesh-folder \"") },
            std::pair { dir.path(), std::string("No mesh files found in folder \"") } }) {
        std::vector<Spatial*> created;
        try {
            importer.import(folder, created, nullptr);
            ADD_FAILURE() << "no error for " << folder.toStdString();
        } catch (const Core::FileNotFoundError& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.rfind("Animation import: ", 0), 0u) << text;
            EXPECT_NE(text.find(message + (folder + "/meshes").toStdString() + "\"."), std::string::npos) << text;
        }
        EXPECT_TRUE(created.empty());
    }
    EXPECT_EQ(scene.nodes().size(), before);
}

TEST_F(AdamsFolder, SolidsComeInNameOrderIgnoringCaseAndNameTheirBodyFiles)
{
    mesh(QStringLiteral("B.obj"));
    mesh(QStringLiteral("a.obj"));
    mesh(QStringLiteral("wheel.left.obj"));
    kinematics(QStringLiteral("wheel"), { { 0.0, { 1, 2, 3 }, { 1, 0, 0 }, 0 } });
    importer.scale = 2.0f;
    MessageCapture capture;
    const auto created = run();
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0]->objectName(), QStringLiteral("a"));
    EXPECT_EQ(created[1]->objectName(), QStringLiteral("B"));
    EXPECT_EQ(created[2]->objectName(), QStringLiteral("wheel"));
    for (Spatial* solid : created) {
        EXPECT_NE(dynamic_cast<Core::SphFileRigid*>(solid), nullptr);
        EXPECT_EQ(solid->scale(), Math::vec3d(2.0, 2.0, 2.0));
        const auto positionX = sequence(solid, "positionX");
        ASSERT_NE(positionX, nullptr) << "the sequences exist even without motion data";
        EXPECT_TRUE(positionX->isLocked());
    }
    EXPECT_EQ(keys(created[2], "positionY"), (std::vector<std::pair<double, float>> { { 0.0, 2.0f } }));
    EXPECT_TRUE(keys(created[0], "positionX").empty());
    const auto warnings = capture.texts(QtWarningMsg);
    EXPECT_EQ(
        std::count_if(warnings.begin(), warnings.end(),
            [](const QString& text) { return text.startsWith(QStringLiteral("Did not find animation data for ")); }),
        2);
}

TEST_F(AdamsFolder, KinematicsSamplesBecomeKeys)
{
    mesh(QStringLiteral("arm.stl.obj"));
    importer.positionFactor = 0.001f;
    importer.timeFactor = 2.0f;
    importer.timeOffset = 1.0;
    importer.smoothKeyframes = true;
    kinematics(QStringLiteral("arm"),
        {
            { 0.5, { 1500, 0, -250 }, { 0, 0, 1 }, 270 },
            { 1.0, { 0, 0, 0 }, { -1, 0, 0 }, 30 },
            { 1.5, { 0, 0, 0 }, { 0.9999999f, 0, 0 }, 270 },
            { 2.0, { 0, 0, 0 }, { 1, 0.000001f, 0 }, 270 },
            { 3.0, { 0, 0, 0 }, { 0, -2, 0 }, 45 },
        });
    const auto created = run();
    ASSERT_EQ(created.size(), 1u);
    Spatial* arm = created[0];
    const auto x = keys(arm, "positionX");
    const auto phi = keys(arm, "orientationPHI");
    const auto theta = keys(arm, "orientationTHETA");
    const auto psi = keys(arm, "orientationPSI");
    ASSERT_EQ(phi.size(), 5u);
    EXPECT_DOUBLE_EQ(x[0].first, 2.0) << "2 · 0.5 + 1";
    EXPECT_DOUBLE_EQ(x[4].first, 7.0) << "2 · 3 + 1";
    EXPECT_FLOAT_EQ(x[0].second, 1.5f);
    EXPECT_FLOAT_EQ(keys(arm, "positionZ")[0].second, -0.25f);
    EXPECT_EQ(psi[0].second, 270.0f) << "a single-axis turn keeps its angle";
    EXPECT_EQ(phi[0].second, 0.0f);
    EXPECT_EQ(phi[1].second, -30.0f);
    EXPECT_EQ(theta[1].second, 0.0f);
    EXPECT_EQ(phi[2].second, 270.0f) << "0.9999999 counts as the x axis";
    EXPECT_NEAR(phi[3].second, -90.0f, 1e-3) << "1 0.000001 0 goes through the quaternion";
    EXPECT_NEAR(theta[4].second, -45.0f, 1e-3) << "an axis of another length is normalised first";
    for (const char* name : { "positionX", "orientationPSI" }) {
        EXPECT_TRUE(sequence(arm, name)->isLocked()) << name;
        EXPECT_TRUE(sequence(arm, name)->isSmoothed()) << name;
    }
}

TEST_F(AdamsFolder, ABlankLineSkipsTheSampleAndTheShortestFileEndsTheMotion)
{
    mesh(QStringLiteral("link.obj"));
    const std::vector<Sample> samples = { { 0.0, { 1, 0, 0 }, { 1, 0, 0 }, 0 }, { 1.0, { 2, 0, 0 }, { 1, 0, 0 }, 0 },
        { 2.0, { 3, 0, 0 }, { 1, 0, 0 }, 0 } };
    kinematics(QStringLiteral("link"), samples, 5, 1);
    // The angle file loses its last sample.
    write(QStringLiteral("animation/angle_link_Orientation.txt"), "0 0\n1 0\n");
    const auto created = run();
    ASSERT_EQ(created.size(), 1u);
    for (const char* name : { "positionX", "positionY", "orientationPHI", "orientationPSI" })
        EXPECT_EQ(keys(created[0], name).size(), 1u) << name;
    EXPECT_EQ(keys(created[0], "positionX")[0], (std::pair<double, float> { 0.0, 1.0f }));
}

TEST_F(AdamsFolder, ATableWinsOverTheTextFilesAndItsPositionsAreScaled)
{
    mesh(QStringLiteral("door.obj"));
    kinematics(QStringLiteral("door"), { { 0.0, { 9, 9, 9 }, { 1, 0, 0 }, 10 } });
    write(QStringLiteral("animation/door.csv"), "time;position X;orientation PSI\n0;1500;10\n1;3000;20\n");
    importer.positionFactor = 0.001f;
    importer.smoothKeyframes = true;
    importer.timeOffset = 0.5;
    const auto created = run();
    ASSERT_EQ(created.size(), 1u);
    const auto x = keys(created[0], "positionX");
    ASSERT_EQ(x.size(), 2u);
    EXPECT_DOUBLE_EQ(x[0].first, 0.5);
    EXPECT_NEAR(x[0].second, 1.5f, 1e-6);
    EXPECT_NEAR(x[1].second, 3.0f, 1e-6);
    EXPECT_TRUE(sequence(created[0], "positionX")->isSmoothed());
    EXPECT_EQ(keys(created[0], "orientationPSI")[1].second, 20.0f) << "orientations are taken as they are";
    EXPECT_EQ(sequence(created[0], "positionY"), nullptr) << "the text files are not read";
}

TEST_F(AdamsFolder, TheGroupParentsEverySolidAndProgressCountsMeshesThenAnimations)
{
    for (const char* name : { "c.obj", "a.obj", "b.obj" })
        mesh(QString::fromLatin1(name));
    importer.createTransformGroup = true;
    RecordingProgress progress;
    const auto created = run(&progress);
    ASSERT_EQ(created.size(), 4u);
    EXPECT_EQ(created[3]->objectName(), QStringLiteral("TransformGroup"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(created[i]->transformInputSlot().size(), 1) << i;
        EXPECT_EQ(created[i]->transformInputSlot().getConnection(0)->getNode(), created[3]);
    }
    EXPECT_EQ(progress.events,
        (std::vector<std::string> { "range 0 6", "at 0", "at 1", "at 2", "range 0 6", "at 3", "at 4", "at 5" }));
}

TEST_F(AdamsFolder, AZeroAxisWithAHalfTurnEndsTheImportKeepingTheSolids)
{
    mesh(QStringLiteral("a.obj"));
    mesh(QStringLiteral("b.obj"));
    kinematics(QStringLiteral("a"), { { 0.0, { 0, 0, 0 }, { 0, 0, 0 }, 180 } });
    const std::size_t before = scene.nodes().size();
    expectCriticalThrow<std::runtime_error>([&] { run(); }, "Cannot normalize a zero quaternion!");
    EXPECT_EQ(scene.nodes().size(), before + 2);

    const Math::eulerf zero = AdamsImport::orientationFromAxisAngle(0, 0, 0, 90);
    EXPECT_TRUE(std::isfinite(zero.phi()) && std::isfinite(zero.theta()) && std::isfinite(zero.psi()));
}

} // namespace
} // namespace Merix::Test
