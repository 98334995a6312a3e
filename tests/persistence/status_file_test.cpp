#include "core/persistence/status_file_writer.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

using Merix::Core::StatusFile;
using Merix::Test::MessageCapture;

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

TEST(StatusFile, OneLineOfJsonAfterEveryChange)
{
    QTemporaryDir temp;
    const QString path = temp.path() + QStringLiteral("/status.json");
    StatusFile status(path.toStdString());
    EXPECT_EQ(contents(path), QByteArray(R"({"state": "started"})"));
    status.setRange(0, 100);
    EXPECT_EQ(contents(path), QByteArray(R"({"state": "started"})")) << "the range waits for the first frame";
    status.setProcessing(12);
    EXPECT_EQ(
        contents(path), QByteArray(R"({"state": "processing", "frame": 12, "start_frame": 0, "end_frame": 100})"));
    status.setProcessing(100);
    status.setFinished();
    EXPECT_EQ(contents(path), QByteArray(R"({"state": "finished", "frame": 100, "start_frame": 0, "end_frame": 100})"));
    status.setProcessing(-1);
    status.setCanceled();
    EXPECT_EQ(contents(path), QByteArray(R"({"state": "canceled", "frame": -1, "start_frame": 0, "end_frame": 100})"));
    status.setError();
    EXPECT_TRUE(contents(path).startsWith(R"({"state": "error")"));
    // Only the file itself is left in the folder: no temporary file stays behind.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("status.json") });
}

TEST(StatusFile, FrameWithoutRange)
{
    QTemporaryDir temp;
    const QString path = temp.path() + QStringLiteral("/status.json");
    StatusFile status(path.toStdString());
    status.setProcessing(12);
    EXPECT_EQ(contents(path), QByteArray(R"({"state": "processing", "frame": 12})"));
}

TEST(StatusFile, StateTexts)
{
    EXPECT_EQ(StatusFile::stateToString(StatusFile::Started), QStringLiteral("started"));
    EXPECT_EQ(StatusFile::stateToString(StatusFile::Processing), QStringLiteral("processing"));
    EXPECT_EQ(StatusFile::stateToString(StatusFile::Finished), QStringLiteral("finished"));
    EXPECT_EQ(StatusFile::stateToString(StatusFile::Canceled), QStringLiteral("canceled"));
    EXPECT_EQ(StatusFile::stateToString(StatusFile::Error), QStringLiteral("error"));
    EXPECT_TRUE(StatusFile::stateToString(static_cast<StatusFile::State>(7)).isEmpty());
}

TEST(StatusFile, AMissingFolderIsReportedAtEveryChange)
{
    QTemporaryDir temp;
    const std::string path = (temp.path() + QStringLiteral("/missing/status.json")).toStdString();
    const QString message
        = QStringLiteral("Could not open %1 for writing the status file.").arg(QString::fromStdString(path));
    MessageCapture capture;
    StatusFile status(path);
    status.setRange(1, 2);
    status.setProcessing(1);
    EXPECT_EQ(capture.texts(QtCriticalMsg), (std::vector<QString> { message, message, message }));
}

TEST(StatusFile, AFailedWriteKeepsTheOldFile)
{
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/locked");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/status.json");
    StatusFile status(path.toStdString());
    // The folder refuses new files: the temporary file cannot be made.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    if (QFile probe(folder + QStringLiteral("/probe")); probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        GTEST_SKIP() << "permissions are not enforced for this user";
    }
    MessageCapture capture;
    status.setProcessing(5);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
    EXPECT_EQ(contents(path), QByteArray(R"({"state": "started"})"));
}
