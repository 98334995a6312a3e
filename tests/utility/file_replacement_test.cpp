#include "core/utility/file_replacement.h"

#include "common/file_size_limit.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

using Merix::Core::commitWhole;
using Merix::Core::FileReplacement;

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeOld(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("old"), 3);
}

/// Files in the folder besides the saved one: a failed save leaves no temporary file behind.
QStringList strayFiles(const QTemporaryDir& folder)
{
    QStringList names = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
    names.removeAll(QStringLiteral("saved.bin"));
    return names;
}

constexpr rlim_t kLimit = 1024;

TEST(CommitWhole, PutsOnlyCompleteFilesInPlace)
{
    struct Case
    {
        const char* what;
        int bytes;
        int declaredExtra; // added to the size the writer expects; -1: the write position
        bool placed;
    };
    const Case cases[] = {
        { "small, front to back", 100, -1, true },
        { "exactly the limit", static_cast<int>(kLimit), -1, true },
        { "buffered bytes beyond the limit", 2000, -1, false },
        // The device takes the bytes below the limit and reports the count: only the declared size shows the cut.
        { "a large block beyond the limit, size declared", 100000, 0, false },
        { "fewer bytes than declared", 100, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("saved.bin"));
        writeOld(path);
        const QByteArray bytes(c.bytes, 'x');
        bool placed = false;
        {
            QSaveFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            const Merix::Test::FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.active());
            // Qt's write buffer takes small writes whole; the failure shows only later.
            file.write(bytes);
            placed = c.declaredExtra < 0 ? commitWhole(file) : commitWhole(file, bytes.size() + c.declaredExtra);
        }
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(contentOf(path), c.placed ? bytes : QByteArray("old"));
        EXPECT_TRUE(strayFiles(folder).isEmpty()) << strayFiles(folder).join(QLatin1Char(' ')).toStdString();
    }
}

TEST(CommitWhole, AFileThatWasNeverOpenedIsNotPlaced)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("saved.bin"));
    writeOld(path);
    QSaveFile file(path);
    EXPECT_FALSE(commitWhole(file));
    EXPECT_EQ(contentOf(path), QByteArray("old"));
}

TEST(FileReplacementSize, AWriteCutByAFullDiskKeepsTheOldFileAndPatchedLengthsStillCommit)
{
    struct Case
    {
        const char* what;
        int bytes;
        bool patchFront; // seek back over the data to rewrite its first bytes, as the length fields do
        bool placed;
    };
    const Case cases[] = {
        { "within the limit", 600, false, true },
        { "within the limit, front patched", 600, true, true },
        { "beyond the limit", 1500, false, false },
        { "beyond the limit, front patched", 1500, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("saved.bin"));
        writeOld(path);
        std::string expected(static_cast<std::size_t>(c.bytes), 'y');
        bool placed = false;
        {
            FileReplacement file(path);
            ASSERT_TRUE(file.open());
            const Merix::Test::FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.active());
            file.stream() << expected;
            if (c.patchFront) {
                file.stream().seekp(0);
                file.stream() << "head";
                expected.replace(0, 4, "head");
            }
            placed = file.commit();
        }
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(contentOf(path), c.placed ? QByteArray::fromStdString(expected) : QByteArray("old"));
        EXPECT_TRUE(strayFiles(folder).isEmpty());
    }
}

} // namespace
