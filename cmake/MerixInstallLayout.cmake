# Where `cmake --install` puts the engine below its prefix, and the relative paths between those folders that the
# installed files use to find each other: the installed tree works from any prefix and any working directory,
# without environment variables, and may be moved as a whole.

include(GNUInstallDirs)

set(MERIX_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Folder below the prefix that receives the Python package merix (the system Python's layout on Debian)")
set(MERIX_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/merix")
set(MERIX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Merix")

# merix_install_relative_path(<out> <from> <to>): the path from the installed folder <from> to <to>, both relative
# to the prefix (or absolute), as the installed files use it at run time.
function(merix_install_relative_path out from to)
    foreach(dir from to)
        if(NOT IS_ABSOLUTE "${${dir}}")
            set(${dir} "/prefix/${${dir}}")
        endif()
    endforeach()
    file(RELATIVE_PATH relative "${from}" "${to}")
    if(relative STREQUAL "")
        set(relative ".")
    endif()
    set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# The core library finds the files it loads at run time (the display meshes) from its own folder.
merix_install_relative_path(MERIX_DATA_FROM_LIBRARY "${CMAKE_INSTALL_LIBDIR}" "${MERIX_INSTALL_DATADIR}")
# The installed programs and the Python module find the core library through run paths relative to themselves.
merix_install_relative_path(MERIX_LIBRARY_FROM_BINARIES "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
merix_install_relative_path(MERIX_LIBRARY_FROM_PYTHON "${MERIX_INSTALL_PYTHONDIR}/merix" "${CMAKE_INSTALL_LIBDIR}")
