"""Reading ``profiles.yml`` the way dbt does.

Host side: the tool's profiles reader, which the credential catalog calls
when it is built. The directory is ``--profiles-dir`` (handed in by the
caller), else ``DBT_PROFILES_DIR``, else dbt's default; the profile is the
one that the project's ``dbt_project.yml`` names; values are rendered with
dbt's own profile renderer, so ``{{ env_var('NAME') }}`` and
``{{ env_var('NAME', 'default') }}`` work as in dbt.

Errors never quote the file: YAML and Jinja errors repeat the offending line,
which may hold a password. They name the file, the position (line and column,
or the key) and the kind of error.
"""

from __future__ import annotations

import contextvars
import os
from pathlib import Path
from typing import Any

import yaml

PROFILES_FILE = "profiles.yml"
PROJECT_FILE = "dbt_project.yml"


class ProfilesReadError(Exception):
    """profiles.yml (or the project file naming the profile) could not be used."""


def default_profiles_dir() -> str:
    """``DBT_PROFILES_DIR`` when set, else the working directory when it holds
    a profiles.yml, else ``~/.dbt`` (dbt's rule)."""
    from_env = os.environ.get("DBT_PROFILES_DIR")
    if from_env:
        return os.path.expanduser(from_env)
    if (Path.cwd() / PROFILES_FILE).exists():
        return str(Path.cwd())
    return str(Path.home() / ".dbt")


def _position(exc: BaseException, with_problem: bool = False) -> str:
    """Where the file broke and the kind of error; with the parser's own
    problem ("mapping values are not allowed here") when asked, for a file
    that holds no secrets."""
    kind = type(exc).__name__
    if isinstance(exc, UnicodeDecodeError):
        return f"byte {exc.start}: {kind}"
    problem = getattr(exc, "problem", None) if with_problem else None
    if problem:
        kind = f"{kind}: {problem}"
    mark = getattr(exc, "problem_mark", None) or getattr(exc, "context_mark", None)
    if mark is not None:
        return f"line {mark.line + 1}, column {mark.column + 1}: {kind}"
    return kind


def _load_yaml(path: str, with_problem: bool = False) -> Any:
    try:
        with open(path, encoding="utf-8") as handle:
            return yaml.safe_load(handle.read())
    except OSError as exc:
        raise ProfilesReadError(f"{path}: {exc.strerror or type(exc).__name__}") from None
    except (yaml.YAMLError, UnicodeDecodeError) as exc:
        raise ProfilesReadError(f"{path}: {_position(exc, with_problem)}") from None


def read_profiles_yml(profiles_dir: str) -> dict:
    """The parsed profiles.yml of `profiles_dir`, not yet rendered."""
    path = os.path.join(os.path.expanduser(str(profiles_dir)), PROFILES_FILE)
    content = _load_yaml(path)
    if not isinstance(content, dict):
        raise ProfilesReadError(f"{path}: the file holds no map of profiles")
    return content


def _renderer():
    from dbt.config.renderer import ProfileRenderer

    return ProfileRenderer({})


def _in_invocation_context(fn, *args):
    """Runs `fn` where dbt's env_var sees the process environment: inside a
    dbt invocation its own context, else a private copy (nothing leaks)."""
    from dbt_common.context import get_invocation_context, set_invocation_context

    def run():
        try:
            get_invocation_context()
        except LookupError:
            set_invocation_context(os.environ)
        return fn(*args)

    return contextvars.copy_context().run(run)


def _missing_env_var(exc: BaseException) -> str | None:
    """The variable whose absence made a rendering fail (dbt's
    EnvVarMissingError, which a Jinja error may wrap), or None."""
    from dbt.exceptions import EnvVarMissingError

    seen: set[int] = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, EnvVarMissingError):
            return str(exc.var)
        exc = exc.__cause__ or exc.__context__
    return None


def _render(value: Any, renderer, where: str, keypath: tuple) -> Any:
    if isinstance(value, dict):
        return {k: _render(v, renderer, where, keypath + (k,)) for k, v in value.items()}
    if isinstance(value, list):
        return [_render(v, renderer, where, keypath + (i,)) for i, v in enumerate(value)]
    from dbt.config.renderer import BaseRenderer

    try:
        if "password" in keypath and isinstance(value, str):
            # dbt's renderer takes a password that does not render for a
            # literal one (it may hold Jinja-like characters); a variable it
            # names that is not set is still a missing variable.
            BaseRenderer.render_value(renderer, value, keypath)
        return renderer.render_value(value, keypath)
    except Exception as exc:  # dbt's messages quote the value
        key = ".".join(str(part) for part in keypath)
        missing = _missing_env_var(exc)
        if missing is not None:
            raise ProfilesReadError(f"{where}, key {key}: Env var required but not provided: "
                                    f"'{missing}'") from None
        if "password" in keypath:
            return renderer.render_value(value, keypath)
        raise ProfilesReadError(f"{where}, key {key}: {type(exc).__name__}") from None


def project_profile_name(project_dir: str) -> str | None:
    """The profile name that the project's dbt_project.yml gives, rendered."""
    path = os.path.join(str(project_dir), PROJECT_FILE)
    if not os.path.isfile(path):
        return None
    project = _load_yaml(path, with_problem=True)
    name = project.get("profile") if isinstance(project, dict) else None
    if name is None:
        return None
    if not isinstance(name, str):
        raise ProfilesReadError(
            f"{path}, key profile: must be the name of a profile, got {type(name).__name__}")
    name = _in_invocation_context(_render, name, _renderer(), path, ("profile",))
    return str(name)


def scope_to_project(profiles: dict, project_dir: str = ".") -> dict:
    """The project's profile (``profile:`` of its dbt_project.yml), rendered:
    profile name -> entry. Without a project file or profile name, every
    profile. A profile that profiles.yml lacks gives an empty map."""
    name = project_profile_name(project_dir)
    if name is None:
        chosen = {k: v for k, v in profiles.items() if k != "config"}
    else:
        chosen = {name: profiles[name]} if name in profiles else {}
    return render_profiles(chosen)


def render_profiles(profiles: dict) -> dict:
    """The given profiles (name -> entry) with their values rendered and the
    relative paths of local files made absolute (see :func:`absolute_paths`)."""
    renderer = _renderer()
    rendered = {
        key: _in_invocation_context(_render, entry, renderer, f"profile {key}", ())
        for key, entry in profiles.items()
    }
    for entry in rendered.values():
        outputs = entry.get("outputs") if isinstance(entry, dict) else None
        if isinstance(outputs, dict):
            for output in outputs.values():
                if isinstance(output, dict):
                    absolute_paths(output)
    return rendered


# Output types whose `path` names a local file or directory.
LOCAL_PATH_TYPES = ("duckdb", "sqlite", "filesystem")


def absolute_paths(output: dict) -> dict:
    """Makes the relative `path` of a local DuckDB or SQLite file or a
    directory bucket absolute, against the working directory, where dbt's
    adapters open it too. The Sling engine reads a relative path in a
    connection URL as a host name, and would reach another file."""
    path = output.get("path")
    if output.get("type") not in LOCAL_PATH_TYPES or not isinstance(path, str) or not path:
        return output
    if path == ":memory:" or "://" in path or path.startswith("md:") or os.path.isabs(path):
        return output
    output["path"] = os.path.abspath(os.path.expanduser(path))
    return output


def extract_outputs(raw_profiles: dict) -> list[dict]:
    """Every output config of the profiles, as a new map carrying its output
    name under ``_name``."""
    outputs = []
    for entry in raw_profiles.values():
        if not isinstance(entry, dict) or not isinstance(entry.get("outputs"), dict):
            continue
        for name, config in entry["outputs"].items():
            if isinstance(config, dict):
                outputs.append({**config, "_name": name})
    return outputs
