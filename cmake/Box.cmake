# Helpers shared by every folder's CMakeLists.txt.

# A test's time limit only catches a hang: the display tests take minutes
# under ThreadSanitizer on a busy machine.
if(BOX_SANITIZE STREQUAL "thread")
  set(BOX_TEST_TIMEOUT 900)
else()
  set(BOX_TEST_TIMEOUT 300)
endif()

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

# box_unit_test(NAME SOURCES src... LIBS lib... [THREADED] [LABELS l...])
# A GoogleTest executable run by CTest. THREADED tests also run in the
# ThreadSanitizer build.
function(box_unit_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # std::regex in tests trips a false warning of GCC 12.
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Helpers shared by the tests: "common/temp_dir.h", "common/wait_until.h".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(labels unit ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY BOX_THREADED_TESTS ${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${BOX_TEST_TIMEOUT}
                       ENVIRONMENT "BOX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# box_e2e_test(NAME SOURCES src... [LIBS lib...] [THREADED]): a GoogleTest
# executable that runs the program of its build tree in its own namespaces
# (tests/e2e/harness). Where namespaces cannot be made it is skipped, and
# with CI=true it fails. THREADED tests also run in the ThreadSanitizer build.
function(box_e2e_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/e2e/harness/e2e_main.cpp)
  # std::regex in tests trips a false warning of GCC 12.
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  target_link_libraries(${name} PRIVATE e2e_harness ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  add_dependencies(${name} mirrorbox)
  set(labels e2e)
  if(T_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY BOX_THREADED_TESTS ${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # 77: the harness found no way to make namespaces here.
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${BOX_TEST_TIMEOUT} SKIP_RETURN_CODE 77)
endfunction()
