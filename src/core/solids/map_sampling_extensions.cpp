#include "core/solids/map_sampling_extensions.h"

#include <algorithm>
#include <string>

namespace Merix::Core {

namespace {

/// An enabled float column of the cell, every item the marker.
void addMarkedSampleColumn(
    RigidParticleSubsampling* cell, const std::string& name, BufferSet::TypedBufferRef<float>& handle)
{
    cell->particleSet().addUniqueBuffer<float>(name, false, &handle, kNoMeasuredSampleData);
}

/// A disabled column that follows reorderings and carries `flag`.
void addDisabledMarkedSampleColumn(RigidParticleSubsampling* cell, const std::string& name,
    BufferSet::TypedBufferRef<float>& handle, std::uint32_t flag)
{
    BufferSet::TypedBuffer<float>* column
        = cell->particleSet().addDisabledUniqueBuffer<float>(name, true, &handle, kNoMeasuredSampleData);
    column->setFlags(column->flags() | flag);
}

void markSamplesUnmeasured(const BufferSet::TypedBufferRef<float>& handle, std::size_t begin, std::size_t end)
{
    if (float* items = handle.data())
        std::fill(items + begin, items + end, kNoMeasuredSampleData);
}

} // namespace

ForceMapSamplingExtension::ForceMapSamplingExtension(RigidParticleSubsampling* cell)
    : MapSamplingExtensionBase(cell)
{
    addMarkedSampleColumn(cell, "CurrentForce", m_currentForce);
    addDisabledMarkedSampleColumn(cell, "AccumulatedMaxForce", m_accumulatedMaxForce, kFlagAccumulatedMaxima);
    addDisabledMarkedSampleColumn(
        cell, "AccumulatedMaxShearStress", m_accumulatedMaxShearStress, kFlagAccumulatedMaxima);
}

ForceMapSamplingExtension::~ForceMapSamplingExtension()
{
    removeOwnColumn(m_currentForce.buffer());
    removeOwnColumn(m_accumulatedMaxForce.buffer());
    removeOwnColumn(m_accumulatedMaxShearStress.buffer());
}

void ForceMapSamplingExtension::resetCurrent(std::size_t begin, std::size_t end)
{
    markSamplesUnmeasured(m_currentForce, begin, end);
}

HeightMapSamplingExtension::HeightMapSamplingExtension(RigidParticleSubsampling* cell)
    : MapSamplingExtensionBase(cell)
{
    addMarkedSampleColumn(cell, "CurrentHeight", m_currentHeight);
}

HeightMapSamplingExtension::~HeightMapSamplingExtension()
{
    removeOwnColumn(m_currentHeight.buffer());
}

void HeightMapSamplingExtension::resetCurrent(std::size_t begin, std::size_t end)
{
    markSamplesUnmeasured(m_currentHeight, begin, end);
}

YPlusMapSamplingExtension::YPlusMapSamplingExtension(RigidParticleSubsampling* cell)
    : MapSamplingExtensionBase(cell)
{
    addMarkedSampleColumn(cell, "CurrentY+", m_currentYPlus);
}

YPlusMapSamplingExtension::~YPlusMapSamplingExtension()
{
    removeOwnColumn(m_currentYPlus.buffer());
}

void YPlusMapSamplingExtension::resetCurrent(std::size_t begin, std::size_t end)
{
    markSamplesUnmeasured(m_currentYPlus, begin, end);
}

} // namespace Merix::Core
