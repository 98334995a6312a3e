#include "core/solvers/solid_gap.h"

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/particle_neighbors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Merix::Core::SolidGap {

namespace {

using Math::vec3f;

/// Solids told apart in one particle's list; a particle near more (a corner of three bodies) reads the first ones.
constexpr std::size_t kMaxSolids = 4;
/// A solid takes part when one of its samples lies within this share of a spacing of the particle: the faces of
/// a gap that holds no layer (0.8 spacing) lie within it.
constexpr float kClose = 1.0f;
/// A solid's face is fitted to its samples within this share of a spacing beyond the one nearest the particle.
constexpr float kNear = 1.0f;
/// The faces of two solids face each other across a gap when the fitted normal of the flatter one and the other's
/// make an angle above 120 degrees (the other's fit leans towards its edge near one); at the corner where two
/// faces meet they make 90.
constexpr float kFacing = -0.5f;
/// A particle lies between two faces when their samples across from it lie at most this share of a spacing on
/// its own side.
constexpr float kSide = 0.1f;
/// The faces' planes across the gap are read from the samples within this share of a spacing of the line across.
constexpr float kAcross = 1.0f;
/// Two faces closer than this share of a spacing tell no side by their own samples.
constexpr float kApart = 0.05f;
/// A listed sample lies in a solid's face when it is within this share of a spacing of the face's plane.
constexpr float kFaceDepth = 0.3f;
/// A fitted face is flat when its samples spread off its plane by less than this share of their whole spread; an
/// edge or a corner of the solid within the samples near the nearest bends it far more.
constexpr float kFlat = 0.01f;
/// A bent solid's face is read again from its samples within this share of a spacing of a plane through its
/// nearest sample (a face's samples lie a quarter spacing off the plane of the next face's), first across a flat
/// solid's normal, then across the plane they fit, for at most `kFacePasses` passes; it is taken when they fit a
/// flat plane within 30 degrees of that solid's normal.
constexpr float kSlab = 0.1f;
constexpr int kFacePasses = 3;
/// A face read so spreads along its plane by more than this share of a spacing squared both ways (a variance): a
/// row of samples along an edge fits every plane through it and tells no face.
constexpr float kSpread = 0.01f;
constexpr float kAlong = 0.866f;
/// Directions of the gap's plane along which its ends are looked for.
constexpr std::size_t kDirections = 8;
/// A gap narrower than this share of a spacing holds no layer of the liquid; a crate resting wet on a floor keeps
/// 0.79 spacing and its layer.
constexpr float kSqueezed = 0.75f;
/// A gap narrower than this share of a spacing holds one layer at most (a cube's bottom set one spacing over a floor;
/// a crate resting wet keeps 1.145): the pressure cannot keep a particle the step carried past a face's samples in
/// front of them.
constexpr float kHeld = 1.1f;
/// A particle a step carried past a face's samples is set down this share of a spacing in front of them: liquid
/// resting on a face lies half a spacing in front, fast liquid running along it a quarter.
constexpr float kFront = 0.25f;
/// A face a step crossed has samples within this share of a spacing of the crossing on every side (they lie half a
/// spacing apart).
constexpr float kAround = 0.75f;
/// A step is read for the face it crossed where a solid's sample lies within this share of a spacing of where it
/// ended: a fast step (a quarter spacing or more) within `kClose`, a slower one within this. A particle a slower step
/// carried past a face lies within 0.43 spacing of one of its samples (half the diagonal of their half-spacing
/// lattice across, under a quarter spacing deep), liquid resting on a face half a spacing from them.
constexpr float kSlowReach = 0.45f;
/// A face lies across an axis when its normal's largest component passes this.
constexpr float kAxis = 0.999f;

struct SolidSums
{
    const SphRigid* solid = nullptr;
    /// The solid's sample nearest the particle.
    const RigidParticleSubsampling* nearestCell = nullptr;
    std::uint32_t nearest = 0;
    float nearestDistance = std::numeric_limits<float>::infinity();
    /// Sum of the offsets of all listed samples within the radius and their number: where the solid lies.
    vec3f all;
    float count = 0.0f;
    /// Weighted sums over the samples near the nearest, relative to the particle: weight, first and second moments.
    float weight = 0.0f;
    vec3f first;
    std::array<float, 6> second {};
    /// The fitted face: its centre relative to the particle, its unit normal (either sign) and how far the samples
    /// spread off its plane against their spread along it (0 for a flat face).
    vec3f centre;
    vec3f normal;
    float bend = 1.0f;
    /// Whether the face was read from a thin slab of the samples through the nearest (the solid bends near it).
    bool slab = false;
};

/// The axes of a solid's own frame in the world, along which the faces of a box-like solid lie (a tank turned about
/// the vertical, a cube turned with it). Each is turned so that its largest component is positive, and they are
/// ordered by that component's place; one within a millionth of a world axis is that axis, so that a solid along the
/// world's axes reads them exactly. Without a solid, the world's axes.
std::array<vec3f, 3> axesOf(const SphRigid* solid)
{
    std::array<vec3f, 3> axes { vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f) };
    if (!solid)
        return axes;
    const Math::quatd& q = solid->storedGlobalOrientation();
    std::array<int, 3> place {};
    for (int k = 0; k < 3; ++k) {
        Math::vec3d e(0.0, 0.0, 0.0);
        e[k] = 1.0;
        const Math::vec3d a = q.rotatedVector(e);
        int largest = 0;
        for (int c = 1; c < 3; ++c)
            if (std::abs(a[c]) > std::abs(a[largest]))
                largest = c;
        const double sign = a[largest] < 0.0 ? -1.0 : 1.0;
        place[k] = largest;
        if (std::abs(a[largest]) > 1.0 - 1e-6) {
            axes[k] = vec3f(0.0f, 0.0f, 0.0f);
            axes[k][largest] = 1.0f;
        } else {
            axes[k] = vec3f(static_cast<float>(sign * a[0]), static_cast<float>(sign * a[1]),
                static_cast<float>(sign * a[2]));
        }
    }
    // Ordered by the place of their largest components (a solid turned by 45 degrees ties; any order serves).
    std::array<vec3f, 3> ordered = axes;
    std::array<int, 3> order { 0, 1, 2 };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return place[a] < place[b]; });
    for (int k = 0; k < 3; ++k)
        ordered[k] = axes[order[k]];
    return ordered;
}

const RigidParticleSubsampling* cellOf(const ParticleColliderInterface* object)
{
    return static_cast<const RigidParticleSubsampling*>(object);
}

template <class F>
void forEachSample(const ExternalNeighborInfo& info, F&& f)
{
    info.forEachGroup(info.m_firstRigidGroup, info.m_size,
        [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
            const RigidParticleSubsampling* cell = cellOf(object);
            const vec3f* positions = cell->positionRef().data();
            for (std::size_t k = 0; k < count; ++k) {
                const std::uint32_t j = info.groupEntry(offset, k);
                f(cell, j, positions[j]);
            }
        });
}

void addMoments(SolidSums& s, const vec3f& d, float w)
{
    addToPlaneSums(w, d, s.weight, s.first, s.second);
}

/// The covariance (xx, yy, zz, xy, xz, yz) of points from their weight sum `w`, weighted centre `c` and second
/// moments.
std::array<float, 6> covariance(float w, const vec3f& c, const std::array<float, 6>& second)
{
    return { second[0] / w - c[0] * c[0], second[1] / w - c[1] * c[1], second[2] / w - c[2] * c[2],
        second[3] / w - c[0] * c[1], second[4] / w - c[0] * c[2], second[5] / w - c[1] * c[2] };
}

/// Two unit axes of the plane across the unit `n`, the first from `side` less its part along `n`; false (no plane
/// read) where `side` lies along `n`, so that a step never fails on a direction it cannot tell.
bool planeAxes(const vec3f& n, const vec3f& side, vec3f& e1, vec3f& e2)
{
    e1 = side - n * side.dot(n);
    const float length = e1.length();
    if (!(length > 1e-6f))
        return false;
    e1 /= length;
    e2 = vec3f::crossProduct(n, e1);
    return true;
}

/// The smaller spread of the points along the plane of `fit` (a variance): 0 for points on a line, which fit every
/// plane through it.
float spreadAlong(const SolidSums& s, const PlaneFit& fit)
{
    const vec3f& n = fit.normal;
    vec3f e1;
    vec3f e2;
    if (!planeAxes(n, std::abs(n[0]) < 0.9f ? vec3f(1.0f, 0.0f, 0.0f) : vec3f(0.0f, 1.0f, 0.0f), e1, e2))
        return 0.0f;
    // xx, yy, zz, xy, xz, yz
    const std::array<float, 6> k = covariance(s.weight, fit.centre, s.second);
    const auto moment = [&k](const vec3f& a, const vec3f& b) {
        return a[0] * (k[0] * b[0] + k[3] * b[1] + k[4] * b[2]) + a[1] * (k[3] * b[0] + k[1] * b[1] + k[5] * b[2])
            + a[2] * (k[4] * b[0] + k[5] * b[1] + k[2] * b[2]);
    };
    const float a = moment(e1, e1);
    const float b = moment(e2, e2);
    const float d = moment(e1, e2);
    return 0.5f * (a + b) - std::sqrt(0.25f * (a - b) * (a - b) + d * d);
}

void fitFace(SolidSums& s)
{
    PlaneFit fit = fitPlane(s.weight, s.first, s.second);
    // The iteration starts from the samples' centre as seen from the particle, which has no part across the face
    // when the particle lies in the face's plane (a face pressed on another): it then never turns across the face
    // and reads a flat face as bent, or turns only part of the way (a wall's face 7 degrees off, its bend 0.007,
    // which reads flat but puts the face's own samples on both sides of the particle). Started from the solid's own
    // axes (a box's faces lie across them, turned or not) it finds it: every fit not flat to a hundredth of that
    // threshold is done again from them.
    if (!(fit.bend < kFlat * 0.01f))
        for (const vec3f& axis : axesOf(s.solid)) {
            const PlaneFit other = fitPlane(s.weight, s.first, s.second, axis);
            if (other.bend < fit.bend)
                fit = other;
        }
    s.centre = fit.centre;
    s.normal = fit.normal;
    s.bend = fit.bend;
}

/// Reads the face of `s` on the particle's side from its samples in a thin slab through its nearest sample across
/// `across`, the slab turned to the plane they fit for at most `kFacePasses` passes; taken (and `s` marked as read
/// so) when they fit a flat plane within 30 degrees of `across` that spreads along it both ways.
bool readSlab(
    const ExternalNeighborInfo& info, const vec3f& p, float spacing, float reach, const vec3f& across, SolidSums& s)
{
    const vec3f nearest = s.nearestCell->positionRef()[s.nearest] - p;
    PlaneFit fit;
    SolidSums face;
    vec3f n = across;
    for (int pass = 0; pass < kFacePasses; ++pass) {
        face = SolidSums();
        const float level = nearest.dot(n);
        forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t, const vec3f& x) {
            if (cell->baseRigid() != s.solid)
                return;
            const vec3f d = x - p;
            const float w = reach - d.length();
            if (w > 0.0f && std::abs(d.dot(n) - level) < kSlab * spacing)
                addMoments(face, d, w);
        });
        if (!(face.weight > 0.0f))
            break;
        fit = fitPlane(face.weight, face.first, face.second, n);
        if (!(fit.normal.length() > 0.0f))
            break;
        n = fit.normal;
        if (fit.bend < kFlat)
            break;
    }
    if (!(fit.bend < kFlat && std::abs(fit.normal.dot(across)) > kAlong
            && spreadAlong(face, fit) > kSpread * spacing * spacing))
        return false;
    // A face has the rest of its solid on one side (a convex edge's next face behind it, a concave corner's in
    // front); a slab along the faces, their cross-section, has it on both.
    bool front = false;
    bool behind = false;
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t, const vec3f& x) {
        if (cell->baseRigid() != s.solid)
            return;
        const vec3f d = x - p;
        if (!(d.length() < reach))
            return;
        const float off = (d - fit.centre).dot(fit.normal);
        front = front || off > kSlab * spacing;
        behind = behind || off < -kSlab * spacing;
    });
    if (front && behind)
        return false;
    s.centre = fit.centre;
    s.normal = fit.normal;
    s.bend = fit.bend;
    s.slab = true;
    return true;
}

/// The pair of `sums` whose faces face each other across the particle at `p`, each solid's listed samples within a
/// spacing of the line across on its own side; their faces then.
bool judge(const vec3f& p, const ExternalNeighborInfo& info, float radius, float spacing,
    const std::array<SolidSums, kMaxSolids>& sums, std::size_t solids, Faces& faces)
{
    // The pair whose faces face each other across the particle; the flatter face gives the gap's normal.
    std::size_t a = kMaxSolids;
    std::size_t b = kMaxSolids;
    vec3f normal;
    float flattest = std::numeric_limits<float>::infinity();
    for (std::size_t s = 0; s < solids; ++s)
        for (std::size_t t = 0; t < solids; ++t) {
            if (s == t || !(sums[s].weight > 0.0f) || !(sums[t].weight > 0.0f) || sums[s].bend < 0.0f
                || !(sums[s].bend <= sums[t].bend) || !(sums[s].bend < flattest))
                continue;
            // From s's face towards t's: where the faces lie apart, else where the solids' listed samples lie.
            vec3f m = sums[s].normal;
            float apart = (sums[t].centre - sums[s].centre).dot(m);
            if (!(std::abs(apart) > kApart * spacing))
                apart = (sums[t].all / sums[t].count - sums[s].all / sums[s].count).dot(m);
            const bool sided = std::abs(apart) > kApart * spacing;
            if (apart < 0.0f)
                m = -m;
            if (!(std::abs(sums[t].normal.dot(m)) > -kFacing))
                continue;
            faces.sided = sided;
            // The particle lies across s's face from t's samples' side or beyond it, not beside the faces.
            if (sums[s].centre.dot(m) > 0.5f * spacing || sums[t].centre.dot(m) < -0.5f * spacing)
                continue;
            flattest = sums[s].bend;
            a = s;
            b = t;
            normal = m;
        }
    if (a == kMaxSolids)
        return false;

    const float lateral = kAcross * spacing;
    float low = -std::numeric_limits<float>::infinity();
    float high = std::numeric_limits<float>::infinity();
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t, const vec3f& x) {
        const SphRigid* solid = cell->baseRigid();
        if (solid != sums[a].solid && solid != sums[b].solid)
            return;
        const vec3f d = x - p;
        if (!(d.length() < radius) || !((d - normal * d.dot(normal)).length() < lateral))
            return;
        // A solid read by its slab is judged by that slab's samples: the rest of a concave corner (a tank's wall
        // over its floor) lies on the particle's side.
        const SolidSums& own = solid == sums[a].solid ? sums[a] : sums[b];
        if (own.slab && !(std::abs((d - own.centre).dot(own.normal)) < kSlab * spacing))
            return;
        const float along = x.dot(normal);
        if (solid == sums[a].solid)
            low = std::max(low, along);
        else
            high = std::min(high, along);
    });
    // Across the gap every sample of the one solid lies on one side of the particle and every one of the other on
    // the other side; beside a corner some of them lie level with it.
    const float across = p.dot(normal);
    if (!std::isfinite(low) || !std::isfinite(high) || low > across + kSide * spacing
        || high < across - kSide * spacing)
        return false;
    faces.normal = normal;
    faces.low = low;
    faces.high = high;
    faces.lowVelocity = sums[a].nearestCell->particleVelocity(sums[a].nearest);
    faces.highVelocity = sums[b].nearestCell->particleVelocity(sums[b].nearest);
    // Out of the gap: towards the nearest end of the shorter face within view, read along eight directions of
    // the gap's plane; without an end in view, away from where both faces' samples lie along the plane. The
    // directions start from the axis of the flatter solid's own frame that lies least along the normal, so that
    // they lie along its edges and corners however it is turned (a gap read across a tank's corner at a cube's
    // lower edge runs along that edge, a tank turned about the vertical or not).
    const std::array<vec3f, 3> frame = axesOf(sums[a].solid);
    const float along0 = std::abs(normal.dot(frame[0]));
    const float along1 = std::abs(normal.dot(frame[1]));
    const float along2 = std::abs(normal.dot(frame[2]));
    const vec3f side
        = along0 < along1 ? (along0 < along2 ? frame[0] : frame[2]) : (along1 < along2 ? frame[1] : frame[2]);
    vec3f e1;
    vec3f e2;
    if (!planeAxes(normal, side, e1, e2))
        return false;
    constexpr float kDiagonal = 0.70710678f;
    const std::array<vec3f, kDirections> directions { e1, (e1 + e2) * kDiagonal, e2, (e2 - e1) * kDiagonal, -e1,
        -(e1 + e2) * kDiagonal, -e2, (e1 - e2) * kDiagonal };
    std::array<float, kDirections> lowReach;
    std::array<float, kDirections> highReach;
    lowReach.fill(-std::numeric_limits<float>::infinity());
    highReach.fill(-std::numeric_limits<float>::infinity());
    const float depth = kFaceDepth * spacing;
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t, const vec3f& x) {
        const SphRigid* solid = cell->baseRigid();
        const vec3f d = x - p;
        if (!(d.length() < radius))
            return;
        const float along = x.dot(normal);
        std::array<float, kDirections>* reach = nullptr;
        if (solid == sums[a].solid && std::abs(along - low) < depth)
            reach = &lowReach;
        else if (solid == sums[b].solid && std::abs(along - high) < depth)
            reach = &highReach;
        if (!reach)
            return;
        for (std::size_t k = 0; k < kDirections; ++k)
            (*reach)[k] = std::max((*reach)[k], d.dot(directions[k]));
    });
    // A face sample at most this far from the particle along the gap is listed.
    const float acrossHalf = 0.5f * std::max(high - low, 0.0f);
    faces.view = std::sqrt(std::max(radius * radius - acrossHalf * acrossHalf, 0.0f));
    std::size_t nearest = 0;
    for (std::size_t k = 1; k < kDirections; ++k)
        if (std::min(lowReach[k], highReach[k]) < std::min(lowReach[nearest], highReach[nearest]))
            nearest = k;
    faces.out = directions[nearest];
    faces.start = p.dot(faces.out);
    faces.lowReach = lowReach[nearest];
    faces.highReach = highReach[nearest];
    return true;
}

} // namespace

PlaneFit fitPlane(float w, const vec3f& first, const std::array<float, 6>& second)
{
    return fitPlane(w, first, second, first / w);
}

PlaneFit fitPlane(float w, const vec3f& first, const std::array<float, 6>& second, const vec3f& start)
{
    PlaneFit fit;
    fit.centre = first / w;
    const auto [xx, yy, zz, xy, xz, yz] = covariance(w, fit.centre, second);
    const float trace = xx + yy + zz;
    if (!(trace > 0.0f))
        return fit;
    // A start shorter than a millionth of the spread tells no direction; one just over that (a particle at its
    // samples' centre, pressed into a face) is still a direction, divided by its own length rather than failing
    // the step where it lies under the zero tolerance of a unit vector.
    vec3f n = start;
    float length = n.length();
    if (!(length > 1e-6f * std::sqrt(trace))) {
        n = vec3f(0.577f, 0.577f, 0.577f);
        length = n.length();
    }
    n /= length;
    for (int iteration = 0; iteration < 16; ++iteration) {
        const vec3f next(trace * n[0] - (xx * n[0] + xy * n[1] + xz * n[2]),
            trace * n[1] - (xy * n[0] + yy * n[1] + yz * n[2]), trace * n[2] - (xz * n[0] + yz * n[1] + zz * n[2]));
        const float length = next.length();
        if (!(length > 0.0f))
            return fit;
        n = next / length;
    }
    const float across = xx * n[0] * n[0] + yy * n[1] * n[1] + zz * n[2] * n[2]
        + 2.0f * (xy * n[0] * n[1] + xz * n[0] * n[2] + yz * n[1] * n[2]);
    fit.normal = n;
    fit.bend = std::max(across, 0.0f) / trace;
    return fit;
}

bool listsTwoSolids(const ExternalNeighborInfo& info)
{
    if (info.m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup || info.m_firstRigidGroup >= info.m_size)
        return false;
    const SphRigid* first = nullptr;
    bool two = false;
    info.forEachGroup(info.m_firstRigidGroup, info.m_size,
        [&](const ParticleColliderInterface* object, std::uint16_t, std::uint16_t count) {
            const SphRigid* solid = cellOf(object)->baseRigid();
            if (count == 0)
                return;
            if (!first)
                first = solid;
            else if (solid != first)
                two = true;
        });
    return two;
}

bool between(const vec3f& p, const ExternalNeighborInfo& info, float radius, float spacing, Faces& faces)
{
    if (info.m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup || info.m_firstRigidGroup >= info.m_size)
        return false;
    std::array<SolidSums, kMaxSolids> sums;
    std::size_t solids = 0;
    info.forEachGroup(info.m_firstRigidGroup, info.m_size,
        [&](const ParticleColliderInterface* object, std::uint16_t, std::uint16_t count) {
            const SphRigid* solid = cellOf(object)->baseRigid();
            if (count == 0 || solids == kMaxSolids)
                return;
            for (std::size_t s = 0; s < solids; ++s)
                if (sums[s].solid == solid)
                    return;
            sums[solids++].solid = solid;
        });
    if (solids < 2)
        return false;

    const auto slot = [&](const RigidParticleSubsampling* cell) -> SolidSums* {
        for (std::size_t s = 0; s < solids; ++s)
            if (sums[s].solid == cell->baseRigid())
                return &sums[s];
        return nullptr;
    };
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t j, const vec3f& x) {
        SolidSums* s = slot(cell);
        const float r = (x - p).length();
        if (!s || !(r < radius))
            return;
        s->all += x - p;
        s->count += 1.0f;
        if (r < s->nearestDistance) {
            s->nearestDistance = r;
            s->nearestCell = cell;
            s->nearest = j;
        }
    });
    // Only solids with a sample near the particle can squeeze it: most particles that list two solids (the liquid
    // around a body in a tank) stop here.
    std::size_t close = 0;
    for (std::size_t s = 0; s < solids; ++s) {
        if (sums[s].nearestDistance < kClose * spacing)
            ++close;
        else
            sums[s].solid = nullptr;
    }
    if (close < 2)
        return false;
    // Each solid's face from its samples near the one closest to the particle: a face, not the corner a wider
    // window would take in.
    const float near = kNear * spacing;
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t, const vec3f& x) {
        SolidSums* s = slot(cell);
        if (!s)
            return;
        const vec3f d = x - p;
        const float w = std::min(s->nearestDistance + near, radius) - d.length();
        if (w > 0.0f)
            addMoments(*s, d, w);
    });
    for (std::size_t s = 0; s < solids; ++s)
        if (sums[s].weight > 0.0f)
            fitFace(sums[s]);
    // A solid whose near samples bend over an edge or a corner (a cube's face pressed on a wall, beside its side
    // face) fits no plane there: its face on the particle's side is the one its nearest sample lies on. Read it as
    // the samples in a thin slab through that sample across a flat solid's normal.
    for (std::size_t s = 0; s < solids; ++s) {
        if (!sums[s].solid || !(sums[s].weight > 0.0f) || !(sums[s].bend >= kFlat))
            continue;
        for (std::size_t t = 0; t < solids; ++t)
            if (t != s && sums[t].solid && sums[t].weight > 0.0f && sums[t].bend < kFlat
                && readSlab(
                    info, p, spacing, std::min(sums[s].nearestDistance + near, radius), sums[t].normal, sums[s]))
                break;
    }
    if (judge(p, info, radius, spacing, sums, solids, faces))
        return true;
    // Where no solid near the particle is flat (a cube's lower edge over the corner of a tank's wall and floor),
    // each is read by its slab across each axis in turn, and the narrowest gap whose faces both read so is taken:
    // a slab across a face's own normal holds that face alone, since the next face's samples lie a quarter spacing
    // off its plane. The axes are the solids' own (a tank turned about the vertical and a cube turned with it read
    // the same three); solids turned off each other's axes read no such slab and stay as they were read above.
    for (std::size_t s = 0; s < solids; ++s)
        if (sums[s].solid && sums[s].weight > 0.0f && !(sums[s].bend >= kFlat))
            return false;
    std::array<vec3f, 3 * kMaxSolids> axes;
    std::size_t axisCount = 0;
    for (std::size_t s = 0; s < solids; ++s) {
        if (!sums[s].solid || !(sums[s].weight > 0.0f))
            continue;
        for (const vec3f& axis : axesOf(sums[s].solid)) {
            bool known = false;
            for (std::size_t k = 0; k < axisCount; ++k)
                known = known || std::abs(axes[k].dot(axis)) > kAxis;
            if (!known)
                axes[axisCount++] = axis;
        }
    }
    float narrowest = std::numeric_limits<float>::infinity();
    bool found = false;
    for (std::size_t k = 0; k < axisCount; ++k) {
        const vec3f& axis = axes[k];
        std::array<SolidSums, kMaxSolids> read = sums;
        std::size_t faced = 0;
        for (std::size_t s = 0; s < solids; ++s) {
            if (!read[s].solid || !(read[s].weight > 0.0f))
                continue;
            if (readSlab(info, p, spacing, std::min(read[s].nearestDistance + near, radius), axis, read[s]))
                ++faced;
            else
                read[s].weight = 0.0f;
        }
        Faces candidate;
        // A slab along both solids' faces (their cross-section, flat across the axis) puts them level with each
        // other: only faces that lie apart with the particle between them are taken.
        if (faced >= 2 && judge(p, info, radius, spacing, read, solids, candidate) && candidate.sided
            && candidate.high - candidate.low > kApart * spacing && candidate.high - candidate.low < narrowest) {
            narrowest = candidate.high - candidate.low;
            faces = candidate;
            found = true;
        }
    }
    return found;
}

namespace {

/// Sets the particle stepped from `before` to `p` (velocity `v`) down in front of the face `s` of its solid, when the
/// step crossed that face's plane where the face lies all around the crossing.
bool setDownOn(const SolidSums& s, const vec3f& before, const ExternalNeighborInfo& info, float spacing, bool fast,
    vec3f& p, vec3f& v)
{
    // A slower step crossed from nearer than liquid rests on a face; the boundary's pressure brings it back there,
    // but not in a concave corner of faces across the solid's axes (a tank's wall over its floor): their lattices end a
    // quarter spacing short of the corner's edge, and their samples push a particle that lies nearer than that out
    // between them.
    const std::array<vec3f, 3> frame = axesOf(s.solid);
    if (!fast) {
        bool acrossAxis = false;
        for (const vec3f& axis : frame)
            acrossAxis = acrossAxis || std::abs(s.normal.dot(axis)) > kAxis;
        if (!acrossAxis)
            return false;
    }
    vec3f n = s.normal;
    float front = (before - p - s.centre).dot(n);
    if (front < 0.0f) {
        n = -n;
        front = -front;
    }
    const float after = -s.centre.dot(n);
    if (!(after < 0.0f))
        return false;
    // The face lies all around where the step crossed it: its samples near that crossing on the plane, or the
    // solid's samples in front of it there (a concave corner's next face: a tank's floor under its wall, whose lowest
    // row lies a quarter of a spacing over the floor's plane), lie in each quarter about it. The L of two walls' top
    // rows at an open tank's corner spans a slab too, but leaves out the quarter away from both, and liquid running
    // up the corner passes it; past a convex edge the next face lies behind the plane.
    // The quarters are split along the solid's own axes, so that a face's last row, where it meets the next face
    // (a turned tank's floor at its wall), lies on a line between quarters as it does for a solid along the world's.
    vec3f e1;
    vec3f e2;
    if (!planeAxes(n, std::abs(n.dot(frame[0])) < 0.9f ? frame[0] : frame[1], e1, e2))
        return false;
    const vec3f crossing = (before - p) * (-after / (front - after));
    const float around = kAround * spacing;
    unsigned quarters = 0;
    bool corner = false;
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t, const vec3f& x) {
        const vec3f d = x - p;
        const float off = (d - s.centre).dot(n);
        if (cell->baseRigid() != s.solid || !(off > -kSlab * spacing) || !(off < around))
            return;
        const float a = (d - crossing).dot(e1);
        const float b = (d - crossing).dot(e2);
        if (a * a + b * b < around * around) {
            quarters |= 1u << ((a > 0.0f ? 1 : 0) + (b > 0.0f ? 2 : 0));
            corner = corner || off > kSlab * spacing;
        }
    });
    // The corner's next face lies in front of the crossed one.
    if (quarters != 0xFu || !(fast || corner))
        return false;
    // A fast step is set down a quarter spacing in front, or where it was when nearer; a slower one in a concave
    // corner a quarter spacing in front, out of the corner's hole.
    const float limit = kFront * spacing;
    p += n * ((fast ? std::min(front, limit) : limit) - after);
    const vec3f face = s.nearestCell->particleVelocity(s.nearest);
    const float closing = (v - face).dot(n);
    if (closing < 0.0f)
        v -= n * closing;
    return true;
}

/// One face `keepInFront` reads: that of the solid nearest where the step ended; whether it set the particle down.
bool setDownInFront(
    const vec3f& before, const ExternalNeighborInfo& info, float radius, float spacing, bool fast, vec3f& p, vec3f& v)
{
    // The solid whose sample lies nearest where the step ends, read around that place.
    SolidSums s;
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t j, const vec3f& x) {
        const float r = (x - p).length();
        if (r < s.nearestDistance) {
            s.nearestDistance = r;
            s.nearestCell = cell;
            s.nearest = j;
        }
    });
    if (!s.nearestCell || !(s.nearestDistance < (fast ? kClose : kSlowReach) * spacing))
        return false;
    s.solid = s.nearestCell->baseRigid();
    const float reach = std::min(s.nearestDistance + kNear * spacing, radius);
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t, const vec3f& x) {
        const vec3f d = x - p;
        const float w = reach - d.length();
        if (cell->baseRigid() == s.solid && w > 0.0f)
            addMoments(s, d, w);
    });
    if (!(s.weight > 0.0f))
        return false;
    fitFace(s);
    if (s.bend < kFlat)
        return fast && setDownOn(s, before, info, spacing, fast, p, v);
    // Over an edge or a corner (a tank's wall and floor) the face is the slab across an axis through the sample
    // nearest where the step ended of those that lie within the step along that axis, the axis the step runs along
    // most first: a step through both faces of a concave corner ends nearer the next face's samples than the crossed
    // face's, and past that face too, where the crossed face's samples lie on one side only.
    // The axes are the solid's own: a tank turned about the vertical has its walls across its turned ones.
    const std::array<vec3f, 3> frame = axesOf(s.solid);
    const vec3f step = p - before;
    std::array<int, 3> axes { 0, 1, 2 };
    std::sort(axes.begin(), axes.end(),
        [&](int a, int b) { return std::abs(step.dot(frame[a])) > std::abs(step.dot(frame[b])); });
    std::array<SolidSums, 3> faces { s, s, s };
    for (SolidSums& face : faces)
        face.nearestDistance = std::numeric_limits<float>::infinity();
    vec3f low;
    vec3f high;
    for (int a = 0; a < 3; ++a) {
        low[a] = std::min(before.dot(frame[a]), p.dot(frame[a])) - kSlab * spacing;
        high[a] = std::max(before.dot(frame[a]), p.dot(frame[a])) + kSlab * spacing;
    }
    forEachSample(info, [&](const RigidParticleSubsampling* cell, std::uint32_t j, const vec3f& x) {
        if (cell->baseRigid() != s.solid)
            return;
        const float r = (x - p).length();
        for (int a = 0; a < 3; ++a) {
            const float along = x.dot(frame[a]);
            if (along > low[a] && along < high[a] && r < faces[a].nearestDistance) {
                faces[a].nearestDistance = r;
                faces[a].nearestCell = cell;
                faces[a].nearest = j;
            }
        }
    });
    for (int a : axes) {
        const vec3f& across = frame[a];
        SolidSums& face = faces[a];
        const bool read = face.nearestDistance < reach && readSlab(info, p, spacing, reach, across, face);
        if (read && setDownOn(face, before, info, spacing, fast, p, v))
            return true;
    }
    return false;
}

} // namespace

bool keepInFront(
    const vec3f& before, const ExternalNeighborInfo& info, float radius, float spacing, bool fast, vec3f& p, vec3f& v)
{
    if (info.m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup || info.m_firstRigidGroup >= info.m_size)
        return false;
    // Most slower steps end further from every sample than that (liquid resting on a face, half a spacing in front):
    // one pass over the squared distances tells, before any face is read.
    if (!fast) {
        const float reach = kSlowReach * spacing;
        bool near = false;
        forEachSample(info, [&](const RigidParticleSubsampling*, std::uint32_t, const vec3f& x) {
            const vec3f d = x - p;
            near = near || d.dot(d) < reach * reach;
        });
        if (!near)
            return false;
    }
    if (!setDownInFront(before, info, radius, spacing, fast, p, v))
        return false;
    // Set down in front of one face of a concave corner (a tank's floor), the step may still end past the next (its
    // wall): that face is read where the particle now lies.
    setDownInFront(before, info, radius, spacing, fast, p, v);
    return true;
}

bool holdsLayer(const Faces& faces, float spacing)
{
    return faces.sided && !(faces.high - faces.low < kSqueezed * spacing);
}

void moveFaces(Faces& faces, float dt)
{
    faces.low += faces.lowVelocity.dot(faces.normal) * dt;
    faces.high += faces.highVelocity.dot(faces.normal) * dt;
}

bool keepBetween(const Faces& faces, float spacing, float escape, vec3f& p, vec3f& v)
{
    const vec3f& m = faces.normal;
    const float across = p.dot(m);
    const float width = faces.high - faces.low;
    const float half = 0.5f * spacing;
    const float lowSpeed = faces.lowVelocity.dot(m);
    const float highSpeed = faces.highVelocity.dot(m);
    // Onto the gap's middle plane, its speed across the faces' mean.
    const auto toMiddle = [&] {
        p += m * (0.5f * (faces.low + faces.high) - across);
        v += m * (0.5f * (lowSpeed + highSpeed) - v.dot(m));
    };
    if (!faces.sided) {
        // Faces that meet tell no side: on their plane the particle only moves out along it.
        p += m * (0.5f * (faces.low + faces.high) - across) + faces.out * escape;
        v += m * (0.5f * (lowSpeed + highSpeed) - v.dot(m));
        return true;
    }
    // A gap that holds a layer is the liquid's own: its pressure keeps it, unless the step carried the particle
    // past one face's samples, or within a quarter spacing of them moving on towards them, in a gap too narrow for
    // the pressure to catch it in front of them (liquid shot across the one layer under a cube at 5-6 m/s ended
    // 0.07 spacing under its bottom, where it was deleted as stuck).
    if (!(width < kSqueezed * spacing)) {
        if (!(width < kHeld * spacing))
            return false;
        const float near = kFront * spacing;
        const float speed = v.dot(m);
        const bool atLow = across < faces.low || (across < faces.low + near && speed < lowSpeed);
        const bool atHigh = across > faces.high || (across > faces.high - near && speed > highSpeed);
        if (!atLow && !atHigh)
            return false;
        toMiddle();
        return true;
    }
    // Squeezed: no layer fits. Where the gap ends within view the particle goes out past the shorter face's
    // end, in front of the face that goes on, and moves with that face, so that what drove it into the gap does
    // not carry it on into what lies beyond; otherwise it moves out along the gap's plane on its middle plane, in
    // front of both faces, at their mean speed across.
    const bool highGoesOn = faces.highReach >= faces.lowReach;
    const float end = std::max(std::min(faces.lowReach, faces.highReach), 0.0f);
    if (end + half < faces.view - spacing) {
        // The end lies that far from where the faces were read; the step may since have carried the particle back
        // along the gap, towards the corner the shorter face turns there. One read past the end already (below a
        // cube's lower edge, in front of a wall) goes no further than half a spacing past it: beyond lies what the
        // end turns towards, a tank's floor under the edge.
        const float shorter = std::min(faces.lowReach, faces.highReach);
        p += faces.out * std::max(faces.start + shorter + half - p.dot(faces.out), 0.0f);
        const float target = highGoesOn ? faces.high - half : faces.low + half;
        p += m * (target - p.dot(m));
        v = highGoesOn ? faces.highVelocity : faces.lowVelocity;
        return true;
    }
    toMiddle();
    p += faces.out * escape;
    // Carried out past the shorter face's end, it lies half a spacing past that end and in front of the face that
    // goes on, as where the end lies within view, rather than on the gap's middle plane, which a gap closed to
    // nothing (a cube's face pressed on a wall) puts in that face's samples: below the cube's lower edge it was
    // deleted there as stuck.
    const float shorter = faces.start + std::min(faces.lowReach, faces.highReach);
    if (p.dot(faces.out) > shorter) {
        p += faces.out * std::max(shorter + half - p.dot(faces.out), 0.0f);
        const float target = highGoesOn ? faces.high - half : faces.low + half;
        p += m * (target - p.dot(m));
    }
    return true;
}

} // namespace Merix::Core::SolidGap
