// Keyframes imported from CSV tables: column names to properties, times, units, overwriting and step curves.

#include "keyed_node.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/spatial.h"
#include "core/objects/units_manager.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/units/unit.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace Merix::Core {
namespace {

using Test::KeyedNode;

class KeyframeCsvImport : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }

    KeyframeCsvImport()
    {
        scene.initializeProperties();
        spatial.initializeProperties();
        spatial.setScene(&scene);
        node.setScene(&scene);
    }
    ~KeyframeCsvImport() override
    {
        spatial.setScene(nullptr);
        node.setScene(nullptr);
    }

    QString write(const QByteArray& content) const
    {
        const QString path = temp.path() + QStringLiteral("/keys.csv");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }
    static std::vector<std::pair<double, double>> keysOf(const KeySequence& sequence)
    {
        std::vector<std::pair<double, double>> keys;
        for (const auto& key : sequence.keys())
            keys.emplace_back(key->time(), key->value().toDouble());
        return keys;
    }
    static std::shared_ptr<KeySequence> sequence(Node& node, const std::string& name)
    {
        Keyframes* keyframes = KeyframeManager::keyframes(&node);
        if (!keyframes)
            return nullptr;
        const auto found = keyframes->sequences().find(name);
        return found == keyframes->sequences().end() ? nullptr : found->second;
    }

    QTemporaryDir temp;
    Scene scene;
    Spatial spatial;
    KeyedNode node;
};

TEST_F(KeyframeCsvImport, ComponentColumnGivesLockedKeysAtScaledTimesInSceneUnits)
{
    scene.unitsManager()->setDefaultUnit(Units::Registry::Instance().query("mm"));
    const QString path = write("time;position X\n0;1\n2;3\n");
    KeyframeManager::importKeyframesFromCSV(&spatial, path, KeyframeManager::getOrCreateKeyframes(&spatial), 10, 0.5);

    const auto positionX = sequence(spatial, "positionX");
    ASSERT_NE(positionX, nullptr);
    EXPECT_TRUE(positionX->isLocked());
    const auto keys = keysOf(*positionX);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_DOUBLE_EQ(keys[0].first, 10.0);
    EXPECT_DOUBLE_EQ(keys[1].first, 11.0);
    EXPECT_DOUBLE_EQ(keys[0].second, 0.001);
    EXPECT_DOUBLE_EQ(keys[1].second, 0.003);

    // The same table again overwrites the keys instead of doubling them.
    const QString again = write("time;position X\n0;5\n2;7\n");
    KeyframeManager::importKeyframesFromCSV(&spatial, again, KeyframeManager::getOrCreateKeyframes(&spatial), 10, 0.5);
    const auto overwritten = keysOf(*positionX);
    ASSERT_EQ(overwritten.size(), 2u);
    EXPECT_DOUBLE_EQ(overwritten[0].second, 0.005);
    EXPECT_DOUBLE_EQ(overwritten[1].second, 0.007);
}

TEST_F(KeyframeCsvImport, BoolAndEnumerationColumnsGetStepCurves)
{
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(&node);
    const auto enabled = keyframes->getOrCreateKeySequence(&node, QStringLiteral("enabled"));
    enabled->createOrOverwriteKeyframe(5.0, QVariant(true), 1e-6);
    const auto earlierCurve = enabled->keys().front()->curve()->type();

    KeyframeManager::importKeyframesFromCSV(
        &node, write("time;enabled;mode;radius\n0;1;2;4\n1;0;7;5\n"), keyframes, 0, 1);
    for (const char* name : { "enabled", "mode" }) {
        SCOPED_TRACE(name);
        const auto imported = sequence(node, name);
        ASSERT_NE(imported, nullptr);
        EXPECT_EQ(imported->defaultCurve()->type(), Constants::Step);
        for (const auto& key : imported->keys()) {
            if (key->time() < 2.0) {
                EXPECT_EQ(key->curve()->type(), Constants::Step);
            }
        }
    }
    EXPECT_EQ(enabled->keys().back()->curve()->type(), earlierCurve) << "a key from before keeps its curve";
    EXPECT_EQ(sequence(node, "mode")->keys().back()->value().toInt(), 7);
    const auto radius = sequence(node, "radius");
    ASSERT_NE(radius, nullptr);
    EXPECT_NE(radius->defaultCurve()->type(), Constants::Step);
    EXPECT_EQ(keysOf(*radius), (std::vector<std::pair<double, double>> { { 0.0, 4.0 }, { 1.0, 5.0 } }));
}

TEST_F(KeyframeCsvImport, UnknownAndNonKeyableColumnsAreSkippedWithWarnings)
{
    Merix::Test::MessageCapture capture;
    KeyframeManager::importKeyframesFromCSV(&node, write("time;nothing;enableIndividualFramerate;radius\n0;1;2;3\n"),
        KeyframeManager::getOrCreateKeyframes(&node), 0, 1);
    const std::vector<QString> warnings = capture.texts(QtWarningMsg);
    const auto warned = [&](const QString& part, const QString& column) {
        for (const QString& text : warnings)
            if (text.contains(part) && text.contains(column))
                return true;
        return false;
    };
    EXPECT_TRUE(warned(QStringLiteral("does not exist and will be ignored."), QStringLiteral("nothing")));
    EXPECT_TRUE(
        warned(QStringLiteral("is not keyframable and will be ignored."), QStringLiteral("enableIndividualFramerate")));
    EXPECT_EQ(sequence(node, "enableIndividualFramerate"), nullptr);
    EXPECT_NE(sequence(node, "radius"), nullptr);
}

TEST_F(KeyframeCsvImport, RefusesANodeWithoutSceneAndANullComponentBeforeChangingAnything)
{
    KeyedNode outside;
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(&outside);
    const QString path = write("time;radius\n0;1\n");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { KeyframeManager::importKeyframesFromCSV(&outside, path, keyframes, 0, 1); },
        "Trying to access undefined scene pointer from node. Is nullptr!");
    EXPECT_TRUE(keyframes->sequences().empty());
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { KeyframeManager::importKeyframesFromCSV(&node, path, nullptr, 0, 1); },
        "Keyframe import from CSV: no keyframes component given.");
    EXPECT_EQ(KeyframeManager::keyframes(&node), nullptr);
}

TEST_F(KeyframeCsvImport, TableWithoutDataRowsChangesNothing)
{
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(&node);
    KeyframeManager::importKeyframesFromCSV(&node, write("time;radius\n"), keyframes, 0, 1);
    EXPECT_TRUE(keyframes->sequences().empty());
}

} // namespace
} // namespace Merix::Core
