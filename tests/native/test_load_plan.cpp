// The load plan's decision table: which rows a run computes, merges into the
// cache, exports and loads, for every combination that changes the answer.
#include <string>

#include "check.hpp"
#include "quorix/core/load_plan.hpp"

namespace core = quorix::core;

namespace {

std::string describe(const core::LoadPlan& plan) {
  const char* writes[] = {"replace", "append", "merge"};
  const char* loads[] = {"swap", "append", "merge", "object"};
  std::string text = plan.incremental ? "incremental" : "full";
  if (plan.forget_previous) text += "+forget";
  text += std::string(" cache=") + writes[static_cast<int>(plan.cache_write)];
  text += plan.export_new_rows ? " export=new" : " export=whole";
  text += std::string(" load=") + loads[static_cast<int>(plan.load)];
  for (const auto& key : plan.keys) text += " key=" + key;
  return text;
}

core::LoadFacts facts(const char* strategy, bool keyed, bool previous, bool known,
                      bool full_refresh, core::TargetKind target) {
  core::LoadFacts f;
  f.incremental_materialization = true;
  f.strategy = strategy;
  if (keyed) f.unique_key = {"id"};
  f.previous_result = previous;
  f.new_rows_known = known;
  f.full_refresh = full_refresh;
  f.target = target;
  return f;
}

}  // namespace

CHECK_CASE(load_plan_decision_table) {
  constexpr auto wh = core::TargetKind::warehouse;
  constexpr auto bucket = core::TargetKind::bucket;
  struct Row {
    const char* name;
    core::LoadFacts facts;
    const char* plan;
  };
  core::LoadFacts table_model;
  table_model.unique_key = {"id"};
  table_model.previous_result = table_model.new_rows_known = true;
  core::LoadFacts table_in_bucket = table_model;
  table_in_bucket.target = bucket;
  const Row rows[] = {
      {"table model", table_model, "full cache=replace export=whole load=swap"},
      {"table model in a bucket", table_in_bucket, "full cache=replace export=whole load=object"},
      {"key", facts("", true, true, true, false, wh),
       "incremental cache=merge export=new load=merge key=id"},
      {"merge strategy", facts("merge", true, true, true, false, wh),
       "incremental cache=merge export=new load=merge key=id"},
      {"no key", facts("", false, true, true, false, wh),
       "incremental cache=append export=new load=append"},
      {"append with a key", facts("append", true, true, true, false, wh),
       "incremental cache=append export=new load=append"},
      {"Append is not append", facts("Append", true, true, true, false, wh),
       "incremental cache=merge export=new load=merge key=id"},
      {"key, no previous result", facts("", true, false, true, false, wh),
       "incremental cache=merge export=new load=merge key=id"},
      {"append, no previous result", facts("append", false, false, true, false, wh),
       "full cache=replace export=whole load=swap"},
      {"new rows unknown", facts("", true, true, false, false, wh),
       "full cache=replace export=whole load=swap"},
      {"full refresh", facts("", true, true, true, true, wh),
       "full+forget cache=replace export=whole load=swap"},
      {"bucket, key", facts("", true, true, true, false, bucket),
       "incremental cache=merge export=whole load=object key=id"},
      {"bucket, no key", facts("", false, true, true, false, bucket),
       "incremental cache=append export=whole load=object"},
      {"bucket, append", facts("append", false, true, true, false, bucket),
       "incremental cache=append export=whole load=object"},
      {"bucket, no previous result", facts("", true, false, true, false, bucket),
       "full cache=replace export=whole load=object"},
      {"bucket, full refresh", facts("", true, true, true, true, bucket),
       "full+forget cache=replace export=whole load=object"},
  };
  for (const auto& row : rows)
    check::equal(describe(core::plan_load(row.facts)), row.plan, row.name);
}

CHECK_CASE(load_plan_watermark_and_sling_modes) {
  auto known = facts("", true, false, false, false, core::TargetKind::warehouse);
  check::equal(core::may_run_incrementally(known) ? "yes" : "no", "yes", "key, no previous");
  auto append = facts("append", false, false, false, false, core::TargetKind::warehouse);
  check::equal(core::may_run_incrementally(append) ? "yes" : "no", "no", "append, no previous");

  struct Row {
    core::TargetLoad load;
    const char* mode;
    bool keyed;
  };
  const Row rows[] = {
      {core::TargetLoad::swap, "full-refresh", false},
      {core::TargetLoad::object, "full-refresh", false},
      {core::TargetLoad::append, "incremental", false},
      {core::TargetLoad::merge_by_key, "incremental", true},
  };
  for (const auto& row : rows) {
    core::LoadPlan plan;
    plan.load = row.load;
    auto mode = core::sling_mode(plan);
    check::equal(std::string(mode.mode) + (mode.keyed ? "+key" : ""),
                 std::string(row.mode) + (row.keyed ? "+key" : ""), row.mode);
    if (row.load != core::TargetLoad::object) {
      check::equal(core::load_of_sling_mode(mode.mode, mode.keyed) == row.load ? "same" : "other",
                   "same", "mode text read back");
    }
  }
  check::equal(core::load_of_sling_mode("snapshot", false) == core::TargetLoad::merge_by_key
                   ? "engine"
                   : "other",
               "engine", "another mode goes to the engine");

  auto merged = core::plan_load(facts("", true, true, true, false, core::TargetKind::warehouse));
  check::equal(describe(merged.exporting_whole_result()),
               "incremental cache=merge export=whole load=swap", "whole result of a merge");
}
