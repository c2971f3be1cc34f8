# One interface target that carries the language level, warnings and sanitizer
# flags; every library and program of the tree links it.
add_library(kestrovel_common INTERFACE)
target_compile_features(kestrovel_common INTERFACE cxx_std_23)
target_compile_options(kestrovel_common INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_include_directories(kestrovel_common INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(KESTROVEL_SANITIZE)
  target_compile_options(kestrovel_common INTERFACE
    -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kestrovel_common INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()

if(KESTROVEL_FUZZ)
  # Instrument every library for coverage so libFuzzer sees inside the parsers.
  # Every sanitizer finding ends the run: a report the program survives would
  # let the corpus replay pass.
  target_compile_options(kestrovel_common INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kestrovel_common INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(KESTROVEL_TSAN)
  # ThreadSanitizer cannot share a process with AddressSanitizer.
  if(KESTROVEL_SANITIZE OR KESTROVEL_FUZZ)
    message(FATAL_ERROR "KESTROVEL_TSAN cannot be combined with KESTROVEL_SANITIZE or KESTROVEL_FUZZ")
  endif()
  target_compile_options(kestrovel_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kestrovel_common INTERFACE -fsanitize=thread)
endif()

option(KESTROVEL_TEST_PCH "With g++, test programs share precompiled third-party headers" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KESTROVEL_TEST_PCH OFF)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  if(KESTROVEL_TEST_PCH)
    # ccache caches units that use a precompiled header only when told that
    # the header's macros and time stamps need no check of their own; the
    # header file itself is part of each unit's key.
    find_program(KESTROVEL_ENV env REQUIRED)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KESTROVEL_ENV} CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
endif()

# scripts/test's g++ build runs on every change; the one clang build of the
# whole tree (ThreadSanitizer) does not. With this option clang++ also parses
# each C++ unit g++ compiles, so code only g++ accepts fails that build, at
# the file. Parsing costs about a third of compiling, so units another clang
# build compiles anyway are left out (kestrovel_compiled_by_clang_elsewhere).
option(KESTROVEL_CLANG_CHECK "With g++, have clang++ parse the C++ units too" OFF)
set(KESTROVEL_PLAIN_CXX_LAUNCHER "${CMAKE_CXX_COMPILER_LAUNCHER}")
if(KESTROVEL_CLANG_CHECK AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(KESTROVEL_CLANGXX clang++ REQUIRED)
  list(PREPEND CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/clang-check ${KESTROVEL_CLANGXX})
endif()

# kestrovel_compiled_by_clang_elsewhere(<target>...)
# Another build that runs as often compiles these targets, and every library
# they link, with clang; KESTROVEL_CLANG_CHECK skips their units.
function(kestrovel_compiled_by_clang_elsewhere)
  if(NOT KESTROVEL_CLANG_CHECK OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(queue ${ARGN})
  set(seen)
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      set_property(TARGET ${t} PROPERTY CXX_COMPILER_LAUNCHER "${KESTROVEL_PLAIN_CXX_LAUNCHER}")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
endfunction()

# Linking the test programs with the system linker takes as long as compiling
# them; lld does the same links in a third of the time. Any linker works.
option(KESTROVEL_USE_LLD "Link with lld when it is installed" ON)
if(KESTROVEL_USE_LLD)
  find_program(KESTROVEL_LLD ld.lld)
  if(KESTROVEL_LLD)
    # The same SHA-1 build ids the system linker writes, which crash reports
    # carry to identify each module.
    add_link_options(-fuse-ld=lld -Wl,--build-id=sha1)
  endif()
endif()

# kestrovel_add_library(<name> <folder> [RECURSE] [EXCLUDE <subfolder>...] [DEPS <targets>...])
# Collects every .cpp of the folder, so adding a unit needs no build edit.
function(kestrovel_add_library name folder)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS;EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${folder}/${ex}/")
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace kestrovel { void ${name}_empty() {} }\n")
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC kestrovel_common ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# kestrovel_share_test_headers(<target>...)
# A test program is one unit, and much of what g++ parses for it is the same
# third-party headers; the programs share them precompiled. The header goes
# first into every unit, so it holds nothing whose macros could change a unit
# that does not include it (Qt's "signals" would). A precompiled header
# serves only units built with its macros and code flags, and Qt's modules
# bring both: there is one header per set of Qt modules a program sees. Only
# g++ gets it: clang-check and the clang builds parse the units as written,
# so a unit that leans on a header it does not include still fails there.
set(KESTROVEL_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <string> <thread> <vector>
  <gtest/gtest.h> <nlohmann/json.hpp>)

# The Qt modules whose compile flags reach <target>.
function(kestrovel_qt_modules_of out target)
  set(queue ${target})
  set(seen)
  set(modules)
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^Qt6::(Core|Gui|Widgets|Svg|Test)$")
      list(APPEND modules ${t})
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    if(t STREQUAL target AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    if(deps)
      # $<LINK_ONLY:...> and other expressions bring no compile flags here.
      list(FILTER deps EXCLUDE REGEX "^\\$<")
      list(APPEND queue ${deps})
    endif()
  endwhile()
  list(SORT modules)
  set(${out} ${modules} PARENT_SCOPE)
endfunction()

function(kestrovel_share_test_headers)
  if(NOT KESTROVEL_TEST_PCH)
    return()
  endif()
  # Qt's targets as the programs see them, wherever the library that
  # brought them in was defined.
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Svg Test)
  foreach(target IN LISTS ARGN)
    kestrovel_qt_modules_of(modules ${target})
    string(REGEX REPLACE "Qt6::" "_" key "kestrovel_test_pch${modules}")
    string(REPLACE ";" "" key ${key})
    if(NOT TARGET ${key})
      set(stub ${CMAKE_CURRENT_BINARY_DIR}/${key}.cpp)
      file(WRITE ${stub} "")
      add_library(${key} OBJECT ${stub})
      target_link_libraries(${key} PRIVATE kestrovel_common GTest::gtest nlohmann_json::nlohmann_json ${modules})
      # As every test program gets it through the platform library.
      target_compile_options(${key} PRIVATE -pthread)
      target_precompile_headers(${key} PRIVATE ${KESTROVEL_TEST_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${key})
    # Qt's generated meta-object code uses none of these headers, and loading
    # the precompiled header costs more than that unit's whole compile.
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      get_target_property(dir ${target} BINARY_DIR)
      set_source_files_properties(${dir}/${target}_autogen/mocs_compilation.cpp
        TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
