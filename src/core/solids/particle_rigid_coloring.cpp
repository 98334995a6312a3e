#include "core/solids/particle_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_array.h"

#include <vector>

namespace Merix::Core {

void ParticleRigid::setColoring(ParticleColoring mode)
{
    if (mode == m_coloring)
        return;
    m_coloring = mode;
    updateMeshColoringState();
    m_colorsOutdated = true;
}

void ParticleRigid::setShowParticles(bool show)
{
    if (show == m_showParticles)
        return;
    m_showParticles = show;
    // A hidden set may still colour the mesh.
    if (show || enableMeshColoring())
        m_colorsOutdated = true;
}

void ParticleRigid::onColoringChanged()
{
    setStatisticsChanged();
    m_colorsOutdated = true;
}

void ParticleRigid::setAutomaticRange(bool automatic)
{
    if (automatic == m_setColorMapperRange)
        return;
    m_setColorMapperRange = automatic;
    onColoringChanged();
    updateColorRangePropertyVisibility();
}

void ParticleRigid::setColoringKeyValue(std::size_t key, double value)
{
    if (storeRangeValue(key, value))
        onColoringChanged();
}

void ParticleRigid::setColoringKeyColor(std::size_t key, const Color32& color)
{
    // Every write marks the colours, also an unchanged colour.
    storeRangeColor(key, color);
    onColoringChanged();
}

void ParticleRigid::setColoringExponent(double exponent)
{
    if (storeRangeExponent(exponent))
        onColoringChanged();
}

void ParticleRigid::updateColorRangePropertyVisibility()
{
    updateColorRangeWritable(*this);
}

void ParticleRigid::addColoringProperties()
{
    addColorMapProperties(*this);
}

Constants::ReturnType ParticleRigid::setColor(const Color32& color)
{
    const Constants::ReturnType result = Rigid::setColor(color);
    if (result == Constants::ReturnType::ReturnSuccess)
        m_colorsOutdated = true;
    return result;
}

void ParticleRigid::colorizeParticles()
{
    if (m_showParticles)
        colorizeNone();
}

void ParticleRigid::colorizeNone()
{
    const Color32 color(this->color().red(), this->color().green(), this->color().blue(), 255);
    // Chunks and their colour columns are resolved on this thread, where a missing column is reported.
    struct Target
    {
        Color32* colors;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Target> targets(getNumParticleChunks());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const ParticleChunk chunk = getParticleChunk(i);
        targets[i]
            = { chunk.array->particles()->getTypedBuffer<Color32>("Color")->typedData(), chunk.begin, chunk.end };
    }
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    list.map(
        targets.size(),
        [&targets, color](std::size_t i) {
            const Target& target = targets[i];
            for (std::size_t j = target.begin; j < target.end; ++j)
                target.colors[j] = color;
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

} // namespace Merix::Core
