#pragma once

// The renderer's own two materials: they shade the hits that no scene material stands behind, taking colour
// and transmittance from the intersection record. The renderer makes, owns and deletes them; they are never in
// the scene, never connected and never saved, and their settings keep the material defaults.

#include "core/objects/material.h"

namespace Merix::Core::Renderer {

/// Shades rays that hit nothing (or are not worth tracing): the background colour of the record plus the
/// pixel's dither, leaving the record's transparency of the view uncovered.
class BackgroundMaterial : public Material
{
    Q_OBJECT

public:
    BackgroundMaterial() = default;
    ~BackgroundMaterial() override;

    ShadedColor getColor(
        MerixRenderer* renderer, const TracerIntersection& intersection, RandomEngine* engine) override;
    /// (t, t, t) for the record's transparency t.
    Math::vec3f getTransmittance(MerixRenderer* renderer, const TracerIntersection& intersection) override;
};

/// Shades line segments and surfaces without a connected material: the record's colour, covering
/// 1 − transparency of the view, over what is seen behind the hit.
class DefaultColorMaterial : public Material
{
    Q_OBJECT

public:
    DefaultColorMaterial() = default;
    ~DefaultColorMaterial() override;

    ShadedColor getColor(
        MerixRenderer* renderer, const TracerIntersection& intersection, RandomEngine* engine) override;
    /// (t, t, t) for the record's transparency t.
    Math::vec3f getTransmittance(MerixRenderer* renderer, const TracerIntersection& intersection) override;
};

} // namespace Merix::Core::Renderer
