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

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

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
