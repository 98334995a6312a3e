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

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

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
