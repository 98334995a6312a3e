// The colouring settings of the boundary particles: the ramp's keys and what runs when they change.

#include "core/objects/property_meta_info.h"
#include "core/solids/particle_rigid.h"

namespace Merix::Core {

void ParticleRigid::setColoring(ParticleColoring coloring)
{
    if (coloring == m_coloring)
        return;
    m_coloring = coloring;
    onColoringChanged();
}

void ParticleRigid::setAutomaticRange(bool automatic)
{
    if (automatic == m_automaticRange)
        return;
    m_automaticRange = automatic;
    onColoringChanged();
    for (const char* name : { "minColoringRange", "midColoringRange", "maxColoringRange" })
        forPropertyIfExisting(name, [automatic](PropertyMetaInfo* info) { info->m_Writable = !automatic; });
}

void ParticleRigid::setColoringExponent(double exponent)
{
    if (exponent == m_colorMapper.m_exponent)
        return;
    m_colorMapper.m_exponent = exponent;
    onColoringChanged();
}

void ParticleRigid::onColoringChanged()
{
    setStatisticsChanged();
    m_coloringOutdated = true;
}

void ParticleRigid::setKeyValue(std::size_t key, double value)
{
    if (value == m_colorMapper.m_keys[key].m_value)
        return;
    m_colorMapper.m_keys[key].m_value = value;
    onColoringChanged();
}

void ParticleRigid::setKeyColor(std::size_t key, const Color32& color)
{
    m_colorMapper.m_keys[key].setColor(color);
    onColoringChanged();
}

} // namespace Merix::Core
