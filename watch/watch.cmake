# ipc_watch: its kernel-side program compiled by clang for BPF and embedded through a bpftool
# skeleton, its user side linked with libbpf. Without those three the rest builds unchanged and
# configure says, in one line, what is missing; IPCTALK_REQUIRE_WATCH (the package) makes that an
# error, so that no package lacks it silently.
option(IPCTALK_REQUIRE_WATCH "Fail at configure when ipc_watch cannot be built" OFF)
find_program(IPCTALK_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
find_program(IPCTALK_BPFTOOL bpftool PATHS /usr/sbin /sbin)
find_path(IPCTALK_LIBBPF_INCLUDE bpf/libbpf.h)
find_library(IPCTALK_LIBBPF bpf)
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
if(CMAKE_CROSSCOMPILING)
  set(IPCTALK_WATCH_MISSING "a native build (its tracer is built for the machine that builds it)")
endif()

if(IPCTALK_WATCH_MISSING)
  string(REPLACE ";" " " missing_words "${IPCTALK_WATCH_MISSING}")
  if(IPCTALK_REQUIRE_WATCH)
    message(FATAL_ERROR "ipc_watch cannot be built: it needs ${missing_words} (Debian: apt-get install clang bpftool libbpf-dev)")
  endif()
  message(STATUS "ipc_watch is not built: it needs ${missing_words} (Debian: apt-get install clang bpftool libbpf-dev)")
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
  set(watch_out ${CMAKE_BINARY_DIR}/watch)
  file(MAKE_DIRECTORY ${watch_out})
  add_custom_command(
    OUTPUT ${watch_out}/ipc_watch.bpf.o
    COMMAND ${IPCTALK_BPF_CLANG} -g -O2 -Wall -Werror -target bpf -D__TARGET_ARCH_${bpf_arch} -I${CMAKE_SOURCE_DIR}
            -I${IPCTALK_LIBBPF_INCLUDE} -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -c
            ${CMAKE_SOURCE_DIR}/watch/ipc_watch.bpf.c -o ${watch_out}/ipc_watch.bpf.o
    DEPENDS watch/ipc_watch.bpf.c watch/event.h watch/kernel.h watch/objects.bpf.h watch/state.bpf.h
    VERBATIM)
  add_custom_command(
    OUTPUT ${watch_out}/ipc_watch.skel.h
    COMMAND ${IPCTALK_BPFTOOL} gen skeleton ${watch_out}/ipc_watch.bpf.o name ipc_watch_bpf > ${watch_out}/ipc_watch.skel.h
    DEPENDS ${watch_out}/ipc_watch.bpf.o)
  add_tool(ipc_watch watch/ipc_watch.cc "shows every message that passes through the queues, live, as it passes")
  # The skeleton is bpftool's C, compiled as such in a unit of its own (which the C++ lint does
  # not read).
  target_sources(ipc_watch PRIVATE watch/options.cc watch/trace.cc watch/sample.cc watch/show.cc watch/show_words.cc watch/shadow.cc watch/summary.cc
                                   watch/skeleton.c
                                   ${watch_out}/ipc_watch.skel.h)
  # It carries the object as one long string literal, longer than C requires a compiler to take.
  set_source_files_properties(watch/skeleton.c PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
  target_include_directories(ipc_watch PRIVATE ${CMAKE_BINARY_DIR} ${IPCTALK_LIBBPF_INCLUDE})
  target_link_libraries(ipc_watch PRIVATE view ${IPCTALK_LIBBPF})
endif()
