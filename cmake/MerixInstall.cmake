# What `cmake --install <build> --prefix P` puts below P (docs/decisions/build.md):
#   lib/libMerixCore.so*                    the library (component Runtime)
#   share/merix/Meshes/                     the files it loads at run time (Runtime)
#   bin/merix_mpi_run                       the program that runs a saved scene on several workers (Runtime)
#   include/merix/core/...                  the headers a host includes as "core/..." (Development)
#   lib/cmake/Merix/                        the CMake package: find_package(Merix) gives Merix::Core (Development)
#   lib/python3/dist-packages/merix/        the Python package: `import merix`; `_merixpy` beside it (Python)
# The component PythonBundle, installed only when named, adds the library and its meshes to the Python package
# folder itself: the self-contained package that `pip install .` builds (setup.py).

include(CMakePackageConfigHelpers)

set_target_properties(MerixCore PROPERTIES EXPORT_NAME Core)
install(TARGETS MerixCore EXPORT MerixTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime NAMELINK_COMPONENT Development)
# Every header of the library but the one that includes assimp, a library the headers a host includes never need.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/core/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/merix/core"
    COMPONENT Development
    FILES_MATCHING PATTERN "*.h"
    PATTERN "assimp_progress_adapter.h" EXCLUDE)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/resources/Meshes" DESTINATION "${MERIX_INSTALL_DATADIR}" COMPONENT Runtime)

if(TARGET merix_mpi_run)
    set_target_properties(merix_mpi_run PROPERTIES INSTALL_RPATH "$ORIGIN/${MERIX_LIBRARY_FROM_BINARIES}")
    install(TARGETS merix_mpi_run RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
endif()

# The CMake package. Qt Core, OpenMP and units are in the library's interface (its headers use them); the other
# libraries it links stay its own. units comes as its CMake package's target where the build found that.
get_target_property(_merix_interface MerixCore INTERFACE_LINK_LIBRARIES)
if("units::units" IN_LIST _merix_interface)
    set(MERIX_UNITS_DEPENDENCY "find_dependency(units CONFIG)")
else()
    set(MERIX_UNITS_DEPENDENCY "")
endif()
install(EXPORT MerixTargets NAMESPACE Merix:: FILE MerixTargets.cmake DESTINATION "${MERIX_INSTALL_CMAKEDIR}"
    COMPONENT Development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/MerixConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/package/MerixConfig.cmake" INSTALL_DESTINATION "${MERIX_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/MerixConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/MerixConfig.cmake" "${PROJECT_BINARY_DIR}/package/MerixConfigVersion.cmake"
    DESTINATION "${MERIX_INSTALL_CMAKEDIR}" COMPONENT Development)

if(MERIX_BUILD_PYTHON)
    # The loader and the module's library in the package folder; the library finds the core in the same folder
    # (the self-contained package) or in the prefix's library folder.
    set(_merix_python_package "${MERIX_INSTALL_PYTHONDIR}/merix")
    set_target_properties(merixpy_bindings PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${MERIX_LIBRARY_FROM_PYTHON}")
    install(TARGETS _merixpy merixpy_bindings LIBRARY DESTINATION "${_merix_python_package}" COMPONENT Python)
    install(FILES "${PROJECT_SOURCE_DIR}/src/pythonbinding/package/merix/__init__.py"
        DESTINATION "${_merix_python_package}" COMPONENT Python)
    install(FILES "${PROJECT_SOURCE_DIR}/src/pythonbinding/package/_merixpy.py"
        DESTINATION "${MERIX_INSTALL_PYTHONDIR}" COMPONENT Python)
    install(TARGETS MerixCore LIBRARY DESTINATION "${_merix_python_package}" COMPONENT PythonBundle
        NAMELINK_SKIP EXCLUDE_FROM_ALL)
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/resources/Meshes" DESTINATION "${_merix_python_package}"
        COMPONENT PythonBundle EXCLUDE_FROM_ALL)
endif()
