#include "test_objects.h"

#include "core/scene/merix_core.h"

#include <gtest/gtest.h>

namespace {

/// Objects read their properties' values at registration: the value types must be known to Qt first, as
/// the library's start-up makes them known before a host creates any object.
class ValueTypes : public testing::Environment
{
public:
    void SetUp() override { Merix::Core::MerixCore::registerCustomQVariantTypes(); }
};

[[maybe_unused]] const testing::Environment* const kValueTypes = testing::AddGlobalTestEnvironment(new ValueTypes);

} // namespace
