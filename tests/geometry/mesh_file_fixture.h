#pragma once

#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace Merix::Test {

/// A fresh temporary folder per test and a helper that writes a file into it.
class MeshFileFixture : public ::testing::Test
{
protected:
    /// Writes `bytes` to `name` in the folder, replacing an earlier file, and returns its path.
    QString write(const QString& name, const std::string& bytes)
    {
        const QString path = m_Dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    }

    QTemporaryDir m_Dir;
};

} // namespace Merix::Test
