# Build helpers shared by every component.
#
# Build speed: every library calls `tarnwick_speed_up(<target>)` after its `target_link_libraries`,
# and `tarnwick_add_tests` does it for each test program, so a new component or test folder gets the
# same treatment without further set-up:
# - unity build: the target's sources are compiled in batches of TARNWICK_UNITY_BATCH files, so the
#   headers and templates they share are compiled once a batch rather than once a file. Everything a
#   source file declares at namespace scope then shares one translation unit with its batch: give
#   file-local helpers distinct names, or move a helper two files both need into a shared header. A
#   source that cannot share (it defines a macro others must not see, say) sets the source property
#   SKIP_UNITY_BUILD_INCLUSION.
# - precompiled headers: one header set a tier, compiled once a build and reused by every target of
#   that tier (REUSE_FROM). The tier follows from what the target links: `rpc` (links tarnwick_rpc:
#   the standard library, fmt, Asio, nlohmann, protobuf, gRPC and the generated messages), `utils`
#   (links tarnwick_utils: the same without protobuf and gRPC), each also with GoogleTest for test
#   programs. Targets that link neither get no precompiled header. A reused header is only valid
#   under the same compile flags and macros; GCC then warns "invalid-pch" (not an error) and
#   compiles the headers as text, which is right but slow: give such a target what its tier's
#   library gives (link it) or leave it out.
# TARNWICK_UNITY=OFF and TARNWICK_PCH=OFF build without them, to check that every file includes
# what it uses.
option(TARNWICK_UNITY "Compile each target's sources in batches (unity build)" ON)
option(TARNWICK_PCH "Precompiled headers shared by the targets of a tier" ON)
set(TARNWICK_UNITY_BATCH 8 CACHE STRING "Source files a unity batch holds")

# Every unit-test program, so that a build that only runs them (the sanitizer build) builds only them.
add_custom_target(tarnwick_unit_tests)

set(TARNWICK_PCH_utils
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional>
  <limits> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/experimental/awaitable_operators.hpp> <asio/experimental/concurrent_channel.hpp>
  <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
  <asio/thread_pool.hpp> <asio/use_awaitable.hpp>)
set(TARNWICK_PCH_rpc ${TARNWICK_PCH_utils}
  <google/protobuf/descriptor.h> <google/protobuf/message.h> <grpcpp/support/status.h>
  <grpcpp/support/byte_buffer.h> <rpc/src/messages.hpp>)
set(TARNWICK_PCH_tests <gtest/gtest.h> <gmock/gmock.h>)

# The tier of a target from the libraries it links, directly or through them: rpc, utils or none.
function(_tarnwick_pch_tier out)
  set(pending ${ARGN})
  set(seen)
  set(tier none)
  while(pending)
    list(POP_FRONT pending lib)
    # $<LINK_LIBRARY:WHOLE_ARCHIVE,x>, $<LINK_ONLY:x> and the like name the library last.
    string(REGEX REPLACE "^\\$<[A-Z_]+:([^,>]+,)?([^>]+)>$" "\\2" lib "${lib}")
    if(lib IN_LIST seen OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    if(lib STREQUAL "tarnwick_rpc")
      set(tier rpc)
      break()
    elseif(lib STREQUAL "tarnwick_utils")
      set(tier utils)
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(NOT imported)
      get_target_property(direct ${lib} LINK_LIBRARIES)
      if(direct)
        list(APPEND pending ${direct})
      endif()
    endif()
    get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND pending ${interface})
    endif()
  endwhile()
  set(${out} ${tier} PARENT_SCOPE)
endfunction()

# The target that compiles a tier's precompiled header: an empty object library with the compile
# requirements of the tier's library (read through generator expressions, so that the library itself
# can reuse the header without a dependency cycle).
function(_tarnwick_pch_holder out tier tests)
  set(holder tarnwick_pch_${tier})
  set(headers ${TARNWICK_PCH_${tier}})
  set(model tarnwick_${tier})
  if(tests)
    string(APPEND holder _tests)
    list(APPEND headers ${TARNWICK_PCH_tests})
  endif()
  if(NOT TARGET ${holder})
    set(source ${CMAKE_BINARY_DIR}/tarnwick_pch/${holder}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Holds the precompiled header of its tier.\n")
    endif()
    add_library(${holder} OBJECT ${source})
    foreach(kind INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set(from $<TARGET_PROPERTY:${model},INTERFACE_${kind}>)
      if(tests)
        list(APPEND from $<TARGET_PROPERTY:GTest::gtest,INTERFACE_${kind}>)
      endif()
      set_property(TARGET ${holder} APPEND PROPERTY ${kind} ${from})
    endforeach()
    target_precompile_headers(${holder} PRIVATE ${headers})
    if(tier STREQUAL "rpc")
      # The generated message headers must exist before the header that includes them is compiled.
      add_dependencies(${holder} tarnwick_rpc_generated)
    endif()
  endif()
  set(${out} ${holder} PARENT_SCOPE)
endfunction()

# tarnwick_speed_up(<target> [TESTS])
# Unity build and the tier's precompiled header for a library, driver or program (TESTS: a
# GoogleTest program). Call it after the target's target_link_libraries.
function(tarnwick_speed_up target)
  cmake_parse_arguments(S "TESTS" "" "" ${ARGN})
  if(TARNWICK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH})
    # GCC takes every source a batch includes for a header, and so reports the coroutine frames of
    # functions defined there as types with members of no linkage; within one batch that is no fault.
    # (A GCC warning: other compilers do not know the switch.)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(TARNWICK_PCH)
    # The tier is chosen once the folder's CMakeLists.txt is read, so that libraries linked after
    # this call count too.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tarnwick_reuse_pch [[${target}]] [[${S_TESTS}]])")
  endif()
endfunction()

function(_tarnwick_reuse_pch target tests)
  _tarnwick_pch_tier(tier ${target})
  if(tier STREQUAL "none")
    return()
  endif()
  _tarnwick_pch_holder(holder ${tier} "${tests}")
  target_precompile_headers(${target} REUSE_FROM ${holder})
  # A header that cannot be reused shows as a warning, never as a failed build.
  target_compile_options(${target} PRIVATE -Winvalid-pch -Wno-error=invalid-pch)
endfunction()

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
  tarnwick_speed_up(${T_NAME} TESTS)
  if(T_LABEL STREQUAL "unit")
    add_dependencies(tarnwick_unit_tests ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    # A case that hangs fails on its own with its name instead of holding the whole run.
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endfunction()
