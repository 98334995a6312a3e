#pragma once

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtGlobal>

#include <optional>

namespace Merix::Test {

/// A temporary folder that a death test's child shares with its parent. With the "threadsafe" death
/// test style the child runs the test again from the start in a new process: the parent's folder
/// reaches it through the environment, so both look at the same files.
class SharedTestDir
{
public:
    SharedTestDir()
    {
        if (qEnvironmentVariableIsSet(kVariable)) {
            m_path = qEnvironmentVariable(kVariable);
            return;
        }
        m_dir.emplace();
        m_path = m_dir->path();
        qputenv(kVariable, m_path.toUtf8());
    }
    ~SharedTestDir()
    {
        if (m_dir)
            qunsetenv(kVariable);
    }
    SharedTestDir(const SharedTestDir&) = delete;
    SharedTestDir& operator=(const SharedTestDir&) = delete;

    const QString& path() const { return m_path; }
    bool isValid() const { return !m_dir || m_dir->isValid(); }

private:
    static constexpr const char* kVariable = "MERIX_TEST_SHARED_DIR";
    std::optional<QTemporaryDir> m_dir;
    QString m_path;
};

} // namespace Merix::Test
