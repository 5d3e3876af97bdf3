# Helpers shared by every folder's CMakeLists.txt.

# A test's time limit only catches a hang: the display tests take minutes
# under ThreadSanitizer on a busy machine.
if(BOX_SANITIZE STREQUAL "thread")
  set(BOX_TEST_TIMEOUT 900)
else()
  set(BOX_TEST_TIMEOUT 300)
endif()

# Test code builds without optimisation: with the sanitizers, -O2 makes a
# test file take up to a minute to compile, and the code under test keeps
# its optimisation. OPTIMIZED keeps the build's optimisation. std::regex in
# tests trips a false warning of GCC 12.
function(box_test_code target)
  cmake_parse_arguments(T "OPTIMIZED" "" "" ${ARGN})
  if(NOT T_OPTIMIZED)
    target_compile_options(${target} PRIVATE -O0)
    # AddressSanitizer's checks as calls into its run-time rather than code
    # written out at every access: the same checks, a fifth less to compile.
    if(BOX_SANITIZE MATCHES "address")
      target_compile_options(${target} PRIVATE --param=asan-instrumentation-with-call-threshold=0)
    endif()
    get_target_property(type ${target} TYPE)
    if(TARGET box_test_header AND type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "box_test_header")
      target_precompile_headers(${target} REUSE_FROM box_test_header)
    endif()
  endif()
  target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
endfunction()

# GoogleTest's header, which every test file includes, parsed once for the
# unoptimised test programs of the tree instead of once per file (a fifth of
# a test file's compile time). It is made by an empty program of its own, so
# that it is compiled exactly as the test programs are. A tree built through
# a compiler cache (ccache) goes without: the cache cannot keep files
# compiled with a precompiled header, and spares the parse itself.
function(box_test_header)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/box_test_header.cpp CONTENT "int main() { return 0; }\n")
  add_executable(box_test_header ${CMAKE_BINARY_DIR}/box_test_header.cpp)
  target_link_libraries(box_test_header PRIVATE GTest::gtest)
  target_precompile_headers(box_test_header PRIVATE <gtest/gtest.h>)
  box_test_code(box_test_header)
endfunction()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(box_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# box_library(NAME src...): one folder's static library, linked into the program.
function(box_library name)
  add_library(${name} STATIC ${ARGN})
  set_property(GLOBAL APPEND PROPERTY BOX_PROGRAM_LIBS ${name})
endfunction()

# Registers the GoogleTest executable NAME with CTest, as one test or, with
# SPLIT suite..., as one test per named suite (NAME.SUITE) and one for the
# rest (NAME.others), so that a parallel run is not left waiting on one long
# program. BOX_TESTS in the caller names what was registered.
function(box_add_gtest name)
  cmake_parse_arguments(T "" "" "SPLIT" ${ARGN})
  if(NOT T_SPLIT)
    add_test(NAME ${name} COMMAND ${name})
    set(BOX_TESTS ${name} PARENT_SCOPE)
    return()
  endif()
  set(tests)
  set(named)
  foreach(suite IN LISTS T_SPLIT)
    add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
    list(APPEND tests ${name}.${suite})
    list(APPEND named ${suite}.*)
  endforeach()
  list(JOIN named ":" named)
  add_test(NAME ${name}.others COMMAND ${name} --gtest_filter=-${named})
  set(BOX_TESTS ${tests} ${name}.others PARENT_SCOPE)
endfunction()

# box_unit_test(NAME SOURCES src... LIBS lib... [THREADED] [OPTIMIZED] [LABELS l...]
#               [SPLIT suite...])
# A GoogleTest executable run by CTest. THREADED tests also run in the
# ThreadSanitizer build. OPTIMIZED tests keep the build's optimisation: they
# check whole screens pixel by pixel, which unoptimised takes half as long
# again under ThreadSanitizer.
function(box_unit_test name)
  cmake_parse_arguments(T "THREADED;OPTIMIZED" "" "SOURCES;LIBS;LABELS;SPLIT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_OPTIMIZED)
    box_test_code(${name} OPTIMIZED)
  else()
    box_test_code(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} box_source_dir GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  # Helpers shared by the tests: "common/temp_dir.h", "common/wait_until.h".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(labels unit ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY BOX_THREADED_TESTS ${name})
  endif()
  box_add_gtest(${name} SPLIT ${T_SPLIT})
  set_tests_properties(${BOX_TESTS} PROPERTIES LABELS "${labels}" TIMEOUT ${BOX_TEST_TIMEOUT})
  set(BOX_TESTS ${BOX_TESTS} PARENT_SCOPE)
endfunction()

# box_e2e_test(NAME SOURCES src... [LIBS lib...] [THREADED] [SPLIT suite...]): a GoogleTest
# executable that runs the program of its build tree in its own namespaces
# (tests/e2e/harness). Where namespaces cannot be made it is skipped, and
# with CI=true it fails. THREADED tests also run in the ThreadSanitizer build.
function(box_e2e_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS;SPLIT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  box_test_code(${name})
  target_link_libraries(${name} PRIVATE e2e_main e2e_harness ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  add_dependencies(${name} mirrorbox)
  set(labels e2e)
  if(T_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY BOX_THREADED_TESTS ${name})
  endif()
  box_add_gtest(${name} SPLIT ${T_SPLIT})
  # 77: the harness found no way to make namespaces here. An end-to-end test
  # takes tens of seconds: they start before the unit tests, which then fill
  # the gaps at the end of a parallel run.
  set_tests_properties(${BOX_TESTS} PROPERTIES LABELS "${labels}" TIMEOUT ${BOX_TEST_TIMEOUT} SKIP_RETURN_CODE 77
                       COST 100)
  set(BOX_TESTS ${BOX_TESTS} PARENT_SCOPE)
endfunction()
