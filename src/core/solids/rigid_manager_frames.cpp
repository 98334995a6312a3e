// The rigid manager's state files: one file per saved frame in "RigidData", fixed records in the order of the
// solid list (unique id, then position, orientation, scale, linear and angular velocity), read back into the
// solids' frame caches. Files are written with a 24-byte header ("MXRS", version 3, the record size, 0, the 64-bit
// digest of the records) and 128-byte records of little-endian doubles, so that a run that goes on from a frame
// starts from the state the run that saved it had; files of version 2 (the same without the digest, a 16-byte
// header) and headerless files of 64-byte records of floats (written before) are still read.

#include "core/solids/rigid_manager.h"

#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_body_world.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/content_digest.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QXmlStreamWriter>
#include <QtCore/QtEndian>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <variant>
#include <vector>

namespace Merix::Core {

namespace {

constexpr std::size_t kValuesPerRecord = 15;
// The headerless files of earlier versions: the id and 15 floats.
constexpr std::size_t kFloatRecordSize = 4 + 4 * kValuesPerRecord;
static_assert(kFloatRecordSize == 64);
// Today's: the id, 4 bytes of padding and 15 doubles, after the header.
constexpr std::size_t kRecordSize = 8 + 8 * kValuesPerRecord;
static_assert(kRecordSize == 128);
constexpr char kMagic[4] = { 'M', 'X', 'R', 'S' };
// Version 2 has no digest. A version-3 file read as version 2 (one flipped bit) is refused: its records after a
// 16-byte header leave 8 bytes over.
constexpr std::uint32_t kUncheckedVersion = 2;
constexpr std::uint32_t kVersion = 3;
constexpr std::size_t kUncheckedHeaderSize = 16;
constexpr std::size_t kHeaderSize = 24;

using Record = std::array<char, kRecordSize>;

/// The live state of `solid` (not its frame cache).
Record recordOf(const Rigid& solid)
{
    Record record {};
    qToLittleEndian(static_cast<std::uint32_t>(solid.uniqueID()), record.data());
    const Math::vec3d& position = solid.position();
    const Math::eulerd& orientation = solid.orientation();
    const Math::vec3d& scale = solid.scale();
    const Math::vec3d& linear = solid.linearVelocity();
    const Math::vec3d& angular = solid.angularVelocity();
    const double values[kValuesPerRecord]
        = { position[0], position[1], position[2], orientation[0], orientation[1], orientation[2], scale[0], scale[1],
              scale[2], linear[0], linear[1], linear[2], angular[0], angular[1], angular[2] };
    for (std::size_t k = 0; k < kValuesPerRecord; ++k)
        qToLittleEndian(values[k], record.data() + 8 + 8 * k);
    return record;
}

bool finiteRecord(const Record& record)
{
    for (std::size_t k = 0; k < kValuesPerRecord; ++k)
        if (!std::isfinite(qFromLittleEndian<double>(record.data() + 8 + 8 * k)))
            return false;
    return true;
}

/// The layout of a file's records: where they start, how long each is and whether it holds doubles.
struct StateLayout
{
    std::size_t first = 0;
    std::size_t recordSize = kFloatRecordSize;
    bool doubles = false;
};

/// Value k of the record at `record`.
double valueOf(const char* record, const StateLayout& layout, std::size_t k)
{
    return layout.doubles ? qFromLittleEndian<double>(record + 8 + 8 * k)
                          : static_cast<double>(qFromLittleEndian<float>(record + 4 + 4 * k));
}

RigidFrameCache cacheOf(const char* record, const StateLayout& layout)
{
    double v[kValuesPerRecord];
    for (std::size_t k = 0; k < kValuesPerRecord; ++k)
        v[k] = valueOf(record, layout, k);
    Math::eulerd orientation;
    orientation[0] = v[3];
    orientation[1] = v[4];
    orientation[2] = v[5];
    return RigidFrameCache(Math::vec3d(v[0], v[1], v[2]), orientation, Math::vec3d(v[6], v[7], v[8]),
        Math::vec3d(v[9], v[10], v[11]), Math::vec3d(v[12], v[13], v[14]));
}

/// The layout of a state file of `size` bytes beginning with `content`, or why it cannot be read.
std::variant<StateLayout, QString> layoutOf(const char* content, std::size_t size)
{
    const auto cutShort = [](std::size_t bytes, std::size_t record, const char* where) {
        return QStringLiteral("The rigid state file is cut short: %1 bytes%2 are no whole number of %3-byte records.")
            .arg(bytes)
            .arg(QLatin1String(where))
            .arg(record);
    };
    if (size < sizeof(kMagic) || std::memcmp(content, kMagic, sizeof(kMagic)) != 0) {
        if (size % kFloatRecordSize != 0)
            return cutShort(size, kFloatRecordSize, "");
        return StateLayout {};
    }
    if (size < kUncheckedHeaderSize)
        return QStringLiteral("The rigid state file is cut short: its header takes %1 bytes, the file has %2.")
            .arg(kUncheckedHeaderSize)
            .arg(size);
    const auto version = qFromLittleEndian<std::uint32_t>(content + 4);
    const auto recordSize = qFromLittleEndian<std::uint32_t>(content + 8);
    if ((version != kVersion && version != kUncheckedVersion) || recordSize != kRecordSize)
        return QStringLiteral("The rigid state file has version %1 with %2-byte records; this version reads version "
                              "%3 with %4-byte records.")
            .arg(version)
            .arg(recordSize)
            .arg(kVersion)
            .arg(kRecordSize);
    const std::size_t headerSize = version == kVersion ? kHeaderSize : kUncheckedHeaderSize;
    if (size < headerSize)
        return QStringLiteral("The rigid state file is cut short: its header takes %1 bytes, the file has %2.")
            .arg(headerSize)
            .arg(size);
    if ((size - headerSize) % kRecordSize != 0)
        return cutShort(size - headerSize, kRecordSize, " after its header");
    if (version == kVersion) {
        ContentDigest digest;
        digest.add(content, 16);
        digest.add(content + kHeaderSize, size - kHeaderSize);
        if (digest.value() != qFromLittleEndian<std::uint64_t>(content + 16))
            return QStringLiteral("The rigid state file is damaged: its bytes do not match the digest it was written "
                                  "with.");
    }
    return StateLayout { headerSize, kRecordSize, true };
}

/// Whether `name` can stand as an XML element name (letters, digits, ".", "-" and "_", not starting with a
/// digit, "." or "-").
bool isXmlName(const QString& name)
{
    if (name.isEmpty())
        return false;
    const QChar first = name.front();
    if (!first.isLetter() && first != u'_')
        return false;
    for (const QChar c : name)
        if (!c.isLetterOrNumber() && c != u'_' && c != u'-' && c != u'.')
            return false;
    return true;
}

} // namespace

Constants::ReturnType RigidManager::saveFrameData(bool force)
{
    if (m_solids.empty())
        return Constants::ReturnType::ReturnSuccess;
    fullCachePath(true);
    // A state that is not finite would make the frame unreadable (cacheFrame refuses it): the frame is not saved,
    // and the run that reached it fails, before any solid keeps it in its cache.
    for (const ParticleRigid* solid : m_solids)
        if (solid->needsSaveTransformFrameData() && !finiteRecord(recordOf(*solid)))
            throwCritical<std::runtime_error>(
                QStringLiteral("The state of \"%1\" at %2 s holds values that are not finite numbers: the frame is "
                               "not saved.")
                    .arg(solid->objectName())
                    .arg(sceneContext() ? sceneContext()->sceneState().m_time : 0.0)
                    .toStdString());
    std::vector<const ParticleRigid*> kept;
    kept.reserve(m_solids.size());
    for (ParticleRigid* solid : m_solids) {
        solid->saveFrameDataIfNecessary(force);
        if (solid->needsSaveTransformFrameData())
            kept.push_back(solid);
    }
    if (kept.empty() || !scene())
        return Constants::ReturnType::ReturnSuccess;
    const SceneState& state = sceneContext()->sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    const QString path = m_frameStorageItem->absolutePath({ frame });
    // Without a cache directory there is nowhere to keep the frame.
    if (path.isEmpty())
        return Constants::ReturnType::ReturnSuccess;

    // The new file replaces the old one only once it is written whole.
    FileReplacement file(path);
    if (!file.open())
        throwSolverDataWriteFailure(path, file.errorString());
    std::ostream& stream = file.stream();
    std::array<char, kHeaderSize> header {};
    std::memcpy(header.data(), kMagic, sizeof(kMagic));
    qToLittleEndian(kVersion, header.data() + 4);
    qToLittleEndian(static_cast<std::uint32_t>(kRecordSize), header.data() + 8);
    // The digest covers the header's first 16 bytes and the records, which are made first.
    std::vector<Record> records;
    records.reserve(kept.size());
    ContentDigest digest;
    digest.add(header.data(), 16);
    for (const ParticleRigid* solid : kept) {
        records.push_back(recordOf(*solid));
        digest.add(records.back().data(), records.back().size());
    }
    qToLittleEndian(digest.value(), header.data() + 16);
    stream.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (std::size_t k = 0; k < records.size(); ++k) {
        stream.write(records[k].data(), static_cast<std::streamsize>(records[k].size()));
        if (sceneContext()->sceneNode().consoleDebug())
            qInfo() << "Saved frame " << frame << " of " << kept[k]->objectName();
    }
    if (!stream || !file.commit())
        throwSolverDataWriteFailure(path, file.errorString());
    m_unreadableStateFiles.erase(frame);
    return Constants::ReturnType::ReturnSuccess;
}

Constants::ReturnType RigidManager::cacheFrame(int frame)
{
    SceneContext* owner = sceneContext();
    if (!owner || !owner->sceneNode().isInitialized())
        return Constants::ReturnType::ReturnFail;
    const QString path = m_frameStorageItem->absolutePath({ frame });
    // As the scene file: a FIFO would keep the reader waiting, a device be read without end.
    QFile file;
    FileReadRefusal refusal;
    const bool opened = openDataFile(file, path, QIODevice::ReadOnly, &refusal);
    QString cause = refusal.notRegular ? refusal.cause : QString();
    if (!opened && cause.isEmpty())
        return Constants::ReturnType::ReturnCannotOpenFile;
    const QByteArray content = cause.isEmpty() ? file.readAll() : QByteArray();
    const auto size = static_cast<std::size_t>(content.size());
    StateLayout layout;
    // A damaged file gives no pose at all: a solid put where damaged bytes say would move the liquid around it.
    if (cause.isEmpty() && file.error() != QFileDevice::NoError) {
        cause = file.errorString();
    } else if (cause.isEmpty()) {
        std::variant<StateLayout, QString> read = layoutOf(content.constData(), size);
        if (const QString* refused = std::get_if<QString>(&read))
            cause = *refused;
        else
            layout = std::get<StateLayout>(read);
    }
    const std::size_t records = cause.isEmpty() ? (size - layout.first) / layout.recordSize : 0;
    const auto recordAt = [&](std::size_t r) { return content.constData() + layout.first + r * layout.recordSize; };
    for (std::size_t r = 0; r < records && cause.isEmpty(); ++r)
        for (std::size_t k = 0; k < kValuesPerRecord; ++k)
            if (!std::isfinite(valueOf(recordAt(r), layout, k))) {
                cause = QStringLiteral("Record %1 holds values that are not finite numbers.").arg(r + 1);
                break;
            }
    if (!cause.isEmpty()) {
        const QString message = QStringLiteral("Error while reading file: ") + path + QStringLiteral(": ") + cause;
        qCritical().noquote() << message;
        m_unreadableStateFiles[frame] = message;
        return Constants::ReturnType::ReturnFail;
    }
    m_unreadableStateFiles.erase(frame);
    for (std::size_t r = 0; r < records; ++r) {
        const char* record = recordAt(r);
        auto* solid = dynamic_cast<Rigid*>(owner->findNode(qFromLittleEndian<std::uint32_t>(record)));
        if (solid)
            solid->cacheFrame(cacheOf(record, layout), frame);
    }
    return Constants::ReturnType::ReturnSuccess;
}

void RigidManager::noteUnreadableFrame(const SceneContext& owner)
{
    const SceneState& state = owner.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    const QString path = m_frameStorageItem->absolutePath({ frame });
    const bool exists = !path.isEmpty() && QFileInfo::exists(path);
    if (const auto found = m_unreadableStateFiles.find(frame); found != m_unreadableStateFiles.end()) {
        if (exists) {
            owner.noteUnreadableFrame(found->second);
            return;
        }
        m_unreadableStateFiles.erase(found);
    }
    if (frame < 0)
        return;
    // A solid whose state lies in frames before and after this one saved this frame too: its state was lost. A
    // solid that gained its state only later (created, or made dynamic, after the run) has no earlier frame.
    const auto key = static_cast<std::uint32_t>(frame);
    for (const ParticleRigid* solid : m_solids) {
        if (!solid->needsSaveTransformFrameData())
            continue;
        const std::map<std::uint32_t, RigidFrameCache>& frames = solid->frameCache();
        const auto after = frames.lower_bound(key);
        if (after == frames.begin() || after == frames.end() || after->first == key)
            continue;
        const QString message = exists ? QStringLiteral("Error while reading file: ") + path
                + QStringLiteral(": It holds no state of \"") + solid->objectName() + QStringLiteral("\".")
                                       : solid->objectName() + QStringLiteral(": Cannot load ") + path;
        qCritical().noquote() << message;
        owner.noteUnreadableFrame(message);
    }
}

void RigidManager::loadAvailableFramesToCache()
{
    for (ParticleRigid* solid : m_solids) {
        solid->clearRigidCache();
        solid->setCacheInformation(-1, 0, true);
    }
    m_frameStorageItem->forAllExistingFiles(
        [this](const Storage::ModelFramePathValues& values) { cacheFrame(values.frame); }, nullptr);
}

void RigidManager::cacheStoredFrames()
{
    const SceneContext* owner = sceneContext();
    if (m_framesCached || m_solids.empty() || !owner || !owner->sceneNode().isInitialized())
        return;
    loadAvailableFramesToCache();
    m_framesCached = true;
    for (ParticleRigid* solid : m_solids)
        solid->settleStartOfOpenedScene();
}

Constants::ReturnType RigidManager::loadFrameData(bool force)
{
    SceneContext* owner = sceneContext();
    if (m_solids.empty() || !owner || !owner->sceneNode().isInitialized())
        return Constants::ReturnType::ReturnSuccess;
    cacheStoredFrames();
    const bool simulating = owner->sceneState().m_isSimulating;
    for (ParticleRigid* solid : m_solids) {
        if (simulating && solid->behavior() != Node::NodeState::cache)
            continue;
        solid->loadFrameDataIfNecessary(force);
        if (owner->sceneNode().consoleDebug())
            qInfo() << "Loaded frame " << solid->getCurrentObjectFrame() << " of " << solid->objectName();
    }
    // A run saves the frames it simulates: only a replayed frame can lack what was saved.
    if (!simulating)
        noteUnreadableFrame(*owner);
    if (m_rigidBodyWorld)
        m_rigidBodyWorld->setStatisticsChanged();
    return Constants::ReturnType::ReturnSuccess;
}

bool RigidManager::writeFrameInfo(QXmlStreamWriter& writer, int) const
{
    writer.writeStartElement(QStringLiteral("Rigids"));
    for (const ParticleRigid* solid : m_solids) {
        // Object names such as "Box 1" are no XML names; such a solid is written under its name as attribute.
        const QString name = solid->objectName();
        if (isXmlName(name)) {
            writer.writeStartElement(name);
        } else {
            writer.writeStartElement(QStringLiteral("Rigid"));
            writer.writeAttribute(QStringLiteral("name"), name);
        }
        const FrameInfo& info = solid->frameInfo();
        writer.writeStartElement(QStringLiteral("frameInfo"));
        writer.writeAttribute(QStringLiteral("first"), QString::number(info.first));
        writer.writeAttribute(QStringLiteral("last"), QString::number(info.last));
        writer.writeAttribute(QStringLiteral("complete"), info.complete ? QStringLiteral("1") : QStringLiteral("0"));
        writer.writeEndElement();
        writer.writeEndElement();
    }
    writer.writeEndElement();
    return true;
}

void RigidManager::cleanSavedData()
{
    for (ParticleRigid* solid : m_solids)
        solid->cleanData();
}

} // namespace Merix::Core
