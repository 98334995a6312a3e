#include "scene_file_support.h"

#include "common/message_capture.h"
#include "core/persistence/loading_manager.h"
#include "core/persistence/scene_loader.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace Merix::Core {
namespace {

using Test::MessageCapture;
using Test::RecordingProgress;
using Test::SceneFileScene;

QByteArray sceneWithVersion(const char* version)
{
    return QByteArray("<?xml version=\"1.0\"?>\n<mxscene>\n<core version=\"") + version
        + "\">\n<objects>\n<object type=\"Transform group\" uid=\"2000\" "
          "name=\"A\"/>\n</objects>\n</core>\n</mxscene>\n";
}

const QString kNoPlugin = QStringLiteral("Loading Scene: No plugin found to open the given scene file.");

struct LoadingManagerTest : testing::Test
{
    SceneFileScene files;
};

TEST_F(LoadingManagerTest, TheSceneLoaderIsTheOnePlugin)
{
    const LoadingManager manager;
    ASSERT_EQ(manager.plugins().size(), 1u);
    const LoadingPlugin& loader = *manager.plugins().front();
    EXPECT_EQ(loader.pluginName(), QStringLiteral("SceneLoader"));
    EXPECT_EQ(loader.pluginVersion(), Version(3, 1, 0));
    EXPECT_EQ(loader.pluginVendor(), QStringLiteral("TALMOR Technology GmbH"));
    EXPECT_EQ(loader.pluginHelp(), QStringLiteral("Loading plugin for Calvento scene files."));
    EXPECT_TRUE(loader.fileEndingSupported(QStringLiteral("mxscene")));
    for (const char* suffix : { "MXSCENE", "jxscene", "xml", "" })
        EXPECT_FALSE(loader.fileEndingSupported(QString::fromLatin1(suffix))) << suffix;
}

TEST_F(LoadingManagerTest, FilesThatCannotBeReadGiveThree)
{
    MessageCapture capture;
    Version version(9, 9, 9);
    EXPECT_EQ(SceneSerializer::readSceneFile(
                  files.dir.path() + QStringLiteral("/missing.mxscene"), nullptr, &version, nullptr, false),
        0);
    EXPECT_TRUE(capture.messages().empty()) << "a null scene is refused silently";

    EXPECT_EQ(files.load(files.dir.path(), &version), 3);
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QStringLiteral("Scene file is a directory!") });

    capture.clear();
    EXPECT_EQ(files.load(files.dir.path() + QStringLiteral("/missing.mxscene"), &version), 3);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        (std::vector<QString> {
            QStringLiteral("Scene file does not exist!"), QStringLiteral("Scene file is not readable!") }));
    EXPECT_EQ(version, Version(9, 9, 9));
}

TEST_F(LoadingManagerTest, OnlyTheLowerCaseEndingFindsAPlugin)
{
    for (const char* name : { "s.MXSCENE", "s.jxscene" }) {
        MessageCapture capture;
        Version version(9, 9, 9);
        EXPECT_EQ(files.load(files.write(sceneWithVersion("5.1.0"), QString::fromLatin1(name)), &version), 4) << name;
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { kNoPlugin }) << name;
        EXPECT_EQ(version, Version(9, 9, 9));
    }
}

TEST_F(LoadingManagerTest, VersionsOfTheSameMajorAndMinorAndOlderOnesDownToZeroFourLoad)
{
    ASSERT_EQ(MerixCore::getVersion().toReleaseString(), QStringLiteral("5.1.0")) << "the table assumes core 5.1.0";
    for (const char* text : { "5.1.9", "5.1.0-beta", "0.4.0", "5.0.7" }) {
        SceneFileScene fresh;
        MessageCapture capture;
        Version version;
        EXPECT_EQ(fresh.loadText(sceneWithVersion(text), &version), 1) << text;
        EXPECT_EQ(version, Version(QString::fromLatin1(text))) << text;
        EXPECT_TRUE(capture.texts(QtCriticalMsg).empty()) << text;
        EXPECT_NE(fresh.scene->findNode(2000), nullptr) << text;
    }
}

TEST_F(LoadingManagerTest, UnsupportedVersionsAreRefusedWithTheVersionsNamed)
{
    const struct
    {
        const char* core;
        const char* named;
    } cases[] = { { "<core version=\"5.2.0\">", "\"5.2.0\"" }, { "<core version=\"0.3.9\">", "\"0.3.9\"" },
        { "<core>", "\"0.0.0\"" } };
    for (const auto& c : cases) {
        SceneFileScene fresh;
        MessageCapture capture;
        const std::size_t before = fresh.managedObjects().size();
        QByteArray xml = sceneWithVersion("5.1.0");
        xml.replace("<core version=\"5.1.0\">", c.core);
        EXPECT_EQ(fresh.loadText(xml), 0) << c.core;
        // The refusal ends with its cause: the file's type was not the matter.
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> {
                QStringLiteral("Scene file version  %1  is not supported by MERIX Core Version  \"5.1.0\" .")
                    .arg(QLatin1String(c.named)) })
            << c.core;
        EXPECT_EQ(fresh.scene->findNode(2000), nullptr);
        EXPECT_EQ(fresh.managedObjects().size(), before) << "the parse stopped before the objects";
    }
}

TEST_F(LoadingManagerTest, AVersionThatIsNoVersionEndsTheLoadAsAnException)
{
    MessageCapture capture;
    Version version(9, 9, 9);
    EXPECT_EQ(files.loadText(sceneWithVersion("x.1.0"), &version), 0);
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Exception on scene loading: Version::setVersionFromString: Major version not a number.")));
    EXPECT_FALSE(capture.contains(QtCriticalMsg, kNoPlugin));
    EXPECT_EQ(version, Version(9, 9, 9));
}

TEST_F(LoadingManagerTest, RootsThatAreNotSceneRootsAreRefusedWithTheirCause)
{
    const struct
    {
        const char* xml;
        const char* cause;
    } roots[] = {
        { "<mxscene format=\"2\"><core version=\"5.1.0\"/></mxscene>",
            "s.mxscene:1: The root element \"mxscene\" has attributes; scene files of this version have none." },
        { "<scene><core version=\"5.1.0\"/></scene>", "s.mxscene:1: Not a scene file: the root element is \"scene\"." },
        { "<jxscene a=\"\"><core version=\"5.1.0\"/></jxscene>",
            "s.mxscene:1: The root element \"jxscene\" has attributes; scene files of this version have none." },
    };
    for (const auto& root : roots) {
        MessageCapture capture;
        EXPECT_EQ(files.loadText(QByteArray("<?xml version=\"1.0\"?>") + root.xml), 0) << root.xml;
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QString::fromUtf8(root.cause) }) << root.xml;
    }
    EXPECT_EQ(files.loadText("<?xml version=\"1.0\"?><jxscene><core version=\"5.1.0\"/></jxscene>"), 1)
        << "the older root name";
    MessageCapture capture;
    EXPECT_EQ(files.loadText("garbage"), 0);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("s.mxscene:1: Start tag expected."))) << "no XML";
    EXPECT_FALSE(capture.contains(QtCriticalMsg, kNoPlugin));
    capture.clear();
    EXPECT_EQ(files.loadText(""), 0);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("s.mxscene:1: Unknown or incorrect XML header.")))
        << "an empty file";
}

TEST_F(LoadingManagerTest, AnUnknownTopLevelElementFailsOnlyAfterTheWholeDocument)
{
    const QByteArray xml = "<?xml version=\"1.0\"?>\n"
                           "<mxscene>\n"
                           "<foo/>\n"
                           "<core version=\"5.1.0\">\n"
                           "<objects>\n"
                           "<object type=\"Transform group\" uid=\"2000\" name=\"A\"/>\n"
                           "<object type=\"No such type\" uid=\"2001\" name=\"B\"/>\n"
                           "</objects>\n"
                           "</core>\n"
                           "</mxscene>\n";
    MessageCapture capture;
    const std::size_t before = files.managedObjects().size();
    const std::size_t nodes = files.scene->nodes().size();
    EXPECT_EQ(files.loadText(xml), 0);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("s.mxscene:3: Element \"foo\" not known.")));
    EXPECT_TRUE(Merix::Test::hasFileWarning(
        capture, QStringLiteral("Could not create object with plugin name \"No such type\"."), 7))
        << "the objects after the unknown element were read";
    EXPECT_EQ(files.scene->nodes().size(), nodes);
    EXPECT_EQ(files.managedObjects().size(), before) << "the object the refused file made is gone again";
    EXPECT_EQ(files.byName(QStringLiteral("A")), nullptr);
}

TEST_F(LoadingManagerTest, AnAbortAfterReadingGivesZeroAndAddsNothing)
{
    RecordingProgress progress;
    progress.abort = true;
    MessageCapture capture;
    const std::size_t before = files.managedObjects().size();
    EXPECT_EQ(files.loadText(sceneWithVersion("5.1.0"), nullptr, false, &progress), 0);
    EXPECT_FALSE(capture.contains(QtCriticalMsg, kNoPlugin));
    EXPECT_EQ(files.scene->findNode(2000), nullptr);
    EXPECT_EQ(files.managedObjects().size(), before);

    // A refused file with an abort request: no "No plugin" message either.
    EXPECT_EQ(files.loadText(sceneWithVersion("5.2.0"), nullptr, false, &progress), 0);
    EXPECT_FALSE(capture.contains(QtCriticalMsg, kNoPlugin));
}

TEST_F(LoadingManagerTest, ProgressTextsFollowTheSections)
{
    const QByteArray xml = "<mxscene><core version=\"5.1.0\"><objects/><slots/><connections/><property_connections/>"
                           "<properties/><keyframes/><statistics/><additional_data/></core></mxscene>";
    RecordingProgress progress;
    EXPECT_EQ(files.loadText("<?xml version=\"1.0\"?>" + xml, nullptr, false, &progress), 1);
    EXPECT_EQ(progress.texts,
        (std::vector<QString> { QStringLiteral("Parsing scene file"), QStringLiteral("Parsing objects"),
            QStringLiteral("Parsing slots"), QStringLiteral("Parsing connections"),
            QStringLiteral("Parsing all object properties"), QStringLiteral("Parsing keyframes"),
            QStringLiteral("Parsing user data for statistics"), QStringLiteral("Parsing additional data"),
            QStringLiteral("Adding objects to scene") }));
}

TEST_F(LoadingManagerTest, AnExceptionWhileReadingRemovesWhatTheFileMade)
{
    // A version text that does not parse throws; the objects of the first "core" were made by then.
    const QByteArray xml = "<?xml version=\"1.0\"?>\n<mxscene><core version=\"5.1.0\">"
                           "<objects><object type=\"Transform group\" uid=\"2000\" name=\"A\"/></objects>"
                           "</core><core version=\"five\"/></mxscene>";
    MessageCapture capture;
    Version version(9, 9, 9);
    const std::size_t before = files.managedObjects().size();
    EXPECT_EQ(files.loadText(xml, &version), 0);
    const std::vector<QString> criticals = capture.texts(QtCriticalMsg);
    EXPECT_TRUE(std::any_of(criticals.begin(), criticals.end(),
        [](const QString& text) { return text.startsWith(QStringLiteral("Exception on scene loading: ")); }));
    EXPECT_EQ(version, Version(9, 9, 9));
    EXPECT_EQ(files.managedObjects().size(), before);
    EXPECT_EQ(files.byName(QStringLiteral("A")), nullptr);
}

TEST(SceneLoaderUid, UidsAreUnsignedDecimalNumbers)
{
    const struct
    {
        const char* text;
        std::optional<std::uint32_t> uid;
    } cases[] = { { "5", 5u }, { "+5", 5u }, { "4294967295", 4294967295u }, { "-1", std::nullopt },
        { "4294967296", std::nullopt }, { "", std::nullopt }, { "0x10", std::nullopt }, { "1.0", std::nullopt } };
    for (const auto& c : cases) {
        QXmlStreamAttributes attributes;
        attributes.append(QStringLiteral("uid"), QString::fromLatin1(c.text));
        EXPECT_EQ(SceneLoader::getObjectUid(attributes, QStringLiteral("uid")), c.uid) << c.text;
    }
    EXPECT_EQ(SceneLoader::getObjectUid(QXmlStreamAttributes(), QStringLiteral("uid")), std::nullopt);
}

} // namespace
} // namespace Merix::Core
