// The renderer's per-frame scene: liquids with their render columns and groups, the surface objects of solids
// and fields in the triangle tree, path lines and tracks in the segment tree, and the lists of lights, clipping
// objects, scripted-velocity domains, legends and sampling domains.

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_set_impl.h"
#include "core/buffers/typed_buffer.h"
#include "core/domains/boundary_domain_volume.h"
#include "core/domains/clipping_object.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/objects/color_gradient_interface.h"
#include "core/objects/material.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_object.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/sensors/pathlines.h"
#include "core/sensors/single_particle_tracker.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/surface_particle_kernels.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace Merix::Core::Renderer {

using Math::vec3f;

namespace {

vec3f* renderVectorColumn(BufferSet& particles, const char* name)
{
    auto* column = particles.getTypedBuffer<vec3f>(name, true);
    if (!column || !column->isEnabled())
        column = particles.addUniqueBuffer<vec3f>(name, false, nullptr, vec3f(0.0f, 0.0f, 0.0f));
    return column->typedData();
}

/// The clipping function of a placed line list: hidden on reflected rays when the object asks for it, else
/// clipped where the object's clipping objects clip.
TransformedLineGeometry::ClippingFunction lineClipping(Spatial* object)
{
    const bool excluded = object->excludeFromReflections();
    const ClippingSlot::Input* slot = &object->clippingInputSlot();
    return [excluded, slot](const vec3f& point, bool secondary) {
        if (secondary && excluded)
            return true;
        return isClipped(point, slot);
    };
}

float elapsedMilliseconds(const std::chrono::system_clock::time_point& start)
{
    return static_cast<float>(PreciseTimer::getTimeSince(start));
}

void logTiming(StatisticRegisterItemBase* statistic, float milliseconds)
{
    if (!statistic)
        return;
    statistic->updateForAverageReduction();
    statistic->logFloat(milliseconds);
}

} // namespace

MerixRenderer::FluidData MerixRenderer::fluidSurfaceConstants(double h, double rho, SdfMethod method) const
{
    FluidData record;
    const double s = m_isoSurfaceScale;
    record.kernelRadius = static_cast<float>(1.6 * h);
    const float inverseKernel = 1.0f / record.kernelRadius;
    record.inverseKernelRadiusSquared = inverseKernel * inverseKernel;
    record.surfaceRadius = static_cast<float>(m_smoothingRadiusFactor * h);
    const float inverseSurface = 1.0f / record.surfaceRadius;
    record.inverseSurfaceRadiusSquared = inverseSurface * inverseSurface;
    if (method == Density_Adaptive) {
        const double support = 1.5 * h;
        const double k = (1.0 / support) * (1.0 / support);
        const auto kernel = [k](double d) {
            const double v = 1.0 - d * d * k;
            return static_cast<float>(v > 0.0 ? v * v * v : 0.0);
        };
        const float w0 = kernel(0.0);
        record.isoThreshold = static_cast<float>(kernel(rho * s) / w0);
        const double inside = 1.0 - (rho * s) * (rho * s) * k;
        const float gradient = inside > 0.0 ? std::abs(static_cast<float>(-3.0 * inside * inside * k)) : 0.0f;
        record.isoGradientScale = static_cast<float>(2.0 * rho * h * gradient / w0);
    } else {
        // The cubic spline at distance 0 without its 1 / h³ factor.
        const double w0 = 0.31830987;
        const float v = 1.0f - static_cast<float>((rho * s) * (rho * s)) * record.inverseKernelRadiusSquared;
        const float cubed = std::max(v * v * v, 0.0f);
        record.isoThreshold = static_cast<float>((1.0 / w0) * cubed * m_densityCorrectionFactor);
        record.halfIsoThreshold = record.isoThreshold * 0.5f;
    }
    return record;
}

bool MerixRenderer::updateEffectiveRecursionLimits()
{
    m_effectiveMaxSolidDepth = std::min(m_maxSolidRecursionDepth, kMaxRecursionLimit);
    m_effectiveMaxReflectionBounces = std::min(m_maxReflectionBounces, kMaxRecursionLimit);
    m_effectiveMaxFluidDepth = std::min(m_maxFluidRecursionDepth, kMaxRecursionLimit);
    const bool capped = m_maxSolidRecursionDepth > kMaxRecursionLimit || m_maxReflectionBounces > kMaxRecursionLimit
        || m_maxFluidRecursionDepth > kMaxRecursionLimit;
    if (capped)
        qWarning().noquote() << QStringLiteral("%1: recursion depths above %2 are traced with %2.")
                                    .arg(objectName())
                                    .arg(kMaxRecursionLimit);
    return capped;
}

void MerixRenderer::buildScene()
{
    updateEffectiveRecursionLimits();

    // 1. The frame's background colours.
    const bool sceneColors = m_useSceneBackground && scene();
    m_frameBackgroundColor = (sceneColors ? sceneContext()->backgroundColor() : m_backgroundColor).asRgbF();
    m_frameBackgroundColor2 = (sceneColors ? sceneContext()->backgroundColor2() : m_backgroundColor2).asRgbF();
    m_frameBackgroundSet = true;

    // 2.-4. The liquids and the signed-distance method.
    m_fluidRecords.clear();
    m_fluidGroups.clear();
    m_singleParticleFluids.clear();
    std::vector<ParticleSolver*> liquids;
    bool mixedSpacing = false;
    if (m_collider) {
        for (ParticleSolver* solver : m_collider->fluids()) {
            if (!solver || !solver->isVisible())
                continue;
            if (solver->behavior() == NodeState::inactive) {
                qWarning().noquote() << "Rendering of inactive fluids is not supported!";
                continue;
            }
            liquids.push_back(solver);
            mixedSpacing = mixedSpacing || solver->mixedSpacing();
        }
    }
    m_effectiveSdfMethod = m_sdfMethod == ZB_DensityCorrected && mixedSpacing ? Density_Adaptive : m_sdfMethod;

    // 5. The collider as of the frame's time; its trees are the ones the records point into.
    if (m_collider && scene()) {
        Collider::ColliderUpdateFlags flags;
        flags.m_loadBalancing = true;
        m_collider->updateColliderGrid(2, sceneContext()->sceneState().m_time, flags);
    }

    // 6. Constants and render columns.
    m_fluidRecords.reserve(liquids.size());
    for (ParticleSolver* solver : liquids) {
        FluidData record = fluidSurfaceConstants(solver->spacing(), solver->particleRadius(), m_effectiveSdfMethod);
        record.solver = solver;
        record.liquid = dynamic_cast<SphLiquidSolver*>(solver);
        for (const auto& object : m_collider->fluidObjects())
            if (object->m_object == static_cast<ParticleColliderInterface*>(solver))
                record.particleTree = &object->m_bvh;
        BufferSet& particles = solver->particleColumns();
        record.squaredRadii = SurfaceParticles::floatColumn(particles, SurfaceParticles::kSquaredRadiusColumn);
        record.volumeScales = SurfaceParticles::floatColumn(particles, SurfaceParticles::kVolumeScaleColumn);
        if (m_effectiveSdfMethod == Density_Adaptive)
            record.squaredInverseKernelRadii
                = SurfaceParticles::floatColumn(particles, SurfaceParticles::kInverseKernelRadiusColumn);
        Material* material = solver->getMaterial();
        record.tangentFrames = material && material->noiseAmplitudeMultiplier() > 0.0;
        if (record.tangentFrames) {
            record.tangents = renderVectorColumn(particles, "rendererTangent");
            record.bitangents = renderVectorColumn(particles, "rendererBitangent");
            record.noiseStrengths = SurfaceParticles::floatColumn(particles, "noiseStrength");
        }
        if (auto* colors = particles.getTypedBuffer<Color32>("Color", true)) {
            if (!colors->isEnabled())
                particles.setBufferEnabled(colors, true);
        }
        // The particle tree's ray test reads the per-particle squared radii.
        if (record.particleTree)
            record.particleTree->m_container.m_squaredRadii = record.squaredRadii;
        solver->colorizeParticles();
        if (const auto* colors = particles.getTypedBuffer<Color32>("Color", true))
            record.colors = colors->typedData();
        m_fluidRecords.push_back(record);
    }

    // 7. Groups: resolution levels of one liquid with one material are traced as one surface.
    bool joined = false;
    const auto joinsParent = [this](ParticleSolver* solver) {
        if (m_effectiveSdfMethod != Density_Adaptive)
            return false;
        ParticleSolver* parent = refinementParent(solver);
        return parent && parent->isVisible() && parent->getMaterial() == solver->getMaterial();
    };
    for (FluidData& record : m_fluidRecords) {
        if (useSingleParticleRenderingForFluid(record.solver)) {
            m_singleParticleFluids.push_back(&record);
        } else if (joinsParent(record.solver)) {
            joined = true;
        } else {
            auto group = std::make_unique<FluidGroup>();
            group->reserve(8);
            group->push_back(&record);
            m_fluidGroups.push_back(std::move(group));
        }
    }
    if (joined) {
        for (FluidData& record : m_fluidRecords)
            if (!useSingleParticleRenderingForFluid(record.solver) && joinsParent(record.solver))
                findFluidGroup(record.solver)->push_back(&record);
    }

    // 9. Everything of the last frame's objects goes.
    m_colorLegends.clear();
    m_surfaceObjects.clear();
    m_lights.clear();
    m_clippingObjects.clear();
    m_domainVolumes.clear();
    if (m_lineHierarchy)
        m_lineHierarchy->m_container.m_elements.clear();
    m_lineGeometries.clear();
    m_triangleScene->m_meshes.clear();
    m_triangleScene->m_bvh->m_container.m_elements.clear();
    m_samplingDomains.clear();

    // 10. The scene's objects in order.
    if (scene()) {
        for (const auto& [uid, node] : sceneContext()->nodes()) {
            if (auto* spatial = dynamic_cast<Spatial*>(node)) {
                spatial->transform();
                if (spatial->isVisible()) {
                    if (auto* rigid = dynamic_cast<SphRigid*>(spatial))
                        m_surfaceObjects.push_back(std::make_unique<RigidSurfaceObject>(rigid, m_collider));
                    else if (auto* field = dynamic_cast<DataFieldWrapper<float>*>(spatial))
                        m_surfaceObjects.push_back(std::make_unique<FieldSurfaceObject>(field));
                    auto* legend = dynamic_cast<ColorGradientInterface*>(spatial);
                    if (legend && legend->showColorGradient() && spatial->showStatistics())
                        m_colorLegends.emplace_back(spatial->objectName(), legend);
                }
            }
            if (auto* light = dynamic_cast<Light*>(node)) {
                if (light->behavior() != NodeState::inactive) {
                    // The pixel pass reads the light's world pose and direction on every thread.
                    light->updateWorldTransform();
                    m_lights.push_back(light);
                    m_samplingDomains.push_back(&light->samplingDomain());
                }
            } else if (auto* clipping = dynamic_cast<ClippingObject*>(node)) {
                if (clipping->behavior() != NodeState::inactive)
                    m_clippingObjects.push_back(clipping);
            } else if (auto* domain = dynamic_cast<BoundaryDomainVolume*>(node)) {
                if (domain->behavior() != NodeState::inactive
                    && domain->actionToPerform() == SimulationDomainBoundary::scriptFluidVelocity)
                    m_domainVolumes.push_back(domain);
            } else if (auto* pathlines = dynamic_cast<Pathlines*>(node)) {
                if (pathlines->isVisible()) {
                    auto geometry = std::make_unique<TransformedLineGeometry>(
                        &pathlines->lineGeometry(), Math::cast<float>(pathlines->transform()));
                    if (ParticleSolver* tracked = pathlines->trackedSolver())
                        geometry->setTraceWidth(static_cast<float>(
                            tracked->particleRadius() * 0.20000000298023224 * pathlines->lineWidth()));
                    geometry->m_ClippingFunction = lineClipping(pathlines);
                    m_lineGeometries.push_back(std::move(geometry));
                }
            } else if (auto* tracker = dynamic_cast<SingleParticleTracker*>(node)) {
                if (tracker->isVisible()) {
                    auto geometry = std::make_unique<TransformedLineGeometry>(
                        &tracker->lineGeometry(), Math::cast<float>(tracker->transform()));
                    if (ParticleProvider* provider = tracker->particleProvider())
                        geometry->setTraceWidth(static_cast<float>(
                            provider->particleRadius() * 0.20000000298023224 * tracker->lineWidth()));
                    geometry->m_ClippingFunction = lineClipping(tracker);
                    m_lineGeometries.push_back(std::move(geometry));
                }
            } else if (auto* material = dynamic_cast<Material*>(node)) {
                material->getSamplingDomains(&m_samplingDomains);
            }
        }
    }
    // Numbered here, on one thread: the engines of the frame's threads only read the numbers.
    RandomEngine::numberDomains(m_samplingDomains);

    // 11. World-space caches of every surface, computed in one parallel region.
    {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
        lists.reserve(m_surfaceObjects.size());
        for (const auto& surface : m_surfaceObjects) {
            surface->prepareForTracing();
            auto list = std::make_unique<ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>>(
                OMP::get_max_threads());
            std::shared_ptr<MeshCache<TriangleSurface>> cache = surface->getMeshCache();
            cache->computeCache(list.get());
            cache->m_Owner = surface.get();
            m_triangleScene->m_meshes.push_back(std::move(cache));
            lists.push_back(std::move(list));
        }
        if (!lists.empty())
            ParallelUtils::mergedExecution(lists);

        // 12. The triangle tree.
        const auto triangleStart = std::chrono::system_clock::now();
        rebuildTriangleScene(*m_triangleScene);
        logTiming(m_triangleBvhStatistic, elapsedMilliseconds(triangleStart));
    }

    // 13. The segment tree, only while there are lines.
    const auto lineStart = std::chrono::system_clock::now();
    if (m_lineGeometries.empty()) {
        m_lineHierarchy.reset();
    } else {
        if (!m_lineHierarchy)
            m_lineHierarchy = std::make_unique<LineSegmentHierarchy>();
        auto& elements = m_lineHierarchy->m_container.m_elements;
        elements.clear();
        for (const auto& geometry : m_lineGeometries)
            for (const LineSegment& segment : geometry->segments())
                elements.push_back(&segment);
        buildHierarchy(*m_lineHierarchy);
    }
    logTiming(m_lineBvhStatistic, elapsedMilliseconds(lineStart));

    // 8., last: colouring a solid (step 10) may bring a height sensor up to date, whose own surface pass writes
    // the same columns and node words of the liquids' trees.
    identifySurfaceParticles();
}

} // namespace Merix::Core::Renderer
