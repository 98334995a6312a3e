#pragma once

#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>

namespace Merix::Core {

class AreaSource;
class BufferSet;
class SphRigid;

/// A layer laid out as a regular grid in the XZ plane: item k of the layer is column k % nx of row k / nx.
struct SourceLayerGrid
{
    std::int32_t nx = 0;
    std::int32_t nz = 0;
    double spacing = 0.0;
    double x0 = 0.0;
    double z0 = 0.0;

    std::size_t count() const { return static_cast<std::size_t>(nx) * static_cast<std::size_t>(nz); }
    /// The local position of column `i` of row `k`; the one formula for every reader of the grid.
    Math::vec3f at(std::int32_t i, std::int32_t k) const
    {
        return Math::vec3f(static_cast<float>(i * spacing + x0), 0.0f, static_cast<float>(k * spacing + z0));
    }
};

/// The emission area of an area source. Positions are in the source's frame (rotated and moved with the
/// source, not scaled: the area applies the scale itself); the rectangle and the circle lie in the XZ plane
/// and emit along −Y.
class SourceArea
{
public:
    explicit SourceArea(AreaSource* source)
        : m_source(source)
    { }
    SourceArea(const SourceArea&) = delete;
    SourceArea& operator=(const SourceArea&) = delete;
    virtual ~SourceArea() = default;

    /// A point of the area for two uniform random numbers in [0, 1).
    virtual Math::vec3f getRandomAreaSample(const Math::vec2f& u) const = 0;
    /// Appends the positions of one layer to `set` (only its "Position" column is written).
    virtual void releaseParticleLayer(BufferSet* set) const = 0;
    /// The average number of particles of one layer.
    virtual double getNumParticlesPerLayer() const = 0;
    /// Whether every layer is the regular grid `grid` (the positions releaseParticleLayer writes), so that a
    /// per-particle pass can compute them instead of reading them back.
    virtual bool layerGrid(SourceLayerGrid&) const { return false; }
    /// The emitting area in m²; the discretised one unless the shape knows better.
    virtual double getSourceArea() const { return getDiscretizedSourceArea(); }
    /// Recomputes the layout from the source's scale and spacing; `backplane` may be null.
    virtual void updateArea(SphRigid* backplane) = 0;
    virtual void prepareForSimulation() { }
    /// The solid type that suits the area as backplane; empty: none.
    virtual QString backplaneTypeName() const { return {}; }
    virtual bool particleShouldRemainScripted(const Math::vec3f& worldPosition) const;
    /// Whether getScriptedVelocityDirection is (0, −1, 0) everywhere, so that per-particle loops need not ask.
    virtual bool hasUniformScriptedDirection() const { return true; }
    /// The unit direction, in the source's frame, of a scripted particle at `worldPosition`.
    virtual Math::vec3f getScriptedVelocityDirection(const Math::vec3f&) const { return { 0.0f, -1.0f, 0.0f }; }
    /// Once the source is initialised the y scale follows the mean of the in-plane extents.
    virtual Math::vec3d correctSourceScale(const Math::vec3d& requested) const;

    /// Particles per layer × the area of one particle.
    double getDiscretizedSourceArea() const;
    /// The area that carries the source's flow at its mean speed: the discretised area with each particle weighted
    /// by its speed in the velocity profile over the mean speed, so that the flow the layers carry is this area
    /// times the mean speed. The discretised area unless the shape knows the profile's weights.
    virtual double getDiscretizedFlowArea() const { return getDiscretizedSourceArea(); }
    /// Gives a non-null `backplane` the source's scale.
    void syncBackplaneScale(SphRigid* backplane) const;

protected:
    /// Grows `set` by `count` items for a layer; `first` is the first new item.
    void appendPositions(BufferSet* set, std::size_t count, std::size_t& first) const;

    AreaSource* m_source;
};

/// Rectangle of scale x × z; backplane "Plane".
class SquareSourceArea : public SourceArea
{
public:
    using SourceArea::SourceArea;
    Math::vec3f getRandomAreaSample(const Math::vec2f& u) const override;
    void releaseParticleLayer(BufferSet* set) const override;
    double getNumParticlesPerLayer() const override { return m_numParticlesPerLayer; }
    bool layerGrid(SourceLayerGrid& grid) const override;
    double getSourceArea() const override;
    void updateArea(SphRigid* backplane) override;
    QString backplaneTypeName() const override { return QStringLiteral("Plane"); }
    /// floor(length / spacing + 1e-6), at least 0.
    std::int32_t computeNrParticlesOnSegment(float length) const;

private:
    double m_numParticlesPerLayer = 0.0;
};

/// Ellipse inscribed in the scale, filled with rings around a centre particle that odd layers carry;
/// backplane "Cylinder". Without an outflow domain and outside rain mode it stays round.
class CircleSourceArea : public SourceArea
{
public:
    using SourceArea::SourceArea;
    Math::vec3f getRandomAreaSample(const Math::vec2f& u) const override;
    void releaseParticleLayer(BufferSet* set) const override;
    double getNumParticlesPerLayer() const override { return m_numParticlesPerLayer; }
    double getSourceArea() const override;
    /// With the pipe-flow profile each ring counts with its speed over the mean, 2 (1 − (r / R)²), the rim's and
    /// beyond none (those are never emitted), and the centre with 2 (half of it when it comes with every second
    /// layer only); the discretised area with any other profile.
    double getDiscretizedFlowArea() const override;
    void updateArea(SphRigid* backplane) override;
    QString backplaneTypeName() const override { return QStringLiteral("Cylinder"); }
    Math::vec3d correctSourceScale(const Math::vec3d& requested) const override;
    double getCircleDiameter() const;
    std::int32_t computeNrOfRings() const;
    /// Relative to the scale, not in metres.
    double computeRingRadius(std::int32_t ring) const;
    std::int32_t computeNrParticlesOnRing(double relativeRadius) const;

private:
    double m_numParticlesPerLayer = 0.0;
};

/// Sphere cap of the cone angle around −Y with its apex at the source origin; the y scale is the radius.
class ConeSourceArea : public SourceArea
{
public:
    using SourceArea::SourceArea;
    Math::vec3f getRandomAreaSample(const Math::vec2f& u) const override;
    void releaseParticleLayer(BufferSet* set) const override;
    double getNumParticlesPerLayer() const override { return m_numParticlesPerLayer; }
    double getSourceArea() const override;
    void updateArea(SphRigid* backplane) override;
    bool particleShouldRemainScripted(const Math::vec3f& worldPosition) const override;
    bool hasUniformScriptedDirection() const override { return false; }
    Math::vec3f getScriptedVelocityDirection(const Math::vec3f& worldPosition) const override;
    Math::vec3d correctSourceScale(const Math::vec3d& requested) const override;
    Math::vec3f computeEmitPos(double phi, double theta) const;

private:
    /// Particles start one spacing inside the sphere; a cap this close to its apex emits nothing.
    bool degenerate() const;
    double coneAngle() const;
    template <class Callback>
    void forEachRing(Callback&& callback) const;

    double m_numParticlesPerLayer = 0.0;
    double m_sphereRadius = 0.0;
};

/// A fan in the XY plane spread over the spray angle about −Y, repeated in rows across the z thickness; the
/// y scale is the emission radius.
class FlatJetArea : public SourceArea
{
public:
    using SourceArea::SourceArea;
    Math::vec3f getRandomAreaSample(const Math::vec2f& u) const override;
    void releaseParticleLayer(BufferSet* set) const override;
    double getNumParticlesPerLayer() const override { return m_numParticlesPerLayer; }
    void updateArea(SphRigid* backplane) override;
    bool particleShouldRemainScripted(const Math::vec3f& worldPosition) const override;
    bool hasUniformScriptedDirection() const override { return false; }
    Math::vec3f getScriptedVelocityDirection(const Math::vec3f& worldPosition) const override;
    Math::vec3d correctSourceScale(const Math::vec3d& requested) const override;
    /// Even layers hold one particle more than odd ones; an arc below the smallest length counts as 0.
    std::int32_t computeNrParticlesOnFan(double arc, bool oddLayer) const;
    std::int32_t computeNrLayers(double thickness) const;

private:
    double arcLength() const;

    double m_numParticlesPerLayer = 0.0;
    float m_cosHalfSprayAngle = 0.0f;
};

} // namespace Merix::Core
