# ipc_watch: its kernel-side program compiled by clang for BPF and embedded through a bpftool
# skeleton, its user side linked with libbpf (bpf/bpf.cmake), and with libsodium for the keyed
# digests its shadow of the queues keeps. Without those four the rest builds unchanged and
# configure says, in one line, what is missing; IPCTALK_REQUIRE_WATCH (the package) makes that an
# error, so that no package lacks it silently.
option(IPCTALK_REQUIRE_WATCH "Fail at configure when ipc_watch cannot be built" OFF)
find_path(IPCTALK_SODIUM_INCLUDE sodium.h)
find_library(IPCTALK_SODIUM sodium)
set(IPCTALK_WATCH_MISSING ${IPCTALK_BPF_MISSING})
if(NOT IPCTALK_SODIUM_INCLUDE OR NOT IPCTALK_SODIUM)
  list(APPEND IPCTALK_WATCH_MISSING libsodium-dev)
endif()
if(CMAKE_CROSSCOMPILING)
  set(IPCTALK_WATCH_MISSING ${IPCTALK_BPF_MISSING})
endif()

if(IPCTALK_WATCH_MISSING)
  string(REPLACE ";" " " missing_words "${IPCTALK_WATCH_MISSING}")
  if(IPCTALK_REQUIRE_WATCH)
    message(FATAL_ERROR "ipc_watch cannot be built: it needs ${missing_words} (Debian: apt-get install clang bpftool libbpf-dev libsodium-dev)")
  endif()
  message(STATUS "ipc_watch is not built: it needs ${missing_words} (Debian: apt-get install clang bpftool libbpf-dev libsodium-dev)")
  set(IPCTALK_HAVE_WATCH OFF)
  return()
endif()
set(IPCTALK_HAVE_WATCH ON)
add_bpf_skeleton(watch ipc_watch watch/ipc_watch.bpf.c)
add_bpf_skeleton(watch ipc_watch_probe watch/ipc_watch.bpf.c IPCTALK_PROBE_READS)

# What the watch makes of the records, whatever their source: the shadow of the queues, each
# thread's order, the summary and the lines; no libbpf, so tests and benchmarks run it in-process.
add_library(watch_core STATIC watch/show.cc watch/show_json.cc watch/show_words.cc watch/order.cc watch/shadow.cc
                              watch/shadow_receive.cc watch/summary.cc)
target_include_directories(watch_core PUBLIC ${CMAKE_SOURCE_DIR} ${IPCTALK_SODIUM_INCLUDE})
target_link_libraries(watch_core PUBLIC view common ${IPCTALK_SODIUM})

# ipc_watch's sources but its skeleton's unit, for a variant built against another skeleton.
set(IPCTALK_WATCH_SOURCES options.cc source.cc watcher.cc trace.cc sample.cc sample_look.cc sample_moves.cc listing.cc)
list(TRANSFORM IPCTALK_WATCH_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/watch/)
# NAME, ipc_watch built with the skeleton FOLDER/ipc_watch.skel.h under the build folder, and
# the same tracer by probe reads, FOLDER/ipc_watch_probe.skel.h, for a kernel without kfuncs.
function(add_watch_build name folder)
  target_sources(${name} PRIVATE ${IPCTALK_WATCH_SOURCES} ${CMAKE_SOURCE_DIR}/watch/skeleton.c
                                 ${CMAKE_BINARY_DIR}/${folder}/ipc_watch.skel.h
                                 ${CMAKE_BINARY_DIR}/${folder}/ipc_watch_probe.skel.h)
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/${folder}/..)
  target_link_libraries(${name} PRIVATE watch_core bpf_tool)
  bpf_skeleton_unit(${name} ${CMAKE_SOURCE_DIR}/watch/skeleton.c)
endfunction()
add_tool(ipc_watch watch/ipc_watch.cc "shows every message that passes through the queues, live, as it passes")
add_watch_build(ipc_watch watch)
