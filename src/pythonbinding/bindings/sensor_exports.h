#pragma once

// The methods through which scripts read out what a sensor has measured: its value names, its per-sample data of
// a range of frames as CSV files (a progress job) and its current samples as a buffer set.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace Merix::merixpy {

/// The selection list the core exports take: one entry per name the sensor measures, in the sensor's order, that
/// name where `requested` holds it (exact, case-sensitive) and the empty string elsewhere; order and repetitions of
/// `requested` do not matter; "Position", which every table holds, may be named. A requested name the sensor does
/// not measure: ValueError naming it and the sensor's names.
std::vector<std::string> toStdStringList(
    const std::vector<std::string>& requested, const std::vector<std::string>& measured);

/// Adds "names_of_measured_values", "export_sample_data_to_csv" and "get_sensor_buffer" to the Python class of the
/// core sensor class `Sensor`. Instantiated for the sensor classes in sensor_exports.cpp.
template <class Sensor>
void register_csv_and_bufferset_export(pybind11::handle cls);

} // namespace Merix::merixpy
