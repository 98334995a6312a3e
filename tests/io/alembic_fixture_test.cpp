// Archives of earlier builds, whose Ogawa version bytes are swapped, are still read, with a warning.

#include "common/message_capture.h"
#include "core/io/alembic/abc_archive.h"
#include "core/io/alembic/abc_writer.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace Merix::Core::AlembicFixtureTests {

using Math::vec3f;
using Test::MessageCapture;

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

TEST(AlembicFixtures, ArchivesWithTheSwappedVersionBytesOfEarlierBuildsAreReadWithAWarning)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("versions.abc"));
    {
        Abc::OArchive archive(local(path), "Calvento v1.2.3", "Tests");
        Abc::OXform xform(archive.getTop(), "XForm_of_Box");
        Abc::OPolyMesh mesh(xform, "Box");
        Abc::OPolyMeshSchema::Sample sample;
        sample.positions = { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f) };
        sample.faceIndices = { 0, 2, 1 };
        sample.faceCounts = { 3 };
        mesh.getSchema().set(sample);
        xform.getSchema().set(Abc::XformSample());
        ASSERT_TRUE(archive.close());
    }
    QByteArray bytes = fileBytes(path);
    ASSERT_GE(bytes.size(), 16);
    EXPECT_EQ(bytes.left(8), QByteArray("Ogawa\xff\x00\x01", 8)) << "version 1, most significant byte first";
    const struct
    {
        unsigned char b6, b7;
        bool read;
        bool warned;
    } cases[] = { { 0x00, 0x01, true, false }, { 0x01, 0x00, true, true }, { 0x00, 0x02, false, false },
        { 0x02, 0x00, false, false }, { 0x01, 0x01, false, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.b6) << " " << int(c.b7));
        bytes[6] = static_cast<char>(c.b6);
        bytes[7] = static_cast<char>(c.b7);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
        file.close();
        MessageCapture messages;
        const Abc::IArchive archive(local(path));
        EXPECT_EQ(archive.valid(), c.read);
        if (c.read) {
            EXPECT_EQ(archive.getTop().getChild(0).getChild(0).getFullName(), "/XForm_of_Box/Box");
        }
        const std::vector<QString> warnings = messages.texts(QtWarningMsg);
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_TRUE(warnings[0].contains(QStringLiteral("written by an older version")))
                << warnings[0].toStdString();
        }
    }
}

} // namespace Merix::Core::AlembicFixtureTests
