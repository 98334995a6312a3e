// The settings of the implicit solves: their registration on the owner, the copy of the iteration limits into a
// solver and the owners' convergence test.

#include "core/objects/floating_point_range.h"
#include "core/objects/object.h"
#include "core/objects/property_meta_info.h"
#include "core/solver_components/iterative_solver_properties.h"
#include "core/units/unit.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaEnum>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace Merix::Core;

namespace {

/// An owner that publishes the elastic settings of a snow solver, with its changed defaults.
class ElasticSettingsOwner : public Object
{
    Q_OBJECT
    Q_PROPERTY(int elasticMinIterations READ minIterations WRITE setMinIterations)
    Q_PROPERTY(int elasticMaxIterations READ maxIterations WRITE setMaxIterations)
    Q_PROPERTY(Merix::Core::IterativeSolverProperties::StoppingCriterion elasticStoppingCriterion READ criterion WRITE
            setCriterion)
    Q_PROPERTY(double elasticTolerance READ tolerance WRITE setTolerance)

public:
    ElasticSettingsOwner()
    {
        settings.setMaxIterations(100);
        settings.setStoppingCriterion(IterativeSolverProperties::AvgResidual);
        settings.setTolerance(0.001);
    }

    void addPropertyGroups() override
    {
        Object::addPropertyGroups();
        addTopLevelGroup(QStringLiteral("Elastic Solver"), true);
    }
    void addProperties() override
    {
        Object::addProperties();
        settings.addProperties();
    }

    int minIterations() const { return settings.minIterations(); }
    void setMinIterations(int value) { settings.setMinIterations(value); }
    int maxIterations() const { return settings.maxIterations(); }
    void setMaxIterations(int value) { settings.setMaxIterations(value); }
    IterativeSolverProperties::StoppingCriterion criterion() const { return settings.stoppingCriterion(); }
    void setCriterion(IterativeSolverProperties::StoppingCriterion value) { settings.setStoppingCriterion(value); }
    double tolerance() const { return settings.tolerance(); }
    void setTolerance(double value) { settings.setTolerance(value); }

    IterativeSolverProperties settings { this, QStringLiteral("elastic"), QStringLiteral("Elastic Solver") };
};

} // namespace

TEST(IterativeSolverProperties, FreshSettingsAndTheCriterionEnumeration)
{
    ElasticSettingsOwner owner;
    const IterativeSolverProperties fresh(&owner, QStringLiteral("other"), QStringLiteral("Other"));
    EXPECT_EQ(fresh.minIterations(), 1);
    EXPECT_EQ(fresh.maxIterations(), 1000);
    EXPECT_EQ(fresh.stoppingCriterion(), IterativeSolverProperties::MaxResidual);
    EXPECT_EQ(fresh.tolerance(), 0.01);
    EXPECT_EQ(fresh.group(), QStringLiteral("Other"));

    // The class's own meta object carries the enumeration and nothing else; scene files store its keys.
    const QMetaObject& meta = IterativeSolverProperties::staticMetaObject;
    EXPECT_EQ(meta.propertyCount(), 0);
    EXPECT_EQ(meta.methodCount(), 0);
    ASSERT_EQ(meta.enumeratorCount(), 1);
    const QMetaEnum criterion = QMetaEnum::fromType<IterativeSolverProperties::StoppingCriterion>();
    ASSERT_EQ(criterion.keyCount(), 2);
    EXPECT_STREQ(criterion.key(0), "AvgResidual");
    EXPECT_EQ(criterion.value(0), 0);
    EXPECT_STREQ(criterion.key(1), "MaxResidual");
    EXPECT_EQ(criterion.value(1), 1);
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<IterativeSolverProperties::StoppingCriterion>()),
        "Merix::Core::IterativeSolverProperties::StoppingCriterion");
}

TEST(IterativeSolverProperties, RegisteredOnTheOwnerUnderPrefixAndGroup)
{
    ElasticSettingsOwner owner;
    owner.initializeProperties();
    struct Expected
    {
        const char* name;
        const char* displayName;
        const char* help;
        QVariant defaultValue;
        bool hasQuantity;
    };
    const Expected rows[] = {
        { "elasticMinIterations", "min. iterations", "Minimum iterations.", 1, true },
        { "elasticMaxIterations", "max. iterations", "Maximum iterations.", 100, true },
        { "elasticStoppingCriterion", "stopping criterion",
            "Stop the iterative solving when the given criterion is below the given accuracy.",
            QVariant::fromValue(IterativeSolverProperties::AvgResidual), false },
        { "elasticTolerance", "tolerance",
            "Defines the accuracy that should be achieved by the solver before stopping.", 0.001, true },
    };
    const Properties::QuantityInfo nonNegativeNumber(Units::Unit::dimensionless(),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    for (const Expected& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo* info = owner.propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.displayName));
        EXPECT_EQ(info->m_Group, QStringLiteral("Elastic Solver"));
        EXPECT_EQ(info->m_Description, QString::fromLatin1(row.help));
        EXPECT_FALSE(info->keyable());
        EXPECT_TRUE(info->exposeToPython());
        EXPECT_EQ(info->m_DefaultValue, row.defaultValue);
        EXPECT_EQ(info->m_QuantityInfo.isInitialized(), row.hasQuantity);
        if (row.hasQuantity) {
            EXPECT_TRUE(info->m_QuantityInfo == nonNegativeNumber);
        }
    }
    EXPECT_EQ(owner.propertyMetaInfo(QStringLiteral("elasticStoppingCriterion"))->m_EnumInfo.enabledDisplayNames(),
        (std::vector<std::string> { "AvgResidual", "MaxResidual" }));

    // The properties read and write the members, with no further effect.
    ASSERT_TRUE(owner.setProperty("elasticTolerance", 0.25));
    ASSERT_TRUE(owner.setProperty("elasticMinIterations", 7));
    EXPECT_EQ(owner.settings.tolerance(), 0.25);
    EXPECT_EQ(owner.settings.minIterations(), 7);
}

TEST(IterativeSolverProperties, IterationLimitsAreCopiedAndTheSolveStateCleared)
{
    ElasticSettingsOwner owner;
    struct Case
    {
        std::int32_t min;
        std::int32_t max;
        std::uint32_t copiedMin;
        std::uint32_t copiedMax;
    };
    // A negative limit is 0, never about four billion iterations of an unsigned wrap.
    const Case cases[] = { { 1, 1000, 1, 1000 }, { 5, 3, 5, 3 }, { -1, -20, 0, 0 },
        { 2, std::numeric_limits<std::int32_t>::min(), 2, 0 } };
    for (const Case& c : cases) {
        owner.settings.setMinIterations(c.min);
        owner.settings.setMaxIterations(c.max);
        IterativeSolver<double> solver;
        solver.m_iterations = 17;
        solver.m_error = { 0.5, 2.0 };
        owner.settings.applyIterationLimits(solver);
        EXPECT_EQ(solver.m_minIterations, c.copiedMin) << c.min;
        EXPECT_EQ(solver.m_maxIterations, c.copiedMax) << c.max;
        EXPECT_EQ(solver.m_iterations, 0u);
        EXPECT_EQ(solver.m_error.avgResidual, 0.0);
        EXPECT_EQ(solver.m_error.maxResidual, 0.0);
    }
}

TEST(IterativeSolverProperties, ConvergedOnlyStrictlyBelowTheTolerance)
{
    ElasticSettingsOwner owner;
    IterativeSolverProperties& settings = owner.settings;
    using C = IterativeSolverProperties;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        C::StoppingCriterion criterion;
        double tolerance;
        IterativeSolver<double>::Error error;
        double scale;
        bool converged;
    };
    const Case cases[] = {
        { C::AvgResidual, 0.01, { 0.009, 5.0 }, 1.0, true }, { C::MaxResidual, 0.01, { 0.009, 5.0 }, 1.0, false },
        { C::MaxResidual, 0.01, { 5.0, 0.009 }, 1.0, true },
        { C::AvgResidual, 0.01, { 0.01, 0.0 }, 1.0, false }, // equal is not below
        { C::MaxResidual, 0.0, { 0.0, 0.0 }, 1.0, false }, // tolerance 0 never converges
        { C::AvgResidual, 0.01, { nan, 0.0 }, 1.0, false }, // NaN compares as not converged
        { C::MaxResidual, 0.01, { 0.0, nan }, 1.0, false },
        { C::AvgResidual, 0.01, { 0.5, 0.0 }, 0.01, true }, // the owner's scale applies first
        { C::MaxResidual, 0.01, { 0.0, 0.001 }, 20.0, false },
        { static_cast<C::StoppingCriterion>(7), 0.0, { nan, nan }, 1.0, true }, // unknown: converged
    };
    for (const Case& c : cases) {
        settings.setStoppingCriterion(c.criterion);
        settings.setTolerance(c.tolerance);
        EXPECT_EQ(settings.isConverged(c.error, c.scale), c.converged)
            << static_cast<int>(c.criterion) << " " << c.tolerance << " " << c.error.avgResidual << " "
            << c.error.maxResidual << " " << c.scale;
    }
}

#include "iterative_solver_properties_test.moc"
