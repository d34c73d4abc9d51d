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
    Entry{"getbestblockhash", methods::getbestblockhash},
    Entry{"getblockcount", methods::getblockcount},
    Entry{"getnodekey", methods::getnodekey},
    Entry{"getpeerinfo", methods::getpeerinfo},
    Entry{"stop", methods::stop},
};

static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const Entry& a, const Entry& b) { return a.name < b.name; }));

}  // namespace

Answer dispatch(Connections& node, std::string_view method, ParamList params) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), method,
                             [](const Entry& e, std::string_view name) { return e.name < name; });
  if (it == kTable.end() || it->name != method) return fail(RpcError::unknown_method(method));
  return it->run(node, params);
}

Answer call(Connections& node, std::string_view method, ParamList params) {
  Answer a = dispatch(node, method, params);
  if (!a) return a;
  return sorted(*a);
}

}  // namespace tallwick::node::rpc
