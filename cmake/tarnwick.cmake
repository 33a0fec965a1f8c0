# tarnwick_add_tests(NAME <target> DIR <folder> LIBS <libs...> [LABEL unit|integration|ui])
# Builds every *.cpp under DIR into one GoogleTest program and registers each test with CTest.
function(tarnwick_add_tests)
  cmake_parse_arguments(T "" "NAME;DIR;LABEL" "LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME}
    # A case that hangs fails on its own with its name instead of holding the whole run.
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endfunction()
