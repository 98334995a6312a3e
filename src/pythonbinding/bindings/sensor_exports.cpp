#include "sensor_exports.h"

#include "bindings.h"
#include "buffer_views.h"
#include "object_handles.h"
#include "progress_worker.h"

#include "core/buffers/buffer_set.h"
#include "core/scene/scene.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/sensor_mesh.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/thermal_sensor.h"
#include "core/sensors/y_plus_sensor.h"
#include "core/utility/progress_interface.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

namespace py = pybind11;

namespace Merix::merixpy {

std::vector<std::string> toStdStringList(
    const std::vector<std::string>& requested, const std::vector<std::string>& measured)
{
    for (const std::string& name : requested) {
        // Every table begins with the positions, so asking for them is no mistake.
        if (name == "Position" || std::find(measured.begin(), measured.end(), name) != measured.end())
            continue;
        std::string known;
        for (const std::string& value : measured)
            known += (known.empty() ? "" : ", ") + value;
        throw py::value_error("The sensor measures no value named '" + checkedUtf8(name, "value name")
            + "'; its values are: " + known + ".");
    }
    std::vector<std::string> selection;
    selection.reserve(measured.size());
    for (const std::string& name : measured)
        selection.push_back(std::find(requested.begin(), requested.end(), name) != requested.end() ? name : "");
    return selection;
}

template <class Sensor>
void register_csv_and_bufferset_export(py::handle cls)
{
    addMethod(
        cls, "names_of_measured_values", [](ObjectArg<Sensor> self) { return self.required().namesOfMeasuredValues(); },
        "The names of the values the sensor can export, in its order.");
    addMethod(
        cls, "export_sample_data_to_csv",
        [](ObjectArg<Sensor> self, FrameArg first, FrameArg last, bool local, const std::vector<std::string>& names,
            py::function cancel, py::object status) {
            Sensor& sensor = self.required();
            Core::Scene* scene = sensor.scene();
            if (!scene)
                throw std::runtime_error("The sensor " + sensor.objectName().toStdString() + " is in no scene.");
            // Held from here: the frames clamped below stay stored until the job has exported them.
            const BusySceneMark hold(scene);
            const int threads = scene->threadInformation().threads();
            // Both are checked before the job starts: a wrong name or a range of frames never stored writes nothing.
            const std::vector<std::string> selection = toStdStringList(names, sensor.namesOfMeasuredValues());
            const auto [from, to] = storedFrames(*scene, first, last);
            // The job runs while this call waits for it, so it may refer to the call's values.
            const std::function<void(Core::ProgressInterface*)> job
                = [&selection, &sensor, from = from, to = to, &local](Core::ProgressInterface* progress) {
                      sensor.exportSampleDataToCSV(from, to, local, selection, progress);
                  };
            progressInterfaceAsyncWorker(std::move(cancel), std::move(status), job, threads, "CSV export", scene);
        },
        py::arg("first"), py::arg("last"), py::arg("local"), py::arg("names"), py::arg("cancel"), py::arg("status"),
        "Writes one CSV file of the samples per frame first..last (local: in the solid's own frame), the frames "
        "clamped to the scene's frames; cancel() is asked every 0.2 s, status(percent, frame, done) told unless "
        "None. ValueError for a name the sensor does not measure and for frames wholly beyond the scene's or "
        "last < first; RuntimeError when a file cannot be written." MERIXPY_VIEWS_REFUSAL_DOC);
    addMethod(
        cls, "get_sensor_buffer",
        [](ObjectArg<Sensor> self, bool local, const std::vector<std::string>& names) {
            Sensor& sensor = self.required();
            std::unique_ptr<Core::BufferSet> set
                = sensor.exportSampleDataToBufferSet(local, toStdStringList(names, sensor.namesOfMeasuredValues()));
            if (!set)
                throw std::runtime_error("Could not create sensor buffer. Check if the object is set up properly.");
            return std::make_unique<OwningBufferSetWrapper>(std::move(set), moduleShared().advancedSwitch);
        },
        py::arg("local"), py::arg("names"),
        "A new BufferSet of the named values of the current state; ValueError for a name the sensor does not "
        "measure, RuntimeError when the sensor cannot export.");
}

template void register_csv_and_bufferset_export<Core::SensorPlane>(py::handle cls);
template void register_csv_and_bufferset_export<Core::ForceSensor>(py::handle cls);
template void register_csv_and_bufferset_export<Core::HeightSensor>(py::handle cls);
template void register_csv_and_bufferset_export<Core::YPlusSensor>(py::handle cls);
template void register_csv_and_bufferset_export<Core::ThermalSensor>(py::handle cls);
template void register_csv_and_bufferset_export<Core::MeshSensor>(py::handle cls);
template void register_csv_and_bufferset_export<Core::SensorMesh>(py::handle cls);

} // namespace Merix::merixpy
