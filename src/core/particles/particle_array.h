#pragma once

#include "core/buffers/buffer_set.h"
#include "core/particles/particle_provider.h"
#include "core/particles/particle_renderable.h"
#include "core/units/quantity_wrapper.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Merix::Core {

/// The view through which an object that carries particles in a buffer set exposes them: count, chunks of
/// 1024 particles for parallel loops, identifiers and lookup by identifier, colouring and per-particle
/// information. Derived classes supply the set (particlesConst) and the particle radius.
class ParticleArray : public ParticleProvider, public ParticleRenderable
{
public:
    /// One entry per column: its name and the item as a quantity (float, double, 3-vector columns) or as text.
    using ParticleInfo = std::vector<std::pair<std::string, std::variant<std::string, QuantityWrapper>>>;

    static constexpr std::size_t kDefaultChunkSize = 1024;

    ParticleArray();
    ~ParticleArray() override;

    /// The set's item count.
    std::size_t getNumParticles() const override;
    std::size_t getNumParticleChunks() const override;
    /// {this array, i·c, min((i+1)·c, n), i·c}; local and global indices coincide. No range test.
    ParticleChunk getParticleChunk(std::size_t chunkIndex) const override;
    /// (this array, globalIndex).
    std::pair<ParticleArray*, std::size_t> getLocalFromGlobalIndex(std::size_t globalIndex) override;

    /// The particle set; owned by the derived object.
    virtual const BufferSet* particlesConst() const = 0;
    virtual const BufferSet* particles() const;
    virtual BufferSet* particles();
    /// This array.
    const ParticleProvider* getRenderingParticleProvider() const override;
    using ParticleRenderable::getRenderingParticleProvider;
    /// 1 for every particle.
    virtual float particleVolumeScale(std::size_t particleIndex) const;
    /// Item `index` of the "ID" column, looked up by name on every call. "Buffer ID does not exist!" or
    /// "Buffer has wrong type!" (std::invalid_argument) when there is no unsigned int column "ID". No range test.
    virtual unsigned int getParticleId(unsigned int index) const;
    /// The index of the particle whose "ID" is `id`, or -1 (a full parallel scan; same failures as
    /// getParticleId).
    virtual int findParticleIndexById(unsigned int id) const;
    /// The enabled columns in set order, only those with flag bit 8 unless `allColumns`. No range test.
    virtual ParticleInfo particleInfo(unsigned int index, bool allColumns) const;

    /// Colours every particle by `value(index)` (colorizeGeneric).
    void colorizeParticleArray(
        const QString& label, float min, float max, const std::function<float(unsigned int)>& value);

    std::size_t chunkSize() const { return m_chunkSize; }
    /// Bound by a derived set when it adds its "Position" column.
    BufferSet::TypedBufferRef<Math::vec3f>& positionRef() { return m_positions; }
    const BufferSet::TypedBufferRef<Math::vec3f>& positionRef() const { return m_positions; }

protected:
    std::size_t m_chunkSize = kDefaultChunkSize;
    BufferSet::TypedBufferRef<Math::vec3f> m_positions;
};

/// A particle array over a buffer set it does not own.
class ParticleArrayBufferSetWrapper : public ParticleArray
{
public:
    /// `set` must outlive the wrapper.
    ParticleArrayBufferSetWrapper(BufferSet* set, double radius);
    ~ParticleArrayBufferSetWrapper() override;

    double particleRadius() const override { return m_radius; }
    const BufferSet* particlesConst() const override { return m_set; }

private:
    BufferSet* m_set;
    double m_radius;
};

} // namespace Merix::Core
