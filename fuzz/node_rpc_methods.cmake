# The populated node (node_rpc_support.h) is the regtest branch of the chain
# helpers, which check with GoogleTest assertions.
find_package(GTest REQUIRED)
tw_fuzz(node_rpc_methods ${CMAKE_CURRENT_LIST_DIR}/node_rpc_methods.cc DEPS tw_node GTest::gtest)
tw_fuzz(node_submit_aux ${CMAKE_CURRENT_LIST_DIR}/node_submit_aux.cc DEPS tw_node GTest::gtest)
