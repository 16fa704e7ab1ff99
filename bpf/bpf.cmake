# What every tool with a kernel-side program needs to build: clang to compile it for BPF, bpftool
# to embed it through a skeleton, and libbpf to load it. IPCTALK_BPF_MISSING names what of these
# is missing (and a native build, since a program is built for the machine that builds it);
# where nothing is, IPCTALK_HAVE_BPF is ON, with add_bpf_skeleton and the library bpf_tool (the
# preconditions, the loader and the skeletons' common steps) for the tools to use.
find_program(IPCTALK_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
find_program(IPCTALK_BPFTOOL bpftool PATHS /usr/sbin /sbin)
find_path(IPCTALK_LIBBPF_INCLUDE bpf/libbpf.h)
find_library(IPCTALK_LIBBPF bpf)
set(IPCTALK_BPF_MISSING "")
if(NOT IPCTALK_BPF_CLANG)
  list(APPEND IPCTALK_BPF_MISSING clang)
endif()
if(NOT IPCTALK_BPFTOOL)
  list(APPEND IPCTALK_BPF_MISSING bpftool)
endif()
if(NOT IPCTALK_LIBBPF_INCLUDE OR NOT IPCTALK_LIBBPF)
  list(APPEND IPCTALK_BPF_MISSING libbpf-dev)
endif()
if(CMAKE_CROSSCOMPILING)
  set(IPCTALK_BPF_MISSING "a native build (its tracer is built for the machine that builds it)")
endif()

if(IPCTALK_BPF_MISSING)
  set(IPCTALK_HAVE_BPF OFF)
  return()
endif()
set(IPCTALK_HAVE_BPF ON)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(IPCTALK_BPF_ARCH x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(IPCTALK_BPF_ARCH arm64)
else()
  set(IPCTALK_BPF_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# A kernel-side program compiled by clang for BPF, and bpftool's skeleton of it, which embeds
# it: FOLDER/NAME.skel.h under the build folder, for `#include "FOLDER/NAME.skel.h"`, with the
# skeleton's type NAME_bpf. clang names the headers it read, so that a change to one rebuilds it.
# Any further arguments are names the source is compiled with defined (IPCTALK_PROBE_READS).
function(add_bpf_skeleton folder name source)
  set(out ${CMAKE_BINARY_DIR}/${folder})
  list(TRANSFORM ARGN PREPEND -D OUTPUT_VARIABLE defines)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/${name}.bpf.o
    COMMAND ${IPCTALK_BPF_CLANG} -g -O2 -Wall -Werror -target bpf -D__TARGET_ARCH_${IPCTALK_BPF_ARCH} ${defines}
            -I${CMAKE_SOURCE_DIR} -I${IPCTALK_LIBBPF_INCLUDE} -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -c
            -MD -MF ${out}/${name}.bpf.d ${CMAKE_SOURCE_DIR}/${source} -o ${out}/${name}.bpf.o
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    DEPFILE ${out}/${name}.bpf.d
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}/${name}.skel.h
    COMMAND ${IPCTALK_BPFTOOL} gen skeleton ${out}/${name}.bpf.o name ${name}_bpf > ${out}/${name}.skel.h
    DEPENDS ${out}/${name}.bpf.o)
endfunction()

# TARGET's skeleton unit SOURCE: bpftool's C, compiled as such in a unit of its own (which the C++ lint does
# not read). It carries the object as one long string literal, longer than C requires a
# compiler to take.
function(bpf_skeleton_unit target source)
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
endfunction()

add_library(bpf_tool STATIC bpf/tracing.cc bpf/ring.cc bpf/skeleton.c)
target_include_directories(bpf_tool PUBLIC ${CMAKE_SOURCE_DIR} ${IPCTALK_LIBBPF_INCLUDE})
target_link_libraries(bpf_tool PUBLIC common ${IPCTALK_LIBBPF})
