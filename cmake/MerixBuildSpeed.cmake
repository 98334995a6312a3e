# Unity batches and precompiled headers: what keeps the clean build inside its budget
# (docs/build-budget.md). Both are switched on per target, so every source a folder adds to a
# target joins them without further listing.

# merix_target_unity(<target>): compiles the target's sources in batches of MERIX_UNITY_BATCH_SIZE
# files when MERIX_UNITY_BUILD is on.
function(merix_target_unity target)
    if(MERIX_UNITY_BUILD)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON
            UNITY_BUILD_MODE BATCH
            UNITY_BUILD_BATCH_SIZE ${MERIX_UNITY_BATCH_SIZE})
        # In a batch every source is an included file, so GCC's -Wsubobject-linkage (meant for types of
        # headers) fires on each test fixture or lambda that uses the file's anonymous namespace. The
        # build without batches keeps the warning for real headers.
        target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
endfunction()

# merix_skip_unity(<target> REASON <one line> SOURCES <file>...): the files compile on their own
# instead of in a batch. Paths are relative to the calling folder; the reason is required so that
# every exception says why it exists.
function(merix_skip_unity target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "REASON" "SOURCES")
    if(NOT arg_REASON OR NOT arg_SOURCES)
        message(FATAL_ERROR "merix_skip_unity(${target}): REASON and SOURCES are required")
    endif()
    list(TRANSFORM arg_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
    set_source_files_properties(${arg_SOURCES} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
