"""Checks of a command's input before dbt starts, each failure one line.

Host code. dbt would stop on the same faults, with a stack of lines; these
checks name what is wrong and what to do in one line, and the command exits
with status 2 (the invocation could not run).
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path

from quorix.sync import profiles_reader


class BadInput(Exception):
    """The invocation cannot run; the message says why in one line."""


@dataclass
class Profile:
    """The project's profile as this invocation uses it."""

    project_dir: str
    profiles_dir: str
    name: str
    raw: dict  # profile name -> {"target", "outputs"}, rendered
    target: str  # the target in force
    outputs: dict = field(default_factory=dict)

    @property
    def target_type(self) -> str:
        return str(self.outputs[self.target].get("type") or "")


def project_dir_of(value) -> str:
    path = Path(value or ".").expanduser().resolve()
    if not (path / profiles_reader.PROJECT_FILE).is_file():
        raise BadInput(f"no {profiles_reader.PROJECT_FILE} in {path}: run from the project's "
                       "directory or give --project-dir")
    return str(path)


def read_profile(project_dir: str, profiles_dir, profile_name=None, target=None) -> Profile:
    """The profile that the project (or --profile) names, and the target in force."""
    profiles_dir = os.path.expanduser(str(profiles_dir or profiles_reader.default_profiles_dir()))
    path = Path(profiles_dir) / profiles_reader.PROFILES_FILE
    if not path.is_file():
        raise BadInput(f"no {profiles_reader.PROFILES_FILE} in {Path(profiles_dir).resolve()}: "
                       "give --profiles-dir or set DBT_PROFILES_DIR")
    try:
        every = profiles_reader.read_profiles_yml(profiles_dir)
    except profiles_reader.ProfilesReadError as exc:
        raise BadInput(f"cannot read profiles: {exc}") from None
    try:
        name = profile_name or profiles_reader.project_profile_name(project_dir)
    except profiles_reader.ProfilesReadError as exc:
        raise BadInput(f"cannot read the project file: {exc}") from None
    try:
        if not name:
            raise BadInput(f"{profiles_reader.PROJECT_FILE} in {project_dir} names no profile: "
                           "add 'profile:' or give --profile")
        if name not in every or not isinstance(every[name], dict):
            raise BadInput(f"profile '{name}' not found in {path}")
        raw = profiles_reader.render_profiles({name: every[name]})
    except profiles_reader.ProfilesReadError as exc:
        raise BadInput(f"cannot read profiles: {exc}") from None
    entry = raw[name]
    outputs = entry.get("outputs")
    if not isinstance(outputs, dict) or not outputs:
        raise BadInput(f"profile '{name}' in {path} has no outputs")
    target = target or entry.get("target")
    if not target:
        raise BadInput(f"profile '{name}' in {path} names no target: add 'target:' or give --target")
    target = str(target)
    if not isinstance(outputs.get(target), dict):
        known = ", ".join(sorted(str(k) for k in outputs))
        raise BadInput(f"target '{target}' not found in profile '{name}' (outputs: {known})")
    for output, config in sorted(outputs.items()):
        # An empty port (`port:` with nothing after it, an empty variable)
        # would reach a connection URL as "host:/".
        if isinstance(config, dict) and "port" in config and str(
                "" if config["port"] is None else config["port"]).strip() == "":
            raise BadInput(f"output '{output}' of profile '{name}' has an empty port: give the "
                           "port or leave the key out for the default")
    profile = Profile(project_dir, profiles_dir, name, raw, target, outputs)
    if not profile.target_type:
        raise BadInput(f"output '{target}' of profile '{name}' has no type")
    return profile


def _has_plugin(adapter_type: str) -> bool:
    import importlib.util

    try:
        return importlib.util.find_spec(f"dbt.adapters.{adapter_type}") is not None
    except (ImportError, ValueError):
        return False


def require_plugin(profile: Profile) -> None:
    """The target in force runs on dbt's adapter of its type: its plugin must
    be installed. Every other output's type must have its plugin too, or be
    one that the engine reaches without one (a bucket, a source it reads):
    a misspelt type is refused before anything runs."""
    adapter_type = profile.target_type
    if is_bucket(profile):
        raise BadInput(f"target '{profile.target}' is a bucket ({adapter_type}), which has no dbt "
                       "adapter to read the project on: give models `target: "
                       f"{profile.target}` in their config and run on a warehouse target "
                       f"(quorix seed --target {profile.target} loads seeds into it)")
    if not _has_plugin(adapter_type):
        raise BadInput(f"no dbt adapter plugin installed for type '{adapter_type}' of target "
                       f"'{profile.target}': install dbt-{adapter_type}")
    from quorix.extraction.endpoint_translator import supported_types

    known = set(supported_types())
    for output, config in sorted(profile.outputs.items()):
        other = str(config.get("type") or "") if isinstance(config, dict) else ""
        if other and other not in known and not _has_plugin(other):
            raise BadInput(f"output '{output}' of profile '{profile.name}' has type '{other}', "
                           "for which no dbt adapter plugin is installed and which the engine "
                           f"does not reach otherwise: correct the type or install dbt-{other}")


def is_bucket(profile: Profile, target: str | None = None) -> bool:
    """Whether the output of `target` (the target in force when None) is a bucket."""
    from quorix.extraction.endpoint_translator import is_bucket_type

    output = profile.outputs.get(target or profile.target) or {}
    return bool(is_bucket_type(str(output.get("type") or "")))


def seed_home(profile: Profile) -> str:
    """The target whose dbt adapter runs dbt's own steps of a seed command
    whose target in force is a bucket (a bucket has no dbt adapter): the
    profile's default target, which must be a warehouse."""
    entry = profile.raw.get(profile.name) or {}
    home = str(entry.get("target") or "")
    if not home or home not in profile.outputs or is_bucket(profile, home):
        raise BadInput(f"seeds into bucket target '{profile.target}' need the profile's default "
                       f"target to be a warehouse, on whose dbt adapter dbt reads the project; "
                       f"profile '{profile.name}' has '{home}'")
    return home


def model_target(node) -> str | None:
    """A model's ``target`` config, where dbt keeps it (its own field or the extra keys)."""
    config = getattr(node, "config", None)
    if config is None:
        return None
    value = getattr(config, "target", None)
    if not value:
        value = (getattr(config, "_extra", None) or {}).get("target")
    return str(value) if value else None


def check_source_connections(origin_links: dict, outputs: dict) -> None:
    """Every source's ``connection`` names an output of the profile."""
    for source, connection in sorted(origin_links.items()):
        if str(connection) not in outputs:
            known = ", ".join(sorted(str(k) for k in outputs))
            raise BadInput(f"source '{source}' names connection '{connection}', which profiles.yml "
                           f"does not define (outputs: {known})")


def check_model_targets(manifest, outputs: dict) -> None:
    """Every model's ``target`` config names an output of the profile."""
    for node in manifest.nodes.values():
        if getattr(node, "resource_type", None) != "model":
            continue
        target = model_target(node)
        if target and target not in outputs:
            known = ", ".join(sorted(str(k) for k in outputs))
            raise BadInput(f"model '{node.name}' ({node.original_file_path}) names target "
                           f"'{target}', which profiles.yml does not define (outputs: {known})")
