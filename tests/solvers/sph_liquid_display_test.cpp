// What a user sees of a liquid: colours by freshly summed density, velocity divergence, vorticity, temperature and
// y+, and the surface display (surface colours, normal lines, the surface particle file).

#include "common/file_text.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"
#include "core/buffers/buffer_set.h"
#include "core/geometry/line_geometry.h"
#include "core/objects/geometry_provider.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/viscosity_kernel.h"
#include "core/spatial/particle_neighbors.h"
#include "core/timing/scene_state.h"
#include "core/utility/color32.h"
#include "core/utility/file_path.h"
#include "solvers/sph_engine_support.h"
#include "solvers/sph_test_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;
using Merix::Test::readFileText;

// Named, so that the helpers do not meet those of other tests in a unity build.
namespace LiquidDisplayTest {

namespace {

const QString kNoSurfaceColumn
    = QStringLiteral("Can not render surface particles as no surface buffer is defined for this fluid!");

/// A liquid whose surface detectors call every particle above z = 0.15 a surface particle with the normal +z, and
/// give particle i the area 0.5 i (NaN for particle 1).
class DisplayLiquid : public SphLiquidSolver
{
public:
    DisplayLiquid()
    {
        m_objectMask = 0x0B;
        setSpacing(0.1);
        setMass();
        setObjectName(QStringLiteral("Water"));
    }
    void place(const std::vector<vec3f>& positions, const std::vector<vec3f>& velocities = {})
    {
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_velocities[i] = i < velocities.size() ? velocities[i] : vec3f(0.0f, 0.0f, 0.0f);
            m_flags[i] = 0;
        }
        m_ownNeighbors.assign(positions.size(), kEmptyNeighborIndices);
        m_externalNeighbors.assign(positions.size(), kEmptyExternalNeighborInfo);
    }
    void linkOwn(std::size_t i, std::size_t j) { m_ownNeighbors[i].push_back(static_cast<std::uint32_t>(j)); }
    void linkRigid(std::size_t i, const RigidParticleSubsampling* cell)
    {
        m_externalNeighbors[i].openGroup(cell, true);
        for (std::size_t k = 0; k < cell->particlesConst()->numItems(); ++k)
            m_externalNeighbors[i].append(static_cast<std::uint32_t>(k));
    }
    void finalizeLists()
    {
        for (std::size_t i = 0; i < getNumParticles(); ++i)
            m_ownNeighbors[i].finalizeNeighbors(&m_externalNeighbors[i]);
    }
    void enableColumn(const std::string& name) { m_particles.setBufferEnabled(m_particles.findBuffer(name), true); }
    bool columnEnabled(const std::string& name) const { return m_particles.findBuffer(name)->isEnabled(); }
    Color32 colorOf(std::size_t i) const { return m_colors[i]; }
    std::uint8_t flagOf(std::size_t i) const { return m_flags[i]; }
    void setFlag(std::size_t i, std::uint8_t flag) { m_flags[i] = flag; }
    vec3f positionOf(std::size_t i) const { return m_positions[i]; }
    float densityOf(std::size_t i) const { return m_densities[i]; }
    /// The colour map's range after a colouring with the automatic range.
    std::pair<double, double> range() const
    {
        return { getColorMapper().m_keys.front().m_value, getColorMapper().m_keys.back().m_value };
    }

protected:
    void detectSurfaceByArea(bool, bool) override
    {
        bool* onSurface = m_particles.getTypedBuffer<bool>("isOnSurface")->typedData();
        float* areas = m_particles.getTypedBuffer<float>("surfaceArea")->typedData();
        for (std::size_t i = 0; i < getNumParticles(); ++i) {
            onSurface[i] = m_positions[i][2] > 0.15f;
            areas[i] = i == 1 ? std::numeric_limits<float>::quiet_NaN() : 0.5f * static_cast<float>(i) / 3.0f;
        }
    }
    void detectSurfaceNormals(const std::function<void(int, bool, vec3f, float)>& report, bool) override
    {
        for (std::size_t i = 0; i < getNumParticles(); ++i) {
            const bool surface = m_positions[i][2] > 0.15f;
            report(static_cast<int>(i), surface, surface ? vec3f(0.0f, 0.0f, 1.0f) : vec3f(0.0f, 0.0f, 0.0f), 1.0f);
        }
    }
};

/// The liquid in a scene saved in a temporary folder (or not saved), with its manager's cache folder.
struct DisplayScene
{
    explicit DisplayScene(bool saved)
    {
        if (saved) {
            Merix::Test::saveSceneInto(scene.serializer(), dir.path());
        }
        manager.setScene(&scene);
        liquid.setScene(&scene);
        liquid.setManager(&manager);
    }
    ~DisplayScene()
    {
        liquid.setScene(nullptr);
        liquid.setManager(nullptr);
    }
    QString surfaceFile() const { return dir.path() + QStringLiteral("/a/cache/plain/Water_surface.csv"); }
    std::string surfaceText() const { return readFileText(surfaceFile()); }

    QTemporaryDir dir;
    Scene scene;
    Merix::Test::PlainManager manager;
    Merix::Test::NeighborPoolScope pool;
    DisplayLiquid liquid;
};

} // namespace

// Divergence and vorticity.

TEST(LiquidColoring, IsolatedParticlesHaveNoDivergenceAndNoVorticity)
{
    Merix::Test::NeighborPoolScope pool;
    DisplayLiquid liquid;
    liquid.place(
        { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) }, { vec3f(1.0f, 0.0f, 0.0f), vec3f(-3.0f, 2.0f, 0.0f) });
    liquid.finalizeLists();
    for (const auto mode : { ParticleSolver::DivergenceBased, ParticleSolver::VorticityBased }) {
        liquid.setColoring(mode);
        liquid.colorizeParticles();
        EXPECT_EQ(liquid.range(), std::make_pair(0.0, 0.0)) << mode;
    }
    EXPECT_EQ(liquid.getColorGradientLabel(), QStringLiteral("Vorticity"));
}

TEST(LiquidColoring, DivergenceAndVorticityOfAPairFollowTheKernelGradient)
{
    Merix::Test::NeighborPoolScope pool;
    DisplayLiquid liquid;
    // Particle 1 moves away from particle 0 along the line (divergence) and across it (vorticity).
    liquid.place(
        { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.12f, 0.0f, 0.0f) }, { vec3f(0.0f, 0.0f, 0.0f), vec3f(2.0f, 3.0f, 0.0f) });
    liquid.linkOwn(0, 1);
    liquid.linkOwn(1, 0);
    liquid.finalizeLists();
    const ViscosityKernel::Factors kernel(liquid.cubicSplineKernels().own());
    // ∇W_01 = (x_0 − x_1) g(r), g < 0: the gradient points from 0 towards 1.
    const float g = kernel.gradientFactor(0.12f);
    ASSERT_LT(g, 0.0f);
    const double divergence = 2.0 * (-0.12 * g);
    const double vorticity = 3.0 * (0.12 * -g);
    liquid.setColoring(ParticleSolver::DivergenceBased);
    liquid.colorizeParticles();
    EXPECT_NEAR(liquid.range().first, divergence, 1e-5 * divergence);
    EXPECT_NEAR(liquid.range().second, divergence, 1e-5 * divergence);
    liquid.setColoring(ParticleSolver::VorticityBased);
    liquid.colorizeParticles();
    EXPECT_NEAR(liquid.range().first, vorticity, 1e-5 * vorticity);
    EXPECT_NEAR(liquid.range().second, vorticity, 1e-5 * vorticity);

    // Without the automatic range the user's range stays.
    liquid.setAutomaticRange(false);
    liquid.setMinColoringRange(-7.0);
    liquid.setMaxColoringRange(9.0);
    liquid.colorizeParticles();
    EXPECT_EQ(liquid.range(), std::make_pair(-7.0, 9.0));
}

TEST(LiquidColoring, SolidNeighboursWeighTheirSamplesByTheSamplingSpacing)
{
    struct Case
    {
        const char* name;
        bool noBoundaryGap;
        double samplingSpacing;
        double samplingCorrection;
        double factor;
    };
    const Case cases[] = {
        { "half spacing without gap", true, 0.05, 1.0, 1.0 },
        { "spacing with gap", false, 0.1, 1.0, 1.0 },
        { "twice the rigid spacing", true, 0.1, 1.0, 4.0 },
        { "sampling correction", true, 0.05, 2.0, 2.0 },
    };
    double reference = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merix::Test::NeighborPoolScope pool;
        DisplayLiquid liquid;
        liquid.setNoBoundaryGap(c.noBoundaryGap);
        liquid.setProperty("samplingCorrection", c.samplingCorrection);
        SphRigid solid;
        solid.setSpacing(c.samplingSpacing);
        solid.setAllowLazySampling(false);
        solid.setLinearVelocity(vec3d(0.0, 0.0, 1.0));
        RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        cell->particles()->resize(3);
        vec3f* world = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        for (int k = 0; k < 3; ++k) {
            world[k] = vec3f(0.05f * static_cast<float>(k - 1), 0.0f, 0.0f);
            cell->volumeScales()[k] = 1.0f;
        }
        // The particle rests above the plate, which moves towards it: the flow converges.
        liquid.place({ vec3f(0.0f, 0.0f, 0.06f) });
        liquid.linkRigid(0, cell);
        liquid.finalizeLists();
        liquid.setColoring(ParticleSolver::DivergenceBased);
        liquid.colorizeParticles();
        const double value = liquid.range().first;
        if (reference == 0.0)
            reference = value;
        ASSERT_LT(reference, 0.0);
        EXPECT_NEAR(value, c.factor * reference, 1e-6 * std::abs(reference));
    }
}

// Temperature, y+ and density.

TEST(LiquidColoring, TemperatureWithoutAColumnIsTheSetTemperature)
{
    Merix::Test::NeighborPoolScope pool;
    DisplayLiquid liquid;
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f) });
    liquid.thermoSolverFluid()->setTemperature(40.0, false);
    liquid.setColoring(ParticleSolver::TemperatureBased);
    liquid.colorizeParticles();
    EXPECT_EQ(liquid.range(), std::make_pair(40.0, 40.0));
    EXPECT_EQ(liquid.getColorGradientLabel(), QStringLiteral("Temperature"));
    EXPECT_EQ(liquid.colorOf(0), liquid.colorOf(2));

    // An enabled column colours by its values.
    liquid.enableColumn("temperature");
    float* temperatures = liquid.particleColumns().getTypedBuffer<float>("temperature")->typedData();
    temperatures[0] = 10.0f;
    temperatures[1] = 30.0f;
    temperatures[2] = 20.0f;
    liquid.colorizeParticles();
    EXPECT_EQ(liquid.range(), std::make_pair(10.0, 30.0));
    EXPECT_NE(liquid.colorOf(0), liquid.colorOf(1));
}

TEST(LiquidColoring, YPlusWithoutWallFunctionsIsTheUniformColouring)
{
    Merix::Test::NeighborPoolScope pool;
    DisplayLiquid liquid;
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    liquid.setColor(Color32(10, 20, 30, 40));
    liquid.setColoring(ParticleSolver::YPlusBased);
    liquid.colorizeParticles();
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(liquid.colorOf(i), Color32(10, 20, 30, 255));
}

TEST(LiquidColoring, DensityColouringSumsAfreshWithoutDeletingStuckParticles)
{
    DisplayLiquid liquid;
    ASSERT_TRUE(liquid.stuckPrevention());
    // A lone particle, far below the stuck threshold, and a tight cluster far above it.
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(1.01f, 0.0f, 0.0f), vec3f(1.0f, 0.01f, 0.0f),
        vec3f(1.0f, 0.0f, 0.01f) });
    liquid.setSortingConsistentWithCollider(false, false);
    Merix::Test::SteppedCollider collider;
    collider.addFluidToCollider(&liquid);
    liquid.m_collider = &collider;
    liquid.updateStoredNeighborMask();
    collider.step();
    liquid.setColoring(ParticleSolver::DensityBased);
    liquid.colorizeParticles();
    EXPECT_EQ(liquid.getNumParticles(), 5u);
    float lowest = std::numeric_limits<float>::max();
    float highest = 0.0f;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(liquid.flagOf(i), 0u);
        lowest = std::min(lowest, liquid.densityOf(i));
        highest = std::max(highest, liquid.densityOf(i));
    }
    // The cluster is denser than the lone particle.
    EXPECT_GT(lowest, 0.0f);
    EXPECT_GT(highest, lowest);
    EXPECT_EQ(liquid.getColorGradientLabel(), QStringLiteral("Density"));
    EXPECT_FLOAT_EQ(static_cast<float>(liquid.range().first), lowest);
    EXPECT_FLOAT_EQ(static_cast<float>(liquid.range().second), highest);
    collider.removeFluidFromCollider(&liquid);
    liquid.m_collider = nullptr;
}

TEST(LiquidColoring, DensityColouringThinsAFreshlyFilledClosedDomainOnlyOnRequest)
{
    // A block of 5 x 5 x 5 particles a tenth closer than the spacing, all placed by a one-time source: denser than
    // the rest density inside, less dense at its faces.
    std::vector<vec3f> block;
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
            for (int z = 0; z < 5; ++z)
                block.emplace_back(
                    0.09f * static_cast<float>(x), 0.09f * static_cast<float>(y), 0.09f * static_cast<float>(z));
    for (const bool requested : { true, false }) {
        SCOPED_TRACE(requested ? "requested" : "not requested");
        DisplayLiquid liquid;
        liquid.setOptimizeForClosedDomain(true);
        liquid.place(block);
        for (std::size_t i = 0; i < block.size(); ++i)
            liquid.setFlag(i, 0x04);
        liquid.setSortingConsistentWithCollider(false, false);
        Merix::Test::SteppedCollider collider;
        collider.addFluidToCollider(&liquid);
        liquid.m_collider = &collider;
        liquid.updateStoredNeighborMask();
        collider.step();
        if (requested)
            liquid.notifyOneTimeSourceEmission();
        ASSERT_EQ(liquid.pendingThinningRequest(), requested);
        liquid.setColoring(ParticleSolver::DensityBased);
        liquid.colorizeParticles();
        EXPECT_FALSE(liquid.pendingThinningRequest());
        std::size_t thinned = 0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const bool far = liquid.positionOf(i) == vec3f(9999999.0f, 9999999.0f, 9999999.0f);
            EXPECT_EQ(far, liquid.flagOf(i) == 1) << i;
            thinned += far ? 1 : 0;
        }
        if (requested) {
            EXPECT_GT(thinned, 0u);
            EXPECT_LT(thinned, block.size());
        } else {
            EXPECT_EQ(thinned, 0u);
        }
        collider.removeFluidFromCollider(&liquid);
        liquid.m_collider = nullptr;
    }
}

// The surface display.

TEST(SurfaceDisplay, WithoutASurfaceColumnNothingHappensButOneMessage)
{
    DisplayScene fixture(true);
    fixture.liquid.place({ vec3f(0.0f, 0.0f, 0.3f) });
    MessageCapture capture;
    for (const bool normals : { true, false })
        fixture.liquid.computeAndShowSurfaceParticles(normals, false);
    EXPECT_EQ(capture.texts(QtCriticalMsg), (std::vector<QString> { kNoSurfaceColumn, kNoSurfaceColumn }));
    EXPECT_FALSE(QFile::exists(fixture.surfaceFile()));
    EXPECT_EQ(fixture.liquid.coloring(), ParticleSolver::VelocityBased);
    EXPECT_FALSE(fixture.liquid.columnEnabled("surfaceArea"));

    // Without the column the surface colouring is the colour map's colour of 0.
    fixture.liquid.setColoring(ParticleSolver::SurfaceParticles);
    fixture.liquid.colorizeParticles();
    EXPECT_EQ(fixture.liquid.colorOf(0), fixture.liquid.getColorMapper().m_keys.front().m_color);
}

TEST(SurfaceDisplay, NormalDetectionWritesTheFileColoursAndDrawsNormals)
{
    DisplayScene fixture(true);
    DisplayLiquid& liquid = fixture.liquid;
    liquid.enableColumn("isOnSurface");
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.2f), vec3f(1.0f / 3.0f, 0.1f, 0.3f) });
    liquid.computeAndShowSurfaceParticles(true, false);
    EXPECT_EQ(
        fixture.surfaceText(), "positionX;positionY;positionZ;isOnSurface\n0;0;0;0\n0.1;0;0.2;1\n0.333333;0.1;0.3;1");
    EXPECT_EQ(liquid.coloring(), ParticleSolver::SurfaceParticles);
    liquid.colorizeParticles();
    EXPECT_EQ(liquid.colorOf(0), kBlue);
    EXPECT_EQ(liquid.colorOf(1), kRed);
    EXPECT_EQ(liquid.colorOf(2), kRed);

    std::vector<GeometryProvider*> drawables;
    liquid.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    const auto* lines = dynamic_cast<const LineGeometry*>(drawables[0]);
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->vertices().size(), 6u);
    EXPECT_EQ(lines->vertices()[0], lines->vertices()[1]);
    EXPECT_EQ(lines->vertices()[3], vec3f(0.1f, 0.0f, 0.2f) + vec3f(0.0f, 0.0f, 0.1f));
    for (const Color32& color : lines->colors())
        EXPECT_EQ(color, kGreen);

    // Another scene time drops the lines for good.
    fixture.scene.sceneState().m_time = 0.5;
    drawables.clear();
    liquid.getDrawables(drawables);
    EXPECT_TRUE(drawables.empty());
    fixture.scene.sceneState().m_time = 0.0;
    liquid.getDrawables(drawables);
    EXPECT_TRUE(drawables.empty());
    EXPECT_TRUE(lines->isEmpty());
}

TEST(SurfaceDisplay, AreaDetectionAddsTheAreaColumnWithEmptyNaNCells)
{
    DisplayScene fixture(true);
    DisplayLiquid& liquid = fixture.liquid;
    liquid.enableColumn("isOnSurface");
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.2f), vec3f(0.0f, 0.1f, 0.3f) });
    liquid.computeAndShowSurfaceParticles(false, false);
    EXPECT_TRUE(liquid.columnEnabled("surfaceArea"));
    EXPECT_EQ(fixture.surfaceText(),
        "positionX;positionY;positionZ;isOnSurface;surfaceArea\n0;0;0;0;0\n0.1;0;0.2;1;\n0;0.1;0.3;1;0.333333");

    // Writing again replaces the file; without particles only the header remains.
    liquid.place({});
    liquid.computeAndShowSurfaceParticles(false, false);
    EXPECT_EQ(fixture.surfaceText(), "positionX;positionY;positionZ;isOnSurface;surfaceArea");
}

TEST(SurfaceDisplay, AnUnsavedSceneOrAnUnwritableFileIsWarnedAboutAndTheColouringStillChanges)
{
    {
        DisplayScene unsaved(false);
        unsaved.liquid.enableColumn("isOnSurface");
        unsaved.liquid.place({ vec3f(0.0f, 0.0f, 0.3f) });
        MessageCapture capture;
        unsaved.liquid.computeAndShowSurfaceParticles(true, false);
        ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        EXPECT_TRUE(capture.texts(QtWarningMsg)[0].startsWith(QStringLiteral("Water: ")));
        EXPECT_EQ(unsaved.liquid.coloring(), ParticleSolver::SurfaceParticles);
        EXPECT_TRUE(QDir(QDir::currentPath()).entryList({ QStringLiteral("*_surface.csv") }).isEmpty());
    }
    DisplayScene fixture(true);
    fixture.liquid.enableColumn("isOnSurface");
    fixture.liquid.place({ vec3f(0.0f, 0.0f, 0.3f) });
    // A folder where the file belongs cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(fixture.surfaceFile()));
    MessageCapture capture;
    fixture.liquid.computeAndShowSurfaceParticles(true, false);
    ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtWarningMsg)[0].contains(fixture.surfaceFile()));
    EXPECT_EQ(fixture.liquid.coloring(), ParticleSolver::SurfaceParticles);
}

} // namespace LiquidDisplayTest
