// Writes the page's TypeScript view of the core: the reply records from
// their field lists, the spelled sets, the command map from the shell's
// declared commands and the sentences the page compares replies with. Run
// by the build; the page and its tests are type-checked against the output.
//   tw_core_types OUT.ts
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "apps/wallet/shell/commands.h"
#include "components/common/json_fields.h"

namespace {

namespace json = tallwick::common::json;
namespace shell = tallwick::shell;

// Matches the exact type only. The primary template answers false and the partial specialization
// answers true, and Emitter::type() picks its branch by these flags.
template <class M>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;
template <class M>
inline constexpr bool is_vector = false;
template <class X>
inline constexpr bool is_vector<std::vector<X>> = true;
template <class M>
inline constexpr bool is_spelled_text = false;
template <class E>
inline constexpr bool is_spelled_text<json::detail::SpelledText<E>> = true;
// Left without a body, so asking for the enum of anything but a SpelledText fails to compile.
// Emitter::type() asks only once is_spelled_text holds.
template <class M>
struct SpelledOf;
template <class E>
struct SpelledOf<json::detail::SpelledText<E>> {
  using type = E;
};

// The qualified name of a type as the compiler spells it.
template <class T>
constexpr std::string_view full_name() {
  // The text holds "T = " and then the type. GCC puts a ';' after it when it explains further
  // names, Clang closes with ']', so the name ends at whichever comes first.
  std::string_view p = __PRETTY_FUNCTION__;
  const std::size_t start = p.find("T = ") + 4;
  return p.substr(start, p.find_first_of(";]", start) - start);
}

template <class T>
std::string short_name() {
  // Keeps what follows the last "::", so a::b::Reply becomes Reply. Types from different
  // namespaces can therefore meet on one name, which claim() looks for.
  const std::string_view full = full_name<T>();
  const std::size_t colon = full.rfind("::");
  return std::string(colon == std::string_view::npos ? full : full.substr(colon + 2));
}

// A TypeScript string literal.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and pass for a control
    // character. As unsigned it goes through unchanged, while a newline becomes \x0a.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gathers the output in memory. Asking for a type has a side effect: a named type met for the
// first time has its declaration written to out_, and later requests get just the name.
class Emitter {
 public:
  // The TypeScript type of M, declaring the named types it needs first.
  template <class M>
  std::string type() {
    // The order of the branches matters: bool is an integral type too and would come out as number
    // if that test ran first.
    if constexpr (std::is_same_v<M, bool>) {
      return "boolean";
    } else if constexpr (std::is_same_v<M, shell::NullReply>) {
      return "null";
    } else if constexpr (std::is_enum_v<M>) {
      return spelled<M>();
    } else if constexpr (is_spelled_text<M>) {
      return spelled<typename SpelledOf<M>::type>();
    } else if constexpr (std::is_integral_v<M>) {
      return "number";
    } else if constexpr (std::is_same_v<M, std::string>) {
      return "string";
    } else if constexpr (is_optional<M>) {
      return type<typename M::value_type>() + " | null";
    } else if constexpr (is_vector<M>) {
      const std::string item = type<typename M::value_type>();
      // A space marks a union, which needs brackets: a vector of optional strings gives (string |
      // null)[], whereas string | null[] would mean a string or an array of nulls.
      return (item.find(' ') == std::string::npos ? item : "(" + item + ")") + "[]";
    } else {
      static_assert(json::Listed<M>, "a reply type with no field list");
      return record<M>();
    }
  }

  void add(std::string text) { out_ << text; }

  std::string text() const { return out_.str(); }

  bool failed() const { return failed_; }

 private:
  // False when the name is taken already; a second type of the same short
  // name would give the page two meanings for one name.
  template <class T>
  bool claim(const std::string& name) {
    // emplace keeps the first entry, so the full name stored there tells a harmless repeat of the
    // same type from a clash. A clash is reported and remembered, and the run goes on to find
    // others.
    const auto [it, fresh] = names_.emplace(name, std::string(full_name<T>()));
    if (!fresh && it->second != full_name<T>()) {
      std::cerr << "two types are named " << name << " for the page: " << it->second << " and "
                << full_name<T>() << "\n";
      failed_ = true;
    }
    return fresh;
  }

  template <class E>
  std::string spelled() {
    static_assert(json::Spelled<E>, "an enum with no spellings");
    const std::string name = short_name<E>();
    if (!claim<E>(name)) return name;
    std::string line = "export type " + name + " =";
    const char* sep = " ";
    for (std::string_view s : spellings(E{})) {
      line += sep + quoted(s);
      sep = " | ";
    }
    out_ << line << ";\n\n";
    return name;
  }

  template <class T>
  std::string record() {
    const std::string name = short_name<T>();
    // The name is claimed before the fields are visited, so a record that reaches itself through a
    // list gets its name back instead of recursing without end.
    if (!claim<T>(name)) return name;
    // Collected apart from out_, because type() may write a field's own declaration there, which
    // would otherwise land inside this interface.
    std::string body;
    T::json_fields().each([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      body += "  " + std::string(f.key) + ": " + type<typename F::Shown>() + ";\n";
    });
    out_ << "export interface " + name + " {\n" << body << "}\n\n";
    return name;
  }

  std::ostringstream out_;
  std::map<std::string, std::string> names_;
  bool failed_ = false;
};

std::string arg_type(shell::ArgKind k) {
  switch (k) {
    case shell::ArgKind::Text:
      return "string";
    case shell::ArgKind::Flag:
      return "boolean";
    case shell::ArgKind::U32:
    case shell::ArgKind::I32:
      return "number";
    case shell::ArgKind::TextList:
      return "string[]";
    case shell::ArgKind::OptU64:
      return "number | null";
    case shell::ArgKind::OptTextList:
      return "string[] | null";
  }
  // Reached only by a value outside the cases above; never accepts no argument on the page.
  return "never";
}

// Such an argument may be left out or passed as null: the key gets "?:" here and arg_type() adds
// the null.
bool optional_arg(shell::ArgKind k) {
  return k == shell::ArgKind::OptU64 || k == shell::ArgKind::OptTextList;
}

template <class D>
std::string command_line(Emitter& e, const D& d) {
  std::string args;
  for (const shell::Arg& a : d.args) {
    args += (args.empty() ? "{ " : "; ") + std::string(a.key) + (optional_arg(a.kind) ? "?: " : ": ") +
            arg_type(a.kind);
  }
  // With arguments the text is like { a: string; b?: number | null }. A command without any gets a
  // type that allows no keys.
  args = args.empty() ? "Record<string, never>" : args + " }";
  return "  " + std::string(d.name) + ": [" + args + ", " + e.type<typename D::ReplyType>() + "];\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tw_core_types OUT.ts\n";
    return 2;
  }
  Emitter e;
  e.add(
      "// Written by the build (web/gen/core_types.cc) from the core's record declarations and the\n"
      "// shell's command table: every reply key for key as the core writes it, every command with\n"
      "// its arguments and reply. Not to be edited; change the declarations instead.\n\n");
  // Built in full before the interface is opened, since command_line() makes the emitter write the
  // reply types to its output. The comma fold keeps the table's order.
  const std::string commands = std::apply(
      [&](const auto&... d) {
        std::string lines;
        ((lines += command_line(e, d)), ...);
        return lines;
      },
      shell::kCommands);
  e.add("// Each command the page may call: its arguments and its reply.\nexport interface Commands {\n" +
        commands + "}\n\n");
  e.add(
      "export type CommandName = keyof Commands;\n"
      "export type ArgsOf<N extends CommandName> = Commands[N][0];\n"
      "export type ReplyOf<N extends CommandName> = Commands[N][1];\n\n");
  e.add("// The core's sentences the page compares replies with.\n");
  for (const shell::PageSentence& s : shell::kPageSentences) {
    e.add("export const " + std::string(s.name) + " = " + quoted(s.text) + ";\n");
  }
  // Checked before the file is opened, so a name clash fails the run without truncating an earlier
  // output.
  if (e.failed()) return 1;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << e.text();
  // Closing flushes what is still buffered, so the test after it also catches a write that fails
  // only then.
  out.close();
  if (!out) {
    std::cerr << "could not write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
