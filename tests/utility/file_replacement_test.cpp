#include "core/utility/file_replacement.h"

#include "core/utility/file_kind.h"

#include "common/file_size_limit.h"
#include "common/message_capture.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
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
    ASSERT_TRUE(QFile::link(at("self"), at("self")));
    ASSERT_TRUE(QFile::link(at("ring-b"), at("ring-a")));
    ASSERT_TRUE(QFile::link(at("ring-a"), at("ring-b")));
    ASSERT_TRUE(QFile::link(at("nowhere/x"), at("dangling")));
    const QString circle = QStringLiteral("it is a symbolic link that leads round in a circle.");
    const struct
    {
        QString path;
        QString cause; ///< notRegularFileCause; empty for a regular file or nothing
        bool missing;
    } cases[] = {
        { at("file"), {}, false },
        { at("link-to-file"), {}, false },
        { at("none"), {}, true },
        { at("dangling"), {}, true },
        { QString(), {}, true },
        { at("folder"), QStringLiteral("it is a folder."), false },
        { at("pipe"), QStringLiteral("it is a FIFO, not a regular file."), false },
        { at("link-to-pipe"), QStringLiteral("it is a FIFO, not a regular file."), false },
        { at("zero"), QStringLiteral("it is a device, not a regular file."), false },
        { at("self"), circle, false },
        { at("ring-a"), circle, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(Merix::Core::notRegularFileCause(c.path), c.cause);
        const std::optional<Merix::Core::FileReadRefusal> refusal = Merix::Core::fileReadRefusal(c.path);
        const bool readable = c.cause.isEmpty() && !c.missing;
        ASSERT_EQ(refusal.has_value(), !readable);
        if (refusal) {
            EXPECT_EQ(refusal->missing, c.missing);
            EXPECT_EQ(refusal->notRegular, !c.cause.isEmpty());
            EXPECT_EQ(refusal->cause, c.missing ? QStringLiteral("it does not exist.") : c.cause);
        }
        // Without a writer a FIFO would keep every form waiting: each returns at once, with the same refusal, and
        // warns only of what is there but no regular file when the caller takes no refusal.
        const auto sameRefusal = [&](const Merix::Core::FileReadRefusal& told) {
            EXPECT_EQ(told.missing, refusal->missing);
            EXPECT_EQ(told.notRegular, refusal->notRegular);
            EXPECT_EQ(told.cause, refusal->cause);
        };
        {
            MessageCapture capture;
            std::ifstream file;
            EXPECT_EQ(Merix::Core::openDataFile(file, c.path), readable);
            EXPECT_EQ(file.is_open(), readable);
            EXPECT_EQ(capture.texts(QtWarningMsg).size(), c.cause.isEmpty() ? 0u : 1u);
            if (!c.cause.isEmpty()) {
                EXPECT_EQ(capture.texts(QtWarningMsg).front(),
                    QStringLiteral("The data file \"%1\" is not read: %2").arg(c.path, c.cause));
            }
        }
        MessageCapture quiet;
        Merix::Core::FileReadRefusal told;
        std::ifstream stream;
        EXPECT_EQ(Merix::Core::openDataFile(stream, c.path, &told), readable);
        if (!readable)
            sameRefusal(told);
        for (const QIODevice::OpenMode mode :
            { QIODevice::OpenMode(QIODevice::ReadOnly), QIODevice::ReadWrite | QIODevice::ExistingOnly }) {
            QFile file;
            told = {};
            EXPECT_EQ(Merix::Core::openDataFile(file, c.path, mode, &told), readable);
            EXPECT_EQ(file.isOpen(), readable);
            if (!readable)
                sameRefusal(told);
        }
        told = {};
        std::FILE* opened = Merix::Core::openDataFileStream(c.path, &told);
        EXPECT_EQ(opened != nullptr, readable);
        if (opened)
            std::fclose(opened);
        else
            sameRefusal(told);
        EXPECT_TRUE(quiet.texts(QtWarningMsg).empty());
    }
    // Nothing was made, and what was there is what it was.
    EXPECT_FALSE(QFileInfo::exists(at("none")));
    EXPECT_TRUE(QFileInfo(at("pipe")).exists() && !QFileInfo(at("pipe")).isFile());
}

TEST(ReadablePaths, TheFormsReadTheFileAndAResourceAsItIs)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("data.txt"));
    writeOld(path);
    QFile file;
    ASSERT_TRUE(Merix::Core::openDataFile(file, path, QIODevice::ReadOnly | QIODevice::Text));
    EXPECT_EQ(file.fileName(), path);
    EXPECT_EQ(file.readAll(), QByteArray("old"));
    std::FILE* stream = Merix::Core::openDataFileStream(path);
    ASSERT_NE(stream, nullptr);
    char bytes[4] {};
    EXPECT_EQ(std::fread(bytes, 1, sizeof(bytes), stream), 3u);
    EXPECT_STREQ(bytes, "old");
    std::fclose(stream);
    // A patch in place, as the sampling cache makes one.
    QFile patched;
    ASSERT_TRUE(Merix::Core::openDataFile(patched, path, QIODevice::ReadWrite | QIODevice::ExistingOnly));
    EXPECT_TRUE(patched.seek(0) && patched.write("n") == 1);
    patched.close();
    EXPECT_EQ(contentOf(path), QByteArray("nld"));
    QFile font;
    EXPECT_TRUE(Merix::Core::openDataFile(font, QStringLiteral(":/font_resources/Roboto-Regular.ttf")));
    EXPECT_GT(font.size(), 0);
}

/// A file of `before` bytes of text, then a hole of `hole` bytes (truncate), then `after` bytes of text.
QString sparseFile(const QTemporaryDir& folder, const char* name, qint64 before, qint64 hole, qint64 after)
{
    const QString path = folder.filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QByteArray(before, 'a'));
    file.resize(before + hole);
    file.seek(before + hole);
    file.write(QByteArray(after, 'b'));
    return path;
}

TEST(TextFiles, HolesAndZeroBytesAreNoTextAndTheReaderKeepsItsPlace)
{
    QTemporaryDir folder;
    const QString text = folder.filePath(QStringLiteral("text.csv"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x;y\n1;2\n");
    }
    const QString zeros = folder.filePath(QStringLiteral("zeros.csv"));
    {
        QFile file(zeros);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("x;y\n") + QByteArray(100, '\0'));
    }
    const QString holes = sparseFile(folder, "holes.csv", 4, qint64(1) << 30, 4);
    const QString tail = sparseFile(folder, "tail.csv", 4096, qint64(20) << 30, 0);
    const struct
    {
        QString path;
        QString cause;
        bool holes;
    } cases[] = {
        { text, {}, false },
        { zeros, QStringLiteral("it is no text file: it holds zero bytes."), false },
        { holes, QStringLiteral("it is no text file: it has holes (stretches of zero bytes that no disk block holds)."),
            true },
        { tail, QStringLiteral("it is no text file: it has holes (stretches of zero bytes that no disk block holds)."),
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QFile file;
        ASSERT_TRUE(Merix::Core::openDataFile(file, c.path));
        ASSERT_TRUE(file.seek(2));
        EXPECT_EQ(Merix::Core::hasHoles(file.handle()), c.holes);
        EXPECT_EQ(Merix::Core::notTextCause(file), c.cause);
        EXPECT_EQ(file.pos(), 2);
        EXPECT_EQ(file.read(1), QByteArray(1, c.path == text || c.path == zeros ? 'y' : 'a'));
    }
}

TEST(CopyDataFile, CopiesTheBytesAndTheHolesAndRefusesWhatIsNoRegularFile)
{
    QTemporaryDir folder;
    const auto at = [&](const char* name) { return folder.filePath(QString::fromLatin1(name)); };
    // 20 GB, of which 8 KiB are data: written out, the copy would fill a disk.
    const QString sparse = sparseFile(folder, "sparse.dat", 4096, qint64(20) << 30, 4096);
    ASSERT_FALSE(sparse.isEmpty());
    ASSERT_TRUE(Merix::Core::copyDataFile(sparse, at("copy.dat")).isEmpty());
    struct stat copied
    { };
    ASSERT_EQ(::stat(QFile::encodeName(at("copy.dat")).constData(), &copied), 0);
    EXPECT_EQ(copied.st_size, (qint64(20) << 30) + 8192);
    EXPECT_LT(copied.st_blocks * 512, qint64(1) << 20);
    QFile copy(at("copy.dat"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.read(4097), QByteArray(4096, 'a') + QByteArray(1, '\0'));
    ASSERT_TRUE(copy.seek(copied.st_size - 4097));
    EXPECT_EQ(copy.read(4097), QByteArray(1, '\0') + QByteArray(4096, 'b'));
    // A hole at the end is a length alone.
    const QString tail = sparseFile(folder, "tail.dat", 10, qint64(1) << 30, 0);
    ASSERT_TRUE(Merix::Core::copyDataFile(tail, at("tail-copy.dat")).isEmpty());
    EXPECT_EQ(QFileInfo(at("tail-copy.dat")).size(), 10 + (qint64(1) << 30));

    writeOld(at("plain.dat"));
    ASSERT_TRUE(Merix::Core::copyDataFile(at("plain.dat"), at("plain-copy.dat")).isEmpty());
    EXPECT_EQ(contentOf(at("plain-copy.dat")), QByteArray("old"));
    // An existing target is kept; a FIFO is not waited on, and nothing is left where its copy would be.
    EXPECT_FALSE(Merix::Core::copyDataFile(at("sparse.dat"), at("plain-copy.dat")).isEmpty());
    EXPECT_EQ(contentOf(at("plain-copy.dat")), QByteArray("old"));
    ASSERT_EQ(mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);
    EXPECT_EQ(
        Merix::Core::copyDataFile(at("pipe"), at("pipe-copy")), QStringLiteral("it is a FIFO, not a regular file."));
    EXPECT_FALSE(QFileInfo::exists(at("pipe-copy")));
}

} // namespace
