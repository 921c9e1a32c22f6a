# One library per source folder: every .cpp directly in the folder belongs to it.
# zelmar_library(NAME DIRS dir... (relative to src/) [DEPS target ...] [EXCLUDE file.cpp ...])
function(zelmar_library name)
    cmake_parse_arguments(ARG "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
    set(sources)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/src/${dir}/*.c)
        list(APPEND sources ${found})
    endforeach()
    foreach(skip IN LISTS ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "/${skip}$")
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        # Each function and object in a section of its own, so that the
        # program module and the executable keep only what they use (their
        # links collect the rest away, see collect_unused in
        # src/CMakeLists.txt).
        target_compile_options(${name} PRIVATE "$<$<CONFIG:Release,MinSizeRel>:-ffunction-sections;-fdata-sections>")
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# One GoogleTest binary per test folder; each test case becomes a CTest test.
# zelmar_test(NAME DIR dir DEPS target ... [LABELS l ...] [WHOLE] [ENVIRONMENT k=v ...] [RESOURCE_LOCK name]
#             [LAUNCHER command ...])
# WHOLE registers the binary as one CTest test (for tests that share a costly peer).
# LAUNCHER (with WHOLE only) runs the binary through a command, such as xvfb-run.
function(zelmar_test name)
    cmake_parse_arguments(ARG "WHOLE" "DIR;TIMEOUT" "DEPS;LABELS;ENVIRONMENT;RESOURCE_LOCK;LAUNCHER" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
        ZELMAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELMAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_ENVIRONMENT AND NOT ARG_WHOLE)
        list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    if(ARG_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
    if(ARG_LAUNCHER AND NOT ARG_WHOLE)
        message(FATAL_ERROR "zelmar_test(${name}): LAUNCHER needs WHOLE")
    endif()
    if(ARG_WHOLE)
        add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}>)
        set_tests_properties(${name} PROPERTIES ${props})
        if(ARG_ENVIRONMENT)
            # Set on its own: a list of several variables would split among the other properties.
            set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
        endif()
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    endif()
endfunction()

# One fuzz target per parser that reads outside input: fuzz/<name>.cpp defines
# LLVMFuzzerTestOneInput; its seeds lie in fuzz/corpus/<name>/ and the inputs
# that once broke it in fuzz/crashes/<name>/.
# zelmar_fuzz(NAME SOURCE file.cpp ... DEPS target ...)
# With ZELMAR_FUZZ (clang and libFuzzer) it is the fuzzer fuzz_<name>, run by
# `make fuzz`. Otherwise, when the tests are built, it is a plain program that
# runs every seed and every kept crash input once, registered with CTest as
# fuzz_<name>, so that a fault once found stays mended.
function(zelmar_fuzz name)
    cmake_parse_arguments(ARG "" "" "SOURCE;DEPS" ${ARGN})
    if(NOT ZELMAR_FUZZ AND NOT ZELMAR_TESTS)
        return()
    endif()
    set(target fuzz_${name})
    list(TRANSFORM ARG_SOURCE PREPEND ${PROJECT_SOURCE_DIR}/fuzz/)
    if(ZELMAR_FUZZ)
        add_executable(${target} ${ARG_SOURCE})
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
        add_dependencies(fuzzers ${target})
    else()
        add_executable(${target} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
        add_test(NAME ${target} COMMAND ${target}
            ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${PROJECT_SOURCE_DIR}/fuzz/crashes/${name})
        set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests
        ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()
