// What the car suspension shows in viewers: the sprung-mass box split at the centre of mass, the axle boxes and
// the driving and up arrows, all in the node's own frame.

#include "core/solids/car_suspension_model.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/line_geometry.h"
#include "core/geometry/mesh_generator.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/obb.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <algorithm>
#include <array>
#include <cmath>

namespace Merix::Core {

using Math::matrix33d;
using Math::matrix44d;
using Math::quatd;
using Math::vec3d;
using Math::vec3f;

namespace {

/// The Euler angles (degrees, Rz·Ry·Rx) of a rotation matrix, with the gimbal-lock convention of
/// eulerAnglesFromQuaternion: psi 0 and phi carrying the rest when theta is at ±90°.
Math::eulerd carSuspensionEulerAnglesOf(const matrix33d& r)
{
    const double sinTheta = std::clamp(-r(2, 0), -1.0, 1.0);
    const double theta = std::asin(sinTheta);
    double phi = 0.0;
    double psi = 0.0;
    if (std::fabs(sinTheta) < 1.0 - 1e-12) {
        phi = std::atan2(r(2, 1), r(2, 2));
        psi = std::atan2(r(1, 0), r(0, 0));
    } else {
        phi = std::atan2(-r(1, 2), r(1, 1));
    }
    return Math::eulerd(phi * Math::kRadiansToDegrees, theta * Math::kRadiansToDegrees, psi * Math::kRadiansToDegrees);
}

/// True for a vector that rotationBetween accepts as a direction.
bool carSuspensionIsUnit(const vec3f& v)
{
    return std::fabs(1.0f - v.squaredLength()) < Math::zeroTolerance<float>();
}

/// An arrow along +y turned onto `axis` and moved to `origin`; left empty for an axis without direction (a
/// degenerate analysis), which a viewer must not turn into an error.
void buildCarSuspensionArrow(IndexedTriMesh& mesh, const vec3f& axis, const vec3d& origin)
{
    if (!carSuspensionIsUnit(axis))
        return;
    MeshGenerator::createArrowMesh(&mesh, false);
    const quatd turn = quatd::rotationBetween(vec3d(0.0, 1.0, 0.0), axis, 0.0001);
    mesh.transformMesh(Math::MatrixUtils::makeRotation(turn));
    matrix44d move;
    Math::MatrixUtils::translate(&move, origin);
    mesh.transformMesh(move);
}

} // namespace

void CarSuspensionModel::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (behavior() == NodeState::inactive || renderMode() == RenderMode::invisible)
        return;
    if (m_drawablesDirty) {
        m_lines->clear();
        m_drivingArrow->resize(0, 0);
        m_upArrow->resize(0, 0);
        if (computeValidPartitioning(true)) {
            m_lines->setCurrentColor(color().asRgbaF());

            // The sprung mass: the part behind the plane through the centre of mass and the part in front of it.
            const AABB& box = aabb();
            const vec3f extent = box.max() - box.min();
            const vec3f& n = m_drivingAxis;
            std::array<vec3f, 4> back {};
            std::size_t found = 0;
            for (int h = 0; h < 8 && found < back.size(); ++h) {
                const vec3f corner = box.min()
                    + vec3f(extent[0] * static_cast<float>((h >> 2) & 1), extent[1] * static_cast<float>((h >> 1) & 1),
                        extent[2] * static_cast<float>(h & 1));
                if (n.dot(corner) < 0.0f)
                    back[found++] = corner;
            }
            const float m = n.dot(n * m_drivingOffset - back[0]);
            const float a = n.dot(extent);
            if (m > 0.0f && a > m) {
                AABB rear;
                AABB front;
                for (const vec3f& c : back) {
                    rear.insertPoint(c);
                    rear.insertPoint(c + n * m);
                    front.insertPoint(c + n * m);
                    front.insertPoint(c + n * a);
                }
                m_lines->addAABB(rear);
                m_lines->addAABB(front);
            } else {
                m_lines->addAABB(box);
            }

            // The axle boxes are kept in the parent's frame.
            matrix44d toNode = transform().inverted();
            if (Spatial* parent = transformParent())
                toNode = toNode * parent->transform();
            const quatd rotation = Math::RotationUtils::quaternionsFromEulerAngles(
                carSuspensionEulerAnglesOf(Math::MatrixUtils::extractRotationMatrix(toNode)));
            const Math::quatf turn(static_cast<float>(rotation.w()), static_cast<float>(rotation.x()),
                static_cast<float>(rotation.y()), static_cast<float>(rotation.z()));
            for (const AABB* axleBox : { &m_frontBox, &m_rearBox }) {
                if (!axleBox->isValid())
                    continue;
                const vec3f centre = Math::cast<float>(toNode * Math::cast<double>(axleBox->center()));
                m_lines->addOBB(OBB(centre, turn, axleBox->max() - axleBox->min()));
            }

            const vec3d& p = pivot();
            const vec3d origin(-p[0], -p[1], -p[2]);
            buildCarSuspensionArrow(*m_drivingArrow, m_drivingAxis, origin);
            buildCarSuspensionArrow(*m_upArrow, m_upAxis, origin);
            m_drawablesDirty = false;
        }
    }
    if (!m_lines->isEmpty())
        drawables.push_back(m_lines.get());
    if (!m_drivingArrow->isEmpty())
        drawables.push_back(m_drivingArrow.get());
    if (!m_upArrow->isEmpty())
        drawables.push_back(m_upArrow.get());
}

void CarSuspensionModel::setRenderMode(RenderMode mode)
{
    if (isInitialized() && mode != renderMode() && mode != RenderMode::invisible && !computeValidPartitioning(true))
        qWarning().noquote() << QStringLiteral("The car suspension model can be visualized only after axle/wheel "
                                               "geometry has been conntected to the axle input slots (front and rear) ")
                             << QStringLiteral("as well as sprung mass geometry to the transform output slot.");
    Physical::setRenderMode(mode);
}

} // namespace Merix::Core
