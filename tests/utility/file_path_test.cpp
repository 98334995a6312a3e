#include "core/utility/file_path.h"
#include "core/utility/file_system_helper.h"

#include "common/message_capture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString quoted(const QString& text)
{
    return "\"" + text + "\"";
}

} // namespace

TEST(FilePath, ConstructionAndEquality)
{
    const FilePath fromText("meshes/a.obj");
    EXPECT_EQ(fromText.m_path, "meshes/a.obj");
    EXPECT_EQ(fromText.m_filter, "*.*");
    EXPECT_TRUE(fromText.m_extraText.isEmpty());
    EXPECT_EQ(fromText.m_kind, 1);

    const FilePath byDefault;
    EXPECT_TRUE(byDefault.m_path.isEmpty() && byDefault.m_filter.isEmpty() && byDefault.m_extraText.isEmpty());
    EXPECT_EQ(byDefault.m_kind, 0);

    EXPECT_EQ(FilePath("a"), FilePath("a"));
    EXPECT_NE(FilePath("a"), FilePath("A"));
    FilePath otherFilter("a");
    otherFilter.m_filter = "*.obj";
    EXPECT_NE(FilePath("a"), otherFilter);
    FilePath otherKind("a");
    otherKind.m_kind = 2;
    EXPECT_NE(FilePath("a"), otherKind);
    FilePath otherExtra("a");
    otherExtra.m_extraText = "x";
    EXPECT_NE(FilePath("a"), otherExtra);
    EXPECT_NE(FilePath(""), FilePath());
}

TEST(FilePath, OrderingThrows)
{
    try {
        (void)(FilePath("a") < FilePath("b"));
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Less-than comparison operator for FilePath is not implemented.");
    }
}

TEST(FilePath, AbsolutePath)
{
    struct Case
    {
        const char* path;
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        { "meshes/a.obj", "/scenes/s1", "/scenes/s1/meshes/a.obj" },
        { "/abs/b.obj", "/scenes/s1", "/abs/b.obj" },
        { "", "/scenes/s1", "/scenes/s1" },
        { "data/", "/scenes/s1", "/scenes/s1/data" },
        { "data/.", "/scenes/s1", "/scenes/s1/data" },
        { "data/..", "/scenes/s1", "/scenes/s1/data/.." },
        { "/abs/dir\\", "/scenes", "/abs/dir" },
        { "/abs/dir/./", "/scenes", "/abs/dir" },
        { "///", "/scenes", "" },
        { "a/./b//c", "/s", "/s/a/./b//c" }, // no other normalisation
        { "", "/scenes/s1/", "/scenes/s1" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilePath(c.path).absolutePath(c.base).toStdString(), c.expected) << c.path << " in " << c.base;
}

TEST(FileSystemHelper, TryMakeRelativeTo)
{
    struct Case
    {
        const char* path;
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        { "/a/b/c.txt", "/a", "b/c.txt" },
        { "/a", "/a", "." },
        { "/a/", "/a", "." },
        { "/ab/c", "/a", "/ab/c" },
        { "", "/a", "" },
        { "/a/x/../b//c.txt", "/a", "b/c.txt" },
        { "/other/../a/b", "/a/", "b" },
        { "/x/y", "/", "x/y" },
        { "/A/b", "/a", "/A/b" },
    };
    for (const Case& c : cases) {
        MessageCapture capture;
        EXPECT_EQ(FileSystemHelper::tryMakeRelativeTo(c.path, QDir(c.base)).toStdString(), c.expected)
            << c.path << " against " << c.base;
        EXPECT_TRUE(capture.messages().empty());
    }

    MessageCapture capture;
    EXPECT_EQ(FileSystemHelper::tryMakeRelativeTo("/a/./b", QDir("x")), "/a/b");
    const std::vector<QString> warnings = capture.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].startsWith("'newBasePath' should be an absolute path, but is  QDir( \"x\""))
        << warnings[0].toStdString();
}

TEST(FileSystemHelper, EnsureDirForFile)
{
    QTemporaryDir temp;
    const QString file = temp.path() + "/one/two/three/data.bin";
    EXPECT_TRUE(FileSystemHelper::ensureDirForFile(file));
    EXPECT_TRUE(QFileInfo(temp.path() + "/one/two/three").isDir());
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(FileSystemHelper::ensureDirForFile(file)); // already there

    writeFile(temp.path() + "/blocker", "x");
    MessageCapture capture;
    EXPECT_FALSE(FileSystemHelper::ensureDirForFile(temp.path() + "/blocker/inner/f.txt"));
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { "Could not create directory  " + quoted(temp.path() + "/blocker/inner") });
}

TEST(FileSystemHelper, CopyAndMoveNeverOverwrite)
{
    QTemporaryDir temp;
    const QDir source(temp.path() + "/src");
    const QDir target(temp.path() + "/dst");
    writeFile(source.filePath("a.dat"), "new");
    writeFile(target.filePath("a.dat"), "old");
    writeFile(source.filePath("b.dat"), "bee");

    {
        MessageCapture capture;
        EXPECT_FALSE(FileSystemHelper::copyFile(source, "a.dat", target));
        EXPECT_EQ(readFile(target.filePath("a.dat")), "old");
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> {
                quoted(source.filePath("a.dat")) + "  could not be copied to:  " + quoted(target.filePath("a.dat")) });
    }
    {
        MessageCapture capture;
        EXPECT_FALSE(FileSystemHelper::moveFile(source, "a.dat", target, "a.dat"));
        EXPECT_EQ(readFile(target.filePath("a.dat")), "old");
        EXPECT_EQ(readFile(source.filePath("a.dat")), "new");
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> {
                quoted(source.filePath("a.dat")) + "  could not be moved to:  " + quoted(target.filePath("a.dat")) });
    }

    MessageCapture capture;
    EXPECT_TRUE(FileSystemHelper::copyFile(source, "b.dat", target, "c.dat"));
    EXPECT_EQ(readFile(target.filePath("c.dat")), "bee");
    EXPECT_TRUE(FileSystemHelper::moveFile(source, "b.dat", target, "b.dat"));
    EXPECT_EQ(readFile(target.filePath("b.dat")), "bee");
    EXPECT_FALSE(QFileInfo::exists(source.filePath("b.dat")));
    // An absolute name is used as it is.
    EXPECT_TRUE(FileSystemHelper::copyFile(target, target.filePath("b.dat"), source, "back.dat"));
    EXPECT_EQ(readFile(source.filePath("back.dat")), "bee");
    EXPECT_TRUE(capture.messages().empty());

    MessageCapture missing;
    EXPECT_FALSE(FileSystemHelper::copyFile(source, "none.dat", target));
    EXPECT_FALSE(FileSystemHelper::moveFile(source, "none.dat", target, "none.dat"));
    EXPECT_EQ(missing.texts(QtCriticalMsg).size(), 2u);
}

TEST(FileSystemHelper, RemoveSceneData)
{
    QTemporaryDir temp;
    const QString scene = temp.path() + "/scene";
    writeFile(scene + "/SimData/a/b.bin", "x");
    writeFile(scene + "/.hidden", "x");

    MessageCapture capture;
    EXPECT_TRUE(FileSystemHelper::removeSceneData(scene));
    EXPECT_FALSE(QFileInfo::exists(scene));
    EXPECT_TRUE(FileSystemHelper::removeSceneData(scene)); // already gone
    EXPECT_TRUE(capture.messages().empty());
}

TEST(FileSystemHelper, RemoveSceneDataRefusesDangerousFolders)
{
    // The test's HOME is a private temporary folder (see the shared test main).
    const QString home = QDir::homePath();
    writeFile(home + "/keep.txt", "k");
    QTemporaryDir temp;
    const QString linkToHome = temp.path() + "/link";
    ASSERT_TRUE(QFile::link(home, linkToHome));

    for (const QString& path : { QString(), QString("  "), home, home + "/", home + "/sub/..", linkToHome }) {
        SCOPED_TRACE(path.toStdString());
        MessageCapture capture;
        EXPECT_FALSE(FileSystemHelper::removeSceneData(path));
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { "Refusing to remove  " + quoted(path)
                + " : an empty path, a file-system root or the home directory is never scene "
                  "data." });
        EXPECT_EQ(readFile(home + "/keep.txt"), "k");
    }

    // Roots and the home's ancestors are checked without calling the removal.
    for (const QString& path : { QString("/"), QString("//"), QString("/tmp/.."), QFileInfo(home).absolutePath() })
        EXPECT_TRUE(FileSystemHelper::isProtectedFromRemoval(path)) << path.toStdString();
    EXPECT_FALSE(FileSystemHelper::isProtectedFromRemoval(home + "/scene"));
    EXPECT_FALSE(FileSystemHelper::isProtectedFromRemoval(temp.path()));
}

TEST(FileSystemHelper, RenameDeprecatedFileExtension)
{
    QTemporaryDir temp;
    const QString old = temp.path() + "/f.jxscene";
    writeFile(old, "scene");

    MessageCapture capture;
    EXPECT_EQ(FileSystemHelper::renameDeprecatedFileExtension(old, ".jxscene", ".mxscene"), temp.path() + "/f.mxscene");
    EXPECT_EQ(readFile(temp.path() + "/f.mxscene"), "scene");
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_EQ(FileSystemHelper::renameDeprecatedFileExtension("/d/f.txt", ".jxscene", ".mxscene"), "/d/f.txt");
    EXPECT_EQ(FileSystemHelper::renameDeprecatedFileExtension("/d/f.JXSCENE", ".jxscene", ".mxscene"), "/d/f.JXSCENE");
    // No file: only the text changes.
    EXPECT_EQ(
        FileSystemHelper::renameDeprecatedFileExtension("/nowhere/r.jxrigidstate", "jxrigidstate", "mxrigidstate"),
        "/nowhere/r.mxrigidstate");
    EXPECT_TRUE(capture.messages().empty());
}

TEST(FileSystemHelper, FailedRenameIsReportedAndOverwritesNothing)
{
    QTemporaryDir temp;
    const QString old = temp.path() + "/s.jxscene";
    const QString current = temp.path() + "/s.mxscene";
    writeFile(old, "older");
    writeFile(current, "current");

    MessageCapture capture;
    EXPECT_EQ(FileSystemHelper::renameDeprecatedFileExtension(old, ".jxscene", ".mxscene"), current);
    EXPECT_EQ(readFile(current), "current");
    EXPECT_EQ(readFile(old), "older");
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { "Could not rename  " + quoted(old) + "  to  " + quoted(current) });
}

TEST(FileSystemHelper, LegacyFilesOfTheFolderAndItsDirectSubfoldersOnly)
{
    QTemporaryDir temp;
    const QString root = temp.path() + "/scene";
    // "-a" sorts before "." and ".." when case is ignored: a listing that skipped its first two
    // entries would miss "-a" and search the parent folder.
    writeFile(temp.path() + "/parent.jxrigidstate", "p");
    writeFile(root + "/B.jxrigidstate", "1");
    writeFile(root + "/a.jxrigidstate", "2");
    writeFile(root + "/.h.jxrigidstate", "3");
    writeFile(root + "/other.txt", "4");
    writeFile(root + "/-a/x.jxrigidstate", "5");
    writeFile(root + "/b/y.jxrigidstate", "6");
    writeFile(root + "/b/deeper/z.jxrigidstate", "7");
    ASSERT_TRUE(QDir(root).mkpath("dir.jxrigidstate"));

    auto names = [&](const QFileInfoList& list) {
        QStringList result;
        for (const QFileInfo& info : list)
            result << QDir(temp.path()).relativeFilePath(info.absoluteFilePath());
        return result;
    };
    EXPECT_EQ(names(FileSystemHelper::getLegacyFilesToBeConverted(root, "jxrigidstate", false)),
        (QStringList { "scene/.h.jxrigidstate", "scene/a.jxrigidstate", "scene/B.jxrigidstate" }));
    const QFileInfoList all = FileSystemHelper::getLegacyFilesToBeConverted(root, "jxrigidstate", true);
    EXPECT_EQ(names(all),
        (QStringList { "scene/.h.jxrigidstate", "scene/a.jxrigidstate", "scene/B.jxrigidstate",
            "scene/-a/x.jxrigidstate", "scene/b/y.jxrigidstate" }));
    EXPECT_TRUE(FileSystemHelper::conversionOfLegacyDataRequired(root, "jxrigidstate", true));
    EXPECT_FALSE(FileSystemHelper::conversionOfLegacyDataRequired(root + "/b/deeper/none", "jxrigidstate", true));

    FileSystemHelper::convertLegacyFiles(all, "jxrigidstate", "mxrigidstate");
    EXPECT_FALSE(FileSystemHelper::conversionOfLegacyDataRequired(root, "jxrigidstate", true));
    EXPECT_EQ(readFile(root + "/-a/x.mxrigidstate"), "5");
    EXPECT_EQ(readFile(root + "/B.mxrigidstate"), "1");
    EXPECT_EQ(readFile(temp.path() + "/parent.jxrigidstate"), "p");
    EXPECT_EQ(readFile(root + "/b/deeper/z.jxrigidstate"), "7");
}
