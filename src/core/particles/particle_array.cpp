#include "core/particles/particle_array.h"

#include <algorithm>

namespace Merix::Core {

namespace {

const std::string kIdBufferName = "ID";

} // namespace

ParticleArray::ParticleArray() = default;

ParticleArray::~ParticleArray() = default;

std::size_t ParticleArray::getNumParticles() const
{
    return particlesConst()->numItems();
}

std::size_t ParticleArray::getNumParticleChunks() const
{
    return (getNumParticles() + m_chunkSize - 1) / m_chunkSize;
}

ParticleProvider::ParticleChunk ParticleArray::getParticleChunk(std::size_t chunkIndex) const
{
    const std::size_t begin = chunkIndex * m_chunkSize;
    // Chunks hand out the array for writing: parallel loops change the particles of a constant view.
    return { const_cast<ParticleArray*>(this), begin, std::min(begin + m_chunkSize, getNumParticles()), begin };
}

std::pair<ParticleArray*, std::size_t> ParticleArray::getLocalFromGlobalIndex(std::size_t globalIndex)
{
    return { this, globalIndex };
}

const BufferSet* ParticleArray::particles() const
{
    return particlesConst();
}

BufferSet* ParticleArray::particles()
{
    return const_cast<BufferSet*>(particlesConst());
}

const ParticleProvider* ParticleArray::getRenderingParticleProvider() const
{
    return this;
}

float ParticleArray::particleVolumeScale(std::size_t) const
{
    return 1.0f;
}

unsigned int ParticleArray::getParticleId(unsigned int index) const
{
    return particlesConst()->getTypedBuffer<unsigned int>(kIdBufferName, false)->typedData()[index];
}

int ParticleArray::findParticleIndexById(unsigned int id) const
{
    const BufferSet::TempTypedBufferRef<const unsigned int> ids(
        particlesConst()->getTypedBuffer<unsigned int>(kIdBufferName, false));
    return BufferSet::findItemIndex(ids, [id](unsigned int item) { return item == id; });
}

ParticleArray::ParticleInfo ParticleArray::particleInfo(unsigned int index, bool allColumns) const
{
    ParticleInfo info;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : particlesConst()->buffers()) {
        if (!column->isEnabled())
            continue;
        if (!allColumns && (column->flags() & BufferSet::kFlagParticleInfo) == 0)
            continue;
        std::optional<QuantityWrapper> quantity = column->itemToQuantity(index);
        if (quantity)
            info.emplace_back(column->name(), std::move(*quantity));
        else
            info.emplace_back(column->name(), column->itemToString(index));
    }
    return info;
}

void ParticleArray::colorizeParticleArray(
    const QString& label, float min, float max, const std::function<float(unsigned int)>& value)
{
    colorizeGeneric(label, min, max, [&value](ParticleArray&, unsigned int index) { return value(index); });
}

ParticleArrayBufferSetWrapper::ParticleArrayBufferSetWrapper(BufferSet* set, double radius)
    : m_set(set)
    , m_radius(radius)
{ }

ParticleArrayBufferSetWrapper::~ParticleArrayBufferSetWrapper() = default;

} // namespace Merix::Core
