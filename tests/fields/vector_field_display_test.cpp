// The vector field of an air flow bounded by a tensor field box (joined by default, active or not, turned), and
// the arrows and colours drawn at its samples.

#include "core/fields/air_flow.h"
#include "core/fields/tensor_field_box.h"
#include "core/fields/tensor_sample_file.h"
#include "core/utility/file_path.h"
#include "core/utility/math/euler.h"
#include "fields/field_scene_support.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <vector>

namespace VectorFieldDisplayTest {
namespace {

using Merix::Core::AirFlow;
using Merix::Core::FilePath;
using Merix::Core::TensorFieldBox;
using Merix::Core::TensorSampleFile;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using ReturnType = Merix::Core::Constants::ReturnType;

struct DisplayScene : Merix::Test::FieldScene
{
    /// A 3 x 3 x 3 lattice of spacing 0.5 around the origin; the sample at (x, y, z) carries vector(x, y, z).
    template <class F>
    void load(AirFlow& air, const F& vector)
    {
        std::vector<vec3f> positions;
        std::vector<vec3f> vectors;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                for (int k = -1; k <= 1; ++k) {
                    const vec3f p(
                        0.5f * static_cast<float>(i), 0.5f * static_cast<float>(j), 0.5f * static_cast<float>(k));
                    positions.push_back(p);
                    vectors.push_back(vector(p));
                }
        const QString path = dir.filePath("lattice.mxtensor");
        ASSERT_TRUE(TensorSampleFile::write(path, { { positions.data(), vectors.data(), positions.size() } },
            vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
        ASSERT_EQ(air.setTensorFieldPath(FilePath(path)), ReturnType::ReturnSuccess);
    }

    /// The positions of the samples the field kept.
    static std::vector<vec3f> kept(const AirFlow& air)
    {
        const auto& samples = air.storageA().samples();
        std::vector<vec3f> positions;
        for (int i = 0; i < air.storageA().validCount(); ++i)
            positions.push_back(samples[static_cast<std::size_t>(i)].first);
        return positions;
    }

    QTemporaryDir dir;
};

vec3f uniform(const vec3f&)
{
    return vec3f(1.0f, 0.0f, 0.0f);
}

TEST_F(DisplayScene, ABoxJoinsAFieldEitherWayAndClipsInItsOwnFrameWhileActive)
{
    // The box first, then the field: both joined through "Extent".
    auto* box = create<TensorFieldBox>("Tensor Field box");
    auto* air = create<AirFlow>("Air Flow");
    ASSERT_EQ(air->extentObject(), box);
    load(*air, uniform);
    air->resampleGrid(true);

    // Scaling, turning or switching the box off takes effect at the next step (the scene's update of the field).
    box->setScale(vec3d(1.2, 0.2, 0.2));
    air->updateProperties();
    std::vector<vec3f> inside = kept(*air);
    ASSERT_EQ(inside.size(), 3u);
    for (const vec3f& p : inside)
        EXPECT_EQ(p[1], 0.0f);

    // Turned by 90 degrees about the vertical axis, the long side lies along y.
    box->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 90.0));
    air->updateProperties();
    inside = kept(*air);
    ASSERT_EQ(inside.size(), 3u);
    for (const vec3f& p : inside)
        EXPECT_NEAR(p[0], 0.0f, 1e-6f);

    // An inactive box bounds nothing.
    box->setBehavior(Merix::Core::Node::NodeState::inactive);
    air->updateProperties();
    EXPECT_EQ(kept(*air).size(), 27u);
    box->setBehavior(Merix::Core::Node::NodeState::active);
    air->updateProperties();
    EXPECT_EQ(kept(*air).size(), 3u);

    // A field made first is joined by a later box too; a deleted box leaves the field unbounded.
    auto* second = create<AirFlow>("Air Flow");
    auto* later = create<TensorFieldBox>("Tensor Field box");
    EXPECT_EQ(second->extentObject(), box) << "the first box stays the bound";
    EXPECT_EQ(second->extentInputSlot().size(), 2u);
    ASSERT_TRUE(scene.deleteObject(box, true));
    EXPECT_EQ(air->extentObject(), later) << "the next box becomes the bound";
    EXPECT_EQ(second->extentObject(), later);
    EXPECT_TRUE(air->resampleRequested()) << "the lost bound marks a rebuild";
    ASSERT_TRUE(scene.deleteObject(later, true));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(air->extentObject(), nullptr);
    air->updateProperties();
    EXPECT_EQ(kept(*air).size(), 27u);
}

TEST_F(DisplayScene, ArrowsAreScaledByTheSampleSpacingAndColouredByTheLength)
{
    auto* air = create<AirFlow>("Air Flow");
    // Lengths 1 to 3 along x, growing with x.
    load(*air, [](const vec3f& p) { return vec3f(2.0f + 2.0f * p[0], 0.0f, 0.0f); });
    air->resampleGrid(true);
    EXPECT_EQ(air->arrows().vertices().size(), 8u) << "only the data box while sample points are hidden";

    air->setShowSamplePoints(true);
    air->setNormalizeArrows(true);
    air->setArrowScale(2.0);
    const auto& vertices = air->arrows().vertices();
    const auto& colors = air->arrows().colors();
    const int n = air->storageA().validCount();
    ASSERT_EQ(n, 27);
    // One line per sample, then the data box's eight corners.
    ASSERT_EQ(vertices.size(), static_cast<std::size_t>(2 * n + 8));
    const double expected = 2.0 * 0.5 * air->storageA().minSampleSize();
    // The automatic range spans the lengths the field answers at the samples (smoothed by the gridless kernel).
    float lo = 1e30f;
    float hi = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float length
            = air->getVector(Merix::Math::cast<double>(air->storageA().samples()[static_cast<std::size_t>(i)].first))
                  .length();
        lo = std::min(lo, length);
        hi = std::max(hi, length);
    }
    ASSERT_LT(lo, hi);
    EXPECT_NEAR(air->minColoringRange(), lo, 1e-5);
    EXPECT_NEAR(air->midColoringRange(), 0.5 * (lo + hi), 1e-5);
    EXPECT_NEAR(air->maxColoringRange(), hi, 1e-5);
    for (int i = 0; i < n; ++i) {
        const vec3f from = vertices[2 * static_cast<std::size_t>(i)];
        const vec3f to = vertices[2 * static_cast<std::size_t>(i) + 1];
        EXPECT_NEAR((to - from).length(), expected, 1e-5) << i;
        const float length = air->getVector(Merix::Math::cast<double>(from)).length();
        EXPECT_EQ(colors[2 * static_cast<std::size_t>(i)], air->getColorMapper().interpolateColor(length)) << i;
    }
    // The slowest and fastest samples differ in colour although their arrows are equally long.
    EXPECT_NE(air->getColorMapper().interpolateColor(lo), air->getColorMapper().interpolateColor(hi));

    // A user's range is kept; samples of one length keep the keys as they were.
    air->setAutomaticRange(false);
    air->setMaxColoringRange(20.0);
    EXPECT_EQ(air->maxColoringRange(), 20.0);
    load(*air, uniform);
    air->resampleGrid(true);
    air->setAutomaticRange(true);
    EXPECT_EQ(air->maxColoringRange(), 20.0);

    // A hidden owner draws neither arrows nor box.
    air->setRenderMode(Merix::Core::Spatial::RenderMode::invisible);
    air->updateTensorFieldDrawable();
    EXPECT_TRUE(air->arrows().isEmpty());
}

} // namespace
} // namespace VectorFieldDisplayTest
