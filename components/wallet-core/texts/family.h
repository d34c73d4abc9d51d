// Family backups: the record kept in the safety state, holder names, the
// printable page and its file name, and writing a set of pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "components/common/json.h"
#include "platform/bitcoin/slip39.h"

namespace tallwick::wallet_core {

struct Holder {
  std::string name;
  bool given = false;
  bool operator==(const Holder&) const = default;
};

struct FamilyRecord {
  uint8_t threshold = 0;
  uint8_t count = 0;
  uint64_t created_at = 0;
  std::vector<Holder> holders;
  std::vector<std::string> files;
  bool operator==(const FamilyRecord&) const = default;
};

namespace family {

struct NameError {
  enum class Kind : uint8_t { BadName, SameName, WrongCount };
  Kind kind = Kind::BadName;
  std::string text() const;
  bool operator==(const NameError&) const = default;
};

// Sentences of making, marking and deleting pages.
struct FamilyError {
  enum class Kind : uint8_t { BadFolder, FileExists, WriteFailed, NoSuchPiece };
  Kind kind = Kind::WriteFailed;
  std::string file_name;  // FileExists
  std::string text() const;
  bool operator==(const FamilyError&) const = default;
};

inline constexpr std::size_t kMaxNameLength = 40;
// Rows 1 to 4 of every page: how a page this wallet wrote is recognised.
inline constexpr std::string_view kPageHead =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">";

Result<std::vector<std::string>, NameError> check_names(std::span<const std::string> names, uint8_t count);
std::string page_file_name(std::size_t index, uint8_t count, std::string_view name);
std::string page_html(std::size_t index, uint8_t count, uint8_t threshold, std::string_view name,
                      std::string_view piece, uint64_t created_at);
// "YYYY-MM-DD" of the UTC day.
std::string utc_date(uint64_t unix_secs);

// The record's object, members in the listed order.
common::json::Value record_to_json(const FamilyRecord& r);
// All five keys required (the holders' two as well), unknown ones skipped.
Result<FamilyRecord, common::json::JsonError> record_from_json(const common::json::Value& v);

// BadFolder unless the folder's path is UTF-8.
Result<void, FamilyError> check_folder(const std::filesystem::path& folder);

// Writes one page per holder into `folder`, each created new with mode 0600
// and synced; on any failure the pages written by this call are removed
// again. Returns the paths written, in piece order.
Result<std::vector<std::string>, FamilyError> write_pages(const std::filesystem::path& folder,
                                                          std::span<const std::string> names,
                                                          std::span<const std::string> pieces,
                                                          uint8_t threshold, uint64_t created_at);
// Why making the pages failed: the pieces could not be made, or written.
struct PagesError {
  std::optional<platform::bitcoin::slip39::Error> pieces;
  FamilyError pages;
  std::string text() const { return pieces ? pieces->text() : pages.text(); }
};

// Makes the family pieces of `phrase` for the checked names and writes them
// as pages (all or none); the paths written, in piece order.
Result<std::vector<std::string>, PagesError> make_pages(std::string_view phrase, uint8_t threshold,
                                                        std::span<const std::string> names,
                                                        const std::filesystem::path& folder,
                                                        uint64_t created_at);

// The record of a new making: holders not yet given, and the earlier
// record's pages that still exist listed before the new ones.
FamilyRecord new_record(uint8_t threshold, uint8_t count, uint64_t created_at,
                        std::span<const std::string> names, const std::optional<FamilyRecord>& previous,
                        std::span<const std::string> written);
Result<void, FamilyError> mark_given(FamilyRecord& r, std::size_t index, bool given);
// Deletes the listed pages this wallet wrote; gives the number deleted and
// leaves in the list only pages whose deletion failed.
std::size_t delete_pages(FamilyRecord& r);
void remove_files(std::span<const std::string> paths);

}  // namespace family
}  // namespace tallwick::wallet_core
