# krul_add_library(NAME SOURCES ... [DEPS ...])
# One static library per subsystem; sources are listed relative to the folder.
function(krul_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC krul_common ${ARG_DEPS})
endfunction()

# krul_add_gtest(NAME SOURCES ... [DEPS ...])
# One GoogleTest executable per subsystem, registered with ctest.
function(krul_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE krul_common ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/cpp")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
