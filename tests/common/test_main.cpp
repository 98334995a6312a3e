// Shared main() of the test executables: a QCoreApplication for the Qt parts and a private
// temporary home, so that no test writes into the user's configuration or the source tree.

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                 "TMPDIR"}) {
        const QByteArray path = root + "/" + QByteArray(variable).toLower();
        QDir().mkpath(QString::fromUtf8(path));
        qputenv(variable, path);
    }

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
