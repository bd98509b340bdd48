# Helpers that keep the per-directory CMake files short.
#
# vk_area(<name> [LIBS ...]): one object library per area directory, built from
# every .cpp below it; all areas are assembled into the static library "vekmar".
# vk_test_dirs(): one GoogleTest program per test directory that holds *_test.cpp.

set_property(GLOBAL PROPERTY VK_AREAS "")
set_property(GLOBAL PROPERTY VK_AREA_LIBS "")

function(vk_area name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vk_${name} OBJECT ${srcs})
  target_include_directories(vk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vk_${name} PUBLIC ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY VK_AREAS vk_${name})
  set_property(GLOBAL APPEND PROPERTY VK_AREA_LIBS ${A_LIBS})
endfunction()

function(vk_test_dirs root)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  set(dirs "")
  foreach(t IN LISTS tests)
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH rel ${root} ${d})
    string(REPLACE "/" "_" exe "test_${rel}")
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    add_executable(${exe} ${srcs})
    target_link_libraries(${exe} PRIVATE vk_personad vk_vpnlinkd vekmar vk_platform vk_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
