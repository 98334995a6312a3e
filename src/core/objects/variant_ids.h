#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core {

/// Run-time Qt meta-type ids of the property value types, filled once by
/// MerixCore::registerCustomQVariantTypes before any scene object exists and only read afterwards.
/// Property, scene-file and conversion code compare a variant's user type against them. 0 until
/// registered (also for the types that are not part of the library yet).
struct VariantIds
{
    static VariantIds* Instance();

    std::int32_t m_Vec3f = 0;
    std::int32_t m_Vec3d = 0;
    std::int32_t m_Vec4f = 0;
    std::int32_t m_Vec4d = 0;
    std::int32_t m_Quatf = 0;
    std::int32_t m_Quatd = 0;
    std::int32_t m_Eulerf = 0;
    std::int32_t m_Eulerd = 0;
    std::int32_t m_Matrix44f = 0;
    std::int32_t m_Matrix44d = 0;
    std::int32_t m_SymmetricMatrix33d = 0;
    std::int32_t m_FilePath = 0;
    std::int32_t m_FrameInfo = 0;
    std::int32_t m_Color32 = 0;
    std::int32_t m_TimeDuration = 0;
    std::int32_t m_Unit = 0;
};

} // namespace Merix::Core
