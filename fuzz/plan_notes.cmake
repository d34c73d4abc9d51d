# The plan-note module is compiled in directly: tw_wallet_core brings
# SQLCipher, whose --exclude-libs link option hides libFuzzer's hooks.
tw_fuzz(plan_notes ${CMAKE_CURRENT_LIST_DIR}/plan_notes.cc
        ${PROJECT_SOURCE_DIR}/components/wallet-core/keys/plan_note.cc
        ${PROJECT_SOURCE_DIR}/components/wallet-core/keys/crypto.cc DEPS tw_common PkgConfig::SODIUM OpenSSL::Crypto)
