# qx_library(<name> DEPS <targets...>) builds src/<folder>/*.cpp into the static
# library qx_<name>. Sources are globbed so that adding a file needs no edit here.
function(qx_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  list(APPEND srcs ${ARG_SOURCES})
  if(srcs)
    add_library(qx_${name} STATIC ${srcs})
    target_include_directories(qx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(qx_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(qx_${name} INTERFACE)
    target_include_directories(qx_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(qx_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qx_test(<folder> DEPS <targets...>) builds tests/<folder>/*_test.cpp into one
# test binary and registers each test case with ctest.
function(qx_test folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${folder}_tests ${srcs})
  target_include_directories(${folder}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # Tests name only the options they set.
  target_compile_options(${folder}_tests PRIVATE -Wno-missing-field-initializers)
  target_link_libraries(${folder}_tests PRIVATE ${ARG_DEPS} qx_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${folder}_tests
    PROPERTIES ENVIRONMENT "QX_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};QX_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};QX_LANG=en-US"
    DISCOVERY_TIMEOUT 60)
endfunction()
