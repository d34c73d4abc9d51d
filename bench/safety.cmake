tw_bench(safety ${CMAKE_CURRENT_LIST_DIR}/safety.cc DEPS tw_wallet_core GTest::gtest)
