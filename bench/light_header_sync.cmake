# The light client's header sync from a node process on loopback beside the
# same store fed the same headers in this process; the node program is the
# network tests' own.
if(TARGET tw_net_node)
  tw_bench(light_header_sync ${CMAKE_CURRENT_LIST_DIR}/light_header_sync.cc DEPS tw_light GTest::gtest)
  target_compile_definitions(bench_light_header_sync PRIVATE TW_NET_NODE="$<TARGET_FILE:tw_net_node>")
  add_dependencies(bench_light_header_sync tw_net_node)
endif()
