#include "core/persistence/save_load_data.h"

namespace Merix::Core {

SaveLoadData::SaveLoadData(const QString& name, const Version& version)
    : m_name(name)
    , m_version(version)
{ }

SaveLoadData::~SaveLoadData() = default;

} // namespace Merix::Core
