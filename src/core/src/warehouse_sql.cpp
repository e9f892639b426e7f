/*
 * Builds the SQL text and table names that warehouse loads need, choosing each statement's form
 * from the adapter type's dialect (dialect_of). full_load_names derives the scratch and backup
 * names of a full load; check_engine_target and checked_limit refuse target names the Sling engine
 * would mishandle. Rename, drop and guard helpers give per-dialect statements, and the parquet
 * probes build DuckDB queries over a file. table_change_marks and table_state_queries read a
 * table's state: row count, content digest, identity, columns and, for PostgreSQL, locks and rows
 * written since an earlier snapshot. All functions are free and keep no state between calls.
 */
#include "quorix/core/warehouse_sql.hpp"

#include <algorithm>

#include <array>
#include <cstdint>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/column_names.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/core/watermark_literals.hpp"

namespace quorix::core {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Appends the pieces in the given order into one string; an empty list gives an empty string.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

// Eight hexadecimal digits of the 64-bit FNV-1a hash of `text`, folded to 32
// bits: stable across builds and platforms.
std::string short_digest(std::string_view text) {
  // FNV-1a 64-bit offset basis; each byte is XORed in before the multiply by the FNV prime, which
  // is the 1a order.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  // XORs the high 32 bits into the low 32 and keeps the low half, so every input bit affects the
  // eight digits.
  auto folded = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  // Fills from the last digit backwards, taking the low nibble each time, so the text reads most
  // significant first: 0x1a2b3c4d gives "1a2b3c4d".
  for (int i = 7; i >= 0; --i, folded >>= 4) out[static_cast<std::size_t>(i)] = kHex[folded & 0xF];
  return out;
}

// The longest start of UTF-8 `text` of at most `bytes` bytes that ends on a
// character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

// Case-insensitive: the name is lowered before searching for the mark anywhere in it.
bool is_engine_name(std::string_view name) {
  return ascii_lower(name).find(kEngineNameMark) != std::string::npos;
}

// The code in this file treats a limit of 0 as no limit.
std::size_t identifier_limit(std::string_view adapter_type) {
  return dialect_of(adapter_type).identifier_limit;
}

namespace {

// Only the part after the last dot, so "db.schema.t" gives "t" and a name without a dot is
// returned whole.
std::string_view table_part(std::string_view dotted) {
  std::size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// The identifier limit of the adapter type, after refusing a table name that
// passes it.
std::size_t checked_limit(std::string_view table_name, std::string_view adapter_type) {
  const std::size_t limit = identifier_limit(adapter_type);
  // A limit of 0 skips the check; a name exactly at the limit passes here and is left to the
  // caller.
  if (limit != 0 && table_name.size() > limit) {
    throw InvalidValue("Table name '" + std::string(table_name) + "' is longer than the " +
                       std::to_string(limit) + "-byte identifier limit of " +
                       std::string(adapter_type) + ", which would cut it");
  }
  return limit;
}

}  // namespace

// The template-variable check looks at the whole dotted target, while the length checks look only
// at the table part. Over-length names are refused by checked_limit before the equal-length case
// below.
void check_engine_target(std::string_view target_table, std::string_view adapter_type) {
  std::string_view table_name = table_part(target_table);
  if (auto variable = engine_variable(target_table, EngineText::Object)) {
    throw InvalidValue("Table name '" + std::string(target_table) + "' holds " + *variable +
                       ", which the Sling engine reads as a template variable of its own: a "
                       "load it runs straight into the table would write under another name; "
                       "give the model an alias without braces (config(alias='...'))");
  }
  const std::size_t limit = checked_limit(table_name, adapter_type);
  // Refuses a name exactly at the limit: with limit 63 a 63-byte name fails and the message asks
  // for at most 62 bytes.
  if (limit != 0 && table_name.size() == limit) {
    throw InvalidValue("Table name '" + std::string(table_name) + "' fills the " +
                       std::to_string(limit) + "-byte identifier limit of " +
                       std::string(adapter_type) +
                       ": the Sling engine's staging table would take the table's own name; use a "
                       "name of at most " +
                       std::to_string(limit - 1) + " bytes");
  }
}

FullLoadNames full_load_names(std::string_view target_table, std::string_view adapter_type) {
  FullLoadNames names;
  std::size_t dot = target_table.rfind('.');
  // The qualifier is everything before the last dot and stays empty for a bare name, in which case
  // the scratch names are returned unqualified.
  if (dot != std::string_view::npos) names.qualifier = std::string(target_table.substr(0, dot));
  names.table_name = std::string(table_part(target_table));
  const std::size_t limit = checked_limit(names.table_name, adapter_type);
  std::string stem = names.table_name;
  // Space kept free for the temporary suffix plus the stage suffix the engine adds to the
  // temporary table (engine_loaded_tables), the longest scratch name made from the stem.
  const std::size_t room = kTmpSuffix.size() + kEngineStageSuffix.size();
  // The engine loads the temporary table and expands a {...} in the name it
  // is given: the scratch names hold no brace, and the digest keeps them
  // apart from those of a table named with underscores in their place.
  const bool braces = stem.find_first_of("{}") != std::string::npos;
  std::replace_if(stem.begin(), stem.end(), [](char c) { return c == '{' || c == '}'; }, '_');
  // Shortens only when a brace was replaced or the temporary table's stage name would pass the
  // limit. The digest is of the original name, so "a{b}" and "a_b_" get different stems; keep is
  // limit − room − 9 (underscore plus eight digits), or the whole stem when there is no limit.
  if (braces || (limit != 0 && stem.size() + room > limit)) {
    std::string digest = "_" + short_digest(names.table_name);
    std::size_t keep = limit == 0 ? stem.size() : limit - room - digest.size();
    // utf8_cut keeps the shortened stem from ending inside a multi-byte character, so it may be a
    // few bytes shorter than keep.
    stem = std::string(utf8_cut(stem, keep)) + digest;
  }
  names.tmp_name = stem + std::string(kTmpSuffix);
  names.bak_name = stem + std::string(kBakSuffix);
  // Puts the original qualifier back in front of each scratch name so it lands in the same schema
  // as the target.
  auto qualify = [&](const std::string& name) {
    return names.qualifier.empty() ? name : names.qualifier + "." + name;
  };
  names.tmp_fqn = qualify(names.tmp_name);
  names.bak_fqn = qualify(names.bak_name);
  return names;
}

// The table itself and the stage table the engine names by appending kEngineStageSuffix, in that
// order.
std::vector<std::string> engine_loaded_tables(std::string_view table) {
  return {std::string(table), std::string(table) + std::string(kEngineStageSuffix)};
}

// The temporary table and its engine stage table; the backup table is not included.
std::vector<std::string> scratch_tables(const FullLoadNames& names) {
  return engine_loaded_tables(names.tmp_fqn);
}

// from and to are the qualified names; to_bare is used only by sp_rename, which takes the new name
// without its schema, both passed as quoted literals.
std::vector<std::string> rename_statements(std::string_view adapter_type, std::string_view from,
                                           std::string_view to, std::string_view to_bare) {
  switch (dialect_of(adapter_type).rename) {
    case RenameForm::SpRename:
      return {concat({"EXEC sp_rename ", quote_literal(from), ", ", quote_literal(to_bare)})};
    case RenameForm::CopyAndDrop:
      // Two statements that must run in order: the copy is made before the source is dropped.
      return {concat({"CREATE OR REPLACE TABLE ", to, " AS SELECT * FROM ", from}),
              concat({"DROP TABLE ", from})};
    case RenameForm::AlterTable:
      break;
  }
  // AlterTable, and any other enum value, use ALTER TABLE ... RENAME TO.
  return {concat({"ALTER TABLE ", from, " RENAME TO ", to})};
}

std::string guarded_statement(std::string_view adapter_type, std::string_view sql) {
  // Wraps only for the Oracle drop form and only when the text contains "DROP" as a case-sensitive
  // substring anywhere; every other statement is returned unchanged.
  if (dialect_of(adapter_type).drop != DropForm::Oracle || !contains(sql, "DROP")) {
    return std::string(sql);
  }
  const std::string i12(12, ' '), i16(16, ' '), i20(20, ' ');
  // A PL/SQL block that runs the statement through EXECUTE IMMEDIATE and discards any error it
  // raises. quote_literal doubles the quotes inside sql; the 12, 16 and 20 spaces indent the
  // block.
  return concat({"\n", i16, "BEGIN\n", i20, "EXECUTE IMMEDIATE ", quote_literal(sql), ";\n", i16,
                 "EXCEPTION WHEN OTHERS THEN NULL;\n", i16, "END;\n", i12});
}

std::string drop_table_statement(std::string_view adapter_type, std::string_view table) {
  bool cascade = dialect_of(adapter_type).cascade;
  // CASCADE is appended only when the dialect sets it, so dependent objects are dropped with the
  // table.
  return concat({"DROP TABLE IF EXISTS ", table, cascade ? " CASCADE" : ""});
}

// One bool_or per condition over the whole file in a single scan, so the result is one row with
// one boolean per condition, in the conditions' order.
std::string parquet_value_probe(std::string_view parquet_path,
                                const std::vector<std::string>& conditions) {
  std::string checks;
  for (const auto& condition : conditions) {
    if (!checks.empty()) checks += ", ";
    checks += concat({"bool_or(", condition, ")"});
  }
  return concat({"SELECT ", checks, " FROM ", read_parquet_path(parquet_path)});
}

// A condition for parquet_value_probe: true for a row whose column holds the character with this
// code point.
std::string holds_character(std::string_view column, int code_point) {
  return concat(
      {"contains(", quote_identifier(column), ", chr(", std::to_string(code_point), "))"});
}

std::string holds_nan(std::string_view column) {
  return concat({"isnan(", quote_identifier(column), ")"});
}

// WHERE 1=0 returns no rows, so the query only tests that the table can be named and read.
std::string table_probe_statement(std::string_view table) {
  return concat({"SELECT 1 FROM ", table, " WHERE 1=0"});
}

namespace {

// What identifies the state of a PostgreSQL table aliased quorix_row
// (`relation`: its regclass): count, digest of every row, identity and
// relation file (table_state_queries).
std::string postgres_marks(std::string_view relation) {
  // The sum of 64-bit hashes changes when any row's text changes and does not depend on row order.
  // The oid changes when the table is recreated, and the filenode when it is rewritten.
  return concat({"count(*), sum(hashtextextended(ROW(quorix_row.*)::text, 0)), ", relation,
                 "::oid, pg_relation_filenode(", relation, ")"});
}

// `text` as a PostgreSQL literal of `type`, where it holds only what the
// server writes in that type's text (digits, colons, commas).
std::string server_text(std::string_view text, std::string_view type) {
  // Only digits, colons and commas get through, so no quote can appear inside the quoted literal;
  // an empty text is refused as well. A snapshot such as "100:105:101,103" passes.
  if (text.empty() || text.find_first_not_of("0123456789:,") != std::string_view::npos) {
    throw InvalidValue("'" + std::string(text) + "' is no " + std::string(type) +
                       " as the server writes it");
  }
  return concat({"'", text, "'::", type});
}

}  // namespace

// One query over the table returning, in order: the postgres_marks columns when hashed, a "count
// oid filenode" text, whether a row comes from a transaction not visible in the `since` snapshot,
// the current snapshot text, and this transaction's id if one is assigned. The returned snapshot
// is what a later call can pass as `since`.
std::string table_change_marks(std::string_view table, bool hashed, std::string_view since,
                               std::string_view own) {
  std::string relation = "'" + quote_literal_text("postgres", table) + "'::regclass";
  // With no earlier snapshot, the "newer" column is the constant false.
  std::string newer = "false";
  if (!since.empty()) {
    // The row's writing transaction (32 bits) as the full id (xid8) it has
    // within the 2^32 ids before the end of this statement's own snapshot,
    // which every row it sees was written before; 0-2 are the server's own
    // (frozen rows among them), older than any snapshot.
    std::string snapshot = server_text(since, "pg_snapshot");
    std::string xid = "quorix_row.xmin::text::bigint";
    std::string end = "pg_snapshot_xmax(pg_current_snapshot())::text::bigint";
    // Rebuilds the 64-bit id as the largest value not above end whose low 32 bits equal xid; the
    // doubled modulo keeps the remainder non-negative. With end = 2^32+10 and xid = 5 it gives
    // 2^32+5; with xid = 4294967290 it gives 4294967290. greatest(..., 3) keeps the result out of
    // the reserved ids 0-2.
    std::string full = concat({"greatest(", end, " - ((", end, " - ", xid,
                               ") % 4294967296 + 4294967296) % 4294967296, 3)::text::xid8"});
    // Only a row whose writer is not older than the snapshot's oldest
    // (age(), a cheap reading of its header; frozen rows are older than
    // any) is looked up in the snapshot.
    std::string oldest = concat(
        {"(SELECT age((pg_snapshot_xmin(", snapshot, ")::text::bigint % 4294967296)::text::xid))"});
    // A row counts as newer when its writer is not older than the snapshot's xmin, is a normal id
    // (3 or more), and was not yet visible to the `since` snapshot. coalesce turns bool_or's NULL
    // on an empty table into false.
    newer = concat({"coalesce(bool_or(age(quorix_row.xmin) <= ", oldest, " AND ", xid,
                    " >= 3 AND NOT pg_visible_in_snapshot(", full, ", ", snapshot, ")"});
    // `own` leaves out rows written by the given transaction id, so a transaction's own writes do
    // not count as newer.
    if (!own.empty()) newer += concat({" AND ", full, " <> ", server_text(own, "xid8")});
    newer += "), false)";
  }
  // With hashed, the four postgres_marks columns come first and the other columns follow them.
  std::string marks = hashed ? postgres_marks(relation) + ", " : "";
  return concat({"SELECT ", marks, "count(*)::text || ' ' || ", relation,
                 "::oid::text || ' ' || pg_relation_filenode(", relation, ")::text, ", newer,
                 ", pg_current_snapshot()::text, pg_current_xact_id_if_assigned()::text FROM ",
                 table, " AS quorix_row"});
}

// The true third argument makes the setting local to the transaction. previous is the value the
// Postgres lock-timeout query of table_state_queries returned, put back after the lock.
std::string restore_lock_timeout(std::string_view previous) {
  return concat({"SELECT set_config('lock_timeout', '", quote_literal_text("postgres", previous),
                 "', true)"});
}

// Lists the sessions that block the given backend pid. NULL state, age and query read as empty
// text, and the query text has whitespace runs collapsed to one space and is cut to 60 characters.
std::string blocking_sessions_query(std::int64_t pid) {
  return concat(
      {"SELECT pid, coalesce(state, ''), coalesce(date_trunc('second', now() - "
       "state_change)::text, ''), left(regexp_replace(coalesce(query, ''), '\\s+', ' ', "
       "'g'), 60) FROM pg_stat_activity WHERE pid = ANY(pg_blocking_pids(",
       std::to_string(pid), ")) ORDER BY pid"});
}

// The form comes from the dialect. PostgreSQL gets five queries (state marks, columns, lock, lock
// timeout, lock holders), DuckDB gets state and columns, and any other dialect gets a row count
// and an information_schema column query when the dialect has one. table is used in FROM clauses;
// schema and name are used only by the information_schema query.
TableStateQueries table_state_queries(std::string_view adapter_type, std::string_view table,
                                      std::string_view schema, std::string_view name) {
  const Dialect& dialect = dialect_of(adapter_type);
  auto literal = [&](std::string_view text) {
    return "'" + quote_literal_text(adapter_type, text) + "'";
  };
  switch (dialect.table_state) {
    case TableStateForm::Postgres: {
      // The digest hashes each row's text form, so that every value counts as
      // it reads (a numeric's scale, -0, NULL apart from an empty text), and
      // sums the 64-bit hashes (numeric, never overflowing): the order of rows
      // does not matter. ROW(alias.*) is the whole row even where a column
      // carries the alias's name. No transaction id is read: a writer whose
      // transaction began before the last load commits rows with an older one.
      std::string relation = literal(table) + "::regclass";
      // The lock uses SHARE ROW EXCLUSIVE mode, which conflicts with the ROW EXCLUSIVE lock of
      // INSERT, UPDATE and DELETE, so writers wait while it is held. The timeout query returns the
      // old lock_timeout while setting 3s for the transaction. The last query lists other backends
      // in this database that hold a granted lock on the table.
      return {concat({"SELECT ", postgres_marks(relation), " FROM ", table, " AS quorix_row"}),
              concat({"SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
                      "WHERE attrelid = ",
                      relation, " AND attnum > 0 AND NOT attisdropped ORDER BY attnum"}),
              concat({"LOCK TABLE ", table, " IN SHARE ROW EXCLUSIVE MODE"}),
              "SELECT current_setting('lock_timeout'), set_config('lock_timeout', '3s', true)",
              concat({"SELECT l.pid, coalesce(a.state, ''), "
                      "coalesce(date_trunc('second', now() - a.state_change)::text, ''), l.mode "
                      "FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
                      "WHERE l.locktype = 'relation' AND l.granted AND l.relation = ",
                      relation,
                      " AND l.database = (SELECT oid FROM pg_database WHERE datname = "
                      "current_database()) AND l.pid <> pg_backend_pid() ORDER BY l.pid"})};
    }
    case TableStateForm::Duckdb:
      // DuckDB hashes the whole row value; the sum is cast to VARCHAR so the caller reads a text.
      return {concat({"SELECT count(*), CAST(sum(hash(quorix_row)) AS VARCHAR) FROM ", table,
                      " AS quorix_row"}),
              concat({"SELECT column_name, column_type FROM (DESCRIBE ", table, ")"})};
    case TableStateForm::Generic:
      break;
  }
  // Without information_schema the column query stays empty.
  TableStateQueries queries{concat({"SELECT COUNT(*) FROM ", table}), ""};
  if (dialect.information_schema) {
    // Table and schema names match case-insensitively through lower(); the schema filter is added
    // only when a schema is given.
    queries.columns =
        "SELECT column_name, data_type FROM information_schema.columns WHERE lower(table_name) "
        "= lower(" +
        literal(name) + ")";
    if (!schema.empty())
      queries.columns += " AND lower(table_schema) = lower(" + literal(schema) + ")";
    queries.columns += " ORDER BY ordinal_position";
  }
  return queries;
}

std::string empty_table_statement(std::string_view adapter_type, std::string_view table) {
  std::optional<SqlFlavour> flavour = sql_flavour(adapter_type);
  // An adapter with no known flavour (nullopt) compares unequal to both, so it gets DELETE FROM.
  bool truncates = flavour == SqlFlavour::Postgres || flavour == SqlFlavour::Duckdb;
  return concat({truncates ? "TRUNCATE TABLE " : "DELETE FROM ", table});
}

// Column names are used exactly as given, unquoted, and the same list appears in both clauses, so
// values go to the same-named columns.
std::string append_statement(std::string_view target, std::string_view source,
                             const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& column : columns) list += (list.empty() ? "" : ", ") + column;
  return concat({"INSERT INTO ", target, " (", list, ") SELECT ", list, " FROM ", source});
}

// Exact, case-sensitive match on the whole type name; a parameterised type such as "DECIMAL(18,3)"
// or any unlisted type maps to TEXT.
std::string_view column_type_for(std::string_view duckdb_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypeMap = {{
      {"BIGINT", "BIGINT"},
      {"INTEGER", "INTEGER"},
      {"SMALLINT", "SMALLINT"},
      {"TINYINT", "SMALLINT"},
      {"HUGEINT", "BIGINT"},
      {"FLOAT", "FLOAT"},
      {"DOUBLE", "DOUBLE PRECISION"},
      {"DECIMAL", "DECIMAL"},
      {"VARCHAR", "TEXT"},
      {"BOOLEAN", "BOOLEAN"},
      {"DATE", "DATE"},
      {"TIMESTAMP", "TIMESTAMP"},
      {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
      {"TIME", "TIME"},
      {"BLOB", "BYTEA"},
  }};
  for (const auto& [from, to] : kTypeMap) {
    if (from == duckdb_type) return to;
  }
  return "TEXT";
}

std::string row_count_statement(std::string_view table) {
  return concat({"SELECT count(*) FROM ", table});
}

std::string parquet_schema_probe(std::string_view parquet_path) {
  // LIMIT 0 returns the file's columns and their types without reading rows.
  return concat({"SELECT * FROM ", read_parquet_path(parquet_path), " LIMIT 0"});
}

std::string parquet_row_count_query(std::string_view parquet_path) {
  return concat({"SELECT count(*) FROM ", read_parquet_path(parquet_path)});
}

// Column types pass through column_type_for and names through quote_identifier.
std::string create_table_statement(
    std::string_view table_fqn, const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string definitions;
  for (const auto& [name, type] : columns) {
    // Skips a column whose name is empty or only whitespace.
    if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
    if (!definitions.empty()) definitions += ", ";
    definitions += concat({quote_identifier(name), " ", column_type_for(type)});
  }
  // An empty string when no column is left, so the caller can tell there is nothing to create.
  if (definitions.empty()) return {};
  return concat({"CREATE TABLE ", table_fqn, " (", definitions, ")"});
}

// True for an ASCII letter or underscore followed by letters, digits, underscores or '$': "a$1"
// and "_x" pass, while "1a", "$a" and "" fail.
bool is_plain_identifier(std::string_view part) {
  if (part.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(part[0])) return false;
  return std::all_of(part.begin() + 1, part.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '$'; });
}

}  // namespace quorix::core
