// The car suspension's set-up: which solids it guides, and the analysis of the axle and body geometry under the
// scene's gravity that fixes its axes, its centre of mass and its own frame.

#include "core/solids/car_suspension_model.h"
#include "core/solids/car_suspension_model_walk.h"

#include "core/field_interfaces/force_field.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

using Math::matrix44d;
using Math::vec3d;
using Math::vec3f;

namespace {

constexpr const char* kIncompleteSetUp
    = "Cannot model the car suspension. You have to connect axle/wheel geometry to the axle input slots (front and "
      "rear) as well as sprung mass geometry to the transform output slot.";
constexpr const char* kAxlesNotLoaded
    = "Cannot model the car suspension. It seems the axle geometry connected to the axle input slots could not be "
      "loaded.";
constexpr const char* kNoSprungMass
    = "Cannot model the car suspension. You have to connect sprung mass geometry to the transform output slot.";

/// The box of the meshes of the solids of `slot` under `frame` × their world transforms.
AABB axleBox(TriangleMeshSlot::Input& slot, const matrix44d& frame)
{
    AABB box;
    slot.forEachConnectedObject([&box, &frame](SphRigid* solid) {
        if (!solid)
            return;
        solid->updateWorldTransform();
        const AABB part = solid->triangleMesh().calculateAABB(frame * solid->transform());
        if (part.isValid())
            box.merge(part);
    });
    return box;
}

} // namespace

void CarSuspensionModel::failSetUp(const char* text) const
{
    throwCritical<std::runtime_error>(text);
}

void CarSuspensionModel::updateConfiguration(bool force)
{
    if (!force && (!scene() || !m_configurationObserver->m_Dirty))
        return;
    m_configurationObserver->m_Dirty = false;
    std::vector<std::uint32_t> ids;
    CarSuspensionDetail::forEachRigidBelow(*this, [&ids](SphRigid& solid) {
        solid.setRigidType(Rigid::guided);
        ids.push_back(solid.uniqueID());
    });
    std::sort(ids.begin(), ids.end());
    if (ids == m_guidedRigidIds)
        return;
    std::vector<std::uint32_t> released;
    std::set_difference(
        m_guidedRigidIds.begin(), m_guidedRigidIds.end(), ids.begin(), ids.end(), std::back_inserter(released));
    if (const SceneContext* owner = sceneContext())
        for (std::uint32_t id : released)
            if (auto* solid = dynamic_cast<SphRigid*>(owner->findNode(id)))
                solid->setRigidType(Rigid::scripted);
    m_guidedRigidIds = std::move(ids);
}

vec3d CarSuspensionModel::totalExternalAcceleration() const
{
    const SceneContext* owner = sceneContext();
    const ForceField* gravity = owner ? owner->defaultGravityField() : nullptr;
    return gravity ? gravity->acceleration() : vec3d(0.0, 0.0, 0.0);
}

bool CarSuspensionModel::computeValidPartitioning(bool quiet)
{
    if (!m_partitioningDirty)
        return true;
    if (transformOutputSlot().size() == 0 || m_frontAxleSlot.size() == 0 || m_rearAxleSlot.size() == 0) {
        if (quiet)
            return false;
        failSetUp(kIncompleteSetUp);
    }
    Spatial* parent = transformParent();
    const matrix44d toParent = parent ? parent->transform().inverted() : matrix44d();
    m_frontBox = axleBox(m_frontAxleSlot, toParent);
    m_rearBox = axleBox(m_rearAxleSlot, toParent);
    if (!m_frontBox.isValid() || !m_rearBox.isValid()) {
        if (quiet)
            return false;
        failSetUp(kAxlesNotLoaded);
    }

    const vec3f cf = (m_frontBox.min() + m_frontBox.max()) * 0.5f;
    const vec3f cr = (m_rearBox.min() + m_rearBox.max()) * 0.5f;
    const vec3f diff = cr - cf;
    m_wheelbase = diff.length();
    const double rearShare = 1.0 - m_weightDistribution;
    vec3f c;
    for (int i = 0; i < 3; ++i)
        c[i] = static_cast<float>(static_cast<double>(diff[i]) * rearShare) + cf[i];

    const vec3f extent = m_frontBox.max() - m_frontBox.min();
    int widest = 0;
    if (std::fabs(extent[1]) > std::fabs(extent[0]))
        widest = 1;
    if (std::fabs(extent[2]) > std::fabs(extent[widest]))
        widest = 2;
    m_pitchAxis = vec3f(0.0f, 0.0f, 0.0f);
    m_pitchAxis[widest] = 1.0f;
    m_pitchOffset = m_pitchAxis.dot(c);

    if (std::fabs(m_wheelbase) < 1e-6f)
        throwCritical<std::domain_error>("Normalizing a zero vector is undefined");
    m_drivingAxis = diff * (-1.0f / m_wheelbase);
    m_drivingOffset = m_drivingAxis.dot(c);

    vec3f u = vec3f::crossProduct(m_pitchAxis, m_drivingAxis);
    const vec3d g = totalExternalAcceleration();
    const vec3f gf(static_cast<float>(g[0]), static_cast<float>(g[1]), static_cast<float>(g[2]));
    if (gf.dot(u) > 0.0f) {
        m_pitchAxis = m_pitchAxis * -1.0f;
        u = u * -1.0f;
    }
    const float uLength = u.length();
    m_upAxis = uLength > 0.0f ? u * (1.0f / uLength) : u;
    m_upOffset = m_upAxis.dot(c);
    vec3f centre;
    for (int i = 0; i < 3; ++i)
        centre[i] = static_cast<float>(m_centerOfMassHeight * static_cast<double>(m_upAxis[i])) + c[i];

    // Re-base the frame on the centre of mass; the body solids, detached with an adjustable transform meanwhile,
    // keep their world placement.
    SceneContext* owner = sceneContext();
    const Math::quatd orientation = localOrientationQuat();
    setFullLocalOrientationQuat(Math::quatd(1.0, 0.0, 0.0, 0.0));
    const vec3d shift = position() + pivot();
    setPosition(position() - shift);
    const std::vector<Spatial*> children = CarSuspensionDetail::transformChildren(*this);
    std::vector<bool> adjustable;
    adjustable.reserve(children.size());
    for (Spatial* child : children)
        adjustable.push_back(child->allowAdjustOwnTransform());
    for (Spatial* child : children)
        child->setAllowAdjustOwnTransform(true);
    CarSuspensionDetail::detach(*this, children, owner);
    setPivot_FixPosition(vec3d(-centre[0], -centre[1], -centre[2]));
    CarSuspensionDetail::attach(*this, children, owner);
    for (std::size_t i = 0; i < children.size(); ++i)
        children[i]->setAllowAdjustOwnTransform(adjustable[i]);
    setPosition(position() + shift);
    setFullLocalOrientationQuat(orientation);

    const matrix44d toNode = transform().inverted();
    AABB body;
    CarSuspensionDetail::forEachRigidBelow(*this, [&body, &toNode](SphRigid& solid) {
        solid.updateWorldTransform();
        const AABB part = solid.triangleMesh().calculateAABB(toNode * solid.transform());
        if (part.isValid())
            body.merge(part);
    });
    setAABB(body);
    if (!body.isValid()) {
        if (quiet)
            return false;
        failSetUp(kNoSprungMass);
    }
    m_drawablesDirty = true;
    m_partitioningDirty = false;
    return true;
}

} // namespace Merix::Core
