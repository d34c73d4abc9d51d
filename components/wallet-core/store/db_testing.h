// Query results as text, for tests that compare a database's rows.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "components/wallet-core/store/db.h"

namespace tallwick::wallet_core::store {

// Every row of `sql`: columns joined by ",", each row ended by ";", NULL as "NULL".
inline std::string rows_text(const Db& db, const std::string& sql) {
  std::ostringstream out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      out << (i ? "," : "") << (t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out << ";";
  }
  sqlite3_finalize(st);
  return out.str();
}

}  // namespace tallwick::wallet_core::store
