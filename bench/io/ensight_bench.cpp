// One EnSight Gold frame of 10^6 particles ("Position", "Velocity", "ID"): written by the exporter and read back by
// the importer, each beside a plain loop that writes or reads the same bytes with whole-array fwrite and fread.

#include "core/buffers/buffer_set.h"
#include "core/fields/ensight_import.h"
#include "core/io/ensight_export.h"
#include "core/timing/frame_mapper.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Merix::Core::BufferSet;
using Merix::Core::EnsightExport;
using Merix::Core::EnsightImport;
using Merix::Math::vec3f;

constexpr std::size_t kParticles = 1000000;

/// The particles, the same bytes laid out as the files hold them, and a folder for both.
struct Frame
{
    Frame()
    {
        set.addUniqueBuffer<vec3f>("Position", false);
        set.addUniqueBuffer<unsigned int>("ID", false);
        set.addUniqueBuffer<vec3f>("Velocity", false);
        set.resize(kParticles);
        auto* p = set.getTypedBuffer<vec3f>("Position")->typedData();
        auto* v = set.getTypedBuffer<vec3f>("Velocity")->typedData();
        auto* id = set.getTypedBuffer<unsigned int>("ID")->typedData();
        for (int c = 0; c < 3; ++c) {
            px[c].resize(kParticles);
            vx[c].resize(kParticles);
        }
        ids.resize(kParticles);
        elements.resize(kParticles);
        for (std::size_t i = 0; i < kParticles; ++i) {
            p[i] = vec3f(float(i % 100), float(i / 100 % 100), float(i / 10000));
            v[i] = vec3f(0.5f, -float(i % 7), 1e-3f * float(i));
            id[i] = static_cast<unsigned int>(i * 3);
            for (int c = 0; c < 3; ++c) {
                px[c][i] = p[i][c];
                vx[c][i] = v[i][c];
            }
            ids[i] = static_cast<std::int32_t>(id[i]);
            elements[i] = static_cast<std::int32_t>(i + 1);
        }
        mapper.setEntries({ { 0.0, 0.0, 25.0 } });
    }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    BufferSet set;
    std::vector<float> px[3], vx[3];
    std::vector<std::int32_t> ids, elements;
    Merix::Core::FrameMapper mapper;
};

Frame& frame()
{
    static Frame instance;
    return instance;
}

std::unique_ptr<EnsightExport> makeExporter(const QString& folder)
{
    auto exporter = std::make_unique<EnsightExport>(QStringLiteral("Fluid"), nullptr);
    exporter->setOutputDir(folder);
    exporter->m_exportIds = true;
    exporter->addVariable("Velocity");
    return exporter;
}

void writeRecord(std::FILE* file, const char* text)
{
    char record[80];
    std::memset(record, ' ', sizeof(record));
    std::memcpy(record, text, std::strlen(text));
    std::fwrite(record, 1, sizeof(record), file);
}

void writeInt(std::FILE* file, std::int32_t value)
{
    std::fwrite(&value, sizeof(value), 1, file);
}

/// Closes a plain file; `synced` puts it on the storage under a temporary name and renames it into place first, as
/// the exporter's files are replaced.
void closePlain(std::FILE* file, const std::string& temporary, const std::string& path, bool synced)
{
    if (synced) {
        std::fflush(file);
        ::fsync(::fileno(file));
    }
    std::fclose(file);
    if (synced)
        std::rename(temporary.c_str(), path.c_str());
}

/// The plain loop: the geometry and the velocity file, each array with one fwrite.
void plainWrite(const Frame& f, const std::string& folder, bool synced = false)
{
    const auto n = static_cast<std::int32_t>(kParticles);
    const std::string geoPath = folder + "/Plain.point.geo0";
    const std::string velPath = folder + "/Plain.point.vel0";
    const std::string geoTemp = synced ? geoPath + ".tmp" : geoPath;
    const std::string velTemp = synced ? velPath + ".tmp" : velPath;
    std::FILE* geo = std::fopen(geoTemp.c_str(), "wb");
    for (const char* text : { "C Binary", "solver object name:", "Fluid", "node id off", "element id given", "part" })
        writeRecord(geo, text);
    writeInt(geo, 1);
    writeRecord(geo, "particles");
    writeRecord(geo, "coordinates");
    writeInt(geo, n);
    for (int c = 0; c < 3; ++c)
        std::fwrite(f.px[c].data(), sizeof(float), kParticles, geo);
    writeRecord(geo, "point");
    writeInt(geo, n);
    std::fwrite(f.ids.data(), sizeof(std::int32_t), kParticles, geo);
    std::fwrite(f.elements.data(), sizeof(std::int32_t), kParticles, geo);
    closePlain(geo, geoTemp, geoPath, synced);
    std::FILE* vel = std::fopen(velTemp.c_str(), "wb");
    writeRecord(vel, "velocity");
    writeRecord(vel, "part");
    writeInt(vel, 1);
    writeRecord(vel, "coordinates");
    for (int c = 0; c < 3; ++c)
        std::fwrite(f.vx[c].data(), sizeof(float), kParticles, vel);
    closePlain(vel, velTemp, velPath, synced);
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The exporter's files and the plain loop's must hold the same bytes before either is timed.
void checkWrittenBytes()
{
    static bool checked = false;
    if (checked)
        return;
    Frame& f = frame();
    makeExporter(f.dir.path())->writeDataFilesForBufferSet(0, 0, f.set);
    plainWrite(f, f.dir.path().toStdString());
    if (fileBytes(f.path("Fluid.point.geo0")) != fileBytes(f.path("Plain.point.geo0"))
        || fileBytes(f.path("Fluid.point.vel0")) != fileBytes(f.path("Plain.point.vel0")))
        throw std::runtime_error("exporter and plain loop write different bytes");
    checked = true;
}

void BM_EnsightWriteFrame(benchmark::State& state)
{
    checkWrittenBytes();
    Frame& f = frame();
    const auto exporter = makeExporter(f.dir.path());
    for (auto _ : state)
        exporter->writeDataFilesForBufferSet(0, 0, f.set);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParticles * 32));
}

void BM_PlainFwriteFrame(benchmark::State& state)
{
    checkWrittenBytes();
    Frame& f = frame();
    const std::string folder = f.dir.path().toStdString();
    for (auto _ : state)
        plainWrite(f, folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParticles * 32));
}

/// The same, each file put on the storage and renamed into place as the exporter does.
void BM_PlainFwriteSyncedFrame(benchmark::State& state)
{
    checkWrittenBytes();
    Frame& f = frame();
    const std::string folder = f.dir.path().toStdString();
    for (auto _ : state)
        plainWrite(f, folder, true);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParticles * 32));
}

/// A case file naming the exporter's frame, written once.
QString caseFile()
{
    checkWrittenBytes();
    Frame& f = frame();
    makeExporter(f.dir.path())->writeCaseFile(0, 0, f.mapper);
    return f.path("Fluid.case");
}

void BM_EnsightReadFrame(benchmark::State& state)
{
    const QString path = caseFile();
    const QMap<QString, QString> variables { { QStringLiteral("Fluid.point.vel*"), QStringLiteral("Velocity") } };
    {
        // Read back equal before timing.
        EnsightImport import(path);
        if (!import.readGeometryFiles(0.0) || !import.readVariableFiles(0.0, variables))
            throw std::runtime_error("the frame could not be read");
        const BufferSet& read = import.parts().at(0).buffers;
        const BufferSet& source = frame().set;
        if (read.numItems() != kParticles
            || std::memcmp(read.getTypedBuffer<vec3f>("Velocity")->typedData(),
                   source.getTypedBuffer<vec3f>("Velocity")->typedData(), kParticles * sizeof(vec3f))
                != 0
            || std::memcmp(read.getTypedBuffer<vec3f>("Position")->typedData(),
                   source.getTypedBuffer<vec3f>("Position")->typedData(), kParticles * sizeof(vec3f))
                != 0)
            throw std::runtime_error("the frame read back differs");
    }
    for (auto _ : state) {
        EnsightImport import(path);
        import.readGeometryFiles(0.0);
        import.readVariableFiles(0.0, variables);
        benchmark::DoNotOptimize(import.parts().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParticles * 32));
}

void readRecord(std::FILE* file)
{
    char record[80];
    if (std::fread(record, 1, sizeof(record), file) != sizeof(record))
        throw std::runtime_error("short read");
}

std::int32_t readInt(std::FILE* file)
{
    std::int32_t value = 0;
    if (std::fread(&value, sizeof(value), 1, file) != 1)
        throw std::runtime_error("short read");
    return value;
}

void BM_PlainFreadFrame(benchmark::State& state)
{
    caseFile();
    Frame& f = frame();
    const std::string geoPath = f.path("Fluid.point.geo0").toStdString();
    const std::string velPath = f.path("Fluid.point.vel0").toStdString();
    for (auto _ : state) {
        // A reader of a new file puts it into new arrays, as the importer does.
        std::vector<float> p[3], v[3];
        std::vector<std::int32_t> ids, elements;
        std::FILE* geo = std::fopen(geoPath.c_str(), "rb");
        for (int r = 0; r < 6; ++r)
            readRecord(geo);
        readInt(geo);
        readRecord(geo);
        readRecord(geo);
        const auto n = static_cast<std::size_t>(readInt(geo));
        for (auto& c : p) {
            c.resize(n);
            if (std::fread(c.data(), sizeof(float), n, geo) != n)
                throw std::runtime_error("short read");
        }
        readRecord(geo);
        readInt(geo);
        ids.resize(n);
        elements.resize(n);
        if (std::fread(ids.data(), 4, n, geo) != n || std::fread(elements.data(), 4, n, geo) != n)
            throw std::runtime_error("short read");
        std::fclose(geo);
        std::FILE* vel = std::fopen(velPath.c_str(), "rb");
        readRecord(vel);
        readRecord(vel);
        readInt(vel);
        readRecord(vel);
        for (auto& c : v) {
            c.resize(n);
            if (std::fread(c.data(), sizeof(float), n, vel) != n)
                throw std::runtime_error("short read");
        }
        std::fclose(vel);
        benchmark::DoNotOptimize(v[2].data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParticles * 32));
}

// Interleaved, so that ours and the baseline meet the same load.
BENCHMARK(BM_EnsightWriteFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFwriteFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFwriteSyncedFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnsightReadFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFreadFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
