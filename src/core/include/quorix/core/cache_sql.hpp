// Statements on the local DuckDB cache and the column-name rule of ingested
// Parquet files. Pure text: the statements are run by the modules that own
// the connection.
#pragma once

#include "quorix/core/text.hpp"  // is_unicode_space

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorix::core {

// "name" with every double quote doubled: a table, view or column name.
std::string quote_identifier(std::string_view name);

// A cache table as a model's SQL names it: as it stands when it is a plain
// identifier (is_plain_identifier; DuckDB matches it whatever its case),
// quoted otherwise (a source table named "Weird Src" gives the cache table
// "src__Weird Src").
std::string cache_table_reference(std::string_view name);

// The cache table a source's rows are extracted into: its source name and
// table name joined by "__" (crm.Accounts gives crm__Accounts).
std::string source_cache_table(std::string_view source_name, std::string_view table_name);

// A source by its dbt names (source name, table name).
using SourceNames = std::pair<std::string, std::string>;

// The first two of `sources` (by position) whose cache tables are one table
// of the cache: the join can give two sources one name (shop.orders__eu and
// shop__orders.eu), and DuckDB does not tell names apart by the case of
// their ASCII letters. Nothing when every source has a table of its own.
std::optional<std::pair<std::size_t, std::size_t>> shared_cache_table(
    const std::vector<SourceNames>& sources);

// 'text' with every single quote doubled: a path or a name compared as a value.
std::string quote_literal(std::string_view text);

// Unicode lower-case mapping of a UTF-8 text; the boundary supplies it.
using LowerCase = std::function<std::string(std::string_view)>;

// snake_case form of a column name: every run of white space becomes one
// underscore, an underscore goes between an ASCII lower-case letter and an
// ASCII upper-case letter that follows it, and the whole text is
// lower-cased. Nothing else changes (punctuation, runs of underscores, runs
// of capitals stay); forms are not made unique.
std::string snake_case(std::string_view name, const LowerCase& lower);

// The first two of `names` that take one snake_case form, and that form:
// the cache cannot give both the name the rule gives them.
struct SnakeTwins {
  std::string first, second, form;
};
std::optional<SnakeTwins> snake_twin_columns(const std::vector<std::string>& names,
                                             const LowerCase& lower);

// A Parquet path is one file, or a directory of Parquet files that together
// hold one table (the key ranges of one extraction, each one file or a
// directory of part files). The argument of read_parquet for it, quoted: the
// path itself, or every "*.parquet" file under the directory.
std::string parquet_files_literal(std::string_view parquet_path);

// DuckDB's readers take a folder named `key=value` on a file's path for a
// partition column (`dt=2024-01-01/x.parquet` gains a column `dt`). Every
// file the engine reads, an object in a bucket or a file of its own, is
// read as it was written: its readers take this option.
inline constexpr std::string_view kNoPartitionColumns = "hive_partitioning = false";

// Every DuckDB connection the engine opens works in UTC, whatever the
// process's zone: DuckDB writes an instant as text in the session's zone and
// cuts an offset of seconds (a local mean time before the zones of 1883) to
// minutes. GLOBAL, so that the cursors made of the connection follow.
inline constexpr std::string_view kUtcSessionStatement = "SET GLOBAL TimeZone = 'UTC'";

// read_parquet of `files` (a quoted path or glob), read as written; and of
// a Parquet path (parquet_files_literal).
std::string read_parquet_sql(std::string_view files);
std::string read_parquet_path(std::string_view parquet_path);

// The Sling engine reads a Parquet file as lines of text and waits for ever
// on a line of 64 KiB or more; rows estimated at this size are refused.
inline constexpr std::int64_t kEngineLineLimit = 65536 - 256;

// True for a DuckDB type whose text form is short (numbers, times, flags).
bool is_bounded_type(std::string_view duckdb_type);

// One row over a Parquet path: the largest estimated text size of a row
// (a value of a bounded type counts 48 bytes, any other its text's bytes,
// each one more for its separator), then the largest text size of each
// column of an unbounded type, in the order given.
std::string longest_row_query(std::string_view parquet_path,
                              const std::vector<std::pair<std::string, std::string>>& columns);

// The statements, each with the names and paths quoted as above.
std::string create_from_parquet_sql(std::string_view table, std::string_view parquet_path);
std::string column_names_sql(std::string_view table);
std::string rename_column_sql(std::string_view table, std::string_view from, std::string_view to);
std::string count_rows_sql(std::string_view table);
// One row: the number of tables of that name.
std::string table_exists_sql(std::string_view table);
// The schema and name of every table of the database in use, and a
// statement that reads where one table's data lies (its segments' blocks,
// read from the file's metadata, not the data itself).
std::string all_tables_sql();
// One row: the kind of the database in use ("duckdb", or an extension's,
// "sqlite", when DuckDB opened another program's file through it).
std::string database_kind_sql();
std::string storage_info_sql(std::string_view schema, std::string_view table);
// A statement that reads every value of one table (each block's checksum is
// checked as it is read).
std::string read_every_value_sql(std::string_view schema, std::string_view table);
// CREATE OR REPLACE TABLE ... AS (query), or INSERT INTO ... BY NAME (query)
// so that appended columns are matched by name, not by position.
std::string save_query_sql(std::string_view table, std::string_view query, bool append);
// COPY of the table, or of `select_list` over it, into a Parquet file, with
// `metadata` (a KV_METADATA option) when given.
std::string copy_to_parquet_sql(std::string_view table, std::string_view parquet_path,
                                std::string_view select_list = "*", std::string_view metadata = {});
std::string copy_from_view_sql(std::string_view table, std::string_view view);
std::string drop_table_sql(std::string_view table);
// DELETE FROM table USING other WHERE the key columns of both are equal.
std::string delete_matching_rows_sql(std::string_view table, std::string_view other,
                                     const std::vector<std::string>& keys);
// The name under which an incremental run of a Python model keeps its new
// rows in the cache beside the model's result (model name + a suffix).
std::string increment_model_name(std::string_view model_name);
// The name under which a run keeps the model's next result in the cache
// until its load into the target has committed (model name + a suffix).
std::string pending_model_name(std::string_view model_name);

// Which target each model's result in the cache follows: a table of the
// cache of (model, target, target_state), one row per model, written when a
// result is put in place. `target_state` is what identified the target
// table's state when the result last followed it (the row count, columns
// and marks that table_state_queries read), NULL when unknown. A result
// without its row (an older cache, a run that ended while its load was under
// way) is not known to hold what its target holds. The table of an older
// cache lacks the state column (the query counts it; the statement adds it).
std::string result_origins_table_sql();
std::string result_origins_state_column_query();
std::string add_result_origins_state_column_sql();
// One row: target, target_state.
std::string result_origin_query(std::string_view model_name);
std::string forget_result_origin_sql(std::string_view model_name);
// An empty `target_state` is recorded as unknown (NULL).
std::string record_result_origin_sql(std::string_view model_name, std::string_view target,
                                     std::string_view target_state);
// One transaction: the pending table replaces the model's result, whose
// origin becomes `target` in `target_state`.
std::vector<std::string> promote_pending_sql(std::string_view result_table,
                                             std::string_view pending_table,
                                             std::string_view model_name, std::string_view target,
                                             std::string_view target_state);
std::string memory_limit_sql(std::string_view memory_limit);
std::string threads_sql(std::int64_t threads);

// The 32 lower-case hexadecimal digits (a UUID without dashes) that name a
// scratch file of this engine: the writer's process id (8 digits), a tag of
// the host and PID namespace it runs in, the UUID version 8 (which a random,
// version-4 UUID never has) with the engine's mark after the variant, and 12
// random digits. A later run on the same host tells by them a file whose
// writer was killed; a file named by anyone else (a random UUID, an older
// engine, another host or container) never looks like one.
std::string scratch_file_id(long pid);

// The process id in an id of the form above when it was made on this host
// and namespace; nothing for any other 32 digits.
std::optional<long> scratch_file_owner(std::string_view id);

// "result_" + scratch_file_id + ".parquet": the name of an exported result
// in the scratch directory.
std::string result_file_name(long pid);

// "extract_" + the table's name (characters outside [A-Za-z0-9_] made "_",
// at most 60) + "_" + scratch_file_id + ".parquet": the file (or directory
// of key-range files) one extraction writes in the scratch directory.
std::string extract_file_name(std::string_view table, long pid);

// Removes what killed runs left in the scratch directory `dir`: exported
// results and extraction files (files and part-file directories) named as
// above, owned by this user, whose writer is gone. Files of running
// processes and files this engine did not name are left alone; failures
// are ignored.
void remove_stale_scratch_files(const std::string& dir);

// Whether a DuckDB error text says that a database file is damaged: not a
// DuckDB file at all (emptied or overwritten), shorter than its own blocks
// say (cut), or a block whose checksum does not match.
bool names_damaged_database(std::string_view error_text);

// What stands at a database file's path when it is no file DuckDB could
// open: "a directory", "no regular file" (a socket, a pipe, a device, which
// opening could wait on for ever), or nothing (no entry, or a regular file).
std::string no_database_file(const std::string& path);

// Whether the regular file at `path` does not begin as a DuckDB database
// does (another program's database, a text, a file too short to tell).
// Read only after DuckDB failed to open it: a file another process is
// creating may not have its header yet. A file this process locks counts
// as DuckDB's, unread.
bool foreign_database_file(const std::string& path);

// Moves a damaged database file (and its write-ahead log, "<path>.wal") out
// of the way, to "<path>.damaged-<UTC time>" ("-2", "-3", ... added when
// that is taken), so that a new database can be made in its place while the
// old one stays for a look. Returns the new path, or the error with nothing
// moved.
std::string set_aside_damaged_file(const std::string& path, std::error_code& error);

}  // namespace quorix::core
