// Test-only companion module of _merixpy: it reaches into the core where the scripting interface has no
// door yet (throwing core exceptions, logging from threads, creating and deleting objects).

#include "bindings/bindings.h"
#include "bindings/object_handles.h"

#include "core/objects/connection_slot_interface.h"
#include "core/objects/node.h"
#include "core/parallel/executable_settings.h"
#include "core/scene/scene.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/constants.h"
#include "core/utility/exceptions.h"

#include <pybind11/stl.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>

#include <omp.h>

#include <cstdio>
#include <thread>
#include <tuple>

namespace py = pybind11;
using Merix::merixpy::ObjectArg;
using namespace Merix::Core;

namespace {

class DerivedInvalidFileError : public InvalidFileError
{
public:
    using InvalidFileError::InvalidFileError;
};

void throwCore(const std::string& kind, const std::string& message)
{
    if (kind == "file_not_found")
        throw FileNotFoundError(message);
    if (kind == "invalid_file")
        throw InvalidFileError(message);
    if (kind == "derived_invalid_file")
        throw DerivedInvalidFileError(message);
    if (kind == "group")
        throw GroupError(message);
    throw std::runtime_error(message);
}

void logMessage(const std::string& type, const std::string& text)
{
    const QString message = QString::fromStdString(text);
    if (type == "debug")
        qDebug().noquote() << message;
    else if (type == "info")
        qInfo().noquote() << message;
    else if (type == "warning")
        qWarning().noquote() << message;
    else
        qCritical().noquote() << message;
}

/// Logs one line from each of `threads` OpenMP threads while the calling thread keeps the interpreter lock.
void logFromThreads(int threads)
{
#pragma omp parallel num_threads(threads)
    {
        qInfo().noquote() << QStringLiteral("line from thread %1").arg(omp_get_thread_num());
    }
}

py::object createObject(ObjectArg<Scene> scene, const std::string& type, const std::string& name)
{
    Node* node = scene.required().createObject(
        QString::fromStdString(type), QString::fromStdString(name), Constants::InitMode::New, 0);
    return Merix::merixpy::toPython(node);
}

/// Deletes a node through its scene, then runs the deferred deletion the scene asks for: on the calling
/// thread, or on another thread while the interpreter lock is released.
bool deleteObject(ObjectArg<Scene> scene, ObjectArg<Node> node, bool onOtherThread)
{
    Node* target = &node.required();
    if (!scene.required().deleteObject(target, false))
        return false;
    if (!onOtherThread) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return true;
    }
    QCoreApplication::removePostedEvents(target, QEvent::DeferredDelete);
    py::gil_scoped_release release;
    std::thread([target] { delete target; }).join();
    return true;
}

/// Writes "destroyed <name>" to stderr when the object is deleted, so a test sees teardown order.
void reportDestruction(ObjectArg<Node> node)
{
    const std::string name = node.required().objectName().toStdString();
    QObject::connect(&node.required(), &QObject::destroyed, [name] {
        std::fprintf(stderr, "destroyed %s\n", name.c_str());
        std::fflush(stderr);
    });
}

/// The node's slots as (label, output, type name, reachable from scripts, peer count).
std::vector<std::tuple<std::string, bool, std::string, bool, std::size_t>> slotsOf(ObjectArg<Node> node)
{
    std::vector<std::tuple<std::string, bool, std::string, bool, std::size_t>> result;
    const Node::SlotMap* map = node.required().getSlotMap();
    for (const auto* side : { &map->outputs(), &map->inputs() }) {
        for (ConnectionSlotInterface* slot : *side) {
            result.emplace_back(slot->getLabel().toStdString(), slot->isOutput(), slot->getTypeName().toStdString(),
                slot->isUserAccessible(), slot->size());
        }
    }
    return result;
}

/// Logs `text` from a new thread while the calling thread waits without the interpreter lock, the release
/// counted for the printer (GilRelease) or not.
void logOnThread(const std::string& text, bool counted)
{
    auto work = [&] { std::thread([&] { qInfo().noquote() << QString::fromStdString(text); }).join(); };
    if (counted) {
        Merix::merixpy::GilRelease release;
        work();
    } else {
        py::gil_scoped_release release;
        work();
    }
}

/// Adds an empty statistic sequence to the node's recorder, hidden from users or not.
void addStatistic(ObjectArg<Node> node, const std::string& name, bool hidden)
{
    FloatRecorder::Sequence& sequence = node.required().statisticsRecorder()->getOrCreateSequence(
        StatisticMetaInfo::Identifier(name, StatisticType::None()), name);
    if (hidden)
        sequence.m_metaInfo->m_msgTypes |= StatisticMetaInfo::MsgHidden;
}

} // namespace

PYBIND11_MODULE(_merixpy_testhooks, m)
{
    m.def("version_error", [](const std::string& text) {
        return Merix::merixpy::interpreterVersionError(text.c_str(), PY_MAJOR_VERSION, PY_MINOR_VERSION);
    });
    m.def("throw_core", &throwCore);
    m.def("log", &logMessage);
    m.def("log_from_threads", &logFromThreads);
    m.def("log_on_thread", &logOnThread);
    m.def("create_object", &createObject);
    m.def("delete_object", &deleteObject);
    m.def("report_destruction", &reportDestruction);
    m.def("resource_path", [] { return ExecutableSettings::Instance()->resourcePath.toStdString(); });
    m.def("slots", &slotsOf);
    m.def("add_statistic", &addStatistic);
    m.def("address", [](ObjectArg<Node> node) { return reinterpret_cast<std::uintptr_t>(node.get()); });
}
