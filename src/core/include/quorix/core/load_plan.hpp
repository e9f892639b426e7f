// The load plan of a model run through the cache: which rows the run
// computes, how they enter the model's result in the cache, which rows are
// exported and how they reach the target. Decided once from the facts of the
// run; the strategies, the calc and Python model stages and result delivery
// read it instead of comparing mode texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/incremental_sql.hpp"
#include "quorix/core/schema_change.hpp"

namespace quorix::core {

enum class TargetKind { warehouse, bucket };

// How the run's rows enter the model's result table in the cache.
enum class CacheWrite {
  replace,       // the rows are the whole result
  append,        // new rows are added
  merge_by_key,  // rows of the same unique key are replaced, new ones added
};

// How the exported rows reach the target.
enum class TargetLoad {
  swap,          // a temporary table put in the target's place
  append,        // added to the target table
  merge_by_key,  // merged into the target table by the unique key (Sling "incremental")
  object,        // written whole as the bucket object, beside the previous one, then switched
};

// The strategy whose rows are only ever added ("append" exactly).
inline bool is_append_strategy(std::string_view strategy) { return strategy == "append"; }

// Whether a run of a model is incremental, and what it first does with the
// model's result in the cache. As dbt's is_incremental(): an incremental
// model whose table exists on its own target, without a full refresh. The
// cache follows the target: a run computes against the result the cache
// holds for that target, and where the cache lacks it (a fresh checkout, a
// cleaned cache, a result of another target, a run that ended before it
// could tell what its target committed) it is copied from the target first.
// A run that is not incremental forgets the result the cache holds, so that
// nothing of it is read as the model's own relation.
enum class CacheBefore {
  keep,                // the cache holds what the target holds
  forget,              // the result in the cache is dropped: the run is built in full
  refill_from_target,  // the model's table on its target is copied into the cache first
};

struct IncrementalFacts {
  bool incremental_materialization = false;
  bool full_refresh = false;
  bool table_on_target = false;  // the model's table exists on its own target
  // The cache holds the model's result of this target, as that target last
  // committed it.
  bool result_in_cache = false;
  // The target can be asked and read back as a table (a bucket object, or a
  // warehouse without an adapter plugin, cannot).
  bool readable_target = true;
};

struct IncrementalDecision {
  bool incremental = false;
  CacheBefore cache = CacheBefore::keep;
};

IncrementalDecision decide_incremental(const IncrementalFacts& facts);

struct LoadFacts {
  bool incremental_materialization = false;  // materialized == "incremental"
  std::string strategy;                      // incremental_strategy ("" when unset)
  std::vector<std::string> unique_key;       // its columns; empty when none
  bool previous_result = false;              // the cache holds the model's previous result
  // The run can compute its new rows alone: what the model's SQL or code
  // returns, reading its previous result in the cache.
  bool new_rows_known = false;
  bool full_refresh = false;
  TargetKind target = TargetKind::warehouse;
  OnSchemaChange on_schema_change = OnSchemaChange::ignore;
  KeyedConfigs keyed;  // what the strategy reads beside the unique key
};

struct LoadPlan {
  bool incremental = false;  // the run computes its new rows alone
  CacheWrite cache_write = CacheWrite::replace;
  bool export_new_rows = false;  // else the whole result in the cache is exported
  TargetLoad load = TargetLoad::swap;
  std::vector<std::string> keys;  // the unique key of a merge, else empty
  KeyedConfigs keyed;             // how a merge by `keys` is written
  // What new rows with other columns than the result and the target do
  // (schema_change.hpp); an incremental run's only.
  OnSchemaChange on_schema_change = OnSchemaChange::ignore;

  // The same run, its whole result exported: what a bucket always gets.
  LoadPlan exporting_whole_result() const;
};

// A full build unless every fact allows an incremental run. A bucket object
// is always written whole, so an incremental run into a bucket needs the
// model's previous result in the cache to merge its new rows into; so does
// the "append" strategy, whose rows are only ever added.
LoadPlan plan_load(const LoadFacts& facts);

// The Sling load mode of a plan: "full-refresh" or "incremental", with the
// unique key for a merge.
struct SlingMode {
  std::string_view mode;
  bool keyed = false;
};
SlingMode sling_mode(const LoadPlan& plan);

// The target load that a Sling mode text and its keys ask for (the form in
// which result delivery receives it): "full-refresh" a swap, "incremental"
// with a key a merge, without one an append; any other mode is handed to
// the Sling engine as a keyed load.
TargetLoad load_of_sling_mode(std::string_view mode, bool keyed);

}  // namespace quorix::core
