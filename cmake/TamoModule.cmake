# Helpers that declare a module's library, its tests and executables with the
# project-wide warning flags, so that each module's CMakeLists.txt is a few lines.

# With TAMO_WERROR (the CI presets) any warning fails the build.
function(tamo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TAMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tamo_module(<name> SOURCES ... [DEPS ...])
# Declares the library target tamo_<name>; headers are included as "<module>/<file>.h"
# relative to src/.
function(tamo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tamo_${name} STATIC ${M_SOURCES})
  target_include_directories(tamo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tamo_${name} PUBLIC ${M_DEPS})
  tamo_warnings(tamo_${name})
endfunction()

# tamo_test(<name> SOURCES ... [DEPS ...] [PROPERTIES ...])
# Declares a GoogleTest executable and registers its cases with CTest.
function(tamo_test name)
  if(NOT TAMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock_main)
  tamo_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# tamo_executable(<name> SOURCES ... [DEPS ...])
function(tamo_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${E_DEPS})
  tamo_warnings(${name})
endfunction()

# Adds every directory below <root> that holds a CMakeLists.txt, shallow ones first.
function(tamo_add_module_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
