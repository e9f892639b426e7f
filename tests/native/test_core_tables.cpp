// Tables of cases for core rules that reach the engine's output only through
// Sling runs and file paths: reading the engine's output, POSIX path texts,
// the placement decision and the column-name rule.
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/paths.hpp"
#include "quorix/core/placement.hpp"
#include "quorix/core/sling_output.hpp"
#include "quorix/core/watermark_literals.hpp"

namespace core = quorix::core;

CHECK_CASE(row_counts_in_engine_lines) {
  struct Row {
    const char* line;
    const char* digits;  // "" for none
  };
  // A count is expected only for a number followed by the word "rows", with any run of blanks or
  // tabs before it; "records" or a missing number gives nothing.
  const Row rows[] = {
      {"12:00 INF inserted 42 rows into table", "42"},
      {"wrote 7 rows to file://x", "7"},
      {"inserted   1000\trows", "1000"},
      {"inserted rows", ""},
      {"inserted 12 records", ""},
      {"nothing to do", ""},
  };
  for (const auto& row : rows) {
    auto found = core::row_count_in_line(row.line);
    // An absent count is compared as "", which matches rows whose digits field is empty.
    check::equal(found ? std::string(*found) : "", row.digits, row.line);
  }
  std::string lines;
  // Each non-blank line reaches the callback, and the count comes from the last line that had one:
  // 3, then 5, so 5.
  auto last =
      core::scan_engine_output("wrote 3 rows\n\n  \ninserted 5 rows\ndone\n",
                               [&](std::string_view line) { lines += std::string(line) + "|"; });
  check::equal(last ? std::string(*last) : "", "5", "the last count wins");
  // Both the empty line and the line of two blanks are skipped, and the final newline adds no
  // empty line after "done".
  check::equal(lines, "wrote 3 rows|inserted 5 rows|done|", "blank lines are passed over");
}

CHECK_CASE(a_run_stalled_while_connecting) {
  struct Row {
    const char* output;
    bool connecting;
  };
  // A run counts as connecting when a connecting line is its last non-blank line; a later
  // "reading" line shows it got past that step. ANSI colour codes and trailing blank lines do not
  // hide the message.
  const Row rows[] = {
      {"\x1b[90m1:36AM\x1b[0m INF connecting to source database (postgres)\n\n", true},
      {"INF connecting to source database (postgres)\nINF reading from source database\n", false},
      {"connecting to target database (postgres)", true},
      {"", false},
  };
  for (const auto& row : rows) {
    check::equal(core::stalled_while_connecting(row.output) ? "connecting" : "not connecting",
                 row.connecting ? "connecting" : "not connecting", row.output);
  }
  // duckdb and sqlite count as local files and postgres as a server, again only while connecting
  // is the last step.
  const std::pair<const char*, bool> files[] = {
      {"\x1b[90m1:36AM\x1b[0m INF connecting to target database (duckdb)\n", true},
      {"INF connecting to source database (sqlite)", true},
      {"INF connecting to source database (postgres)", false},
      {"INF connecting to target database (duckdb)\nINF reading from source database\n", false},
  };
  for (const auto& [output, local] : files) {
    check::equal(core::connecting_to_a_local_file(output) ? "local" : "server",
                 local ? "local" : "server", output);
  }
}

CHECK_CASE(a_duckdb_file_held_by_another_process) {
  struct Row {
    const char* output;
    const char* found;  // "path | cause", or "" for none
  };
  // A result needs a quoted path. The cause runs from the error class up to, but not including,
  // the period before "See also"; the earlier "unable to open database" text is left out.
  const Row rows[] = {
      {"\x1b[90m5:34PM\x1b[0m INF execution failed\n~ Error: unable to open database \"/p/a "
       "b.duckdb\": "
       "IO Error: Could not set lock on file \"/p/a b.duckdb\": Conflicting lock is held in "
       "/usr/bin/python3 (PID 7). See also https://duckdb.org/docs/stable/connect/concurrency\n",
       "/p/a b.duckdb | IO Error: Could not set lock on file \"/p/a b.duckdb\": Conflicting lock "
       "is held in /usr/bin/python3 (PID 7)"},
      {"Could not set lock on file \"/x.duckdb\": Conflicting lock",
       "/x.duckdb | Could not set lock on file \"/x.duckdb\": Conflicting lock"},
      {"IO Error: Could not set lock on file /x.duckdb", ""},
      {"Catalog Error: Table with name t does not exist!", ""},
  };
  for (const auto& row : rows) {
    auto held = core::held_duckdb_file(row.output);
    // Path and cause are joined with " | " so that one string comparison checks both.
    check::equal(held ? held->path + " | " + held->cause : std::string(), row.found, row.output);
  }
}

CHECK_CASE(a_run_that_read_its_duckdb_answers_out_of_step) {
  struct Row {
    const char* output;
    bool out_of_step;
  };
  // Out of step means: an empty column name in a created table or in read_csv columns, a closed
  // stdout pipe, or a schema's "already exists" error after a create. A table's "already exists"
  // or a duplicate key does not count.
  const Row rows[] = {
      {"Error executing create table if not exists \"s\".\"t\" (\"\" text,\n", true},
      {"from read_csv('http://localhost:1/data', columns={'':'text'}, header=True)", true},
      {"create table \"s\".\"t\" (\"id\" bigint)\nduplicate key value", false},
      {"~ Failed to write to stdout pipe\nio: read/write on closed pipe", true},
      {"~ Error creating schema \"main\"\nCatalog Error: Schema with name \"main\" already exists!",
       true},
      {"Catalog Error: Table with name t already exists!", false},
      {"", false},
  };
  for (const auto& row : rows) {
    check::equal(core::read_out_of_step(row.output) ? "out of step" : "in step",
                 row.out_of_step ? "out of step" : "in step", row.output);
  }
}

CHECK_CASE(an_engine_connect_that_timed_out_names_the_silent_host) {
  struct Row {
    const char* text;
    const char* want;
  };
  // A timeout counts only after "could not connect", and the message names the host:port that was
  // dialled or read; the same timeout after an SQL Error is left alone.
  const Row rows[] = {
      {"~ could not connect to database(try adding `sslmode=disable`)\n"
       "read tcp 127.0.0.1:1->db.example:5432: i/o timeout",
       "db.example:5432 did not answer within connect_timeout"},
      {"could not connect: dial tcp 10.0.0.1:3306: i/o timeout",
       "10.0.0.1:3306 did not answer within connect_timeout"},
      // A read that times out once the connection is up is another matter.
      {"~ SQL Error\nread tcp 127.0.0.1:1->db:5432: i/o timeout", "none"},
      {"could not connect to database: password authentication failed", "none"},
  };
  for (const auto& row : rows) {
    check::equal(core::silent_host_message(row.text).value_or("none"), row.want, row.text);
  }
}

CHECK_CASE(engine_errors_and_file_locations) {
  // With no error line at all, the fixed kExtractionFailed text comes back.
  check::equal(core::clean_engine_error(""), std::string(core::kExtractionFailed), "no error line");
  // The PostgreSQL driver's record, as the engine prints it.
  check::equal(
      core::clean_engine_error(
          "6:08PM WRN &pq.Error{Severity:\"ERROR\", Code:\"54000\", Message:\"row is "
          "too big: size 9624, maximum size 8160\", Detail:\"\", Hint:\"say \\\"no\\\"\", "
          "Position:\"\", Where:\"COPY t, line 4\", Routine:\"RelationGetBufferForTuple\"}"),
      "ERROR: row is too big: size 9624, maximum size 8160 (SQLSTATE 54000); hint: say "
      "\"no\"",
      "pq.Error record");
  struct Split {
    const char* path;
    const char* directory;
    const char* name;
  };
  // As os.path.dirname / os.path.basename give them.
  const Split splits[] = {
      {"/tmp/x/result.parquet", "/tmp/x", "result.parquet"},
      {"result.parquet", "", "result.parquet"},
      {"/result.parquet", "/", "result.parquet"},
      {"//x", "//", "x"},
      {"a/b/", "a/b", ""},
  };
  for (const auto& split : splits) {
    auto location = core::split_file_path(split.path);
    check::equal(location.directory, split.directory, std::string("dirname ") + split.path);
    check::equal(location.name, split.name, std::string("basename ") + split.path);
  }
}

CHECK_CASE(path_texts_follow_os_path) {
  struct Row {
    const char* base;
    const char* part;
    const char* joined;
  };
  // A part starting with "/" discards the base, as in os.path.join.
  const Row joins[] = {
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"a", "/b", "/b"},
      {"", "b", "b"},
  };
  for (const auto& row : joins) {
    check::equal(core::join_path(row.base, row.part), row.joined,
                 std::string("join ") + row.base + " " + row.part);
  }
  struct Norm {
    const char* in;
    const char* out;
  };
  // As in posixpath.normpath: exactly two leading slashes are kept, three or more collapse to one,
  // ".." above the root is dropped, and the empty path becomes ".".
  const Norm norms[] = {
      {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../a/..", ".."}, {"", "."},
      {"//a", "//a"},         {"///a/", "/a"}, {"a/../..", ".."},
  };
  for (const auto& row : norms) check::equal(core::normal_path(row.in), row.out, row.in);
  // A relative path is joined to the given directory and then normalized; an absolute one is only
  // normalized.
  check::equal(core::absolute_path("x/../y", "/srv/p"), "/srv/p/y", "relative");
  check::equal(core::absolute_path("/a/./b", "/srv/p"), "/a/b", "absolute");
}

CHECK_CASE(placement_decisions) {
  using core::ExecutionPath;
  struct Row {
    core::PlacementFacts facts;
    ExecutionPath path;
    const char* what;
  };
  // The rows expect the first flag to win over everything, then the second flag. After that the
  // third value decides: 1 gives SlingDirect, 2 or more FederatedEngine, and at 0 the last flag
  // picks HomeDelegate over RemoteDelegate.
  const Row rows[] = {
      {{true, true, 3, false}, ExecutionPath::ScriptEngine, "python model anywhere"},
      {{false, true, 0, true}, ExecutionPath::FederatedEngine, "bucket target"},
      {{false, false, 0, true}, ExecutionPath::HomeDelegate, "nothing remote, default target"},
      {{false, false, 0, false}, ExecutionPath::RemoteDelegate, "nothing remote, other target"},
      {{false, false, 1, true}, ExecutionPath::SlingDirect, "one remote input"},
      {{false, false, 2, false}, ExecutionPath::FederatedEngine, "two remote inputs"},
  };
  for (const auto& row : rows) {
    // Paths are compared by their integer values, because check::equal takes only strings.
    check::equal(std::to_string(static_cast<int>(core::choose_path(row.facts))),
                 std::to_string(static_cast<int>(row.path)), row.what);
  }
}

CHECK_CASE(column_names_in_snake_case) {
  // ASCII-only lowering is passed in, so these results do not depend on Unicode case rules.
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  struct Row {
    const char* in;
    const char* out;
  };
  // A lower-to-upper step inserts "_", while a run of capitals stays together ("HTTPCode" becomes
  // "httpcode"). A run of blanks becomes one "_", and existing underscores and other symbols are
  // kept.
  const Row rows[] = {
      {"CustomerId", "customer_id"},
      {"order  date", "order_date"},
      {"HTTPCode", "httpcode"},
      {"already_snake", "already_snake"},
      {"a__b", "a__b"},
      {"Total $", "total_$"},
  };
  for (const auto& row : rows) check::equal(core::snake_case(row.in, lower), row.out, row.in);

  // Columns that meet at one form: the first pair, in the order given.
  struct Twins {
    std::vector<std::string> names;
    const char* found;  // "first|second|form", "" for none
  };
  // Only the first clashing pair is reported, with its shared form; "Ab" and "aB" become "ab" and
  // "a_b", so they do not clash.
  const Twins twins[] = {
      {{"id", "UpdatedAt", "updated_at"}, "UpdatedAt|updated_at|updated_at"},
      {{"updated at", "x", "updated_at"}, "updated at|updated_at|updated_at"},
      {{"Ab", "aB"}, ""},  // ab and a_b
      {{"a", "b", "c", "B", "A"}, "b|B|b"},
      {{}, ""},
  };
  for (const auto& row : twins) {
    auto found = core::snake_twin_columns(row.names, lower);
    check::equal(found ? found->first + "|" + found->second + "|" + found->form : "", row.found,
                 row.found);
  }
}

CHECK_CASE(watermark_literal_texts) {
  struct Row {
    const char* text;
    bool numeric;
  };
  // Signs, a leading dot and an exponent are accepted, but the exponent needs digits on both sides
  // and only one dot may appear.
  const Row rows[] = {{"42", true},     {"-1.5", true},   {"+.5", true}, {"1e10", true},
                      {"1.5E-3", true}, {"1.2.3", false}, {"", false},   {"12abc", false},
                      {"e5", false},    {"1e", false}};
  for (const auto& row : rows) {
    check::equal(core::is_numeric_literal(row.text) ? "numeric" : "not",
                 row.numeric ? "numeric" : "not", row.text);
  }
  // The year is zero-padded to four digits.
  check::equal(core::date_text(7, 3, 9), "0007-03-09", "four-digit year");
  check::equal(core::timestamp_text(2024, 12, 31, 23, 5, 9, 42), "2024-12-31 23:05:09.000042",
               "microseconds");
}

CHECK_CASE(watermark_instants) {
  // Microseconds in an hour; offsets are given in microseconds and subtracted to reach UTC.
  constexpr long long kHour = 3'600'000'000LL;
  struct Row {
    int y, mo, d, h, mi, s, us;
    long long offset;
    const char* utc;
  };
  // Traced: 12:00 at offset -5h gives 17:00 UTC; 03:30 at +5:30 falls back to the previous day's
  // 22:00; 2024-03-01 00:00 at +1h lands on the leap day, 29 February.
  const Row rows[] = {
      {2024, 1, 5, 12, 0, 0, 0, -5 * kHour, "2024-01-05 17:00:00.000000"},
      {2024, 1, 5, 3, 30, 0, 7, 5 * kHour + kHour / 2, "2024-01-04 22:00:00.000007"},
      {2024, 3, 1, 0, 0, 0, 0, kHour, "2024-02-29 23:00:00.000000"},
      {2023, 12, 31, 23, 59, 59, 999999, -kHour, "2024-01-01 00:59:59.999999"},
      {2024, 1, 5, 12, 0, 0, 0, 0, "2024-01-05 12:00:00.000000"},
      {1900, 1, 1, 0, 0, 0, 0, -(4 * kHour + 56 * 60'000'000LL + 2'000'000),
       "1900-01-01 04:56:02.000000"},
  };
  for (const auto& r : rows) {
    check::equal(core::utc_timestamp_text(r.y, r.mo, r.d, r.h, r.mi, r.s, r.us, r.offset), r.utc,
                 r.utc);
  }
  // Each dialect writes the instant with its zone; SQLite as UTC text.
  struct Form {
    const char* type;
    const char* literal;
  };
  // A type missing from the table, such as "unknown", gets the quoted text with "+00:00" appended.
  const Form forms[] = {
      {"postgres", "'T+00:00'::TIMESTAMPTZ"},
      {"vertica", "'T+00:00'::TIMESTAMPTZ"},
      {"sqlserver", "CAST('T +00:00' AS DATETIMEOFFSET(6))"},
      {"oracle", "TO_TIMESTAMP_TZ('T +00:00', 'YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM')"},
      {"clickhouse", "toDateTime64('T', 6, 'UTC')"},
      {"trino", "TIMESTAMP 'T UTC'"},
      {"duckdb", "TIMESTAMPTZ 'T+00:00'"},
      {"sqlite", "'T'"},
      {"unknown", "'T+00:00'"},
  };
  for (const auto& f : forms) {
    check::equal(core::wrap_literal(core::instant_form(std::string_view(f.type)), "T"), f.literal,
                 f.type);
  }
  struct Sides {
    const char* type;
    const char* literal;
    bool instants;
  };
  // For sqlite, both sides are wrapped in strftime only when the literal is a zero-padded date or
  // date and time. Epoch numbers, unpadded dates and NULL are compared as they stand, and postgres
  // is never wrapped.
  const Sides sides[] = {
      {"sqlite", "'2024-01-05 10:00:00.000000'", true},
      {"sqlite", "'2024-01-05'", true},
      {"sqlite", "'1704448800'", false},
      {"sqlite", "'2024-1-5'", false},
      {"sqlite", "NULL", false},
      {"postgres", "'2024-01-05 10:00:00.000000'::TIMESTAMP", false},
  };
  for (const auto& row : sides) {
    auto got = core::watermark_sides(std::string_view(row.type), "c", row.literal);
    // Only the strftime prefixes are checked, so the exact format is not pinned here.
    bool instants = got.column.starts_with("(strftime(") && got.literal.starts_with("(strftime(");
    check::equal(instants ? "instants" : got.column + " > " + got.literal,
                 row.instants ? "instants" : std::string("c > ") + row.literal, row.literal);
  }
}

CHECK_CASE(watermark_kinds) {
  using K = core::WatermarkKind;
  auto name = [](K kind) {
    // The names are indexed by enum value, so they must follow WatermarkKind's declared order.
    const char* names[] = {"none", "integer", "date", "timestamp", "instant"};
    return std::string(names[static_cast<int>(kind)]);
  };
  struct Row {
    const char* adapter;
    const char* declared;
    K kind;
  };
  // postgres accepts precision-qualified timestamps but not a non-numeric precision. For duckdb,
  // bare "timestamp" and TIMESTAMP_NS give none while the upper-case zone form counts, and sqlite
  // gives none for every type.
  const Row rows[] = {
      {"postgres", "bigint", K::integer},
      {"postgres", "timestamp(3) without time zone", K::timestamp},
      {"postgres", "timestamp with time zone", K::instant},
      {"postgres", "timestamp(6) with time zone", K::instant},
      {"postgres", "date", K::date},
      {"postgres", "numeric(10,2)", K::none},
      {"postgres", "text", K::none},
      {"postgres", "timestamp(x) without time zone", K::none},
      {"duckdb", "TIMESTAMP WITH TIME ZONE", K::instant},
      {"duckdb", "UHUGEINT", K::integer},
      {"duckdb", "TIMESTAMP_NS", K::none},
      {"duckdb", "timestamp", K::none},
      {"sqlite", "TIMESTAMP", K::none},
      {"sqlite", "integer", K::none},
  };
  for (const auto& row : rows) {
    check::equal(name(core::source_column_kind(row.adapter, row.declared)), name(row.kind),
                 std::string(row.adapter) + " " + row.declared);
  }
  check::equal(name(core::cache_value_kind("TIMESTAMP")), "timestamp", "cache TIMESTAMP");
  check::equal(name(core::cache_value_kind("VARCHAR")), "none", "cache VARCHAR");
  // Of these three sources, only sqlite takes no watermarks.
  for (const char* source : {"postgres", "duckdb", "sqlite"}) {
    check::equal(core::takes_watermarks(source) ? "takes" : "not",
                 std::string_view(source) == "sqlite" ? "not" : "takes", source);
  }
}
