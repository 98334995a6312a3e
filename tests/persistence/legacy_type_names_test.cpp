#include "legacy_test_support.h"

#include "core/persistence/loading_plugin.h"
#include "core/sources/area_source.h"
#include "core/sources/seed_point.h"

#include <gtest/gtest.h>

namespace Merix::Core {
namespace {

using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;
using Merix::Test::seedFile;

TEST(LegacyTypeNamesTest, OldTypeNamesMapToTheirCurrentFactoriesAndOthersPassUnchanged)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Mesh sensor", "Wetting sensor" },
        { "Dual Contouring Mesher", "Merix Mesher" },
        { "IISPH solver", "Merix Solver" },
        { "Heat flux sensor", "Thermal sensor" },
        { "Seed point", "Point" },
        { "Box sink", "Box domain" },
        { "Cylinder sink", "Cylindrical domain" },
        { "Velocity particle killer", "Maximum velocity condition" },
        { "Block source", "Volume Source" },
        { "Clipping plane", "Clipping object" },
        { "Phong material", "Surface material" },
        { "Texture material", "Textured surface material" },
        { "Water material", "Volumetric material" },
        { "Square source", "Area source" },
        { "Circle source", "Area source" },
        { "Flat jet source", "Area source" },
        { "Rain source", "Area source" },
        { "Rigid Volume", "Solid Volume Solver" },
        { "Rigid Volume Solver", "Solid Volume Solver" },
        { "Air Flow Visualizer", "Vector field visualizer" },
        { "Rigid Volume Source", "Solid Volume Source" },
        // Not in the table: the comparison is exact and case-sensitive, current names stay.
        { "rain source", "rain source" },
        { "Rain Source", "Rain Source" },
        { "", "" },
        { "Area source", "Area source" },
        { "Wetting sensor", "Wetting sensor" },
    };
    for (const auto& [oldName, newName] : cases)
        EXPECT_EQ(LoadingPlugin::mapOldPluginTypeToNew(QString::fromLatin1(oldName)), QString::fromLatin1(newName))
            << oldName;
}

TEST(LegacyTypeNamesTest, OldSourceTypesBecomeAreaSourcesWithTheirShapeAndEmissionUnlessTheFileSaysOtherwise)
{
    SceneFileScene files;
    const QByteArray xml = seedFile("1.0.0", R"(<objects>
<object type="Rain source" uid="2000" name="Rain"/>
<object type="Square source" uid="2001" name="Square"/>
<object type="Circle source" uid="2002" name="Circle"/>
<object type="Flat jet source" uid="2003" name="Jet"/>
<object type="Circle source" uid="2004" name="Overridden"/>
<object type="Seed point" uid="2005" name="Seed"/>
<object type="rain source" uid="2006" name="Lower"/>
</objects>
<properties>
<object uid="2004"><property name="areaType" val="Cone"/><property name="emitType" val="Rain"/></object>
</properties>
)");
    MessageCapture capture;
    ASSERT_EQ(files.loadText(xml), 1);
    const struct
    {
        const char* name;
        AreaSource::AreaType area;
        AreaSource::EmitType emit;
    } sources[] = {
        { "Rain", AreaSource::Rectangle, AreaSource::Rain },
        { "Square", AreaSource::Rectangle, AreaSource::Continuous },
        { "Circle", AreaSource::Circle, AreaSource::Continuous },
        { "Jet", AreaSource::FlatJet, AreaSource::Continuous },
        { "Overridden", AreaSource::Cone, AreaSource::Rain },
    };
    for (const auto& expected : sources) {
        auto* source = dynamic_cast<AreaSource*>(files.byName(QString::fromLatin1(expected.name)));
        ASSERT_NE(source, nullptr) << expected.name;
        EXPECT_EQ(source->areaType(), expected.area) << expected.name;
        EXPECT_EQ(source->emitType(), expected.emit) << expected.name;
        EXPECT_EQ(source->velocityFieldMaxSpeed(), -1.0);
    }
    EXPECT_NE(dynamic_cast<SeedPoint*>(files.byName(QStringLiteral("Seed"))), nullptr);
    EXPECT_EQ(files.byName(QStringLiteral("Lower")), nullptr);
    EXPECT_TRUE(Merix::Test::hasFileWarning(
        capture, QStringLiteral("Could not create object with plugin name \"rain source\".")));
}

} // namespace
} // namespace Merix::Core
