#include "core/buffers/persistent_type_id_manager.h"

#include "core/objects/frame_info.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_path.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/symmetric_matrix33.h"

#include <QtCore/QMetaType>

#include <stdexcept>
#include <string>

// Prototypes carry no name: they are found by type, and every clone is named by its maker.

namespace Merix::Core {

PersistentTypeIDManager::PersistentTypeIDManager()
{
    // The order below is the stored form of every buffer stream and archived node: append only, never reorder.
    addType<bool>(QMetaType::Bool, true);
    addType<char>(QMetaType::Char, true);
    addType<unsigned char>(QMetaType::UChar, true);
    addType<float>(QMetaType::Float, true);
    addType<double>(QMetaType::Double, true);
    addType<int>(QMetaType::Int, true);
    addType<unsigned int>(QMetaType::UInt, true);
    addType<Math::vec2f>(qMetaTypeId<Math::vec2f>(), true);
    addType<Math::vec2d>(qMetaTypeId<Math::vec2d>(), true);
    addType<Math::vec3f>(qMetaTypeId<Math::vec3f>(), true);
    addType<Math::vec3d>(qMetaTypeId<Math::vec3d>(), true);
    addType<Color32>(qMetaTypeId<Color32>(), true);
    addType<Math::vec4f>(qMetaTypeId<Math::vec4f>(), true);
    addType<Math::eulerf>(qMetaTypeId<Math::eulerf>(), false);
    addType<FilePath>(qMetaTypeId<FilePath>(), false);
    addType<FrameInfo>(qMetaTypeId<FrameInfo>(), false);
    addType<Math::quatf>(qMetaTypeId<Math::quatf>(), true);
    addType<Math::matrix33f>(qMetaTypeId<Math::matrix33f>(), true);
    addType<Math::matrix44f>(qMetaTypeId<Math::matrix44f>(), true);
    addType<Math::eulerd>(qMetaTypeId<Math::eulerd>(), false);
    addType<Math::quatd>(qMetaTypeId<Math::quatd>(), true);
    addType<Math::matrix33d>(qMetaTypeId<Math::matrix33d>(), true);
    addType<Math::matrix44d>(qMetaTypeId<Math::matrix44d>(), true);
    addType<Math::SymmetricMatrix33f>(qMetaTypeId<Math::SymmetricMatrix33f>(), false);
    addType<Math::SymmetricMatrix33d>(qMetaTypeId<Math::SymmetricMatrix33d>(), false);
    // The list vectors run vec2f, vec3f, vec2d, vec3d, unlike the single vectors above.
    addListTypes<float>();
    addListTypes<double>();
    addListTypes<Math::vec2f>();
    addListTypes<Math::vec3f>();
    addListTypes<Math::vec2d>();
    addListTypes<Math::vec3d>();
    addListTypes<unsigned int>();
    addListTypes<int>();
    addType<Units::Unit>(qMetaTypeId<Units::Unit>(), false);
}

PersistentTypeIDManager::~PersistentTypeIDManager() = default;

template <class T>
void PersistentTypeIDManager::addType(int metaTypeId, bool withPrototype)
{
    const auto id = static_cast<std::uint32_t>(m_entries.size());
    TypeMetaInfo entry { metaTypeId, nullptr };
    if constexpr (kIsElementType<T>) {
        static_assert(ElementTypeTraits<T>::kPrototype == PrototypeKind::Plain);
        if (withPrototype)
            entry.prototype = std::make_unique<BufferSet::TypedBuffer<T>>(std::string(), true, T());
    }
    m_entries.push_back(std::move(entry));
    m_idOfMetaType.insert(metaTypeId, id);
}

template <class E>
void PersistentTypeIDManager::addListTypes()
{
    using Lists = TypeList<SmallVector<E, unsigned short, DefaultMemoryAllocator, 8>,
        SmallVector<E, unsigned int, DefaultMemoryAllocator, 8>,
        SmallVector<E, unsigned long, DefaultMemoryAllocator, 8>>;
    [this]<class... L>(TypeList<L...>) {
        (m_entries.push_back(
             { QMetaType::UnknownType, std::make_unique<BufferSet::TypedBufferOfLists<L>>(std::string(), true, L()) }),
            ...);
    }(Lists {});
}

std::uint32_t PersistentTypeIDManager::persistentTypeIdOfType(const std::type_index& type) const
{
    for (std::size_t id = 0; id < m_entries.size(); ++id)
        if (m_entries[id].prototype && m_entries[id].prototype->typeIndex() == type)
            return static_cast<std::uint32_t>(id);
    throwCritical<std::runtime_error>("Could not find type!");
}

std::unique_ptr<BufferSet::AbstractBuffer> PersistentTypeIDManager::createBuffer(std::uint32_t id) const
{
    const BufferSet::AbstractBuffer* prototype = m_entries[id].prototype.get();
    if (!prototype)
        throwCritical<std::runtime_error>("Buffer prototype not available for this type!");
    return prototype->createEmptyClone();
}

std::uint32_t PersistentTypeIDManager::persistentTypeIdOfMetaType(int metaTypeId) const
{
    const auto found = m_idOfMetaType.constFind(metaTypeId);
    if (found == m_idOfMetaType.constEnd())
        throwCritical<std::runtime_error>("Could not find QMetaType!");
    return found.value();
}

int PersistentTypeIDManager::metaTypeOfPersistentTypeId(int id) const
{
    if (static_cast<std::uint32_t>(id) >= typeCount())
        throwCritical<std::runtime_error>("Unknown type ID!");
    return m_entries[static_cast<std::size_t>(id)].metaTypeId;
}

} // namespace Merix::Core
