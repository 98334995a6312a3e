// The journal of a change of the stored data as the next opening reads it (Storage::StagedChange::recover): a whole
// journal is carried out, a mark undoes the change, and a damaged or planted one is refused with nothing touched, in
// the folder or outside it; in a distributed run by worker 0 alone, whose outcome every worker takes.

#include "core/persistence/scene_serializer.h"
#include "core/storage/staged_change.h"
#include "core/utility/exceptions.h"

#include "common/message_capture.h"
#include "common/qt_printers.h"
#include "common/replay_mpi_backend.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/stat.h>

using namespace Merix::Core;
using Storage::StagedChange;

namespace {

using Listing = std::map<QString, QByteArray>;

void write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

/// Every file below `root` with its content.
Listing listing(const QString& root)
{
    Listing files;
    for (QDirIterator entry(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
         entry.hasNext();) {
        const QString path = entry.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files[QDir(root).relativeFilePath(path)] = file.readAll();
    }
    return files;
}

void copyTree(const QString& from, const QString& to)
{
    for (const auto& [relative, content] : listing(from))
        write(QDir(to).absoluteFilePath(relative), content);
}

class StoredDataJournal : public testing::Test
{
public:
    /// "<root>/scene/qs" with frames 1 and 2, a change that renames the staged frame 2 to 1 and removes 2, committed
    /// and cut short there (copied before the change drops it): the folder as a kill after the commit point leaves it.
    StoredDataJournal()
    {
        write(data(QStringLiteral("SimData/Liquid/000001.mxstate")), "old 1");
        write(data(QStringLiteral("SimData/Liquid/000002.mxstate")), "old 2");
        write(root.path() + QStringLiteral("/scene/qs.mxscene"), "scene");
        write(root.path() + QStringLiteral("/outside/victim"), "victim");
        original = listing(root.path());
        StagedChange change(data(QString()), StagedChange::Kind::SaveAs, QStringLiteral("save-as"));
        const QString target = data(QStringLiteral("SimData/Liquid/000001.mxstate"));
        EXPECT_EQ(change.link(data(QStringLiteral("SimData/Liquid/000002.mxstate")), target), QString());
        EXPECT_EQ(change.removeLater(data(QStringLiteral("SimData/Liquid/000002.mxstate"))), QString());
        EXPECT_EQ(change.prepare(root.path() + QStringLiteral("/scene/qs.mxscene")), QString());
        write(change.stagedPath(root.path() + QStringLiteral("/scene/qs.mxscene")), "new scene");
        change.add(root.path() + QStringLiteral("/scene/qs.mxscene"));
        EXPECT_EQ(change.commit(), StagedChange::Outcome::Done);
        QFile journal(data(QLatin1String(StagedChange::kJournalFile)));
        journal.open(QIODevice::ReadOnly);
        committed = journal.readAll();
        copyTree(root.path(), root.path() + QStringLiteral("/../cut"));
        cutShort = listing(root.path() + QStringLiteral("/../cut"));
        // The change goes out of scope before finish(): it withdraws its journal.
    }
    ~StoredDataJournal() override { QDir(root.path() + QStringLiteral("/../cut")).removeRecursively(); }

    QString data(const QString& relative) const
    {
        return QDir(root.path() + QStringLiteral("/scene/qs")).absoluteFilePath(relative);
    }

    /// A fresh copy of the cut-short folder in "<root>/<name>", its journal `journal`; its data folder.
    QString cutShortCopy(const QString& name, const QByteArray& journal)
    {
        const QString copy = root.path() + QLatin1Char('/') + name;
        QDir(copy).removeRecursively();
        for (const auto& [relative, content] : cutShort)
            write(QDir(copy).absoluteFilePath(relative), content);
        write(copy + QStringLiteral("/scene/qs/") + QLatin1String(StagedChange::kJournalFile), journal);
        return copy;
    }

    QTemporaryDir root;
    Listing original;
    Listing cutShort;
    QByteArray committed;
};

} // namespace

TEST_F(StoredDataJournal, AWholeJournalIsCarriedOutAndAWithdrawnOneLeftNothing)
{
    EXPECT_EQ(listing(root.path()), original);
    const QString copy = cutShortCopy(QStringLiteral("whole"), committed);
    Merix::Test::MessageCapture quiet;
    const QString done = StagedChange::recover(copy + QStringLiteral("/scene/qs"));
    EXPECT_TRUE(done.contains(QStringLiteral("was cut short after its commit point: it is finished now (2 files given "
                                             "their names, 1 removed)")))
        << done.toStdString();
    Listing expected = original;
    expected.erase(QStringLiteral("scene/qs/SimData/Liquid/000002.mxstate"));
    expected[QStringLiteral("scene/qs/SimData/Liquid/000001.mxstate")] = "old 2";
    expected[QStringLiteral("scene/qs.mxscene")] = "new scene";
    EXPECT_EQ(listing(copy), expected);
    // Once more: nothing left to do.
    EXPECT_EQ(StagedChange::recover(copy + QStringLiteral("/scene/qs")), QString());
}

TEST_F(StoredDataJournal, AMarkUndoesTheChange)
{
    const QString copy
        = cutShortCopy(QStringLiteral("mark"), "Merix stored data change 1\nwhat save-as\nprefix __saveas__\n");
    Merix::Test::MessageCapture quiet;
    EXPECT_TRUE(
        StagedChange::recover(copy + QStringLiteral("/scene/qs")).contains(QStringLiteral("before its commit point")));
    EXPECT_EQ(listing(copy), original);
}

TEST_F(StoredDataJournal, ACutOrFlippedJournalIsRefusedOrUndoneAndNeverTouchesAFileOutsideItsFolder)
{
    Merix::Test::MessageCapture quiet;
    std::mt19937 random(1547);
    const int mark = committed.indexOf("\nname ") + 1;
    for (int cut = 0; cut <= committed.size() + 40; ++cut) {
        // Every cut, then seeded flips of one byte.
        QByteArray journal = committed.left(cut);
        if (cut > committed.size()) {
            journal = committed;
            const int at = static_cast<int>(random() % static_cast<unsigned>(committed.size()));
            journal[at] = static_cast<char>(journal.at(at) ^ static_cast<char>(1 + random() % 255));
        }
        const QString copy = cutShortCopy(QStringLiteral("damaged"), journal);
        const Listing before = listing(copy);
        bool threw = false;
        try {
            StagedChange::recover(copy + QStringLiteral("/scene/qs"));
        } catch (const InvalidFileError&) {
            threw = true;
        }
        const Listing after = listing(copy);
        EXPECT_EQ(after.at(QStringLiteral("outside/victim")), "victim") << cut;
        // A journal is written whole or not at all, and its end holds the digest of what it names: a cut or a flipped
        // one is refused, but for the cuts within its first lines, which are a mark's.
        EXPECT_EQ(threw, cut > mark && cut != committed.size()) << cut;
        if (threw) {
            EXPECT_EQ(after, before) << cut;
            continue;
        }
        // Carried out or undone: frame 1 holds one frame's data, and no staged file or journal is left.
        const QByteArray first = after.at(QStringLiteral("scene/qs/SimData/Liquid/000001.mxstate"));
        EXPECT_TRUE(first == "old 1" || first == "old 2") << cut;
        for (const auto& [path, content] : after)
            EXPECT_FALSE(path.contains(QStringLiteral("__saveas__")) || path.contains(QStringLiteral("journal")))
                << cut << " " << path.toStdString();
    }
}

TEST_F(StoredDataJournal, AJournalThatNamesFilesOutsideItsFolderIsRefusedWithNothingTouched)
{
    Merix::Test::MessageCapture quiet;
    for (const QByteArray& entry : { QByteArray("remove ../../outside/victim"), QByteArray("name ../../outside/victim"),
             QByteArray("remove /etc/hostname"), QByteArray("name ../other.mxscene"), QByteArray("remove scene.lock"),
             QByteArray("remove SimData/../../qs.mxscene") }) {
        // Whole as a change writes it, its digest right: only what it names is wrong.
        const QByteArray body = "Merix stored data change 1\nwhat save-as\nprefix __saveas__\n" + entry + "\n";
        const QByteArray journal
            = body + "end 1 " + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32) + "\n";
        const QString copy = cutShortCopy(QStringLiteral("planted"), journal);
        const Listing before = listing(copy);
        EXPECT_THROW(StagedChange::recover(copy + QStringLiteral("/scene/qs")), InvalidFileError) << entry.data();
        EXPECT_EQ(listing(copy), before) << entry.data();
    }
}

namespace {

/// A journal of `lines` (after its first three), whole as a change writes it: its digest right.
QByteArray sealed(const QByteArray& lines, int count)
{
    const QByteArray body = "Merix stored data change 1\nwhat save-as\nprefix __saveas__\n" + lines;
    return body + "end " + QByteArray::number(count) + ' '
        + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32) + '\n';
}

/// The lines of the committed journal `journal` between its first three and its end.
QByteArray namedLines(const QByteArray& journal)
{
    const int start = journal.indexOf("\nname ") + 1;
    return journal.mid(start, journal.lastIndexOf("\nend ") + 1 - start);
}

} // namespace

TEST_F(StoredDataJournal, AJournalActsOnlyInsideItsFolderAsItLiesOnDiskWhateverLinksInItLeadTo)
{
    Merix::Test::MessageCapture quiet;
    struct Case
    {
        const char* entry;
        /// Where the folder link "SimData/out" leads, relative to the scene's data folder.
        const char* link;
        bool refused;
    };
    // A folder link to a place outside the data folder (the scene's own folder, or farther) takes no journal's name
    // through it; one that leads to a folder inside it is the user's layout, and the journal is carried out there.
    const Case cases[] = {
        { "remove SimData/out/victim", "../../../outside", true },
        { "name SimData/out/victim", "../../../outside", true },
        { "remove SimData/out/deep/victim", "../../../outside", true },
        { "remove SimData/out/qs.mxscene", "../..", true },
        { "remove SimData/out/scene.lock", "..", true },
        { "remove SimData/out/stored_data.journal", "..", true },
        { "remove SimData/out/000002.mxstate", "Liquid", false },
    };
    for (const Case& test : cases) {
        const QString copy = cutShortCopy(QStringLiteral("linked"), sealed(QByteArray(test.entry) + '\n', 1));
        write(copy + QStringLiteral("/outside/__saveas__victim"), "planted");
        write(copy + QStringLiteral("/outside/deep/victim"), "victim");
        const QString data = copy + QStringLiteral("/scene/qs");
        write(data + QStringLiteral("/scene.lock"), "");
        ASSERT_TRUE(QFile::link(QLatin1String(test.link), data + QStringLiteral("/SimData/out")));
        const Listing before = listing(copy);
        if (!test.refused) {
            EXPECT_TRUE(StagedChange::recover(data).contains(QStringLiteral("1 removed"))) << test.entry;
            Listing expected = before;
            expected.erase(QStringLiteral("scene/qs/SimData/Liquid/000002.mxstate"));
            expected.erase(QStringLiteral("scene/qs/stored_data.journal"));
            EXPECT_EQ(listing(copy), expected) << test.entry;
            continue;
        }
        try {
            StagedChange::recover(data);
            ADD_FAILURE() << test.entry << " was carried out";
        } catch (const InvalidFileError& error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("through ")))
                << test.entry << ": " << error.what();
            // Its files were not looked at: the advice tells both ways out.
            EXPECT_TRUE(
                QString::fromUtf8(error.what())
                    .contains(QStringLiteral("put the folder it leads to in its place and open the scene again")))
                << test.entry << ": " << error.what();
        }
        EXPECT_EQ(listing(copy), before) << test.entry;
    }
}

TEST_F(StoredDataJournal, ACommittedJournalWhoseStagedFilesAreGoneIsRefusedButAFinishCutShortIsFinished)
{
    Merix::Test::MessageCapture quiet;
    const QString frame = QStringLiteral("scene/qs/SimData/Liquid/__saveas__000001.mxstate");
    const QString scene = QStringLiteral("scene/qs/__saveas__qs.mxscene");
    const QString frame2 = QStringLiteral("scene/qs/SimData/Liquid/000002.mxstate");
    // The staged frame is given its name first, the scene file beside the folder last: a finish cut short has
    // given the first ones theirs.
    const auto given = [&](const QString& copy, const QString& staged) {
        const QString target = QString(staged).replace(QStringLiteral("__saveas__"), QString());
        ASSERT_TRUE(::rename(QFile::encodeName(copy + QLatin1Char('/') + staged).constData(),
                        QFile::encodeName(
                            copy + QLatin1Char('/') + (staged == scene ? QStringLiteral("scene/qs.mxscene") : target))
                            .constData())
            == 0);
    };
    const auto gone = [](const QString& copy, const QString& staged) {
        ASSERT_TRUE(QFile::remove(copy + QLatin1Char('/') + staged));
    };
    struct Case
    {
        const char* label;
        std::function<void(const QString&)> damage;
        /// Refused naming these staged files; empty: finished.
        QStringList lacking;
        /// Refused as changed rather than gone.
        bool changed = false;
    };
    const QString sceneName = QStringLiteral("__saveas__qs.mxscene");
    const QString frameName = QStringLiteral("SimData/Liquid/__saveas__000001.mxstate");
    const Case cases[] = {
        { "all gone", [&](const QString& copy) { gone(copy, frame), gone(copy, scene); }, { frameName, sceneName } },
        { "the frame gone", [&](const QString& copy) { gone(copy, frame); }, { frameName } },
        { "the scene file gone", [&](const QString& copy) { gone(copy, scene); }, { sceneName } },
        { "the frame changed", [&](const QString& copy) { write(copy + QLatin1Char('/') + frame, "old 3"); },
            { frameName }, true },
        { "the frame named", [&](const QString& copy) { given(copy, frame); }, {} },
        { "both named", [&](const QString& copy) { given(copy, frame), gone(copy, frame2), given(copy, scene); }, {} },
        // Frame 2 goes before the scene file is named: the scene file cannot have been named while it is there.
        { "both named, frame 2 there", [&](const QString& copy) { given(copy, frame), given(copy, scene); },
            { sceneName } },
        { "the frame named, the scene file gone", [&](const QString& copy) { given(copy, frame), gone(copy, scene); },
            { sceneName } },
    };
    Listing done = original;
    done.erase(QStringLiteral("scene/qs/SimData/Liquid/000002.mxstate"));
    done[QStringLiteral("scene/qs/SimData/Liquid/000001.mxstate")] = "old 2";
    done[QStringLiteral("scene/qs.mxscene")] = "new scene";
    for (const Case& test : cases) {
        const QString copy = cutShortCopy(QStringLiteral("lacking"), committed);
        test.damage(copy);
        const Listing before = listing(copy);
        const QString data = copy + QStringLiteral("/scene/qs");
        if (test.lacking.isEmpty()) {
            EXPECT_TRUE(StagedChange::recover(data).contains(QStringLiteral("it is finished now"))) << test.label;
            EXPECT_EQ(listing(copy), done) << test.label;
            continue;
        }
        try {
            StagedChange::recover(data);
            ADD_FAILURE() << test.label << " was carried out";
        } catch (const InvalidFileError& error) {
            const QString text = QString::fromUtf8(error.what());
            EXPECT_TRUE(text.contains((test.changed ? QStringLiteral("%1 of the files it gives their names")
                                                    : QStringLiteral("%1 of the staged files it names"))
                                          .arg(test.lacking.size())))
                << test.label << ": " << error.what();
            for (const QString& name : test.lacking)
                EXPECT_TRUE(text.contains(QLatin1Char('"') + name + QLatin1Char('"')))
                    << test.label << ": " << error.what();
            // Moving the journal away opens the data as they were only where no file has its new name yet.
            const bool mixed = QByteArray(test.label).startsWith("the frame named")
                || QByteArray(test.label) == "both named, frame 2 there";
            EXPECT_EQ(
                text.contains(QStringLiteral("Move the journal away to open the scene's data as they are.")), !mixed)
                << test.label << ": " << error.what();
            EXPECT_EQ(text.contains(QStringLiteral("of its files their names already")), mixed)
                << test.label << ": " << error.what();
        }
        // Nothing removed: frame 2, which the record still lists, is there.
        EXPECT_EQ(listing(copy), before) << test.label;
    }
    // A journal of the last version keeps no fingerprints: its staged files are known by their order alone.
    QByteArray lines;
    for (const QByteArray& line : namedLines(committed).split('\n'))
        if (!line.isEmpty())
            lines += (line.startsWith("name ") ? line.left(line.lastIndexOf(' ')) : line) + '\n';
    ASSERT_FALSE(lines.contains(':'));
    // Its finish names the frame, removes frame 2, then names the scene file: what is gone must be a beginning of that.
    struct OldCase
    {
        const char* label;
        std::function<void(const QString&)> damage;
        bool finished;
    };
    const OldCase oldCases[] = {
        { "the frame named", [&](const QString& copy) { given(copy, frame); }, true },
        { "the scene file gone", [&](const QString& copy) { gone(copy, scene); }, false },
        // As a copy that left out the "__" names leaves it: frame 2, which the finish removes before it names the
        // scene file, is still there.
        { "all gone", [&](const QString& copy) { gone(copy, frame), gone(copy, scene); }, false },
    };
    for (const OldCase& test : oldCases) {
        const QString copy = cutShortCopy(QStringLiteral("old"), sealed(lines, 3));
        test.damage(copy);
        const Listing before = listing(copy);
        if (test.finished) {
            EXPECT_TRUE(StagedChange::recover(copy + QStringLiteral("/scene/qs")).contains(QStringLiteral("finished")))
                << test.label;
            EXPECT_EQ(listing(copy), done) << test.label;
        } else {
            EXPECT_THROW(StagedChange::recover(copy + QStringLiteral("/scene/qs")), InvalidFileError) << test.label;
            EXPECT_EQ(listing(copy), before) << test.label;
        }
    }
}

TEST_F(StoredDataJournal, AStagedFileIsGivenItsNameOnlyWhenEveryByteIsWhatTheChangeStaged)
{
    Merix::Test::MessageCapture quiet;
    // Staged files larger than the 4 KiB the last version looked at: a frame rewritten and the scene file.
    QByteArray newFrame(10000, 'f');
    QByteArray newScene(9000, 's');
    for (int index = 0; index < newFrame.size(); index += 7)
        newFrame[index] = static_cast<char>(index);
    const QString work = root.path() + QStringLiteral("/whole");
    const QString data = work + QStringLiteral("/scene/qs");
    write(data + QStringLiteral("/SimData/Liquid/000001.mxstate"), "old 1");
    write(work + QStringLiteral("/scene/qs.mxscene"), "scene");
    QByteArray journal;
    {
        StagedChange change(data, StagedChange::Kind::SaveAs, QStringLiteral("save-as"));
        for (const auto& [target, content] :
            { std::pair { data + QStringLiteral("/SimData/Liquid/000001.mxstate"), newFrame },
                std::pair { work + QStringLiteral("/scene/qs.mxscene"), newScene } }) {
            ASSERT_EQ(change.prepare(target), QString());
            write(change.stagedPath(target), content);
            change.add(target);
        }
        ASSERT_EQ(change.commit(), StagedChange::Outcome::Done);
        QFile file(data + QLatin1Char('/') + QLatin1String(StagedChange::kJournalFile));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        journal = file.readAll();
        copyTree(work, root.path() + QStringLiteral("/whole-cut"));
    }
    const QString frame = QStringLiteral("scene/qs/SimData/Liquid/__saveas__000001.mxstate");
    const QString scene = QStringLiteral("scene/qs/__saveas__qs.mxscene");
    const auto damaged = [](qint64 at, char value) {
        return [at, value](const QString& path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.seek(at));
            file.write(&value, 1);
        };
    };
    const auto zeroedTail = [](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const qint64 size = file.size();
        ASSERT_TRUE(file.seek(4096));
        file.write(QByteArray(size - 4096, '\0'));
    };
    struct Case
    {
        const char* label;
        QString file;
        std::function<void(const QString&)> damage;
        /// Named in the refusal; empty: finished.
        QString refused;
    };
    const Case cases[] = {
        { "whole", frame, [](const QString&) {}, QString() },
        // What a preallocating copy cut short leaves: the size kept, the bytes after the first 4 KiB zero.
        { "the scene file's tail zeroed", scene, zeroedTail, QStringLiteral("__saveas__qs.mxscene") },
        { "a byte of the frame changed past 4 KiB", frame, damaged(5000, 'x'),
            QStringLiteral("SimData/Liquid/__saveas__000001.mxstate") },
        { "a byte of the frame changed in its first 4 KiB", frame, damaged(10, 'x'),
            QStringLiteral("SimData/Liquid/__saveas__000001.mxstate") },
    };
    for (const Case& test : cases) {
        const QString copy = root.path() + QStringLiteral("/whole-copy");
        QDir(copy).removeRecursively();
        copyTree(root.path() + QStringLiteral("/whole-cut"), copy);
        test.damage(copy + QLatin1Char('/') + test.file);
        const Listing before = listing(copy);
        if (test.refused.isEmpty()) {
            EXPECT_TRUE(StagedChange::recover(copy + QStringLiteral("/scene/qs")).contains(QStringLiteral("finished")))
                << test.label;
            const Listing after = listing(copy);
            EXPECT_EQ(after.at(QStringLiteral("scene/qs/SimData/Liquid/000001.mxstate")), newFrame) << test.label;
            EXPECT_EQ(after.at(QStringLiteral("scene/qs.mxscene")), newScene) << test.label;
            continue;
        }
        try {
            StagedChange::recover(copy + QStringLiteral("/scene/qs"));
            ADD_FAILURE() << test.label << " was carried out";
        } catch (const InvalidFileError& error) {
            const QString text = QString::fromUtf8(error.what());
            EXPECT_TRUE(
                text.contains(QStringLiteral("1 of the files it gives their names (\"%1\") do not hold what the "
                                             "change staged")
                                  .arg(test.refused)))
                << test.label << ": " << error.what();
        }
        // Nothing touched: the old scene file is there as it was.
        EXPECT_EQ(listing(copy), before) << test.label;
    }
    // A journal of the last version kept the size and the first 4 KiB: it is checked as it is, and finishes.
    QByteArray lines;
    for (const QByteArray& line : namedLines(journal).split('\n')) {
        if (line.isEmpty())
            continue;
        const QByteArray path = line.mid(5, line.lastIndexOf(' ') - 5);
        const QByteArray content = path.endsWith("qs.mxscene") ? newScene : newFrame;
        lines += "name " + path + ' ' + QByteArray::number(content.size()) + ':'
            + QCryptographicHash::hash(content.left(4096), QCryptographicHash::Sha256).toHex().left(16) + '\n';
    }
    const QString copy = root.path() + QStringLiteral("/whole-last");
    copyTree(root.path() + QStringLiteral("/whole-cut"), copy);
    write(copy + QStringLiteral("/scene/qs/") + QLatin1String(StagedChange::kJournalFile), sealed(lines, 2));
    EXPECT_TRUE(StagedChange::recover(copy + QStringLiteral("/scene/qs")).contains(QStringLiteral("finished")));
    EXPECT_EQ(listing(copy).at(QStringLiteral("scene/qs.mxscene")), newScene);
}

TEST_F(StoredDataJournal, ADataFolderThatIsALinkToAnotherDiskFinishesItsChangeAtOnceAndAfterAKill)
{
    Merix::Test::MessageCapture quiet;
    // The data folder lies on another file system than its scene file (tmpfs here), reached by a link beside it: the
    // scene file, staged inside the folder, reaches its place by a copy renamed there.
    QTemporaryDir other(QStringLiteral("/dev/shm/merix-journal-XXXXXX"));
    struct stat here
    { };
    struct stat there
    { };
    if (!other.isValid() || ::stat(QFile::encodeName(root.path()).constData(), &here) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to link the data folder to";
    const QString scene = root.path() + QStringLiteral("/linked/qs.mxscene");
    const QString data = root.path() + QStringLiteral("/linked/qs");
    const QString frame = data + QStringLiteral("/SimData/Liquid/000001.mxstate");
    for (const bool killed : { false, true }) {
        QDir(other.path()).removeRecursively();
        QDir().mkpath(other.path() + QStringLiteral("/qs"));
        QDir().mkpath(root.path() + QStringLiteral("/linked"));
        QFile::remove(data);
        ASSERT_TRUE(QFile::link(other.path() + QStringLiteral("/qs"), data));
        write(frame, "old 1");
        write(scene, "old scene");
        Listing staged;
        {
            StagedChange change(data, StagedChange::Kind::SaveAs, QStringLiteral("save-as"));
            for (const auto& [target, content] :
                { std::pair { frame, QByteArray("new 1") }, std::pair { scene, QByteArray("new scene") } }) {
                ASSERT_EQ(change.prepare(target), QString());
                write(change.stagedPath(target), content);
                change.add(target);
            }
            ASSERT_EQ(change.commit(), StagedChange::Outcome::Done);
            if (!killed) {
                ASSERT_EQ(change.finish(), StagedChange::Outcome::Done) << change.failure().toStdString();
            } else {
                // What a kill after the commit point leaves, put back once the change has withdrawn it.
                staged = listing(other.path());
            }
        }
        for (const auto& [relative, content] : staged)
            write(QDir(other.path()).absoluteFilePath(relative), content);
        if (killed) {
            EXPECT_TRUE(StagedChange::recover(data).contains(QStringLiteral("it is finished now")));
        }
        const Listing after = listing(other.path());
        EXPECT_EQ(after, (Listing { { QStringLiteral("qs/SimData/Liquid/000001.mxstate"), "new 1" } })) << killed;
        QFile file(scene);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("new scene")) << killed;
        EXPECT_TRUE(QFileInfo(data).isSymLink());
    }
}

TEST_F(StoredDataJournal, AJournalLargerThanAnyChangeWritesIsRefusedBeforeItIsRead)
{
    Merix::Test::MessageCapture quiet;
    const QString copy = cutShortCopy(QStringLiteral("large"), committed);
    const QString journal = copy + QStringLiteral("/scene/qs/") + QLatin1String(StagedChange::kJournalFile);
    Listing before = listing(copy);
    before.erase(QStringLiteral("scene/qs/stored_data.journal"));
    // 200 MB, sparse: refused by its size.
    {
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_TRUE(file.resize(qint64(200) << 20));
    }
    try {
        StagedChange::recover(copy + QStringLiteral("/scene/qs"));
        ADD_FAILURE() << "a journal of 200 MB was read";
    } catch (const InvalidFileError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("more than a journal does")))
            << error.what();
    }
    // Over a million short names within the size, sealed: refused once it names more than a change does.
    QByteArray lines;
    lines.reserve(11 << 20);
    while (lines.size() < (10 << 20))
        lines += "remove x\n";
    write(journal, sealed(lines, static_cast<int>(lines.count('\n'))));
    try {
        StagedChange::recover(copy + QStringLiteral("/scene/qs"));
        ADD_FAILURE() << "a journal of a million names was carried out";
    } catch (const InvalidFileError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("more than a change does")))
            << error.what();
    }
    Listing after = listing(copy);
    after.erase(QStringLiteral("scene/qs/stored_data.journal"));
    EXPECT_EQ(after, before);
}

namespace {

/// How SceneSerializer::recoverStoredData ended: the exception's type and text, or nothing.
std::pair<std::string, std::string> recoveryOutcome(const QString& folder, const void* holder)
{
    try {
        SceneSerializer::recoverStoredData(folder, holder);
    } catch (const InvalidFileError& error) {
        return { "InvalidFileError", error.what() };
    } catch (const std::runtime_error& error) {
        return { "std::runtime_error", error.what() };
    }
    return {};
}

} // namespace

TEST_F(StoredDataJournal, InADistributedRunWorkerZeroAloneRecoversAndEveryWorkerTakesItsOutcome)
{
    using Merix::Test::ReplayMpiBackend;
    Merix::Test::MessageCapture quiet;
    QByteArray changed = committed;
    changed.replace("name ", "nAme ");
    for (const QByteArray& journal : { committed, changed }) {
        const bool whole = journal == committed;
        const QString zero = cutShortCopy(QStringLiteral("worker0"), journal) + QStringLiteral("/scene/qs");
        ReplayMpiBackend::Traffic traffic;
        std::pair<std::string, std::string> own;
        {
            const ReplayMpiBackend::Installed backend(2, 0, &traffic);
            own = recoveryOutcome(zero, this);
        }
        EXPECT_EQ(own.first, whole ? "" : "InvalidFileError");
        // Carried out, or refused with its journal left.
        EXPECT_EQ(QFileInfo::exists(QDir(zero).absoluteFilePath(QLatin1String(StagedChange::kJournalFile))), !whole);
        // Worker 1 receives what worker 0 sent, and changes nothing in its folder, whatever its journal holds.
        ReplayMpiBackend::Traffic received;
        for (const ReplayMpiBackend::Message& message : traffic.sent) {
            EXPECT_EQ(message.rank, 1u);
            received.inbox[0].push_back(message.bytes);
        }
        const QString one = cutShortCopy(QStringLiteral("worker1"), committed) + QStringLiteral("/scene/qs");
        const Listing before = listing(one);
        std::pair<std::string, std::string> other;
        {
            const ReplayMpiBackend::Installed backend(2, 1, &received);
            other = recoveryOutcome(one, this);
        }
        EXPECT_EQ(other, own) << journal.toStdString();
        EXPECT_TRUE(received.inbox[0].empty());
        EXPECT_EQ(listing(one), before);
    }
}

TEST_F(StoredDataJournal, HeldFilesComeBackWhenTheChangeEndsOrIsCutShortAndGoOnlyWithTheChangesOwnCommit)
{
    // A writer's way: a new file renamed over the one it replaces, never a write in place.
    const auto replace = [this](const QString& relative, const QByteArray& content) {
        write(data(relative + QStringLiteral(".new")), content);
        ASSERT_EQ(std::rename(QFile::encodeName(data(relative + QStringLiteral(".new"))).constData(),
                      QFile::encodeName(data(relative)).constData()),
            0);
    };
    const QString one = QStringLiteral("SimData/Liquid/000001.mxstate");
    const QString two = QStringLiteral("SimData/Liquid/000002.mxstate");
    const QString made = QStringLiteral("SimData/Liquid/000003.mxstate");
    const auto hold = [&](StagedChange& change) {
        EXPECT_EQ(change.hold(data(one)), QString());
        EXPECT_EQ(change.hold(data(two)), QString());
        EXPECT_EQ(change.removeLater(data(made)), QString());
        EXPECT_EQ(change.commit(), StagedChange::Outcome::Done);
        replace(one, "new 1");
        write(data(made), "new 3");
    };
    Merix::Test::MessageCapture quiet;
    for (const bool killed : { false, true }) {
        SCOPED_TRACE(killed ? "killed" : "dropped");
        {
            StagedChange change(data(QString()), StagedChange::Kind::Hold, QStringLiteral("replacement"));
            hold(change);
            // Cut short: the next opening finds the holds' journal; ended: the change puts them back itself.
            if (killed) {
                const QString done = StagedChange::recover(data(QString()));
                EXPECT_TRUE(done.contains(QStringLiteral("was cut short before its commit point: its 2 held files "
                                                         "have their content back, 1 files it made are removed")))
                    << done.toStdString();
            }
        }
        EXPECT_EQ(listing(root.path()), original);
    }
    // Released, the change's own commit keeps the writers' files and drops the held ones and what it removes.
    StagedChange change(data(QString()), StagedChange::Kind::Hold, QStringLiteral("replacement"));
    hold(change);
    change.release(QStringLiteral("replacement"));
    EXPECT_EQ(change.removeLater(data(two)), QString());
    EXPECT_EQ(change.commit(), StagedChange::Outcome::Done);
    EXPECT_EQ(change.finish(), StagedChange::Outcome::Done);
    Listing expected = original;
    expected.erase(QStringLiteral("scene/qs/") + two);
    expected[QStringLiteral("scene/qs/") + one] = "new 1";
    expected[QStringLiteral("scene/qs/") + made] = "new 3";
    EXPECT_EQ(listing(root.path()), expected);
}
