# A block's way along a line of three node processes; the node program is
# the network tests' own.
if(TARGET tw_net_node)
  tw_bench(node_propagation ${CMAKE_CURRENT_LIST_DIR}/node_propagation.cc DEPS tw_node GTest::gtest)
  target_compile_definitions(bench_node_propagation PRIVATE TW_NET_NODE="$<TARGET_FILE:tw_net_node>")
  add_dependencies(bench_node_propagation tw_net_node)
endif()
