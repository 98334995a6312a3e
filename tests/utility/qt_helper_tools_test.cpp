// File-dialog filter texts and the image format lists.

#include "core/utility/constants.h"
#include "core/utility/qt_helper_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace Merix::Test {
namespace {

const std::vector<QString> kMeshSuffixes { QStringLiteral(".obj"), QStringLiteral(".ply") };
const std::vector<QString> kMeshDescriptions { QStringLiteral("Wavefront"), QStringLiteral("Stanford") };

TEST(DialogFileTypeFilter, BuildsTheCombinedAndTheSingleEntries)
{
    struct Case
    {
        std::vector<QString> suffixes;
        std::vector<QString> descriptions;
        bool includeAny;
        QString anyName;
        QString expected;
    };
    const Case cases[] = {
        { kMeshSuffixes, kMeshDescriptions, true, QStringLiteral("Mesh"),
            QStringLiteral("Any Mesh Files (*.obj *.ply);;Wavefront (*.obj);;Stanford (*.ply)") },
        { kMeshSuffixes, kMeshDescriptions, false, QStringLiteral("Mesh"),
            QStringLiteral("Wavefront (*.obj);;Stanford (*.ply)") },
        { { QStringLiteral(".png") }, { QStringLiteral("Portable Network Graphics") }, true, QString(),
            QStringLiteral("Any  Files (*.png);;Portable Network Graphics (*.png)") },
        { { QStringLiteral(".png") }, { QStringLiteral("Portable Network Graphics") }, false, QString(),
            QStringLiteral("Portable Network Graphics (*.png)") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(
            QtHelperTools::getDialogFileTypeFilter(c.suffixes, c.descriptions, c.includeAny, c.anyName), c.expected);
    }
    const QtHelperTools* tools = QtHelperTools::Instance();
    EXPECT_EQ(QtHelperTools::getDialogFileTypeFilter(
                  tools->getImageReaderFormatSuffixes(), tools->getImageReaderFormatDescriptions(), true, QString()),
        QStringLiteral("Any  Files (*.png);;Portable Network Graphics (*.png)"));
    EXPECT_EQ(QtHelperTools::getDialogFileTypeFilter(
                  { { QStringLiteral(".png"), QStringLiteral("Portable Network Graphics") } }, true, QString()),
        QStringLiteral("Any  Files (*.png);;Portable Network Graphics (*.png)"));
}

TEST(DialogFileTypeFilter, RefusesEmptyAndUnequalLists)
{
    const std::vector<QString> none;
    const std::vector<QString> three { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") };
    EXPECT_THROW(QtHelperTools::getDialogFileTypeFilter(none, none, true, QString()), std::out_of_range);
    EXPECT_THROW(QtHelperTools::getDialogFileTypeFilter(none, none, false, QString()), std::out_of_range);
    EXPECT_THROW(QtHelperTools::getDialogFileTypeFilter(kMeshSuffixes, three, false, QString()), std::out_of_range);
    EXPECT_THROW(QtHelperTools::getDialogFileTypeFilter(kMeshSuffixes, { QStringLiteral("a") }, false, QString()),
        std::out_of_range);
    EXPECT_THROW(QtHelperTools::getDialogFileTypeFilter(std::vector<std::pair<QString, QString>>(), true, QString()),
        std::out_of_range);
}

TEST(FileTypes, PatternsAndExactMembership)
{
    EXPECT_EQ(QtHelperTools::supportedFileTypes({ QStringLiteral(".png"), QStringLiteral(".jpg") }),
        QStringList({ QStringLiteral("*.png"), QStringLiteral("*.jpg") }));
    EXPECT_TRUE(QtHelperTools::supportedFileTypes({}).isEmpty());
    const std::vector<QString> png { QStringLiteral(".png") };
    EXPECT_TRUE(QtHelperTools::fileTypeSupported(QStringLiteral(".png"), png));
    EXPECT_FALSE(QtHelperTools::fileTypeSupported(QStringLiteral(".PNG"), png));
    EXPECT_FALSE(QtHelperTools::fileTypeSupported(QStringLiteral("png"), png));
    EXPECT_FALSE(QtHelperTools::fileTypeSupported(QStringLiteral(".png"), {}));
}

TEST(FileTypes, ImageFormatListsAndTheirClearing)
{
    QtHelperTools* tools = QtHelperTools::Instance();
    EXPECT_EQ(tools, QtHelperTools::Instance());
    const std::vector<QString> png { QStringLiteral(".png") };
    const std::vector<QString> description { QStringLiteral("Portable Network Graphics") };
    EXPECT_EQ(tools->getImageReaderFormatSuffixes(), png);
    EXPECT_EQ(tools->getImageReaderFormatDescriptions(), description);
    EXPECT_EQ(tools->getImageWriterFormatSuffixes(), png);
    EXPECT_EQ(tools->getImageWriterFormatDescriptions(), description);

    // The lists are the process's: they are emptied in a child process, so that no other test, in whatever order
    // the tests run, meets them empty.
    EXPECT_EXIT(
        {
            tools->clearStaticResources();
            bool cleared = tools->getImageReaderFormatSuffixes().empty()
                && tools->getImageReaderFormatDescriptions().empty() && tools->getImageWriterFormatSuffixes().empty()
                && tools->getImageWriterFormatDescriptions().empty();
            try {
                QtHelperTools::getDialogFileTypeFilter(
                    tools->getImageReaderFormatSuffixes(), tools->getImageReaderFormatDescriptions(), true, QString());
                cleared = false;
            } catch (const std::out_of_range&) { }
            std::_Exit(cleared ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(tools->getImageReaderFormatSuffixes(), png) << "the test's own process keeps its lists";
}

TEST(ConstantsInstance, IsOneObjectWithoutParent)
{
    Core::Constants* constants = Core::Constants::Instance();
    ASSERT_NE(constants, nullptr);
    EXPECT_EQ(constants, Core::Constants::Instance());
    EXPECT_EQ(constants->parent(), nullptr);
    EXPECT_STREQ(constants->metaObject()->className(), "Merix::Core::Constants");
}

} // namespace
} // namespace Merix::Test
