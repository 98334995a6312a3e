// The volume source: its settings and the rule that ties quality to seed-point filling, the particle count and
// caption, its answers to the volume component, and the generation around the filling (bad point, particle
// limit, the quality hand-off to the receiver, progress, dirty sampling and preview).

#include "core/sources/volume_source.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/geometry/line_geometry.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/range_interface.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/seed_point.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/exceptions.h"
#include "core/utility/memory_consumption.h"
#include "core/utility/progress_interface.h"
#include "core/utility/string_utils.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "solvers/solver_scene_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;
using Merix::Test::TestParticleSolver;

namespace VolumeSourceTest {

/// Keeps the range and the last value it was given, and every text.
class StepProgress : public ProgressInterface
{
public:
    bool getAbortRequested() override { return false; }
    void setProgressRange(int minimum, int maximum) override { range = { minimum, maximum }; }
    void setProgress(int v) override { value = v; }
    void incrementProgress(int steps) override { value += steps; }
    void setProgressText(const QString& text) override { texts.push_back(text); }
    int getProgress() const override { return value; }
    std::pair<int, int> getProgressRange() const override { return range; }

    std::pair<int, int> range { 0, 0 };
    int value = -1;
    std::vector<QString> texts;
};

/// A scene with a volume source "Block" of unit scale and a receiver.
struct SourceScene
{
    SourceScene()
    {
        scene.setInitialized();
        scene.setProgressInterface(&progress);
        source = dynamic_cast<VolumeSource*>(
            scene.createObject(QStringLiteral("Volume Source"), QStringLiteral("Block"), Constants::InitMode::New, 0));
    }
    ~SourceScene() { scene.setProgressInterface(nullptr); }

    /// A test solver as the receiver; the source keeps its own spacing.
    TestParticleSolver& connectTestSolver()
    {
        ConnectionSlotInterface::connect_throw(
            &source->particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
        return solver;
    }
    MerixSolver* connectLiquid(double spacing)
    {
        auto* liquid = dynamic_cast<MerixSolver*>(
            scene.createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        liquid->setSpacing(spacing);
        if (source->receiver() != liquid)
            ConnectionSlotInterface::connect_throw(
                &source->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());
        return liquid;
    }

    Merix::Test::SolverScene solvers;
    Scene& scene = solvers.managed.scene;
    StepProgress progress;
    TestParticleSolver solver;
    VolumeSource* source = nullptr;
};

const PropertyMetaInfo& record(VolumeSource& source, const char* name)
{
    const PropertyMetaInfo* info = source.propertyMetaInfo(QString::fromLatin1(name));
    if (!info)
        throw std::logic_error(std::string("no record of ") + name);
    return *info;
}

const std::string kQualityRefused = "The \"quality\" fill method is only supported for seedpoint filling. Please "
                                    "choose seedpoint filling first.";

TEST(VolumeSource, NewSourceHasItsDefaultsPropertiesAndStatistics)
{
    SourceScene s;
    ASSERT_NE(s.source, nullptr);
    VolumeSource& source = *s.source;
    EXPECT_EQ(source.fillType(), VolumeComponent::seedpoint);
    EXPECT_EQ(source.fillMethod(), VolumeSource::quality);
    EXPECT_FALSE(source.useMaxVolume());
    EXPECT_EQ(source.maxVolume(), 1.0);
    EXPECT_FALSE(source.useVolumeGenerationFrame());
    EXPECT_EQ(source.propertyMetaInfo(QStringLiteral("volumeGenerationFrame")), nullptr);

    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
    };
    for (const Row& row :
        { Row { "fillMethod", "fill method", "Settings" }, Row { "useMaxVolume", "use max volume", "Settings" },
            Row { "maxVolume", "max volume", "Settings" }, Row { "fillType", "fill type", "Volume settings" } }) {
        const PropertyMetaInfo& info = record(source, row.name);
        EXPECT_EQ(info.m_DisplayName, QString::fromLatin1(row.displayName)) << row.name;
        EXPECT_EQ(info.m_Group, QString::fromLatin1(row.group)) << row.name;
        EXPECT_FALSE(info.m_Keyable) << row.name;
    }
    EXPECT_EQ(record(source, "fillMethod").m_EnumInfo.displayName(VolumeSource::poisson_hybrid), "poisson_hybrid");
    const Properties::RangeInterface& range = record(source, "maxVolume").m_QuantityInfo.range();
    EXPECT_FALSE(range.isInside(QVariant(-1e-9)));
    EXPECT_TRUE(range.isInside(QVariant(0.0)));
    EXPECT_TRUE(range.isInside(QVariant(1e30)));

    // The maximum volume is shown only while it is used.
    EXPECT_FALSE(record(source, "maxVolume").m_ShowInPropertyEditor);
    source.setProperty("useMaxVolume", true);
    EXPECT_TRUE(record(source, "maxVolume").m_ShowInPropertyEditor);
    source.setProperty("useMaxVolume", false);
    EXPECT_FALSE(record(source, "maxVolume").m_ShowInPropertyEditor);

    // The method is stored by its key.
    source.setProperty("fillType", QVariant::fromValue(VolumeComponent::all));
    source.setProperty("fillMethod", QVariant::fromValue(VolumeSource::hexagonal));
    EXPECT_EQ(source.fillMethod(), VolumeSource::hexagonal);
    EXPECT_STREQ(QMetaEnum::fromType<VolumeSource::FillMethod>().valueToKey(source.fillMethod()), "hexagonal");

    for (const char* name : { "Generate Volume", "Fill Volume" })
        EXPECT_NE(source.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None())), nullptr)
            << name;
}

TEST(VolumeSource, LeavingSeedPointFillingTurnsQualityIntoUniformWithAWarning)
{
    SourceScene s;
    VolumeSource& source = *s.source;
    const PropertyMetaInfo& methods = record(source, "fillMethod");
    EXPECT_TRUE(methods.m_EnumInfo.isEnabled(VolumeSource::quality));
    {
        MessageCapture capture;
        source.setFillType(VolumeComponent::all);
        EXPECT_EQ(source.fillMethod(), VolumeSource::uniform);
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Block : The fill method quality is not compatible with "
                                                          "the chosen fill type and has been adjusted to uniform")))
            << warnings[0].toStdString();
    }
    EXPECT_FALSE(methods.m_EnumInfo.isEnabled(VolumeSource::quality));
    EXPECT_TRUE(methods.m_EnumInfo.isEnabled(VolumeSource::hexagonal));

    // Back to seed points: quality is offered again, but not restored.
    source.setFillType(VolumeComponent::seedpoint);
    EXPECT_TRUE(methods.m_EnumInfo.isEnabled(VolumeSource::quality));
    EXPECT_EQ(source.fillMethod(), VolumeSource::uniform);

    // A method other than quality stays when the fill type changes, without a warning.
    source.setFillMethod(VolumeSource::poisson_full);
    MessageCapture quiet;
    source.setFillType(VolumeComponent::inside);
    EXPECT_EQ(source.fillMethod(), VolumeSource::poisson_full);
    EXPECT_TRUE(quiet.texts(QtWarningMsg).empty());
}

TEST(VolumeSource, QualityWithoutSeedPointsIsRefusedOnceInitialised)
{
    SourceScene s;
    VolumeSource& source = *s.source;
    ASSERT_TRUE(source.isInitialized());
    source.setFillType(VolumeComponent::inside);
    source.setFillMethod(VolumeSource::hexagonal);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { source.setFillMethod(VolumeSource::quality); }, kQualityRefused);
    EXPECT_EQ(source.fillMethod(), VolumeSource::hexagonal);
    // Through the property too.
    {
        MessageCapture capture;
        EXPECT_THROW(source.setProperty("fillMethod", QVariant::fromValue(VolumeSource::quality)), std::runtime_error);
    }
    EXPECT_EQ(source.fillMethod(), VolumeSource::hexagonal);

    // While a scene loads (not initialised yet) every method is taken.
    VolumeSource loading(nullptr);
    loading.initializeProperties();
    loading.setFillType(VolumeComponent::inside);
    loading.setFillMethod(VolumeSource::quality);
    EXPECT_EQ(loading.fillMethod(), VolumeSource::quality);
}

TEST(VolumeSource, OnlyANewFillMethodMarksTheSamplingDirty)
{
    SourceScene s;
    VolumeSource& source = *s.source;
    source.setDirtyParticleSampling(false);
    source.setFillMethod(VolumeSource::quality);
    EXPECT_FALSE(source.dirtyParticleSampling());
    source.setFillMethod(VolumeSource::uniform);
    EXPECT_TRUE(source.dirtyParticleSampling());
}

TEST(VolumeSource, CountsTheBoxLatticeAndCaptionsIt)
{
    SourceScene s;
    VolumeSource& source = *s.source;
    source.setSourceSpacing(0.25);
    source.setScale(vec3d(1.0, 2.0, 0.3));
    EXPECT_EQ(source.nrOfParticlesToGenerate(), 0);
    EXPECT_EQ(source.scaleDraggerCaption(), "no solver connected");

    s.connectTestSolver();
    source.setSourceSpacing(0.25);
    EXPECT_EQ(source.nrOfParticlesToGenerate(), 4 * 8 * 1);
    EXPECT_EQ(source.property("particlesToGenerate").toInt(), 32);
    EXPECT_EQ(source.scaleDraggerCaption(), "particles: max. 32");

    source.setSourceSpacing(0.05);
    source.setScale(vec3d(1.0, 0.5, 0.25));
    EXPECT_EQ(source.nrOfParticlesToGenerate(), 1000);
    EXPECT_EQ(source.scaleDraggerCaption(),
        "particles: max. " + StringUtils::addSpaces(QStringLiteral("1000")).toStdString());

    // The preview shows what the source holds: nothing yet.
    source.setDrawParticlePositions(true);
    EXPECT_EQ(source.nrOfParticlesToGenerate(), 0);
    EXPECT_EQ(source.scaleDraggerCaption(), "particles: 0");
}

TEST(VolumeSource, BoxEstimatesOutsideTheIntegerRangeCountAsNone)
{
    struct Row
    {
        vec3d scale;
        double spacing;
        int expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Row& row : {
             Row { vec3d(1.0, 2.0, 0.3), 0.25, 32 },
             Row { vec3d(0.2, 1.0, 1.0), 0.25, 0 }, // less than one spacing along x
             Row { vec3d(1.0, 1.0, 1.0), 1e-3, 1000000000 },
             Row { vec3d(1.0, 1.0, 1.0), 1e-4, 0 }, // 10^12 does not fit 32 bits
             Row { vec3d(nan, 1.0, 1.0), 0.1, 0 }, Row { vec3d(-1.0, 1.0, 1.0), 0.1, 0 },
             Row { vec3d(-1.0, -1.0, 1.0), 0.1, 1000 }, // the product of the floors decides
         })
        EXPECT_EQ(VolumeSource::boxParticleEstimate(row.scale, row.spacing), row.expected)
            << row.scale[0] << " " << row.spacing;
}

TEST(VolumeSource, VolumeEstimatesThatAreNotFiniteOrTooLargeCountAsAboveEveryLimit)
{
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row
    {
        double volume;
        double particleVolume;
        std::uint64_t expected;
    };
    for (const Row& row : {
             Row { 1.0, 0.125, 8 },
             Row { 0.124, 0.125, 0 },
             Row { 1e6 * 0.125, 0.125, 1000000 },
             Row { 1.0, 0.0, kMax },
             Row { 0.0, 0.0, kMax }, // 0/0
             Row { inf, 1.0, kMax },
             Row { 1e30, 1e-10, kMax },
             Row { 1.8446744073709552e19, 1.0, kMax }, // 2^64 itself
             Row { 9.2233720368547758e18, 1.0, 9223372036854775808ull },
             Row { -5.0, 1.0, 0 },
         })
        EXPECT_EQ(VolumeSource::volumeParticleEstimate(row.volume, row.particleVolume), row.expected)
            << row.volume << " / " << row.particleVolume;
}

TEST(VolumeSource, BorderAndDimensionFollowTheReceiver)
{
    SourceScene s;
    VolumeSource& source = *s.source;
    EXPECT_EQ(source.getDefaultBorderSize(), 0.0);
    EXPECT_EQ(source.getBorderSizeForVolumeComputation(), 0.0);
    EXPECT_EQ(source.getDimension(), 3);

    MerixSolver* liquid = s.connectLiquid(0.02);
    ASSERT_EQ(source.receiver(), liquid);
    liquid->setNoBoundaryGap(false);
    EXPECT_DOUBLE_EQ(source.getDefaultBorderSize(), 0.02);
    EXPECT_DOUBLE_EQ(source.getBorderSizeForVolumeComputation(), 0.01);
    liquid->setNoBoundaryGap(true);
    EXPECT_DOUBLE_EQ(source.getDefaultBorderSize(), 0.01);
    EXPECT_EQ(source.getBorderSizeForVolumeComputation(), 0.0);
    EXPECT_EQ(source.getVolumeGridSpacing(), source.sourceSpacing());

    liquid->setSolverDimension(ParticleSolver::TwoDimensional);
    EXPECT_EQ(source.getDimension(), 2);
}

TEST(VolumeSource, APlainSolverGivesNoBorder)
{
    SourceScene s;
    s.connectTestSolver().setSpacing(0.02);
    EXPECT_EQ(s.source->getDefaultBorderSize(), 0.0);
    EXPECT_EQ(s.source->getBorderSizeForVolumeComputation(), 0.0);
}

/// A source filling its whole box of edge 0.4 at spacing 0.1, with a test solver as receiver.
struct BoxScene : SourceScene
{
    BoxScene()
    {
        connectTestSolver();
        source->setSourceSpacing(0.1);
        source->setScale(vec3d(0.4, 0.4, 0.4));
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
    }
    /// The enclosed volume of the box, as the generation sees it, in particles.
    std::uint64_t estimate()
    {
        const std::shared_ptr<OctreeHermite> octree
            = source->volumeComponent().generateVolume(nullptr, nullptr, nullptr);
        double volume = 0.0;
        octree->getCenterOfVolumeAccurate(volume);
        return VolumeSource::volumeParticleEstimate(volume, source->singleParticleVolume());
    }
};

TEST(VolumeSource, GeneratesOnceWhileTheSamplingIsClean)
{
    BoxScene s;
    VolumeSource& source = *s.source;
    ASSERT_TRUE(source.dirtyParticleSampling());
    source.m_colorsOutdated = false;
    source.generateParticles();
    EXPECT_FALSE(source.dirtyParticleSampling());
    EXPECT_TRUE(source.m_colorsOutdated);
    ASSERT_EQ(s.progress.texts.size(), 1u);
    EXPECT_EQ(s.progress.texts[0], QStringLiteral("Generating fluid for Block"));
    EXPECT_EQ(s.progress.range, std::make_pair(0, 3));
    EXPECT_EQ(s.progress.value, 3);

    source.generateParticles();
    EXPECT_EQ(s.progress.texts.size(), 1u);

    // A scene change makes the particles stale; so do solids and alignment objects at the inputs.
    s.scene.sceneChanged();
    EXPECT_TRUE(source.dirtyParticleSampling());
    source.setDirtyParticleSampling(false);
    SphRigid solid;
    ConnectionSlotInterface::connect_throw(
        &solid.triangleMeshOutputSlot(), &source.volumeComponent().triangleMeshInputSlot());
    EXPECT_TRUE(source.dirtyParticleSampling());
    source.setDirtyParticleSampling(false);
    ConnectionSlotInterface::disconnect(
        &solid.triangleMeshOutputSlot(), &source.volumeComponent().triangleMeshInputSlot());
    EXPECT_TRUE(source.dirtyParticleSampling());
    source.setDirtyParticleSampling(false);
    SeedPoint corner(nullptr);
    ConnectionSlotInterface::connect_throw(&corner.alignOutputSlot(), &source.volumeComponent().alignmentInputSlot());
    EXPECT_TRUE(source.dirtyParticleSampling());
    source.setDirtyParticleSampling(false);
    ConnectionSlotInterface::disconnect(&corner.alignOutputSlot(), &source.volumeComponent().alignmentInputSlot());
    EXPECT_TRUE(source.dirtyParticleSampling());
}

TEST(VolumeSource, WithoutAReceiverNothingIsGenerated)
{
    SourceScene s;
    s.source->generateParticles();
    EXPECT_TRUE(s.source->dirtyParticleSampling());
    EXPECT_TRUE(s.progress.texts.empty());
}

TEST(VolumeSource, AnEstimateAboveTheLimitThrowsWithTheMaxVolumeHintOnlyWhenItIsUsed)
{
    BoxScene s;
    VolumeSource& source = *s.source;
    const std::uint64_t estimate = s.estimate();
    ASSERT_GT(estimate, 0u);
    source.setParticleLimit(0);
    const std::string base = "[Block] Estimated number of generated particles (" + std::to_string(estimate)
        + ") exceeds user-specified limit (0). No particles are generated.";
    const std::string hint = " When using the \"max volume\" property, this limit is usually not exceeded by the "
                             "final amount of generated particles, but by internal temporary particles. In this "
                             "case, try making the volume source smaller.";
    for (const bool useMaxVolume : { false, true }) {
        source.setUseMaxVolume(useMaxVolume);
        s.progress.value = -1;
        Merix::Test::expectCriticalThrow<ParticleLimitException>(
            [&] { source.generateParticles(); }, useMaxVolume ? base + hint : base);
        EXPECT_TRUE(source.dirtyParticleSampling());
        EXPECT_EQ(source.particlesConst()->numItems(), 0u);
        EXPECT_EQ(s.progress.value, 3) << "the progress ends even on failure";
    }
    // Within the limit the generation goes on.
    source.setParticleLimit(1);
    source.generateParticles();
    EXPECT_FALSE(source.dirtyParticleSampling());
}

long peakResidentKilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(VolumeSource, ABoxTooFineForTheLimitOrTheMemoryIsRefusedBeforeItsOctree)
{
    // A 0.1 m box at 10 µm holds 10^12 particles, and its octree alone 6·10^8 leaves on the faces: both are
    // refused from the box and the spacing, before anything of the volume is built.
    for (const auto fill : { VolumeComponent::all, VolumeComponent::seedpoint }) {
        SCOPED_TRACE(fill);
        BoxScene s;
        VolumeSource& source = *s.source;
        source.setFillType(fill);
        source.setSourceSpacing(1e-5);
        source.setScale(vec3d(0.1, 0.1, 0.1));
        const long before = peakResidentKilobytes();
        const std::uint64_t lowest
            = VolumeSource::volumeParticleEstimate(std::pow(0.1 - 2e-5, 3), source.singleParticleVolume());
        Merix::Test::expectCriticalThrow<ParticleLimitException>([&] { source.generateParticles(); },
            "[Block] Estimated number of generated particles (" + std::to_string(lowest)
                + ") exceeds user-specified limit (100000000). No particles are generated.");
        EXPECT_TRUE(source.dirtyParticleSampling());
        EXPECT_EQ(s.progress.value, 3);

        // With the limit out of the way, the particles alone would not fit into the machine.
        source.setParticleLimit(std::numeric_limits<int>::max());
        source.setScale(vec3d(1.0, 1.0, 1.0));
        Merix::Test::MessageCapture capture;
        try {
            source.generateParticles();
            ADD_FAILURE() << "the generation was not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what())
                            .starts_with("Block is trying to allocate more memory than the system provides. The "
                                         "volume needs at least "))
                << error.what();
        }
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
        EXPECT_EQ(source.particlesConst()->numItems(), 0u);
        EXPECT_LT(peakResidentKilobytes() - before, 100 * 1024);
    }
}

TEST(VolumeSource, AHugeSourceIsRefusedAtOnceInEveryFillTypeAroundASolidOrNot)
{
    // A 1 m box at 1 µm: 10^18 particles, 6·10^12 octree leaves on its faces, 10^12 flood columns. Each fill
    // type is refused from the box, the solid and the spacing before any of it is built: by the particle limit
    // where the fill certainly holds more particles, else by the memory its octree or flood needs.
    IndexedTriMesh cube;
    MeshGenerator::addCuboidToMesh(&cube, AABB(vec3f(-0.1f, -0.1f, -0.1f), vec3f(0.1f, 0.1f, 0.1f)));
    cube.recomputeNormals();
    struct Case
    {
        VolumeComponent::FillType fill;
        bool withSolid;
        bool byLimit;
    };
    const Case cases[] = {
        { VolumeComponent::all, false, true },
        { VolumeComponent::all, true, true },
        { VolumeComponent::seedpoint, false, true },
        { VolumeComponent::seedpoint, true, false },
        { VolumeComponent::outside, false, true },
        { VolumeComponent::outside, true, true },
        { VolumeComponent::inside, false, false },
        { VolumeComponent::inside, true, false },
        { VolumeComponent::inflate_surface, false, false },
        { VolumeComponent::inflate_surface, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fill) + (c.withSolid ? " with a solid" : " alone"));
        BoxScene s;
        VolumeSource& source = *s.source;
        source.setFillType(c.fill);
        source.setSourceSpacing(1e-6);
        source.setScale(vec3d(1.0, 1.0, 1.0));
        SphRigid solid;
        solid.setTriMesh(cube);
        if (c.withSolid)
            ConnectionSlotInterface::connect_throw(
                &solid.triangleMeshOutputSlot(), &source.volumeComponent().triangleMeshInputSlot());
        ASSERT_EQ(source.volumeComponent().getRigidsInSourceArea().size(), c.withSolid ? 1u : 0u);
        const long before = peakResidentKilobytes();
        MessageCapture capture;
        try {
            source.generateParticles();
            ADD_FAILURE() << "the generation was not refused";
        } catch (const ParticleLimitException& error) {
            EXPECT_TRUE(c.byLimit) << error.what();
            EXPECT_TRUE(std::string(error.what())
                            .ends_with("exceeds user-specified limit (100000000). No particles are generated."))
                << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.byLimit) << error.what();
            EXPECT_TRUE(std::string(error.what())
                            .starts_with("Block is trying to allocate more memory than the system provides."))
                << error.what();
        }
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
        EXPECT_EQ(source.particlesConst()->numItems(), 0u);
        EXPECT_TRUE(source.dirtyParticleSampling());
        EXPECT_LT(peakResidentKilobytes() - before, 100 * 1024);
    }
}

TEST(VolumeSource, ASeedPointFloodTooLargeForTheMemoryBesideASolidIsRefusedAtOnce)
{
    // A 200 m box at 0.05 m beside a 0.6 m cube: the flood spans 4097² columns of three ray volumes and took some
    // 11 GB, which passed a check of 460 bytes a column and was refused by the limit only after the flood. Its need
    // must exceed half of what the machine has: where twice what its structures take (some 870 bytes a column
    // here) fits, the spacing halves (four times the columns) until it does not.
    const std::optional<double> known = Utility::availableMemoryBytes();
    ASSERT_TRUE(known.has_value());
    const double available = *known;
    double spacing = 0.05;
    while (std::pow(200.0 / spacing, 2.0) * 1700.0 < available)
        spacing /= 2.0;
    IndexedTriMesh cube;
    MeshGenerator::addCuboidToMesh(&cube, AABB(vec3f(-0.3f, -0.3f, -0.3f), vec3f(0.3f, 0.3f, 0.3f)));
    cube.recomputeNormals();
    BoxScene s;
    VolumeSource& source = *s.source;
    source.setFillType(VolumeComponent::seedpoint);
    source.setSourceSpacing(spacing);
    source.setScale(vec3d(200.0, 200.0, 200.0));
    SphRigid solid;
    solid.setTriMesh(cube);
    ConnectionSlotInterface::connect_throw(
        &solid.triangleMeshOutputSlot(), &source.volumeComponent().triangleMeshInputSlot());
    ASSERT_EQ(source.volumeComponent().getRigidsInSourceArea().size(), 1u);
    const long before = peakResidentKilobytes();
    MessageCapture capture;
    try {
        source.generateParticles();
        ADD_FAILURE() << "the generation was not refused";
    } catch (const ParticleLimitException& error) {
        ADD_FAILURE() << "refused by the limit, after the flood: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(
            std::string(error.what()).starts_with("Block is trying to allocate more memory than the system provides."))
            << error.what();
        EXPECT_NE(std::string(error.what()).find(" MB at this spacing"), std::string::npos) << error.what();
    }
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    EXPECT_EQ(source.particlesConst()->numItems(), 0u);
    EXPECT_TRUE(source.dirtyParticleSampling());
    EXPECT_EQ(s.progress.value, 3);
    EXPECT_LT(peakResidentKilobytes() - before, 100 * 1024);
}

TEST(VolumeSource, AReachedBadPointStopsTheGeneration)
{
    BoxScene s;
    VolumeSource& source = *s.source;
    source.setScale(vec3d(1.0, 1.0, 1.0));
    source.setFillType(VolumeComponent::seedpoint);
    SeedPoint seed(nullptr);
    seed.setPosition(vec3d(-0.3, -0.3, -0.3));
    SeedPoint bad(nullptr);
    bad.setPosition(vec3d(0.3, 0.3, 0.3));
    ConnectionSlotInterface::connect_throw(&seed.seedPointOutputSlot(), &source.volumeComponent().seedPointInputSlot());
    ConnectionSlotInterface::connect_throw(&bad.badPointOutputSlot(), &source.volumeComponent().badPointInputSlot());

    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { source.generateParticles(); },
        "Not generating any particles because fluid reached the user-specified badpoint. Disconnect the badpoint "
        "from the source if this is not intended.");
    EXPECT_TRUE(source.dirtyParticleSampling());
    EXPECT_EQ(s.progress.value, 3);
    // The path is drawn until the source moves.
    std::vector<GeometryProvider*> drawables;
    source.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    EXPECT_EQ(drawables[0], &source.volumeComponent().pathLines());
    source.setPosition(vec3d(0.0, 0.0, 0.01));
    source.updateWorldTransform();
    drawables.clear();
    source.getDrawables(drawables);
    EXPECT_TRUE(drawables.empty());

    // Without the bad point the next emission fills.
    ConnectionSlotInterface::disconnect(&bad.badPointOutputSlot(), &source.volumeComponent().badPointInputSlot());
    source.generateParticles();
    EXPECT_FALSE(source.dirtyParticleSampling());
}

TEST(VolumeSource, QualityAsksTheReceiverForAPositionShift)
{
    struct Row
    {
        VolumeSource::FillMethod method;
        bool shift;
    };
    for (const Row& row : { Row { VolumeSource::quality, true }, Row { VolumeSource::uniform, false },
             Row { VolumeSource::poisson_full, false } }) {
        BoxScene s;
        VolumeSource& source = *s.source;
        source.setFillType(VolumeComponent::seedpoint);
        SeedPoint seed(nullptr);
        ConnectionSlotInterface::connect_throw(
            &seed.seedPointOutputSlot(), &source.volumeComponent().seedPointInputSlot());
        source.setFillMethod(row.method);
        source.generateParticles();
        ASSERT_FALSE(source.dirtyParticleSampling()) << row.method;
        EXPECT_EQ(s.solver.takeRefinementNotice(), row.shift) << row.method;
        EXPECT_EQ(s.solver.positionShiftProgressInterface(), row.shift ? &s.progress : nullptr) << row.method;
    }
}

TEST(VolumeSource, PreviewShowsTheGeneratedParticlesAndClearingRemovesThePath)
{
    BoxScene s;
    VolumeSource& source = *s.source;
    source.regenerateDiscretizedVolume();
    EXPECT_TRUE(source.drawParticlePositions());
    EXPECT_FALSE(source.dirtyParticleSampling());
    EXPECT_EQ(source.scaleDraggerCaption(),
        "particles: " + StringUtils::addSpaces(QString::number(source.particlesConst()->numItems())).toStdString());

    source.volumeComponent().pathLines().addLine(
        vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), Color32(255, 255, 255, 255), Color32(255, 255, 255, 255));
    source.clearPreview();
    EXPECT_FALSE(source.drawParticlePositions());
    EXPECT_TRUE(source.volumeComponent().pathLines().isEmpty());
}

} // namespace VolumeSourceTest

namespace VolumeSourceTest {

/// A block of liquid at spacing 0.05 from a source of scale (1, 0.5, 0.25) at (1, 2, 3), turned by 90° about z,
/// emitted at frame 0 when the run starts.
struct DamBreak
{
    DamBreak()
    {
        scene.setInitialized();
        liquid = dynamic_cast<MerixSolver*>(
            scene.createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        liquid->setSpacing(0.05);
        source = dynamic_cast<VolumeSource*>(
            scene.createObject(QStringLiteral("Volume Source"), QStringLiteral("Block"), Constants::InitMode::New, 0));
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
        source->setScale(vec3d(1.0, 0.5, 0.25));
        source->setPosition(vec3d(1.0, 2.0, 3.0));
        source->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 90.0));
        source->updateWorldTransform();
    }
    /// The liquid's positions in the source's frame: turned back by 90° about z around (1, 2, 3).
    std::vector<vec3d> localPositions() const
    {
        const auto* p = liquid->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
        std::vector<vec3d> local;
        for (std::size_t i = 0; i < liquid->getNumParticles(); ++i)
            local.emplace_back(p[i][1] - 2.0, -(p[i][0] - 1.0), p[i][2] - 3.0);
        return local;
    }

    Merix::Test::SolverScene solvers;
    Scene& scene = solvers.managed.scene;
    MerixSolver* liquid = nullptr;
    VolumeSource* source = nullptr;
};

/// The index of `value` on the lattice first + k · 0.05, or -1 when it is not within 1e-5 of a lattice point.
int latticeIndex(double value, double first, int count)
{
    const double k = (value - first) / 0.05;
    const long nearest = std::lround(k);
    if (nearest < 0 || nearest >= count || std::abs(value - (first + 0.05 * static_cast<double>(nearest))) > 1e-5)
        return -1;
    return static_cast<int>(nearest);
}

TEST(VolumeSourceEmission, ADamBreakBlockFillsTheBoxLatticeOnceAtTheStart)
{
    DamBreak s;
    ASSERT_EQ(s.source->receiver(), s.liquid);
    ASSERT_DOUBLE_EQ(s.source->sourceSpacing(), 0.05);
    EXPECT_EQ(s.source->scaleDraggerCaption(),
        "particles: max. " + StringUtils::addSpaces(QStringLiteral("1000")).toStdString());
    s.source->setVelocity(vec3d(0.0, 0.0, -1.0));

    s.source->prepareForSimulation();
    ASSERT_EQ(s.liquid->getNumParticles(), 1000u);
    EXPECT_NEAR(static_cast<double>(s.liquid->getNumParticles()) * s.liquid->particleVolume(), 0.125, 1e-12);
    // Every lattice point of x −0.475…0.475, y −0.225…0.225, z −0.1…0.1 once.
    std::vector<int> hits(20 * 10 * 5, 0);
    for (const vec3d& p : s.localPositions()) {
        const int i = latticeIndex(p[0], -0.475, 20);
        const int j = latticeIndex(p[1], -0.225, 10);
        const int k = latticeIndex(p[2], -0.1, 5);
        ASSERT_TRUE(i >= 0 && j >= 0 && k >= 0) << p[0] << " " << p[1] << " " << p[2];
        ++hits[(i * 10 + j) * 5 + k];
    }
    for (const int count : hits)
        EXPECT_EQ(count, 1);
    const auto* velocity = s.liquid->particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData();
    EXPECT_EQ(velocity[0], vec3f(0.0f, 0.0f, -1.0f));
    EXPECT_EQ(velocity[999], vec3f(0.0f, 0.0f, -1.0f));

    // A restart at the same frame replaces the block.
    s.source->prepareForSimulation();
    EXPECT_EQ(s.liquid->getNumParticles(), 1000u);
}

TEST(VolumeSourceEmission, TheMaximumVolumeKeepsTheLowestLayers)
{
    DamBreak s;
    s.source->setUseMaxVolume(true);
    s.source->setMaxVolume(0.0625);
    s.source->prepareForSimulation();
    ASSERT_EQ(s.liquid->getNumParticles(), 500u);
    int layers[5] = { 0, 0, 0, 0, 0 };
    for (const vec3d& p : s.localPositions()) {
        const int k = latticeIndex(p[2], -0.1, 5);
        ASSERT_GE(k, 0) << p[2];
        ++layers[k];
    }
    EXPECT_EQ(layers[0], 200);
    EXPECT_EQ(layers[1], 200);
    EXPECT_EQ(layers[2], 100);
    EXPECT_EQ(layers[3], 0);
    EXPECT_EQ(layers[4], 0);
}

} // namespace VolumeSourceTest
