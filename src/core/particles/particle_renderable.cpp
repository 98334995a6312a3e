#include "core/particles/particle_renderable.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/coloring_properties.h"
#include "core/objects/object.h"
#include "core/parallel/run_errors.h"
#include "core/particles/particle_array.h"
#include "core/particles/particle_provider.h"
#include "core/utility/error_reporting.h"

#include <cmath>
#include <stdexcept>

#include <utility>
#include <vector>

namespace Merix::Core {

ParticleRenderable::ParticleRenderable()
    : m_colorMapper(ColorMapper::createDefault3ColorMapper(0.0, 1.0))
{ }

ParticleRenderable::~ParticleRenderable() = default;

bool ParticleRenderable::showColorGradient() const
{
    return true;
}

void ParticleRenderable::colorizeParticles() { }

void ParticleRenderable::addColorMapProperties(Object& owner) const
{
    ColoringProperties::addThreeKeyProperties(owner, m_setColorMapperRange);
}

void ParticleRenderable::updateColorRangeWritable(Object& owner) const
{
    ColoringProperties::setRangeWritable(owner, m_setColorMapperRange);
}

bool ParticleRenderable::storeColorKeyValue(std::size_t key, double value)
{
    double& stored = m_colorMapper.m_keys[key].m_value;
    if (!std::isnan(value) && !std::isnan(stored) && stored == value)
        return false;
    stored = value;
    return true;
}

bool ParticleRenderable::storeColorExponent(double exponent)
{
    if (!std::isnan(exponent) && !std::isnan(m_colorMapper.m_exponent) && m_colorMapper.m_exponent == exponent)
        return false;
    m_colorMapper.m_exponent = exponent;
    return true;
}

ParticleProvider* ParticleRenderable::getRenderingParticleProvider()
{
    return const_cast<ParticleProvider*>(std::as_const(*this).getRenderingParticleProvider());
}

double ParticleRenderable::getMaxParticleDownsamplingVolumeError() const
{
    return 0.0;
}

std::size_t ParticleRenderable::numRenderedParticles() const
{
    const ParticleProvider* provider = getRenderingParticleProvider();
    return provider ? provider->getNumParticles() : 0;
}

void ParticleRenderable::colorizeGeneric(
    const QString& label, float min, float max, const std::function<float(ParticleArray&, unsigned int)>& value)
{
    m_colorGradientLabel = label;
    if (m_setColorMapperRange)
        m_colorMapper.setRange(min, max);
    ParticleProvider* provider = getRenderingParticleProvider();
    if (!provider)
        return;

    // Chunks and their colour columns are resolved on this thread: the lookup can fail, and nothing may throw
    // out of the parallel region.
    const std::size_t chunkCount = provider->getNumParticleChunks();
    std::vector<ParticleProvider::ParticleChunk> chunks(chunkCount);
    std::vector<Color32*> colors(chunkCount);
    ParticleArray* lastArray = nullptr;
    Color32* lastColors = nullptr;
    for (std::size_t k = 0; k < chunkCount; ++k) {
        chunks[k] = provider->getParticleChunk(k);
        if (chunks[k].array != lastArray) {
            lastArray = chunks[k].array;
            BufferSet::TypedBuffer<Color32>* column = lastArray->particles()->getTypedBuffer<Color32>("Color", false);
            // A disabled colour column has no storage to write into: it counts as missing.
            if (!column->isEnabled())
                throwCritical<std::invalid_argument>("Buffer Color does not exist!");
            lastColors = column->typedData();
        }
        colors[k] = lastColors;
    }

    const ColorMapper& mapper = m_colorMapper;
    ParallelUtils::RunErrors errors;
    const long long count = static_cast<long long>(chunkCount);
#pragma omp parallel for schedule(static) default(none) shared(chunks, colors, mapper, value, errors, count)
    for (long long k = 0; k < count; ++k) {
        if (errors.failed())
            continue;
        try {
            const ParticleProvider::ParticleChunk& chunk = chunks[k];
            Color32* const chunkColors = colors[k];
            if (!chunkColors)
                continue;
            for (std::size_t j = chunk.begin; j < chunk.end; ++j)
                chunkColors[j] = mapper.interpolateColor(value(*chunk.array, static_cast<unsigned int>(j)));
        } catch (...) {
            errors.capture();
        }
    }
    errors.rethrowIfFailed();
}

} // namespace Merix::Core
