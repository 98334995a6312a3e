#include "core/solvers/deleted_particles_serializer.h"
#include "core/statistics/legacy_statistic_name_mapper.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Merix::Core;

namespace {

using Identifier = StatisticMetaInfo::Identifier;

/// The display name after mapping `name` (read without reduction) at `version` for `kind`.
std::string mapped(const std::string& name, int version, const std::optional<std::string>& kind,
    const StatisticTypeInfoInterface& type = StatisticType::None())
{
    Identifier identifier(name, type);
    LegacyStatisticNameMapper::apply(&identifier, version, kind);
    return StatisticMetaInfo::displayName(identifier);
}

} // namespace

TEST(LegacyStatisticNames, TableHoldsEveryOldName)
{
    const LegacyStatisticNameMapper::Mapping& table = LegacyStatisticNameMapper::mappingPre50();
    EXPECT_EQ(table.size(), 277u);
    const std::tuple<const char*, const char*, ReductionType> samples[] = {
        { "Acceleration x", "Acceleration X", ReductionTypeNamespace::None },
        { "Culled non-surface particles", "Culled Non-surface Particles", ReductionTypeNamespace::None },
        { "fill 3D texture", "Fill 3D Texture", ReductionTypeNamespace::None },
        { "Max-Acc", "Acceleration", ReductionTypeNamespace::Maximum },
        { "mean dens.", "Density", ReductionTypeNamespace::Average },
        { "summed volume", "Volume", ReductionTypeNamespace::Cumulative },
        { "Total Volume", "Volume", ReductionTypeNamespace::Sum },
        { "Volume", "Air Volume", ReductionTypeNamespace::None },
        { "net total force x", "Tot. Force X", ReductionTypeNamespace::None },
        { "SnowSolver boundary viscosity solve", "SnowSolver: Solve Boundary Viscosity", ReductionTypeNamespace::None },
    };
    for (const auto& [oldName, currentName, type] : samples) {
        SCOPED_TRACE(oldName);
        ASSERT_TRUE(table.contains(oldName));
        EXPECT_EQ(table.at(oldName), std::make_pair(std::string(currentName), type));
    }
    // Keys compare byte by byte.
    EXPECT_TRUE(table.contains("position x"));
    EXPECT_TRUE(table.contains("Position x"));
    EXPECT_FALSE(table.contains("POSITION X"));
}

TEST(LegacyStatisticNames, VersionAndObjectKindDecideWhatIsMapped)
{
    const std::string any = "Sphere";
    struct Case
    {
        const char* name;
        int version;
        std::optional<std::string> kind;
        const char* expected;
    };
    const Case cases[] = {
        // No object kind: nothing at all.
        { "max vel.", 52, std::nullopt, "max vel." },
        { "Stuck", 55, std::nullopt, "Stuck" },
        // Newer streams: only the deleted-particles rule.
        { "max vel.", 55, any, "max vel." },
        { "Stuck", 55, "Deleted particles visualizer", "Cum. Deleted Stuck Particles" },
        { "High pressure", 54, "Deleted particles visualizer", "Cum. Deleted High Pressure Particles" },
        { "CFL violation", 52, "Deleted particles visualizer", "Cum. Deleted CFL Violating Particles" },
        { "deleted particles", 55, "Deleted particles visualizer", "Cum. Deleted Particles" },
        // Older streams: the kind rules, then the table.
        { "max vel.", 53, any, "Max. Velocity" },
        { "mean vel.", 53, std::string(), "Avg. Velocity" },
        { "CFL time step", 53, "Particle rigid body", "CFL Time Step" },
        { "CFL time step", 53, any, "Min. CFL Time Step" },
        { "Total wet area of Box", 53, "Wetting sensor", "Cum. Wet Area" },
        { "Current wettage of Box", 53, "Wetting sensor", "Wettage" },
        { "Current wet area of Box", 52, "Wetting sensor", "Wet Area" },
        { "Total wettage of Box", 52, "Wetting sensor", "Cum. Wettage" },
        { "Density", 53, "Air Object", "Air Density" },
        { "Density", 53, any, "Density" },
        { "Volume", 53, any, "Air Volume" },
        { "Mass", 52, "Wetting sensor", "Air Mass" },
        { "Stuck", 53, any, "Stuck" },
        { "Unknown thing", 52, any, "Unknown thing" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(c.version));
        EXPECT_EQ(mapped(c.name, c.version, c.kind), c.expected);
    }
}

TEST(LegacyStatisticNames, TableTypesAreMadeByCreateSynchData)
{
    Identifier identifier("mean vel.", StatisticType::None());
    LegacyStatisticNameMapper::apply(&identifier, 53, std::string());
    EXPECT_EQ(dynamic_cast<const StatisticType::Average&>(identifier.typeInfo()).weight(), 0.0);
    // The rules that keep the type keep it.
    EXPECT_EQ(mapped("Density", 53, "Air Object", StatisticType::Maximum()), "Max. Air Density");
}

TEST(LegacyStatisticNames, MappingTwiceChangesOnlyTheVolumeChain)
{
    for (const auto& [oldName, entry] : LegacyStatisticNameMapper::mappingPre50()) {
        Identifier identifier(oldName, StatisticType::None());
        LegacyStatisticNameMapper::apply(&identifier, 53, std::string());
        const std::string once = StatisticMetaInfo::displayName(identifier);
        LegacyStatisticNameMapper::apply(&identifier, 53, std::string());
        const bool chained = oldName == "summed volume" || oldName == "Total Volume";
        EXPECT_EQ(StatisticMetaInfo::displayName(identifier) != once, chained) << oldName;
    }
    EXPECT_EQ(LegacyStatisticNameMapper::preMappingStatisticVersion(), 53);
}

TEST(DeletedParticleStatistics, NamesByCriterion)
{
    using S = DeletedParticlesSerializer;
    EXPECT_EQ(S::statisticName(S::CflViolation), "Deleted CFL Violating Particles");
    EXPECT_EQ(S::statisticName(S::StuckParticle), "Deleted Stuck Particles");
    EXPECT_EQ(S::statisticName(S::HighPressure), "Deleted High Pressure Particles");
    EXPECT_EQ(S::totalDeletedStatisticName(), "Deleted Particles");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [] { S::statisticName(static_cast<S::DeletionCriterion>(7)); }, "Unknown criterion7");
}
