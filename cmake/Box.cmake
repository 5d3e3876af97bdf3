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
    # UndefinedBehaviorSanitizer checks the box's code, which the tests run,
    # not the tests' own: its checks on GoogleTest's templates took two
    # fifths of a test file's compile time. Test code keeps AddressSanitizer.
    if(BOX_SANITIZE MATCHES "undefined")
      target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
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
# program. PROGRAM and FILTER run NAME as the suites FILTER names in another
# program. BOX_TESTS in the caller names what was registered.
function(box_add_gtest name)
  cmake_parse_arguments(T "" "PROGRAM;FILTER" "SPLIT" ${ARGN})
  if(NOT T_PROGRAM)
    set(T_PROGRAM ${name})
  endif()
  if(NOT T_SPLIT)
    if(T_FILTER)
      add_test(NAME ${name} COMMAND ${T_PROGRAM} --gtest_filter=${T_FILTER})
    else()
      add_test(NAME ${name} COMMAND ${T_PROGRAM})
    endif()
    set(BOX_TESTS ${name} PARENT_SCOPE)
    return()
  endif()
  set(tests)
  set(named)
  foreach(suite IN LISTS T_SPLIT)
    add_test(NAME ${name}.${suite} COMMAND ${T_PROGRAM} --gtest_filter=${suite}.*)
    list(APPEND tests ${name}.${suite})
    list(APPEND named ${suite}.*)
  endforeach()
  list(JOIN named ":" named)
  add_test(NAME ${name}.others COMMAND ${T_PROGRAM} --gtest_filter=${T_FILTER}-${named})
  set(BOX_TESTS ${tests} ${name}.others PARENT_SCOPE)
endfunction()

# The GoogleTest filter that selects the tests of the source files SRC...,
# in OUT. A suite found in another test of the same program is an error: the
# two would run each other's tests.
function(box_test_filter out program)
  set(filter)
  get_property(taken GLOBAL PROPERTY BOX_SUITES_${program})
  foreach(src IN LISTS ARGN)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${src} lines REGEX "(^|[^A-Za-z0-9_])TEST(_F|_P)?\\(")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^TEST(_F|_P)?\\(([A-Za-z0-9_]+)")
        message(FATAL_ERROR "${src}: a test that does not start its line: ${line}")
      endif()
      set(suite ${CMAKE_MATCH_2})
      if(CMAKE_MATCH_1 STREQUAL "_P")
        set(pattern "*/${suite}.*")
      else()
        set(pattern "${suite}.*")
      endif()
      if(pattern IN_LIST filter)
        continue()
      endif()
      if(pattern IN_LIST taken)
        message(FATAL_ERROR "${src}: suite ${suite} is in another test of ${program}")
      endif()
      list(APPEND filter ${pattern})
    endforeach()
  endforeach()
  if(NOT filter)
    message(FATAL_ERROR "no tests found in ${ARGN}")
  endif()
  set_property(GLOBAL APPEND PROPERTY BOX_SUITES_${program} ${filter})
  list(JOIN filter ":" filter)
  set(${out} ${filter} PARENT_SCOPE)
endfunction()

# Compiles the files of test program TARGET as one (a unity build). GCC then
# takes each included file's types for a header's, hence the warning left out.
function(box_compile_as_one target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# The program test NAME of SOURCES runs in, linked with LIBS: its own, named
# NAME, or with JOIN the folder's PROGRAM, which the JOIN tests of a folder
# are compiled into as one file (a unity build): GoogleTest's and the
# standard library's code is then made once for all of them instead of once
# per file. BOX_TEST_TARGET in the caller names the program, BOX_TEST_FILTER
# the filter that selects the test in it ("" for a program of its own).
function(box_test_program name)
  cmake_parse_arguments(T "OPTIMIZED" "JOIN" "SOURCES;LIBS" ${ARGN})
  set(filter "")
  if(T_JOIN)
    set(target ${T_JOIN})
    if(NOT TARGET ${target})
      add_executable(${target})
      box_test_code(${target})
      target_link_libraries(${target} PRIVATE ${T_LIBS})
      box_compile_as_one(${target})
    endif()
    target_sources(${target} PRIVATE ${T_SOURCES})
    box_test_filter(filter ${target} ${T_SOURCES})
  else()
    set(target ${name})
    add_executable(${target} ${T_SOURCES})
    if(T_OPTIMIZED)
      box_test_code(${target} OPTIMIZED)
    else()
      box_test_code(${target})
    endif()
    target_link_libraries(${target} PRIVATE ${T_LIBS})
  endif()
  set(BOX_TEST_TARGET ${target} PARENT_SCOPE)
  set(BOX_TEST_FILTER "${filter}" PARENT_SCOPE)
endfunction()

# box_unit_test(NAME SOURCES src... LIBS lib... [THREADED] [OPTIMIZED] [JOIN]
#               [LABELS l...] [SPLIT suite...])
# A GoogleTest program run by CTest. THREADED tests also run in the
# ThreadSanitizer build. OPTIMIZED tests keep the build's optimisation: they
# check whole screens pixel by pixel, which unoptimised takes half as long
# again under ThreadSanitizer. JOIN tests are compiled into one program per
# folder (one for the threaded, one for the others) and still run under their
# own name. BOX_TEST_TARGET in the caller names the program the test is in.
function(box_unit_test name)
  cmake_parse_arguments(T "THREADED;OPTIMIZED;JOIN" "" "SOURCES;LIBS;LABELS;SPLIT" ${ARGN})
  set(program "")
  if(T_JOIN)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    if(T_THREADED)
      set(program ${folder}_threaded_tests)
    else()
      set(program ${folder}_tests)
    endif()
  endif()
  set(optimized "")
  if(T_OPTIMIZED)
    set(optimized OPTIMIZED)
  endif()
  box_test_program(${name} JOIN ${program} ${optimized} SOURCES ${T_SOURCES}
                   LIBS box_source_dir text_match GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(target ${BOX_TEST_TARGET})
  # Helpers shared by the tests: "common/temp_dir.h", "common/wait_until.h".
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${T_LIBS})
  set(labels unit ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY BOX_THREADED_TESTS ${target})
  endif()
  box_add_gtest(${name} PROGRAM ${target} FILTER "${BOX_TEST_FILTER}" SPLIT ${T_SPLIT})
  set_tests_properties(${BOX_TESTS} PROPERTIES LABELS "${labels}" TIMEOUT ${BOX_TEST_TIMEOUT})
  set(BOX_TESTS ${BOX_TESTS} PARENT_SCOPE)
  set(BOX_TEST_TARGET ${target} PARENT_SCOPE)
endfunction()

# box_e2e_test(NAME SOURCES src... [LIBS lib...] [THREADED] [JOIN] [SPLIT suite...]):
# a GoogleTest program that runs the program of its build tree in its own
# namespaces (tests/e2e/harness). Where namespaces cannot be made it is
# skipped, and with CI=true it fails. THREADED tests also run in the
# ThreadSanitizer build. JOIN tests are compiled into one program per folder,
# as box_unit_test's. BOX_TEST_TARGET in the caller names the program.
function(box_e2e_test name)
  cmake_parse_arguments(T "THREADED;JOIN" "" "SOURCES;LIBS;SPLIT" ${ARGN})
  set(program "")
  if(T_JOIN)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(program ${folder}_e2e_tests)
  endif()
  box_test_program(${name} JOIN ${program} SOURCES ${T_SOURCES}
                   LIBS e2e_main e2e_harness GTest::gtest GTest::gmock Threads::Threads)
  set(target ${BOX_TEST_TARGET})
  add_dependencies(${target} mirrorbox)
  target_link_libraries(${target} PRIVATE ${T_LIBS})
  set(labels e2e)
  if(T_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY BOX_THREADED_TESTS ${target})
  endif()
  box_add_gtest(${name} PROGRAM ${target} FILTER "${BOX_TEST_FILTER}" SPLIT ${T_SPLIT})
  # 77: the harness found no way to make namespaces here. An end-to-end test
  # takes tens of seconds: they start before the unit tests, which then fill
  # the gaps at the end of a parallel run.
  set_tests_properties(${BOX_TESTS} PROPERTIES LABELS "${labels}" TIMEOUT ${BOX_TEST_TIMEOUT} SKIP_RETURN_CODE 77
                       COST 100)
  set(BOX_TESTS ${BOX_TESTS} PARENT_SCOPE)
  set(BOX_TEST_TARGET ${target} PARENT_SCOPE)
endfunction()
