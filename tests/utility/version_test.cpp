#include "core/utility/build_info.h"
#include "core/utility/version.h"

#include "common/expect_critical.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

const char* const kMajorMessage = "Version::setVersionFromString: Major version not a number.";
const char* const kMinorMessage = "Version::setVersionFromString: Minor version not a number.";
const char* const kPatchMessage = "Version::setVersionFromString: Patch version not a number.";

Version parse(const char* text)
{
    return Version(QString::fromUtf8(text));
}

} // namespace

TEST(Version, ParsesNumbersPreReleaseAndBuildMetadata)
{
    struct Case
    {
        const char* text;
        std::uint32_t major, minor, patch;
        const char* preRelease;
        const char* buildMetadata;
    };
    const Case cases[] = {
        { "5.1.0", 5, 1, 0, "", "" },
        { "5.1.0-beta2+abc.def", 5, 1, 0, "beta2", "abc.def" },
        { "5.1.0+abc", 5, 1, 0, "", "abc" },
        { "1.2.3.4", 1, 2, 3, "", "" },
        { "1.0.0-rc.1-x", 1, 0, 0, "rc.1-x", "" },
        { "4294967295.0.7", 4294967295u, 0, 7, "", "" },
    };
    for (const Case& c : cases) {
        const Version v = parse(c.text);
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
        EXPECT_EQ(v.preRelease.toStdString(), c.preRelease) << c.text;
        EXPECT_EQ(v.buildMetadata.toStdString(), c.buildMetadata) << c.text;
    }
    EXPECT_EQ(parse("1.2.3.4").toString(), "1.2.3");
}

TEST(Version, RefusesNumberPartsThatDoNotRead)
{
    struct Case
    {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        { "", kMajorMessage },
        { "-1.2.3", kMajorMessage },
        { "+1.2.3", kMajorMessage },
        { "x.2.3", kMajorMessage },
        { "1..3", kMinorMessage },
        { "1", kMinorMessage },
        { "5.1", kPatchMessage },
        { "1.2.", kPatchMessage },
        { "1.2.4294967296", kPatchMessage },
        // The "-" inside the build metadata is taken as the pre-release mark.
        { "1.2.3+b-5", kPatchMessage },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expectCriticalThrow<std::invalid_argument>([&] { parse(c.text); }, c.message);
    }
}

TEST(Version, FailedParseKeepsWhatWasReadBefore)
{
    Version v(9, 9, 9, "old", "meta");
    Merix::Test::MessageCapture quiet;
    EXPECT_THROW(v.setVersionFromString("7.x.3-rc+b"), std::invalid_argument);
    EXPECT_EQ(v.major, 7u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(v.preRelease, "rc");
    EXPECT_EQ(v.buildMetadata, "b");
}

TEST(Version, TextForms)
{
    const Version full(1, 2, 3, "rc.1", "x");
    EXPECT_EQ(full.toString(), "1.2.3");
    EXPECT_EQ(full.toReleaseString(), "1.2.3-rc.1");
    EXPECT_EQ(full.toFullString(), "1.2.3-rc.1+x");
    EXPECT_EQ(Version(1, 2, 3, "", "x").toFullString(), "1.2.3+x");
    EXPECT_EQ(Version(1, 2, 3, "rc.1").toFullString(), "1.2.3-rc.1");
    EXPECT_EQ(Version(4294967295u, 0, 10).toString(), "4294967295.0.10");
    EXPECT_EQ(parse("5.1.0-beta2+abc.def").toFullString(), "5.1.0-beta2+abc.def");
}

TEST(Version, OrderingFollowsPreReleaseRules)
{
    // Each sorts strictly before the next.
    const std::vector<const char*> chain = {
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.1",
        "1.9.0",
        "1.10.0",
        "2.0.0",
    };
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            const Version a = parse(chain[i]);
            const Version b = parse(chain[j]);
            EXPECT_EQ(a < b, i < j) << chain[i] << " < " << chain[j];
            EXPECT_EQ(a > b, i > j) << chain[i] << " > " << chain[j];
            EXPECT_EQ(a <= b, i <= j) << chain[i] << " <= " << chain[j];
            EXPECT_EQ(a >= b, i >= j) << chain[i] << " >= " << chain[j];
            EXPECT_EQ(a == b, i == j) << chain[i] << " == " << chain[j];
        }
    }

    struct Pair
    {
        const char* lower;
        const char* higher;
    };
    const Pair pairs[] = {
        { "1.0.0-beta2", "1.0.0-beta11" }, // the digits are cut off the text and compared as numbers
        { "1.0.0-Beta", "1.0.0-alpha" }, // code units: upper case first
        { "1.0.0-rc1a2", "1.0.0-rc1b" }, // only the first boundary is cut: "1a2" < "1b" as texts
        { "1.0.0-1", "1.0.0-a" }, // numbers before texts
        { "1.0.0-rc", "1.0.0-rc.0" }, // the shorter list first
        { "4294967295.0.0", "4294967295.0.1" },
    };
    for (const Pair& p : pairs) {
        EXPECT_TRUE(parse(p.lower) < parse(p.higher)) << p.lower << " < " << p.higher;
        EXPECT_FALSE(parse(p.higher) < parse(p.lower)) << p.higher << " < " << p.lower;
    }
}

TEST(Version, NumericallyEqualPreReleasesAreUnorderedButNotEqual)
{
    const Version a = parse("1.0.0-01");
    const Version b = parse("1.0.0-1");
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
}

TEST(Version, BuildMetadataTakesNoPartInComparisons)
{
    const Version a = parse("1.0.0+a");
    const Version b = parse("1.0.0+b");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
}

TEST(Version, Validity)
{
    for (const char* text : { "0.0.0", "0.0.0-rc", "0.0.0+x" })
        EXPECT_FALSE(parse(text).isValid()) << text;
    for (const char* text : { "0.0.1", "0.1.0", "1.0.0-rc" })
        EXPECT_TRUE(parse(text).isValid()) << text;
    Version v(3, 2, 1, "a", "b");
    v.reset();
    EXPECT_EQ(v.toFullString(), "0.0.0");
    EXPECT_FALSE(v.isValid());
}

TEST(BuildInfo, BuildVersionCarriesReleaseNumbersAndStamp)
{
    const Version version = BuildInfo::buildVersion();
    EXPECT_EQ(version.toString(), "5.1.0");
    EXPECT_EQ(version.preRelease, QString::fromUtf8(BuildInfo::prerelease));
    EXPECT_EQ(version.buildMetadata,
        QString::fromUtf8(BuildInfo::git_hash) + "." + QString::fromUtf8(BuildInfo::git_branch) + "."
            + QString::fromUtf8(BuildInfo::timestamp));
    EXPECT_EQ(BuildInfo::commit(), BuildInfo::git_hash);

    const std::string hash = BuildInfo::git_hash;
    EXPECT_TRUE(hash == "unknown" || QRegularExpression("^[0-9a-f]{7}$").match(QString::fromStdString(hash)).hasMatch())
        << hash;
    const QString stamp = QString::fromUtf8(BuildInfo::timestamp);
    EXPECT_EQ(stamp.size(), 19);
    EXPECT_TRUE(QDateTime::fromString(stamp, Qt::ISODate).isValid()) << stamp.toStdString();
}
