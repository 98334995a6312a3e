# Compiler, output and tool settings shared by every target of the engine.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Every executable (tests, examples, benchmarks) lands in one folder; later resources are placed beside them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")

# Qt's "slots" and "signals" keywords clash with the Python headers.
add_compile_definitions(QT_NO_KEYWORDS)

find_program(MERIX_CCACHE ccache)
if(MERIX_CCACHE)
    set(_merix_launcher "${CMAKE_COMMAND}" -E env
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
        "${MERIX_CCACHE}")
    set(CMAKE_C_COMPILER_LAUNCHER ${_merix_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_merix_launcher})
    message(STATUS "Merix: compiling through ccache (${MERIX_CCACHE})")
endif()

# lld links the large sanitizer executables in a fraction of ld.bfd's time (docs/build-budget.md); where the
# compiler cannot use it (lld not installed, another toolchain) the default linker stays.
option(MERIX_USE_LLD "Link with lld when the compiler accepts -fuse-ld=lld" ON)
if(MERIX_USE_LLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" MERIX_LINKER_LLD_WORKS)
    if(MERIX_LINKER_LLD_WORKS)
        add_link_options(-fuse-ld=lld)
        message(STATUS "Merix: linking with lld")
    endif()
endif()

# Run paths are written as DT_RPATH, which the loader searches before LD_LIBRARY_PATH (a DT_RUNPATH comes after it):
# a program or module of the build tree loads the library of its own build, and an installed one that of its own
# prefix ($ORIGIN/../lib; the install rewrites the entry and keeps its kind), also where LD_LIBRARY_PATH names
# another install. Open MPI's mpiexec started by its full path sets LD_LIBRARY_PATH=/usr/lib for what it starts.
add_link_options(LINKER:--disable-new-dtags)

if(MERIX_SANITIZE)
    set(_merix_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_compile_options(${_merix_sanitize_flags})
    add_link_options(-fsanitize=address,undefined)
    message(STATUS "Merix: AddressSanitizer and UndefinedBehaviorSanitizer enabled")
endif()

# Warnings for the engine's own code; third-party headers come in as system includes. GCC's -Wpsabi notes that a
# 32-byte vector (the eight-lane type, simd_float8.h) is passed differently with and without AVX: the engine never
# passes one across a library boundary, so the note is off.
function(merix_target_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-psabi)
endfunction()

# merix_eight_lane_sources(<target> SOURCES <file>...): sources whose loops have an eight-lane form compiled for AVX2
# through function attributes (src/core/utility/math/lane_width.h). Both forms must give the same bits, so no
# product and sum may be fused (-ffp-contract=off; the AVX2 target of those functions leaves FMA out as well). The
# files compile outside the unity batches, where their option would reach the other files of a batch.
function(merix_eight_lane_sources target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
    list(TRANSFORM arg_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
    set_source_files_properties(${arg_SOURCES} TARGET_DIRECTORY ${target}
        PROPERTIES COMPILE_OPTIONS "-ffp-contract=off" SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
