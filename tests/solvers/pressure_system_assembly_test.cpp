// The row of one fluid particle in the pressure system: neighbour sums against a scalar reference, the
// finalisation's diagonal, source term and starting pressure, the neighbour filters, and the kernel-corrected
// assembly's correction matrix.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/pressure_solver_settings.h"
#include "solvers/sph_engine_support.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix33f;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::NeighborPoolScope;
using Merix::Test::TestSphSolver;

namespace {

class MaskedSphSolver : public TestSphSolver
{
public:
    void setObjectMask(std::uint32_t mask) { m_objectMask = mask; }
};

template <class T>
T* column(SphSolver& solver, const char* name)
{
    return solver.particleColumns().getTypedBuffer<T>(name)->typedData();
}

/// An SPH solver with its simulation columns and pressure component, particles placed by the test.
struct Fluid
{
    explicit Fluid(double spacing, ParticleSolver::SolverDimension dimension = ParticleSolver::ThreeDimensional)
    {
        solver.setSolverDimension(dimension);
        solver.setSpacing(spacing);
        solver.addSimulationBuffers();
        component = solver.ensureHasPressureComponent();
    }
    void place(const std::vector<vec3f>& positions)
    {
        solver.particleSet().resize(positions.size());
        solver.resizeNeighborLists(positions.size());
        vec3f* x = column<vec3f>(solver, "Position");
        float* density = column<float>(solver, "Density");
        for (std::size_t i = 0; i < positions.size(); ++i) {
            x[i] = positions[i];
            density[i] = static_cast<float>(solver.restDensity());
        }
    }
    vec3f* positions() { return column<vec3f>(solver, "Position"); }
    vec3f* velocities() { return column<vec3f>(solver, "Velocity"); }
    vec3f* accelerations() { return column<vec3f>(solver, "Acceleration"); }
    float* densities() { return column<float>(solver, "Density"); }
    float* pressures() { return column<float>(solver, "Pressure"); }
    std::uint8_t* flags() { return column<std::uint8_t>(solver, "Flags"); }

    MaskedSphSolver solver;
    PressureSolverComponent* component = nullptr;
};

/// A solid with one boundary cell at the given positions, volume scale 1.
struct Boundary
{
    explicit Boundary(const std::vector<vec3f>& positions, double spacing)
    {
        rigid.setSpacing(spacing);
        cell = rigid.createSubsampling();
        cell->particles()->resize(positions.size());
        vec3f* x = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        float* scales = cell->particles()->getTypedBuffer<float>("VolumeScaleFactor")->typedData();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            x[i] = positions[i];
            scales[i] = 1.0f;
        }
    }
    std::size_t size() const { return cell->particles()->numItems(); }
    const vec3f* positions() const { return cell->particles()->getTypedBuffer<vec3f>("Position")->typedData(); }

    SphRigid rigid;
    RigidParticleSubsampling* cell = nullptr;
};

/// Lists every other particle of `own` within `radius` of each particle, then the particles of `others` and of
/// `boundaries` within it, closing each record as the collider does.
void buildLists(Fluid& own, const std::vector<Fluid*>& others, const std::vector<Boundary*>& boundaries, float radius)
{
    SphSolver& solver = own.solver;
    const std::size_t n = solver.particleColumns().numItems();
    const vec3f* x = own.positions();
    for (std::size_t i = 0; i < n; ++i) {
        NeighborIndices& list = solver.m_ownNeighbors[i];
        ExternalNeighborInfo& external = solver.m_externalNeighbors[i];
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && (x[j] - x[i]).length() < radius)
                list.push_back(static_cast<std::uint32_t>(j));
        for (Fluid* other : others) {
            external.openGroup(&other->solver, false);
            const vec3f* y = other->positions();
            for (std::size_t j = 0; j < other->solver.particleColumns().numItems(); ++j)
                if ((y[j] - x[i]).length() < radius)
                    external.append(static_cast<std::uint32_t>(j));
        }
        for (Boundary* boundary : boundaries) {
            external.openGroup(boundary->cell, true);
            for (std::size_t j = 0; j < boundary->size(); ++j)
                if ((boundary->positions()[j] - x[i]).length() < radius)
                    external.append(static_cast<std::uint32_t>(j));
        }
        list.finalizeNeighbors(&external);
    }
}

/// The radius-agnostic gradient of `kernel` at offset r, in double.
template <class K>
vec3d agnosticGradient(const K& kernel, const vec3f& r)
{
    const double ratio = static_cast<double>(kernel.radiusAgnosticGradientCoefficient())
        / static_cast<double>(kernel.gradientCoefficient());
    const vec3f g = kernel.gradient(r);
    return vec3d(g[0] * ratio, g[1] * ratio, g[2] * ratio);
}

/// What the source term was handed, and a source term that records it and returns `result`.
struct SourceRecord
{
    double restDensity = 0, inverseTimeStep = 0, currentError = 0, predictedChange = 0;
    double result = 0;
    int calls = 0;
};
PressureSourceTerm recordingSource(SourceRecord& record)
{
    return [&record](const ImplicitPressureSolverSettings&, PressureSolverComponent*, std::size_t, double rho,
               double invDt, double current, double predicted) {
        record.restDensity = rho;
        record.inverseTimeStep = invDt;
        record.currentError = current;
        record.predictedChange = predicted;
        ++record.calls;
        return record.result;
    };
}

std::vector<vec3f> lattice(int half, float spacing, int dimension = 3)
{
    std::vector<vec3f> points;
    const int zHalf = dimension == 3 ? half : 0;
    const int xHalf = dimension == 1 ? 0 : half;
    for (int z = -zHalf; z <= zHalf; ++z)
        for (int y = -half; y <= half; ++y)
            for (int x = -xHalf; x <= xHalf; ++x)
                points.emplace_back(
                    spacing * static_cast<float>(x), spacing * static_cast<float>(y), spacing * static_cast<float>(z));
    return points;
}

/// The lower half of a block of boundary particles 0.05 apart, its top layer one spacing below the origin.
std::vector<vec3f> blockBelowOrigin()
{
    std::vector<vec3f> walls;
    for (const vec3f& p : lattice(4, 0.05f))
        if (p[2] < -0.01f)
            walls.push_back(p);
    return walls;
}

std::size_t centreIndex(const std::vector<vec3f>& points)
{
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i] == vec3f())
            return i;
    return 0;
}

constexpr double kDt = 0.004;

/// The correction matrix the corrected assembly stores for the particle at the origin of `points` (its item
/// holds 2·I before).
matrix33f correctionAtOrigin(
    const std::vector<vec3f>& points, ParticleSolver::SolverDimension dimension = ParticleSolver::ThreeDimensional)
{
    Fluid fluid(0.1, dimension);
    fluid.place(points);
    buildLists(fluid, {}, {}, 0.2001f);
    fluid.component->ensureHasKernelCorrectionBuffer();
    const std::size_t i = centreIndex(points);
    fluid.component->kernelCorrection()[i] = 2.0f * matrix33f::identity();
    ImplicitPressureSolverSettings settings;
    settings.enableKernelCorrection = true;
    fluid.component->rjBuildPressureSystem_FluidParticle_kernelcorrected(i, settings, kDt, 1.0 / kDt);
    return fluid.component->kernelCorrection()[i];
}

} // namespace

TEST(PressureSystemAssembly, RowSumsMatchAScalarReferenceOverOwnExternalAndBoundaryNeighbours)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    Fluid other(0.1);
    // Irregular clouds so that no sum cancels; counts that leave one to three lanes padded.
    std::vector<vec3f> own, neighbours, walls;
    for (int k = 0; k < 11; ++k)
        own.emplace_back(0.031f * static_cast<float>(k % 3), 0.047f * static_cast<float>(k % 4) - 0.05f,
            0.013f * static_cast<float>(k) - 0.06f);
    for (int k = 0; k < 6; ++k)
        neighbours.emplace_back(0.05f * static_cast<float>(k) - 0.1f, 0.09f, 0.02f * static_cast<float>(k % 2));
    for (int k = 0; k < 9; ++k)
        walls.emplace_back(
            0.04f * static_cast<float>(k % 3) - 0.04f, 0.04f * static_cast<float>(k / 3) - 0.04f, -0.11f);
    fluid.place(own);
    other.place(neighbours);
    other.solver.setRestDensity(500.0);
    Boundary boundary(walls, 0.05);
    for (std::size_t i = 0; i < own.size(); ++i) {
        fluid.velocities()[i] = vec3f(0.1f * static_cast<float>(i), -0.2f, 0.05f * static_cast<float>(i % 3));
        fluid.accelerations()[i] = vec3f(0.0f, -9.81f, 1.0f);
        fluid.densities()[i] = 1010.0f;
    }
    for (std::size_t j = 0; j < neighbours.size(); ++j) {
        other.velocities()[j] = vec3f(-0.3f, 0.1f * static_cast<float>(j), 0.2f);
        other.accelerations()[j] = vec3f(2.0f, 0.0f, -1.0f);
    }
    buildLists(fluid, { &other }, { &boundary }, 0.2f);

    ImplicitPressureSolverSettings settings;
    SourceRecord record;
    settings.sourceTerm = recordingSource(record);
    const std::size_t i = 4;
    fluid.component->rjBuildPressureSystem_FluidParticle(i, settings, kDt, 1.0 / kDt);

    // The reference, in double precision from the scalar kernels.
    const auto& kernels = fluid.solver.cubicSplineKernels();
    const double rho0 = fluid.solver.restDensity();
    const vec3f xi = own[i];
    const auto predicted
        = [](const vec3f& v, const vec3f& a) { return vec3d(v[0] + kDt * a[0], v[1] + kDt * a[1], v[2] + kDt * a[2]); };
    const vec3d vi = predicted(fluid.velocities()[i], fluid.accelerations()[i]);
    double D = 0.0, c = 0.0;
    vec3d F, B;
    std::size_t listed = 0;
    const auto addFluid = [&](Fluid& n, std::size_t j, double w) {
        const vec3d g = agnosticGradient(kernels.own(), xi - n.positions()[j]);
        D += (predicted(n.velocities()[j], n.accelerations()[j]) - vi).dot(g);
        F += g;
        c -= w * g.dot(g);
    };
    for (std::size_t j = 0; j < own.size(); ++j)
        if (j != i && (own[j] - xi).length() < 0.2f) {
            addFluid(fluid, j, 1.0);
            ++listed;
        }
    for (std::size_t j = 0; j < neighbours.size(); ++j)
        if ((neighbours[j] - xi).length() < 0.2f) {
            addFluid(other, j, rho0 / 500.0);
            ++listed;
        }
    std::size_t walled = 0;
    for (const vec3f& xb : walls)
        if ((xb - xi).length() < 0.2f) {
            const vec3d g = agnosticGradient(kernels.boundary(), xi - xb);
            D += (vec3d() - vi).dot(g);
            B += g;
            ++walled;
        }
    ASSERT_GT(listed, 4u);
    ASSERT_GT(walled, 0u);
    ASSERT_GT(F.length(), 1e-3);

    const vec3f storedB = fluid.component->gradientSumBoundary()[i];
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(storedB[k], B[k], 1e-4 * (1.0 + B.length()));
    EXPECT_EQ(record.calls, 1);
    EXPECT_DOUBLE_EQ(record.restDensity, rho0);
    EXPECT_DOUBLE_EQ(record.inverseTimeStep, 1.0 / kDt);
    EXPECT_NEAR(record.currentError, (rho0 - 1010.0) / kDt, 1e-9);
    EXPECT_NEAR(record.predictedChange, rho0 * D, 1e-4 * std::abs(rho0 * D) + 1e-3);
    const vec3d u = F + 1.2 * B;
    const double diagonal = (c - u.dot(F + B)) * kDt;
    EXPECT_NEAR(fluid.component->invDiagA()[i], 1.0 / diagonal, 1e-4 * std::abs(1.0 / diagonal));
}

TEST(PressureSystemAssembly, ParticleWithoutNeighboursAndWithTheEquationOfState)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    fluid.place({ vec3f(), vec3f(5.0f, 0.0f, 0.0f) });
    buildLists(fluid, {}, {}, 0.2f);
    fluid.pressures()[0] = 300.0f;
    fluid.component->gradientSumBoundary()[0] = vec3f(1.0f, 1.0f, 1.0f);
    fluid.component->invDiagA()[0] = 9.0f;
    ImplicitPressureSolverSettings settings;
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_EQ(fluid.component->gradientSumBoundary()[0], vec3f());
    EXPECT_EQ(fluid.component->invDiagA()[0], 0.0f);
    EXPECT_EQ(fluid.pressures()[0], 0.0f);

    // With the equation of state the diagonal is −ρ0 / (K dt) alone.
    settings.enableEquationOfState = true;
    settings.bulkModulus = 1e5;
    fluid.pressures()[0] = 300.0f;
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    const double diagonal = -fluid.solver.restDensity() / (1e5 * kDt);
    EXPECT_FLOAT_EQ(fluid.component->invDiagA()[0], static_cast<float>(1.0 / diagonal));
    EXPECT_EQ(fluid.pressures()[0], 0.0f) << "source term 0: the start from the source term";

    // A bulk modulus below the tolerance adds no term.
    settings.bulkModulus = 1e-16;
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_EQ(fluid.component->invDiagA()[0], 0.0f);
}

TEST(PressureSystemAssembly, BoundaryOnlyParticleStartsFromItsSourceTerm)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    fluid.place({ vec3f() });
    Boundary boundary({ vec3f(0.03f, 0.0f, -0.05f), vec3f(-0.02f, 0.01f, -0.05f), vec3f(0.0f, 0.04f, -0.05f) }, 0.05);
    buildLists(fluid, {}, { &boundary }, 0.2f);
    ImplicitPressureSolverSettings settings;
    SourceRecord record;
    record.result = -3.0;
    settings.sourceTerm = recordingSource(record);
    fluid.pressures()[0] = 100.0f;
    fluid.component->negDensityError()[0] = -6.0f;
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    const float q = fluid.component->invDiagA()[0];
    ASSERT_LT(q, 0.0f);
    EXPECT_EQ(fluid.component->negDensityError()[0], -3.0f);
    EXPECT_EQ(fluid.pressures()[0], -3.0f * q) << "neither scaled by omega nor warm-started";

    // A listed fluid neighbour outside the support adds nothing but counts: the warm start applies.
    Fluid withFar(0.1);
    withFar.place({ vec3f(), vec3f(0.5f, 0.0f, 0.0f) });
    buildLists(withFar, {}, { &boundary }, 1.0f);
    withFar.pressures()[0] = 100.0f;
    withFar.component->negDensityError()[0] = -6.0f;
    withFar.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_EQ(withFar.component->invDiagA()[0], q);
    EXPECT_EQ(withFar.pressures()[0], 50.0f) << "φ = min(−3 / −6, 0.5)";
}

TEST(PressureSystemAssembly, FiltersExcludeSolversAndZeroMaskCellsFromSumsAndCounts)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    Fluid other(0.1);
    fluid.place({ vec3f() });
    other.place({ vec3f(0.05f, 0.0f, 0.0f), vec3f(0.0f, 0.06f, 0.0f) });
    other.solver.setObjectMask(0x10);
    Boundary boundary({ vec3f(0.0f, 0.0f, -0.05f), vec3f(0.03f, 0.0f, -0.05f) }, 0.05);
    buildLists(fluid, { &other }, { &boundary }, 0.2f);
    ImplicitPressureSolverSettings settings;
    SourceRecord record;
    record.result = -2.0;
    settings.sourceTerm = recordingSource(record);

    settings.neighborFilterMask = { 0x3u, 0u };
    fluid.pressures()[0] = 100.0f;
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    const float boundaryOnly = fluid.component->invDiagA()[0];
    EXPECT_EQ(fluid.pressures()[0], -2.0f * boundaryOnly) << "the excluded fluid list is not counted";

    settings.neighborFilterMask = { 0xFFFFFFFFu, 0u };
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_NE(fluid.component->invDiagA()[0], boundaryOnly);

    // A cell with object mask 0 is skipped; the fluid filter never applies to cells.
    boundary.cell->setObjectMask(0);
    settings.neighborFilterMask = { 0x3u, 0u };
    fluid.pressures()[0] = 100.0f;
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_EQ(fluid.component->invDiagA()[0], 0.0f);
    EXPECT_EQ(fluid.component->gradientSumBoundary()[0], vec3f());
    EXPECT_EQ(fluid.pressures()[0], 0.0f);
}

TEST(PressureSystemAssembly, NonPositiveRestDensityNeighbourAddsToDivergenceAndGradientOnly)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    Fluid other(0.1);
    fluid.place({ vec3f() });
    other.place({ vec3f(0.05f, 0.01f, 0.0f) });
    other.solver.setUsePerParticleRestDensity(true, false);
    other.velocities()[0] = vec3f(1.0f, 0.0f, 0.0f);
    buildLists(fluid, { &other }, {}, 0.2f);
    ImplicitPressureSolverSettings settings;
    SourceRecord record;
    settings.sourceTerm = recordingSource(record);
    const double rho0 = fluid.solver.restDensity();
    const vec3d g = agnosticGradient(fluid.solver.cubicSplineKernels().own(), vec3f(-0.05f, -0.01f, 0.0f));

    for (const float restDensity : { 0.0f, -5.0f, 499.0f }) {
        SCOPED_TRACE(restDensity);
        column<float>(other.solver, "restDensity")[0] = restDensity;
        const double weight = restDensity > 0.0f ? static_cast<float>(rho0) / restDensity : 0.0;
        fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
        EXPECT_NEAR(record.predictedChange, rho0 * g[0], 1e-3 * std::abs(rho0 * g[0]));
        const double diagonal = (-weight * g.dot(g) - g.dot(g)) * kDt;
        EXPECT_NEAR(fluid.component->invDiagA()[0], 1.0 / diagonal, 1e-4 * std::abs(1.0 / diagonal));
    }
}

TEST(PressureSystemAssembly, FlagsSkipTheGradientProductOfTheDiagonal)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    fluid.place({ vec3f() });
    ImplicitPressureSolverSettings settings;
    // F = (1, 0, 0), B = (0, 2, 0): u = (1, 2.4, 0), u·(F + B) = 5.8; c = −2, dt = 0.5.
    struct Case
    {
        std::uint8_t flags;
        float inverse;
    };
    const std::vector<Case> cases = { { 0x00, 1.0f / -3.9f }, { 0x02, 1.0f / -3.9f }, { 0x08, 1.0f / -3.9f },
        { 0x40, -1.0f }, { 0x0A, -1.0f }, { 0x4A, -1.0f } };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        fluid.flags()[0] = c.flags;
        vec3f F(1.0f, 0.0f, 0.0f);
        vec3f B(0.0f, 2.0f, 0.0f);
        fluid.component->rjBuildPressureSystemFinalizeFluidParticle(
            0, 1000.0, 0.0f, -2.0f, F, B, 1, 1, 0.5, 2.0, settings);
        EXPECT_FLOAT_EQ(fluid.component->invDiagA()[0], c.inverse);
        EXPECT_EQ(fluid.component->gradientSumBoundary()[0], B) << "the unscaled boundary sum";
    }
}

TEST(PressureSystemAssembly, StartingPressureTable)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    fluid.place({ vec3f() });
    struct Case
    {
        const char* what;
        double alpha;
        bool warm, scaled;
        float previousSource, source;
        double D;
        float previousPressure;
        float expected;
    };
    // c = −2, dt = 0.5, F = B = 0: a = −1, q = −1; the start from the source term is max(0, s · 0.5 · q).
    const std::vector<Case> cases = {
        { "halved", 0.5, true, false, -2.0f, -1.0f, 0.0, 100.0f, 50.0f },
        { "growing error capped at alpha", 0.5, true, false, -1.0f, -3.0f, 0.0, 100.0f, 50.0f },
        { "other sign", 0.5, true, false, 2.0f, -1.0f, 0.0, 100.0f, 0.5f },
        { "expansion", 0.5, true, false, -2.0f, 1.0f, 0.0, 100.0f, 0.0f },
        { "tiny previous", 0.5, true, false, 1e-7f, -1.0f, 0.0, 100.0f, 0.5f },
        { "alpha zero", 0.0, true, false, -2.0f, -4.0f, 0.0, 100.0f, 2.0f },
        { "alpha zero without warm start", 0.0, false, true, -2.0f, -4.0f, 0.0, 100.0f, 2.0f },
        { "plain, negative", 0.5, false, false, -2.0f, -1.0f, 0.0, -100.0f, -50.0f },
        { "scaled, r = 0.5", 0.5, false, true, -2.0f, -1.0f, 0.02, 100.0f, 25.0f },
        { "scaled, r > 1", 0.5, false, true, -2.0f, -1.0f, 0.05, 100.0f, 0.0f },
        { "scaled, r < 0", 0.5, false, true, -2.0f, -1.0f, -0.1, 100.0f, 50.0f },
        { "scaled, r NaN", 0.5, false, true, -2.0f, -1.0f, std::numeric_limits<double>::quiet_NaN(), 100.0f, 0.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImplicitPressureSolverSettings settings;
        settings.pressureInitialValue = c.alpha;
        settings.useLastErrorForInitialPressure = c.warm;
        settings.scaleInitialPressureByPredictedChange = c.scaled;
        const float source = c.source;
        settings.sourceTerm = [source](const ImplicitPressureSolverSettings&, PressureSolverComponent*, std::size_t,
                                  double, double, double, double) { return static_cast<double>(source); };
        fluid.component->negDensityError()[0] = c.previousSource;
        fluid.pressures()[0] = c.previousPressure;
        vec3f F, B;
        fluid.component->rjBuildPressureSystemFinalizeFluidParticle(
            0, 1000.0, static_cast<float>(c.D), -2.0f, F, B, 1, 0, 0.5, 2.0, settings);
        EXPECT_EQ(fluid.component->invDiagA()[0], -1.0f);
        EXPECT_FLOAT_EQ(fluid.pressures()[0], c.expected);
    }
}

TEST(PressureSystemAssembly, EmptySourceTermFailsAfterTheDiagonalIsStored)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    fluid.place({ vec3f() });
    ImplicitPressureSolverSettings settings;
    settings.sourceTerm = nullptr;
    fluid.component->negDensityError()[0] = 7.0f;
    vec3f F, B(0.0f, 0.0f, 3.0f);
    EXPECT_THROW(fluid.component->rjBuildPressureSystemFinalizeFluidParticle(
                     0, 1000.0, 0.0f, -2.0f, F, B, 1, 0, 0.5, 2.0, settings),
        std::bad_function_call);
    EXPECT_EQ(fluid.component->gradientSumBoundary()[0], B);
    EXPECT_NE(fluid.component->invDiagA()[0], 0.0f);
    EXPECT_EQ(fluid.component->negDensityError()[0], 7.0f);
}

TEST(PressureSystemAssembly, UnknownKernelFamilyAddsNothing)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    const std::vector<vec3f> points = lattice(2, 0.1f);
    const std::size_t i = centreIndex(points);
    fluid.place(points);
    Boundary boundary({ vec3f(0.0f, 0.0f, -0.05f) }, 0.05);
    buildLists(fluid, {}, { &boundary }, 0.2f);
    ASSERT_TRUE(fluid.solver.setProperty("densityKernelType", 7));
    ImplicitPressureSolverSettings settings;
    fluid.pressures()[i] = 100.0f;
    fluid.component->rjBuildPressureSystem_FluidParticle(i, settings, kDt, 1.0 / kDt);
    EXPECT_EQ(fluid.component->invDiagA()[i], 0.0f);
    EXPECT_EQ(fluid.component->gradientSumBoundary()[i], vec3f());
    EXPECT_EQ(fluid.pressures()[i], 0.0f);

    settings.enableKernelCorrection = true;
    fluid.component->ensureHasKernelCorrectionBuffer();
    fluid.component->kernelCorrection()[i] = 3.0f * matrix33f::identity();
    fluid.component->rjBuildPressureSystem_FluidParticle_kernelcorrected(i, settings, kDt, 1.0 / kDt);
    EXPECT_EQ(fluid.component->kernelCorrection()[i], matrix33f::identity());
    EXPECT_EQ(fluid.component->invDiagA()[i], 0.0f);
}

TEST(PressureSystemAssembly, MissingPairwiseKernelUsesTheOwnKernelAndRaisesTheFlag)
{
    NeighborPoolScope pools;
    Fluid fluid(0.1);
    Fluid coarse(0.2);
    Fluid same(0.1);
    fluid.place({ vec3f() });
    coarse.place({ vec3f(0.05f, 0.02f, 0.0f) });
    same.place({ vec3f(0.05f, 0.02f, 0.0f) });
    fluid.solver.setMixedSpacing(true);
    ImplicitPressureSolverSettings settings;
    SourceRecord record;
    settings.sourceTerm = recordingSource(record);

    Fluid reference(0.1);
    reference.place({ vec3f() });
    buildLists(reference, { &same }, {}, 0.2f);
    reference.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_FALSE(reference.component->missingPairwiseKernel()) << "same spacing: no pairwise kernel needed";

    buildLists(fluid, { &coarse }, {}, 0.3f);
    EXPECT_FALSE(fluid.component->missingPairwiseKernel());
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_TRUE(fluid.component->missingPairwiseKernel());
    EXPECT_EQ(fluid.component->invDiagA()[0], reference.component->invDiagA()[0]) << "own kernel, scale 1";
    fluid.component->clearMissingPairwiseKernel();
    EXPECT_FALSE(fluid.component->missingPairwiseKernel());

    // With the pairwise kernel present the flag stays down and the scale applies.
    fluid.solver.addPairwiseKernel(&coarse.solver, SphSolver::pairSpacing(0.1, 0.2));
    fluid.component->rjBuildPressureSystem_FluidParticle(0, settings, kDt, 1.0 / kDt);
    EXPECT_FALSE(fluid.component->missingPairwiseKernel());
    const Kernel::CubicSplineKernel* pairwise
        = fluid.solver.cubicSplineKernels().pairwise().get(coarse.solver.uniqueID());
    ASSERT_NE(pairwise, nullptr);
    const double sigma = 1.04 * std::pow(0.2 / pairwise->spacing(), 3.0);
    const vec3d g = sigma * agnosticGradient(*pairwise, vec3f(-0.05f, -0.02f, 0.0f));
    // One neighbour of the same rest density: c = −|g|², u = F = g, so a = −2 |g|² dt.
    const double diagonal = -2.0 * g.dot(g) * kDt;
    EXPECT_NEAR(fluid.component->invDiagA()[0], 1.0 / diagonal, 1e-4 * std::abs(1.0 / diagonal));
    EXPECT_NE(fluid.component->invDiagA()[0], reference.component->invDiagA()[0]);
}

TEST(KernelCorrectedAssembly, CubicLatticeInteriorGivesAScaledIdentity)
{
    struct Case
    {
        SphSolver::DensityKernelType type;
        float moment;
    };
    for (const Case& c : { Case { SphSolver::DensityKernelType::CubicSpline, 1.020042f },
             Case { SphSolver::DensityKernelType::WendlandC6, 0.630746f } }) {
        SCOPED_TRACE(static_cast<int>(c.type));
        NeighborPoolScope pools;
        Fluid fluid(0.1);
        ASSERT_TRUE(fluid.solver.setProperty("densityKernelType", static_cast<int>(c.type)));
        const std::vector<vec3f> points = lattice(3, 0.1f);
        const std::size_t i = centreIndex(points);
        fluid.place(points);
        buildLists(fluid, {}, {}, 0.2001f);
        ImplicitPressureSolverSettings settings;
        fluid.component->rjBuildPressureSystem_FluidParticle(i, settings, kDt, 1.0 / kDt);
        const float plain = fluid.component->invDiagA()[i];
        settings.enableKernelCorrection = true;
        fluid.component->ensureHasKernelCorrectionBuffer();
        fluid.component->rjBuildPressureSystem_FluidParticle_kernelcorrected(i, settings, kDt, 1.0 / kDt);
        const matrix33f stored = fluid.component->kernelCorrection()[i];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(stored(r, k), r == k ? 1.0f / c.moment : 0.0f, 2e-6f) << r << k;
        // F vanishes in the interior, so the corrected diagonal is the plain one times the moment.
        EXPECT_NEAR(fluid.component->invDiagA()[i], plain * c.moment, 1e-5f * std::abs(plain));
    }
}

TEST(KernelCorrectedAssembly, DegenerateNeighbourhoodsStoreTheIdentity)
{
    NeighborPoolScope pools;
    struct Case
    {
        const char* what;
        std::vector<vec3f> points;
    };
    const std::vector<Case> cases = {
        { "no neighbour", { vec3f() } },
        { "collinear", { vec3f(), vec3f(0.05f, 0.0f, 0.0f), vec3f(-0.07f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.0f) } },
        { "planar", lattice(2, 0.1f, 2) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(correctionAtOrigin(c.points), matrix33f::identity());
    }
}

TEST(KernelCorrectedAssembly, LowerDimensionsFixTheUnusedAxes)
{
    NeighborPoolScope pools;
    const matrix33f planar = correctionAtOrigin(lattice(3, 0.1f, 2), ParticleSolver::TwoDimensional);
    EXPECT_EQ(planar(2, 2), 1.0f);
    EXPECT_NE(planar(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(planar(0, 0), planar(1, 1));
    EXPECT_NEAR(planar(0, 1), 0.0f, 1e-6f);

    // Off the kernel's own spacing: on it the one-dimensional cubic spline reproduces linear fields exactly.
    const matrix33f line = correctionAtOrigin(lattice(3, 0.09f, 1), ParticleSolver::OneDimensional);
    EXPECT_EQ(line(0, 0), 1.0f);
    EXPECT_EQ(line(2, 2), 1.0f);
    EXPECT_NE(line(1, 1), 1.0f);
    EXPECT_GT(line(1, 1), 0.0f);
}

TEST(KernelCorrectedAssembly, BoundaryFactorScalesOnlyTheBoundaryShareOfTheMoment)
{
    NeighborPoolScope pools;
    // A particle above a full block of boundary particles at the rigid spacing, without fluid neighbours.
    Boundary boundary(blockBelowOrigin(), 0.05);
    struct Result
    {
        matrix33f stored;
        vec3f boundarySum;
        double predicted;
    };
    const auto run = [&](bool noGap) {
        Fluid fluid(noGap ? 0.1 : 0.05);
        fluid.solver.setNoBoundaryGap(noGap);
        fluid.place({ vec3f() });
        buildLists(fluid, {}, { &boundary }, 0.2f);
        fluid.component->ensureHasKernelCorrectionBuffer();
        ImplicitPressureSolverSettings settings;
        settings.enableKernelCorrection = true;
        SourceRecord record;
        settings.sourceTerm = recordingSource(record);
        fluid.velocities()[0] = vec3f(0.0f, 0.0f, -1.0f);
        fluid.component->rjBuildPressureSystem_FluidParticle_kernelcorrected(0, settings, kDt, 1.0 / kDt);
        return Result { fluid.component->kernelCorrection()[0], fluid.component->gradientSumBoundary()[0],
            record.predictedChange };
    };
    // Both set-ups have the rigid spacing 0.05, so the boundary sums agree; only γ differs (1.32 and 0.74).
    const Result noGap = run(true);
    const Result gap = run(false);
    for (int k = 0; k < 3; ++k)
        EXPECT_FLOAT_EQ(noGap.boundarySum[k], gap.boundarySum[k]);
    EXPECT_DOUBLE_EQ(noGap.predicted, gap.predicted);
    ASSERT_NE(noGap.stored, matrix33f::identity());
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(noGap.stored(r, k) * 1.32f, gap.stored(r, k) * 0.74f, 1e-5f) << r << k;
}

TEST(KernelCorrectedAssembly, RowsNextToAFreeSolidAreTheOnesToCorrect)
{
    NeighborPoolScope pools;
    const std::vector<vec3f> wall { vec3f(0.0f, 0.0f, -0.05f), vec3f(0.05f, 0.0f, -0.05f) };
    Boundary free(wall, 0.05);
    // A solid not among the free ones: a Box's backed walls, walls placed by hand.
    Boundary other(wall, 0.05);
    Boundary masked(wall, 0.05);
    masked.cell->setObjectMask(0);
    struct Case
    {
        const char* what;
        std::vector<RigidParticleSubsampling*> cells;
        bool expected;
    };
    const std::vector<Case> cases = {
        { "no solid within reach", {}, false },
        { "a free solid's samples", { free.cell }, true },
        { "another solid's samples alone", { other.cell }, false },
        { "another solid beside a free one", { other.cell, free.cell }, true },
        { "a free solid's cell of mask 0", { masked.cell }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fluid fluid(0.05);
        fluid.component->setFreeSolids({ &free.rigid, &masked.rigid });
        fluid.place({ vec3f(), vec3f(0.0f, 0.0f, 0.5f) });
        SphSolver& solver = fluid.solver;
        for (std::size_t i = 0; i < 2; ++i) {
            ExternalNeighborInfo& external = solver.m_externalNeighbors[i];
            for (RigidParticleSubsampling* cell : c.cells) {
                external.openGroup(cell, true);
                if (i == 0)
                    for (std::uint32_t j = 0; j < wall.size(); ++j)
                        external.append(j);
            }
            solver.m_ownNeighbors[i].finalizeNeighbors(&external);
        }
        EXPECT_EQ(fluid.component->nextToFreeSolid(0), c.expected);
        EXPECT_FALSE(fluid.component->nextToFreeSolid(1)) << "a particle whose groups are empty";
    }
}

TEST(KernelCorrectedAssembly, NextToAFreeSolidAnIncompleteNeighbourhoodKeepsTheIdentity)
{
    NeighborPoolScope pools;
    // A particle on a block of boundary particles without fluid neighbours: half its moment is missing.
    Boundary boundary(blockBelowOrigin(), 0.05);
    const auto stored = [&](bool everywhere) {
        Fluid fluid(0.05);
        fluid.solver.setNoBoundaryGap(false);
        fluid.place({ vec3f() });
        buildLists(fluid, {}, { &boundary }, 0.2f);
        fluid.component->ensureHasKernelCorrectionBuffer();
        ImplicitPressureSolverSettings settings;
        settings.enableKernelCorrection = everywhere;
        settings.correctNextToFreeSolids = true;
        SourceRecord record;
        settings.sourceTerm = recordingSource(record);
        fluid.component->rjBuildPressureSystem_FluidParticle_kernelcorrected(0, settings, kDt, 1.0 / kDt);
        return fluid.component->kernelCorrection()[0];
    };
    // Corrected everywhere, as chosen, it is inverted; corrected for the solid's sake alone it is left plain.
    EXPECT_NE(stored(true), matrix33f::identity());
    EXPECT_EQ(stored(false), matrix33f::identity());
}
