// The commands of the page as the page sees them: each name, where it runs,
// the arguments it reads and the record it answers. The dispatcher's table
// is built from this list, each command's frame reads only the arguments
// declared here, and the page's command map is generated from it, so a
// command or an argument named differently on the two sides fails a build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "apps/wallet/app-core/records.h"
#include "apps/wallet/shell/frame.h"

namespace tallwick::shell {

// Answered on the delivering thread, or as a task of the handler pool.
enum class Runs : uint8_t { Task, InPlace };

using NullReply = common::json::Null;

template <class Reply, std::size_t N>
struct CommandDecl {
  using ReplyType = Reply;
  std::string_view name;
  Runs runs;
  std::array<Arg, N> args;
};

template <class Reply, class... A>
constexpr CommandDecl<Reply, sizeof...(A)> task(std::string_view name, A... args) {
  return {name, Runs::Task, {args...}};
}
template <class Reply, class... A>
constexpr CommandDecl<Reply, sizeof...(A)> in_place(std::string_view name, A... args) {
  return {name, Runs::InPlace, {args...}};
}

namespace decl {
namespace a = app_core;
using std::optional;
using std::string;
using std::vector;

// Names of equal length side by side, shortest first: a lookup compares
// only names of the caller's length.
inline constexpr auto kCommands = std::tuple{
    task<vector<a::LogEntry>>("logs"),
    task<a::AppStatus>("status"),
    task<NullReply>("unlock", Arg{"password", ArgKind::Text}),
    task<vector<a::HistoryRow>>("history", Arg{"limit", ArgKind::U32}),
    task<vector<a::Notice>>("notices"),
    task<a::AddressQr>("receive"),
    task<uint64_t>("dev_mine", Arg{"count", ArgKind::U32}),
    task<a::Overview>("overview"),
    task<a::NodeInfo>("node_info"),
    in_place<bool>("try_again"),
    in_place<vector<string>>("seed_nodes"),
    in_place<a::AppVersion>("app_version"),
    task<vector<uint64_t>>("backup_quiz"),
    // Never answered: the program restarts.
    task<NullReply>("restart_app"),
    task<NullReply>("cancel_send"),
    task<NullReply>("lock_wallet"),
    task<vector<string>>("backup_words"),
    task<string>("confirm_send"),
    task<a::SendPreview>("prepare_send", Arg{"address", ArgKind::Text}, Arg{"amount", ArgKind::Text},
                         Arg{"feePerByte", ArgKind::OptU64}, Arg{"coins", ArgKind::OptTextList}),
    task<a::AddressCheck>("check_address", Arg{"address", ArgKind::Text}),
    task<NullReply>("create_wallet", Arg{"password", ArgKind::Text}),
    task<bool>("confirm_backup", Arg{"answers", ArgKind::TextList}),
    task<NullReply>("restore_wallet", Arg{"phrase", ArgKind::Text}, Arg{"password", ArgKind::Text}),
    task<NullReply>("set_utc_offset", Arg{"minutes", ArgKind::I32}),
    task<optional<a::RawTransactionView>>("raw_transaction", Arg{"txid", ArgKind::Text}),
    task<NullReply>("mark_notices_read"),
    task<vector<string>>("recovery_word_list"),
    task<optional<a::TransactionDetails>>("transaction_details", Arg{"txid", ArgKind::Text}),
    task<uint64_t>("check_recovery_words", Arg{"phrase", ArgKind::Text}),
    in_place<bool>("set_screen_protected", Arg{"on", ArgKind::Flag}),
};

}  // namespace decl

using decl::kCommands;

// A command's name as a template argument.
template <std::size_t N>
struct CommandName {
  char text[N];
  constexpr CommandName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <CommandName Name>
constexpr std::size_t command_index() {
  constexpr std::size_t i = std::apply(
      [](const auto&... d) {
        std::size_t at = 0, found = sizeof...(d);
        ((found = found == sizeof...(d) && d.name == Name.view() ? at : found, ++at), ...);
        return found;
      },
      kCommands);
  static_assert(i < std::tuple_size_v<std::remove_const_t<decltype(kCommands)>>, "no command of this name");
  return i;
}

// The record a command answers, by its name.
template <CommandName Name>
using ReplyOf =
    typename std::tuple_element_t<command_index<Name>(), std::remove_const_t<decltype(kCommands)>>::ReplyType;

// The core's sentences that the page compares replies with, by the name
// the page knows them by.
struct PageSentence {
  std::string_view name;
  std::string_view text;
};
inline constexpr PageSentence kPageSentences[] = {
    {"LOCKED", app_core::kLocked},
    {"ALREADY_CONFIRMED", app_core::kAlreadyConfirmed},
    {"UNREADABLE", kSomethingWrong},
};

}  // namespace tallwick::shell
