#include "keyed_node.h"

#include "common/message_capture.h"
#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframes.h"
#include "core/objects/xml_reader_helper.h"
#include "core/persistence/legacy_property_converter.h"
#include "core/scene/merix_core.h"
#include "core/utility/math/vec.h"

#include <QtCore/QBuffer>
#include <QtCore/QXmlStreamWriter>

#include <gtest/gtest.h>

namespace Merix::Core {
namespace {

using Test::KeyedNode;
using Test::MessageCapture;

class KeyframesXmlTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }

    KeyframesXmlTest() { node.setObjectName(QStringLiteral("Ball")); }

    KeySequence& sequence(const char* name) { return *keyframes.getOrCreateKeySequence(&node, name); }

    /// The keyframe part as the scene saver frames it, with the sequences `filter` accepts.
    QString write(
        const Keyframes::SequenceFilter& filter = [](const std::string&) { return true; },
        const Keyframes::KeyFilter& keyFilter = Keyframes::acceptAllKeys) const
    {
        QString text;
        QXmlStreamWriter writer(&text);
        writer.setAutoFormatting(true);
        writer.writeStartElement(QStringLiteral("object"));
        keyframes.writeToStream(&writer, &node, filter, keyFilter);
        writer.writeEndElement();
        return text;
    }

    /// Reads `xml` (an "object" element) into `target`'s keyframes through a verbose reader.
    static void read(const QString& xml, KeyedNode& target, Keyframes& into)
    {
        QByteArray bytes = xml.toUtf8();
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        XMLReaderHelper reader(true);
        reader.startReading(&buffer, QStringLiteral("scene"));
        ASSERT_EQ(reader.readNextStart(), QStringLiteral("object"));
        const LegacyPropertyConverter converter(Version(3, 0, 0));
        into.readFromStream(&reader, &target, &converter);
        EXPECT_FALSE(reader.m_criticalErrorOccurred);
    }

    static std::function<bool(const std::string&)> only(const char* name)
    {
        return [name](const std::string& sequenceName) { return sequenceName == name; };
    }

    KeyedNode node;
    Keyframes keyframes;
};

TEST_F(KeyframesXmlTest, WritesTheEncodedFormInline)
{
    KeySequence& radius = sequence("radius");
    radius.createKeyframe(0.25, 2.0, std::make_shared<LinearCurve>());
    radius.createKeyframe(1.0 / 3.0, 1.0 / 3.0, std::make_shared<StepCurve>());
    radius.createLoopKeyframe(2.0, 2);
    radius.setLocked(true);

    EXPECT_EQ(write(only("radius")),
        QStringLiteral("\n<object>\n"
                       "    <sequence name=\"radius\" locked=\"true\" smoothed=\"true\" enc=\"true\">"
                       "<k s=\"L|0.25|2\"/><k s=\"St|0.3333333333333333|0.3333333333333333\"/><l s=\"L|2|2\"/>\n"
                       "    </sequence>\n"
                       "</object>"));
}

TEST_F(KeyframesXmlTest, ValuesByPropertyKind)
{
    const struct
    {
        const char* name;
        QVariant value;
        const char* text;
    } cases[] = {
        { "density", QVariant(0.1f), "0.1" },
        { "density", QVariant(1.0f / 3.0f), "0.33333334" },
        { "radius", QVariant(123456789.123), "123456789.123" },
        { "mode", QVariant::fromValue(KeyedNode::Mode::Turbo), "Turbo" },
        { "mode", QVariant(2), "Fast" },
        { "enabled", QVariant(true), "true" },
        { "count", QVariant(-12), "-12" },
    };
    for (const auto& c : cases) {
        Keyframes single;
        single.getOrCreateKeySequence(&node, c.name)->createKeyframe(0.0, c.value, std::make_shared<StepCurve>());
        QString text;
        QXmlStreamWriter writer(&text);
        single.writeToStream(&writer, &node, [](const std::string&) { return true; });
        EXPECT_TRUE(text.contains(QStringLiteral("<k s=\"St|0|%1\"/>").arg(QLatin1String(c.text))))
            << c.name << " " << text.toStdString();
    }
}

TEST_F(KeyframesXmlTest, LeavesOutIntegratedInvalidFilteredSequencesAndKeys)
{
    sequence("radius").createKeyframe(0.0, 1.0);
    sequence("radius").setIntegrated(true);
    sequence("count").createLoopKeyframe(1.0, 3); // no valid key
    sequence("density").createKeyframe(0.0, 1.0f);
    sequence("density").createKeyframe(1.0, 2.0f);
    sequence("positionX").createKeyframe(0.0, 4.0);

    const QString all = write();
    EXPECT_FALSE(all.contains(QStringLiteral("\"radius\"")));
    EXPECT_FALSE(all.contains(QStringLiteral("\"count\"")));
    EXPECT_TRUE(all.contains(QStringLiteral("\"density\"")));
    EXPECT_TRUE(all.contains(QStringLiteral("\"positionX\"")));

    const QString filtered = write(only("density"),
        [](const std::string& name, std::shared_ptr<Keyframe> key) { return name == "density" && key->time() > 0.5; });
    EXPECT_FALSE(filtered.contains(QStringLiteral("positionX")));
    EXPECT_TRUE(filtered.contains(QStringLiteral("<k s=\"L|1|2\"/>")));
    EXPECT_FALSE(filtered.contains(QStringLiteral("|0|1")));
}

TEST_F(KeyframesXmlTest, AKeyWithoutTextIsSkippedWithAWarning)
{
    KeySequence& mode = sequence("mode");
    mode.createKeyframe(0.0, QVariant(QStringLiteral("fast")), std::make_shared<StepCurve>());
    mode.createKeyframe(1.0, QVariant(1), std::make_shared<StepCurve>());
    sequence("radius").createKeyframe(0.5, QVariant::fromValue(Math::vec3f { 1.0f, 2.0f, 3.0f }));

    MessageCapture capture;
    const QString text = write();
    EXPECT_TRUE(text.contains(QStringLiteral("enc=\"true\"><k s=\"St|1|Slow\"/>\n    </sequence>")));
    EXPECT_TRUE(text.contains(QStringLiteral("<sequence name=\"radius\" smoothed=\"true\" enc=\"true\"/>")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("</object>")));
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 2u);
}

TEST_F(KeyframesXmlTest, RoundTripKeepsKeysCurvesAndFlags)
{
    KeySequence& radius = sequence("radius");
    radius.createKeyframe(0.0, 1.5, std::make_shared<QuadraticIncreaseCurve>());
    radius.createKeyframe(1.0 / 3.0, 2.5, std::make_shared<StepCurve>());
    radius.createKeyframe(1.0, 0.5);
    radius.setLocked(true);
    radius.setSmoothed(false); // smoothing on reading would replace the curves
    KeySequence& mode = sequence("mode");
    mode.createKeyframe(0.0, 1);
    mode.createKeyframe(1.0, 7);
    mode.createLoopKeyframe(2.0, 2); // a loop key of an enumeration: its count has no key name
    sequence("positionZ").createKeyframe(0.5, -2.0);
    sequence("positionZ").setSmoothed(false);

    KeyedNode copy;
    Keyframes readBack;
    read(write(), copy, readBack);

    for (const char* name : { "radius", "mode", "positionZ" }) {
        SCOPED_TRACE(name);
        const auto original = keyframes.getKeySequence(name);
        const auto restored = readBack.getKeySequence(name);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->isLocked(), original->isLocked());
        EXPECT_EQ(restored->isSmoothed(), original->isSmoothed());
        ASSERT_EQ(restored->keys().size(), original->keys().size());
        for (std::size_t i = 0; i < original->keys().size(); ++i) {
            const Keyframe& a = *original->keys()[i];
            const Keyframe& b = *restored->keys()[i];
            EXPECT_EQ(b.time(), a.time()); // 1/3 too: key times are written to read back exactly
            EXPECT_EQ(b.isLoop(), a.isLoop());
            EXPECT_EQ(b.value().toDouble(), a.value().toDouble());
            if (!a.isLoop()) {
                EXPECT_EQ(b.curve()->type(), a.curve()->type());
            }
        }
    }
    readBack.getKeySequence("mode")->validateLoopKeyframes();
    EXPECT_TRUE(readBack.getKeySequence("mode")->keys()[2]->isLoopValid());
}

TEST_F(KeyframesXmlTest, ReadsTheOlderPlainForm)
{
    const QString xml = QStringLiteral("<object>"
                                       "<sequence name=\"radius\" locked=\"true\">"
                                       "<key curve=\"Step\" time=\"0.5\" val=\"2.5\"/>"
                                       "<key val=\"3\"/>"
                                       "<key curve=\"Linear\" time=\"2\"/>" // no value
                                       "<other/>"
                                       "</sequence>"
                                       "<note/>"
                                       "</object>");
    sequence("radius").setSmoothed(true);
    MessageCapture capture; // the key without a value
    read(xml, node, keyframes);

    const auto radius = keyframes.getKeySequence("radius");
    ASSERT_EQ(radius->keys().size(), 2u);
    EXPECT_EQ(radius->keys()[0]->time(), 0.0);
    EXPECT_EQ(radius->keys()[0]->value().toDouble(), 3.0);
    EXPECT_NE(dynamic_cast<LinearCurve*>(radius->keys()[0]->curve().get()), nullptr);
    EXPECT_EQ(radius->keys()[1]->time(), 0.5);
    EXPECT_NE(dynamic_cast<StepCurve*>(radius->keys()[1]->curve().get()), nullptr);
    EXPECT_TRUE(radius->isLocked());
    EXPECT_FALSE(radius->isSmoothed()); // no "smoothed" attribute: smoothing off
}

TEST_F(KeyframesXmlTest, ReadsEncodedKeysAndSkipsMalformedOnes)
{
    const QString xml = QStringLiteral("<object><sequence name=\"radius\" enc=\"true\" smoothed=\"false\">"
                                       "<k s=\"L|0|2.5\"/><k s=\"St|1|3.5\"/><k s=\"XX|3|1\"/><l s=\"L|2|3\"/>"
                                       "<k s=\"L|4\"/><k s=\"L|5|1|2\"/><key curve=\"Step\" time=\"6\" val=\"1\"/>"
                                       "</sequence></object>");
    read(xml, node, keyframes);

    // "L|5|1|2" splits at its first two separators: its value "1|2" is no number, and the key is skipped rather
    // than read as 0.
    const auto& keys = keyframes.getKeySequence("radius")->keys();
    ASSERT_EQ(keys.size(), 4u);
    for (const auto& key : keys)
        EXPECT_NE(key->time(), 5.0);
    EXPECT_EQ(keys[0]->time(), 0.0);
    EXPECT_NE(dynamic_cast<LinearCurve*>(keys[0]->curve().get()), nullptr);
    EXPECT_EQ(keys[1]->value().toDouble(), 3.5);
    EXPECT_NE(dynamic_cast<StepCurve*>(keys[1]->curve().get()), nullptr);
    EXPECT_TRUE(keys[2]->isLoop());
    EXPECT_EQ(keys[2]->time(), 2.0);
    EXPECT_EQ(keys[2]->value(), QVariant(3));
    EXPECT_NE(dynamic_cast<LinearCurve*>(keys[3]->curve().get()), nullptr); // unknown short name
}

TEST_F(KeyframesXmlTest, WarnsAboutUnknownPropertiesAndUnreadableValues)
{
    const QString xml
        = QStringLiteral("<object>\n"
                         "<sequence name=\"noSuch\" enc=\"true\"><k s=\"L|0|1\"/></sequence>\n"
                         "<sequence name=\"lookAtY\" enc=\"true\"><k s=\"L|0|1\"/></sequence>\n"
                         "<sequence name=\"mode\" enc=\"true\"><k s=\"St|0|Warp\"/><k s=\"St|1|Fast\"/></sequence>\n"
                         "</object>");
    MessageCapture capture;
    read(xml, node, keyframes);

    const int modeType = node.metaObject()->property(node.metaObject()->indexOfProperty("mode")).userType();
    EXPECT_EQ(capture.texts(QtWarningMsg),
        (std::vector<QString> {
            QStringLiteral("scene:2: Keyframe-Property noSuch for object Ball does not exist."),
            QStringLiteral("scene:3: Keyframe-Property lookAtY for object Ball does not exist."),
            QStringLiteral("scene:3: Note: The lookAt property is deprecated since Calvento 1.3. Have a look at the "
                           "new Lookat connection."),
            QStringLiteral("scene:4: Keyframe with Qt type \"%1\" cannot be loaded.").arg(modeType),
        }));
    EXPECT_EQ(keyframes.getKeySequence("noSuch"), nullptr);
    ASSERT_NE(keyframes.getKeySequence("mode"), nullptr);
    ASSERT_EQ(keyframes.getKeySequence("mode")->keys().size(), 1u);
    EXPECT_EQ(keyframes.getKeySequence("mode")->keys()[0]->value(), QVariant(2));
}

TEST_F(KeyframesXmlTest, ATruncatedDocumentKeepsTheKeysBeforeTheBreakAndReportsIt)
{
    QByteArray bytes("<object><sequence name=\"radius\" enc=\"true\"><k s=\"L|0|1\"/><k s=\"L|1|2\"/>");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    XMLReaderHelper reader(false);
    reader.startReading(&buffer, QStringLiteral("scene"));
    ASSERT_EQ(reader.readNextStart(), QStringLiteral("object"));
    MessageCapture capture;
    keyframes.readFromStream(&reader, &node, nullptr);

    EXPECT_TRUE(reader.m_criticalErrorOccurred);
    EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
    EXPECT_EQ(keyframes.getKeySequence("radius")->keys().size(), 2u);
}

TEST_F(KeyframesXmlTest, SmoothedAttributeSmoothsOnRead)
{
    const QString xml = QStringLiteral("<object><sequence name=\"radius\" smoothed=\"true\" enc=\"true\">"
                                       "<k s=\"L|0|0\"/><k s=\"L|1|1\"/><k s=\"L|2|0\"/></sequence></object>");
    read(xml, node, keyframes);
    const auto radius = keyframes.getKeySequence("radius");
    EXPECT_TRUE(radius->isSmoothed());
    EXPECT_NE(dynamic_cast<SplineCurve*>(radius->keys()[0]->curve().get()), nullptr);
}

} // namespace
} // namespace Merix::Core
