#include "core/utility/file_replacement.h"

#include "core/utility/file_kind.h"
#include "core/utility/file_write_channel.h"
#include "core/utility/scene_folders.h"

#include "common/cutting_channel.h"
#include "common/file_size_limit.h"
#include "common/message_capture.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Merix::Core::commitWhole;
using Merix::Core::FileReplacement;
using Merix::Core::SaveFile;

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

/// While it lives, every SaveFile opened writes to a named temporary file, as on a file system without files of no
/// name (`named`), or to a file of no name.
class TemporaryKind
{
public:
    explicit TemporaryKind(bool named) { SaveFile::useNamedTemporaryFilesForTesting(named); }
    ~TemporaryKind() { SaveFile::useNamedTemporaryFilesForTesting(false); }
    TemporaryKind(const TemporaryKind&) = delete;
    TemporaryKind& operator=(const TemporaryKind&) = delete;
};

/// Runs `body` once with each kind of temporary file; it gets whether the temporary file is named.
void forEachTemporaryKind(const std::function<void(bool named)>& body)
{
    for (const bool named : { false, true }) {
        SCOPED_TRACE(named ? "named temporary file" : "temporary file of no name");
        const TemporaryKind kind(named);
        body(named);
    }
}

/// For each kind of temporary file and each case (traced by its `what`), a fresh folder whose "saved.bin" holds "old",
/// written by `write(c, path, placed, written)`: the file must hold `written` when the case is placed and "old"
/// otherwise, with nothing left beside it.
template <class Case, std::size_t N, class Write>
void checkWholeWrites(const Case (&cases)[N], const Write& write)
{
    forEachTemporaryKind([&](bool) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            QTemporaryDir folder;
            const QString path = folder.filePath(QStringLiteral("saved.bin"));
            writeOld(path);
            bool placed = false;
            QByteArray written;
            write(c, path, placed, written);
            if (::testing::Test::HasFatalFailure())
                return;
            EXPECT_EQ(placed, c.placed);
            EXPECT_EQ(contentOf(path), c.placed ? written : QByteArray("old"));
            EXPECT_TRUE(strayFiles(folder).isEmpty()) << strayFiles(folder).join(QLatin1Char(' ')).toStdString();
        }
    });
}

const QString kFileTooLarge = QStringLiteral("File too large");

TEST(CommitWhole, PutsOnlyCompleteFilesInPlace)
{
    struct Case
    {
        const char* what;
        int bytes;
        int declaredExtra; // added to the size the writer expects; -1: the write position
        bool placed;
        const char* reason; // of a file not placed
    };
    const Case cases[] = {
        { "small, front to back", 100, -1, true, "" },
        { "exactly the limit", static_cast<int>(kLimit), -1, true, "" },
        { "buffered bytes beyond the limit", 2000, -1, false, "File too large" },
        // The device takes the bytes below the limit and reports the count, with no reason of its own: the system's
        // is kept from the write that failed.
        { "a large block beyond the limit, size declared", 100000, 0, false, "File too large" },
        { "fewer bytes than declared", 100, 1, false, "the writing was cancelled" },
    };
    checkWholeWrites(cases, [](const Case& c, const QString& path, bool& placed, QByteArray& written) {
        written = QByteArray(c.bytes, 'x');
        SaveFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const Merix::Test::FileSizeLimit limit(kLimit);
        ASSERT_TRUE(limit.active());
        // Qt's write buffer takes small writes whole; the failure shows only later.
        file.write(written);
        placed = c.declaredExtra < 0 ? commitWhole(file) : commitWhole(file, written.size() + c.declaredExtra);
        if (!placed) {
            EXPECT_EQ(file.errorString(), QLatin1String(c.reason));
        }
    });
}

TEST(CommitWhole, AFileThatWasNeverOpenedIsNotPlaced)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("saved.bin"));
    writeOld(path);
    SaveFile file(path);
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
        // Past the limit by far: the stream's own blocks go to the device in one write each.
        { "far beyond the limit", 300000, false, false },
        { "far beyond the limit, front patched", 300000, true, false },
    };
    checkWholeWrites(cases, [](const Case& c, const QString& path, bool& placed, QByteArray& written) {
        std::string expected(static_cast<std::size_t>(c.bytes), 'y');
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
        written = QByteArray::fromStdString(expected);
        placed = file.commit();
        // The system's reason, never "the system gave no reason": the folder is writable and has room.
        if (!placed) {
            EXPECT_EQ(file.errorString(), kFileTooLarge);
        }
    });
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
        SaveFile save(at(c.name));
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

/// What a symbolic link at a file's place leads to, made for each case in a folder of its own: `scene` is the folder
/// the writers write into, the things the links lead to lie beside it, outside.
struct LinkShape
{
    const char* name;
    /// Makes whatever is at `path`; `outside` holds "victim" (a regular file with the text "victim"), "pipe" (a
    /// FIFO) and "folder".
    std::function<void(const QString& path, const QString& outside)> make;
    /// The link leads to the regular file "victim" (directly or through another link): a user's own link.
    bool leadsToVictim;
};

const std::vector<LinkShape>& linkShapes()
{
    static const std::vector<LinkShape> shapes = {
        { "link to a file outside",
            [](const QString& path, const QString& outside) { QFile::link(outside + QStringLiteral("/victim"), path); },
            true },
        { "chain of links to a file outside",
            [](const QString& path, const QString& outside) {
                QFile::link(outside + QStringLiteral("/victim"), outside + QStringLiteral("/hop"));
                QFile::link(outside + QStringLiteral("/hop"), path);
            },
            true },
        { "link to a device",
            [](const QString& path, const QString&) { QFile::link(QStringLiteral("/dev/null"), path); }, false },
        { "link to a FIFO",
            [](const QString& path, const QString& outside) { QFile::link(outside + QStringLiteral("/pipe"), path); },
            false },
        { "link to a folder",
            [](const QString& path, const QString& outside) { QFile::link(outside + QStringLiteral("/folder"), path); },
            false },
        { "dangling link",
            [](const QString& path, const QString& outside) {
                QFile::link(outside + QStringLiteral("/nowhere/x"), path);
            },
            false },
        { "link to itself", [](const QString& path, const QString&) { QFile::link(path, path); }, false },
    };
    return shapes;
}

/// A scene folder and the things outside it that links lead to; the scene folder is registered while it lives when
/// `registered`.
class LinkPlace
{
public:
    LinkPlace(const LinkShape& shape, bool registered)
    {
        EXPECT_TRUE(QDir().mkpath(scene()));
        writeAt(outside() + QStringLiteral("/victim"), "victim");
        EXPECT_EQ(mkfifo(QFile::encodeName(outside() + QStringLiteral("/pipe")).constData(), 0600), 0);
        EXPECT_TRUE(QDir().mkpath(outside() + QStringLiteral("/folder")));
        shape.make(path(), outside());
        if (registered)
            m_registration.emplace(scene());
    }
    QString scene() const { return m_root.filePath(QStringLiteral("scene")); }
    QString outside() const { return m_root.filePath(QStringLiteral("outside")); }
    QString path() const { return scene() + QStringLiteral("/data.bin"); }
    /// Nothing a link led to changed: the victim holds its text, the FIFO and the folder are what they were.
    void expectOutsideUnchanged() const
    {
        EXPECT_EQ(contentOf(outside() + QStringLiteral("/victim")), QByteArray("victim"));
        struct stat status
        { };
        EXPECT_EQ(::lstat(QFile::encodeName(outside() + QStringLiteral("/pipe")).constData(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
        EXPECT_TRUE(QDir(outside() + QStringLiteral("/folder")).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(outside() + QStringLiteral("/nowhere")));
    }
    /// The path holds a regular file of its own with `content`.
    void expectFileInPlace(const QByteArray& content) const
    {
        EXPECT_FALSE(QFileInfo(path()).isSymLink());
        EXPECT_TRUE(QFileInfo(path()).isFile());
        EXPECT_EQ(contentOf(path()), content);
        const QStringList left = QDir(scene()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        EXPECT_EQ(left, QStringList { QStringLiteral("data.bin") }) << left.join(QLatin1Char(' ')).toStdString();
    }

private:
    static void writeAt(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir m_root;
    std::optional<Merix::Core::SceneFolders::Scoped> m_registration;
};

/// Every writer of the seam, as its callers use it: true when it wrote "new" at the path.
struct SeamWriter
{
    const char* name;
    std::function<bool(const QString& path)> write;
};

const std::vector<SeamWriter>& seamWriters()
{
    static const std::vector<SeamWriter> writers = {
        { "FileReplacement",
            [](const QString& path) {
                FileReplacement file(path);
                if (!file.open())
                    return false;
                file.stream() << "new";
                return file.commit();
            } },
        { "SaveFile",
            [](const QString& path) {
                SaveFile file(path);
                return Merix::Core::openReplacing(file) && file.write("new") == 3 && commitWhole(file);
            } },
        { "SaveFile with a temporary name",
            [](const QString& path) {
                SaveFile file(path);
                file.setTemporaryName(QStringLiteral("__tmp__data.bin"));
                return Merix::Core::openReplacing(file) && file.write("new") == 3 && commitWhole(file);
            } },
    };
    return writers;
}

TEST(LinksInAFilesPlace, InsideASceneFolderTheNewFileTakesTheLinksPlaceAndNothingItLeadsToChanges)
{
    forEachTemporaryKind([](bool) {
        for (const SeamWriter& writer : seamWriters())
            for (const LinkShape& shape : linkShapes()) {
                SCOPED_TRACE(std::string(writer.name) + ", " + shape.name);
                const LinkPlace place(shape, true);
                EXPECT_TRUE(writer.write(place.path()));
                place.expectFileInPlace("new");
                place.expectOutsideUnchanged();
            }
    });
}

TEST(LinksInAFilesPlace, ElsewhereAUsersLinkToARegularFileIsWrittenThroughAndAnyOtherLinkIsRefused)
{
    forEachTemporaryKind([](bool) {
        for (const SeamWriter& writer : seamWriters())
            for (const LinkShape& shape : linkShapes()) {
                SCOPED_TRACE(std::string(writer.name) + ", " + shape.name);
                const LinkPlace place(shape, false);
                EXPECT_EQ(writer.write(place.path()), shape.leadsToVictim);
                EXPECT_TRUE(QFileInfo(place.path()).isSymLink());
                if (shape.leadsToVictim)
                    EXPECT_EQ(contentOf(place.outside() + QStringLiteral("/victim")), QByteArray("new"));
                else
                    place.expectOutsideUnchanged();
            }
    });
}

TEST(LinksInAFilesPlace, UpdatesAndAppendsInPlaceRefuseALinkInASceneFolderAndNeverOpenAFifoOrADevice)
{
    for (const bool registered : { true, false })
        for (const LinkShape& shape : linkShapes()) {
            SCOPED_TRACE(std::string(shape.name) + (registered ? ", in a scene folder" : ", elsewhere"));
            const LinkPlace place(shape, registered);
            const bool opens = !registered && shape.leadsToVictim;
            QFile file(place.path());
            QString reason;
            EXPECT_EQ(Merix::Core::openForUpdate(file, &reason), opens);
            if (!opens) {
                EXPECT_TRUE(reason.endsWith(QStringLiteral(" is in its place"))
                    || reason == QStringLiteral("No such file or directory")
                    || reason == QStringLiteral("Too many levels of symbolic links"))
                    << reason.toStdString();
            }
            file.close();
            const int fd = Merix::Core::openForAppending(place.path(), true);
            EXPECT_EQ(fd >= 0, opens);
            if (fd >= 0)
                ::close(fd);
            EXPECT_TRUE(QFileInfo(place.path()).isSymLink());
            place.expectOutsideUnchanged();
        }
    // A FIFO or a device itself is refused at once, without waiting for a writer.
    QTemporaryDir folder;
    const QString pipe = folder.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    for (const QString& path : { pipe, QStringLiteral("/dev/zero") }) {
        QFile file(path);
        QString reason;
        EXPECT_FALSE(Merix::Core::openForUpdate(file, &reason));
        EXPECT_TRUE(
            reason == QStringLiteral("a FIFO is in its place") || reason == QStringLiteral("a device is in its place"))
            << reason.toStdString();
        EXPECT_LT(Merix::Core::openForAppending(path, false), 0);
    }
}

TEST(LinksInAFilesPlace, LinksToFoldersOnTheWayAreFollowedAndALinkBelowThemIsStillReplaced)
{
    // The scene's data folder keeps its frames on another disk: "SimData" is a link to a folder outside.
    QTemporaryDir root;
    const QString scene = root.filePath(QStringLiteral("scene"));
    const QString disk = root.filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(scene) && QDir().mkpath(disk));
    ASSERT_TRUE(QFile::link(disk, scene + QStringLiteral("/SimData")));
    QFile victim(root.filePath(QStringLiteral("victim")));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly) && victim.write("victim") == 6);
    victim.close();
    ASSERT_TRUE(QFile::link(victim.fileName(), disk + QStringLiteral("/planted.bin")));
    const Merix::Core::SceneFolders::Scoped registration(scene);
    for (const char* name : { "frame.bin", "planted.bin" }) {
        SCOPED_TRACE(name);
        FileReplacement file(scene + QStringLiteral("/SimData/") + QLatin1String(name));
        ASSERT_TRUE(file.open());
        file.stream() << "new";
        ASSERT_TRUE(file.commit());
        EXPECT_TRUE(QFileInfo(disk + QLatin1Char('/') + QLatin1String(name)).isFile());
        EXPECT_FALSE(QFileInfo(disk + QLatin1Char('/') + QLatin1String(name)).isSymLink());
        EXPECT_EQ(contentOf(disk + QLatin1Char('/') + QLatin1String(name)), QByteArray("new"));
    }
    EXPECT_TRUE(QFileInfo(scene + QStringLiteral("/SimData")).isSymLink());
    EXPECT_EQ(contentOf(victim.fileName()), QByteArray("victim"));
    EXPECT_TRUE(Merix::Core::SceneFolders::contains(scene + QStringLiteral("/SimData/x")));
    EXPECT_FALSE(Merix::Core::SceneFolders::contains(root.filePath(QStringLiteral("scene-other/x"))));
}

TEST(LinksInAFilesPlace, ALinkFollowedOnlyToOneFileIsWrittenThroughWhileItLeadsThereAndReplacedOtherwise)
{
    // The scene file's rule: the link the scene was opened through stays the user's choice of where the file lives.
    QTemporaryDir root;
    const QString chosen = root.filePath(QStringLiteral("chosen.mxscene"));
    const QString other = root.filePath(QStringLiteral("other.mxscene"));
    for (const QString& path : { chosen, other }) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("old") == 3);
    }
    const QString link = root.filePath(QStringLiteral("scene.mxscene"));
    ASSERT_TRUE(QFile::link(chosen, link));
    const QString read = QFileInfo(link).canonicalFilePath();
    ASSERT_EQ(read, QFileInfo(chosen).canonicalFilePath());
    const auto save = [&](const char* text) {
        SaveFile file(link, Merix::Core::LinkInPlace::Replace);
        file.followLinkOnlyTo(read);
        return Merix::Core::openReplacing(file) && file.write(text) == 3 && commitWhole(file);
    };
    // The named temporary file of a file system without files of no name for the first save, the other kind after.
    std::optional<TemporaryKind> kind(std::in_place, true);
    ASSERT_TRUE(save("one"));
    kind.reset();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contentOf(chosen), QByteArray("one"));
    // Pointed elsewhere since: the other file stays, the link is replaced by the scene file.
    ASSERT_TRUE(QFile::remove(link) && QFile::link(other, link));
    ASSERT_TRUE(save("two"));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contentOf(link), QByteArray("two"));
    EXPECT_EQ(contentOf(other), QByteArray("old"));
}

TEST(LinksInAFilesPlace, WhatIsNoFileOrLinkIsNeverReplacedAndSaysWhatIsThere)
{
    QTemporaryDir folder;
    const Merix::Core::SceneFolders::Scoped registration(folder.path());
    const QString pipe = folder.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("folder"))));
    for (const auto& [path, kind] :
        { std::pair { pipe, "a FIFO" }, std::pair { folder.filePath(QStringLiteral("folder")), "a folder" } }) {
        SaveFile file(path);
        EXPECT_FALSE(Merix::Core::openReplacing(file));
        EXPECT_EQ(file.errorString(), QLatin1String(kind) + QStringLiteral(" is in its place"));
    }
    EXPECT_FALSE(QFileInfo(pipe).isFile());
    EXPECT_TRUE(QFileInfo(folder.filePath(QStringLiteral("folder"))).isDir());
}

TEST(SaveFileModes, AnExistingFileKeepsItsPermissions)
{
    forEachTemporaryKind([](bool) {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("kept.bin"));
        writeOld(path);
        ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QFileDevice::Permissions before = QFile::permissions(path);
        SaveFile file(path);
        ASSERT_TRUE(Merix::Core::openReplacing(file) && file.write("new") == 3 && commitWhole(file));
        EXPECT_EQ(QFile::permissions(path), before);
        EXPECT_EQ(contentOf(path), QByteArray("new"));
    });
}

TEST(TemporaryFiles, TheNewContentHasNoNameUntilCommittedAndAWriterThatDiesBeforeLeavesTheOldFile)
{
    forEachTemporaryKind([](bool named) {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("saved.bin"));
        writeOld(path);
        {
            SaveFile file(path);
            ASSERT_TRUE(Merix::Core::openReplacing(file) && file.write("new") == 3 && file.flush());
            // Only a file system without files of no name shows the temporary file.
            EXPECT_EQ(strayFiles(folder).size(), named ? 1 : 0);
            EXPECT_EQ(contentOf(path), QByteArray("old"));
            ASSERT_TRUE(commitWhole(file));
        }
        EXPECT_EQ(contentOf(path), QByteArray("new"));
        EXPECT_TRUE(strayFiles(folder).isEmpty());

        // A writer that dies with its bytes written and not committed (no destructor runs).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SaveFile file(path);
            const bool written = Merix::Core::openReplacing(file) && file.write("cut") == 3 && file.flush();
            ::_exit(written ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(contentOf(path), QByteArray("new"));
        // The named temporary file stays behind (".merix-tmp-<random>.saved.bin"); one of no name goes with its
        // process.
        const QStringList left = strayFiles(folder);
        EXPECT_EQ(left.size(), named ? 1 : 0) << left.join(QLatin1Char(' ')).toStdString();
        if (named && left.size() == 1) {
            EXPECT_TRUE(SaveFile::isTemporaryName(left.front()) && left.front().endsWith(QStringLiteral(".saved.bin")))
                << left.front().toStdString();
        }
    });
}

/// `count` files "f<n>.bin" in `folder`, the even ones there before with "old".
std::vector<QString> batchPaths(const QTemporaryDir& folder, int count)
{
    std::vector<QString> paths;
    for (int n = 0; n < count; ++n) {
        paths.push_back(folder.filePath(QStringLiteral("f%1.bin").arg(n)));
        if (n % 2 == 0)
            writeOld(paths.back());
    }
    return paths;
}

QByteArray batchContent(int n)
{
    return QByteArray("new ") + QByteArray::number(n);
}

/// Commits `path` with `content` into `batch`, through SaveFile or FileReplacement.
bool commitInto(Merix::Core::SaveBatch& batch, const QString& path, const QByteArray& content, bool stream)
{
    if (stream) {
        FileReplacement file(path);
        file.placeWith(batch);
        if (!file.open())
            return false;
        file.stream() << content.toStdString();
        return file.commit();
    }
    SaveFile file(path);
    file.placeWith(batch);
    return Merix::Core::openReplacing(file) && file.write(content) == content.size() && commitWhole(file);
}

int openDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files).size());
}

TEST(SaveBatches, NothingIsInPlaceUntilTheBatchPlacesItThenEveryFileIsAndALinkInASceneFolderIsReplaced)
{
    forEachTemporaryKind([](bool) {
        QTemporaryDir folder;
        const Merix::Core::SceneFolders::Scoped registration(folder.path());
        const std::vector<QString> paths = batchPaths(folder, 6);
        QTemporaryDir outside;
        const QString victim = outside.filePath(QStringLiteral("victim"));
        writeOld(victim);
        const QString planted = folder.filePath(QStringLiteral("planted.bin"));
        ASSERT_TRUE(QFile::link(victim, planted));
        Merix::Core::SaveBatch batch;
        for (int n = 0; n < 6; ++n)
            ASSERT_TRUE(commitInto(batch, paths[n], batchContent(n), n % 3 == 0));
        ASSERT_TRUE(commitInto(batch, planted, "planted", false));
        // The same file twice: the later content wins, as it would written one after the other.
        ASSERT_TRUE(commitInto(batch, paths[1], "again", true));
        for (int n = 0; n < 6; ++n)
            EXPECT_EQ(contentOf(paths[n]), n % 2 == 0 ? QByteArray("old") : QByteArray("<missing>")) << n;
        EXPECT_TRUE(QFileInfo(planted).isSymLink());
        ASSERT_TRUE(batch.place());
        EXPECT_TRUE(batch.failures().empty());
        for (int n = 0; n < 6; ++n)
            EXPECT_EQ(contentOf(paths[n]), n == 1 ? QByteArray("again") : batchContent(n)) << n;
        EXPECT_FALSE(QFileInfo(planted).isSymLink());
        EXPECT_EQ(contentOf(planted), QByteArray("planted"));
        EXPECT_EQ(contentOf(victim), QByteArray("old"));
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 7);
    });
}

TEST(SaveBatches, ABatchHoldsABoundedNumberOfFilesOpenAndPlacesTheEarlierOnesAsItGoes)
{
    QTemporaryDir folder;
    const int count = static_cast<int>(Merix::Core::SaveBatch::kHeld) + 7;
    const std::vector<QString> paths = batchPaths(folder, count);
    const int before = openDescriptors();
    Merix::Core::SaveBatch batch;
    for (int n = 0; n < count; ++n) {
        ASSERT_TRUE(commitInto(batch, paths[n], batchContent(n), false));
        EXPECT_LE(openDescriptors() - before, static_cast<int>(Merix::Core::SaveBatch::kHeld)) << n;
    }
    // The first kHeld were placed when the next came.
    EXPECT_EQ(contentOf(paths.front()), batchContent(0));
    EXPECT_EQ(contentOf(paths.back()), (count - 1) % 2 == 0 ? QByteArray("old") : QByteArray("<missing>"));
    ASSERT_TRUE(batch.place());
    for (int n = 0; n < count; ++n)
        EXPECT_EQ(contentOf(paths[n]), batchContent(n)) << n;
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SaveBatches, AFileThatCannotBeNamedIsToldWithItsReasonTheOthersArePlacedAndADroppedBatchChangesNothing)
{
    forEachTemporaryKind([](bool) {
        QTemporaryDir folder;
        const std::vector<QString> paths = batchPaths(folder, 4);
        {
            Merix::Core::SaveBatch batch;
            for (int n = 0; n < 4; ++n)
                ASSERT_TRUE(commitInto(batch, paths[n], batchContent(n), n == 1));
            // A folder takes a place after its file was written: the rename over it fails.
            ASSERT_TRUE(QDir().mkpath(paths[3]) && QFile::remove(paths[2]) && QDir().mkpath(paths[2]));
            EXPECT_FALSE(batch.place());
            ASSERT_EQ(batch.failures().size(), 2u);
            EXPECT_EQ(batch.failures()[0].path, paths[2]);
            EXPECT_EQ(batch.failures()[0].reason, QStringLiteral("Is a directory"));
            EXPECT_EQ(batch.failures()[1].path, paths[3]);
            EXPECT_EQ(contentOf(paths[0]), batchContent(0));
            EXPECT_EQ(contentOf(paths[1]), batchContent(1));
            ASSERT_TRUE(QDir(paths[2]).removeRecursively() && QDir(paths[3]).removeRecursively());
        }
        EXPECT_EQ(strayFiles(folder).size(), 2);

        // Files written whole and dropped with their batch: every place keeps what it held.
        const std::vector<QString> dropped = batchPaths(folder, 4);
        {
            Merix::Core::SaveBatch batch;
            for (int n = 0; n < 4; ++n)
                ASSERT_TRUE(commitInto(batch, dropped[n], batchContent(n + 10), n == 2));
        }
        const QByteArray kept[] = { "old", batchContent(1), "old", "<missing>" };
        for (int n = 0; n < 4; ++n)
            EXPECT_EQ(contentOf(dropped[n]), kept[n]) << n;
        const QStringList left = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, (QStringList { QStringLiteral("f0.bin"), QStringLiteral("f1.bin"), QStringLiteral("f2.bin") }))
            << left.join(QLatin1Char(' ')).toStdString();
    });
}

TEST(SaveBatches, AFileThatCannotBeWrittenWholeIsRefusedAtItsCommitWithTheSystemsReason)
{
    forEachTemporaryKind([](bool) {
        QTemporaryDir folder;
        const std::vector<QString> paths = batchPaths(folder, 2);
        Merix::Core::SaveBatch batch;
        for (const bool stream : { false, true }) {
            SCOPED_TRACE(stream ? "FileReplacement" : "SaveFile");
            const QString path = paths[stream ? 1 : 0];
            const Merix::Test::FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.active());
            const QByteArray content(static_cast<int>(kLimit) * 3, 'z');
            if (stream) {
                FileReplacement file(path);
                file.placeWith(batch);
                ASSERT_TRUE(file.open());
                file.stream() << content.toStdString();
                EXPECT_FALSE(file.commit());
                EXPECT_EQ(file.errorString(), kFileTooLarge);
            } else {
                SaveFile file(path);
                file.placeWith(batch);
                ASSERT_TRUE(Merix::Core::openReplacing(file));
                file.write(content);
                EXPECT_FALSE(commitWhole(file));
                EXPECT_EQ(file.errorString(), kFileTooLarge);
            }
        }
        EXPECT_TRUE(batch.place());
        EXPECT_EQ(contentOf(paths[0]), QByteArray("old"));
        EXPECT_EQ(contentOf(paths[1]), QByteArray("<missing>"));
        EXPECT_TRUE(
            QDir(folder.path()).entryList(QDir::Files | QDir::Hidden) == QStringList { QStringLiteral("f0.bin") });
    });
}

TEST(WriteChannels, ASyncThatFailsNamesTheSystemsReason)
{
    // The in-place updates (histories, sampling caches) sync their blocks before the records that point at them.
    Merix::Test::CuttingChannel uncut;
    const std::vector<std::pair<const char*, Merix::Core::FileWriteChannel*>> channels {
        { "direct", &Merix::Core::FileWriteChannel::direct() },
        { "ordered", &Merix::Core::FileWriteChannel::ordered() }, { "cutting, not cut", &uncut }
    };
    for (const auto& [name, channel] : channels) {
        SCOPED_TRACE(name);
        QTemporaryDir folder;
        QString reason;
        QFile file(folder.filePath(QStringLiteral("history.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("rows"), 4);
        EXPECT_TRUE(channel->sync(file, &reason));
        EXPECT_EQ(reason, QString());
        {
            // Past the limit: the bytes wait in the file's buffer, and the sync is where the write fails.
            const Merix::Test::FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.active());
            const QByteArray rows(static_cast<int>(kLimit) * 3, 'r');
            ASSERT_EQ(file.write(rows), rows.size());
            EXPECT_FALSE(channel->sync(file, &reason));
        }
        EXPECT_EQ(reason, kFileTooLarge);
    }
    // A file that takes writes but cannot be put onto a storage: the sync's own failure, which sets no error of the
    // file's.
    QFile device(QStringLiteral("/dev/null"));
    ASSERT_TRUE(device.open(QIODevice::WriteOnly));
    ASSERT_EQ(device.write("rows"), 4);
    QString reason;
    EXPECT_FALSE(Merix::Core::FileWriteChannel::direct().sync(device, &reason));
    EXPECT_EQ(reason, QStringLiteral("Invalid argument"));
    EXPECT_TRUE(Merix::Core::FileWriteChannel::ordered().sync(device, nullptr)) << "waits for no storage";
}

} // namespace
