/*
 * Runs a request by finding its method in a constant table and calling it with the node and the
 * parameters. dispatch does the lookup and hands back the method's answer untouched; call goes
 * through dispatch and then puts the keys of a successful answer in order.
 */
#include "components/node/rpc/rpc.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "components/node/rpc/json_out.h"
#include "components/node/rpc/methods.h"

namespace tallwick::node::rpc {

namespace {

struct Entry {
  std::string_view name;
  methods::Method run;
};

// Sorted by name for the lookup.
constexpr std::array kTable{
    Entry{"addnode", methods::addnode},
    Entry{"choosefinal", methods::choosefinal},
    Entry{"createauxblock", methods::createauxblock},
    Entry{"generatetoaddress", methods::generatetoaddress},
    Entry{"getauxblock", methods::getauxblock},
    Entry{"getbalance", methods::getbalance},
    Entry{"getbestblockhash", methods::getbestblockhash},
    Entry{"getblock", methods::getblock},
    Entry{"getblockchaininfo", methods::getblockchaininfo},
    Entry{"getblockcount", methods::getblockcount},
    Entry{"getblockfilter", methods::getblockfilter},
    Entry{"getblockhash", methods::getblockhash},
    Entry{"getblocksummaries", methods::getblocksummaries},
    Entry{"getblocktemplate", methods::getblocktemplate},
    Entry{"getfundinfo", methods::getfundinfo},
    Entry{"getmempoolentry", methods::getmempoolentry},
    Entry{"getnodekey", methods::getnodekey},
    Entry{"getpeerinfo", methods::getpeerinfo},
    Entry{"getrawmempool", methods::getrawmempool},
    Entry{"getreleasecheckpoint", methods::getreleasecheckpoint},
    Entry{"getserviceinfo", methods::getserviceinfo},
    Entry{"getservicenodes", methods::getservicenodes},
    Entry{"getstakeinfo", methods::getstakeinfo},
    Entry{"getstakeroot", methods::getstakeroot},
    Entry{"gettxout", methods::gettxout},
    Entry{"listunspent", methods::listunspent},
    Entry{"sendrawtransaction", methods::sendrawtransaction},
    Entry{"stop", methods::stop},
    Entry{"submitauxblock", methods::submitauxblock},
    Entry{"submitblock", methods::submitblock},
};

// The binary search needs ascending names, so a misplaced entry stops the build here. Two entries
// with the same name would still pass, and the lookup would run the first.
static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const Entry& a, const Entry& b) { return a.name < b.name; }));

}  // namespace

Answer dispatch(Connections& node, std::string_view method, ParamList params) {
  // The search gives the first name not less than `method`, which may be the end or another name:
  // "getblockz" lands on "getfundinfo". Both tests are therefore needed, the end first because it
  // cannot be dereferenced.
  auto it = std::lower_bound(kTable.begin(), kTable.end(), method,
                             [](const Entry& e, std::string_view name) { return e.name < name; });
  if (it == kTable.end() || it->name != method) return fail(RpcError::unknown_method(method));
  return it->run(node, params);
}

Answer call(Connections& node, std::string_view method, ParamList params) {
  // Errors go back as they are. The `!a` test has to come before in_key_order, which needs a value
  // to look at.
  Answer a = dispatch(node, method, params);
  // Most methods fill their keys in order; only the others pay for a copy.
  if (!a || in_key_order(*a)) return a;
  return sorted(*a);
}

}  // namespace tallwick::node::rpc
