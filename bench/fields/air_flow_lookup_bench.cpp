// The air flow's world-space lookup (AirFlow::worldVector, the step every particle's wind takes) over 10^6 points
// of a field loaded from a gridless sample file of about 10^5 samples, static and transient (two slices blended at
// the scene time), beside a plain OpenMP loop that calls the storages' lookupVector with the same transforms and
// blend. Both sides give the same results (checked first); each pair runs interleaved, five repetitions at one
// thread and at OMP_NUM_THREADS (6 unless set), and the medians are printed with their ratio ours/reference.
//
//     taskset -c 8-13 env OMP_NUM_THREADS=6 OMP_WAIT_POLICY=passive OMP_PROC_BIND=close air_flow_lookup_bench

#include "core/fields/air_flow.h"
#include "core/fields/tensor_sample_file.h"
#include "core/parallel/op_list.h"
#include "core/parallel/wait_policy.h"
#include "core/scene/scene.h"
#include "core/utility/file_path.h"
#include "core/utility/math/euler.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3d;
using Math::vec3f;

constexpr int kSide = 46;
constexpr std::size_t kQueries = 1000000;

void writeSlice(const QString& path, float shift)
{
    std::mt19937 random(29);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::vector<vec3f> positions;
    std::vector<vec3f> vectors;
    const float h = 1.0f / kSide;
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z) {
                positions.emplace_back((float(x) + 0.5f + jitter(random)) * h, (float(y) + 0.5f + jitter(random)) * h,
                    (float(z) + 0.5f + jitter(random)) * h);
                vectors.emplace_back(value(random) + shift, value(random), value(random));
            }
    if (!Core::TensorSampleFile::write(path, { { positions.data(), vectors.data(), positions.size() } },
            vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

/// The plain loop: M·(p, 1) in double, the storages' lookups in float, the blend and the stored world orientation.
void reference(const Core::AirFlow& air, const std::vector<vec3d>& points, vec3f* out, int threads)
{
    const Math::matrix44d m = air.worldToLocal();
    const Core::AbstractVectorFieldStorage& a = air.storageA();
    const Core::AbstractVectorFieldStorage& b = air.storageB();
    const bool blend = air.isTransient() && b.sliceIndex() != -1;
    const double w = air.blendWeight();
    const Math::quatd& q = air.storedGlobalOrientation();
    const Math::quatf qf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    const auto n = static_cast<std::int64_t>(points.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i) {
        const vec3f l = Math::cast<float>(Core::VectorField::localPosition(m, points[static_cast<std::size_t>(i)]));
        vec3f v = a.lookupVector(l);
        if (blend) {
            const vec3f u = b.lookupVector(l);
            for (int k = 0; k < 3; ++k)
                v[k] = static_cast<float>(static_cast<double>(v[k]) * (1.0 - w))
                    + static_cast<float>(static_cast<double>(u[k]) * w);
        }
        out[i] = qf.rotatedVector(v);
    }
}

void ours(const Core::AirFlow& air, const std::vector<vec3d>& points, vec3f* out, int threads)
{
    const vec3d* p = points.data();
    ParallelUtils::OpList<> list(threads);
    list.map(points.size(), [&air, p, out](std::size_t i) { out[i] = air.worldVector(p[i]); });
    list.execute();
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void measure(const char* name, const Core::AirFlow& air, const std::vector<vec3d>& points, int threads)
{
    std::vector<vec3f> a(points.size());
    std::vector<vec3f> b(points.size());
    ours(air, points, a.data(), threads);
    reference(air, points, b.data(), threads);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) {
            std::fprintf(stderr, "%s: point %zu differs\n", name, i);
            std::exit(1);
        }
    std::vector<double> mine;
    std::vector<double> theirs;
    for (int repetition = 0; repetition < 5; ++repetition) {
        mine.push_back(seconds([&] { ours(air, points, a.data(), threads); }));
        theirs.push_back(seconds([&] { reference(air, points, b.data(), threads); }));
    }
    std::printf("%-10s %2d threads: ours %8.2f ms  plain loop %8.2f ms  ratio %.3f   runs ours/plain:", name, threads,
        1e3 * median(mine), 1e3 * median(theirs), median(mine) / median(theirs));
    for (int repetition = 0; repetition < 5; ++repetition)
        std::printf(" %.2f/%.2f", 1e3 * mine[repetition], 1e3 * theirs[repetition]);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication application(argc, argv);
    // Read before the scene sets its own thread count.
    const int team = omp_get_max_threads();
    QTemporaryDir dir;
    writeSlice(dir.filePath("static.mxtensor"), 0.0f);
    writeSlice(dir.filePath("wind.0000.mxtensor"), 0.0f);
    writeSlice(dir.filePath("wind.0001.mxtensor"), 3.0f);
    {
        FILE* file = std::fopen(qPrintable(dir.filePath("flow.case")), "w");
        std::fputs("FORMAT\ntype: ensight gold\nGEOMETRY\nmodel: flow.geo\nVARIABLE\nvector per node: velocity "
                   "wind.****\nTIME\ntime set: 1\nnumber of steps: 2\nfilename start number: 0\nfilename increment: "
                   "1\ntime values: 0 1\n",
            file);
        std::fclose(file);
    }

    Core::Scene scene;
    scene.createAndInitStaticObjects();
    scene.setInitialized();
    scene.onInitializationCallback();
    const auto make = [&scene](const QString& path) {
        auto* air = dynamic_cast<Core::AirFlow*>(
            scene.createObject(QStringLiteral("Air Flow"), {}, Core::Constants::InitMode::New, 0));
        air->setPosition(vec3d(0.1, -0.2, 0.3));
        air->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 30.0));
        air->updateWorldTransform();
        air->setTransientFilesPattern(QStringLiteral("wind.****.mxtensor"));
        if (air->setTensorFieldPath(Core::FilePath(path)) != Core::Constants::ReturnType::ReturnSuccess) {
            std::fprintf(stderr, "cannot load %s\n", qPrintable(path));
            std::exit(1);
        }
        air->resetTimes();
        return air;
    };
    Core::AirFlow* still = make(dir.filePath("static.mxtensor"));
    Core::AirFlow* moving = make(dir.filePath("flow.case"));
    scene.sceneState().m_time = 0.4;
    still->updateProperties();
    moving->updateProperties();
    if (moving->storageB().sliceIndex() != 1) {
        std::fprintf(stderr, "the transient field holds no second slice\n");
        return 1;
    }

    // World points over the field's data and a thin margin around it.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> place(-0.05, 1.05);
    const Math::matrix44d toWorld = still->transform();
    std::vector<vec3d> points(kQueries);
    for (vec3d& p : points) {
        const vec3d l(place(random), place(random), place(random));
        p = Core::VectorField::localPosition(toWorld, l);
    }

    for (const int threads : { 1, team }) {
        measure("static", *still, points, threads);
        measure("transient", *moving, points, threads);
        if (team == 1)
            break;
    }
    return 0;
}
