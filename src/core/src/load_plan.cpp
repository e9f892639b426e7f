#include "quorix/core/load_plan.hpp"

namespace quorix::core {

namespace {

LoadPlan full_build(const LoadFacts& facts) {
  LoadPlan plan;
  plan.load = facts.target == TargetKind::bucket ? TargetLoad::object : TargetLoad::swap;
  return plan;
}

}  // namespace

LoadPlan LoadPlan::exporting_whole_result() const {
  LoadPlan plan = *this;
  plan.export_new_rows = false;
  if (plan.load != TargetLoad::object) {
    plan.load = TargetLoad::swap;
    plan.keys.clear();
  }
  return plan;
}

IncrementalDecision decide_incremental(const IncrementalFacts& facts) {
  if (!facts.incremental_materialization) return {};
  if (facts.full_refresh || !facts.table_on_target) return {false, CacheBefore::forget};
  if (facts.result_in_cache) return {true, CacheBefore::keep};
  if (!facts.readable_target) return {false, CacheBefore::forget};
  return {true, CacheBefore::refill_from_target};
}

LoadPlan plan_load(const LoadFacts& facts) {
  bool append_strategy = is_append_strategy(facts.strategy);
  if (!facts.incremental_materialization || facts.full_refresh || !facts.new_rows_known) {
    return full_build(facts);
  }
  if (!facts.previous_result && (append_strategy || facts.target == TargetKind::bucket)) {
    return full_build(facts);
  }
  LoadPlan plan;
  plan.incremental = true;
  plan.on_schema_change = facts.on_schema_change;
  bool keyed = !append_strategy && !facts.unique_key.empty();
  plan.cache_write = keyed ? CacheWrite::merge_by_key : CacheWrite::append;
  if (keyed) {
    plan.keys = facts.unique_key;
    plan.keyed = facts.keyed;
  }
  if (facts.target == TargetKind::bucket) {
    plan.load = TargetLoad::object;
    return plan;
  }
  plan.export_new_rows = true;
  plan.load = keyed ? TargetLoad::merge_by_key : TargetLoad::append;
  return plan;
}

SlingMode sling_mode(const LoadPlan& plan) {
  switch (plan.load) {
    case TargetLoad::merge_by_key:
      return {"incremental", true};
    case TargetLoad::append:
      return {"incremental", false};
    case TargetLoad::swap:
    case TargetLoad::object:
      break;
  }
  return {"full-refresh", false};
}

TargetLoad load_of_sling_mode(std::string_view mode, bool keyed) {
  if (mode == "full-refresh") return TargetLoad::swap;
  if (mode == "incremental" && !keyed) return TargetLoad::append;
  return TargetLoad::merge_by_key;
}

}  // namespace quorix::core
