# Writes build_info_stamp.h (git hash, branch, configure time, release numbers) into <out_dir>.
# The values are those of the configure step; outside a git checkout hash and branch are "unknown".

set(MERIX_BUILD_PRERELEASE "" CACHE STRING "Pre-release text stamped into the library's version (empty for a release)")

function(merix_write_build_info out_dir)
    set(hash "unknown")
    set(branch "unknown")
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
            WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
            RESULT_VARIABLE hash_result OUTPUT_VARIABLE hash_output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(hash_result EQUAL 0 AND hash_output MATCHES "^[0-9a-f]+$")
            string(SUBSTRING "${hash_output}" 0 7 hash)
            execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --abbrev-ref HEAD
                WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                RESULT_VARIABLE branch_result OUTPUT_VARIABLE branch_output ERROR_QUIET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(branch_result EQUAL 0 AND NOT branch_output STREQUAL "")
                set(branch "${branch_output}")
            endif()
        endif()
    endif()
    # Branch names may hold characters that a C string literal must escape.
    string(REPLACE "\\" "\\\\" branch "${branch}")
    string(REPLACE "\"" "\\\"" branch "${branch}")

    set(MERIX_GIT_HASH "${hash}")
    set(MERIX_GIT_BRANCH "${branch}")
    # Honours SOURCE_DATE_EPOCH for reproducible builds.
    string(TIMESTAMP MERIX_BUILD_TIMESTAMP "%Y-%m-%dT%H:%M:%S" UTC)
    configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/core/utility/build_info_stamp.h.in"
        "${out_dir}/build_info_stamp.h" @ONLY)
    message(STATUS "Merix: build ${PROJECT_VERSION} from ${hash} (${branch}), configured ${MERIX_BUILD_TIMESTAMP}")
endfunction()
