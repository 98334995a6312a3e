#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_visit.h"
#include "core/buffers/persistent_type_id_manager.h"
#include "core/objects/frame_info.h"
#include "core/units/unit.h"
#include "core/utility/file_path.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/symmetric_matrix33.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaType>

#include <array>
#include <thread>
#include <typeindex>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;

namespace {

const PersistentTypeIDManager& table()
{
    return InlineSingleton<PersistentTypeIDManager>::Instance();
}

/// The stored order: element type, Qt meta-type id (0 for lists) and whether a prototype column exists.
struct Row
{
    std::type_index type;
    int metaType;
    bool prototype;
};

std::vector<Row> storedOrder()
{
    std::vector<Row> rows = {
        { typeid(bool), QMetaType::Bool, true },
        { typeid(char), QMetaType::Char, true },
        { typeid(unsigned char), QMetaType::UChar, true },
        { typeid(float), QMetaType::Float, true },
        { typeid(double), QMetaType::Double, true },
        { typeid(int), QMetaType::Int, true },
        { typeid(unsigned int), QMetaType::UInt, true },
        { typeid(Math::vec2f), qMetaTypeId<Math::vec2f>(), true },
        { typeid(Math::vec2d), qMetaTypeId<Math::vec2d>(), true },
        { typeid(Math::vec3f), qMetaTypeId<Math::vec3f>(), true },
        { typeid(Math::vec3d), qMetaTypeId<Math::vec3d>(), true },
        { typeid(Color32), qMetaTypeId<Color32>(), true },
        { typeid(Math::vec4f), qMetaTypeId<Math::vec4f>(), true },
        { typeid(Math::eulerf), qMetaTypeId<Math::eulerf>(), false },
        { typeid(FilePath), qMetaTypeId<FilePath>(), false },
        { typeid(FrameInfo), qMetaTypeId<FrameInfo>(), false },
        { typeid(Math::quatf), qMetaTypeId<Math::quatf>(), true },
        { typeid(Math::matrix33f), qMetaTypeId<Math::matrix33f>(), true },
        { typeid(Math::matrix44f), qMetaTypeId<Math::matrix44f>(), true },
        { typeid(Math::eulerd), qMetaTypeId<Math::eulerd>(), false },
        { typeid(Math::quatd), qMetaTypeId<Math::quatd>(), true },
        { typeid(Math::matrix33d), qMetaTypeId<Math::matrix33d>(), true },
        { typeid(Math::matrix44d), qMetaTypeId<Math::matrix44d>(), true },
        { typeid(Math::SymmetricMatrix33f), qMetaTypeId<Math::SymmetricMatrix33f>(), false },
        { typeid(Math::SymmetricMatrix33d), qMetaTypeId<Math::SymmetricMatrix33d>(), false },
    };
    const std::type_index lists[]
        = { typeid(FloatList16), typeid(FloatList32), typeid(FloatList64), typeid(DoubleList16), typeid(DoubleList32),
              typeid(DoubleList64), typeid(Vec2fList16), typeid(Vec2fList32), typeid(Vec2fList64), typeid(Vec3fList16),
              typeid(Vec3fList32), typeid(Vec3fList64), typeid(Vec2dList16), typeid(Vec2dList32), typeid(Vec2dList64),
              typeid(Vec3dList16), typeid(Vec3dList32), typeid(Vec3dList64), typeid(UIntList16), typeid(UIntList32),
              typeid(UIntList64), typeid(IntList16), typeid(IntList32), typeid(IntList64) };
    for (const std::type_index& list : lists)
        rows.push_back({ list, QMetaType::UnknownType, true });
    rows.push_back({ typeid(Units::Unit), qMetaTypeId<Units::Unit>(), false });
    return rows;
}

TEST(PersistentTypeIDManager, HoldsTheStoredOrder)
{
    const std::vector<Row> rows = storedOrder();
    ASSERT_EQ(table().typeCount(), 50u);
    ASSERT_EQ(rows.size(), 50u);
    for (std::uint32_t id = 0; id < rows.size(); ++id) {
        SCOPED_TRACE(id);
        const PersistentTypeIDManager::TypeMetaInfo& entry = table().entries()[id];
        EXPECT_EQ(table().metaTypeOfPersistentTypeId(int(id)), rows[id].metaType);
        ASSERT_EQ(entry.prototype != nullptr, rows[id].prototype);
        if (rows[id].metaType != QMetaType::UnknownType) {
            EXPECT_EQ(table().persistentTypeIdOfMetaType(rows[id].metaType), id);
        }
        if (!rows[id].prototype) {
            expectCriticalThrow<std::runtime_error>(
                [&] { table().createBuffer(id); }, "Buffer prototype not available for this type!");
            expectCriticalThrow<std::runtime_error>(
                [&] { table().persistentTypeIdOfType(rows[id].type); }, "Could not find type!");
            continue;
        }
        EXPECT_EQ(entry.prototype->typeIndex(), rows[id].type);
        EXPECT_EQ(table().persistentTypeIdOfType(rows[id].type), id);
        // Lists are TypedBufferOfLists, single types TypedBuffer; a made column is empty, enabled, of flags 0.
        const std::unique_ptr<BufferSet::AbstractBuffer> made = table().createBuffer(id);
        EXPECT_EQ(made->typeIndex(), rows[id].type);
        EXPECT_EQ(made->size(), 0u);
        EXPECT_TRUE(made->isEnabled());
        EXPECT_EQ(made->flags(), 0u);
        visitBuffer(*made, [&](const auto& typed, auto) {
            using T = typename std::remove_cvref_t<decltype(typed)>::value_type;
            if constexpr (ElementTypeTraits<T>::kPrototype == PrototypeKind::OfLists) {
                EXPECT_EQ(typeid(typed), typeid(BufferSet::TypedBufferOfLists<T>));
            } else {
                EXPECT_EQ(typeid(typed), typeid(BufferSet::TypedBuffer<T>));
            }
        });
    }
}

TEST(PersistentTypeIDManager, WorkedIdsAndFailures)
{
    EXPECT_EQ(table().persistentTypeIdOfType(typeid(Math::vec3f)), 9u);
    EXPECT_EQ(table().persistentTypeIdOfType(typeid(UIntList16)), 43u);
    EXPECT_EQ(table().persistentTypeIdOfType(typeid(IntList64)), 48u);
    EXPECT_EQ(table().persistentTypeIdOfType(typeid(Vec2dList32)), 38u);
    EXPECT_EQ(table().persistentTypeIdOfMetaType(QMetaType::Int), 5u);
    EXPECT_EQ(table().persistentTypeIdOfMetaType(QMetaType::Bool), 0u);
    EXPECT_EQ(table().persistentTypeIdOfMetaType(qMetaTypeId<Math::vec3f>()), 9u);
    EXPECT_EQ(table().metaTypeOfPersistentTypeId(0), int(QMetaType::Bool));
    EXPECT_EQ(table().metaTypeOfPersistentTypeId(9), qMetaTypeId<Math::vec3f>());
    EXPECT_STREQ(QMetaType::typeName(table().metaTypeOfPersistentTypeId(9)), "vec3f");
    EXPECT_STREQ(QMetaType::typeName(table().metaTypeOfPersistentTypeId(23)), "SymmetricMatrix33f");

    for (const int meta : { int(QMetaType::QString), qMetaTypeId<Math::vec4d>() })
        expectCriticalThrow<std::runtime_error>(
            [&] { table().persistentTypeIdOfMetaType(meta); }, "Could not find QMetaType!");
    for (const int id : { 50, -1 })
        expectCriticalThrow<std::runtime_error>([&] { table().metaTypeOfPersistentTypeId(id); }, "Unknown type ID!");
    for (const std::type_index type : { std::type_index(typeid(Math::vec4d)), std::type_index(typeid(Vec3fListStep2)),
             std::type_index(typeid(ParentIdAndLevel)) })
        expectCriticalThrow<std::runtime_error>([&] { table().persistentTypeIdOfType(type); }, "Could not find type!");
    expectCriticalThrow<std::runtime_error>(
        [&] { table().createBuffer(13); }, "Buffer prototype not available for this type!");

    // Id 16: an empty quatf column whose default item is the identity.
    const std::unique_ptr<BufferSet::AbstractBuffer> quats = table().createBuffer(16);
    const auto* typed = dynamic_cast<const BufferSet::TypedBuffer<Math::quatf>*>(quats.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->size(), 0u);
    EXPECT_EQ(typed->defaultValue(), Math::quatf());
    EXPECT_EQ(typed->defaultValue()[0], 1.0f);
    EXPECT_EQ(typed->itemSize(), 16u);
}

TEST(PersistentTypeIDManager, SetsAddColumnsFromTheTable)
{
    BufferSet set;
    set.resize(3);
    BufferSet::AbstractBuffer* column = set.addBufferByTypeIndex("Rotation", typeid(Math::quatf));
    EXPECT_EQ(column->name(), "Rotation");
    EXPECT_EQ(column->size(), 3u);
    expectCriticalThrow<std::runtime_error>(
        [&] { set.addBufferByTypeIndex("Parents", typeid(ParentIdAndLevel)); }, "Could not find type!");
}

TEST(PersistentTypeIDManager, ThreadsShareOneTable)
{
    std::array<const PersistentTypeIDManager*, 4> seen {};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] { seen[t] = &InlineSingleton<PersistentTypeIDManager>::Instance(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const PersistentTypeIDManager* manager : seen)
        EXPECT_EQ(manager, &table());
}

} // namespace
