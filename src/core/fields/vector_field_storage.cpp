#include "core/fields/vector_field_storage.h"

#include "core/utility/file_kind.h"

#include "core/fields/ensight_import.h"
#include "core/fields/tensor_sample_file.h"
#include "core/fields/vector_field_gridless.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/file_kind.h"
#include "core/utility/sampling/stochastics.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

bool storageSampleFinite(const Math::vec3f& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

} // namespace

AbstractVectorField::~AbstractVectorField() = default;

void AbstractVectorField::setDefaultValue(const Math::vec3f&) { }

AbstractVectorFieldStorage::AbstractVectorFieldStorage()
    : m_implementation(std::make_unique<VectorFieldGridless>(this))
{
    m_clipBox.setHalfExtents(Math::vec3f::filled(std::numeric_limits<float>::max()));
}

AbstractVectorFieldStorage::~AbstractVectorFieldStorage() = default;

void AbstractVectorFieldStorage::setVectorField(AbstractVectorField* implementation)
{
    m_implementation.reset(implementation);
    m_grid = dynamic_cast<const VectorFieldGrid*>(implementation);
}

void AbstractVectorFieldStorage::setDefaultValue(const Math::vec3f& value)
{
    m_defaultValue = value;
    m_implementation->setDefaultValue(value);
}

QString AbstractVectorFieldStorage::buildFilePath() const
{
    if (!m_transient)
        return m_filePath;
    if (m_sliceIndex < 0)
        return QStringLiteral("unknown");
    return EnsightImport::fullFilePath(QFileInfo(m_filePath).path(), m_filesPattern, m_sliceIndex);
}

Constants::ReturnType AbstractVectorFieldStorage::loadSamplesFromFile()
{
    if (m_transient) {
        if (m_sliceIndex == -1) {
            clearVectorField();
            m_reloadPending = false;
            return Constants::ReturnType::ReturnSuccess;
        }
        if (!m_reloadPending)
            return Constants::ReturnType::ReturnSuccess;
    }

    const QString path = buildFilePath();
    TensorSampleFile::Contents contents;
    switch (TensorSampleFile::read(path, contents)) {
    case TensorSampleFile::ReadStatus::CannotOpen: {
        // With the cause: a FIFO or a folder in the file's place is there, not missing.
        const std::optional<FileReadRefusal> refusal = fileReadRefusal(path);
        qCritical().noquote() << QStringLiteral("JXAbstractVectorFieldStorage::loadFromFile: Cannot open file \"%1\"%2")
                                     .arg(path, refusal ? QStringLiteral(": ") + refusal->cause : QStringLiteral("."));
        return Constants::ReturnType::ReturnFileNotFound;
    }
    case TensorSampleFile::ReadStatus::WrongMagic:
        qCritical() << "JXAbstractVectorFieldStorage::loadFromFile: Wrong magic number."
                    << "Is: " << contents.magic << "Needed: " << TensorSampleFile::kMagic << "File: " << path;
        return Constants::ReturnType::ReturnCannotOpenFile;
    case TensorSampleFile::ReadStatus::Malformed:
    case TensorSampleFile::ReadStatus::ReadError:
        qCritical() << "JXAbstractVectorFieldStorage::loadFromFile: The sample file" << path
                    << "is damaged: its size does not match its sample count" << contents.count << ".";
        return Constants::ReturnType::ReturnCannotOpenFile;
    case TensorSampleFile::ReadStatus::Damaged:
        qCritical() << "JXAbstractVectorFieldStorage::loadFromFile: The sample file" << path
                    << "is damaged: its bytes do not match the digest it was written with.";
        return Constants::ReturnType::ReturnCannotOpenFile;
    case TensorSampleFile::ReadStatus::Success:
        break;
    }

    // NaN passes every length and box test (comparisons are false), so such samples never enter the storage.
    const std::size_t n = contents.positions.size();
    std::vector<Sample> samples;
    samples.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (storageSampleFinite(contents.positions[i]) && storageSampleFinite(contents.vectors[i]))
            samples.emplace_back(contents.positions[i], contents.vectors[i]);
    if (samples.size() != n)
        qWarning() << "JXAbstractVectorFieldStorage::loadFromFile: Dropped" << (n - samples.size())
                   << "samples with a non-finite position or vector from" << path << ".";
    m_samples = std::move(samples);
    m_validCount = static_cast<int>(m_samples.size());
    m_reloadPending = false;
    return Constants::ReturnType::ReturnSuccess;
}

bool AbstractVectorFieldStorage::refillGrid(const Math::vec3f& offset, bool force)
{
    const bool reloaded = m_transient && m_reloadPending;
    if (reloaded)
        loadSamplesFromFile();
    if (m_samples.empty())
        return false;
    if (force || reloaded) {
        constructFromFilteredSamples(offset);
        return true;
    }
    return false;
}

template <class Drop>
void AbstractVectorFieldStorage::dropSamples(const Drop& drop)
{
    int i = 0;
    while (i < m_validCount) {
        if (drop(m_samples[static_cast<std::size_t>(i)])) {
            std::swap(m_samples[static_cast<std::size_t>(i)], m_samples[static_cast<std::size_t>(m_validCount - 1)]);
            --m_validCount;
        } else {
            ++i;
        }
    }
}

void AbstractVectorFieldStorage::constructFromFilteredSamples(const Math::vec3f& offset)
{
    m_validCount = static_cast<int>(m_samples.size());
    if (m_discardSamples == TrilinearInterpolationGrid::StandardDeviation) {
        Stochastics::Statistics<float> statistics;
        Stochastics::calculateStatistics(m_samples, &statistics);
        const float mean = statistics.m_Mean;
        const float band
            = static_cast<float>(static_cast<double>(statistics.m_StdDeviation) * m_allowedDeviationFactor);
        dropSamples([mean, band](const Sample& sample) {
            const float m = sample.second.length();
            return m > mean + band || m < mean - band;
        });
    } else if (m_discardSamples == TrilinearInterpolationGrid::FixedValue) {
        const float limit = static_cast<float>(m_discardingValue * m_discardingValue);
        dropSamples([limit](const Sample& sample) { return sample.second.squaredLength() > limit; });
    }

    if (m_clips) {
        const OBB box = m_clipBox;
        dropSamples([&box](const Sample& sample) {
            const Math::vec3f d = sample.first - box.center();
            for (int k = 0; k < 3; ++k)
                if (std::fabs(box.axis(k).dot(d)) > box.halfExtents()[k])
                    return true;
            return false;
        });
    }
    m_implementation->constructFromPointCloud(offset);
}

void AbstractVectorFieldStorage::setClipBox(const OBB& box)
{
    m_clipBox = box;
    m_clips = box.halfExtents()[0] != std::numeric_limits<float>::max();
}

AABB AbstractVectorFieldStorage::aabb() const
{
    const AABB data = m_implementation->aabb();
    if (!m_clips)
        return data;
    const AABB cut = data.overlapAABB(m_clipBox.getAABB());
    return cut.isValid() ? cut : AABB();
}

void AbstractVectorFieldStorage::clearVectorField()
{
    m_implementation->clearVectorField();
    std::vector<Sample>().swap(m_samples);
    m_validCount = 0;
}

std::uint64_t AbstractVectorFieldStorage::byteSize() const
{
    return m_samples.capacity() * sizeof(Sample) + m_implementation->byteSize();
}

std::pair<float, float> AbstractVectorFieldStorage::vectorMinMax(
    const std::function<Math::vec3f(int, const Math::vec3f&)>& fn) const
{
    const float largest = std::numeric_limits<float>::max();
    std::pair<float, float> result(largest, -largest);
    const int n = m_validCount;
#pragma omp parallel
    {
        float low = largest;
        float high = -largest;
#pragma omp for schedule(static)
        for (int i = 0; i < n; ++i) {
            const float s = fn(i, m_samples[static_cast<std::size_t>(i)].first).squaredLength();
            low = std::min(low, s);
            high = std::max(high, s);
        }
#pragma omp critical(vector_field_storage_min_max)
        {
            result.first = std::min(result.first, low);
            result.second = std::max(result.second, high);
        }
    }
    return result;
}

VectorFieldGrid::VectorFieldGrid(AbstractVectorFieldStorage* storage)
    : m_storage(storage)
{
    m_cellSize = 1.0f;
    m_inverseCellSize = 1.0f;
}

VectorFieldGrid::~VectorFieldGrid() = default;

void VectorFieldGrid::constructFromPointCloud(const Math::vec3f& offset)
{
    m_verbose = m_storage->consoleDebug();
    BlockedGrid::constructFromPointCloud(m_storage->samples(), m_storage->validCount(), m_storage->numLodLevels(),
        static_cast<float>(m_storage->cellSize()), m_storage->cellLimit(), offset);
}

AABB VectorFieldGrid::aabb() const
{
    Math::vec3f upper = m_cellOrigin;
    for (int axis = 0; axis < 3; ++axis)
        upper[axis] += static_cast<float>(m_numBlocks[axis]) * (8.0f * m_cellSize);
    return AABB(m_cellOrigin, upper);
}

} // namespace Merix::Core
