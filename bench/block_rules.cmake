tw_bench(block_rules ${CMAKE_CURRENT_LIST_DIR}/block_rules.cc DEPS tw_consensus)
