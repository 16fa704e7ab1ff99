# ipc_peek's one-pass reader of a whole queue, which it uses where it may trace: built where a
# kernel-side program can be (bpf/bpf.cmake).
option(IPCTALK_PEEK_WALK "Build ipc_peek's one-pass reader of a whole queue where a kernel-side program can be built" ON)
if(IPCTALK_HAVE_BPF AND IPCTALK_PEEK_WALK)
  add_bpf_skeleton(tools peek_walk tools/peek_walk.bpf.c)
  add_bpf_skeleton(tools peek_walk_probe tools/peek_walk.bpf.c IPCTALK_PROBE_READS)
  target_sources(ipc_peek PRIVATE tools/peek_walk.cc tools/peek_walk_skeleton.c ${CMAKE_BINARY_DIR}/tools/peek_walk.skel.h
                              ${CMAKE_BINARY_DIR}/tools/peek_walk_probe.skel.h)
  bpf_skeleton_unit(ipc_peek ${CMAKE_SOURCE_DIR}/tools/peek_walk_skeleton.c)
  target_include_directories(ipc_peek PRIVATE ${CMAKE_BINARY_DIR})
  target_compile_definitions(ipc_peek PRIVATE IPCTALK_PEEK_WALK)
  target_link_libraries(ipc_peek PRIVATE bpf_tool)
else()
  set(IPCTALK_PEEK_WALK OFF)
endif()
