/*
 * Turns an INSERT written with a single VALUES row into statements of many rows, runs them in
 * order and adds up the rows changed.
 */
#include "server/database.h"

#include <fmt/core.h>

#include <bit>

namespace wm::server {

Result<int64_t> SqlTx::ExecRows(std::string_view sql, size_t width, const std::vector<SqlValue>& params) {
  // Empty params pass this check, run no statement and give 0.
  if (width == 0 || params.size() % width != 0)
    return Fail(fmt::format("sql: {} parameters in rows of {}", params.size(), width), Errc::kInvalid);
  constexpr std::string_view kValues = "VALUES (";
  const size_t open = sql.find(kValues);
  // The row ends at the first ')', so it must hold no parentheses of its own.
  const size_t close = open == sql.npos ? sql.npos : sql.find(')', open);
  if (close == sql.npos) return Fail("sql: no VALUES row in " + std::string(sql), Errc::kInvalid);
  const std::string_view head = sql.substr(0, open + kValues.size() - 1),
                         row = sql.substr(open + kValues.size() - 1, close + 1 - (open + kValues.size() - 1)),
                         tail = sql.substr(close + 1);
  int64_t n = 0;
  // A rest of 13 rows, if below kRowsPerStatement, goes out as 8, 4 and 1.
  for (size_t from = 0, rows = params.size() / width; from < rows;) {
    // Full statements and then falling powers of two: a handful of statement texts per INSERT,
    // which the engines keep prepared.
    const size_t left = rows - from, k = left >= kRowsPerStatement ? kRowsPerStatement : std::bit_floor(left);
    std::string text(head);
    text.reserve(head.size() + k * (row.size() + 2) + tail.size());
    for (size_t i = 0; i < k; ++i) {
      if (i) text += ", ";
      text += row;
    }
    text += tail;
    auto changed = ExecSpan(text, params.data() + from * width, k * width);
    // Batches already run stay in the open transaction; the caller must pass the failure on to
    // have them rolled back.
    if (!changed) return Fail(changed.error());
    n += *changed;
    from += k;
  }
  return n;
}

}  // namespace wm::server
