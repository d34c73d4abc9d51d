# The populated node (node_rpc_support.h) is the regtest branch of the chain
# helpers, which check with GoogleTest assertions.
find_package(GTest REQUIRED)
tw_fuzz(node_rpc_params ${CMAKE_CURRENT_LIST_DIR}/node_rpc_params.cc DEPS tw_node GTest::gtest)
