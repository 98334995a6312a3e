// (a) The point cloud's scalar export (PointCloudResource::exportScalarToBuffer) at 10^6 positions of a cloud of
// 10^5 points, beside a plain OpenMP loop calling AdaptivePointCloud::lookup<float> on the same point storage with
// the same transform and unit conversion; the two outputs are compared item by item before timing.
// (b) CsvInterface::readCSV of 10^6 rows × 4 columns into a BufferSetImport, beside a plain std::getline +
// std::strtof loop into four std::vector<float>; the values are compared first.
//
// One run measures both sides interleaved, at one thread and at the OpenMP default (run it as
//   OMP_NUM_THREADS=6 OMP_WAIT_POLICY=passive OMP_PROC_BIND=close taskset -c 8-13 pointcloud_bench
// for six threads; (b) runs on one thread only), and prints per thread count the median over 5 repetitions of
// each side and their ratio engine / reference.

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_set_export.h"
#include "core/fields/point_cloud_resource.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/tables/csv_interface.h"
#include "core/units/unit_types.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <units.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace Core = Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

constexpr int kRepetitions = 5;
constexpr std::size_t kCloudPoints = 100000;
constexpr std::size_t kQueries = 1000000;
constexpr std::size_t kCsvRows = 1000000;

double seconds(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// 10^5 jittered points in a box of 1 m (written in millimetres), temperatures in kelvin.
void writeCloudCsv(const std::string& path)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::ofstream out(path);
    out << "PositionX;PositionY;PositionZ;T";
    for (std::size_t i = 0; i < kCloudPoints; ++i)
        out << "\n"
            << 1000.0f * unit(random) << ";" << 1000.0f * unit(random) << ";" << 1000.0f * unit(random) << ";"
            << 280.0f + 40.0f * unit(random);
}

void writeTableCsv(const std::string& path)
{
    std::mt19937 random(4);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::ofstream out(path);
    out << "a;b;c;d";
    for (std::size_t i = 0; i < kCsvRows; ++i)
        out << "\n" << value(random) << ";" << value(random) << ";" << value(random) << ";" << value(random);
}

/// The plain reading: lines split at ';' and each field converted with std::strtof.
void plainRead(const std::string& path, std::vector<float> (&columns)[4])
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    for (std::vector<float>& column : columns)
        column.clear();
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const char* p = line.c_str();
        for (std::vector<float>& column : columns) {
            char* end = nullptr;
            column.push_back(std::strtof(p, &end));
            p = *end == ';' ? end + 1 : end;
        }
    }
}

struct Figures
{
    double ours;
    double reference;
};

template <class Ours, class Reference>
Figures interleaved(const Ours& ours, const Reference& reference)
{
    std::vector<double> a, b;
    for (int r = 0; r < kRepetitions; ++r) {
        auto start = std::chrono::steady_clock::now();
        ours();
        a.push_back(seconds(start));
        start = std::chrono::steady_clock::now();
        reference();
        b.push_back(seconds(start));
    }
    return { median(a), median(b) };
}

void print(const char* name, int threads, const Figures& f)
{
    std::printf("%-44s threads %2d   ours %9.2f ms   reference %9.2f ms   ours/reference %.3f\n", name, threads,
        1000.0 * f.ours, 1000.0 * f.reference, f.ours / f.reference);
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    // The team of the run (OMP_NUM_THREADS), read before the scene sets up its own threads.
    const int threadsAtStart = Core::OMP::get_max_threads();
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid())
        return 2;
    const std::string cloudCsv = folder.filePath(QStringLiteral("cloud.csv")).toStdString();
    const std::string tableCsv = folder.filePath(QStringLiteral("table.csv")).toStdString();
    writeCloudCsv(cloudCsv);
    writeTableCsv(tableCsv);

    Core::Scene scene;
    Core::SceneSerializer& serializer = scene.serializer();
    serializer.setSaveDir(Core::FilePath(folder.path()));
    serializer.setSceneFilePath(Core::FilePath(folder.filePath(QStringLiteral("bench.mxscene"))));
    QDir(folder.path()).mkpath(QStringLiteral("bench"));
    serializer.setCacheDir(Core::FilePath(QStringLiteral(".")));
    scene.setInitialized();
    auto* cloud = dynamic_cast<Core::PointCloudResource*>(scene.createObject(
        QStringLiteral("Point cloud resource"), QStringLiteral("Cloud"), Core::Constants::InitMode::New, 0));
    if (!cloud)
        return 2;
    cloud->setQuantityType(Core::TensorFieldEnums::Temperature);
    cloud->setComponentOneColumnName(QStringLiteral("T"));
    cloud->setQuantityUnit(units::temperature::kelvin());
    cloud->setPositionalUnit(units::length::millimeters());
    cloud->importFromCSV(QString::fromStdString(cloudCsv), nullptr, ';');
    // Placed off the origin and turned, so that the transform is a real one.
    cloud->setPosition(vec3d(0.1, -0.2, 0.05));
    cloud->setOrientationAsEulerAngles(Merix::Math::eulerd(10.0, 20.0, 30.0));
    cloud->prepareAccess();

    Core::BufferSet particles;
    Core::BufferSet::TypedBufferRef<vec3f> positions;
    Core::BufferSet::TypedBufferRef<float> ours;
    particles.addUniqueBuffer<vec3f>("Position", false, &positions);
    particles.addUniqueBuffer<float>("temperature", false, &ours);
    particles.resize(kQueries);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> where(-0.2f, 1.2f);
    for (std::size_t i = 0; i < kQueries; ++i)
        positions[i] = vec3f(where(random), where(random), where(random));
    const Core::BufferSet::TempTypedBufferRef<const vec3f> positionView(
        static_cast<const Core::BufferSet::AbstractBuffer*>(particles.findBuffer("Position")));

    // The reference: the storage's own lookup in a plain loop, with the transform and unit conversion written out.
    const Core::AdaptivePointCloud& storage = cloud->pointStorage();
    const float* values = cloud->getUserBuffer(QStringLiteral("T"))->typedData();
    Merix::Math::matrix44d inverse = cloud->transform().inverted();
    const double fallbackCelsius = 20.0;
    const auto fallbackKelvin = static_cast<float>(fallbackCelsius + 273.15);
    std::vector<float> reference(kQueries);
    const auto referenceExport = [&] {
        const vec3f* p = positions.data();
        float* out = reference.data();
        const auto n = static_cast<std::int64_t>(kQueries);
#pragma omp parallel for schedule(guided, 1)
        for (std::int64_t i = 0; i < n; ++i) {
            const vec3d q = inverse * vec3d(p[i][0], p[i][1], p[i][2]);
            const float v = storage.lookup<float>(
                vec3f(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])), values,
                fallbackKelvin);
            out[i] = static_cast<float>(1.0 * v + -273.15);
        }
    };
    const auto oursExport = [&] { cloud->exportScalarToBuffer(fallbackCelsius, kQueries, positionView, ours); };

    oursExport();
    referenceExport();
    std::size_t differing = 0, inside = 0;
    for (std::size_t i = 0; i < kQueries; ++i) {
        if (std::abs(ours[i] - reference[i]) > 1e-4f * std::max(1.0f, std::abs(reference[i])))
            ++differing;
        // The fallback comes back through kelvin and is 20 °C to single precision only.
        inside += std::abs(ours[i] - 20.0f) > 1e-3f ? 1 : 0;
    }
    std::printf("export: %zu of %zu values differ between the two sides; %zu positions reached by the cloud\n", differing,
        kQueries, inside);
    if (differing != 0)
        return 1;

    const int most = threadsAtStart;
    for (const int threads : { 1, most }) {
        Core::OMP::set_num_threads(threads);
        print("(a) exportScalarToBuffer 10^6 of 10^5", threads, interleaved(oursExport, referenceExport));
        if (most == 1)
            break;
    }

    // (b) On one thread: the reader is serial.
    Core::OMP::set_num_threads(1);
    Core::BufferSet table;
    const auto oursRead = [&] {
        table.clearAllBuffers();
        Core::BufferSetImport target(&table);
        Core::CsvInterface::readCSV(&target, tableCsv, ';', std::numeric_limits<std::size_t>::max(), nullptr);
    };
    std::vector<float> plain[4];
    const auto referenceRead = [&] { plainRead(tableCsv, plain); };
    oursRead();
    referenceRead();
    std::size_t readDiffering = table.numItems() == kCsvRows ? 0 : kCsvRows;
    const char* names[4] = { "a", "b", "c", "d" };
    for (int c = 0; c < 4 && readDiffering == 0; ++c) {
        const float* column = table.getTypedBuffer<float>(names[c])->typedData();
        for (std::size_t i = 0; i < kCsvRows; ++i)
            readDiffering += column[i] == plain[c][i] ? 0 : 1;
    }
    std::printf("read: %zu of %zu rows × 4 differ between the two sides\n", readDiffering, kCsvRows);
    if (readDiffering != 0)
        return 1;
    print("(b) readCSV 10^6 rows x 4 into BufferSetImport", 1, interleaved(oursRead, referenceRead));
    return 0;
}
