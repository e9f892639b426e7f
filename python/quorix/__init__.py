"""Quorix: per-model execution engine on dbt-core."""
