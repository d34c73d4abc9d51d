# Built from the transaction sources alone, so the target does not pull in the
# rest of the consensus library.
set(tw_consensus_tx_srcs
  ${PROJECT_SOURCE_DIR}/components/consensus/tx.cc
  ${PROJECT_SOURCE_DIR}/components/consensus/tx_error.cc
  ${PROJECT_SOURCE_DIR}/components/consensus/tx_spend.cc
  ${PROJECT_SOURCE_DIR}/components/consensus/ecdsa.cc)
tw_fuzz(consensus_tx ${CMAKE_CURRENT_LIST_DIR}/consensus_tx.cc ${tw_consensus_tx_srcs}
  DEPS tw_common PkgConfig::SECP256K1)
