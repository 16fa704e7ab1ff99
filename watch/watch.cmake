# ipc_watch: its kernel-side program compiled by clang for BPF and embedded through a bpftool
# skeleton, its user side linked with libbpf, and with libsodium for the keyed digests its shadow
# of the queues keeps. Without those four the rest builds unchanged and
# configure says, in one line, what is missing; IPCTALK_REQUIRE_WATCH (the package) makes that an
# error, so that no package lacks it silently.
option(IPCTALK_REQUIRE_WATCH "Fail at configure when ipc_watch cannot be built" OFF)
find_program(IPCTALK_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
find_program(IPCTALK_BPFTOOL bpftool PATHS /usr/sbin /sbin)
find_path(IPCTALK_LIBBPF_INCLUDE bpf/libbpf.h)
find_library(IPCTALK_LIBBPF bpf)
find_path(IPCTALK_SODIUM_INCLUDE sodium.h)
find_library(IPCTALK_SODIUM sodium)
set(IPCTALK_WATCH_MISSING "")
if(NOT IPCTALK_BPF_CLANG)
  list(APPEND IPCTALK_WATCH_MISSING clang)
endif()
if(NOT IPCTALK_BPFTOOL)
  list(APPEND IPCTALK_WATCH_MISSING bpftool)
endif()
if(NOT IPCTALK_LIBBPF_INCLUDE OR NOT IPCTALK_LIBBPF)
  list(APPEND IPCTALK_WATCH_MISSING libbpf-dev)
endif()
if(NOT IPCTALK_SODIUM_INCLUDE OR NOT IPCTALK_SODIUM)
  list(APPEND IPCTALK_WATCH_MISSING libsodium-dev)
endif()
if(CMAKE_CROSSCOMPILING)
  set(IPCTALK_WATCH_MISSING "a native build (its tracer is built for the machine that builds it)")
endif()

if(IPCTALK_WATCH_MISSING)
  string(REPLACE ";" " " missing_words "${IPCTALK_WATCH_MISSING}")
  if(IPCTALK_REQUIRE_WATCH)
    message(FATAL_ERROR "ipc_watch cannot be built: it needs ${missing_words} (Debian: apt-get install clang bpftool libbpf-dev libsodium-dev)")
  endif()
  message(STATUS "ipc_watch is not built: it needs ${missing_words} (Debian: apt-get install clang bpftool libbpf-dev libsodium-dev)")
  set(IPCTALK_HAVE_WATCH OFF)
else()
  set(IPCTALK_HAVE_WATCH ON)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(bpf_arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(bpf_arch arm64)
  else()
    set(bpf_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  # A kernel-side program compiled by clang for BPF, and bpftool's skeleton of it, which embeds
  # it: FOLDER/NAME.skel.h under the build folder, for `#include "FOLDER/NAME.skel.h"`, with the
  # skeleton's type NAME_bpf. The headers it includes are named after the source.
  function(add_bpf_skeleton folder name source)
    set(out ${CMAKE_BINARY_DIR}/${folder})
    file(MAKE_DIRECTORY ${out})
    add_custom_command(
      OUTPUT ${out}/${name}.bpf.o
      COMMAND ${IPCTALK_BPF_CLANG} -g -O2 -Wall -Werror -target bpf -D__TARGET_ARCH_${bpf_arch} -I${CMAKE_SOURCE_DIR}
              -I${IPCTALK_LIBBPF_INCLUDE} -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -c
              ${CMAKE_SOURCE_DIR}/${source} -o ${out}/${name}.bpf.o
      DEPENDS ${CMAKE_SOURCE_DIR}/${source} ${ARGN}
      VERBATIM)
    add_custom_command(
      OUTPUT ${out}/${name}.skel.h
      COMMAND ${IPCTALK_BPFTOOL} gen skeleton ${out}/${name}.bpf.o name ${name}_bpf > ${out}/${name}.skel.h
      DEPENDS ${out}/${name}.bpf.o)
  endfunction()
  add_bpf_skeleton(watch ipc_watch watch/ipc_watch.bpf.c watch/event.h bpf/kernel.h bpf/kinds.h bpf/objects.bpf.h
                   bpf/syscall.bpf.h bpf/layout.h watch/state.bpf.h watch/calls.bpf.h watch/interrupted.bpf.h
                   watch/text.bpf.h watch/sends.bpf.h watch/receives.bpf.h watch/control.bpf.h
                   watch/segments.bpf.h watch/compat.bpf.h)
  set(watch_out ${CMAKE_BINARY_DIR}/watch)
  add_tool(ipc_watch watch/ipc_watch.cc "shows every message that passes through the queues, live, as it passes")
  # The skeleton is bpftool's C, compiled as such in a unit of its own (which the C++ lint does
  # not read).
  target_sources(ipc_watch PRIVATE watch/options.cc watch/trace.cc watch/tracing.cc watch/sample.cc watch/show.cc watch/show_words.cc
                                   watch/order.cc watch/shadow.cc watch/summary.cc watch/skeleton.c
                                   ${watch_out}/ipc_watch.skel.h)
  # It carries the object as one long string literal, longer than C requires a compiler to take.
  set_source_files_properties(watch/skeleton.c PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
  target_include_directories(ipc_watch PRIVATE ${CMAKE_BINARY_DIR} ${IPCTALK_LIBBPF_INCLUDE} ${IPCTALK_SODIUM_INCLUDE})
  target_link_libraries(ipc_watch PRIVATE view ${IPCTALK_LIBBPF} ${IPCTALK_SODIUM})

  # ipc_peek's one-pass reader of a whole queue, which it uses where it may trace.
  option(IPCTALK_PEEK_WALK "Build ipc_peek's one-pass reader of a whole queue where ipc_watch is built" ON)
  if(IPCTALK_PEEK_WALK)
    add_bpf_skeleton(tools peek_walk tools/peek_walk.bpf.c tools/peek_walk_record.h bpf/kernel.h bpf/kinds.h
                     bpf/objects.bpf.h bpf/syscall.bpf.h bpf/layout.h)
    target_sources(ipc_peek PRIVATE tools/peek_walk.cc tools/peek_walk_skeleton.c watch/tracing.cc
                                    ${CMAKE_BINARY_DIR}/tools/peek_walk.skel.h)
    set_source_files_properties(tools/peek_walk_skeleton.c PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
    target_include_directories(ipc_peek PRIVATE ${CMAKE_BINARY_DIR} ${IPCTALK_LIBBPF_INCLUDE})
    target_compile_definitions(ipc_peek PRIVATE IPCTALK_PEEK_WALK)
    target_link_libraries(ipc_peek PRIVATE ${IPCTALK_LIBBPF})
  endif()
endif()
