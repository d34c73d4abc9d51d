/*
 * Turns three enumerations into their JSON texts by handing the value to the shared lookup,
 * keeping no second table.
 */
#include "apps/wallet/app-core/records.h"

namespace tallwick::app_core {

std::string_view connection_state_name(ConnectionState s) { return common::json::spelling(s); }
std::string_view balance_check_name(BalanceCheck b) { return common::json::spelling(b); }
std::string_view figures_source_name(FiguresSource f) { return common::json::spelling(f); }

}  // namespace tallwick::app_core
