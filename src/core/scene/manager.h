#pragma once

#include "core/persistence/storage_user.h"

#include <QtCore/QObject>

namespace Merix::Core {

/// Owner of the objects and object factories of one area of the scene.
class Manager : public QObject, public Storage::StorageUser
{
    Q_OBJECT

public:
    explicit Manager(QObject* parent = nullptr);
    ~Manager() override;

    /// The cache directory of the manager's scene; empty while it belongs to no scene.
    QString absoluteCacheDir() const override;
};

} // namespace Merix::Core
