#pragma once

#include "core/utility/host_build_check.h"

#include <assimp/ProgressHandler.hpp>

namespace Merix::Core {

class ProgressInterface;

/// Lets the mesh importer report its progress to, and be stopped by, a job's progress interface. The
/// importer owns the adapter; the interface outlives the import.
class AssimpProgressAdapter : public Assimp::ProgressHandler
{
public:
    /// `progress` may be null: the import then runs to its end unreported.
    explicit AssimpProgressAdapter(ProgressInterface* progress);

    /// `percentage` from 0 to 1 (clamped, NaN as 0) mapped onto the interface's progress range; false (stop
    /// reading) once an abort was asked for.
    bool Update(float percentage) override;
    /// Reports to nothing from now on: the interface may be gone while the importer lives on.
    void detach() { m_Progress = nullptr; }

private:
    ProgressInterface* m_Progress;
};

} // namespace Merix::Core
