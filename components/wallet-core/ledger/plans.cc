#include "components/wallet-core/ledger/plans.h"
