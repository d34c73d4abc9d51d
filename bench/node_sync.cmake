# Header sync and block download between two node processes; the node
# program is the network tests' own.
if(TARGET tw_net_node)
  tw_bench(node_sync ${CMAKE_CURRENT_LIST_DIR}/node_sync.cc DEPS tw_node GTest::gtest)
  target_compile_definitions(bench_node_sync PRIVATE TW_NET_NODE="$<TARGET_FILE:tw_net_node>")
  add_dependencies(bench_node_sync tw_net_node)
endif()
