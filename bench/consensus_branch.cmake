tw_bench(consensus_branch ${CMAKE_CURRENT_LIST_DIR}/consensus_branch.cc DEPS tw_consensus)
