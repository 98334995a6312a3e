#include "core/utility/file_replacement.h"

#include "core/utility/file_kind.h"

#include "common/file_size_limit.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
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

TEST(ReplaceablePaths, OnlyNothingOrARegularFileIsReplacedAndNothingElseChanges)
{
    QTemporaryDir folder;
    const auto at = [&](const char* name) { return folder.filePath(QString::fromLatin1(name)); };
    writeOld(at("file"));
    ASSERT_TRUE(QDir().mkpath(at("folder")));
    ASSERT_EQ(mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(at("file"), at("link-to-file")));
    ASSERT_TRUE(QFile::link(at("pipe"), at("link-to-pipe")));
    ASSERT_TRUE(QFile::link(at("folder"), at("link-to-folder")));
    ASSERT_TRUE(QFile::link(at("nowhere/x"), at("dangling")));
    const struct
    {
        const char* name;
        bool regular; ///< isRegularFile
        bool replaceable; ///< isReplaceablePath
        bool opens; ///< both writers open it
    } cases[] = {
        { "file", true, true, true },
        { "new", false, true, true },
        { "link-to-file", true, true, true },
        { "missing/new", false, true, false },
        { "folder", false, false, false },
        { "pipe", false, false, false },
        { "link-to-pipe", false, false, false },
        { "link-to-folder", false, false, false },
        { "dangling", false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Merix::Core::isRegularFile(at(c.name)), c.regular);
        EXPECT_EQ(Merix::Core::isReplaceablePath(at(c.name)), c.replaceable);
        {
            FileReplacement replacement(at(c.name));
            ASSERT_EQ(replacement.open(), c.opens);
            if (c.opens) {
                replacement.stream() << "new";
                EXPECT_TRUE(replacement.commit());
            }
        }
        QSaveFile save(at(c.name));
        EXPECT_EQ(Merix::Core::openReplacing(save), c.opens);
    }
    // The link still leads to the file, which holds the new content; the pipe and the folder are what they were.
    EXPECT_TRUE(QFileInfo(at("link-to-file")).isSymLink());
    EXPECT_EQ(contentOf(at("file")), QByteArray("new"));
    EXPECT_FALSE(QFileInfo(at("pipe")).isFile());
    EXPECT_TRUE(QFileInfo(at("folder")).isDir());
    EXPECT_FALSE(QFileInfo::exists(at("nowhere")));
    EXPECT_FALSE(Merix::Core::isRegularFile(QStringLiteral("/dev/zero")));
    EXPECT_FALSE(Merix::Core::isReplaceablePath(QStringLiteral("/dev/null")));
    EXPECT_FALSE(Merix::Core::isReplaceablePath(QString()));
}

TEST(ReadablePaths, WhatIsNoRegularFileIsRefusedByKindBeforeAnythingOpensIt)
{
    QTemporaryDir folder;
    const auto at = [&](const char* name) { return folder.filePath(QString::fromLatin1(name)); };
    writeOld(at("file"));
    ASSERT_TRUE(QDir().mkpath(at("folder")));
    ASSERT_EQ(mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(at("pipe"), at("link-to-pipe")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at("zero")));
    ASSERT_TRUE(QFile::link(at("file"), at("link-to-file")));
    const struct
    {
        QString path;
        QString cause; ///< notRegularFileCause; empty for a regular file or nothing
        bool missing;
    } cases[] = {
        { at("file"), {}, false },
        { at("link-to-file"), {}, false },
        { at("none"), {}, true },
        { QString(), {}, true },
        { at("folder"), QStringLiteral("it is a folder."), false },
        { at("pipe"), QStringLiteral("it is a FIFO, not a regular file."), false },
        { at("link-to-pipe"), QStringLiteral("it is a FIFO, not a regular file."), false },
        { at("zero"), QStringLiteral("it is a device, not a regular file."), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(Merix::Core::notRegularFileCause(c.path), c.cause);
        const std::optional<Merix::Core::FileReadRefusal> refusal = Merix::Core::fileReadRefusal(c.path);
        const bool readable = c.cause.isEmpty() && !c.missing;
        ASSERT_EQ(refusal.has_value(), !readable);
        if (refusal) {
            EXPECT_EQ(refusal->missing, c.missing);
            EXPECT_EQ(refusal->cause, c.missing ? QStringLiteral("it does not exist.") : c.cause);
        }
        // Without a writer a FIFO would keep this open waiting: it returns at once.
        std::ifstream file;
        EXPECT_EQ(Merix::Core::openDataFile(file, c.path), readable);
        EXPECT_EQ(file.is_open(), readable);
    }
}

} // namespace
