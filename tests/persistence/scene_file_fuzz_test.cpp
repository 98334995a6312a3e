// Damaged scene files: every truncation of small files and seeded byte flips must end in a result code with
// a clear message, leave the file as it was and add nothing to the scene when refused.

#include "scene_file_support.h"

#include "common/message_capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>

#include <gtest/gtest.h>

#include <exception>
#include <random>
#include <set>

namespace Merix::Core {
namespace {

using Test::MessageCapture;
using Test::SceneFileScene;

const char* const kSeeds[] = {
    R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0">
<objects><object type="Transform group" uid="2000" name="A"/><object type="Transform group" uid="2001" name="B"/></objects>
<slots><object uid="2001"><slot isOutput="false" type="TriangleMesh" id="mesh" label="m"/></object></slots>
<connections><connect from="2000" to="2001" fromId="Transform" toId="Transform"/></connections>
<properties><scene><property name="simulationEnd" val="4s"/></scene>
<object uid="2000"><property name="position" x="1" y="2" z="3"/><property name="color" r="1" g="2" b="3" a="4"/>
<property name="rotationStart" val="0.5"/><property name="frameInfo" first="1" last="5" complete="1"/></object></properties>
<keyframes><object uid="2000"><sequence name="rotationStart" enc="true" smoothed="true"><k s="L|0|1"/><k s="St|1|2"/><l s="L|2|2"/></sequence></object></keyframes>
<statistics><object uid="52"><statistic name="Memory" type="None" display_unit="MB"/></object></statistics>
<additional_data><rigid><data key="a" data="1"/></rigid></additional_data>
</core><additional_data><gui><data key="lastSimulationFrame" data="100"/></gui></additional_data></mxscene>
)",
    R"(<?xml version="1.0"?>
<mxscene><core version="1.1.0">
<objects><object type="Transform group" uid="3000" name="Old"/><object type="Group" uid="3001" name="G"/></objects>
<connections><connect from="3001" to="3000" type="kIOHierarchy"/></connections>
<property_connections><connect from="3000" to="3001" srcProp="spacing" trgProp="x"/></property_connections>
<properties><object uid="3000"><property name="renderMode" val="Solid"/><property name="cacheDir" val="a/b"/></object></properties>
<keyframes><scene><sequence name="viewFrameRate"><key curve="Step" time="0.5" val="25"/></sequence></scene></keyframes>
</core><additional_data><gui><data key="firstPlaybackFrame" data="3"/><data key="cameraUpAxis" data="1"/></gui></additional_data></mxscene>
)",
};

/// One scene for the whole sweep: a file that loads has its objects deleted again before the next one.
class DamagedSceneFiles : public testing::Test
{
protected:
    DamagedSceneFiles()
    {
        files.scene->setInitialized();
        for (const auto& [id, node] : files.scene->nodes())
            baseline.insert(id);
        managedBaseline = files.managedObjects().size();
    }

    /// Loads `bytes`; checks what every outcome must satisfy and returns the result.
    int check(const QByteArray& bytes, const char* what, std::size_t at)
    {
        const QString path = files.write(bytes);
        MessageCapture capture;
        int result = -1;
        try {
            Version version;
            result = files.load(path, &version);
        } catch (const std::exception& error) {
            ADD_FAILURE() << what << " " << at << ": exception " << error.what();
        } catch (...) {
            ADD_FAILURE() << what << " " << at << ": exception";
        }
        EXPECT_TRUE(result == 0 || result == 1 || result == 3 || result == 4) << what << " " << at << ": " << result;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), bytes) << what << " " << at << ": the file changed";
        if (result == 1) {
            removeLoadedObjects();
        } else {
            EXPECT_FALSE(capture.texts(QtCriticalMsg).empty()) << what << " " << at << ": refused without a message";
            EXPECT_EQ(nodeIds(), baseline) << what << " " << at << ": the node map changed";
            EXPECT_EQ(files.managedObjects().size(), managedBaseline) << what << " " << at << ": objects were left";
        }
        return result;
    }

    std::set<std::uint32_t> nodeIds() const
    {
        std::set<std::uint32_t> ids;
        for (const auto& [id, node] : files.scene->nodes())
            ids.insert(id);
        return ids;
    }

    void removeLoadedObjects()
    {
        for (const auto& [id, node] : std::map<std::uint32_t, Node*>(files.scene->nodes()))
            if (!baseline.contains(id))
                files.scene->deleteObject(node, false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(nodeIds(), baseline);
    }

    SceneFileScene files;
    std::set<std::uint32_t> baseline;
    std::size_t managedBaseline = 0;
};

TEST_F(DamagedSceneFiles, TheSeedsLoad)
{
    for (const char* seed : kSeeds)
        EXPECT_EQ(check(QByteArray(seed), "seed", 0), 1);
}

TEST_F(DamagedSceneFiles, EveryTruncation)
{
    int loaded = 0;
    for (const char* seed : kSeeds) {
        const QByteArray bytes(seed);
        for (int length = 0; length < bytes.size(); ++length)
            loaded += check(bytes.left(length), "truncation", static_cast<std::size_t>(length)) == 1;
    }
    // Cutting only the final line break keeps the document whole.
    EXPECT_LE(loaded, 2);
}

TEST_F(DamagedSceneFiles, SeededByteFlips)
{
    std::mt19937 random(20261218u);
    int results[5] = {};
    for (const char* seed : kSeeds) {
        const QByteArray original(seed);
        std::uniform_int_distribution<int> position(0, static_cast<int>(original.size()) - 1);
        std::uniform_int_distribution<int> mask(1, 255);
        for (int i = 0; i < 1000; ++i) {
            QByteArray bytes = original;
            const int at = position(random);
            bytes[at] = static_cast<char>(bytes[at] ^ mask(random));
            const int result = check(bytes, "flip", static_cast<std::size_t>(at));
            if (result >= 0 && result <= 4)
                ++results[result];
        }
    }
    EXPECT_GT(results[1], 0) << "some flips leave a readable file";
    EXPECT_GT(results[0], 0) << "most flips break the document";
    EXPECT_EQ(results[4], 0) << "a refusal is the reader's, not a missing plug-in";
}

} // namespace
} // namespace Merix::Core
