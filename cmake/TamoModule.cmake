# Helpers that declare a module's library, its tests and executables with the
# project-wide warning flags, so that each module's CMakeLists.txt is a few lines.

# With TAMO_WERROR (the CI presets) any warning fails the build.
function(tamo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TAMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tamo_publish_headers(<target> <PUBLIC|PRIVATE|INTERFACE>)
# Gives <target> the include folder that holds the headers of the current source
# folder, and of its sub-folders that declare no library of their own, under the
# names they are included by: "<module>/<file>.h", relative to src/ (or to tests/
# for the test support). The folder, under the build tree, holds a symbolic link
# per header, so that a target sees only the headers of what it links.
function(tamo_publish_headers target scope)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(FIND "${rel}" "/" slash)
  math(EXPR slash "${slash} + 1")
  string(SUBSTRING "${rel}" ${slash} -1 prefix)
  set(dir ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${dir})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n IN LISTS nested)
    get_filename_component(sub ${n} DIRECTORY)
    list(FILTER headers EXCLUDE REGEX "^${sub}/")
  endforeach()
  foreach(h IN LISTS headers)
    set(link ${dir}/${prefix}/${h})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${link} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${dir})
endfunction()

# tamo_module(<name> [SOURCES ...] [DEPS ...])
# Declares the library target tamo_<name> (header-only when it has no sources);
# its headers are included as "<module>/<file>.h" by it and by what links it.
function(tamo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    add_library(tamo_${name} INTERFACE)
    tamo_publish_headers(tamo_${name} INTERFACE)
    target_link_libraries(tamo_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(tamo_${name} STATIC ${M_SOURCES})
  tamo_publish_headers(tamo_${name} PUBLIC)
  target_link_libraries(tamo_${name} PUBLIC ${M_DEPS})
  tamo_warnings(tamo_${name})
endfunction()

# tamo_test(<name> SOURCES ... [DEPS ...] [PROPERTIES ...])
# Declares a GoogleTest executable and registers its cases with CTest. Besides
# the headers of what it links, a test sees the test helpers by their path
# from tests/.
function(tamo_test name)
  if(NOT TAMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock_main)
  tamo_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# tamo_executable(<name> SOURCES ... [DEPS ...])
function(tamo_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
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
