// The kernel constants of a solid's sampling levels and the relevance rule of its cells.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Merix::Core::Rigid;
using Merix::Core::RigidParticleSubsampling;
using Merix::Core::SphRigid;
using Merix::Core::UniformRigidSampling;

TEST(RigidSamplingKernel, ConstantsFollowFactorAndSpacing)
{
    SphRigid solid;
    solid.setSpacing(0.1);
    UniformRigidSampling* level = solid.getUniformSamplingForLevel(0);
    RigidParticleSubsampling* cell = level->getSubsampling(0);
    EXPECT_EQ(level->kernelRadiusFactor(), 2.0);
    EXPECT_EQ(level->invSupportRadius(), static_cast<float>(1.0 / (2.0 * 0.1)));
    EXPECT_EQ(level->kernelNorm(), static_cast<float>(2.5464790894703255 / 8.0));
    EXPECT_EQ(cell->neighborQueryRadius(), static_cast<float>(0.1 * 2.0));
    float lanes[4];
    _mm_storeu_ps(lanes, level->kernelNorm4().m_Value);
    EXPECT_EQ(lanes[3], level->kernelNorm());

    level->setKernelRadiusFactor(3.0);
    EXPECT_EQ(level->kernelNorm(), static_cast<float>(2.5464790894703255 / 27.0));
    solid.setSpacing(0.5);
    EXPECT_EQ(level->invSupportRadius(), static_cast<float>(1.0 / (3.0 * 0.5))) << "a new spacing rebuilds the kernel";
    EXPECT_EQ(cell->neighborQueryRadius(), 1.5f);
}

TEST(RigidSamplingKernel, RelevanceRuleAndDynamicMask)
{
    SphRigid solid;
    RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
    struct Case
    {
        double metric;
        bool cached;
        bool relevant;
    };
    const Case cases[] = { { 0.0, false, true }, { -1.0, false, true }, { 1.0, true, false }, { 5.0, true, false },
        { 0.5, true, true }, { 0.5, false, false } };
    for (const Case& c : cases) {
        cell->setRelevant(c.cached);
        EXPECT_EQ(cell->evaluateRelevanceMetric(c.metric), c.relevant) << c.metric << " " << c.cached;
    }
    EXPECT_EQ(Merix::Core::rigidSamplingRBPSMask(cell), 0);
    solid.setRigidType(Rigid::dynamic);
    EXPECT_EQ(Merix::Core::rigidSamplingRBPSMask(cell), 1);
    cell->resetFlags();
    EXPECT_FALSE(cell->isGenerated());
    cell->postProcessParticleGeneration(false);
    EXPECT_TRUE(cell->isGenerated());
}

} // namespace
