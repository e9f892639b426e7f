// How values travel through the Sling engine. The engine reads every file it
// moves as CSV text: its reader turns CR LF into LF (and, after two carriage
// returns without a line feed between them, every one into a line break) and
// reads the text \N as NULL. A value the engine would change travels in a form
// it keeps and is turned back into its own value where SQL can run on it (the
// cache, or a warehouse's temporary table before the swap).
//
// This header holds what every road shares: the kinds of values a column
// holds (what a load's check compares) and the text escape, in the SQL of
// each database that decodes or encodes it. The rows of each source kind and
// target sit beside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/column_names.hpp"

namespace quorix::core {

// The kind of a column's values, as a transfer's check compares them.
enum class TypeFamily {
  Text,
  Integer,
  Decimal,
  Float,
  Boolean,
  Date,
  Time,
  Timestamp,
  Binary,
  Nested,  // LIST, ARRAY, STRUCT, MAP, UNION
  Json,
  Other,
};

// "text", "integer", "decimal", "float", "boolean", "date", "time",
// "timestamp", "binary", "nested", "json", "other".
std::string_view family_name(TypeFamily family);

// The family of a DuckDB type as DESCRIBE prints it: "VARCHAR",
// "DECIMAL(10,2)", "TIMESTAMP WITH TIME ZONE", "INTEGER[]", "STRUCT(a
// INTEGER)", "MAP(VARCHAR, INTEGER)", "TIMESTAMP_NS", "UUID" (text), ...
TypeFamily duckdb_family(std::string_view duckdb_type);

// The SQL in which an escape is written or read.
enum class SqlFlavour { Duckdb, Postgres, Sqlite };

// The flavour of an adapter type that can run the escape ("duckdb",
// "postgres" and its family, "sqlite"), or nothing.
std::optional<SqlFlavour> sql_flavour(std::string_view adapter_type);

// Text on the way: each backslash becomes \0 and each carriage return \1, so
// that no value the engine reads holds a carriage return or reads as its NULL
// marker. `column_sql` is the column's expression, already quoted.
std::string escape_text_sql(std::string_view column_sql, SqlFlavour flavour);

// The text back from its escaped form (the inverse of escape_text_sql).
std::string unescape_text_sql(std::string_view column_sql, SqlFlavour flavour);

// The same escape on a value in C++ (for files the engine writes from values
// the engine's host holds, and for tests), and its inverse.
std::string escape_text(std::string_view text);
std::string unescape_text(std::string_view escaped);

// ---------------------------------------------------------------- seeds
//
// A seed is read as the framework's seed reads it: its type tester decides
// each column's type from the file's values. The values then travel as text
// (every field quoted and escaped, in columns c1..cN the engine is told to
// keep as text), and the temporary table is built from that text with each
// column cast to its type, under its own name, before the swap.

// What the framework's type tester makes of a field follows from its shape
// alone for the shapes most seeds hold: a plain number (-12, 3.50), a valid
// date (2024-01-31) and a valid timestamp (2024-01-31 08:00:59) are each
// read alike, so one of each kind stands for all the others of its column.
enum class SeedShape { Number, Date, Timestamp, Other };

struct SeedField {
  SeedShape shape = SeedShape::Other;
  std::size_t places = 0;  // digits after the point of a plain number, trailing zeros not counted
};

SeedField seed_field(std::string_view text);

// Whether the framework's reader takes the field for NULL: empty or "null"
// in any case, blanks around it ignored.
bool seed_null_text(std::string_view text);

// Whether the target's own seed loads the file's text as it is written
// rather than the values the framework's reader made of it: dbt-duckdb
// copies the file into the typed table, so that only an empty field is NULL
// and the warehouse parses every other one ("NULL" stays text, "1,000"
// fails an integer column). Other adapters insert the reader's values.
bool seed_values_as_written(std::string_view adapter_type);

// The table the engine loads a seed's text into, beside the temporary table
// of its full load and named like it ("<table>__quorix_raw").
std::string seed_text_table(std::string_view tmp_fqn);

// The name of column `index` (from 0) of the text table: c1, c2, ...
std::string seed_text_column(std::size_t index);

// One column of the temporary table built from the text table.
struct SeedColumnCast {
  std::string name_sql;  // the column's name as the target's seed quotes it
  std::string type;      // the type the framework's seed gives it
  bool decode = false;   // whether a value holds an escape to read back
  bool number = false;   // whether the target's seed inserts it as a number, not as text
};

// CREATE TABLE <table_sql> AS SELECT CAST(<name> AS <type>) AS <name>, ...
// FROM (SELECT c1 AS <name>, ... FROM <text_table_sql>), with the escape
// read back (unescape_text_sql) in the columns that need it: a value that
// does not convert is reported under the seed's column name. `flavour` is required where a column
// decodes.
//
// Into PostgreSQL the table is created with the columns' types and the
// values inserted, as the framework's seed inserts them: a number as a
// numeric (1.0 into an integer column is 1) and any other value as text of
// the type without its length, so that the column's type takes it by
// assignment and a value too long for it fails ("value too long for type
// character varying(2)") where an explicit cast would cut it. Two
// statements, separated by a semicolon.
std::string seed_cast_statement(std::string_view table_sql, std::string_view text_table_sql,
                                const std::vector<SeedColumnCast>& columns,
                                std::optional<SqlFlavour> flavour);

// A CSV field in double quotes, each quote doubled.
std::string csv_quoted(std::string_view text);

}  // namespace quorix::core

// ---------------------------------------------------------------- results

namespace quorix::core {

// A column of a model's result: its name and its DuckDB type as DESCRIBE
// prints it ("DECIMAL(10,2)", "STRUCT(a INTEGER)", ...). `stored_type` is
// the type the result's Parquet file holds it as where that is another (an
// ENUM as VARCHAR, a fixed-size ARRAY as a LIST, a UNION as the text of
// export_select_list), else empty: it is read as `type` (result_relation).
struct ResultColumn {
  std::string name;
  std::string type;
  std::string stored_type = {};
};

// Whether a result's Parquet file holds a column of this DuckDB type as
// another type: an ENUM, a fixed-size ARRAY or a UNION, or a type that holds
// one. Such a column's own type leaves with the file (parquet_type_metadata).
bool parquet_changes_type(std::string_view duckdb_type);

// The key-value metadata clause of a COPY ... (FORMAT PARQUET, ...) that
// names the own type of each column whose type the file changes
// (parquet_changes_type), by its place; empty when there is none.
std::string parquet_type_metadata(const std::vector<ResultColumn>& columns);

// DuckDB query of the (key, value) texts a Parquet file's metadata holds
// under the keys of parquet_type_metadata.
std::string parquet_type_metadata_query(std::string_view parquet_path);

// The place of the column whose own type a key of parquet_type_metadata
// names (the value is the type), or nothing for another key.
std::optional<std::size_t> parquet_type_key_column(std::string_view key);

// DuckDB statement that writes the rows of `query` (a SELECT over a
// result_relation) into a new result Parquet file at `parquet_path` as the
// cache writes a result (export_select_list, parquet_type_metadata);
// `columns` are the query's own.
std::string result_copy_statement(std::string_view query, std::string_view parquet_path,
                                  const std::vector<ResultColumn>& columns);

// What a statement reads a result's Parquet file as: read_parquet(...), or a
// query of it that casts each column with a stored_type to its own type.
std::string result_relation(std::string_view parquet_path,
                            const std::vector<ResultColumn>& columns);

// Whether result rows can travel encoded into a warehouse of this flavour
// and be decoded there before they reach the target (DuckDB, PostgreSQL).
bool decodes_results(std::optional<SqlFlavour> flavour);

// Whether a bucket of this type is a local directory, where an object is
// written beside the previous one and switched into its place.
bool is_local_bucket(std::string_view bucket_type);

// A value of a result column that cannot reach a target as it is. `condition`
// is a DuckDB boolean expression over the result's row that finds it, or empty
// when the column's type alone is enough.
struct RefusedColumn {
  std::string column;
  std::string condition;
  std::string what;         // "a carriage return (chr(13))"
  std::string_view remedy;  // with {c} for the column
};

// The checks a result needs before it travels to a target that decodes
// (`decoding`: a warehouse of that flavour) or to one that cannot (a bucket
// object, a warehouse without a flavour: nothing is given).
std::vector<RefusedColumn> refused_column_checks(const std::vector<ResultColumn>& columns,
                                                 std::optional<SqlFlavour> decoding);

// The checks a result needs before it leaves the cache as a Parquet file
// (the way to every target): a Parquet interval holds months, days and
// milliseconds of at most 2^32, none negative, and DuckDB writes any other
// interval changed without a word. Checks INTERVAL and INTERVAL[] columns
// over the result table's rows; 128-bit integers beyond 38 digits (they
// leave as DECIMAL(38,0), see export_select_list); times with a time zone
// other than UTC, whose offset DuckDB drops from a Parquet file.
std::vector<RefusedColumn> export_column_checks(const std::vector<ResultColumn>& columns);

// The select list that writes a result table into its Parquet file: every
// column as it is, but 128-bit integers (HUGEINT, UHUGEINT), which DuckDB
// writes as doubles, as DECIMAL(38,0), which Parquet holds exactly, and a
// UNION, which DuckDB cannot always read back from Parquet, as text that
// names its member by place ("1:3" for the second member's 3); result_relation
// reads it back.
std::string export_select_list(const std::vector<ResultColumn>& columns);

// The first pair of result columns whose names differ only in case, or
// nothing: no cache or warehouse holds both.
std::optional<std::pair<std::string, std::string>> case_twin_columns(
    const std::vector<ResultColumn>& columns);

// The refusal of a model whose result columns `names` hold two that differ
// only in case, naming both, or two of one name, naming it; nothing when
// there are none.
std::optional<std::string> case_twin_refusal(std::string_view model,
                                             const std::vector<std::string>& names,
                                             ColumnsOf of = ColumnsOf::Model);

// The sentence (after the model's name) for a load that PostgreSQL refused
// because the result's rows do not fit a row of its tables ("row is too
// big", "tables can have at most 1600 columns"), from the load's failure
// text and the result's number of columns; nothing for another failure.
std::optional<std::string> too_wide_for_postgres(std::string_view failure, std::size_t columns);

// The type a column of `duckdb_type` gets in a warehouse of `flavour`.
std::string target_column_type(std::string_view duckdb_type, SqlFlavour flavour);

// The family of a column type as the warehouse's catalog names it
// (information_schema.columns.data_type).
TypeFamily target_family(std::string_view catalog_type, SqlFlavour flavour);

// The family the result column must have in the warehouse: the family of
// its target_column_type there (nested values are json in PostgreSQL).
TypeFamily expected_target_family(std::string_view duckdb_type, SqlFlavour flavour);

// Whether a result column of this DuckDB type reaches a warehouse through the
// Sling engine as it is: the integers up to 32 unsigned or 64 signed bits,
// booleans and decimals (every value exact, into DuckDB and PostgreSQL).
bool travels_as_it_is(std::string_view duckdb_type);

// DuckDB expression: the shortest text that reads back as the same value of
// `float_type` ("DOUBLE", or "FLOAT" for a single) as `value_sql`, an
// expression of that type. The Sling engine reads every value as DuckDB's
// text of it, and that text of a few doubles is another double (2^81 prints
// as 2^82, 2^807 as no number at all): a float never travels as it. printf
// rounds correctly: the fewest of 15, 16 and 17 significant digits (6 to 9
// for a FLOAT) that read back as the value; zero (its sign kept), NaN and
// the infinities as DuckDB writes them.
std::string float_text_sql(std::string_view value_sql, std::string_view float_type);

// The name under which column `index` (from 0) of a result travels through
// the Sling engine: c1, c2, ... The engine writes column names into its own
// statements and splits them at every semicolon, quoted names included, so
// that a result's own names travel nowhere: the decode statement gives each
// column its name back, quoted by the warehouse's rule.
std::string travel_column(std::size_t index);

// DuckDB statement that writes the travel form of a result: the columns that
// travel as they are unchanged; every other one as text the Sling engine
// carries unchanged (text escaped behind a mark, binary as hex, floats as
// float_text_sql, other values as their text, nested values as their text or
// JSON), into `travel_path`, for a warehouse of `flavour`. Each column is
// named by its place (travel_column).
std::string travel_copy_statement(std::string_view result_path, std::string_view travel_path,
                                  const std::vector<ResultColumn>& columns, SqlFlavour flavour);

// Statement in the warehouse's SQL that creates `table` (as rendered) from
// the travel form loaded into `raw_table`: each column read by its place
// (travel_column), decoded, cast to its target_column_type and given its own
// name back, quoted. One expression per column, side by side.
std::string decode_table_statement(std::string_view table, std::string_view raw_table,
                                   const std::vector<ResultColumn>& columns, SqlFlavour flavour);

// The measures a load compares, per column: its non-null count, then the
// total length in characters of text (json, text) or in octets of binary.
// One SELECT of aggregates side by side over `from` ("read_parquet(...)" or
// a rendered table) in the flavour's SQL.
std::string measures_query(std::string_view from, const std::vector<ResultColumn>& columns,
                           SqlFlavour flavour);

// (column, what is measured) of each measure of measures_query, in order.
std::vector<std::pair<std::string, std::string>> measure_labels(
    const std::vector<ResultColumn>& columns);

// The columns and types of a table in the warehouse's catalog, in order:
// `schema` and `table` are bare names; `catalog` empty for any database.
std::string catalog_columns_query(std::string_view catalog, std::string_view schema,
                                  std::string_view table);

// "CREATE SCHEMA IF NOT EXISTS " + the rendered schema.
std::string create_schema_statement(std::string_view schema);

// CREATE TABLE of the result's columns with their target types (an empty
// result), every name quoted.
std::string create_typed_table_statement(std::string_view table,
                                         const std::vector<ResultColumn>& columns,
                                         SqlFlavour flavour);

}  // namespace quorix::core

// --- Source columns --------------------------------------------------------
//
// How a source's column leaves it and what the cache makes of it again, by
// source kind and the column's declared type: a column the engine would
// change (text it reads as NULL or whose carriage returns it rewrites,
// binary it reads as text, NaN and infinities it reads as NULL, infinite and
// BC dates that turn the column into text, JSON it pads, DuckDB's nested,
// 128-bit and unsigned 64-bit integers and nanosecond timestamps) travels as
// text in a form the engine keeps, and the cache casts it back to the
// column's own type.

namespace quorix::core {

// Who decides a column's cast back: its type (the row's cast back), or the
// values that arrived (an empty cast back): a numeric's digits
// (numeric_cast_back) or the storage classes of a SQLite column without a
// type of its own (storage_class_cast_back).
enum class CastRule { Type, NumericValues, StorageClasses };

// "" (the type decides), "numeric", "storage classes".
std::string_view cast_rule_name(CastRule rule);

// A column's way through the engine: the expression the source computes in
// its own SQL, and the DuckDB expression over what arrived that gives the
// value back. "{c}" stands for the quoted column in both. Each value that
// travels so leads with a mark ('~'), which the cast back drops; the values
// that decide their cast back are read without it (unmarked_sql). A column
// the engine cannot carry has a refusal instead, a sentence that follows
// the column's name and type ("is an array of point, which ..."). A cast
// back that refuses a value raises error('holds ...'), a sentence that
// follows them too ("holds the text 'x', which is no date (YYYY-MM-DD)").
struct SourceTravel {
  SourceTravel() = default;
  SourceTravel(std::string source, std::string back, CastRule cast_rule = CastRule::Type,
               std::string refused = {})
      : source_sql(std::move(source)),
        cast_back(std::move(back)),
        rule(cast_rule),
        refusal(std::move(refused)) {}

  std::string source_sql;
  std::string cast_back;
  CastRule rule = CastRule::Type;
  std::string refusal;
  // Whether the column may hold a real -0.0 that the source writes as 0.0
  // (a SQLite column of no declared type): the signs of its real zeros are
  // read by a probe outside the engine and given to source_travel.
  bool probes_real_zeros = false;
};

// The signs of the real zeros among a column's values. SQLite writes -0.0
// as 0.0 (printf, CAST) and no function of its SQL tells the two apart: a
// column holding only -0.0 travels with each real zero written as -0.0; one
// holding both is refused.
struct RealZeros {
  bool negative = false;  // -0.0 among the values
  bool positive = false;  // 0.0 among them
};

// The way of a column of `type_name` (as the source names it: PostgreSQL's
// format_type, SQLite's declared type, DuckDB's DESCRIBE) from a source of
// `adapter_type`; nothing when the column travels as it is. `zeros` as the
// probe found them, for a column that probes_real_zeros.
std::optional<SourceTravel> source_travel(std::string_view adapter_type, std::string_view type_name,
                                          const RealZeros& zeros = {});

// What arrived in a column that travelled in another form, without its mark.
std::string unmarked_sql(std::string_view column_sql);

// What the cache read from the text of a numeric column that arrived.
struct NumericValues {
  bool specials = false;  // NaN, Infinity or -Infinity among them
  int whole = 0;          // most digits before the point
  int scale = 0;          // most digits after it
  int significant = 0;    // most significant digits of a finite value
};

// The cast back of a numeric column that travelled as text: its own
// DECIMAL(p,s) when it declares one of DuckDB's and holds no NaN or
// infinity; an unbounded one a DECIMAL of 38 digits when every value fits;
// otherwise a DOUBLE when every value has at most 15 significant digits.
// `refusal` is set when no DuckDB type holds the values exactly.
struct NumericCast {
  std::string cast;
  std::string refusal;
};
NumericCast numeric_cast_back(std::string_view column_sql, std::string_view type_name,
                              const NumericValues& values);

// The storage classes among the values of a SQLite column whose values
// decide its type (no declared type, one of INTEGER affinity, or one of no
// affinity but NUMERIC that names no DECIMAL(p,s)). Each value arrives led
// by its class: i, r, t or b.
struct StorageClasses {
  bool integer = false;
  bool real = false;
  bool text = false;
  bool blob = false;
  bool wide_integer = false;  // an integer a double does not hold (beyond 2^53)
};

// The cast back of such a column: values of one class get that class's type
// (BIGINT, DOUBLE, VARCHAR, BLOB; none at all: VARCHAR); integers beside
// reals a DOUBLE when every integer fits one; numbers beside text are
// text (integers as SQLite writes them, reals as the shortest text that
// reads back as the same double). Binary beside anything else is refused.
// A column of INTEGER affinity (`type_name`, its declared type, holds
// "INT") is BIGINT when it holds integers or nothing, and text as above
// when a real or text is among them (what the affinity could not make an
// integer).
NumericCast storage_class_cast_back(std::string_view column_sql, const StorageClasses& classes,
                                    std::string_view type_name = {});

// The cast of a numeric column that travelled as text to the DECIMAL(p,s) it
// declares (numeric_cast_back's answer when no NaN or infinity is among its
// values, which that cast refuses), or empty when it declares none that
// DuckDB holds: the cast can then be tried before the values are read.
std::string declared_decimal_cast(std::string_view column_sql, std::string_view type_name);

}  // namespace quorix::core

// --- Bucket objects ----------------------------------------------------------
//
// A result written as a bucket object: nothing decodes there, so what the
// Sling engine would change in an object of each format travels in a form it
// writes as the value's own, or is refused before the transfer. What the
// engine's writers make of each type (1.4.11): a JSON object gets the engine's
// Go values (booleans and decimals as strings, dates as timestamps in UTC,
// integers beyond BIGINT rounded, JSON scalars as strings); a CSV object gets
// their text (a timestamp without time zone with " +00" added, the empty
// text as NULL); a
// Parquet object gets the engine's types (TIMESTAMP_NS, TIMETZ, INTERVAL and
// an infinite date or timestamp become text).

namespace quorix::core {

enum class ObjectFormat { Parquet, Csv, Json, JsonLines };

// The format of "parquet", "csv", "json", "jsonlines"; nothing for another.
std::optional<ObjectFormat> object_format(std::string_view format);

// The DuckDB table function that reads an object of `format` as a model
// downstream of it reads it (`object_files`: what read_parquet, read_csv or
// read_json takes): its columns as the object names them, CSV and JSON
// typed by DuckDB's detection, and no column added for a `key=value`
// folder on the object's path (hive partitioning off).
std::string object_reader_sql(std::string_view object_files, ObjectFormat format);

// The values of a result that an object of `format` cannot carry: checked
// beside refused_column_checks(columns, nothing), by the same probe.
std::vector<RefusedColumn> object_column_checks(const std::vector<ResultColumn>& columns,
                                                ObjectFormat format);

// The DuckDB expression over the result's row that the engine reads for
// `column` in an object of `format` (its value as the text the format holds
// for it, a decimal as a double, a float as float_text_sql, a FLOAT in
// Parquet as the text of its DOUBLE), or empty when it travels as it is.
std::string object_travel_sql(const ResultColumn& column, ObjectFormat format);

// The columns of a result that travel into an object of `format` (or, with
// no format, a warehouse that decodes nothing) as text the Sling engine must
// read as values of one of its types, and that type: the floats as numbers
// ("float"); in a JSON object the instants ("timestampz"), which it writes in
// UTC with a "Z" (it would take text in UTC for a timestamp without a zone
// when it types a column by its values, as it does when it loses the
// description of its query).
std::vector<std::pair<std::string, std::string>> object_declared_types(
    const std::vector<ResultColumn>& columns, std::optional<ObjectFormat> format);

// COPY of the result into `travel_path` with each column as the engine
// reads it for an object of `format`, or, with no format, for a warehouse
// that decodes nothing (its floats as a Parquet object's, text the engine
// reads as numbers: object_declared_types); empty when every column travels
// as it is.
std::string object_travel_statement(std::string_view result_path, std::string_view travel_path,
                                    const std::vector<ResultColumn>& columns,
                                    std::optional<ObjectFormat> format);

// What an object written from the result is compared with it by: one query
// over the result and one over the object as DuckDB reads it back
// (`object_files`: what read_parquet, read_csv or read_json takes),
// aggregates side by side (the rows, then per column its non-null values,
// the characters of its text, a digest of its floats' values, as their type
// in CSV and JSON and as DOUBLE in Parquet, and, in JSON, the values of a
// kind its type does not write), and the (column, what is measured) of
// each, the rows' column empty.
struct ObjectMeasures {
  std::string result_query;
  std::string object_query;
  std::vector<std::pair<std::string, std::string>> labels;
};
ObjectMeasures object_measures(std::string_view result_path, std::string_view object_files,
                               const std::vector<ResultColumn>& columns, ObjectFormat format);

// The DuckDB secret by which an object in S3 is read back, from the
// variables the Sling engine gets for the output (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION, AWS_ENDPOINT: an
// endpoint with its scheme, addressed by path); nothing without keys.
std::optional<std::string> s3_secret_statement(
    const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace quorix::core
